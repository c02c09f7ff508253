/*
 * Reads [batch, frames, vocabulary] logits for greedy decoding: the best id per frame, or the
 * first rows as floats. placement finds the axes when a caller has none; layoutOf turns the axes
 * into batch entry 0's row count, width and strides. Both readers then pick one of three paths:
 * float32 with contiguous values read in place, float16 with contiguous values converted a row at
 * a time, and anything else read element by element through valueAt.
 */
#include "speech/ASR/Shared/LogitsArgmax.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/ml/Float16.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/InvalidArgumentError.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio::LogitsArgmax {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Where the rows of batch entry 0 lie.
struct Layout {
  // 0 when the batch is empty, so nothing is read.
  size_t rows = 0;  // frames the array holds
  size_t width = 0;
  // In elements, not bytes; used as t × rowStride from the start of the data.
  int64_t rowStride = 0;
  int64_t valueStride = 1;
};

// Every layout failure is reported against the argument named "logits".
[[noreturn]] void notRows(const std::string& message) { throw platform::InvalidArgumentError("logits", message); }

constexpr std::initializer_list<MLMultiArrayDataType> kLogitsTypes = {
    MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
    MLMultiArrayDataType::int32};

// Batch entry 0 of logits placed on [batch, frames, vocabulary] (none of an empty batch).
Layout layoutOf(const OutputAxes& axes) {
  // Only rank 3 has the batch, frame and vocabulary axes the reads index.
  if (axes.shape.size() != 3) notRows("logits are placed on [batch, frames, vocabulary]");
  // For example shape [1, 50, 4000] with strides [200000, 4000, 1] gives 50 rows of width 4000;
  // shape [0, 50, 4000] gives 0 rows.
  return {.rows = axes.shape[0] == 0 ? 0 : static_cast<size_t>(axes.shape[1]),
          .width = static_cast<size_t>(axes.shape[2]),
          .rowStride = axes.strides[1],
          .valueStride = axes.strides[2]};
}

bool readsInPlace(const MLMultiArray& logits, const Layout& layout, MLMultiArrayDataType type) {
  // A row of width 0 or 1 never steps between values, so its value stride does not matter.
  return logits.dataType() == type && (layout.valueStride == 1 || layout.width <= 1);
}

// Element `offset` of the array as what its type holds; double keeps int32 and float64 exact.
double valueAt(const MLMultiArray& logits, int64_t offset) {
  const void* data = logits.dataPointer();
  switch (logits.dataType()) {
    case MLMultiArrayDataType::float16:
      return platform::floatFromFloat16(static_cast<const uint16_t*>(data)[offset]);
    case MLMultiArrayDataType::float32:
      return static_cast<const float*>(data)[offset];
    case MLMultiArrayDataType::float64:
      return static_cast<const double*>(data)[offset];
    case MLMultiArrayDataType::int32:
      return static_cast<const int32_t*>(data)[offset];
  }
  // Reached only for a type outside the four handled cases.
  return 0;
}

template <class T>
void readRow(const MLMultiArray& logits, const Layout& layout, size_t t, T* out) {
  // Offsets count from the data pointer's first element, which is where batch entry 0 begins.
  const int64_t start = static_cast<int64_t>(t) * layout.rowStride;
  for (size_t v = 0; v < layout.width; ++v) {
    out[v] = static_cast<T>(valueAt(logits, start + static_cast<int64_t>(v) * layout.valueStride));
  }
}

}  // namespace

OutputAxes placement(const MLMultiArray& logits) {
  // As an engine's check places them: axes of 1 dropped, a batch of 1.
  if (auto axes = outputPlacement(logits, kLogitsTypes, OutputRead::strided, {{1, 0, 0}})) return std::move(*axes);
  // Else batch entry 0 of a larger batch, or of none.
  return checkOutputShape(logits, "logits", kLogitsTypes, OutputRead::strided, {0, 0, 0}, notRows);
}

