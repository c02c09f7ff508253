// Matrix products and convolution. float32 and float64 go through OpenBLAS; integer types use a
// plain loop.

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/ml/Convolution.h"
#include "platform/ml/KernelSupport.h"

namespace platform::ml {

void settleBlasThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenBLAS's worker threads busy-wait between calls: two predictions on two threads (a prefetch
    // beside a decoder, a worker pool) or a busy machine leave them spinning against each other, and
    // predictions get tens of times slower. Our products are per-frame sized, so one thread each is
    // the faster choice; a count the user sets in the environment still wins.
    if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr && std::getenv("GOTO_NUM_THREADS") == nullptr &&
        std::getenv("OMP_NUM_THREADS") == nullptr) {
      openblas_set_num_threads(1);
    }
  });
}

template <class T>
void gemm(bool transA, bool transB, int64_t m, int64_t n, int64_t k, T alpha, const T* a, int64_t lda, const T* b,
          int64_t ldb, T beta, T* c, int64_t ldc) {
  if (m == 0 || n == 0) return;
  if constexpr (std::is_same_v<T, float>) {
    // A single row or column is a matrix-vector product: sgemm's blocking costs several times the
    // arithmetic there (batch-1 recurrent steps, one frame at a time).
    if (m == 1 && k > 0) {
      cblas_sgemv(CblasRowMajor, transB ? CblasNoTrans : CblasTrans, static_cast<blasint>(transB ? n : k),
                  static_cast<blasint>(transB ? k : n), alpha, b, static_cast<blasint>(std::max<int64_t>(ldb, 1)), a,
                  static_cast<blasint>(transA ? lda : 1), beta, c, 1);
      return;
    }
    if (n == 1 && k > 0) {
      cblas_sgemv(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, static_cast<blasint>(transA ? k : m),
                  static_cast<blasint>(transA ? m : k), alpha, a, static_cast<blasint>(std::max<int64_t>(lda, 1)), b,
                  static_cast<blasint>(transB ? 1 : ldb), beta, c, static_cast<blasint>(ldc));
      return;
    }
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
                static_cast<blasint>(std::max<int64_t>(lda, 1)), b, static_cast<blasint>(std::max<int64_t>(ldb, 1)), beta, c,
                static_cast<blasint>(std::max<int64_t>(ldc, 1)));
  } else if constexpr (std::is_same_v<T, double>) {
    cblas_dgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
                static_cast<blasint>(std::max<int64_t>(lda, 1)), b, static_cast<blasint>(std::max<int64_t>(ldb, 1)), beta, c,
                static_cast<blasint>(std::max<int64_t>(ldc, 1)));
  } else {
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        T sum = 0;
        for (int64_t p = 0; p < k; ++p) {
          const T x = transA ? a[p * lda + i] : a[i * lda + p];
          const T y = transB ? b[j * ldb + p] : b[p * ldb + j];
          sum = wrapAdd(sum, wrapMul(x, y));
        }
        c[i * ldc + j] = wrapAdd(wrapMul(alpha, sum), beta == T(0) ? T(0) : wrapMul(beta, c[i * ldc + j]));
      }
    }
  }
}

template void gemm<float>(bool, bool, int64_t, int64_t, int64_t, float, const float*, int64_t, const float*, int64_t, float, float*, int64_t);
template void gemm<double>(bool, bool, int64_t, int64_t, int64_t, double, const double*, int64_t, const double*, int64_t, double, double*, int64_t);
template void gemm<int32_t>(bool, bool, int64_t, int64_t, int64_t, int32_t, const int32_t*, int64_t, const int32_t*, int64_t, int32_t, int32_t*, int64_t);
template void gemm<int64_t>(bool, bool, int64_t, int64_t, int64_t, int64_t, const int64_t*, int64_t, const int64_t*, int64_t, int64_t, int64_t*, int64_t);

