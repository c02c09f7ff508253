#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace platform::ml {

// Exponential-based functions over float arrays, for the kernels whose time goes into them (Sigmoid,
// Tanh, Exp, Softmax, recurrent cells, fused activations). Each stays within 1e-6 relative plus 1e-37
// absolute of the exact result over the whole float range; NaN gives NaN, infinities give the limits
// of the function (exp(-inf) = 0, sigmoid(+inf) = 1, tanh(-inf) = -1), denormal inputs are handled
// as the tiny numbers they are. The loops use AVX-512 or AVX2 and FMA where the CPU has them and
// plain SSE2 otherwise. Pure functions, safe from any thread; `x` and `y` may be the same array, but
// must not overlap otherwise.

// The sigmoid of one value, for float64 and for single values: the form that neither overflows nor
// loses the small results of either tail.
template <class T>
T sigmoidOf(T v) {
  return v >= T(0) ? T(1) / (T(1) + std::exp(-v)) : std::exp(v) / (T(1) + std::exp(v));
}

// y[i] = exp(x[i])
void expFloats(const float* x, float* y, size_t count);
// y[i] = 1 / (1 + exp(-x[i]))
void sigmoidFloats(const float* x, float* y, size_t count);
// y[i] = tanh(x[i])
void tanhFloats(const float* x, float* y, size_t count);
// y[i] = x[i] * sigmoid(x[i]) (Swish, SiLU)
void swishFloats(const float* x, float* y, size_t count);
// y[i] = a[i] * sigmoid(gate[i]) (the gated linear unit)
void gatedFloats(const float* a, const float* gate, float* y, size_t count);

namespace detail {
// The builds of each loop, for tests.
enum class VectorFunction { exp, sigmoid, tanh, swish };
enum class VectorBuild { sse2, avx2, avx512 };
// REQUIRES: `build` is one of buildsOfThisCpu().
void mapFloats(VectorFunction function, VectorBuild build, const float* x, float* y, size_t count);
void gatedFloats(VectorBuild build, const float* a, const float* gate, float* y, size_t count);
// Whether this CPU has AVX2 and FMA.
bool hasWideVectors();
// The builds this CPU runs, plainest first; the public functions take the last.
const std::vector<VectorBuild>& buildsOfThisCpu();
}  // namespace detail

}  // namespace platform::ml
