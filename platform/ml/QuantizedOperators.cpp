// Quantized integer operators: QuantizeLinear, DequantizeLinear, DynamicQuantizeLinear, MatMulInteger,
// ConvInteger, QLinearMatMul and QLinearConv. Integer sums are exact: products of 8-bit values go through float
// products in blocks small enough that every partial sum stays an integer below 2^24, convolutions
// through float64. Rounding is half to even, saturating to the output type.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/ml/Convolution.h"
#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

// Calls f(T{}) for the element types a quantized tensor may have.
template <class F>
void dispatchQuantized(const KernelContext& c, ElementType type, F&& f) {
  switch (type) {
    case ElementType::uint8: f(uint8_t{}); return;
    case ElementType::int8: f(int8_t{}); return;
    case ElementType::uint16: f(uint16_t{}); return;
    case ElementType::int16: f(int16_t{}); return;
    default: c.fail(fmt::format("does not handle quantized {} tensors", elementTypeName(type)));
  }
}

// The 8-bit types of the integer products.
template <class F>
void dispatchEightBit(const KernelContext& c, ElementType type, F&& f) {
  switch (type) {
    case ElementType::uint8: f(uint8_t{}); return;
    case ElementType::int8: f(int8_t{}); return;
    default: c.fail(fmt::format("takes uint8 or int8 tensors, not {}", elementTypeName(type)));
  }
}

// NaN has no integer: it becomes 0 rather than an undefined conversion.
template <class Q>
Q saturate(double v) {
  if (std::isnan(v)) return Q(0);
  return static_cast<Q>(std::clamp(v, static_cast<double>(std::numeric_limits<Q>::min()),
                                   static_cast<double>(std::numeric_limits<Q>::max())));
}

// Rounds half to even (the default floating-point rounding mode) and saturates.
template <class Q>
Q quantize(double v) {
  return saturate<Q>(std::nearbyint(v));
}

// A scale or zero point given per tensor (one element) or per slice along `axis`: the index of the
// parameter for each element of a tensor of `shape`.
struct Channels {
  int64_t count = 1;  // parameters
  int64_t block = 1;  // elements per slice

  int64_t of(int64_t element) const { return count == 1 ? 0 : (element / block) % count; }
};

Channels channelsOf(const KernelContext& c, const Tensor& scale, const Tensor* zeroPoint, const Shape& shape) {
  if (c.node.intAttribute("block_size", 0) != 0) c.fail("does not handle quantization in blocks");
  if (zeroPoint != nullptr && (zeroPoint->count() != scale.count() || (zeroPoint->rank() > 0 && scale.rank() > 0 && zeroPoint->shape() != scale.shape()))) {
    c.fail(fmt::format("has zero points of shape {} for scales of shape {}", shapeText(zeroPoint->shape()), shapeText(scale.shape())));
  }
  Channels ch;
  if (scale.count() == 1 && scale.rank() <= 1) return ch;
  if (scale.rank() != 1) c.fail(fmt::format("takes a scalar or 1-D scale, not {}", shapeText(scale.shape())));
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", 1), static_cast<int64_t>(shape.size()));
  if (shape[static_cast<size_t>(axis)] != scale.count()) {
    c.fail(fmt::format("has {} scales for {} slices along axis {}", scale.count(), shape[static_cast<size_t>(axis)], axis));
  }
  ch.count = scale.count();
  ch.block = product(shape, static_cast<size_t>(axis) + 1, shape.size());
  return ch;
}

// Scales as float32 values (float16 scales are widened before the kernel).
std::vector<float> scalesOf(const KernelContext& c, const Tensor& scale) {
  if (scale.type() != ElementType::float32) c.fail(fmt::format("takes float scales, not {}", elementTypeName(scale.type())));
  return {scale.data<float>(), scale.data<float>() + scale.count()};
}

