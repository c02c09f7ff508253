// Element-wise kernels of one input: arithmetic and activation functions, IsNaN, IsInf, Not. Apart
// from the broadcasting kernels, whose many instantiations made one file slow to compile.

#include <algorithm>
#include <cmath>

#include "platform/ml/KernelSupport.h"
#include "platform/ml/VectorMath.h"

namespace platform::ml {
namespace {

// Op and T both stay template parameters here, so the float32 routine is looked up only for the
// operators that have one (inside the dispatch lambda clang would look it up for every operator).
template <class Op, class T>
void applyUnary(const Node& node, const T* in, T* out, int64_t count) {
  // Only operators that declare a static floats member (Sigmoid, Tanh, Exp) take this branch, and
  // only for float32. It hands the whole array to the VectorMath.h loop without building an Op, so
  // no node attribute is read. Every other operator, and float64 for those three, runs the
  // per-element loop.
  if constexpr (std::is_same_v<T, float> && requires { Op::floats; }) {
    Op::floats(in, out, static_cast<size_t>(count));
  } else {
    Op op{node};
    for (int64_t i = 0; i < count; ++i) out[i] = op(in[i]);
  }
}

template <class Op>
void unaryFloating(KernelContext& c) {
  const Tensor& x = c.input(0);
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    // Left uninitialised because applyUnary writes all count elements; the output keeps the
    // input's type and shape.
    Tensor y(x.type(), x.shape(), Tensor::Uninitialized{});
    applyUnary<Op>(c.node, x.data<T>(), y.data<T>(), x.count());
    c.outputs[0] = std::move(y);
  });
}

// Same pattern as unaryFloating, but over dispatchNumeric's set of element types and with no
// vectorised branch, so every Op registered here must compile for each type that set covers.
template <class Op>
void unaryNumeric(KernelContext& c) {
  const Tensor& x = c.input(0);
  dispatchNumeric(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor y(x.type(), x.shape(), Tensor::Uninitialized{});
    const T* in = x.data<T>();
    T* out = y.data<T>();
    Op op{c.node};
    for (int64_t i = 0; i < x.count(); ++i) out[i] = op(in[i]);
    c.outputs[0] = std::move(y);
  });
}

// Each functor holds the node and casts expr back to T, so an expression of another type, such as
// Sign's int literals, still yields the element type.
#define VELTO_UNARY(Name, expr)                    \
  struct Name {                                    \
    const Node& node;                              \
    template <class T>                             \
    T operator()(T v) const {                      \
      return static_cast<T>(expr);                 \
    }                                              \
  };

// Sign gives 1, -1 or 0 cast to T, so -3.5 gives -1.0. Softplus further down returns v itself
// above 20, where log(1 + e^v) differs from v by under 3e-9, and exp is never called for a large
// v.
VELTO_UNARY(NegOp, wrapSub(T(0), v))
VELTO_UNARY(AbsOp, isNegative(v) ? wrapSub(T(0), v) : v)
VELTO_UNARY(ReluOp, v > T(0) ? v : T(0))
VELTO_UNARY(SignOp, v > T(0) ? 1 : (isNegative(v) ? -1 : 0))
// Functions whose float32 arrays go through the vectorised loops of VectorMath.h.
#define VELTO_UNARY_VECTORISED(Name, expr, vectorised) \
  struct Name {                                        \
    const Node& node;                                  \
    static constexpr auto floats = vectorised;         \
    template <class T>                                 \
    T operator()(T v) const {                          \
      return static_cast<T>(expr);                     \
    }                                                  \
  };

VELTO_UNARY_VECTORISED(SigmoidOp, sigmoidOf(v), sigmoidFloats)
VELTO_UNARY_VECTORISED(TanhOp, std::tanh(v), tanhFloats)
VELTO_UNARY_VECTORISED(ExpOp, std::exp(v), expFloats)
#undef VELTO_UNARY_VECTORISED
VELTO_UNARY(LogOp, std::log(v))
VELTO_UNARY(SqrtOp, std::sqrt(v))
VELTO_UNARY(ReciprocalOp, T(1) / v)
VELTO_UNARY(FloorOp, std::floor(v))
VELTO_UNARY(CeilOp, std::ceil(v))
VELTO_UNARY(ErfOp, std::erf(v))
VELTO_UNARY(SinOp, std::sin(v))
VELTO_UNARY(CosOp, std::cos(v))
VELTO_UNARY(SoftplusOp, v > T(20) ? v : std::log1p(std::exp(v)))
#undef VELTO_UNARY

struct SeluOp {
  const Node& node;
  template <class T>
  T operator()(T v) const {
    // Both attributes are looked up on each call, so once per element, with these defaults when
    // the node lacks them; at v = 0 the negative branch gives gamma * (alpha - alpha) = 0.
    const T gamma = static_cast<T>(node.floatAttribute("gamma", 1.05070102214813232421875f));
    const T alpha = static_cast<T>(node.floatAttribute("alpha", 1.67326319217681884765625f));
    return v > T(0) ? gamma * v : gamma * (alpha * std::exp(v) - alpha);
  }
};

