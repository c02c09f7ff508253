/*
 * Computes convolutions in two directions over any number of spatial dimensions. For the forward
 * direction, convolutionGeometry turns the node's attributes and the input and weight shapes into
 * one ConvolutionGeometry; convolutionKernel passes it to convolve, which unrolls each group's
 * patches into a column matrix and multiplies it by the weights with gemm, and the kernel then
 * adds the bias per filter. The three Winograd functions form a separate 1-D path: winogradWeights
 * transforms the weights once, fitsWinograd screens values, and convolveWinograd consumes the
 * transformed weights for one batch entry. transposedConvolutionKernel works on its own: it
 * derives padding and output lengths, maps every input and kernel position to an output offset,
 * and scatters products into the output.
 */
#include "platform/ml/Convolution.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/ml/KernelSupport.h"
#include "platform/sys/CancellationError.h"

namespace platform::ml {

// Gives [batch, filters, out...]: batch 1, 8 filters and out {5,5} give [1,8,5,5].
Shape ConvolutionGeometry::outputShape() const {
  Shape shape{batch, filters};
  shape.insert(shape.end(), out.begin(), out.end());
  return shape;
}

// The product of the output lengths: out {5,5} gives 25.
int64_t ConvolutionGeometry::positions() const { return product(out, 0, out.size()); }

// Input and weights must have the same rank of at least 3. With x [1,6,10], w [4,3,3] and group 2:
// 6 and 4 both divide by 2, and w[1] = 6/2 = 3, so they fit.
ConvolutionGeometry convolutionGeometry(const KernelContext& c, const Shape& x, const Shape& w) {
  if (x.size() < 3) c.fail(fmt::format("needs an input of rank 3 or more, not {}", shapeText(x)));
  if (w.size() != x.size()) c.fail(fmt::format("has weights {} that do not fit input {}", shapeText(w), shapeText(x)));
  const size_t spatial = x.size() - 2;
  ConvolutionGeometry g;
  g.batch = x[0];
  g.channels = x[1];
  g.filters = w[0];
  g.group = c.node.intAttribute("group", 1);
  if (g.group <= 0 || g.channels % g.group != 0 || g.filters % g.group != 0 || w[1] != g.channels / g.group) {
    c.fail(fmt::format("has weights {} that do not fit input {} in {} groups", shapeText(w), shapeText(x), g.group));
  }
  // pads holds all begin pads, then all end pads, hence pads[d] and pads[d + spatial].
  // kernel_shape's fallback of 0 is never compared, because the comparison is made only when the
  // attribute exists.
  const Shape strides = windowAttribute(c, "strides", spatial, 1);
  const Shape dilations = windowAttribute(c, "dilations", spatial, 1);
  const Shape pads = windowAttribute(c, "pads", 2 * spatial, 0);
  const Shape kernelShape = windowAttribute(c, "kernel_shape", spatial, 0);
  const std::string autoPad = c.node.stringAttribute("auto_pad", "NOTSET");
  for (size_t d = 0; d < spatial; ++d) {
    WindowAxis axis{x[2 + d], w[2 + d], strides[d], dilations[d], pads[d], pads[d + spatial]};
    if (c.node.hasAttribute("kernel_shape") && kernelShape[d] != axis.kernel) c.fail("has a kernel shape that differs from its weights");
    // Every field stored below, out included, is read back from `axis` as placeWindow leaves it.
    placeWindow(c, axis, autoPad, false);
    g.in.push_back(axis.in);
    g.kernel.push_back(axis.kernel);
    g.stride.push_back(axis.stride);
    g.dilation.push_back(axis.dilation);
    g.padBegin.push_back(axis.padBegin);
    g.padEnd.push_back(axis.padEnd);
    g.out.push_back(axis.out);
  }
  return g;
}

template <class T>
void convolve(const KernelContext& c, const ConvolutionGeometry& g, const T* x, const T* w, T* y) {
  const size_t spatial = g.in.size();
  const int64_t groupChannels = g.channels / g.group, groupFilters = g.filters / g.group;
  const int64_t imageSize = product(g.in, 0, spatial);
  const int64_t kernelSize = product(g.kernel, 0, spatial);
  const int64_t patch = groupChannels * kernelSize;
  const int64_t positions = g.positions();
  const auto inStrides = denseStrides(g.in);
  // A tensor, so that the unrolled patches keep the bound every tensor keeps; every element is
  // written below.
  Tensor columnMatrix(std::is_same_v<T, float> ? ElementType::float32 : ElementType::float64, {checkedMul(c, patch, positions, "unrolled patch size")}, Tensor::Uninitialized{});
  T* const columns = columnMatrix.data<T>();
  std::vector<int64_t> k(spatial), o(spatial);
  for (int64_t nb = 0; nb < g.batch; ++nb) {
    for (int64_t gr = 0; gr < g.group; ++gr) {
      c.throwIfStopped();
      // Points at the group's first channel of image nb; channel ch is then offset by
      // ch*imageSize.
      const T* image = x + (nb * g.channels + gr * groupChannels) * imageSize;
      T* col = columns;
      for (int64_t ch = 0; ch < groupChannels; ++ch) {
        std::fill(k.begin(), k.end(), 0);
        for (int64_t ki = 0; ki < kernelSize; ++ki) {
          std::fill(o.begin(), o.end(), 0);
          for (int64_t p = 0; p < positions; ++p) {
            int64_t offset = ch * imageSize;
            bool inside = true;
            for (size_t d = 0; d < spatial; ++d) {
              // Input coordinate for output o and kernel offset k. With stride 2, pad 1 and
              // dilation 1, o=0 and k=0 give -1, which lies in the padding and reads as zero.
              const int64_t i = o[d] * g.stride[d] - g.padBegin[d] + k[d] * g.dilation[d];
              if (i < 0 || i >= g.in[d]) {
                inside = false;
                break;
              }
              offset += i * inStrides[d];
            }
            col[p] = inside ? image[offset] : T(0);
            // Advances the output position like an odometer, last dimension fastest, which matches
            // row-major output order.
            for (size_t d = spatial; d-- > 0;) {
              if (++o[d] < g.out[d]) break;
              o[d] = 0;
            }
          }
          col += positions;
          // The kernel odometer follows the same row-major order as the kernel dimensions of the
          // weights.
          for (size_t d = spatial; d-- > 0;) {
            if (++k[d] < g.kernel[d]) break;
            k[d] = 0;
          }
        }
      }
      // [groupFilters x patch] weights times [patch x positions] columns. Beta 0 overwrites this
      // group's filter planes of y, so y need not be initialized.
      gemm<T>(c, false, false, groupFilters, positions, patch, T(1), w + gr * groupFilters * patch, patch, columns,
              positions, T(0), y + (nb * g.filters + gr * groupFilters) * positions, positions);
    }
  }
}

// The template is defined only in this file, so only these two instantiations can be linked.
template void convolve<float>(const KernelContext&, const ConvolutionGeometry&, const float*, const float*, float*);
template void convolve<double>(const KernelContext&, const ConvolutionGeometry&, const double*, const double*, double*);

// Reads float32 weights as contiguous [F, C, 3] triples and writes four [F, C] planes, one matrix
// per gemm. Taps (1,2,3) give (1, 3, 1, 3).
Tensor winogradWeights(const Tensor& weights, const std::stop_token* stop) {
  const int64_t filters = weights.shape()[0], channels = weights.shape()[1];
  Tensor transformed(ElementType::float32, {4, filters, channels}, Tensor::Uninitialized{});
  float* u = transformed.data<float>();
  const int64_t plane = filters * channels;
  for (int64_t fc = 0; fc < plane; ++fc) {
    // The stop is checked every 2^18 filter-channel pairs, including the first.
    if (stop != nullptr && fc % (int64_t{1} << 18) == 0) CancellationError::throwIfRequested(*stop);
    const float* g = weights.data<float>() + fc * 3;
    u[fc] = g[0];
    u[plane + fc] = (g[0] + g[1] + g[2]) * 0.5f;
    u[2 * plane + fc] = (g[0] - g[1] + g[2]) * 0.5f;
    u[3 * plane + fc] = g[2];
  }
  return transformed;
}

bool fitsWinograd(const float* values, int64_t count) {
  // Exponent 252 or more (magnitude 2^125 and up, infinities and NaNs): its six high bits all set.
  constexpr uint32_t kHigh = 0x7e000000u;
  int32_t large = 0;
  for (int64_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, values + i, sizeof bits);
    // memcpy reads the bit pattern without breaking aliasing rules. Infinity (0x7f800000) has all
    // six bits set; 1.0f does not.
    large += (bits & kHigh) == kHigh;
  }
  return large == 0;
}

