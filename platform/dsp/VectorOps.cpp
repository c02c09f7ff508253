/*
 * Float and double vector and matrix routines over spans. The element-wise ones run SSE2 four-lane
 * loops with a scalar tail, and the rest wrap CBLAS on row-major data. Sizes are checked only by
 * asserts. Empty and zero-dimension shapes are settled before BLAS is called, and an output whose
 * elements are sums over nothing is zero-filled. copyForHandOff uses streaming stores fenced
 * before it returns.
 */
#include "platform/dsp/VectorOps.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <cblas.h>

namespace platform::dsp {
namespace {

// Checks the sizes of C = op(A) op(B) and fills C for the shapes without products; true when the
// BLAS still has to run.
template <class T>
bool needsProduct(std::span<const T> a, std::span<const T> b, std::span<T> c, int rows, int inner, int columns) {
  assert(rows >= 0 && inner >= 0 && columns >= 0);
  assert(a.size() == static_cast<size_t>(rows) * static_cast<size_t>(inner));
  assert(b.size() == static_cast<size_t>(inner) * static_cast<size_t>(columns));
  assert(c.size() == static_cast<size_t>(rows) * static_cast<size_t>(columns));
  // With inner 0 every element of C is a sum over nothing, so C is zeroed; with rows or columns 0,
  // C is empty.
  if (inner == 0) std::fill(c.begin(), c.end(), T{0});
  return rows != 0 && columns != 0 && inner != 0;
}

CBLAS_TRANSPOSE blasTranspose(Transpose transpose) {
  return transpose == Transpose::transposed ? CblasTrans : CblasNoTrans;
}

}  // namespace

// The element-wise routines go four values at a time: the compiler leaves loops of unknown
// length unvectorised at -O2. Each lane rounds as the scalar tail does.
void multiply(std::span<const float> a, std::span<const float> b, std::span<float> out) {
  assert(a.size() == b.size() && a.size() == out.size());
  size_t i = 0;
#if defined(__SSE2__)
  // With 10 elements the lanes cover 0..7 and the tail covers 8 and 9.
  for (; i + 4 <= out.size(); i += 4) {
    _mm_storeu_ps(out.data() + i, _mm_mul_ps(_mm_loadu_ps(a.data() + i), _mm_loadu_ps(b.data() + i)));
  }
#endif
  // The tail, or the whole loop when SSE2 is not available.
  for (; i < out.size(); ++i) out[i] = a[i] * b[i];
}

void scale(std::span<const float> a, float scalar, std::span<float> out) {
  assert(a.size() == out.size());
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 factor = _mm_set1_ps(scalar);
  for (; i + 4 <= out.size(); i += 4) _mm_storeu_ps(out.data() + i, _mm_mul_ps(_mm_loadu_ps(a.data() + i), factor));
#endif
  for (; i < out.size(); ++i) out[i] = a[i] * scalar;
}

void scaleAdd(std::span<const float> a, float scalar, std::span<const float> b,
              std::span<float> out) {
  assert(a.size() == b.size() && a.size() == out.size());
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 factor = _mm_set1_ps(scalar);
  for (; i + 4 <= out.size(); i += 4) {
    const __m128 product = _mm_mul_ps(_mm_loadu_ps(a.data() + i), factor);
    _mm_storeu_ps(out.data() + i, _mm_add_ps(product, _mm_loadu_ps(b.data() + i)));
  }
#endif
  for (; i < out.size(); ++i) out[i] = a[i] * scalar + b[i];
}

float dot(std::span<const float> a, std::span<const float> b) {
  assert(a.size() == b.size());
  // Empty input gives 0 without calling BLAS.
  if (a.empty()) return 0.0f;
  return cblas_sdot(static_cast<blasint>(a.size()), a.data(), 1, b.data(), 1);
}

void matrixVector(std::span<const float> matrix, int rows, int columns, std::span<const float> x,
                  std::span<float> y) {
  assert(rows >= 0 && columns >= 0);
  assert(matrix.size() == static_cast<size_t>(rows) * static_cast<size_t>(columns));
  assert(x.size() == static_cast<size_t>(columns) && y.size() == static_cast<size_t>(rows));
  // With rows 0, y is empty; with columns 0, each y element is a sum over nothing.
  if (rows == 0) return;
  if (columns == 0) {
    for (float& v : y) v = 0.0f;
    return;
  }
  // The leading dimension is columns since rows are stored contiguously; beta 0 overwrites y
  // without reading it.
  cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, columns, 1.0f, matrix.data(), columns, x.data(),
              1, 0.0f, y.data(), 1);
}