// Zero points as int32 values, or zeros when omitted.
ScratchVector<int32_t> zeroPointsOf(const KernelContext& c, const Tensor* zeroPoint, int64_t count) {
  auto values = scratchVector<int32_t>(count, "the zero points");
  if (zeroPoint == nullptr) return values;
  if (zeroPoint->type() == ElementType::int32) {
    std::copy(zeroPoint->data<int32_t>(), zeroPoint->data<int32_t>() + count, values.begin());
    return values;
  }
  dispatchQuantized(c, zeroPoint->type(), [&](auto tag) {
    using Q = decltype(tag);
    std::copy(zeroPoint->data<Q>(), zeroPoint->data<Q>() + count, values.begin());
  });
  return values;
}

const Tensor* optionalInput(const KernelContext& c, size_t index) { return c.hasInput(index) ? &c.input(index) : nullptr; }

void quantizeLinearKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const Tensor& scale = c.input(1);
  const Tensor* zeroPoint = optionalInput(c, 2);
  const Channels ch = channelsOf(c, scale, zeroPoint, x.shape());
  const auto scales = scalesOf(c, scale);
  for (float s : scales) {
    if (s == 0.0f || !std::isfinite(s)) c.fail(fmt::format("has a scale of {}", s));
  }
  const auto zeros = zeroPointsOf(c, zeroPoint, scale.count());
  ElementType outType = zeroPoint ? zeroPoint->type() : static_cast<ElementType>(c.node.intAttribute("output_dtype", 2));
  dispatchQuantized(c, outType, [&](auto tag) {
    using Q = decltype(tag);
    Tensor y(outType, x.shape(), Tensor::Uninitialized{});
    Q* out = y.data<Q>();
    if (x.type() == ElementType::float32) {
      const float* in = x.data<float>();
      for (int64_t i = 0; i < x.count(); ++i) {
        const int64_t k = ch.of(i);
        // The quotient is rounded to float first, as the reference computes it. NaN stands for 0.
        const float q = in[i] / scales[static_cast<size_t>(k)];
        out[i] = saturate<Q>((std::isnan(q) ? 0.0 : static_cast<double>(std::nearbyint(q))) + zeros[static_cast<size_t>(k)]);
      }
    } else if (x.type() == ElementType::int32) {
      const int32_t* in = x.data<int32_t>();
      for (int64_t i = 0; i < x.count(); ++i) {
        const int64_t k = ch.of(i);
        out[i] = quantize<Q>(in[i] / static_cast<double>(scales[static_cast<size_t>(k)]) + zeros[static_cast<size_t>(k)]);
      }
    } else {
      c.fail(fmt::format("quantizes float or int32 tensors, not {}", elementTypeName(x.type())));
    }
    c.outputs[0] = std::move(y);
  });
}

void dequantizeLinearKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const Tensor& scale = c.input(1);
  const Tensor* zeroPoint = optionalInput(c, 2);
  if (zeroPoint && zeroPoint->type() != x.type()) c.fail("has a zero point of another type than its input");
  const Channels ch = channelsOf(c, scale, zeroPoint, x.shape());
  const auto scales = scalesOf(c, scale);
  const auto zeros = zeroPointsOf(c, zeroPoint, scale.count());
  Tensor y(ElementType::float32, x.shape(), Tensor::Uninitialized{});
  float* out = y.data<float>();
  auto dequantize = [&](const auto* in) {
    for (int64_t i = 0; i < x.count(); ++i) {
      const auto k = static_cast<size_t>(ch.of(i));
      out[i] = static_cast<float>(static_cast<int64_t>(in[i]) - zeros[k]) * scales[k];
    }
  };
  if (x.type() == ElementType::int32) {
    dequantize(x.data<int32_t>());
  } else {
    dispatchQuantized(c, x.type(), [&](auto tag) { dequantize(x.data<decltype(tag)>()); });
  }
  c.outputs[0] = std::move(y);
}