// The comparison is strict: with the default alpha 1.0, an input of 1.0 gives 0 and 1.5 gives 1.5.
struct ThresholdedReluOp {
  const Node& node;
  template <class T>
  T operator()(T v) const {
    return v > static_cast<T>(node.floatAttribute("alpha", 1.0f)) ? v : T(0);
  }
};

// Output stays between -1 and 1 for finite input; 3 gives 0.75.
struct SoftsignOp {
  const Node& node;
  template <class T>
  T operator()(T v) const {
    return v / (T(1) + std::abs(v));
  }
};

// Each element is read as a double through doubleAt, so one loop serves every input type; the
// output is a bool tensor of the input's shape.
void isNaNKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  Tensor y(ElementType::bool_, x.shape());
  for (int64_t i = 0; i < x.count(); ++i) y.data<bool>()[i] = std::isnan(x.doubleAt(i));
  c.outputs[0] = std::move(y);
}

// Both signs count by default; with detect_negative set to 0, -inf gives false and +inf true, and
// NaN always gives false.
void isInfKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const bool negative = c.node.intAttribute("detect_negative", 1) != 0;
  const bool positive = c.node.intAttribute("detect_positive", 1) != 0;
  Tensor y(ElementType::bool_, x.shape());
  for (int64_t i = 0; i < x.count(); ++i) {
    const double v = x.doubleAt(i);
    y.data<bool>()[i] = std::isinf(v) && ((v > 0 && positive) || (v < 0 && negative));
  }
  c.outputs[0] = std::move(y);
}

// Zero passes through unchanged because the test is >=; -2 with the default alpha gives -0.02.
struct LeakyReluOp {
  const Node& node;
  template <class T>
  T operator()(T v) const {
    return v >= T(0) ? v : static_cast<T>(node.floatAttribute("alpha", 0.01f)) * v;
  }
};

// For v < 0 the result tends to -alpha; -1 with alpha 1 gives about -0.632.
struct EluOp {
  const Node& node;
  template <class T>
  T operator()(T v) const {
    return v >= T(0) ? v : static_cast<T>(node.floatAttribute("alpha", 1.0f)) * (std::exp(v) - T(1));
  }
};

struct HardSigmoidOp {
  const Node& node;
  template <class T>
  T operator()(T v) const {
    // With the defaults, v = 1 gives 0.7; the clamp makes every v of 2.5 or more give 1 and every
    // v of -2.5 or less give 0.
    const T y = static_cast<T>(node.floatAttribute("alpha", 0.2f)) * v + static_cast<T>(node.floatAttribute("beta", 0.5f));
    return std::max(T(0), std::min(T(1), y));
  }
};

void notKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  // Only a bool tensor is read as bool below.
  if (x.type() != ElementType::bool_) c.fail("needs a bool tensor");
  Tensor y(ElementType::bool_, x.shape());
  for (int64_t i = 0; i < x.count(); ++i) y.data<bool>()[i] = !x.data<bool>()[i];
  c.outputs[0] = std::move(y);
}

}  // namespace

// Appends this file's entries to the table, keeping anything already in it.
void addUnaryOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"Neg", {unaryNumeric<NegOp>}},
      {"Abs", {unaryNumeric<AbsOp>}},
      {"Relu", {unaryNumeric<ReluOp>}},
      {"Sign", {unaryNumeric<SignOp>}},
      {"Sigmoid", {unaryFloating<SigmoidOp>}},
      {"Tanh", {unaryFloating<TanhOp>}},
      {"Exp", {unaryFloating<ExpOp>}},
      {"Log", {unaryFloating<LogOp>}},
      {"Sqrt", {unaryFloating<SqrtOp>}},
      {"Reciprocal", {unaryFloating<ReciprocalOp>}},
      {"Floor", {unaryFloating<FloorOp>}},
      {"Ceil", {unaryFloating<CeilOp>}},
      {"Erf", {unaryFloating<ErfOp>}},
      {"Sin", {unaryFloating<SinOp>}},
      {"Cos", {unaryFloating<CosOp>}},
      {"Softplus", {unaryFloating<SoftplusOp>}},
      {"LeakyRelu", {unaryFloating<LeakyReluOp>}},
      {"Selu", {unaryFloating<SeluOp>}},
      {"ThresholdedRelu", {unaryFloating<ThresholdedReluOp>}},
      {"Softsign", {unaryFloating<SoftsignOp>}},
      {"IsNaN", {isNaNKernel, false}},
      {"IsInf", {isInfKernel, false}},
      {"Elu", {unaryFloating<EluOp>}},
      {"HardSigmoid", {unaryFloating<HardSigmoidOp>}},
      {"Not", {notKernel, false}},
  });
}

}  // namespace platform::ml