void convolveWinograd(const KernelContext& c, const float* x, const float* transformed, const float* bias, float* y, int64_t channels, int64_t filters,
                      int64_t width, int64_t outWidth, int64_t padBegin) {
  // One tile per two outputs, rounded up: an outWidth of 5 gives 3 tiles.
  const int64_t tiles = (outWidth + 1) / 2;
  // Input tiles d0..d3 start at 2t - padBegin; B^T d = (d0 - d2, d1 + d2, d2 - d1, d1 - d3).
  Tensor inputs(ElementType::float32, {4, channels, tiles}, Tensor::Uninitialized{});
  float* v = inputs.data<float>();
  const int64_t plane = channels * tiles;
  // Tiles whose four inputs all lie inside the row.
  const int64_t inner = std::min<int64_t>((padBegin + 1) / 2, tiles);
  const int64_t innerEnd = width - 4 + padBegin < 0 ? inner : std::clamp<int64_t>((width - 4 + padBegin) / 2 + 1, inner, tiles);
  for (int64_t ch = 0; ch < channels; ++ch) {
    const float* row = x + ch * width;
    float* v0 = v + ch * tiles;
    float* v1 = v0 + plane;
    float* v2 = v1 + plane;
    float* v3 = v2 + plane;
    // Reads zeros outside the row, covering both the padding and the tail.
    auto edgeTile = [&](int64_t t) {
      float d[4];
      for (int64_t j = 0; j < 4; ++j) {
        const int64_t i = 2 * t - padBegin + j;
        d[j] = i >= 0 && i < width ? row[i] : 0.0f;
      }
      v0[t] = d[0] - d[2];
      v1[t] = d[1] + d[2];
      v2[t] = d[2] - d[1];
      v3[t] = d[1] - d[3];
    };
    for (int64_t t = 0; t < inner; ++t) edgeTile(t);
    if (inner < innerEnd) {
      // d points at the first input of tile `inner`; the inputs of tile inner + t are d[2t]
      // through d[2t+3].
      const float* d = row + (2 * inner - padBegin);
      float *w0 = v0 + inner, *w1 = v1 + inner, *w2 = v2 + inner, *w3 = v3 + inner;
      for (int64_t t = 0; t < innerEnd - inner; ++t) {
        w0[t] = d[2 * t] - d[2 * t + 2];
        w1[t] = d[2 * t + 1] + d[2 * t + 2];
        w2[t] = d[2 * t + 2] - d[2 * t + 1];
        w3[t] = d[2 * t + 1] - d[2 * t + 3];
      }
    }
    for (int64_t t = innerEnd; t < tiles; ++t) edgeTile(t);
  }
  Tensor products(ElementType::float32, {4, filters, tiles}, Tensor::Uninitialized{});
  float* m = products.data<float>();
  // For each of the four transform indices, [F x C] weights times [C x tiles] inputs: the
  // elementwise products, summed over channels.
  for (int64_t k = 0; k < 4; ++k) {
    gemm<float>(c, false, false, filters, tiles, channels, 1.0f, transformed + k * filters * channels, channels, v + k * plane, tiles, 0.0f,
                m + k * filters * tiles, tiles);
  }
  // A^T m = (m0 + m1 + m2, m1 - m2 - m3); an odd width drops the last tile's second output.
  const int64_t pairs = outWidth / 2;
  const int64_t outPlane = filters * tiles;
  for (int64_t f = 0; f < filters; ++f) {
    // The bias is added once to every output value.
    const float b = bias != nullptr ? bias[f] : 0.0f;
    const float* m0 = m + f * tiles;
    const float* m1 = m0 + outPlane;
    const float* m2 = m1 + outPlane;
    const float* m3 = m2 + outPlane;
    float* out = y + f * outWidth;
    for (int64_t t = 0; t < pairs; ++t) {
      out[2 * t] = m0[t] + m1[t] + m2[t] + b;
      out[2 * t + 1] = m1[t] - m2[t] - m3[t] + b;
    }
    // An odd outWidth leaves one last tile with a single output.
    if (pairs < tiles) out[2 * pairs] = m0[pairs] + m1[pairs] + m2[pairs] + b;
  }
}

void convolutionKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const Tensor& w = c.input(1);
  // Differing types are refused here because T below comes from the input alone.
  if (w.type() != x.type()) c.fail("has weights that do not fit the input");
  const ConvolutionGeometry g = convolutionGeometry(c, x.shape(), w.shape());
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    // Left uninitialized because convolve overwrites every element.
    Tensor y(x.type(), g.outputShape(), Tensor::Uninitialized{});
    convolve<T>(c, g, x.data<T>(), w.data<T>(), y.data<T>());
    if (c.hasInput(2)) {
      const Tensor& bias = c.input(2);
      // The bias needs one value per filter and is added to every output position of that filter.
      if (bias.count() != g.filters || bias.type() != x.type()) c.fail("has a bias that does not fit its filters");
      const int64_t positions = g.positions();
      for (int64_t nb = 0; nb < g.batch; ++nb) {
        for (int64_t f = 0; f < g.filters; ++f) {
          T* row = y.data<T>() + (nb * g.filters + f) * positions;
          for (int64_t p = 0; p < positions; ++p) row[p] += bias.data<T>()[f];
        }
      }
    }
    c.outputs[0] = std::move(y);
  });
}

// The transpose of a convolution: every input element spreads its kernel over the output, at
// stride steps. W is [channels, filters / group, kernel...].
void transposedConvolutionKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const Tensor& w = c.input(1);
  if (x.rank() < 3 || w.rank() != x.rank()) c.fail(fmt::format("has weights {} that do not fit input {}", shapeText(w.shape()), shapeText(x.shape())));
  if (w.type() != x.type()) c.fail("mixes element types");
  const size_t spatial = static_cast<size_t>(x.rank() - 2);
  const int64_t batch = x.shape()[0], channels = x.shape()[1];
  const int64_t group = c.node.intAttribute("group", 1);
  // ConvTranspose weights start with the input channels, not the filters. x [1,4,5], w [4,3,3] and
  // group 2 give 3 filters per group, 6 in all.
  if (group <= 0 || channels % group != 0 || w.shape()[0] != channels) {
    c.fail(fmt::format("has weights {} that do not fit input {} in {} groups", shapeText(w.shape()), shapeText(x.shape()), group));
  }
  const int64_t groupChannels = channels / group, groupFilters = w.shape()[1], filters = groupFilters * group;
  const Shape strides = windowAttribute(c, "strides", spatial, 1), dilations = windowAttribute(c, "dilations", spatial, 1);
  const Shape outputPadding = windowAttribute(c, "output_padding", spatial, 0);
  Shape pads = windowAttribute(c, "pads", 2 * spatial, 0);
  const Shape kernelShape = windowAttribute(c, "kernel_shape", spatial, 0);
  const auto* outputShape = c.node.intsAttribute("output_shape");
  if (outputShape && outputShape->size() != spatial && outputShape->size() != spatial + 2) c.fail("has an output shape of another rank");
  const std::string autoPad = c.node.stringAttribute("auto_pad", "NOTSET");
  Shape in, kernel, out;
  for (size_t d = 0; d < spatial; ++d) {
    in.push_back(x.shape()[2 + d]);
    kernel.push_back(w.shape()[2 + d]);
    if (c.node.hasAttribute("kernel_shape") && kernelShape[d] != kernel[d]) c.fail("has a kernel shape that differs from its weights");
    // Output padding must stay below the larger of stride and dilation.
    if (strides[d] <= 0 || dilations[d] <= 0 || kernel[d] <= 0 || pads[d] < 0 || pads[d + spatial] < 0 || outputPadding[d] < 0 ||
        outputPadding[d] >= std::max(strides[d], dilations[d])) {
      c.fail("has invalid strides, dilations, kernel, pads or output padding");
    }
    const int64_t spread = checkedMul(c, strides[d], in[d] - 1, "spread input");
    const int64_t reach = checkedAdd(c, checkedMul(c, kernel[d] - 1, dilations[d], "dilated kernel"), 1, "dilated kernel");
    // full = stride*(in-1) + output padding + (kernel-1)*dilation + 1. With in 5, stride 2, kernel
    // 3, dilation 1 and no output padding: 8 + 0 + 3 = 11.
    const int64_t full = checkedAdd(c, checkedAdd(c, spread, outputPadding[d], "full output"), reach, "full output");
    if (outputShape || autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
      // output_shape may list either the spatial lengths or all dimensions; its last `spatial`
      // entries are used. SAME asks for in*stride.
      const int64_t wanted = outputShape ? (*outputShape)[outputShape->size() - spatial + d] : checkedMul(c, in[d], strides[d], "output length");
      const int64_t most = checkedAdd(c, full, strides[d] - 1, "full output");
      if (wanted < 1 || wanted > most) c.fail(fmt::format("cannot give an output of {} from {} inputs (at most {})", wanted, in[d], most));
      // SAME_UPPER puts the smaller half first, every other form the larger; the total may be
      // negative (an output longer than the full one), so the halves are floored.
      const int64_t total = full - wanted;
      // full 11 and wanted 10 give total 1 and half 0: SAME_UPPER pads 0 then 1, SAME_LOWER 1 then
      // 0. A total of -3 gives half -2, the floor of -1.5.
      const int64_t half = total >= 0 ? total / 2 : -((1 - total) / 2);
      pads[d] = autoPad == "SAME_UPPER" ? half : total - half;
      pads[d + spatial] = total - pads[d];
    } else if (autoPad == "VALID") {
      pads[d] = pads[d + spatial] = 0;
    }
    // The padded length, for example 11 - 1 - 0 = 10.
    out.push_back(checkedSub(c, checkedSub(c, full, pads[d], "output length"), pads[d + spatial], "output length"));
    if (out[d] < 1) c.fail(fmt::format("pads away its whole output along dimension {}", d));
  }
  Shape yShape{batch, filters};
  yShape.insert(yShape.end(), out.begin(), out.end());
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    // Built without the Uninitialized tag, unlike the map, because the scatter below accumulates
    // into it with +=.
    Tensor y(x.type(), yShape);
    const int64_t inSize = product(in, 0, spatial), kernelSize = product(kernel, 0, spatial), outSize = checkedProduct(c, out, "output size");
    const auto outStrides = denseStrides(out);
    // Per input position and kernel position: the output offset, or -1 outside the output.
    // A tensor, so that the map keeps the bound every tensor keeps; every element is written below.
    Tensor targetMap(ElementType::int64, {checkedMul(c, inSize, kernelSize, "output map")}, Tensor::Uninitialized{});
    int64_t* const target = targetMap.data<int64_t>();
    std::vector<int64_t> i(spatial, 0), k(spatial, 0);
    // The map depends only on positions, so it is built once and shared by all batch entries,
    // channels and filters.
    for (int64_t p = 0; p < inSize; ++p) {
      c.chargeWork(kernelSize);
      std::fill(k.begin(), k.end(), 0);
      for (int64_t q = 0; q < kernelSize; ++q) {
        int64_t offset = 0;
        for (size_t d = 0; d < spatial && offset >= 0; ++d) {
          // The output coordinate, for example i=2, stride 2, k=1, dilation 1 and pad 0 give 5.
          // The loop stops at the first dimension that falls outside.
          const int64_t o = i[d] * strides[d] + k[d] * dilations[d] - pads[d];
          offset = o < 0 || o >= out[d] ? -1 : offset + o * outStrides[d];
        }
        target[p * kernelSize + q] = offset;
        for (size_t d = spatial; d-- > 0;) {
          if (++k[d] < kernel[d]) break;
          k[d] = 0;
        }
      }
      // Advances the input position like an odometer, last dimension fastest.
      for (size_t d = spatial; d-- > 0;) {
        if (++i[d] < in[d]) break;
        i[d] = 0;
      }
    }
    const T* px = x.data<T>();
    const T* pw = w.data<T>();
    T* py = y.data<T>();
    for (int64_t n = 0; n < batch; ++n) {
      for (int64_t ch = 0; ch < channels; ++ch) {
        // Channel ch belongs to group g and feeds the output filters g*groupFilters through
        // g*groupFilters + groupFilters - 1.
        const int64_t g = ch / groupChannels;
        const T* image = px + (n * channels + ch) * inSize;
        for (int64_t m = 0; m < groupFilters; ++m) {
          c.chargeWork(inSize * kernelSize);
          // Weight layout [channels, groupFilters, kernel...].
          const T* weights = pw + (ch * groupFilters + m) * kernelSize;
          T* plane = py + (n * filters + g * groupFilters + m) * outSize;
          for (int64_t p = 0; p < inSize; ++p) {
            const T v = image[p];
            const int64_t* t = target + p * kernelSize;
            for (int64_t q = 0; q < kernelSize; ++q) {
              if (t[q] >= 0) plane[t[q]] += v * weights[q];
            }
          }
        }
      }
    }
    // The same one-value-per-filter bias as Conv, added after the scatter.
    if (c.hasInput(2)) {
      const Tensor& bias = c.input(2);
      if (bias.count() != filters || bias.type() != x.type()) c.fail("has a bias that does not fit its filters");
      for (int64_t n = 0; n < batch; ++n) {
        for (int64_t f = 0; f < filters; ++f) {
          T* plane = py + (n * filters + f) * outSize;
          for (int64_t p = 0; p < outSize; ++p) plane[p] += bias.data<T>()[f];
        }
      }
    }
    c.outputs[0] = std::move(y);
  });
}

}  // namespace platform::ml
