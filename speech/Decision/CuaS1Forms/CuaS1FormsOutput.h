#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tesselaudio {

// The decision model's two outputs for one call, checked, with the choice made from the logits.
// A value.
struct CuaS1FormsOutput {
  // Checks, in this order: the option count is 2 to 32 and both lists hold 32 values; every value
  // is finite; every raw probability lies in [0, 1]; every padding slot (from `optionCount` on) has
  // a raw probability of exactly 0. Then normalises the live logits with a softmax computed in
  // double precision and selects the most probable option, the lowest index on ties.
  // Throws CuaS1FormsError::invalidOutput: "Unexpected output size", "Model outputs contain a
  // nonfinite value", "Probabilities must be between zero and one", "Padded options received
  // probability mass".
  CuaS1FormsOutput(std::span<const float> logits, std::span<const float> rawProbabilities, std::size_t optionCount);

  std::size_t selectedIndex = 0;
  // The first `optionCount` values of each.
  std::vector<float> logits;
  std::vector<float> probabilities;
  std::vector<float> rawProbabilities;
};

}  // namespace tesselaudio
