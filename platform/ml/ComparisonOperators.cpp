// Element-wise comparisons and logic over broadcast inputs, Where and Clip.

#include <cstring>
#include <limits>

#include "platform/ml/BroadcastBinary.h"
#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

// Kind selects the relation as the table below registers it: 0 equal, 1 greater, 2 less, 3 greater
// or equal, 4 less or equal. The output is bool with the broadcast shape.
template <int Kind>
void comparison(KernelContext& c) {
  const Tensor& a = c.input(0);
  const Tensor& b = c.input(1);
  requireSameType(c, a, b);
  auto run = [&](auto tag) {
    using T = decltype(tag);
    c.outputs[0] = broadcastBinary<T, bool>(c, a, b, [](T x, T y) {
      if constexpr (Kind == 0) return x == y;
      else if constexpr (Kind == 1) return x > y;
      else if constexpr (Kind == 2) return x < y;
      else if constexpr (Kind == 3) return x >= y;
      else return x <= y;
    });
  };
  // Bool inputs run as their own type; every other type goes through dispatchNumeric.
  if (a.type() == ElementType::bool_) run(bool{});
  else dispatchNumeric(c, a.type(), run);
}

// Kind 0 is and, 1 is or and 2 is xor; both inputs must be bool.
template <int Kind>
void logical(KernelContext& c) {
  const Tensor& a = c.input(0);
  const Tensor& b = c.input(1);
  if (a.type() != ElementType::bool_ || b.type() != ElementType::bool_) c.fail("needs bool tensors");
  c.outputs[0] = broadcastBinary<bool, bool>(c, a, b, [](bool x, bool y) {
    if constexpr (Kind == 0) return x && y;
    else if constexpr (Kind == 1) return x || y;
    else return x != y;
  });
}

// Where works on any element type: it only moves elements.
void whereKernel(KernelContext& c) {
  const Tensor& condition = c.input(0);
  const Tensor& x = c.input(1);
  const Tensor& y = c.input(2);
  if (condition.type() != ElementType::bool_) c.fail("needs a bool condition");
  requireSameType(c, x, y);
  const Shape out = broadcastShape(c, {&condition.shape(), &x.shape(), &y.shape()});
  // The result takes x's type, which requireSameType has made y's type too.
  Tensor result(x.type(), out);
  const bool* cond = condition.data<bool>();
  // String elements are copied one at a time through copyElements; every other type is moved as
  // raw bytes of its element size.
  if (x.type() == ElementType::string) {
    broadcastLoop<3>(out,
                     {broadcastStrides(condition.shape(), out), broadcastStrides(x.shape(), out), broadcastStrides(y.shape(), out)},
                     [&](int64_t i, const std::array<int64_t, 3>& o) {
                       // o[0], o[1] and o[2] are the offsets into condition, x and y of the
                       // element broadcast to output index i.
                       result.copyElements(cond[o[0]] ? x : y, cond[o[0]] ? o[1] : o[2], i, 1);
                     });
    c.outputs[0] = std::move(result);
    return;
  }
  const size_t size = elementByteSize(x.type());
  const std::byte* a = x.bytes();
  const std::byte* b = y.bytes();
  std::byte* r = result.bytes();
  broadcastLoop<3>(out,
                   {broadcastStrides(condition.shape(), out), broadcastStrides(x.shape(), out), broadcastStrides(y.shape(), out)},
                   [&](int64_t i, const std::array<int64_t, 3>& o) {
                     const std::byte* source = cond[o[0]] ? a + o[1] * size : b + o[2] * size;
                     std::memcpy(r + i * size, source, size);
                   });
  c.outputs[0] = std::move(result);
}

void clipKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  dispatchNumeric(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    // Without bounds, the type's own limits leave every value as it is.
    T low = std::numeric_limits<T>::lowest();
    T high = std::numeric_limits<T>::max();
    if (c.opset < 11) {
      // The attribute form clips floating-point tensors only; a float bound has no value in an integer type.
      if constexpr (!std::is_floating_point_v<T>) c.fail(fmt::format("before operator set 11 does not handle {} tensors", elementTypeName(x.type())));
      // The attribute defaults are the float limits, converted to T.
      low = static_cast<T>(c.node.floatAttribute("min", -std::numeric_limits<float>::max()));
      high = static_cast<T>(c.node.floatAttribute("max", std::numeric_limits<float>::max()));
    } else {
      // A bound read as the data's type must be of that type, or the read runs past a narrower one.
      const auto bound = [&](size_t index, T fallback) {
        // An absent or empty bound input keeps the fallback; otherwise its first element is the
        // bound.
        if (!c.hasInput(index) || c.input(index).count() == 0) return fallback;
        const Tensor& b = c.input(index);
        if (b.type() != x.type()) {
          c.fail(fmt::format("takes min and max of its input's type {}, not {}", elementTypeName(x.type()), elementTypeName(b.type())));
        }
        return b.data<T>()[0];
      };
      low = bound(1, low);
      high = bound(2, high);
    }
    Tensor y(x.type(), x.shape());
    for (int64_t i = 0; i < x.count(); ++i) {
      const T v = x.data<T>()[i];
      // A minimum above the maximum sends every element to the maximum, so min 5 and max 2 give 2
      // throughout. A floating-point NaN fails both comparisons and passes through.
      y.data<T>()[i] = low > high ? high : (v < low ? low : (v > high ? high : v));
    }
    c.outputs[0] = std::move(y);
  });
}

}  // namespace

// Appends these entries after those already in the table.
void addComparisonOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"Equal", {.kernel = comparison<0>, .handles = kNumpyBroadcastOnly}},
      {"Greater", {.kernel = comparison<1>, .handles = kNumpyBroadcastOnly}},
      {"Less", {.kernel = comparison<2>, .handles = kNumpyBroadcastOnly}},
      {"GreaterOrEqual", {comparison<3>}},
      {"LessOrEqual", {comparison<4>}},
      {"And", {.kernel = logical<0>, .widensFloat16 = false, .handles = kNumpyBroadcastOnly}},
      {"Or", {.kernel = logical<1>, .widensFloat16 = false, .handles = kNumpyBroadcastOnly}},
      {"Xor", {.kernel = logical<2>, .widensFloat16 = false, .handles = kNumpyBroadcastOnly}},
      {"Where", {whereKernel, false, false, nullptr, true}},
      {"Clip", {clipKernel}},
  });
}

}  // namespace platform::ml
