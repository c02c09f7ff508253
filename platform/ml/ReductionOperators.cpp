// Kernels that reduce or scan along axes: Reduce*, ArgMax/ArgMin, Softmax, LogSoftmax, CumSum, TopK.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>

#include "platform/ml/KernelSupport.h"
#include "platform/ml/VectorMath.h"

namespace platform::ml {
namespace {

enum class Reduction { sum, mean, max, min, prod, l1, l2, sumSquare, logSum, logSumExp };

// True when the reduced axes are the last ones, so each output reduces one contiguous row.
bool reducesSuffix(const PoolVector<bool>& reduced) {
  auto first = std::find(reduced.begin(), reduced.end(), true);
  return std::all_of(first, reduced.end(), [](bool r) { return r; });
}

// The largest (smallest) element of each of `rows` contiguous rows; NaN wins. Eight independent
// lanes without branches, so the compiler vectorises it: a silence gate takes the peak of every chunk.
template <bool Max, class T, class Acc>
void extremeOfRows(const T* in, int64_t rows, int64_t length, Acc* out) {
  constexpr int64_t kLanes = 8;
  const T start = Max ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  auto better = [](T v, T best) { return Max ? (v > best ? v : best) : (v < best ? v : best); };
  for (int64_t r = 0; r < rows; ++r) {
    const T* row = in + r * length;
    T lanes[kLanes];
    bool lanesNaN[kLanes] = {};
    std::fill_n(lanes, kLanes, start);
    int64_t i = 0;
    for (; i + kLanes <= length; i += kLanes) {
      for (int64_t l = 0; l < kLanes; ++l) {
        const T v = row[i + l];
        lanes[l] = better(v, lanes[l]);
        lanesNaN[l] |= v != v;
      }
    }
    T best = start;
    bool sawNaN = false;
    for (; i < length; ++i) {
      best = better(row[i], best);
      sawNaN |= row[i] != row[i];
    }
    for (int64_t l = 0; l < kLanes; ++l) {
      best = better(lanes[l], best);
      sawNaN |= lanesNaN[l];
    }
    out[r] = sawNaN ? std::numeric_limits<Acc>::quiet_NaN() : static_cast<Acc>(best);
  }
}

template <Reduction R>
void reduceKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  if (x.type() == ElementType::bool_) refuseElementTypeForm(c.node, x.type());
  const int64_t rank = x.rank();
  // ReduceSum takes its axes as an input from operator set 13 on, the others from set 18 on; before
  // that they are an attribute.
  const bool axesAsInput = c.opset >= (R == Reduction::sum ? 13 : 18);
  Shape axes;
  if (axesAsInput) {
    if (c.hasInput(1)) axes = axesInput(c, 1);
  } else if (const auto* attribute = c.node.intsAttribute("axes")) {
    axes = *attribute;
  }
  const bool keepDims = c.node.intAttribute("keepdims", 1) != 0;
  const bool noopWithEmptyAxes = axesAsInput && c.node.intAttribute("noop_with_empty_axes", 0) != 0;
  if (axes.empty() && noopWithEmptyAxes) {
    c.outputs[0] = x;
    return;
  }
  PoolVector<bool> reduced(static_cast<size_t>(rank), axes.empty());
  for (int64_t a : normalizeAxes(c, axes, rank)) reduced[static_cast<size_t>(a)] = true;
  Shape kept, outShape;
  int64_t reducedCount = 1;
  for (int64_t d = 0; d < rank; ++d) {
    const int64_t dim = x.shape()[static_cast<size_t>(d)];
    if (reduced[static_cast<size_t>(d)]) {
      reducedCount *= dim;
      kept.push_back(1);
      if (keepDims) outShape.push_back(1);
    } else {
      kept.push_back(dim);
      outShape.push_back(dim);
    }
  }
  dispatchNumeric(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    // Integers add up in their own type, wrapping as integer Add does; results through a square root
    // or a logarithm are taken in double and saturate into the type, as Cast does.
    constexpr bool kThroughDouble = std::is_floating_point_v<T> || R == Reduction::l2 || R == Reduction::logSum || R == Reduction::logSumExp;
    using Acc = std::conditional_t<kThroughDouble, double, T>;
    auto finish = [&](const ScratchVector<Acc>& acc) {
      Tensor y(x.type(), outShape);
      for (size_t i = 0; i < acc.size(); ++i) {
        Acc v = acc[i];
        if constexpr (R == Reduction::mean) {
          if constexpr (std::is_integral_v<Acc>) {
            using Wide = std::conditional_t<std::is_signed_v<Acc>, int64_t, uint64_t>;
            v = reducedCount == 0 ? Acc(0) : static_cast<Acc>(static_cast<Wide>(v) / static_cast<Wide>(reducedCount));
          } else {
            v = reducedCount == 0 ? Acc(0) : v / static_cast<Acc>(reducedCount);
          }
        }
        if constexpr (R == Reduction::l2) v = std::sqrt(v);
        if constexpr (R == Reduction::logSum || R == Reduction::logSumExp) v = std::log(v);
        if constexpr (std::is_integral_v<T> && !std::is_integral_v<Acc>) {
          y.data<T>()[i] = saturatingCast<T>(v);
        } else {
          y.data<T>()[i] = static_cast<T>(v);
        }
      }
      c.outputs[0] = std::move(y);
    };
    Acc init = 0;
    if constexpr (R == Reduction::max) init = std::is_floating_point_v<T> ? -std::numeric_limits<Acc>::infinity() : std::numeric_limits<Acc>::lowest();
    if constexpr (R == Reduction::min) init = std::is_floating_point_v<T> ? std::numeric_limits<Acc>::infinity() : std::numeric_limits<Acc>::max();
    if constexpr (R == Reduction::prod) init = 1;
    // An empty input reduces to `init` at once.
    auto acc = scratchVector<Acc>(shapeCount(kept), "the sums");
    std::fill(acc.begin(), acc.end(), init);
    if (x.count() == 0) return finish(acc);
    const T* in = x.data<T>();
    if constexpr ((R == Reduction::max || R == Reduction::min) && std::is_floating_point_v<T>) {
      if (reducesSuffix(reduced)) {
        extremeOfRows<R == Reduction::max>(in, static_cast<int64_t>(acc.size()), reducedCount, acc.data());
        return finish(acc);
      }
    }
    // Every input element adds into the output element it reduces to.
    auto strides = denseStrides(kept);
    for (size_t d = 0; d < kept.size(); ++d) {
      if (reduced[d]) strides[d] = 0;
    }
    broadcastLoop<1>(x.shape(), {strides}, [&](int64_t i, const std::array<int64_t, 1>& o) {
      Acc& a = acc[static_cast<size_t>(o[0])];
      const Acc v = static_cast<Acc>(in[i]);
      if constexpr (R == Reduction::sum || R == Reduction::mean || R == Reduction::logSum) a = wrapAdd(a, v);
      else if constexpr (R == Reduction::l1) a = wrapAdd(a, v < Acc(0) ? wrapSub(Acc(0), v) : v);
      else if constexpr (R == Reduction::l2 || R == Reduction::sumSquare) a = wrapAdd(a, wrapMul(v, v));
      else if constexpr (R == Reduction::logSumExp) a += std::exp(v);
      else if constexpr (R == Reduction::prod) a = wrapMul(a, v);
      else if constexpr (R == Reduction::max) a = (v > a || std::isnan(static_cast<double>(v))) ? v : a;
      else a = (v < a || std::isnan(static_cast<double>(v))) ? v : a;
    });
    finish(acc);
  });
}

