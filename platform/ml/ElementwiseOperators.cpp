// Element-wise kernels: broadcasting arithmetic, Pow, Mod, and Min, Max, Sum and Mean. The unary
// functions, comparisons and logic, Where and Clip are in files of their own: together their
// instantiations made one slow translation unit.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/ml/BroadcastBinary.h"
#include "platform/ml/Float16.h"
#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

template <class T>
T safeDivide(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    // Integer division by zero or of the minimum by -1 would trap.
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
      if (b == -1) return static_cast<T>(-static_cast<std::make_unsigned_t<T>>(a));
    }
  }
  return a / b;
}

template <int Kind>
void arithmetic(KernelContext& c) {
  const Tensor& a = c.input(0);
  const Tensor& b = c.input(1);
  requireSameType(c, a, b);
  dispatchNumeric(c, a.type(), [&](auto tag) {
    using T = decltype(tag);
    c.outputs[0] = broadcastBinary<T, T>(c, a, b, [](T x, T y) {
      if constexpr (Kind == 0) return wrapAdd(x, y);
      else if constexpr (Kind == 1) return wrapSub(x, y);
      else if constexpr (Kind == 2) return wrapMul(x, y);
      else return safeDivide(x, y);
    });
  });
}

template <class T>
T castFromDouble(double v) {
  if constexpr (std::is_integral_v<T>) {
    if (!(v > static_cast<double>(std::numeric_limits<T>::min()) - 1.0 &&
          v < static_cast<double>(std::numeric_limits<T>::max()) + 1.0)) {
      return std::isnan(v) ? T(0) : (v > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min());
    }
  }
  return static_cast<T>(v);
}

// Pow lets the exponent have another numeric type than the base; the result has the base's type.
// The exponent may have another type than the base (read through doubleAt, float16 included); the
// result has the base's type, so only a float16 base is widened and the result narrowed back.
void powKernel(KernelContext& c) {
  const Tensor& given = c.input(0);
  const bool half = given.type() == ElementType::float16;
  Tensor wide;
  if (half) {
    wide = Tensor(ElementType::float32, given.shape(), Tensor::Uninitialized{});
    convertFloat16ToFloat(given.data<uint16_t>(), wide.data<float>(), static_cast<size_t>(given.count()));
  }
  const Tensor& a = half ? wide : given;
  const Tensor& b = c.input(1);
  const Shape out = broadcastShape(c, {&a.shape(), &b.shape()});
  dispatchNumeric(c, a.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor y(a.type(), out);
    T* r = y.data<T>();
    const T* base = a.data<T>();
    broadcastLoop<2>(out, {broadcastStrides(a.shape(), out), broadcastStrides(b.shape(), out)},
                     [&](int64_t i, const std::array<int64_t, 2>& o) {
                       c.chargeWork(kTranscendentalWork);
                       if constexpr (std::is_same_v<T, float>) {
                         r[i] = std::pow(base[o[0]], static_cast<float>(b.doubleAt(o[1])));
                       } else {
                         r[i] = castFromDouble<T>(std::pow(static_cast<double>(base[o[0]]), b.doubleAt(o[1])));
                       }
                     });
    c.outputs[0] = std::move(y);
  });
  if (half) {
    Tensor narrow(ElementType::float16, c.outputs[0].shape(), Tensor::Uninitialized{});
    convertFloatToFloat16(c.outputs[0].data<float>(), narrow.data<uint16_t>(), static_cast<size_t>(narrow.count()));
    c.outputs[0] = std::move(narrow);
  }
}

// Min, Max, Sum and Mean over any number of broadcast inputs.
template <int Kind>
void variadic(KernelContext& c) {
  if (c.inputCount() == 0) c.fail("needs at least one input");
  const Tensor& first = c.input(0);
  dispatchNumeric(c, first.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor acc = first;
    for (size_t k = 1; k < c.inputCount(); ++k) {
      const Tensor& next = c.input(k);
      requireSameType(c, first, next);
      c.chargeWork(std::max(acc.count(), next.count()));
      acc = broadcastBinary<T, T>(c, acc, next, [](T x, T y) {
        if constexpr (Kind == 0) return (std::isnan(static_cast<double>(x)) || x < y) ? x : y;
        else if constexpr (Kind == 1) return (std::isnan(static_cast<double>(x)) || x > y) ? x : y;
        else return wrapAdd(x, y);
      });
    }
    if (acc.bytes() == first.bytes()) {
      Tensor copy(first.type(), first.shape());
      std::memcpy(copy.bytes(), first.bytes(), first.byteSize());
      acc = copy;
    }
    if constexpr (Kind == 3) {
      for (int64_t i = 0; i < acc.count(); ++i) acc.data<T>()[i] = safeDivide(acc.data<T>()[i], static_cast<T>(c.inputCount()));
    }
    c.outputs[0] = std::move(acc);
  });
}

// Integer Mod takes the divisor's sign (as Python's %) unless fmod is set; floating Mod is C's fmod.
void modKernel(KernelContext& c) {
  const Tensor& a = c.input(0);
  const Tensor& b = c.input(1);
  requireSameType(c, a, b);
  const bool fmod = c.node.intAttribute("fmod", 0) != 0;
  dispatchNumeric(c, a.type(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_floating_point_v<T>) {
      if (!fmod) c.fail("needs fmod=1 for floating-point inputs");
    }
    c.outputs[0] = broadcastBinary<T, T>(c, a, b, [&](T x, T y) {
      if constexpr (std::is_floating_point_v<T>) {
        // fmod of far-apart magnitudes takes a step per bit between them.
        c.chargeWork(kTranscendentalWork);
        return std::fmod(x, y);
      } else {
        if (y == 0) return T(0);
        if constexpr (std::is_signed_v<T>) {
          if (y == -1) return T(0);
        }
        T r = static_cast<T>(x % y);
        if (!fmod && r != 0 && (isNegative(r) != isNegative(y))) r = static_cast<T>(r + y);
        return r;
      }
    });
  });
}

}  // namespace

void addElementwiseOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"Mod", {modKernel}},
      {"Add", {.kernel = arithmetic<0>, .handles = kNumpyBroadcastOnly}},
      {"Sub", {.kernel = arithmetic<1>, .handles = kNumpyBroadcastOnly}},
      {"Mul", {.kernel = arithmetic<2>, .handles = kNumpyBroadcastOnly}},
      {"Div", {.kernel = arithmetic<3>, .handles = kNumpyBroadcastOnly}},
      {"Pow", {.kernel = powKernel, .widensFloat16 = false, .handles = kNumpyBroadcastOnly}},
      {"Min", {variadic<0>}},
      {"Max", {variadic<1>}},
      {"Sum", {variadic<2>}},
      {"Mean", {variadic<3>}},
  });
}

}  // namespace platform::ml
