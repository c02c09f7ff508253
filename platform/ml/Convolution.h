#pragma once

// Convolution over any number of spatial dimensions, shared by Conv (beyond two dimensions),
// ConvInteger and QLinearConv.

#include <cstdint>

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

// The Conv kernel for any number of spatial dimensions (float32 and float64, optional bias).
void convolutionKernel(KernelContext& c);

// The ConvTranspose kernel for any number of spatial dimensions (float32 and float64).
void transposedConvolutionKernel(KernelContext& c);

}  // namespace platform::ml