// uint8 with a scale spanning [min(0, x), max(0, x)], computed in float as the reference does.
void dynamicQuantizeLinearKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  if (x.type() != ElementType::float32) c.fail(fmt::format("quantizes float tensors, not {}", elementTypeName(x.type())));
  const float* in = x.data<float>();
  float low = 0.0f, high = 0.0f;
  for (int64_t i = 0; i < x.count(); ++i) {
    if (std::isnan(in[i])) c.fail("cannot quantize NaN");
    low = std::min(low, in[i]);
    high = std::max(high, in[i]);
  }
  if (!std::isfinite(low) || !std::isfinite(high)) c.fail("cannot quantize infinite values");
  const float scale = (high - low) / 255.0f;
  Tensor y(ElementType::uint8, x.shape(), Tensor::Uninitialized{});
  uint8_t* out = y.data<uint8_t>();
  uint8_t zero = 0;
  if (scale == 0.0f) {
    // All zeros: 0 / 0 would make the zero point and every element undefined.
    std::fill(out, out + x.count(), uint8_t{0});
  } else {
    const float intermediate = 0.0f - low / scale;
    zero = static_cast<uint8_t>(std::nearbyint(std::clamp(intermediate, 0.0f, 255.0f)));
    for (int64_t i = 0; i < x.count(); ++i) {
      const float q = std::nearbyint(in[i] / scale) + static_cast<float>(zero);
      out[i] = static_cast<uint8_t>(std::clamp(q, 0.0f, 255.0f));
    }
  }
  Tensor scaleOut(ElementType::float32, {});
  scaleOut.data<float>()[0] = scale;
  Tensor zeroOut(ElementType::uint8, {});
  zeroOut.data<uint8_t>()[0] = zero;
  c.outputs[0] = std::move(y);
  if (c.wantsOutput(1)) c.outputs[1] = std::move(scaleOut);
  if (c.wantsOutput(2)) c.outputs[2] = std::move(zeroOut);
}

// A zero point of an 8-bit product operand: one for the tensor or one per row (A) or column (B).
ScratchVector<int32_t> operandZeros(const KernelContext& c, const Tensor* zeroPoint, const Tensor& operand, int64_t lines,
                                  const char* what) {
  if (zeroPoint == nullptr) return {0};
  if (zeroPoint->type() != operand.type()) c.fail(fmt::format("has a zero point of {} of another type than {}", what, what));
  if (zeroPoint->count() != 1 && zeroPoint->count() != lines) {
    c.fail(fmt::format("has {} zero points of {} for {} lines", zeroPoint->count(), what, lines));
  }
  return zeroPointsOf(c, zeroPoint, zeroPoint->count());
}

// Operand values less their zero points, as floats (exact: at most 255 in magnitude). `lineStride`
// picks the zero point: element i uses zeros[(i / lineStride) % zeros.size()].
ScratchVector<float> centred(const KernelContext& c, const Tensor& t, const ScratchVector<int32_t>& zeros, int64_t lineStride) {
  auto values = scratchVector<float>(t.count(), "the operand as floats");
  dispatchEightBit(c, t.type(), [&](auto tag) {
    using Q = decltype(tag);
    const Q* in = t.data<Q>();
    const int64_t lines = static_cast<int64_t>(zeros.size());
    for (int64_t i = 0; i < t.count(); ++i) {
      const int32_t zero = lines == 1 ? zeros[0] : zeros[static_cast<size_t>((i / lineStride) % lines)];
      values[static_cast<size_t>(i)] = static_cast<float>(static_cast<int32_t>(in[i]) - zero);
    }
  });
  return values;
}

// Every partial sum of up to this many products of values of magnitude 255 or less is an integer
// below 2^24, so float sums of them are exact whatever order the matrix product adds in.
constexpr int64_t kExactBlock = 256;

