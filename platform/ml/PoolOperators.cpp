// Pooling over any number of spatial dimensions: MaxPool, AveragePool, GlobalMaxPool,
// GlobalAveragePool.

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

// Per-axis window geometry for one input: each vector has one entry per spatial axis, and index d
// in every vector describes the same axis, as filled in by poolWindow.
struct Window {
  std::vector<int64_t> in, kernel, stride, dilation, padBegin, out;
};

// Window geometry from the attributes, as ONNX defines it (explicit pads or SAME/VALID padding,
// floor or ceil division for the output size).
Window poolWindow(const KernelContext& c, const Tensor& x, bool dilated) {
  // The rank is checked before rank() - 2 is taken, so the count of spatial axes cannot go below
  // zero.
  if (x.rank() < 3) c.fail("needs an input [N, C, spatial...]");
  const size_t spatial = static_cast<size_t>(x.rank() - 2);
  // kernel_shape is checked here because the call below is given a fallback of 1, which would
  // otherwise stand in for a missing attribute.
  if (c.node.intsAttribute("kernel_shape") == nullptr) c.fail("needs a kernel_shape per spatial dimension");
  const Shape kernel = windowAttribute(c, "kernel_shape", spatial, 1);
  const Shape strides = windowAttribute(c, "strides", spatial, 1);
  // Without dilation, every axis uses a dilation of 1.
  const Shape dilations = dilated ? windowAttribute(c, "dilations", spatial, 1) : Shape(spatial, 1);
  // pads holds every begin value and then every end value, so axis d reads pads[d] and pads[d +
  // spatial]; for 2-D that is [top, left, bottom, right].
  const Shape pads = windowAttribute(c, "pads", 2 * spatial, 0);
  const std::string autoPad = c.node.stringAttribute("auto_pad", "NOTSET");
  const bool ceilMode = c.node.intAttribute("ceil_mode", 0) != 0;
  Window w;
  for (size_t d = 0; d < spatial; ++d) {
    WindowAxis axis{x.shape()[2 + d], kernel[d], strides[d], dilations[d], pads[d], pads[d + spatial]};
    // The fields are read back after placeWindow, so padBegin and out hold whatever it sets for
    // auto_pad and ceil_mode.
    placeWindow(c, axis, autoPad, ceilMode);
    w.in.push_back(axis.in);
    w.kernel.push_back(axis.kernel);
    w.stride.push_back(axis.stride);
    w.dilation.push_back(axis.dilation);
    w.padBegin.push_back(axis.padBegin);
    w.out.push_back(axis.out);
  }
  return w;
}

