// LayerNormalization and BatchNormalization. Statistics are accumulated in double precision.

#include <cmath>

#include "platform/ml/KernelSupport.h"
#include "platform/ml/VectorMath.h"

namespace platform::ml {
namespace {

// Inlined into both builds of the row loops below.
#define VELTO_ROWS inline __attribute__((always_inline))

// The sum of f(in[i]) in double, over four running sums side by side so that the loop vectorises
// (a single sum must add in order).
template <class T, class F>
VELTO_ROWS double sumOf(const T* in, int64_t count, F f) {
  double lanes[4] = {0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (int64_t k = 0; k < 4; ++k) lanes[k] += f(static_cast<double>(in[i + k]));
  }
  for (; i < count; ++i) lanes[0] += f(static_cast<double>(in[i]));
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// Normalizes `rows` rows of `width`: mean and variance in double, then each element scaled and
// shifted; the statistics of row r go to mean[r] and invStdDev[r].
template <class T>
VELTO_ROWS void normalizeRows(const T* x, T* y, T* mean, T* invStdDev, const T* scale, const T* bias, int64_t rows, int64_t width,
                              double epsilon) {
  for (int64_t r = 0; r < rows; ++r) {
    const T* in = x + r * width;
    T* out = y + r * width;
    const double mu = width > 0 ? sumOf(in, width, [](double v) { return v; }) / static_cast<double>(width) : 0.0;
    const double variance = width > 0 ? sumOf(in, width, [mu](double v) { return (v - mu) * (v - mu); }) / static_cast<double>(width) : 0.0;
    const double inv = 1.0 / std::sqrt(variance + epsilon);
    for (int64_t i = 0; i < width; ++i) out[i] = static_cast<T>((in[i] - mu) * inv * scale[i] + bias[i]);
    mean[r] = static_cast<T>(mu);
    invStdDev[r] = static_cast<T>(inv);
  }
}

// The same loops on AVX2's four doubles a register. Without FMA: contracting the steps would round
// differently from the plain build.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void normalizeFloatRowsWide(const float* x, float* y, float* mean, float* invStdDev, const float* scale,
                                                            const float* bias, int64_t rows, int64_t width, double epsilon) {
  normalizeRows(x, y, mean, invStdDev, scale, bias, rows, width, epsilon);
}
#endif

#undef VELTO_ROWS

template <class T>
void normalizeRowsFastest(const T* x, T* y, T* mean, T* invStdDev, const T* scale, const T* bias, int64_t rows, int64_t width, double epsilon) {
#if defined(__x86_64__)
  if constexpr (std::is_same_v<T, float>) {
    if (detail::hasWideVectors()) return normalizeFloatRowsWide(x, y, mean, invStdDev, scale, bias, rows, width, epsilon);
  }
#endif
  normalizeRows(x, y, mean, invStdDev, scale, bias, rows, width, epsilon);
}

void layerNormalizationKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const Tensor& scale = c.input(1);
  const int64_t rank = x.rank();
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", -1), rank);
  const double epsilon = c.node.floatAttribute("epsilon", 1e-5f);
  const auto& s = x.shape();
  const int64_t rows = product(s, 0, static_cast<size_t>(axis));
  const int64_t width = product(s, static_cast<size_t>(axis), s.size());
  const Shape normalized(s.begin() + axis, s.end());
  Shape statShape(s.begin(), s.begin() + axis);
  statShape.resize(static_cast<size_t>(rank), 1);
  auto fits = [&](const Tensor& t) { return broadcastShape(c, {&t.shape(), &normalized}) == normalized; };
  if (!fits(scale) || (c.hasInput(2) && !fits(c.input(2)))) c.fail("has a scale or bias that does not fit the normalized axes");
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    if (scale.type() != x.type() || (c.hasInput(2) && c.input(2).type() != x.type())) c.fail("mixes element types");
    if (x.count() == 0) {
      // Rows of no element: nothing to normalize, statistics of a zero mean and variance.
      c.outputs[0] = Tensor(x.type(), s);
      if (c.wantsOutput(1)) c.outputs[1] = Tensor(x.type(), statShape);
      if (c.wantsOutput(2)) {
        Tensor inv(x.type(), statShape);
        std::fill_n(inv.data<T>(), inv.count(), static_cast<T>(1.0 / std::sqrt(epsilon)));
        c.outputs[2] = std::move(inv);
      }
      return;
    }
    const auto scaleStrides = broadcastStrides(scale.shape(), normalized);
    auto scaleRow = scratchVector<T>(width, "the scale row"), biasRow = scratchVector<T>(width, "the bias row");
    broadcastLoop<1>(normalized, {scaleStrides}, [&](int64_t i, const std::array<int64_t, 1>& o) { scaleRow[static_cast<size_t>(i)] = scale.data<T>()[o[0]]; });
    if (c.hasInput(2)) {
      const Tensor& bias = c.input(2);
      broadcastLoop<1>(normalized, {broadcastStrides(bias.shape(), normalized)},
                       [&](int64_t i, const std::array<int64_t, 1>& o) { biasRow[static_cast<size_t>(i)] = bias.data<T>()[o[0]]; });
    }
    // Every element of the three outputs is written below.
    Tensor y(x.type(), s, Tensor::Uninitialized{});
    Tensor mean(x.type(), statShape, Tensor::Uninitialized{});
    Tensor invStdDev(x.type(), statShape, Tensor::Uninitialized{});
    normalizeRowsFastest(x.data<T>(), y.data<T>(), mean.data<T>(), invStdDev.data<T>(), scaleRow.data(), biasRow.data(), rows, width, epsilon);
    c.outputs[0] = std::move(y);
    if (c.wantsOutput(1)) c.outputs[1] = std::move(mean);
    if (c.wantsOutput(2)) c.outputs[2] = std::move(invStdDev);
  });
}

