// InstanceNormalization and MeanVarianceNormalization: each group of elements that share the kept
// axes is brought to mean 0 and variance 1. Statistics are accumulated in double precision.

#include <cmath>

#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

// Normalizes over `axes` of x in place of a copy; per group (kept coordinates), calls
// finish(groupIndexOfFirstKeptAxes, value) to scale and shift. `divisorEpsilon` is added to the
// standard deviation, `varianceEpsilon` to the variance.
template <class T, class F>
void normalizeOver(const Tensor& x, Tensor& y, const std::vector<int64_t>& axes, double varianceEpsilon, double divisorEpsilon, F&& finish) {
  const auto& shape = x.shape();
  // An empty input leaves y as constructed.
  if (x.count() == 0) return;
  // `reduced` marks the normalized axes, which must lie within the rank; `kept` is the shape with
  // those axes set to 1, and its element count is the number of groups.
  std::vector<bool> reduced(shape.size(), false);
  for (int64_t a : axes) reduced[static_cast<size_t>(a)] = true;
  Shape kept;
  for (size_t d = 0; d < shape.size(); ++d) kept.push_back(reduced[d] ? 1 : shape[d]);
  const int64_t groups = product(kept, 0, kept.size());
  const auto keptStrides = denseStrides(kept);
  const auto strides = denseStrides(shape);
  auto group = scratchVector<int64_t>(x.count(), "the group of each element");
  // Each element's group is its coordinates on the kept axes, read off the dense strides. Example:
  // shape [2, 3, 4] over axes {2} gives kept [2, 3, 1] and strides [12, 4, 1]; element 13 has
  // coordinates (1, 0, 1) and group 1·3 + 0 = 3.
  for (int64_t i = 0; i < x.count(); ++i) {
    int64_t rest = i, g = 0;
    for (size_t d = 0; d < shape.size(); ++d) {
      const int64_t coordinate = rest / strides[d];
      rest %= strides[d];
      if (!reduced[d]) g += coordinate * keptStrides[d];
    }
    group[static_cast<size_t>(i)] = g;
  }
  auto sum = scratchVector<double>(groups, "the sums"), squares = scratchVector<double>(groups, "the squares");
  auto count = scratchVector<double>(groups, "the counts");
  const T* in = x.data<T>();
  for (int64_t i = 0; i < x.count(); ++i) {
    sum[static_cast<size_t>(group[static_cast<size_t>(i)])] += in[i];
    count[static_cast<size_t>(group[static_cast<size_t>(i)])] += 1;
  }
  // The sums become means in place, and the second pass accumulates squared deviations from them.
  for (size_t g = 0; g < sum.size(); ++g) sum[g] = count[g] > 0 ? sum[g] / count[g] : 0.0;
  for (int64_t i = 0; i < x.count(); ++i) {
    const auto g = static_cast<size_t>(group[static_cast<size_t>(i)]);
    squares[g] += (in[i] - sum[g]) * (in[i] - sum[g]);
  }
  T* out = y.data<T>();
  for (int64_t i = 0; i < x.count(); ++i) {
    const auto g = static_cast<size_t>(group[static_cast<size_t>(i)]);
    // The variance divides by the group's count; varianceEpsilon goes under the square root and
    // divisorEpsilon outside it.
    const double deviation = std::sqrt((count[g] > 0 ? squares[g] / count[g] : 0.0) + varianceEpsilon) + divisorEpsilon;
    // finish receives the element's flat index, not its group.
    out[i] = static_cast<T>(finish(i, (in[i] - sum[g]) / deviation));
  }
}

void instanceNormalizationKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const Tensor& scale = c.input(1);
  const Tensor& bias = c.input(2);
  if (x.rank() < 3) c.fail("needs an input [batch, channels, ...]");
  const int64_t channels = x.shape()[1];
  if (scale.count() != channels || bias.count() != channels) c.fail("has a scale or bias that does not fit the channels");
  const double epsilon = c.node.floatAttribute("epsilon", 1e-5f);
  // The layout is [batch, channels, spatial...], so each group is one channel of one batch item,
  // and flat index i lies in channel (i / spatial) % channels. Example: [2, 3, 4, 4] gives spatial
  // 16, and index 40 lies in channel 2.
  const int64_t spatial = product(x.shape(), 2, x.shape().size());
  std::vector<int64_t> axes;
  for (int64_t d = 2; d < x.rank(); ++d) axes.push_back(d);
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    if (scale.type() != x.type() || bias.type() != x.type()) c.fail("mixes element types");
    Tensor y(x.type(), x.shape(), Tensor::Uninitialized{});
    normalizeOver<T>(x, y, axes, epsilon, 0.0, [&](int64_t i, double v) {
      const int64_t ch = (i / spatial) % channels;
      return v * scale.data<T>()[ch] + bias.data<T>()[ch];
    });
    c.outputs[0] = std::move(y);
  });
}

void meanVarianceNormalizationKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const auto* given = c.node.intsAttribute("axes");
  // Without an axes attribute, the statistics are taken over the batch and both spatial axes, one
  // group per channel.
  const std::vector<int64_t> axes = normalizeAxes(c, given ? *given : std::vector<int64_t>{0, 2, 3}, x.rank());
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor y(x.type(), x.shape(), Tensor::Uninitialized{});
    // The operator divides by the standard deviation plus 1e-9.
    normalizeOver<T>(x, y, axes, 0.0, 1e-9, [](int64_t, double v) { return v; });
    c.outputs[0] = std::move(y);
  });
}

}  // namespace

void addChannelNormalizationOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"InstanceNormalization", {instanceNormalizationKernel}},
      {"MeanVarianceNormalization", {meanVarianceNormalizationKernel}},
  });
}

}  // namespace platform::ml
