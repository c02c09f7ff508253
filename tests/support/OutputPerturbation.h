#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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
    asFloat16,         // the values cast to float16 (integer ids become float ids)
    asFloat32,         // the values cast to float32
    asFloat64,         // the values cast to float64
    batchOfTwo,        // the value twice along axis 0
    missing,           // the network no longer returns the output
    rankOneLower,      // the last two axes merged (a rank-1 output becomes its first element)
    loopForever,       // the value passes through a loop that never ends
    trailingAxis,      // one more axis after the last, of extent `axis` (0 or 2: the value twice)
    widerLastAxis,     // one more entry on the last axis: 10,000 for floats, 2^30 + 3 for integers
    nanValues,         // every value NaN (float outputs)
    infiniteValues,    // the largest value +inf and the smallest -inf: every row ranks as it did (floats)
    idsPastTheRange,   // every value 2^30 more (integer outputs)
    negativeIds,       // every value 2^30 less (integer outputs)
    everyIdAt,         // every value `id` (integer outputs)
    everyRowPeaksAt,   // every row of scores 0 but 1 at `id`, widened to reach it (floats; the row is the
                       // last axis not of extent 1)
    // Layouts a real export has, the values unchanged:
    asInt64,            // the values cast to int64 (integer outputs)
    leadingAxisOfOne,   // one more axis of 1 before the first
    trailingAxisOfOne,  // one more axis of 1 after the last
    leadingOneDropped,  // the first axis, of extent 1, left out
    dynamicShape,       // declared with every extent open
    undeclaredShape,    // declared without a shape
    paddedAxis,         // `axis` three entries longer, filled with 10,000 (floats) or 2^30 + 3 (integers)
    timeMajor,          // `axis` (a time axis after the batch) moved before the first: [1, T, V] as [T, 1, V]
    timeMajorWithAxisOfOne,  // timeMajor with an axis of 1 after the first: [T, 1, 1, V]
    rowNarrowed,        // the row of scores (as everyRowPeaksAt finds it) cut to its first `id` entries
  };
  Kind kind = Kind::emptyBatch;
  std::size_t axis = 0;
  std::int64_t id = 0;

  // "batch 0", "axis 2 one fewer", "another element type", "as float16", "as float32", "as float64",
  // "batch of 2", "missing", "rank one lower", "loop forever", "as int64", "leading axis of 1",
  // "trailing axis of 1", "leading 1 dropped", "dynamic shape", "undeclared shape", "axis 2 padded",
  // "time-major", "time-major with an axis of 1", "row of <id> scores",
  // "trailing axis of 2", "last axis one wider", "NaN values", "infinite values", "ids past the
  // range", "negative ids", "every id <id>", "every row peaking at <id>".
  std::string name() const;
};

// Every perturbation of an output of `rank` axes that breaks its contract in shape or type: batch
// 0, one fewer on each axis, another element type, float16 and float64 values, the output missing
// and, above rank 0, a batch of 2 and one rank fewer.
std::vector<OutputPerturbation> outputPerturbations(std::size_t rank);

// What an output's values are to the engine that reads them, which decides the values tried.
enum class OutputValues {
  plain,   // read for what they are (features, states, lengths)
  scores,  // ranked by an argmax, top-k or softmax read
  ids,     // token ids
};

// Every perturbation of an output of `rank` axes that keeps its contract's layout readable for a
// strided read but not for a linear one, or its values outside what the engine may take: trailing
// axes of 0 and 2, above rank 0 a wider last axis, and per `values` NaN and infinite scores or
// ids out of range.
std::vector<OutputPerturbation> readPerturbations(std::size_t rank, OutputValues values);

// The graph outputs of the ONNX file of `bundle` (its model.onnx) with the rank each declares
// (outputs without a declared shape are left out).
std::vector<std::pair<std::string, std::size_t>> declaredOutputs(const std::filesystem::path& bundle);

// An output as the ONNX file of a bundle declares it: its extents (-1 where open) and whether it
// holds floats.
struct DeclaredOutput {
  std::vector<std::int64_t> extents;
  bool floating = true;
};

// The declaration of output `output` in the ONNX file of `bundle`, or none when it declares no
// shape or no such output.
std::optional<DeclaredOutput> declaredOutput(const std::filesystem::path& bundle, const std::string& output);

// The layouts of a real export of an output declared as `declared`, its values unchanged: float16
// values (floats) or int64 ones (integers), an axis of 1 before the first and after the last, a
// leading 1 dropped where the first extent is 1, dynamic and undeclared shapes, with `paddedAxis`
// that axis padded past what the engine reads, and where a time axis follows a first extent of 1
// (the first axis not of extent 1 before the last) time-major, as sequence-first modules export it.
std::vector<OutputPerturbation> layoutPerturbations(const DeclaredOutput& declared,
                                                    std::optional<std::size_t> paddedAxis);

// Rewrites every ONNX file of the bundle folder `bundle` whose graph has the output `output` so
// that the network returns it perturbed; the rest of the network is unchanged. The output then
// declares no shape or, with `declare` and a fixed declared shape, the shape it now returns. Throws
// std::invalid_argument when no file of the bundle has that output.
void perturbOutput(const std::filesystem::path& bundle, const std::string& output,
                   const OutputPerturbation& perturbation, bool declare = false);

// Rewrites the network of `bundle` that returns `output` so that the output passes through a loop
// that never ends when the largest element of its input `input` equals `value`, and is as it was
// otherwise: a loop only some of the network's calls reach. Throws as perturbOutput().
void loopOutputOn(const std::filesystem::path& bundle, const std::string& output, const std::string& input,
                  std::int64_t value);

// Rewrites every ONNX file of the bundle folder `bundle` so that each axis of each graph input
// (of those named in `inputs`, when any are) is open (a named dimension), as an export with dynamic
// axes declares them, or with `axis` that axis alone (0: a dynamic batch); the rest is unchanged.
void openInputAxes(const std::filesystem::path& bundle, const std::vector<std::string>& inputs = {},
                   std::optional<std::size_t> axis = std::nullopt);

}  // namespace testsupport