// The int32 product of two 8-bit tensors less their zero points, with MatMul's shapes and batch
// broadcasting.
Tensor integerProduct(const KernelContext& c, const Tensor& a, const Tensor* aZero, const Tensor& b, const Tensor* bZero) {
  const MatMulPlan plan = planMatMul(c, a, b);
  const int64_t m = plan.m, k = plan.k, n = plan.n;
  const auto fa = centred(c, a, operandZeros(c, aZero, a, m, "A"), k);
  const auto fb = centred(c, b, operandZeros(c, bZero, b, n, "B"), 1);
  Tensor y(ElementType::int32, plan.outShape);
  int32_t* out = y.data<int32_t>();
  if (m == 0 || n == 0 || k == 0) return y;
  const auto offsets = plan.matrixOffsets();
  auto block = scratchVector<float>(m * n, "the partial sums of one product");
  for (size_t i = 0; i < offsets[0].size(); ++i) {
    const float* pa = fa.data() + offsets[0][i] * m * k;
    const float* pb = fb.data() + offsets[1][i] * k * n;
    int32_t* py = out + static_cast<int64_t>(i) * m * n;
    for (int64_t k0 = 0; k0 < k; k0 += kExactBlock) {
      const int64_t depth = std::min(kExactBlock, k - k0);
      gemm<float>(c, false, false, m, n, depth, 1.0f, pa + k0, k, pb + k0 * n, n, 0.0f, block.data(), n);
      for (int64_t j = 0; j < m * n; ++j) py[j] = wrapAdd(py[j], static_cast<int32_t>(block[static_cast<size_t>(j)]));
    }
  }
  return y;
}

void matMulIntegerKernel(KernelContext& c) {
  c.outputs[0] = integerProduct(c, c.input(0), optionalInput(c, 2), c.input(1), optionalInput(c, 3));
}

// A per-tensor scale of a QLinear operator.
float singleScale(const KernelContext& c, size_t index) {
  const Tensor& t = c.input(index);
  if (t.count() != 1) c.fail(fmt::format("takes one scale at input {}, not {}", index, shapeText(t.shape())));
  const float s = scalesOf(c, t)[0];
  if (s == 0.0f || !std::isfinite(s)) c.fail(fmt::format("has a scale of {} at input {}", s, index));
  return s;
}

// Requantizes int32 sums: y = sum * multiplier(channel) + zero, rounded half to even and saturated.
Tensor requantize(const KernelContext& c, const Tensor& sums, const std::vector<double>& multipliers, int64_t block,
                  const Tensor* zeroPoint) {
  const ElementType type = zeroPoint ? zeroPoint->type() : ElementType::uint8;
  if (zeroPoint && zeroPoint->count() != 1) c.fail("takes one output zero point");
  const int32_t zero = zeroPointsOf(c, zeroPoint, 1)[0];
  Tensor y(type, sums.shape(), Tensor::Uninitialized{});
  dispatchEightBit(c, type, [&](auto tag) {
    using Q = decltype(tag);
    const int32_t* in = sums.data<int32_t>();
    Q* out = y.data<Q>();
    const int64_t channels = static_cast<int64_t>(multipliers.size());
    for (int64_t i = 0; i < sums.count(); ++i) {
      const double multiplier = channels == 1 ? multipliers[0] : multipliers[static_cast<size_t>((i / block) % channels)];
      out[i] = quantize<Q>(std::nearbyint(in[i] * multiplier) + zero);
    }
  });
  return y;
}

