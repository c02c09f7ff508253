#include "speech/Shared/ModelOutputReads.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

const char* typeName(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "float64";
    case MLMultiArrayDataType::int32: return "int32";
  }
  return "unknown";
}

std::vector<const char*> typeNames(std::initializer_list<MLMultiArrayDataType> dataTypes) {
  std::vector<const char*> names;
  for (const auto type : dataTypes) names.push_back(typeName(type));
  return names;
}

bool hasType(const MLMultiArray& array, std::initializer_list<MLMultiArrayDataType> dataTypes) {
  return std::find(dataTypes.begin(), dataTypes.end(), array.dataType()) != dataTypes.end();
}

// Whether an output axis of `extent` serves a layout axis that asks `wanted` of a `read`.
bool serves(std::int64_t extent, std::int64_t wanted, OutputRead read) {
  if (read == OutputRead::linear) return wanted == kAnyExtent || extent == wanted;
  return extent >= wanted;
}

// serves() for layout axis `axis` of an output paired past its axes of 1: a leading layout axis of
// 1 is a batch read at entry 0, and takes only an axis of 1, so that no axis of values moves into it.
bool servesPaired(std::int64_t extent, std::int64_t wanted, OutputRead read, std::size_t axis) {
  return axis == 0 && wanted == 1 ? extent == 1 : serves(extent, wanted, read);
}

// Pairs the output's axes with the layout's, both walked from their last axis, so that every
// paired axis serves its layout axis, an output axis left out has extent 1 and the layout axes left
// without one are leading axes asking for 1. `source[j]` becomes the output axis of layout axis j, or -1. Pairing from
// the last axis first puts a dropped leading axis of 1 (a batch) before the others. An axis of 1
// pairs first with a layout axis asking 1 and is left out first otherwise: [1, F, C, 1] read as
// [1, F, C] pairs C with the classes, and [1, 1, H, 1] read as [1, H, 1] pairs H with the hidden
// units, not with the trailing 1. `failed` remembers the (output, layout) prefixes that cannot
// pair, so that a network of many axes of 1 stays cheap.
bool pairAxes(const std::vector<std::int64_t>& shape, std::span<const std::int64_t> layout, OutputRead read,
              std::size_t outputAxes, std::size_t layoutAxes, std::vector<std::ptrdiff_t>& source,
              std::vector<char>& failed) {
  char& known = failed[outputAxes * (layout.size() + 1) + layoutAxes];
  if (known) return false;
  if (layoutAxes == 0) {
    if (std::all_of(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(outputAxes),
                    [](std::int64_t extent) { return extent == 1; })) {
      return true;
    }
  } else {
    const std::int64_t wanted = layout[layoutAxes - 1];
    const bool one = outputAxes > 0 && shape[outputAxes - 1] == 1;
    const auto pair = [&] {
      if (outputAxes == 0 || !servesPaired(shape[outputAxes - 1], wanted, read, layoutAxes - 1)) return false;
      source[layoutAxes - 1] = static_cast<std::ptrdiff_t>(outputAxes - 1);
      return pairAxes(shape, layout, read, outputAxes - 1, layoutAxes - 1, source, failed);
    };
    const auto leaveOut = [&] { return one && pairAxes(shape, layout, read, outputAxes - 1, layoutAxes, source, failed); };
    if (one && wanted == 1 ? pair() || leaveOut() : leaveOut() || pair()) return true;
    // Only leading axes of 1 may be missing (a batch left out), with nothing but axes of 1 before:
    // a missing axis of values further in would read one value where the network gives many.
    const auto ones = [](auto begin, auto end) { return std::all_of(begin, end, [](std::int64_t e) { return e == 1; }); };
    if (ones(layout.begin(), layout.begin() + layoutAxes) &&
        ones(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(outputAxes))) {
      std::fill(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(layoutAxes), -1);
      return true;
    }
  }
  known = 1;
  return false;
}