namespace {

// Tile extents of a large float product: the inner dimension whole up to 2^14 (beyond, C is read
// back once per 2^14, which costs nothing against the sums), rows and columns about square.
struct ProductTiles {
  int64_t rows, columns, depth;
};

ProductTiles productTiles(int64_t m, int64_t n, int64_t k) {
  ProductTiles t{};
  t.depth = std::clamp<int64_t>(k, 1, int64_t{1} << 14);
  const int64_t area = std::max<int64_t>(kProductTileWork / t.depth, 1);
  t.rows = std::clamp<int64_t>(static_cast<int64_t>(std::sqrt(static_cast<double>(area))), 1, m);
  t.columns = std::clamp<int64_t>(area / t.rows, 1, n);
  t.rows = std::clamp<int64_t>(area / t.columns, 1, m);
  return t;
}

}  // namespace

template <class T>
void gemm(const KernelContext& c, bool transA, bool transB, int64_t m, int64_t n, int64_t k, T alpha, const T* a, int64_t lda, const T* b,
          int64_t ldb, T beta, T* y, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  // Every factor is at most a tensor's bound (2^28), so a row's work fits in 64 bits.
  const int64_t rowWork = n * std::max<int64_t>(k, 1);
  if constexpr (std::is_floating_point_v<T>) {
    if (m <= kBlockedProductWork / rowWork) {
      c.chargeWork(m * rowWork);
      gemm<T>(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, y, ldc);
      return;
    }
    // Tiles of C, each summed over the inner dimension in one call or a few (adding to the first).
    const ProductTiles t = productTiles(m, n, k);
    for (int64_t i = 0; i < m; i += t.rows) {
      const int64_t rows = std::min(t.rows, m - i);
      for (int64_t j = 0; j < n; j += t.columns) {
        const int64_t columns = std::min(t.columns, n - j);
        for (int64_t p = 0; p < k; p += t.depth) {
          const int64_t depth = std::min(t.depth, k - p);
          c.chargeWork(rows * columns * depth);
          gemm<T>(transA, transB, rows, columns, depth, alpha, transA ? a + p * lda + i : a + i * lda + p, lda,
                  transB ? b + j * ldb + p : b + p * ldb + j, ldb, p == 0 ? beta : T(1), y + i * ldc + j, ldc);
        }
      }
    }
  } else {
    for (int64_t i = 0; i < m; ++i) {
      c.chargeWork(rowWork);
      gemm<T>(transA, transB, 1, n, k, alpha, transA ? a + i : a + i * lda, lda, b, ldb, beta, y + i * ldc, ldc);
    }
  }
}

template void gemm<float>(const KernelContext&, bool, bool, int64_t, int64_t, int64_t, float, const float*, int64_t, const float*, int64_t, float,
                          float*, int64_t);
template void gemm<double>(const KernelContext&, bool, bool, int64_t, int64_t, int64_t, double, const double*, int64_t, const double*, int64_t,
                           double, double*, int64_t);
template void gemm<int32_t>(const KernelContext&, bool, bool, int64_t, int64_t, int64_t, int32_t, const int32_t*, int64_t, const int32_t*,
                            int64_t, int32_t, int32_t*, int64_t);
template void gemm<int64_t>(const KernelContext&, bool, bool, int64_t, int64_t, int64_t, int64_t, const int64_t*, int64_t, const int64_t*,
                            int64_t, int64_t, int64_t*, int64_t);