void stridedCopy(const float* from, int fromStride, float* to, int toStride, int count) {
  assert(count >= 0);
  // A count of 0 returns before reaching BLAS.
  if (count == 0) return;
  cblas_scopy(count, from, fromStride, to, toStride);
}

void copyForHandOff(std::span<const float> from, float* to) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Streaming stores need 16-byte alignment: plain stores up to it, and for the tail.
  for (; i < from.size() && reinterpret_cast<std::uintptr_t>(to + i) % 16 != 0; ++i) to[i] = from[i];
  // Streaming stores go around the cache, leaving it to the caller's own data.
  for (; i + 4 <= from.size(); i += 4) _mm_stream_ps(to + i, _mm_loadu_ps(from.data() + i));
  _mm_sfence();  // visible before the hand-off that follows
#endif
  // Elements after the last group of four, or all of them when SSE2 is not available.
  for (; i < from.size(); ++i) to[i] = from[i];
}

void matrixMultiply(std::span<const float> a, std::span<const float> b, std::span<float> c, int rows,
                    int inner, int columns, Transpose transposeA, Transpose transposeB) {
  if (!needsProduct(a, b, c, rows, inner, columns)) return;
  // Leading dimensions are the stored row lengths: op(A) is rows × inner, so A is stored inner ×
  // rows when transposed; rows 3 and inner 5 give lda 5 plain and 3 transposed.
  const int lda = transposeA == Transpose::transposed ? rows : inner;
  const int ldb = transposeB == Transpose::transposed ? inner : columns;
  cblas_sgemm(CblasRowMajor, blasTranspose(transposeA), blasTranspose(transposeB), rows, columns, inner, 1.0f,
              a.data(), lda, b.data(), ldb, 0.0f, c.data(), columns);
}

void matrixVector(std::span<const double> matrix, int rows, int columns, std::span<const double> x,
                  std::span<double> y, Transpose transpose) {
  assert(rows >= 0 && columns >= 0);
  assert(matrix.size() == static_cast<size_t>(rows) * static_cast<size_t>(columns));
  const bool transposed = transpose == Transpose::transposed;
  // When transposed, y = Aᵀx, so x has rows entries and y has columns.
  assert(x.size() == static_cast<size_t>(transposed ? rows : columns));
  assert(y.size() == static_cast<size_t>(transposed ? columns : rows));
  // An empty y needs nothing; an empty x makes every y element a sum over nothing.
  if (y.empty()) return;
  if (x.empty()) {
    for (double& v : y) v = 0.0;
    return;
  }
  // The leading dimension stays columns: the transpose flag does not change the stored layout.
  cblas_dgemv(CblasRowMajor, blasTranspose(transpose), rows, columns, 1.0, matrix.data(), columns, x.data(),
              1, 0.0, y.data(), 1);
}

void matrixMultiply(std::span<const double> a, std::span<const double> b, std::span<double> c, int rows,
                    int inner, int columns, Transpose transposeA, Transpose transposeB) {
  // The double counterpart of the float matrixMultiply, with the same shape checks and leading
  // dimensions.
  if (!needsProduct(a, b, c, rows, inner, columns)) return;
  const int lda = transposeA == Transpose::transposed ? rows : inner;
  const int ldb = transposeB == Transpose::transposed ? inner : columns;
  cblas_dgemm(CblasRowMajor, blasTranspose(transposeA), blasTranspose(transposeB), rows, columns, inner, 1.0,
              a.data(), lda, b.data(), ldb, 0.0, c.data(), columns);
}

}  // namespace platform::dsp