template <bool Max>
void argKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const int64_t rank = x.rank();
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", 0), rank);
  const bool keepDims = c.node.intAttribute("keepdims", 1) != 0;
  const bool last = c.node.intAttribute("select_last_index", 0) != 0;
  const auto& s = x.shape();
  const int64_t outer = product(s, 0, static_cast<size_t>(axis));
  const int64_t dim = s[static_cast<size_t>(axis)];
  const int64_t inner = product(s, static_cast<size_t>(axis) + 1, s.size());
  if (dim == 0) c.fail("reduces an empty axis");
  Shape outShape = s;
  if (keepDims) outShape[static_cast<size_t>(axis)] = 1;
  else outShape.erase(outShape.begin() + axis);
  if (emptyResult(c, 0, ElementType::int64, outShape)) return;
  dispatchNumeric(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor y(ElementType::int64, outShape);
    const T* in = x.data<T>();
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t i = 0; i < inner; ++i) {
        int64_t best = 0;
        T bestValue = in[o * dim * inner + i];
        for (int64_t k = 1; k < dim; ++k) {
          const T v = in[(o * dim + k) * inner + i];
          const bool better = Max ? (v > bestValue || (last && v == bestValue)) : (v < bestValue || (last && v == bestValue));
          if (better) {
            best = k;
            bestValue = v;
          }
        }
        y.data<int64_t>()[o * inner + i] = best;
      }
    }
    c.outputs[0] = std::move(y);
  });
}

// The largest element of a row, NaN ignored as std::max ignores it; eight independent lanes so that
// the loop vectorises (one running maximum is a chain of dependent steps).
template <class T>
T largestOf(const T* row, int64_t length) {
  constexpr int64_t kLanes = 8;
  T lanes[kLanes];
  std::fill_n(lanes, kLanes, -std::numeric_limits<T>::infinity());
  int64_t k = 0;
  for (; k + kLanes <= length; k += kLanes) {
    for (int64_t l = 0; l < kLanes; ++l) lanes[l] = lanes[l] < row[k + l] ? row[k + l] : lanes[l];
  }
  T top = lanes[0];
  for (int64_t l = 1; l < kLanes; ++l) top = std::max(top, lanes[l]);
  for (; k < length; ++k) top = std::max(top, row[k]);
  return top;
}