// The scales of a QLinearMatMul operand: one for the tensor, or one per row of A (shaped [M] or
// [..., M, 1]) or per column of B ([N] or [..., 1, N]), with a zero point of the same shape.
std::vector<float> operandScales(const KernelContext& c, size_t index, int64_t lines, bool rows) {
  const Tensor& scale = c.input(index);
  const Tensor* zero = optionalInput(c, index + 1);
  if (zero && zero->shape() != scale.shape()) {
    c.fail(fmt::format("has a zero point of shape {} for a scale of shape {} at input {}", shapeText(zero->shape()), shapeText(scale.shape()), index));
  }
  if (scale.count() == 1) return {singleScale(c, index)};
  const Shape& s = scale.shape();
  const bool fits = scale.count() == lines &&
                    (s.size() == 1 || (s.size() >= 2 && s[s.size() - (rows ? 1 : 2)] == 1 && product(s, 0, s.size() - 2) == 1));
  if (!fits) c.fail(fmt::format("takes one scale or one per {} ({}) at input {}, not {}", rows ? "row" : "column", lines, index, shapeText(s)));
  auto scales = scalesOf(c, scale);
  for (float v : scales) {
    if (v == 0.0f || !std::isfinite(v)) c.fail(fmt::format("has a scale of {} at input {}", v, index));
  }
  return scales;
}

void qLinearMatMulKernel(KernelContext& c) {
  const MatMulPlan plan = planMatMul(c, c.input(0), c.input(3));
  const auto aScales = operandScales(c, 1, plan.m, true);
  const auto bScales = operandScales(c, 4, plan.n, false);
  const float yScale = singleScale(c, 6);
  const Tensor sums = integerProduct(c, c.input(0), optionalInput(c, 2), c.input(3), optionalInput(c, 5));
  std::vector<double> multipliers;
  if (aScales.size() == 1 && bScales.size() == 1) {
    multipliers.push_back(static_cast<double>(aScales[0]) * bScales[0] / yScale);
  } else {
    // One multiplier per element of an output matrix, repeated over the batch.
    for (int64_t i = 0; i < plan.m; ++i) {
      for (int64_t j = 0; j < plan.n; ++j) {
        const float a = aScales[aScales.size() == 1 ? 0 : static_cast<size_t>(i)];
        const float b = bScales[bScales.size() == 1 ? 0 : static_cast<size_t>(j)];
        multipliers.push_back(static_cast<double>(a) * b / yScale);
      }
    }
  }
  c.outputs[0] = requantize(c, sums, multipliers, 1, optionalInput(c, 7));
}

// The int32 convolution of two 8-bit tensors less their zero points (the input's one for the tensor,
// the weights' one per tensor or per filter), plus an optional int32 bias per filter.
Tensor integerConvolution(const KernelContext& c, const Tensor& x, const Tensor* xZero, const Tensor& w, const Tensor* wZero,
                          const Tensor* bias, ConvolutionGeometry& g) {
  g = convolutionGeometry(c, x.shape(), w.shape());
  if (xZero && xZero->count() != 1) c.fail("takes one input zero point");
  const auto xs = centred(c, x, operandZeros(c, xZero, x, 1, "the input"), 1);
  const auto ws = centred(c, w, operandZeros(c, wZero, w, g.filters, "the weights"), product(w.shape(), 1, w.shape().size()));
  // Tensors, so that the output's bound and the prediction's budget apply before anything is made.
  Tensor y(ElementType::int32, g.outputShape(), Tensor::Uninitialized{});
  Tensor sums(ElementType::float64, g.outputShape(), Tensor::Uninitialized{});
  Tensor xd(ElementType::float64, {x.count()}, Tensor::Uninitialized{}), wd(ElementType::float64, {w.count()}, Tensor::Uninitialized{});
  std::copy(xs.begin(), xs.end(), xd.data<double>());
  std::copy(ws.begin(), ws.end(), wd.data<double>());
  convolve<double>(c, g, xd.data<double>(), wd.data<double>(), sums.data<double>());
  const double* yd = sums.data<double>();
  const int64_t positions = g.positions();
  if (bias && (bias->type() != ElementType::int32 || bias->count() != g.filters)) c.fail("has a bias that does not fit its filters");
  for (int64_t i = 0; i < y.count(); ++i) {
    const int32_t b = bias ? bias->data<int32_t>()[(i / positions) % g.filters] : 0;
    // Sums of at most 2^40 products of 255 stay far inside int64; in int32 they wrap as integer Add does.
    y.data<int32_t>()[i] = wrapAdd(static_cast<int32_t>(static_cast<int64_t>(yd[i])), b);
  }
  return y;
}