// The axes of `array` in the rank of `layout` when it fits, else none.
std::optional<OutputAxes> fits(const MLMultiArray& array, OutputRead read, std::span<const std::int64_t> layout) {
  const auto& shape = array.shape();
  const auto leading = [&](std::size_t rank) {
    return OutputAxes{{shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(rank)},
                      {array.strides().begin(), array.strides().begin() + static_cast<std::ptrdiff_t>(rank)}};
  };
  if (read == OutputRead::stridedLeading) {
    const bool fit = shape.size() >= layout.size() &&
                     std::all_of(shape.begin() + static_cast<std::ptrdiff_t>(layout.size()), shape.end(),
                                 [](std::int64_t extent) { return extent >= 1; }) &&
                     std::equal(layout.begin(), layout.end(), shape.begin(),
                                [](std::int64_t wanted, std::int64_t extent) { return extent >= wanted; });
    if (!fit) return std::nullopt;
    return leading(layout.size());
  }
  // An output of the layout's rank that fits axis by axis, a batch of 1 holding 1, keeps its axes:
  // where an axis of 1 could stand for either of two layout axes ([1, D, 1] as [1, D, T]), its
  // place tells which. Without elements an output fits by its own axes only: pairing would move an
  // empty axis into another's place, and a read at index 0 of its own axes would read nothing there.
  std::size_t at = 0;
  const bool inPlace = shape.size() == layout.size() &&
                       std::all_of(layout.begin(), layout.end(), [&](std::int64_t wanted) {
                         const std::size_t axis = at++;
                         return servesPaired(shape[axis], wanted, read, axis);
                       });
  if (inPlace) return leading(shape.size());
  if (array.count() == 0) return std::nullopt;
  std::vector<std::ptrdiff_t> source(layout.size(), -1);
  std::vector<char> failed((shape.size() + 1) * (layout.size() + 1), 0);
  if (!pairAxes(shape, layout, read, shape.size(), layout.size(), source, failed)) return std::nullopt;
  OutputAxes axes;
  for (const std::ptrdiff_t axis : source) {
    axes.shape.push_back(axis < 0 ? 1 : shape[static_cast<std::size_t>(axis)]);
    axes.strides.push_back(axis < 0 ? 0 : array.strides()[static_cast<std::size_t>(axis)]);
  }
  return axes;
}

[[noreturn]] void failWith(OutputFailure fail, const std::string& message) {
  fail(message);
  throw std::logic_error(message);  // an OutputFailure that returned
}

std::string found(std::string_view name, MLMultiArrayDataType type, const std::vector<std::int64_t>& shape) {
  return fmt::format("Model output \"{}\" is {} [{}]", name, typeName(type), fmt::join(shape, ", "));
}

std::string found(std::string_view name, const MLMultiArray& array) {
  return found(name, array.dataType(), array.shape());
}

bool isIdType(MLMultiArrayDataType type) {
  return std::find(kIdOutputTypes.begin(), kIdOutputTypes.end(), type) != kIdOutputTypes.end();
}

[[noreturn]] void failNotIds(std::string_view name, MLMultiArrayDataType type, const std::vector<std::int64_t>& shape,
                             OutputFailure fail) {
  failWith(fail, fmt::format("{}; the read needs {} token ids", found(name, type, shape),
                             fmt::join(typeNames(kIdOutputTypes), " or ")));
}

std::string layoutText(std::span<const std::int64_t> layout, OutputRead read) {
  std::vector<std::string> extents;
  for (const std::int64_t extent : layout) extents.push_back(extent == kAnyExtent ? "*" : std::to_string(extent));
  if (read == OutputRead::stridedLeading) extents.emplace_back("...");
  return fmt::format("[{}]", fmt::join(extents, ", "));
}