// The sum of a row in double over four running sums, for the same reason.
template <class T>
double sumInLanes(const T* row, int64_t length) {
  double lanes[4] = {0, 0, 0, 0};
  int64_t k = 0;
  for (; k + 4 <= length; k += 4) {
    for (int64_t l = 0; l < 4; ++l) lanes[l] += static_cast<double>(row[k + l]);
  }
  for (; k < length; ++k) lanes[0] += static_cast<double>(row[k]);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// Before operator set 13 the input is seen as a matrix [before axis, from axis on].
template <bool Log>
void softmaxKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const int64_t rank = x.rank();
  // A scalar is taken as one row of one element, as networks that squeeze a last axis of 1 expect.
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", c.opset >= 13 ? -1 : 1), std::max<int64_t>(rank, 1));
  const auto& s = x.shape();
  int64_t outer = product(s, 0, static_cast<size_t>(axis));
  int64_t dim = rank == 0 ? 1 : s[static_cast<size_t>(axis)];
  int64_t inner = product(s, static_cast<size_t>(axis) + 1, s.size());
  if (c.opset < 13) {
    dim *= inner;
    inner = 1;
  }
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    if (emptyResult(c, 0, x.type(), s)) return;
    Tensor y(x.type(), s, Tensor::Uninitialized{});
    const T* in = x.data<T>();
    T* out = y.data<T>();
    if (inner == 1 && !Log) {
      // Rows along the last axis: each exponential is taken once, then the row is scaled.
      for (int64_t o = 0; o < outer; ++o) {
        const T* row = in + o * dim;
        T* result = out + o * dim;
        const T top = largestOf(row, dim);
        for (int64_t k = 0; k < dim; ++k) result[k] = row[k] - top;
        if constexpr (std::is_same_v<T, float>) {
          expFloats(result, result, static_cast<size_t>(dim));
        } else {
          for (int64_t k = 0; k < dim; ++k) result[k] = std::exp(result[k]);
        }
        const double sum = sumInLanes(result, dim);
        const T scale = static_cast<T>(1.0 / sum);
        for (int64_t k = 0; k < dim; ++k) result[k] *= scale;
      }
      c.outputs[0] = std::move(y);
      return;
    }
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t i = 0; i < inner; ++i) {
        const int64_t base = o * dim * inner + i;
        T top = -std::numeric_limits<T>::infinity();
        for (int64_t k = 0; k < dim; ++k) top = std::max(top, in[base + k * inner]);
        double sum = 0;
        for (int64_t k = 0; k < dim; ++k) sum += std::exp(static_cast<double>(in[base + k * inner] - top));
        for (int64_t k = 0; k < dim; ++k) {
          const T shifted = in[base + k * inner] - top;
          out[base + k * inner] = Log ? static_cast<T>(shifted - std::log(sum)) : static_cast<T>(std::exp(static_cast<double>(shifted)) / sum);
        }
      }
    }
    c.outputs[0] = std::move(y);
  });
}

// One at the first largest element along the axis, zero elsewhere; before operator set 13 the input
// is seen as a matrix [before axis, from axis on].
void hardmaxKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", c.opset >= 13 ? -1 : 1), x.rank());
  const auto& s = x.shape();
  const int64_t outer = product(s, 0, static_cast<size_t>(axis));
  int64_t dim = s[static_cast<size_t>(axis)];
  int64_t inner = product(s, static_cast<size_t>(axis) + 1, s.size());
  if (c.opset < 13) {
    dim *= inner;
    inner = 1;
  }
  dispatchNumeric(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    if (emptyResult(c, 0, x.type(), s)) return;
    Tensor y(x.type(), s);
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t i = 0; i < inner; ++i) {
        if (dim == 0) continue;
        const T* in = x.data<T>() + o * dim * inner + i;
        int64_t best = 0;
        for (int64_t k = 1; k < dim; ++k) {
          if (in[k * inner] > in[best * inner]) best = k;
        }
        y.data<T>()[o * dim * inner + i + best * inner] = T(1);
      }
    }
    c.outputs[0] = std::move(y);
  });
}

void cumSumKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const int64_t axis = normalizeAxis(c, scalarInput(c, 1, "the axis"), x.rank());
  const bool exclusive = c.node.intAttribute("exclusive", 0) != 0;
  const bool reverse = c.node.intAttribute("reverse", 0) != 0;
  const auto& s = x.shape();
  const int64_t outer = product(s, 0, static_cast<size_t>(axis));
  const int64_t dim = s[static_cast<size_t>(axis)];
  const int64_t inner = product(s, static_cast<size_t>(axis) + 1, s.size());
  dispatchNumeric(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    if (emptyResult(c, 0, x.type(), s)) return;
    Tensor y(x.type(), s);
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t i = 0; i < inner; ++i) {
        T sum = 0;
        for (int64_t step = 0; step < dim; ++step) {
          const int64_t k = reverse ? dim - 1 - step : step;
          const int64_t at = (o * dim + k) * inner + i;
          const T v = x.data<T>()[at];
          // Integer sums wrap as integer Add does.
          if (exclusive) {
            y.data<T>()[at] = sum;
            sum = wrapAdd(sum, v);
          } else {
            sum = wrapAdd(sum, v);
            y.data<T>()[at] = sum;
          }
        }
      }
    }
    c.outputs[0] = std::move(y);
  });
}

// Whether any of `count` values `stride` apart is NaN: NaN compares neither way, so such a row
// keeps the stable sort's order.
template <class T>
bool holdsNaN(const T* values, int64_t count, int64_t stride) {
  if constexpr (std::is_floating_point_v<T>) {
    for (int64_t j = 0; j < count; ++j) {
      if (std::isnan(values[j * stride])) return true;
    }
  }
  return false;
}

void topKKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", -1), x.rank());
  const int64_t k = c.opset >= 10 ? scalarInput(c, 1, "k") : c.node.intAttribute("k", 0);
  const bool largest = c.node.intAttribute("largest", 1) != 0;
  const auto& s = x.shape();
  const int64_t outer = product(s, 0, static_cast<size_t>(axis));
  const int64_t dim = s[static_cast<size_t>(axis)];
  const int64_t inner = product(s, static_cast<size_t>(axis) + 1, s.size());
  if (k < 0 || k > dim) c.fail(fmt::format("asks for {} of {} elements", k, dim));
  Shape outShape = s;
  outShape[static_cast<size_t>(axis)] = k;
  dispatchNumeric(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor values(x.type(), outShape);
    Tensor indices(ElementType::int64, outShape);
    if (values.count() == 0) {
      c.outputs[0] = std::move(values);
      if (c.wantsOutput(1)) c.outputs[1] = std::move(indices);
      return;
    }
    auto order = scratchVector<int64_t>(dim, "the order of a row");
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t i = 0; i < inner; ++i) {
        const T* in = x.data<T>() + o * dim * inner + i;
        std::iota(order.begin(), order.end(), 0);
        if (k < dim && !holdsNaN(in, dim, inner)) {
          // Only the first k are wanted: a selection over a total order (ties by index) gives the
          // same k as the sort below, in O(n log k) and without long runs of ties to merge.
          std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int64_t p, int64_t q) {
            c.chargeWork(1);
            const T a = in[p * inner];
            const T b = in[q * inner];
            if (a != b) return largest ? a > b : a < b;
            return p < q;
          });
        } else {
          // Equal values keep the lower index first.
          chargedStableSort(order.begin(), order.end(), [&](int64_t p, int64_t q) {
            c.chargeWork(1);
            return largest ? in[p * inner] > in[q * inner] : in[p * inner] < in[q * inner];
          }, "the sort of a row");
        }
        for (int64_t j = 0; j < k; ++j) {
          const int64_t at = (o * k + j) * inner + i;
          values.data<T>()[at] = in[order[static_cast<size_t>(j)] * inner];
          indices.data<int64_t>()[at] = order[static_cast<size_t>(j)];
        }
      }
    }
    c.outputs[0] = std::move(values);
    if (c.wantsOutput(1)) c.outputs[1] = std::move(indices);
  });
}

}  // namespace

void addReductionOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"ReduceSum", {reduceKernel<Reduction::sum>}},
      {"ReduceMean", {reduceKernel<Reduction::mean>}},
      {"ReduceMax", {reduceKernel<Reduction::max>}},
      {"ReduceMin", {reduceKernel<Reduction::min>}},
      {"ReduceProd", {reduceKernel<Reduction::prod>}},
      {"ReduceL1", {reduceKernel<Reduction::l1>}},
      {"ReduceL2", {reduceKernel<Reduction::l2>}},
      {"ReduceSumSquare", {reduceKernel<Reduction::sumSquare>}},
      {"ReduceLogSum", {reduceKernel<Reduction::logSum>}},
      {"ReduceLogSumExp", {reduceKernel<Reduction::logSumExp>}},
      {"Hardmax", {hardmaxKernel}},
      {"ArgMax", {argKernel<true>}},
      {"ArgMin", {argKernel<false>}},
      {"Softmax", {softmaxKernel<false>}},
      {"LogSoftmax", {softmaxKernel<true>}},
      {"CumSum", {cumSumKernel}},
      {"TopK", {topKKernel}},
  });
}

}  // namespace platform::ml
