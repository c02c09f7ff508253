#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tesselaudio {

// One scoring of options against a context. The lists hold one value per option, in the caller's
// order. A value.
struct CuaS1FormsResult {
  // Index of the chosen option in the caller's list, and that option's whole text.
  std::size_t selectedIndex = 0;
  std::string selectedOption;
  // Softmax of the logits over the given options, computed here in double precision.
  std::vector<float> probabilities;
  // The model's own "probabilities" for the given options, unchanged.
  std::vector<float> rawProbabilities;
  // The model's "logits" for the given options.
  std::vector<float> logits;
  // The context had more than 224 UTF-8 bytes; only the first 224 were read.
  bool contextWasTruncated = false;
  // Ascending indices of the options with more than 96 UTF-8 bytes; only their first 96 were read.
  std::vector<std::size_t> truncatedOptionIndices;

  bool operator==(const CuaS1FormsResult&) const = default;
};

}  // namespace tesselaudio