// Normalizes per channel (axis 1) with the given statistics, or in training mode with the batch's own
// statistics, then also returns the updated running mean and variance.
void batchNormalizationKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  if (x.rank() < 2) c.fail("needs an input of rank 2 or more");
  const int64_t batch = x.shape()[0], channels = x.shape()[1];
  const int64_t spatial = product(x.shape(), 2, x.shape().size());
  for (size_t k = 1; k <= 4; ++k) {
    if (c.input(k).count() != channels) c.fail("has per-channel inputs that do not fit the channels");
  }
  const double epsilon = c.node.floatAttribute("epsilon", 1e-5f);
  const double momentum = c.node.floatAttribute("momentum", 0.9f);
  const bool training = c.node.intAttribute("training_mode", 0) != 0;
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    for (size_t k = 1; k <= 4; ++k) {
      if (c.input(k).type() != x.type()) c.fail("mixes element types");
    }
    const T* scale = c.input(1).data<T>();
    const T* bias = c.input(2).data<T>();
    const T* runningMean = c.input(3).data<T>();
    const T* runningVar = c.input(4).data<T>();
    Tensor y(x.type(), x.shape());
    Tensor newMean(x.type(), {channels}), newVar(x.type(), {channels});
    // An empty input has batches of nothing, however many: none is visited.
    const int64_t batches = x.count() > 0 ? batch : 0;
    for (int64_t ch = 0; ch < channels; ++ch) {
      double mean = runningMean[ch], var = runningVar[ch];
      if (training) {
        double sum = 0, squares = 0;
        const int64_t n = batch * spatial;
        for (int64_t b = 0; b < batches; ++b) {
          const T* in = x.data<T>() + (b * channels + ch) * spatial;
          for (int64_t i = 0; i < spatial; ++i) sum += in[i];
        }
        mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
        for (int64_t b = 0; b < batches; ++b) {
          const T* in = x.data<T>() + (b * channels + ch) * spatial;
          for (int64_t i = 0; i < spatial; ++i) squares += (in[i] - mean) * (in[i] - mean);
        }
        var = n > 0 ? squares / static_cast<double>(n) : 0.0;
        newMean.data<T>()[ch] = static_cast<T>(runningMean[ch] * momentum + mean * (1.0 - momentum));
        newVar.data<T>()[ch] = static_cast<T>(runningVar[ch] * momentum + var * (1.0 - momentum));
      }
      const double factor = scale[ch] / std::sqrt(var + epsilon);
      for (int64_t b = 0; b < batches; ++b) {
        const T* in = x.data<T>() + (b * channels + ch) * spatial;
        T* out = y.data<T>() + (b * channels + ch) * spatial;
        for (int64_t i = 0; i < spatial; ++i) out[i] = static_cast<T>((in[i] - mean) * factor + bias[ch]);
      }
    }
    c.outputs[0] = std::move(y);
    if (training) {
      if (c.wantsOutput(1)) c.outputs[1] = std::move(newMean);
      if (c.wantsOutput(2)) c.outputs[2] = std::move(newVar);
    } else if (c.wantsOutput(1) || c.wantsOutput(2)) {
      c.fail("gives running statistics only in training mode");
    }
  });
}

// Inference only, one scale per channel (stash_type changes nothing: statistics are kept in double).
constexpr HandledValues kBatchNormalizationHandles[] = {{"spatial", "1"}, {"is_test", "1"}};

}  // namespace

void addNormalizationOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"LayerNormalization", {layerNormalizationKernel}},
      {"BatchNormalization", {.kernel = batchNormalizationKernel, .handles = kBatchNormalizationHandles}},
  });
}

}  // namespace platform::ml