namespace {

// y + residual with broadcasting, for a folded residual that does not have the product's shape.
template <class T>
Tensor addBroadcast(const KernelContext& c, const Tensor& y, const Tensor& residual) {
  const Shape out = broadcastShape(c, {&y.shape(), &residual.shape()});
  Tensor sum(y.type(), out, Tensor::Uninitialized{});
  T* r = sum.data<T>();
  broadcastLoop<2>(out, {broadcastStrides(y.shape(), out), broadcastStrides(residual.shape(), out)},
                   [&](int64_t i, const std::array<int64_t, 2>& o) { r[i] = wrapAdd(y.data<T>()[o[0]], residual.data<T>()[o[1]]); });
  return sum;
}

void matMulKernel(KernelContext& c) {
  const Tensor& a = c.input(0);
  const Tensor& b = c.input(1);
  if (a.type() != b.type()) c.fail("mixes element types");
  const MatMulPlan plan = planMatMul(c, a, b);
  const int64_t m = plan.m, k = plan.k, n = plan.n;
  const Shape &batchA = plan.batchA, &batchB = plan.batchB, &batch = plan.batch;
  const Tensor* bias = c.node.fusedBias ? &c.input(2) : nullptr;
  if (bias != nullptr && (bias->type() != a.type() || bias->count() != n)) {
    c.fail(fmt::format("cannot add a bias of shape {} to rows of {}", shapeText(bias->shape()), n));
  }
  const Tensor* residual = c.node.fusedResidual ? &c.input(c.node.inputs.size() - 1) : nullptr;
  // The folded scale and residual were float32 in the network: a product of another type would not
  // have run there either.
  if ((c.node.productScale != 1.0f || residual != nullptr) &&
      (a.type() != ElementType::float32 || (residual != nullptr && residual->type() != a.type()))) {
    c.fail("mixes element types");
  }
  dispatchNumeric(c, a.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor y = k > 0 || bias != nullptr || residual != nullptr ? Tensor(a.type(), plan.outShape, Tensor::Uninitialized{})
                                                              : Tensor(a.type(), plan.outShape);
    const int64_t batches = product(batch, 0, batch.size());
    // A folded bias and residual go into the output first and the products add to it, in the pass in
    // which OpenBLAS would otherwise clear the output.
    const bool residualFirst = residual != nullptr && residual->shape() == plan.outShape;
    if (y.count() == 0) {
      c.outputs[0] = residual != nullptr && !residualFirst ? addBroadcast<T>(c, y, *residual) : std::move(y);
      return;
    }
    T beta = T(0);
    if (residualFirst) {
      std::copy_n(residual->data<T>(), y.count(), y.data<T>());
      if (bias != nullptr) {
        for (int64_t row = 0; row < batches * m; ++row) {
          T* out = y.data<T>() + row * n;
          for (int64_t j = 0; j < n; ++j) out[j] += bias->data<T>()[j];
        }
      }
      beta = T(1);
    } else if (bias != nullptr) {
      for (int64_t row = 0; row < batches * m; ++row) std::copy_n(bias->data<T>(), n, y.data<T>() + row * n);
      beta = T(1);
    }
    if (k == 0 && beta == T(0)) std::fill_n(y.data<T>(), y.count(), T(0));
    const T alpha = static_cast<T>(c.node.productScale);
    const auto finish = [&] {
      c.outputs[0] = residual != nullptr && !residualFirst ? addBroadcast<T>(c, y, *residual) : std::move(y);
    };

    if (batchB.empty() || product(batchB, 0, batchB.size()) == 1) {
      if (batchA == batch || batchA.empty()) {
        // All of A's rows against one B: one product.
        gemm<T>(c, false, false, batches * m, n, k, alpha, a.data<T>(), k, b.data<T>(), n, beta, y.data<T>(), n);
        finish();
        return;
      }
    }
    const auto offsets = plan.matrixOffsets();
    for (int64_t i = 0; i < batches; ++i) {
      c.throwIfStopped();
      gemm<T>(c, false, false, m, n, k, alpha, a.data<T>() + offsets[0][static_cast<size_t>(i)] * m * k, k,
              b.data<T>() + offsets[1][static_cast<size_t>(i)] * k * n, n, beta, y.data<T>() + i * m * n, n);
    }
    finish();
  });
}