std::vector<int> argmaxPerFrame(const MLMultiArray& logits, int frames, std::string_view name, OutputFailure fail) {
  return argmaxPerFrame(logits, placement(logits), frames, name, fail);
}

std::vector<int> argmaxPerFrame(const MLMultiArray& logits, const OutputAxes& axes, int frames, std::string_view name,
                                OutputFailure fail) {
  // Refused before anything is read.
  if (frames < 0) throw platform::InvalidArgumentError("frames", "a frame count cannot be negative, got " + std::to_string(frames));
  const Layout layout = layoutOf(axes);
  // For example frames 120 on an array of 100 rows reads 100 rows and returns 100 ids.
  const size_t rows = std::min(static_cast<size_t>(frames), layout.rows);
  // Every place in the row is an id; a row too wide for an int still refuses the places past it.
  const std::int64_t idCount =
      static_cast<std::int64_t>(std::min<size_t>(layout.width, std::numeric_limits<std::int32_t>::max()));
  const auto pick = [&](const auto* row) {
    return checkedTokenId(static_cast<std::int64_t>(checkedArgmax(row, layout.width, name, fail)), idCount, name, fail);
  };
  std::vector<int> ids;
  ids.reserve(rows);
  // With no rows, `pick` never runs, so a width-0 row is not refused here.
  if (rows == 0) return ids;

  if (readsInPlace(logits, layout, MLMultiArrayDataType::float32)) {
    const auto* data = static_cast<const float*>(logits.dataPointer());
    // Values are contiguous on this path, so the row pointer goes straight to the argmax.
    for (size_t t = 0; t < rows; ++t) ids.push_back(pick(data + static_cast<int64_t>(t) * layout.rowStride));
  } else if (readsInPlace(logits, layout, MLMultiArrayDataType::float16)) {
    // One row at a time through a buffer that stays in cache.
    const auto* data = static_cast<const uint16_t*>(logits.dataPointer());
    // Allocated once and reused for every row.
    std::vector<float> row(layout.width);
    for (size_t t = 0; t < rows; ++t) {
      platform::convertFloat16ToFloat(data + static_cast<int64_t>(t) * layout.rowStride, row.data(), layout.width);
      ids.push_back(pick(row.data()));
    }
  } else {
    // Doubles keep int32 and float64 values exact for the comparison.
    std::vector<double> row(layout.width);
    for (size_t t = 0; t < rows; ++t) {
      readRow(logits, layout, t, row.data());
      ids.push_back(pick(row.data()));
    }
  }
  return ids;
}

std::vector<std::vector<float>> leadingRows(const MLMultiArray& logits, int count) {
  return leadingRows(logits, placement(logits), count);
}

std::vector<std::vector<float>> leadingRows(const MLMultiArray& logits, const OutputAxes& axes, int count) {
  const Layout layout = layoutOf(axes);
  // A count of 0 or below yields no rows; a count above the frame count is capped at it.
  const size_t rows = count > 0 ? std::min(static_cast<size_t>(count), layout.rows) : 0;
  std::vector<std::vector<float>> result(rows, std::vector<float>(layout.width));
  // Decided once, outside the loop, since the type and strides are the same for every row.
  const bool float32 = readsInPlace(logits, layout, MLMultiArrayDataType::float32);
  const bool float16 = readsInPlace(logits, layout, MLMultiArrayDataType::float16);
  for (size_t t = 0; t < rows; ++t) {
    const int64_t start = static_cast<int64_t>(t) * layout.rowStride;
    if (float32) {
      const auto* row = static_cast<const float*>(logits.dataPointer()) + start;
      std::copy(row, row + layout.width, result[t].begin());
    } else if (float16) {
      platform::convertFloat16ToFloat(static_cast<const uint16_t*>(logits.dataPointer()) + start, result[t].data(),
                                      layout.width);
    } else {
      readRow(logits, layout, t, result[t].data());
    }
  }
  return result;
}

}  // namespace tesselaudio::LogitsArgmax
