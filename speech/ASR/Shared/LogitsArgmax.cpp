#include "speech/ASR/Shared/LogitsArgmax.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "platform/ml/Float16.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/InvalidArgumentError.h"

namespace tesselaudio::LogitsArgmax {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Where the rows of batch entry 0 lie.
struct Layout {
  size_t rows = 0;  // frames the array holds
  size_t width = 0;
  int64_t rowStride = 0;
  int64_t valueStride = 1;
};

Layout layoutOf(const MLMultiArray& logits) {
  const auto& shape = logits.shape();
  if (shape.size() < 3) {
    throw platform::InvalidArgumentError(
        "logits", "an array of shape [batch, frames, vocabulary] is needed, not one of rank " + std::to_string(shape.size()));
  }
  const auto& strides = logits.strides();
  return {.rows = shape[0] > 0 ? static_cast<size_t>(shape[1]) : 0,
          .width = static_cast<size_t>(shape[2]),
          .rowStride = strides[1],
          .valueStride = strides[2]};
}

bool readsInPlace(const MLMultiArray& logits, const Layout& layout, MLMultiArrayDataType type) {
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
  return 0;
}

// The lowest index of the largest value; 0 for an empty row.
template <class T>
int argmax(const T* row, size_t width) {
  size_t best = 0;
  for (size_t i = 1; i < width; ++i) {
    if (row[i] > row[best]) best = i;
  }
  return static_cast<int>(best);
}

// argmax() for floats, four lanes at a time: the largest value that is not NaN, then the first index
// holding it (equal compares -0 and +0 alike, as `>` does). A NaN first value is never passed over
// by `>`, so it wins.
int argmaxFloat(const float* row, size_t width) {
#if defined(__SSE2__)
  if (width < 16) return argmax(row, width);
  if (row[0] != row[0]) return 0;
  // maxps gives its second operand when the first is NaN: NaN values drop out.
  __m128 best0 = _mm_set1_ps(row[0]);
  __m128 best1 = best0;
  __m128 best2 = best0;
  __m128 best3 = best0;
  size_t i = 0;
  for (; i + 16 <= width; i += 16) {
    best0 = _mm_max_ps(_mm_loadu_ps(row + i), best0);
    best1 = _mm_max_ps(_mm_loadu_ps(row + i + 4), best1);
    best2 = _mm_max_ps(_mm_loadu_ps(row + i + 8), best2);
    best3 = _mm_max_ps(_mm_loadu_ps(row + i + 12), best3);
  }
  for (; i + 4 <= width; i += 4) best0 = _mm_max_ps(_mm_loadu_ps(row + i), best0);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(best0, best1), _mm_max_ps(best2, best3)));
  float top = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; i < width; ++i) {
    if (row[i] > top) top = row[i];
  }
  const __m128 wanted = _mm_set1_ps(top);
  for (i = 0; i + 4 <= width; i += 4) {
    const int hits = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(row + i), wanted));
    if (hits != 0) return static_cast<int>(i) + std::countr_zero(static_cast<unsigned>(hits));
  }
  for (; i < width; ++i) {
    if (row[i] == top) return static_cast<int>(i);
  }
  return 0;
#else
  return argmax(row, width);
#endif
}

template <class T>
void readRow(const MLMultiArray& logits, const Layout& layout, size_t t, T* out) {
  const int64_t start = static_cast<int64_t>(t) * layout.rowStride;
  for (size_t v = 0; v < layout.width; ++v) {
    out[v] = static_cast<T>(valueAt(logits, start + static_cast<int64_t>(v) * layout.valueStride));
  }
}

}  // namespace

std::vector<int> argmaxPerFrame(const MLMultiArray& logits, int frames) {
  if (frames < 0) throw platform::InvalidArgumentError("frames", "a frame count cannot be negative, got " + std::to_string(frames));
  const Layout layout = layoutOf(logits);
  const size_t rows = std::min(static_cast<size_t>(frames), layout.rows);
  std::vector<int> ids;
  ids.reserve(rows);
  if (rows == 0) return ids;

  if (readsInPlace(logits, layout, MLMultiArrayDataType::float32)) {
    const auto* data = static_cast<const float*>(logits.dataPointer());
    for (size_t t = 0; t < rows; ++t) ids.push_back(argmaxFloat(data + static_cast<int64_t>(t) * layout.rowStride, layout.width));
  } else if (readsInPlace(logits, layout, MLMultiArrayDataType::float16)) {
    // One row at a time through a buffer that stays in cache.
    const auto* data = static_cast<const uint16_t*>(logits.dataPointer());
    std::vector<float> row(layout.width);
    for (size_t t = 0; t < rows; ++t) {
      platform::convertFloat16ToFloat(data + static_cast<int64_t>(t) * layout.rowStride, row.data(), layout.width);
      ids.push_back(argmaxFloat(row.data(), layout.width));
    }
  } else {
    std::vector<double> row(layout.width);
    for (size_t t = 0; t < rows; ++t) {
      readRow(logits, layout, t, row.data());
      ids.push_back(argmax(row.data(), layout.width));
    }
  }
  return ids;
}

std::vector<std::vector<float>> leadingRows(const MLMultiArray& logits, int count) {
  const Layout layout = layoutOf(logits);
  const size_t rows = count > 0 ? std::min(static_cast<size_t>(count), layout.rows) : 0;
  std::vector<std::vector<float>> result(rows, std::vector<float>(layout.width));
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