void gemmKernel(KernelContext& c) {
  const Tensor& a = c.input(0);
  const Tensor& b = c.input(1);
  if (a.rank() != 2 || b.rank() != 2) c.fail("needs matrices");
  if (a.type() != b.type()) c.fail("mixes element types");
  const bool transA = c.node.intAttribute("transA", 0) != 0;
  const bool transB = c.node.intAttribute("transB", 0) != 0;
  const int64_t m = transA ? a.shape()[1] : a.shape()[0];
  const int64_t k = transA ? a.shape()[0] : a.shape()[1];
  const int64_t kb = transB ? b.shape()[1] : b.shape()[0];
  const int64_t n = transB ? b.shape()[0] : b.shape()[1];
  if (k != kb) c.fail(fmt::format("cannot multiply {} by {}", shapeText(a.shape()), shapeText(b.shape())));
  const float alpha = c.node.floatAttribute("alpha", 1.0f);
  const float beta = c.node.floatAttribute("beta", 1.0f);
  dispatchNumeric(c, a.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor y(a.type(), {m, n}, Tensor::Uninitialized{});  // filled with C below, or written whole by the product
    bool withC = false;
    if (c.hasInput(2) && beta != 0.0f) {
      const Tensor& bias = c.input(2);
      if (bias.type() != a.type()) c.fail("has a bias of another type");
      const Shape out{m, n};
      if (broadcastShape(c, {&bias.shape(), &out}) != out) c.fail(fmt::format("cannot broadcast bias {}", shapeText(bias.shape())));
      T* r = y.data<T>();
      const T* x = bias.data<T>();
      broadcastLoop<1>(out, {broadcastStrides(bias.shape(), out)}, [&](int64_t i, const std::array<int64_t, 1>& o) { r[i] = x[o[0]]; });
      withC = true;
    }
    gemm<T>(c, transA, transB, m, n, k, saturatingCast<T>(alpha), a.data<T>(), a.shape()[1], b.data<T>(), b.shape()[1],
            withC ? saturatingCast<T>(beta) : T(0), y.data<T>(), n);
    c.outputs[0] = std::move(y);
  });
}

// Depthwise 1-D convolution, one channel per filter and `taps` weights per channel: rows of `width`
// in, `outWidth` out, each output row already holding its bias.
template <class T>
void convolveDepthwise(const KernelContext& c, const T* x, const T* w, T* y, int64_t rows, int64_t width, int64_t outWidth, int64_t taps,
                       int64_t dilation, int64_t padBegin) {
  for (int64_t r = 0; r < rows; ++r) {
    const T* row = x + r * width;
    T* out = y + r * outWidth;
    for (int64_t k = 0; k < taps; ++k) {
      c.chargeWork(outWidth);
      const T tap = w[r * taps + k];
      const int64_t shift = k * dilation - padBegin;
      const int64_t first = std::clamp<int64_t>(-shift, 0, outWidth);
      const int64_t last = std::clamp<int64_t>(width - shift, first, outWidth);
      for (int64_t t = first; t < last; ++t) out[t] += tap * row[t + shift];
    }
  }
}

