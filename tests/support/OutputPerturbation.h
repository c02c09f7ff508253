#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// One way for a network to return an output other than its contract says, for tests that an
// engine checks what it reads:
//
//   for (const auto& perturbation : outputPerturbations(3)) {
//     const auto bundle = builder.writeBundle(folder / perturbation.name());
//     perturbOutput(bundle, "encoded", perturbation);   // the network now returns it so
//     ...load the engine on the folder and run it...
//   }
struct OutputPerturbation {
  enum class Kind {
    emptyBatch,        // extent 0 on axis 0
    oneFewer,          // one element fewer on `axis`
    otherElementType,  // int32 for a float output, float32 for an integer one
    rankOneLower,      // the last two axes merged (a rank-1 output becomes its first element)
    loopForever,       // the value passes through a loop that never ends
  };
  Kind kind = Kind::emptyBatch;
  std::size_t axis = 0;

  // "batch 0", "axis 2 one fewer", "another element type", "rank one lower", "loop forever".
  std::string name() const;
};

// Every perturbation of an output of `rank` axes but loopForever: batch 0, one fewer on each axis,
// another element type and, above rank 0, one rank fewer.
std::vector<OutputPerturbation> outputPerturbations(std::size_t rank);

// The graph outputs of the ONNX file of `bundle` (its model.onnx) with the rank each declares
// (outputs without a declared shape are left out).
std::vector<std::pair<std::string, std::size_t>> declaredOutputs(const std::filesystem::path& bundle);

// Rewrites every ONNX file of the bundle folder `bundle` whose graph has the output `output` so
// that the network returns it perturbed; the rest of the network is unchanged. The output then
// declares no shape or, with `declare` and a fixed declared shape, the shape it now returns. Throws
// std::invalid_argument when no file of the bundle has that output.
void perturbOutput(const std::filesystem::path& bundle, const std::string& output,
                   const OutputPerturbation& perturbation, bool declare = false);

}  // namespace testsupport