template <class T>
std::size_t argmaxPlain(const T* row, std::size_t width) {
  std::size_t best = width;
  for (std::size_t i = 0; i < width; ++i) {
    if (row[i] == row[i] && (best == width || row[i] > row[best])) best = i;
  }
  return best;
}

#if defined(__x86_64__)
// argmaxPlain() for floats, eight lanes at a time: the largest number, then the first index
// holding it (equal compares -0 and +0 alike, as `>` does).
// REQUIRES: width >= 32, the CPU has AVX.
__attribute__((target("avx"))) std::size_t argmaxFloatWide(const float* row, std::size_t width) {
  // vmaxps gives its second operand when the first is NaN: NaN values drop out against -inf.
  const float lowest = -std::numeric_limits<float>::infinity();
  __m256 best0 = _mm256_set1_ps(lowest);
  __m256 best1 = best0;
  __m256 best2 = best0;
  __m256 best3 = best0;
  std::size_t i = 0;
  for (; i + 32 <= width; i += 32) {
    best0 = _mm256_max_ps(_mm256_loadu_ps(row + i), best0);
    best1 = _mm256_max_ps(_mm256_loadu_ps(row + i + 8), best1);
    best2 = _mm256_max_ps(_mm256_loadu_ps(row + i + 16), best2);
    best3 = _mm256_max_ps(_mm256_loadu_ps(row + i + 24), best3);
  }
  for (; i + 8 <= width; i += 8) best0 = _mm256_max_ps(_mm256_loadu_ps(row + i), best0);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_max_ps(_mm256_max_ps(best0, best1), _mm256_max_ps(best2, best3)));
  float top = lanes[0];
  for (const float lane : lanes) top = std::max(top, lane);
  for (; i < width; ++i) {
    if (row[i] > top) top = row[i];
  }
  // A row of NaN and -inf alone finds -inf or nothing below.
  const __m256 wanted = _mm256_set1_ps(top);
  for (i = 0; i + 8 <= width; i += 8) {
    const int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i), wanted, _CMP_EQ_OQ));
    if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(hits)));
  }
  for (; i < width; ++i) {
    if (row[i] == top) return i;
  }
  return width;
}
#endif

template <class T>
std::size_t checked(const T* row, std::size_t width, std::string_view name, OutputFailure fail) {
  const std::size_t best = argmaxOfNumbers(row, width);
  if (best == width) failNoNumber(width, name, fail);
  return best;
}

// The first of `layouts` that `array` fits, its index set, or none.
std::optional<OutputAxes> placement(const MLMultiArray& array, std::initializer_list<MLMultiArrayDataType> dataTypes,
                                    OutputRead read, const std::vector<std::vector<std::int64_t>>& layouts) {
  if (!hasType(array, dataTypes)) return std::nullopt;
  std::size_t index = 0;
  for (const auto& layout : layouts) {
    if (auto axes = fits(array, read, layout)) {
      axes->layout = index;
      return axes;
    }
    ++index;
  }
  return std::nullopt;
}

[[noreturn]] void failLayouts(const MLMultiArray& array, std::string_view name,
                              std::initializer_list<MLMultiArrayDataType> dataTypes, OutputRead read,
                              const std::vector<std::vector<std::int64_t>>& layouts, OutputFailure fail) {
  std::vector<std::string> shapes;
  for (const auto& layout : layouts) shapes.push_back(layoutText(layout, read));
  failWith(fail, fmt::format("{}; the read needs {} of {} {}", found(name, array), fmt::join(typeNames(dataTypes), " or "),
                             read == OutputRead::linear ? "exactly" : "at least", fmt::join(shapes, " or ")));
}

}  // namespace

OutputAxes checkOutputShape(const MLMultiArray& array, std::string_view name,
                            std::initializer_list<MLMultiArrayDataType> dataTypes, OutputRead read,
                            std::initializer_list<std::int64_t> layout, OutputFailure fail) {
  return checkOutputLayouts(array, name, dataTypes, read, {layout}, fail);
}

