#include "speech/ASR/Shared/LogitsArgmax.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__x86_64__)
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

#if defined(__x86_64__)
// argmax() for floats, eight lanes at a time: the largest value that is not NaN, then the first
// index holding it (equal compares -0 and +0 alike, as `>` does).
// REQUIRES: width >= 32, row[0] is not NaN, the CPU has AVX.
__attribute__((target("avx"))) int argmaxFloatWide(const float* row, size_t width) {
  // vmaxps gives its second operand when the first is NaN: NaN values drop out.
  __m256 best0 = _mm256_set1_ps(row[0]);
  __m256 best1 = best0;
  __m256 best2 = best0;
  __m256 best3 = best0;
  size_t i = 0;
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
  const __m256 wanted = _mm256_set1_ps(top);
  for (i = 0; i + 8 <= width; i += 8) {
    const int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i), wanted, _CMP_EQ_OQ));
    if (hits != 0) return static_cast<int>(i) + std::countr_zero(static_cast<unsigned>(hits));
  }
  for (; i < width; ++i) {
    if (row[i] == top) return static_cast<int>(i);
  }
  return 0;
}
#endif

// argmax() as it decides, faster for long rows: a NaN first value is never passed over by `>`.
int argmaxFloat(const float* row, size_t width) {
  if (width < 32) return argmax(row, width);
  if (row[0] != row[0]) return 0;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx");
  if (wide) return argmaxFloatWide(row, width);
#endif
  return argmax(row, width);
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
