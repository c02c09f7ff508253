#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <memory>
#include <optional>

#include "platform/ml/Float16.h"
#include "platform/ml/MLMultiArray.h"

namespace platform {
class MLFeatureProvider;
class MLModel;
}  // namespace platform

// Checks of a model output before an engine reads it. What a network returns is untrusted: a read
// names the element types it accepts and the layout it indexes, and an output that does not fit
// fails with the engine's own processing error naming the output and the shape found. The same
// holds for the values: a token id outside the ids the engine knows, or a row of scores without
// a number, is the engine's error. Plain functions of the calling thread.
namespace tesselaudio {

// The element types of an output read as floats whatever their width.
inline constexpr std::initializer_list<platform::MLMultiArrayDataType> kFloatOutputTypes = {
    platform::MLMultiArrayDataType::float32, platform::MLMultiArrayDataType::float16,
    platform::MLMultiArrayDataType::float64};

// Throws the calling engine's processing error with `message`; never returns.
using OutputFailure = void (*)(const std::string& message);

// The OutputFailure of an error factory: outputFailure<&ASRError::processingFailed>.
template <auto makeError>
[[noreturn]] void outputFailure(const std::string& message) {
  throw makeError(message);
}

// The element types of an output of token ids: integers alone. An int32 or int64 network output
// arrives as int32 (the runtime refuses an int64 id past the int32 range); a floating id would be
// rounded, NaN read as 0 and 2^32 + k as k, and float16 holds ids past 2,048 only roughly.
inline constexpr std::initializer_list<platform::MLMultiArrayDataType> kIdOutputTypes = {
    platform::MLMultiArrayDataType::int32};

// The multi-array of output `name` of `outputs`; throws through `fail` when the network gave no such
// output or not a multi-array. Every lookup of an output an engine reads goes through here.
// Message: Model output "<name>" is missing.
std::shared_ptr<platform::MLMultiArray> requiredOutputArray(const platform::MLFeatureProvider& outputs,
                                                            std::string_view name, OutputFailure fail);

// The multi-array of output `name`, or null when there is none: for an output the engine does
// without (an optional score, a pair it reads only whole).
std::shared_ptr<platform::MLMultiArray> optionalOutputArray(const platform::MLFeatureProvider& outputs,
                                                            std::string_view name);

// How a read walks an output, which decides what layouts it takes.
enum class OutputRead {
  // By linear index, row after row of the extents it assumes: every extent must be exactly the one
  // given (a wider row would start the next row inside this one), kAnyExtent where the read takes
  // the extent from the output itself.
  linear,
  // Through the output's strides, at the indices it names: every extent at least the one given.
  strided,
  // As strided, at index 0 of any axes after those given, which must hold an entry each.
  stridedLeading,
};

// An axis whose extent a linear read takes from the output (say the frame count it reads whole).
inline constexpr std::int64_t kAnyExtent = -1;

// The extents and strides of an output in the rank of the layout a check matched it to, which
// reads index by index as the layout does. Axes of extent 1 move neither a linear read nor a read
// at index 0, so an output is placed on the layout with them dropped, whatever its rank: those it
// holds beyond the layout are left out, and leading layout axes of 1 it lacks read extent 1
// (stride 0). The axes that are not of extent 1 keep their order, and paired so, a leading layout
// axis of 1 (a batch) takes an axis of 1 only, at the layout's own rank too: [T, 1, V] is placed on
// [1, T, V] as T frames, and a transposed output, or one whose values would land on the batch axis,
// never fits. An output of the layout's rank that fits axis by axis keeps its axes, which tells
// [1, D, 1] (one frame) from [1, 1, D]; one without elements fits so or not at all.
struct OutputAxes {
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;
  // The index of the matched layout among those checkOutputLayouts() was given.
  std::size_t layout = 0;
};

// Throws through `fail` unless `array` has one of `dataTypes` and the extents `read` asks of
// `layout`, axes of extent 1 aside: equal for a linear read, at least as large for a strided one.
// Returns the output's axes in the layout's rank, which a read indexes in place of the output's
// own: a read never looks at the output's shape again.
// Message: Model output "<name>" is <type> [d0, d1, ...]; the read needs <types> of exactly [1, *, 560]
// (of at least [1, 0, 7] for a strided read, [1, 0, 7, ...] where further axes may follow).
OutputAxes checkOutputShape(const platform::MLMultiArray& array, std::string_view name,
                            std::initializer_list<platform::MLMultiArrayDataType> dataTypes, OutputRead read,
                            std::initializer_list<std::int64_t> layout, OutputFailure fail);

// checkOutputShape for a read that takes more than one layout (say [1, T] or [T]): throws through
// `fail` unless `array` has one of `dataTypes` and fits one of `layouts` as checkOutputShape would;
// the first that fits is matched. Message: ...; the read needs <types> of exactly [...] or [...].
OutputAxes checkOutputLayouts(const platform::MLMultiArray& array, std::string_view name,
                              std::initializer_list<platform::MLMultiArrayDataType> dataTypes, OutputRead read,
                              std::initializer_list<std::initializer_list<std::int64_t>> layouts,
                              OutputFailure fail);

// The axes checkOutputLayouts() would return, or none where it would throw: for a reader that
// takes another way when an output does not fit (a read of batch entry 0 of a larger batch).
std::optional<OutputAxes> outputPlacement(const platform::MLMultiArray& array,
                                          std::initializer_list<platform::MLMultiArrayDataType> dataTypes,
                                          OutputRead read,
                                          std::initializer_list<std::initializer_list<std::int64_t>> layouts);

// The axis of a layout given to checkScoreRows() that holds a row of scores, one per token id.
inline constexpr std::int64_t kScoreRow = -2;

// checkOutputLayouts for rows of scores, each layout with one axis kScoreRow: the output is placed
// on the layouts with that axis asking `idCount` (exactly for a linear read, at least for a strided
// one), so that an axis of 1 beside the row is never taken for it. An output that fits only with
// rows of another width is refused as checkRowHoldsIds() refuses a narrower row (a wider one where
// the read asks exactly). Returns the axes in the rank of the layout matched.
// Message: Model output "<name>" holds rows of <width> scores; the read needs [exactly ]<idCount>, one per token id.
OutputAxes checkScoreRows(const platform::MLMultiArray& array, std::string_view name,
                          std::initializer_list<platform::MLMultiArrayDataType> dataTypes, OutputRead read,
                          std::initializer_list<std::initializer_list<std::int64_t>> layouts, std::int64_t idCount,
                          OutputFailure fail);

// Throws through `fail` unless a row of `width` scores holds one score per id of `idCount`, the ids
// the engine decodes (its vocabulary, with the blank where it counts one): a narrower row leaves
// ids without a score, as the rows of an output whose axes are swapped would.
// Message: Model output "<name>" holds rows of <width> scores; the read needs <idCount>, one per token id.
void checkRowHoldsIds(std::int64_t width, std::int64_t idCount, std::string_view name, OutputFailure fail);

// Throws through `fail` unless `array` has at least one axis and one entry on axis 0, for strided
// reads of batch entry 0 of an output whose other axes the reader checks itself.
void checkOutputBatch(const platform::MLMultiArray& array, std::string_view name, OutputFailure fail);

// Throws through `fail` unless `array` holds exactly `count` elements, for a linear read of a flat
// run of values whatever axes of extent 1 hold them (a logits vector).
// Message: ...; the read needs exactly <count> elements.
void checkOutputElements(const platform::MLMultiArray& array, std::string_view name, std::int64_t count,
                         OutputFailure fail);

// Throws through `fail` unless `array` has one of `dataTypes` and holds one row: at least one axis,
// and at most one axis not of extent 1. For a linear read of a row of scores whatever its rank; the
// row's width is the element count.
// Message: ...; the read needs <types> of one row [1, ..., *, ..., 1].
void checkOutputRow(const platform::MLMultiArray& array, std::string_view name,
                    std::initializer_list<platform::MLMultiArrayDataType> dataTypes, OutputFailure fail);

// Throws through `fail` unless `array` has one of `dataTypes` and holds at least `count` elements,
// for a linear read of its first `count` values whatever its axes (a state of at least 128 values).
// Message: ...; the read needs <types> of at least <count> elements.
void checkOutputLeadingElements(const platform::MLMultiArray& array, std::string_view name,
                                std::initializer_list<platform::MLMultiArrayDataType> dataTypes, std::int64_t count,
                                OutputFailure fail);

// Throws through `fail` unless `array` holds an element, for reads of its first element alone (a
// length, a token id), which lies at offset 0 in every layout.
void checkOutputFirstElement(const platform::MLMultiArray& array, std::string_view name, OutputFailure fail);

// Element `offset` (in elements from the array's data) of an output read as floats, whatever its
// element type: half floats widened exactly, doubles and int32 converted. For strided reads of an
// output checked before; inline, as such reads run per element.
inline float floatAtOffset(const platform::MLMultiArray& array, std::int64_t offset) {
  const void* data = array.dataPointer();
  switch (array.dataType()) {
    case platform::MLMultiArrayDataType::float32: return static_cast<const float*>(data)[offset];
    case platform::MLMultiArrayDataType::float16:
      return platform::floatFromFloat16(static_cast<const std::uint16_t*>(data)[offset]);
    case platform::MLMultiArrayDataType::float64: return static_cast<float>(static_cast<const double*>(data)[offset]);
    case platform::MLMultiArrayDataType::int32: return static_cast<float>(static_cast<const std::int32_t*>(data)[offset]);
  }
  return 0;
}

// Token ids an output names or an argmax picks: 0 ..< idCount are the engine's (its vocabulary, and
// for a transducer the blank after it); any other id is the engine's error naming the output.
// Returns `id`. Message: Model output "<name>" names token <id>; the ids are 0 ..< <idCount>.
std::int32_t checkedTokenId(std::int64_t id, std::int64_t idCount, std::string_view name, OutputFailure fail);

// The token id at linear index `index` of the id output `ids`, checked as checkedTokenId does.
// Throws through `fail` unless the output has an element type of kIdOutputTypes and holds the index.
// Message: Model output "<name>" is float32 [1]; the read needs int32 token ids.
std::int32_t checkedTokenIdAt(const platform::MLMultiArray& ids, std::int64_t index, std::int64_t idCount,
                              std::string_view name, OutputFailure fail);

// Throws through `fail` unless the id output `ids` has an element type of kIdOutputTypes, for a read
// that checks the ids' range itself. Message as checkedTokenIdAt's.
void checkIdOutputType(const platform::MLMultiArray& ids, std::string_view name, OutputFailure fail);

// Throws through `fail` unless `model` declares its output `name` with an element type of
// kIdOutputTypes, for an id output the engine backs with an int32 array of its own: the runtime
// would convert a floating output into it, NaN to 0. Message as checkedTokenIdAt's, with the
// declared shape.
void checkIdOutputDeclared(const platform::MLModel& model, std::string_view name, OutputFailure fail);

// The count of ids a vocabulary keyed by id spans: 0 through its highest id; `otherwise` when empty.
template <class Vocabulary>
std::int64_t vocabularyIdCount(const Vocabulary& vocabulary, std::int64_t otherwise) {
  return vocabulary.empty() ? otherwise : static_cast<std::int64_t>(vocabulary.rbegin()->first) + 1;
}

// Scores of an argmax, top-k or softmax read rank so: NaN below every number, -inf and +inf as
// numbers, and a row with no number is the engine's error. Float16 scores are read as the floats
// they convert to, so they decide as float32 ones do.

// True when score `a` ranks above `b`: a > b, or `a` is a number and `b` is NaN.
inline bool ranksAbove(float a, float b) { return a > b || (b != b && a == a); }
inline bool ranksAbove(double a, double b) { return a > b || (b != b && a == a); }

// The index of the highest-ranking score of `row` (the lowest index among equals); `width` when
// the row holds no number (also for width 0). Fast for long float rows.
std::size_t argmaxOfNumbers(const float* row, std::size_t width);
std::size_t argmaxOfNumbers(const double* row, std::size_t width);

// argmaxOfNumbers(row, width), or the engine's error when the row holds no number.
// Message: Model output "<name>" holds no number in a row of <width> scores.
std::size_t checkedArgmax(const float* row, std::size_t width, std::string_view name, OutputFailure fail);
std::size_t checkedArgmax(const double* row, std::size_t width, std::string_view name, OutputFailure fail);

// Throws through `fail` with the message of checkedArgmax, for reads that rank a row themselves.
[[noreturn]] void failNoNumber(std::size_t width, std::string_view name, OutputFailure fail);

}  // namespace tesselaudio