std::optional<OutputAxes> outputPlacement(const MLMultiArray& array,
                                          std::initializer_list<MLMultiArrayDataType> dataTypes, OutputRead read,
                                          std::initializer_list<std::initializer_list<std::int64_t>> layouts) {
  std::vector<std::vector<std::int64_t>> listed;
  for (const auto& layout : layouts) listed.emplace_back(layout);
  return placement(array, dataTypes, read, listed);
}

OutputAxes checkOutputLayouts(const MLMultiArray& array, std::string_view name,
                              std::initializer_list<MLMultiArrayDataType> dataTypes, OutputRead read,
                              std::initializer_list<std::initializer_list<std::int64_t>> layouts,
                              OutputFailure fail) {
  std::vector<std::vector<std::int64_t>> listed;
  for (const auto& layout : layouts) listed.emplace_back(layout);
  if (auto axes = placement(array, dataTypes, read, listed)) return std::move(*axes);
  failLayouts(array, name, dataTypes, read, listed, fail);
}

OutputAxes checkScoreRows(const MLMultiArray& array, std::string_view name,
                          std::initializer_list<MLMultiArrayDataType> dataTypes, OutputRead read,
                          std::initializer_list<std::initializer_list<std::int64_t>> layouts, std::int64_t idCount,
                          OutputFailure fail) {
  // The row as wide as the ids first: an axis of 1 beside it is then never taken for the row.
  const auto withRow = [&](std::int64_t extent) {
    std::vector<std::vector<std::int64_t>> listed;
    for (const auto& layout : layouts) {
      auto& axes = listed.emplace_back(layout);
      std::replace(axes.begin(), axes.end(), kScoreRow, extent);
    }
    return listed;
  };
  const auto rows = withRow(idCount);
  if (auto axes = placement(array, dataTypes, read, rows)) return std::move(*axes);
  // Rows of another width are told as such.
  if (auto axes = placement(array, dataTypes, read, withRow(read == OutputRead::linear ? kAnyExtent : 0))) {
    const auto& layout = layouts.begin()[axes->layout];
    const auto row = static_cast<std::size_t>(std::find(layout.begin(), layout.end(), kScoreRow) - layout.begin());
    const std::int64_t width = axes->shape.at(row);
    checkRowHoldsIds(width, idCount, name, fail);
    failWith(fail, fmt::format("Model output \"{}\" holds rows of {} scores; the read needs exactly {}, one per "
                               "token id",
                               name, width, idCount));
  }
  failLayouts(array, name, dataTypes, read, rows, fail);
}

void checkRowHoldsIds(std::int64_t width, std::int64_t idCount, std::string_view name, OutputFailure fail) {
  if (width >= idCount) return;
  failWith(fail, fmt::format("Model output \"{}\" holds rows of {} scores; the read needs {}, one per token id", name,
                             width, idCount));
}

void checkOutputBatch(const MLMultiArray& array, std::string_view name, OutputFailure fail) {
  if (!array.shape().empty() && array.shape()[0] >= 1) return;
  failWith(fail, found(name, array) + "; the read needs batch entry 0");
}

void checkOutputElements(const MLMultiArray& array, std::string_view name, std::int64_t count, OutputFailure fail) {
  if (array.count() == count) return;
  failWith(fail, fmt::format("{}; the read needs exactly {} elements", found(name, array), count));
}

void checkOutputRow(const MLMultiArray& array, std::string_view name,
                    std::initializer_list<MLMultiArrayDataType> dataTypes, OutputFailure fail) {
  const auto& shape = array.shape();
  if (hasType(array, dataTypes) && !shape.empty() &&
      std::count_if(shape.begin(), shape.end(), [](std::int64_t e) { return e != 1; }) <= 1) {
    return;
  }
  failWith(fail, fmt::format("{}; the read needs {} of one row [1, ..., *, ..., 1]", found(name, array),
                             fmt::join(typeNames(dataTypes), " or ")));
}

