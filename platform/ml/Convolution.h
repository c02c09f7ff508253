#pragma once

// Convolution over any number of spatial dimensions, shared by Conv (beyond two dimensions),
// ConvInteger and QLinearConv.

#include <cstdint>
#include <stop_token>

#include "platform/ml/Operators.h"
#include "platform/ml/Tensor.h"

namespace platform::ml {

// Sizes of one convolution: input [batch, channels, in...], weights [filters, channels / group,
// kernel...], output [batch, filters, out...].
struct ConvolutionGeometry {
  int64_t batch = 0, channels = 0, filters = 0, group = 1;
  Shape in, kernel, stride, dilation, padBegin, padEnd, out;

  Shape outputShape() const;
  // Output elements per filter and image.
  int64_t positions() const;
};

// Reads group, kernel_shape, strides, dilations, pads and auto_pad of the node for input shape `x` and
// weight shape `w`. Fails the node when they do not fit together.
ConvolutionGeometry convolutionGeometry(const KernelContext& c, const Shape& x, const Shape& w);

// y = x * w without bias, by unrolling each patch into a column and one matrix product per group
// (the run's stop checked before each). T is float or double. REQUIRES: y holds g.outputShape()
// elements.
template <class T>
void convolve(const KernelContext& c, const ConvolutionGeometry& g, const T* x, const T* w, T* y);

// Three-tap 1-D convolutions with unit stride and no dilation run as Winograd's F(2, 3): each pair of
// outputs comes from four inputs with four multiplications instead of six, done as four matrix products
// over the channels, so two thirds of the arithmetic. The weights [F, C, 3] are transformed once, to
// [4, F, C]. Throws CancellationError when `stop` (null: none) is asked while it works.
Tensor winogradWeights(const Tensor& weights, const std::stop_token* stop = nullptr);
// False when a value is not finite or so large that the transform's sums could overflow where the plain
// ones do not: such a convolution takes the plain path, whose infinities and NaNs the transform would mix.
bool fitsWinograd(const float* values, int64_t count);
// y [F, outWidth] = bias + x [C, width] * w for one batch entry (its products charged to the run), `padBegin` zeros before each row and as
// many after as the output needs. `bias` may be null.
void convolveWinograd(const KernelContext& c, const float* x, const float* transformed, const float* bias, float* y, int64_t channels, int64_t filters,
                      int64_t width, int64_t outWidth, int64_t padBegin);

// The Conv kernel for any number of spatial dimensions (float32 and float64, optional bias).
void convolutionKernel(KernelContext& c);

// The ConvTranspose kernel for any number of spatial dimensions (float32 and float64).
void transposedConvolutionKernel(KernelContext& c);

}  // namespace platform::ml