template <bool Max>
void poolKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  // AveragePool takes dilations from operator set 19 on.
  const Window w = poolWindow(c, x, Max || c.opset >= 19);
  const size_t spatial = w.in.size();
  const bool countPad = c.node.intAttribute("count_include_pad", 0) != 0;
  const bool columnMajor = c.node.intAttribute("storage_order", 0) != 0;
  // Each (batch, channel) pair is pooled on its own; plane p starts at p * inSize of the input.
  const int64_t planes = x.shape()[0] * x.shape()[1];
  const int64_t inSize = product(w.in, 0, spatial), outSize = checkedProduct(c, w.out, "output size");
  const int64_t kernelSize = checkedProduct(c, w.kernel, "window size");
  Shape outShape{x.shape()[0], x.shape()[1]};
  outShape.insert(outShape.end(), w.out.begin(), w.out.end());
  // Strides of one plane, used to turn a spatial coordinate into a flat offset; in {4, 5} gives
  // {5, 1}, so coordinate (2, 3) is element 13.
  const auto inStrides = denseStrides(w.in);
  auto pool = [&](auto tag) {
    using T = decltype(tag);
    // On an empty result, MaxPool also sets an empty indices output if one is asked for.
    if (emptyResult(c, 0, x.type(), outShape)) {
      if (Max && c.wantsOutput(1)) c.outputs[1] = Tensor(ElementType::int64, outShape);
      return;
    }
    Tensor y(x.type(), outShape);
    Tensor indices(ElementType::int64, outShape);
    // position counts through output coordinates and offset through kernel coordinates, each with
    // the last axis fastest.
    Shape position(spatial), offset(spatial);
    for (int64_t p = 0; p < planes; ++p) {
      const T* plane = x.data<T>() + p * inSize;
      std::fill(position.begin(), position.end(), 0);
      for (int64_t o = 0; o < outSize; ++o) {
        double accumulator = Max ? -std::numeric_limits<double>::infinity() : 0.0;
        // best stays -1 until an in-bounds element is seen; valid counts the in-bounds elements.
        int64_t best = -1, valid = 0;
        std::fill(offset.begin(), offset.end(), 0);
        for (int64_t k = 0; k < kernelSize; ++k) {
          // One window may be larger than any tensor: its positions are charged one by one.
          c.chargeWork(1);
          bool inside = true;
          int64_t at = 0;
          for (size_t d = 0; d < spatial; ++d) {
            // For example, with stride 2, padBegin 1 and dilation 1, output position 3 at kernel
            // offset 0 reads coordinate 3*2 - 1 + 0 = 5.
            const int64_t coordinate = position[d] * w.stride[d] - w.padBegin[d] + offset[d] * w.dilation[d];
            // Positions in the padding are skipped, so they add nothing to the maximum or the sum.
            if (coordinate < 0 || coordinate >= w.in[d]) {
              inside = false;
              break;
            }
            at += coordinate * inStrides[d];
          }
          if (inside) {
            const double v = plane[at];
            ++valid;
            if (Max) {
              // The best < 0 test takes the first in-bounds value even when v > accumulator is
              // false, as for −inf or NaN.
              if (v > accumulator || best < 0) {
                accumulator = v;
                best = at;
              }
            } else {
              accumulator += v;
            }
          }
          // Steps the kernel offset with the last axis fastest: kernel {2, 3} visits (0,0), (0,1),
          // (0,2), (1,0) and so on.
          for (size_t d = spatial; d-- > 0;) {
            if (++offset[d] < w.kernel[d]) break;
            offset[d] = 0;
          }
        }
        // A 3x3 window at a corner with padding 1 has 4 valid elements, so it divides by 9 with
        // count_include_pad and by 4 without. The floor of 1 keeps a window wholly in the padding
        // at 0.
        if (!Max) accumulator /= static_cast<double>(countPad ? kernelSize : std::max<int64_t>(valid, 1));
        // A window wholly in the padding has no maximum: −inf, or an integer type's lowest value.
        if (Max && best < 0 && !std::numeric_limits<T>::has_infinity) {
          y.data<T>()[p * outSize + o] = std::numeric_limits<T>::lowest();
        } else {
          y.data<T>()[p * outSize + o] = static_cast<T>(accumulator);
        }
        if (Max && best >= 0) {
          int64_t index = best;
          // This turns a row-major offset into a column-major one. In {3, 4}, best 6 is row 1,
          // column 2, so the index becomes 2*3 + 1 = 7.
          if (columnMajor && spatial == 2) index = (best % w.in[1]) * w.in[0] + best / w.in[1];
          // Adding p * inSize makes the index point into the whole input, not just one plane.
          indices.data<int64_t>()[p * outSize + o] = p * inSize + index;
        }
        for (size_t d = spatial; d-- > 0;) {
          if (++position[d] < w.out[d]) break;
          position[d] = 0;
        }
      }
    }
    c.outputs[0] = std::move(y);
    if (c.wantsOutput(1)) {
      if (!Max) c.fail("has no second output");
      c.outputs[1] = std::move(indices);
    }
  };
  // The maximum of integers is exact; averages stay floating-point.
  if constexpr (Max) dispatchNumeric(c, x.type(), pool);
  else dispatchFloating(c, x.type(), pool);
}

template <bool Max>
void globalPoolKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  if (x.rank() < 3) c.fail("needs an input [N, C, spatial...]");
  const int64_t planes = x.shape()[0] * x.shape()[1];
  const int64_t size = product(x.shape(), 2, x.shape().size());
  // Keeps the rank with every spatial axis set to 1, so [N, C, H, W] becomes [N, C, 1, 1].
  Shape outShape(x.shape().size(), 1);
  outShape[0] = x.shape()[0];
  outShape[1] = x.shape()[1];
  // Unlike MaxPool, both global kernels dispatch only floating-point types.
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor y(x.type(), outShape);
    for (int64_t p = 0; p < planes; ++p) {
      const T* plane = x.data<T>() + p * size;
      double accumulator = Max ? -std::numeric_limits<double>::infinity() : 0.0;
      for (int64_t i = 0; i < size; ++i) accumulator = Max ? std::max<double>(accumulator, plane[i]) : accumulator + plane[i];
      y.data<T>()[p] = static_cast<T>(Max ? accumulator : accumulator / static_cast<double>(std::max<int64_t>(size, 1)));
    }
    c.outputs[0] = std::move(y);
  });
}

}  // namespace

void addPoolOperators(OperatorTable& table) {
  // Appends the four entries; the template argument selects a maximum (true) or an average
  // (false).
  table.insert(table.end(), {
      {"MaxPool", {poolKernel<true>}},
      {"AveragePool", {poolKernel<false>}},
      {"GlobalMaxPool", {globalPoolKernel<true>}},
      {"GlobalAveragePool", {globalPoolKernel<false>}},
  });
}

}  // namespace platform::ml