void checkOutputLeadingElements(const MLMultiArray& array, std::string_view name,
                                std::initializer_list<MLMultiArrayDataType> dataTypes, std::int64_t count,
                                OutputFailure fail) {
  if (hasType(array, dataTypes) && array.count() >= count) return;
  failWith(fail, fmt::format("{}; the read needs {} of at least {} elements", found(name, array),
                             fmt::join(typeNames(dataTypes), " or "), count));
}

void checkOutputFirstElement(const MLMultiArray& array, std::string_view name, OutputFailure fail) {
  if (array.count() >= 1) return;
  failWith(fail, found(name, array) + "; the read needs an element");
}

std::int32_t checkedTokenId(std::int64_t id, std::int64_t idCount, std::string_view name, OutputFailure fail) {
  if (id >= 0 && id < idCount) return static_cast<std::int32_t>(id);
  failWith(fail, fmt::format("Model output \"{}\" names token {}; the ids are 0 ..< {}", name, id, idCount));
}

std::shared_ptr<MLMultiArray> optionalOutputArray(const platform::MLFeatureProvider& outputs, std::string_view name) {
  const auto value = outputs.featureValue(std::string(name));
  return value ? value->multiArrayValue() : nullptr;
}

std::shared_ptr<MLMultiArray> requiredOutputArray(const platform::MLFeatureProvider& outputs, std::string_view name,
                                                  OutputFailure fail) {
  auto array = optionalOutputArray(outputs, name);
  if (!array) failWith(fail, fmt::format("Model output \"{}\" is missing", name));
  return array;
}

std::int32_t checkedTokenIdAt(const MLMultiArray& ids, std::int64_t index, std::int64_t idCount, std::string_view name,
                              OutputFailure fail) {
  checkIdOutputType(ids, name, fail);
  if (index < 0 || index >= ids.count()) {
    failWith(fail, fmt::format("{}; the read needs element {}", found(name, ids), index));
  }
  const std::int64_t offset = ids.isContiguous() ? index : ids.elementOffset(index);
  return checkedTokenId(static_cast<const std::int32_t*>(ids.dataPointer())[offset], idCount, name, fail);
}

void checkIdOutputType(const MLMultiArray& ids, std::string_view name, OutputFailure fail) {
  if (!isIdType(ids.dataType())) failNotIds(name, ids.dataType(), ids.shape(), fail);
}

void checkIdOutputDeclared(const platform::MLModel& model, std::string_view name, OutputFailure fail) {
  const auto& outputs = model.modelDescription().outputDescriptionsByName;
  const auto output = outputs.find(std::string(name));
  if (output == outputs.end() || !output->second.multiArrayConstraint) {
    failWith(fail, fmt::format("Model output \"{}\" is missing", name));
  }
  const auto& constraint = *output->second.multiArrayConstraint;
  if (!isIdType(constraint.dataType)) failNotIds(name, constraint.dataType, constraint.shape, fail);
}

std::size_t argmaxOfNumbers(const float* row, std::size_t width) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx");
  if (wide && width >= 32) return argmaxFloatWide(row, width);
#endif
  return argmaxPlain(row, width);
}

std::size_t argmaxOfNumbers(const double* row, std::size_t width) { return argmaxPlain(row, width); }

std::size_t checkedArgmax(const float* row, std::size_t width, std::string_view name, OutputFailure fail) {
  return checked(row, width, name, fail);
}

std::size_t checkedArgmax(const double* row, std::size_t width, std::string_view name, OutputFailure fail) {
  return checked(row, width, name, fail);
}

void failNoNumber(std::size_t width, std::string_view name, OutputFailure fail) {
  failWith(fail, fmt::format("Model output \"{}\" holds no number in a row of {} scores", name, width));
}

}  // namespace tesselaudio