// Convolution over one or two spatial dimensions by unrolling each patch into a column (im2col) and
// one matrix product per group.
void convKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const Tensor& w = c.input(1);
  if (x.rank() > 4) return convolutionKernel(c);
  if (x.rank() != 3 && x.rank() != 4) c.fail("needs an input of rank 3 or more");
  if (w.rank() != x.rank() || w.type() != x.type()) c.fail("has weights that do not fit the input");
  const size_t spatial = static_cast<size_t>(x.rank() - 2);
  const int64_t batch = x.shape()[0], channels = x.shape()[1], filters = w.shape()[0];
  const int64_t group = c.node.intAttribute("group", 1);
  if (group <= 0 || channels % group != 0 || filters % group != 0 || w.shape()[1] != channels / group) {
    c.fail(fmt::format("has weights {} that do not fit input {} in {} groups", shapeText(w.shape()), shapeText(x.shape()), group));
  }
  // Treat 1-D as 2-D with a height of 1.
  std::array<int64_t, 2> in{1, 1}, kernel{1, 1}, stride{1, 1}, dilation{1, 1}, padBegin{0, 0}, padEnd{0, 0}, out{1, 1};
  const size_t first = 2 - spatial;
  const Shape strides = windowAttribute(c, "strides", spatial, 1);
  const Shape dilations = windowAttribute(c, "dilations", spatial, 1);
  const Shape pads = windowAttribute(c, "pads", 2 * spatial, 0);
  const Shape kernelShape = windowAttribute(c, "kernel_shape", spatial, 0);
  const std::string autoPad = c.node.stringAttribute("auto_pad", "NOTSET");
  for (size_t d = 0; d < spatial; ++d) {
    const size_t i = first + d;
    WindowAxis axis{x.shape()[2 + d], w.shape()[2 + d], strides[d], dilations[d], pads[d], pads[d + spatial]};
    if (c.node.hasAttribute("kernel_shape") && kernelShape[d] != axis.kernel) c.fail("has a kernel shape that differs from its weights");
    placeWindow(c, axis, autoPad, false);
    in[i] = axis.in;
    kernel[i] = axis.kernel;
    stride[i] = axis.stride;
    dilation[i] = axis.dilation;
    padBegin[i] = axis.padBegin;
    padEnd[i] = axis.padEnd;
    out[i] = axis.out;
  }
  Shape outShape{batch, filters};
  for (size_t d = 0; d < spatial; ++d) outShape.push_back(out[first + d]);
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    if (c.hasInput(2) && (c.input(2).count() != filters || c.input(2).type() != x.type())) c.fail("has a bias that does not fit its filters");
    const T* bias = c.hasInput(2) ? c.input(2).data<T>() : nullptr;
    Tensor y(x.type(), outShape, Tensor::Uninitialized{});
    const int64_t groupChannels = channels / group, groupFilters = filters / group;
    const int64_t positions = out[0] * out[1];
    if constexpr (std::is_same_v<T, float>) {
      if (c.node.packedTaps == Node::Taps::winograd && c.hasInput(3) && group == 1 && spatial == 1 && kernel[1] == 3 && stride[1] == 1 &&
          dilation[1] == 1 && fitsWinograd(x.data<float>(), x.count())) {
        for (int64_t nb = 0; nb < batch; ++nb) {
          c.throwIfStopped();
          convolveWinograd(c, x.data<float>() + nb * channels * in[1], c.input(3).data<float>(), bias, y.data<float>() + nb * filters * positions,
                           channels, filters, in[1], out[1], padBegin[1]);
        }
        c.outputs[0] = std::move(y);
        return;
      }
    }
    // Each output row starts as its bias and the products add to it: OpenBLAS would otherwise clear
    // the output in a pass of its own.
    for (int64_t nb = 0; nb < batch; ++nb) {
      for (int64_t f = 0; f < filters; ++f) {
        std::fill_n(y.data<T>() + (nb * filters + f) * positions, positions, bias ? bias[f] : T(0));
      }
    }
    const bool oneDimensional = out[0] == 1 && kernel[0] == 1 && in[0] == 1 && stride[1] == 1;
    if (oneDimensional && group == channels && groupFilters == 1) {
      for (int64_t nb = 0; nb < batch; ++nb) {
        convolveDepthwise(c, x.data<T>() + nb * channels * in[1], w.data<T>(), y.data<T>() + nb * filters * positions, channels, in[1], out[1],
                          kernel[1], dilation[1], padBegin[1]);
      }
      c.outputs[0] = std::move(y);
      return;
    }
    if (oneDimensional && group == 1 && c.node.packedTaps == Node::Taps::perTap && c.hasInput(3)) {
      // Each kernel tap is one product over the input rows read in place, shifted by the tap; the
      // taps' weights were laid out [tap, filter, channel] at load.
      const T* taps = c.input(3).data<T>();
      for (int64_t kw = 0; kw < kernel[1]; ++kw) {
        const int64_t shift = kw * dilation[1] - padBegin[1];
        const int64_t first = std::clamp<int64_t>(-shift, 0, out[1]);
        const int64_t last = std::clamp<int64_t>(in[1] - shift, first, out[1]);
        if (first == last) continue;
        for (int64_t nb = 0; nb < batch; ++nb) {
          gemm<T>(c, false, false, filters, last - first, channels, T(1), taps + kw * filters * channels, channels,
                  x.data<T>() + nb * channels * in[1] + first + shift, in[1], T(1), y.data<T>() + nb * filters * positions + first,
                  positions);
        }
      }
      c.outputs[0] = std::move(y);
      return;
    }
    if (oneDimensional && group == 1 && kernel[1] == 1 && padBegin[1] == 0 && out[1] == in[1]) {
      // A pointwise convolution is one product over the input as it lies.
      for (int64_t nb = 0; nb < batch; ++nb) {
        gemm<T>(c, false, false, filters, positions, channels, T(1), w.data<T>(), channels, x.data<T>() + nb * channels * in[1], in[1], T(1),
                y.data<T>() + nb * filters * positions, positions);
      }
      c.outputs[0] = std::move(y);
      return;
    }
    // Patches unrolled in the weights' own order (channel, then kernel row and column): one product of
    // the whole patch length per group, the weights used as they lie.
    const int64_t patch = groupChannels * kernel[0] * kernel[1];
    Tensor columnMatrix(x.type(), {checkedMul(c, patch, positions, "unrolled patch size")}, Tensor::Uninitialized{});  // every element is written below
    T* const columns = columnMatrix.data<T>();
    for (int64_t nb = 0; nb < batch; ++nb) {
      for (int64_t g = 0; g < group; ++g) {
        c.throwIfStopped();
        const T* image = x.data<T>() + (nb * channels + g * groupChannels) * in[0] * in[1];
        T* col = columns;
        for (int64_t ch = 0; ch < groupChannels; ++ch) {
          for (int64_t kh = 0; kh < kernel[0]; ++kh) {
            for (int64_t kw = 0; kw < kernel[1]; ++kw) {
              // Output columns whose input column lies inside the image: ow in [first, last).
              const int64_t shift = kw * dilation[1] - padBegin[1];
              const int64_t first = std::clamp<int64_t>(shift >= 0 ? 0 : ceilDivide(-shift, stride[1]), 0, out[1]);
              const int64_t last = std::clamp<int64_t>(in[1] - shift <= 0 ? 0 : ceilDivide(in[1] - shift, stride[1]), first, out[1]);
              for (int64_t oh = 0; oh < out[0]; ++oh) {
                const int64_t ih = oh * stride[0] - padBegin[0] + kh * dilation[0];
                if (ih < 0 || ih >= in[0]) {
                  std::fill(col, col + out[1], T(0));
                } else {
                  const T* row = image + (ch * in[0] + ih) * in[1];
                  std::fill(col, col + first, T(0));
                  if (stride[1] == 1) {
                    std::copy(row + first + shift, row + last + shift, col + first);
                  } else {
                    for (int64_t ow = first; ow < last; ++ow) col[ow] = row[ow * stride[1] + shift];
                  }
                  std::fill(col + last, col + out[1], T(0));
                }
                col += out[1];
              }
            }
          }
        }
        gemm<T>(c, false, false, groupFilters, positions, patch, T(1), w.data<T>() + g * groupFilters * patch, patch,
                columns, positions, T(1), y.data<T>() + (nb * filters + g * groupFilters) * positions, positions);
      }
    }
    c.outputs[0] = std::move(y);
  });
}

}  // namespace

void addMatrixOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"MatMul", {matMulKernel}},
      {"Gemm", {gemmKernel}},
      {"Conv", {convKernel}},
      {"ConvTranspose", {transposedConvolutionKernel}},
  });
}

}  // namespace platform::ml