void convIntegerKernel(KernelContext& c) {
  ConvolutionGeometry g;
  c.outputs[0] = integerConvolution(c, c.input(0), optionalInput(c, 2), c.input(1), optionalInput(c, 3), nullptr, g);
}

void qLinearConvKernel(KernelContext& c) {
  const float xScale = singleScale(c, 1), yScale = singleScale(c, 6);
  const Tensor& wScale = c.input(4);
  const auto wScales = scalesOf(c, wScale);
  for (float s : wScales) {
    if (s == 0.0f || !std::isfinite(s)) c.fail(fmt::format("has a weight scale of {}", s));
  }
  const Tensor* wZero = optionalInput(c, 5);
  if (wZero && wZero->count() != 1 && wZero->count() != wScale.count()) {
    c.fail(fmt::format("has weight zero points of shape {} for scales of shape {}", shapeText(wZero->shape()), shapeText(wScale.shape())));
  }
  ConvolutionGeometry g;
  const Tensor sums = integerConvolution(c, c.input(0), optionalInput(c, 2), c.input(3), wZero, optionalInput(c, 8), g);
  if (wScale.count() != 1 && wScale.count() != g.filters) {
    c.fail(fmt::format("has {} weight scales for {} filters", wScale.count(), g.filters));
  }
  std::vector<double> multipliers;
  for (float s : wScales) multipliers.push_back(static_cast<double>(xScale) * s / yScale);
  c.outputs[0] = requantize(c, sums, multipliers, g.positions(), optionalInput(c, 7));
}

// The integer products take uint8 and int8 operands and zero points (in any mix); other integer types
// are refused at load where the network declares them. QLinearConv's bias (input 8) is int32.
void checkEightBitInputs(const Node& node, const std::vector<const Tensor*>&, const std::vector<ElementType>& types) {
  for (size_t i = 0; i < types.size(); ++i) {
    const ElementType t = types[i];
    const bool integer = t != ElementType::undefined && t != ElementType::float32 && t != ElementType::float16 &&
                         t != ElementType::float64;
    if (!integer || t == ElementType::uint8 || t == ElementType::int8) continue;
    if (node.opType == "QLinearConv" && i == 8 && t == ElementType::int32) continue;
    throw MLModelError::unsupportedElementType(
        fmt::format("{}: input {} is {}; this executor computes {} over uint8 and int8 only.", node.label(), i, elementTypeName(t), node.opType));
  }
}

// One scale per tensor or per slice along an axis, never per block; the output type is the zero
// point's.
constexpr HandledValues kQuantizeHandles[] = {{"block_size", "0"}, {"output_dtype", "0"}};
constexpr HandledValues kDequantizeHandles[] = {{"block_size", "0"}};

}  // namespace

void addQuantizedOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"QuantizeLinear", {.kernel = quantizeLinearKernel, .handles = kQuantizeHandles}},
      {"DequantizeLinear", {.kernel = dequantizeLinearKernel, .handles = kDequantizeHandles}},
      {"DynamicQuantizeLinear", {dynamicQuantizeLinearKernel}},
      {"MatMulInteger", {matMulIntegerKernel, false, false, nullptr, false, checkEightBitInputs}},
      {"ConvInteger", {convIntegerKernel, false, false, nullptr, false, checkEightBitInputs}},
      {"QLinearMatMul", {qLinearMatMulKernel, false, false, nullptr, false, checkEightBitInputs}},
      {"QLinearConv", {qLinearConvKernel, false, false, nullptr, false, checkEightBitInputs}},
  });
}

}  // namespace platform::ml
