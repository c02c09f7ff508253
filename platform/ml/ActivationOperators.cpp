// Element-wise functions that front ends and enhancement networks use beyond the common ones:
// inverse and hyperbolic trigonometry, Round, Celu, HardSwish, Shrink and PRelu (float32 and
// float64), and Dropout as inference runs it.

#include <algorithm>
#include <cmath>

#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

// y = f(x, node) for every element of a floating-point tensor.
template <class F>
void mapFloating(KernelContext& c, F&& f) {
  // The output keeps x's type and shape; f may compute in double, and each result is cast back to
  // T.
  const Tensor& x = c.input(0);
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor y(x.type(), x.shape(), Tensor::Uninitialized{});
    const T* in = x.data<T>();
    T* out = y.data<T>();
    for (int64_t i = 0; i < x.count(); ++i) out[i] = static_cast<T>(f(in[i]));
    c.outputs[0] = std::move(y);
  });
}

// Defines a kernel name(c) that maps expr, written in terms of the element v, over input 0.
#define VELTO_FUNCTION(name, expr) \
  void name(KernelContext& c) {    \
    mapFloating(c, [](auto v) { return expr; }); \
  }

// Each line defines one kernel. Round gives 2 for 2.5 and 4 for 3.5. HardSwish is x·clamp(x/6 +
// 1/2, 0, 1), so x = 1 gives about 0.667, x ≥ 3 gives x and x ≤ −3 gives 0.
VELTO_FUNCTION(tanKernel, std::tan(v))
VELTO_FUNCTION(asinKernel, std::asin(v))
VELTO_FUNCTION(acosKernel, std::acos(v))
VELTO_FUNCTION(atanKernel, std::atan(v))
VELTO_FUNCTION(sinhKernel, std::sinh(v))
VELTO_FUNCTION(coshKernel, std::cosh(v))
VELTO_FUNCTION(asinhKernel, std::asinh(v))
VELTO_FUNCTION(acoshKernel, std::acosh(v))
VELTO_FUNCTION(atanhKernel, std::atanh(v))
// Half to even, as the default floating-point rounding mode does.
VELTO_FUNCTION(roundKernel, std::nearbyint(v))
VELTO_FUNCTION(hardSwishKernel, v * std::clamp<decltype(v)>(v / 6 + decltype(v)(0.5), 0, 1))

#undef VELTO_FUNCTION

void celuKernel(KernelContext& c) {
  // Celu is max(0, x) + min(0, alpha·(exp(x/alpha) − 1)), computed in double; alpha divides x,
  // hence the refusal of 0. With alpha 1, x = −1 gives about −0.632.
  const double alpha = c.node.floatAttribute("alpha", 1.0f);
  if (alpha == 0) c.fail("has an alpha of 0");
  mapFloating(c, [alpha](auto v) { return std::max(0.0, double(v)) + std::min(0.0, alpha * (std::exp(double(v) / alpha) - 1)); });
}

void shrinkKernel(KernelContext& c) {
  const double lambd = c.node.floatAttribute("lambd", 0.5f);
  const double bias = c.node.floatAttribute("bias", 0.0f);
  mapFloating(c, [=](auto v) { return v < -lambd ? v + bias : (v > lambd ? v - bias : 0.0); });
}

// y = x where x >= 0, else slope * x; the slope broadcasts to x's shape.
void pReluKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const Tensor& slope = c.input(1);
  if (slope.type() != x.type()) c.fail("mixes element types");
  // The slope may broadcast to x but never widen it, since the output takes x's shape; a [C, 1, 1]
  // slope fits an [N, C, H, W] input.
  if (broadcastShape(c, {&x.shape(), &slope.shape()}) != x.shape()) {
    c.fail(fmt::format("cannot broadcast slope {} to input {}", shapeText(slope.shape()), shapeText(x.shape())));
  }
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    Tensor y(x.type(), x.shape(), Tensor::Uninitialized{});
    const T* in = x.data<T>();
    const T* s = slope.data<T>();
    T* out = y.data<T>();
    // o[0] is the offset into slope of the element broadcast to output index i.
    broadcastLoop<1>(x.shape(), {broadcastStrides(slope.shape(), x.shape())},
                     [&](int64_t i, const std::array<int64_t, 1>& o) { out[i] = in[i] < T(0) ? s[o[0]] * in[i] : in[i]; });
    c.outputs[0] = std::move(y);
  });
}

// Training mode with a ratio above 0 would drop random elements: refused rather than run.
double dropoutRatio(const KernelContext& c) {
  // Before operator set 12 the ratio is an attribute; from 12 it is optional input 1, defaulting
  // to 0.5.
  if (c.opset < 12) return c.node.floatAttribute("ratio", 0.5f);
  return c.hasInput(1) ? scalarNumberInput(c, 1, "the ratio") : 0.5;
}

void dropoutKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  // Training is on only when optional input 2 holds a single nonzero element.
  const bool training = c.hasInput(2) && c.input(2).count() == 1 && c.input(2).doubleAt(0) != 0;
  const double ratio = dropoutRatio(c);
  if (training && ratio > 0) c.fail(fmt::format("runs in training mode with a ratio of {}, which gives random output", ratio));
  // Inference passes x through unchanged, and the optional mask marks every element as kept.
  c.outputs[0] = x;
  if (c.wantsOutput(1)) {
    Tensor mask(ElementType::bool_, x.shape(), Tensor::Uninitialized{});
    std::fill(mask.data<bool>(), mask.data<bool>() + mask.count(), true);
    c.outputs[1] = std::move(mask);
  }
}

// At load time, refuses a training flag given as a nonzero constant together with a positive ratio
// that is known from a constant or its default. When either value is computed at run time it
// returns instead, and dropoutKernel checks then.
void checkDropout(const Node& node, const std::vector<const Tensor*>& constants, const std::vector<ElementType>&) {
  if (node.opset < 12 || constants.size() < 3 || constants[2] == nullptr || constants[2]->count() != 1) return;
  if (constants[2]->doubleAt(0) == 0) return;
  // The ratio is known when input 1 is absent, left unnamed (a negative index) or constant; an
  // absent input, or a constant that is not one element, counts as 0.5.
  const bool ratioKnown = node.inputs.size() < 2 || node.inputs[1] < 0 || constants[1] != nullptr;
  if (!ratioKnown) return;
  const double ratio = constants[1] && constants[1]->count() == 1 ? constants[1]->doubleAt(0) : 0.5;
  if (ratio > 0) {
    throw MLModelError::invalidModel(fmt::format("{}: training mode with a ratio of {} gives random output; this executor only runs inference.",
                                                 node.label(), ratio));
  }
}

// Inference only (the seed of training mode changes nothing then).
constexpr HandledValues kDropoutHandles[] = {{"is_test", "1"}};

}  // namespace

// Appends these entries after those already in the table.
void addActivationOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"Tan", {tanKernel}},
      {"Asin", {asinKernel}},
      {"Acos", {acosKernel}},
      {"Atan", {atanKernel}},
      {"Sinh", {sinhKernel}},
      {"Cosh", {coshKernel}},
      {"Asinh", {asinhKernel}},
      {"Acosh", {acoshKernel}},
      {"Atanh", {atanhKernel}},
      {"Round", {roundKernel}},
      {"HardSwish", {hardSwishKernel}},
      {"Celu", {celuKernel}},
      {"Shrink", {shrinkKernel}},
      {"PRelu", {pReluKernel}},
      {"Dropout", {dropoutKernel, false, false, nullptr, false, checkDropout, kDropoutHandles}},
  });
}

}  // namespace platform::ml
