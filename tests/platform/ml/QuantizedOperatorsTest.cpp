// The quantized integer operators: exact integer products against loops over the quantized tensors,
// QLinearConv against its float route, rounding and saturation, and bad input.

#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

using testsupport::Attribute;
using testsupport::ElementType;
using testsupport::ModelBuilder;
using testsupport::TensorValue;
using ::testing::HasSubstr;

// Makes a tensor of `type` and `shape` and writes `values` in order, each cast to T; the loop runs
// over `values`, not over the tensor, so callers must pass no more values than the shape holds.
template <class T>
ml::Tensor tensorOf(ml::ElementType type, ml::Shape shape, const std::vector<double>& values) {
  ml::Tensor t(type, std::move(shape));
  for (size_t i = 0; i < values.size(); ++i) t.data<T>()[i] = static_cast<T>(values[i]);
  return t;
}

// A float32 tensor of `values`, used here for every float input.
ml::Tensor quantizedFloats(ml::Shape shape, const std::vector<double>& values) { return tensorOf<float>(ml::ElementType::float32, std::move(shape), values); }

// Any integer or float tensor as doubles.
std::vector<double> quantizedValuesOf(const ml::Tensor& t) {
  // Reads every element through doubleAt, so integer and float outputs alike compare exactly
  // against vectors of doubles such as the expectations below.
  std::vector<double> out;
  for (int64_t i = 0; i < t.count(); ++i) out.push_back(t.doubleAt(i));
  return out;
}

// Loads the serialized model with a temporary folder that exists only for the load and the run,
// then returns the outputs by name.
std::map<std::string, ml::Tensor> run(const ModelBuilder& builder, const std::map<std::string, ml::Tensor>& feeds) {
  testsupport::TemporaryFolder folder;
  return ml::Graph::load(builder.serialize(), folder.path())->run(feeds);
}

// Casts through int32_t, so it relies on the test-support element types and the runtime's sharing
// the same numbers.
ml::ElementType runtimeType(ElementType type) { return static_cast<ml::ElementType>(static_cast<int32_t>(type)); }

// A tensor of `type` holding `values`.
ml::Tensor integers(ElementType type, ml::Shape shape, const std::vector<double>& values) {
  // Only these four types get their own storage type; every other type is written as int32_t,
  // which matches only an int32 tensor.
  switch (type) {
    case ElementType::uint8: return tensorOf<uint8_t>(ml::ElementType::uint8, std::move(shape), values);
    case ElementType::int8: return tensorOf<int8_t>(ml::ElementType::int8, std::move(shape), values);
    case ElementType::int16: return tensorOf<int16_t>(ml::ElementType::int16, std::move(shape), values);
    case ElementType::uint16: return tensorOf<uint16_t>(ml::ElementType::uint16, std::move(shape), values);
    default: return tensorOf<int32_t>(runtimeType(type), std::move(shape), values);
  }
}

// Dynamic quantization of both operands, their exact integer product, and that product scaled back
// to float are checked against plain loops.
TEST(QuantizedOperatorsTest, DynamicQuantizationThenMatMulIntegerMatchesTheFloatProductWithinOneStepPerFactor) {
  constexpr int64_t m = 64, k = 128, n = 32;
  std::mt19937 random(57);
  // Both ranges hold zero and span about 5, so each scale is near 5/255 ≈ 0.0196 and the zero
  // points are not 0: about 3/0.0196 ≈ 153 for a and 1/0.0196 ≈ 51 for b.
  std::uniform_real_distribution<float> left(-3.0f, 2.0f), right(-1.0f, 4.0f);
  std::vector<double> a(m * k), b(k * n);
  for (auto& v : a) v = left(random);
  for (auto& v : b) v = right(random);
  ModelBuilder net("QuantizedProduct");
  net.input("a", ElementType::float32, {m, k})
      .input("b", ElementType::float32, {k, n})
      .output("qa", ElementType::uint8, {m, k})
      .output("sa", ElementType::float32, {})
      .output("za", ElementType::uint8, {})
      .output("qb", ElementType::uint8, {k, n})
      .output("sb", ElementType::float32, {})
      .output("zb", ElementType::uint8, {})
      .output("p", ElementType::int32, {m, n})
      .output("y", ElementType::float32, {m, n})
      .node("DynamicQuantizeLinear", {"a"}, {"qa", "sa", "za"})
      .node("DynamicQuantizeLinear", {"b"}, {"qb", "sb", "zb"})
      .node("MatMulInteger", {"qa", "qb", "za", "zb"}, {"p"})
      .node("Cast", {"p"}, {"pf"}, {Attribute("to", 1)})
      .node("Mul", {"pf", "sa"}, {"scaledOnce"})
      .node("Mul", {"scaledOnce", "sb"}, {"y"});
  auto out = run(net, {{"a", quantizedFloats({m, k}, a)}, {"b", quantizedFloats({k, n}, b)}});
  const uint8_t* qa = out.at("qa").data<uint8_t>();
  const uint8_t* qb = out.at("qb").data<uint8_t>();
  // Widened to int32 from uint8 so that subtracting them from a quantized value gives a signed
  // difference instead of wrapping.
  const int32_t za = out.at("za").data<uint8_t>()[0], zb = out.at("zb").data<uint8_t>()[0];
  const double sa = out.at("sa").data<float>()[0], sb = out.at("sb").data<float>()[0];
  ASSERT_GT(sa, 0);
  ASSERT_GT(sb, 0);
  const int32_t* p = out.at("p").data<int32_t>();
  const float* y = out.at("y").data<float>();
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      int64_t sum = 0;
      double exact = 0, bound = 0;
      for (int64_t q = 0; q < k; ++q) {
        // The integer product subtracts each zero point before multiplying, so `p` must match this
        // sum exactly.
        sum += (int64_t{qa[i * k + q]} - za) * (int64_t{qb[q * n + j]} - zb);
        exact += a[i * k + q] * b[q * n + j];
        // Each quantized value is within one scale step of its float, so a term's error is at most
        // |a|·sb + |b|·sa + sa·sb; the bound adds those over the k terms.
        bound += std::fabs(a[i * k + q]) * sb + std::fabs(b[q * n + j]) * sa + sa * sb;
      }
      ASSERT_EQ(p[i * n + j], sum) << "row " << i << " column " << j;
      ASSERT_LE(std::fabs(y[i * n + j] - exact), bound) << "row " << i << " column " << j;
    }
  }
}

// Every pairing of uint8 and int8 operands, with zero points at their extremes, is checked against
// a loop over the same values.
TEST(QuantizedOperatorsTest, MatMulIntegerComputesEveryMixOfUint8AndInt8WithPerRowAndPerColumnZeroPoints) {
  struct Case {
    ElementType a, b;
    std::vector<double> aZero, bZero;  // one per tensor, per row of A or per column of B
  };
  // The first four cases use one zero point per tensor; the last gives A three (one per row, m =
  // 3) and B four (one per column, n = 4).
  const Case cases[] = {
      {ElementType::uint8, ElementType::uint8, {128}, {3}},
      {ElementType::uint8, ElementType::int8, {200}, {-5}},
      {ElementType::int8, ElementType::uint8, {-128}, {255}},
      {ElementType::int8, ElementType::int8, {127}, {-128}},
      {ElementType::uint8, ElementType::int8, {0, 17, 255}, {-128, 0, 127, 5}},
  };
  constexpr int64_t m = 3, k = 5, n = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("A {} B {} zero points {} and {}", static_cast<int>(c.a), static_cast<int>(c.b), c.aZero.size(), c.bZero.size()));
    auto fill = [](ElementType type, int64_t count, int salt) {
      std::vector<double> v;
      const bool isSigned = type == ElementType::int8;
      // Since 97 is odd, i·97 mod 256 differs for every i below 256; int8 shifts the result into
      // [-128, 127]. Example: A's first element is (0 + 31) % 256 = 31, or 31 − 128 = −97 when A
      // is int8.
      for (int64_t i = 0; i < count; ++i) v.push_back(((i * 97 + salt * 31) % 256) - (isSigned ? 128 : 0));
      return v;
    };
    const auto a = fill(c.a, m * k, 1), b = fill(c.b, k * n, 2);
    // A count of 1 becomes a scalar initializer of shape {}; any other count becomes a 1-D tensor
    // of that length.
    const int64_t aZeros = static_cast<int64_t>(c.aZero.size()), bZeros = static_cast<int64_t>(c.bZero.size());
    ModelBuilder net("MatMulInteger");
    net.input("a", c.a, {m, k})
        .input("b", c.b, {k, n})
        .output("y", ElementType::int32, {m, n})
        .initializer("az", {c.a, aZeros == 1 ? std::vector<int64_t>{} : std::vector<int64_t>{aZeros}, c.aZero})
        .initializer("bz", {c.b, bZeros == 1 ? std::vector<int64_t>{} : std::vector<int64_t>{bZeros}, c.bZero})
        .node("MatMulInteger", {"a", "b", "az", "bz"}, {"y"});
    auto out = run(net, {{"a", integers(c.a, {m, k}, a)}, {"b", integers(c.b, {k, n}, b)}});
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        double sum = 0;
        for (int64_t q = 0; q < k; ++q) {
          // A scalar zero point is read at index 0; otherwise A's is read by row i and B's by
          // column j.
          sum += (a[i * k + q] - c.aZero[aZeros == 1 ? 0 : i]) * (b[q * n + j] - c.bZero[bZeros == 1 ? 0 : j]);
        }
        EXPECT_EQ(out.at("y").data<int32_t>()[i * n + j], sum) << "row " << i << " column " << j;
      }
    }
  }
}

// Products deeper than the block the float sums stay exact in, with the largest magnitudes.
TEST(QuantizedOperatorsTest, MatMulIntegerStaysExactOverLongSumsOfExtremeValues) {
  // No zero points are given, so the product is of the raw values.
  constexpr int64_t k = 1000;
  ModelBuilder net("Deep");
  net.input("a", ElementType::uint8, {1, k})
      .input("b", ElementType::int8, {k, 2})
      .output("y", ElementType::int32, {1, 2})
      .node("MatMulInteger", {"a", "b"}, {"y"});
  // Column 0 sums 255 × −128 = −32,640 a thousand times, giving −32,640,000: it fits int32, but it
  // is above 2^24, where float sums stop being exact.
  std::vector<double> a(k, 255), b;
  // Column 1 alternates −127 and 127 by row, so with k even the pairs cancel to 0.
  for (int64_t i = 0; i < k; ++i) b.insert(b.end(), {-128, i % 2 ? 127.0 : -127.0});
  auto out = run(net, {{"a", integers(ElementType::uint8, {1, k}, a)}, {"b", integers(ElementType::int8, {k, 2}, b)}});
  EXPECT_EQ(out.at("y").data<int32_t>()[0], -255 * 128 * k);
  EXPECT_EQ(out.at("y").data<int32_t>()[1], 0);
}

// QLinearConv with one weight scale and zero point per output filter must match dequantizing,
// convolving in float and quantizing again.
TEST(QuantizedOperatorsTest, QLinearConvWithPerChannelWeightScalesEqualsItsFloatRoute) {
  struct Case {
    const char* name;
    float xScale;
    std::vector<float> wScales;
    float yScale;
    double tolerance;  // output steps
  };
  // With power-of-two scales every dequantized product and sum is exact in float, so the two
  // routes must agree exactly; with arbitrary scales float rounding may move a result by one
  // output step.
  const Case cases[] = {
      {"powers of two: the float route is exact", 1.0f / 16, {1.0f / 32, 1.0f / 64, 1.0f / 8}, 8.0f, 0},
      {"arbitrary scales: the float route rounds its sums", 0.0137f, {0.021f, 0.0093f, 0.05f}, 0.9f, 1},
  };
  std::vector<double> x, w;
  // 50 input values for 1×2×5×5, all within uint8; the weights below are 54 values for 3×2×3×3,
  // shifted into int8.
  for (int i = 0; i < 2 * 5 * 5; ++i) x.push_back((i * 53) % 256);
  for (int i = 0; i < 3 * 2 * 3 * 3; ++i) w.push_back(((i * 29) % 256) - 128);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> scales = c.wScales;
    ModelBuilder net("QLinearConv");
    // Pads of 1 keep the 5×5 size under 3×3 filters; the weight DequantizeLinear uses axis 0 so
    // that its three scales and zero points apply per filter, as in QLinearConv.
    net.input("x", ElementType::uint8, {1, 2, 5, 5})
        .output("direct", ElementType::uint8, {1, 3, 5, 5})
        .output("viaFloat", ElementType::uint8, {1, 3, 5, 5})
        .initializer("w", {ElementType::int8, {3, 2, 3, 3}, w})
        .initializer("xs", {ElementType::float32, {}, {c.xScale}})
        .initializer("xz", {ElementType::uint8, {}, {131}})
        .initializer("ws", {ElementType::float32, {3}, {scales.begin(), scales.end()}})
        .initializer("wz", {ElementType::int8, {3}, {0, 3, -2}})
        .initializer("ys", {ElementType::float32, {}, {c.yScale}})
        .initializer("yz", {ElementType::uint8, {}, {120}})
        .node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz"}, {"direct"}, {Attribute("pads", std::vector<int64_t>{1, 1, 1, 1})})
        .node("DequantizeLinear", {"x", "xs", "xz"}, {"xf"})
        .node("DequantizeLinear", {"w", "ws", "wz"}, {"wf"}, {Attribute("axis", int64_t{0})})
        .node("Conv", {"xf", "wf"}, {"yf"}, {Attribute("pads", std::vector<int64_t>{1, 1, 1, 1})})
        .node("QuantizeLinear", {"yf", "ys", "yz"}, {"viaFloat"});
    auto out = run(net, {{"x", integers(ElementType::uint8, {1, 2, 5, 5}, x)}});
    const auto direct = quantizedValuesOf(out.at("direct")), viaFloat = quantizedValuesOf(out.at("viaFloat"));
    ASSERT_EQ(direct.size(), viaFloat.size());
    for (size_t i = 0; i < direct.size(); ++i) EXPECT_LE(std::fabs(direct[i] - viaFloat[i]), c.tolerance) << "element " << i;
    // Saturated everywhere would prove nothing.
    EXPECT_GT(std::count_if(direct.begin(), direct.end(), [](double v) { return v > 0 && v < 255; }), 20);
  }
}

// With a scale of 1, each output is the input rounded half to even, plus the zero point, then
// clamped to the output type.
TEST(QuantizedOperatorsTest, QuantizeLinearRoundsHalfToEvenAndSaturatesToItsOutputType) {
  // NaN has no integer and quantizes to the zero point; infinities saturate.
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> x = {0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 300, -300, 126.6, std::nan(""), inf, -inf};
  struct Case {
    ElementType type;
    double zero;
    std::vector<double> expected;
  };
  // Example for int16 with zero point −1: 1.5 rounds to 2, giving 1; −1.5 rounds to −2, giving −3;
  // 126.6 rounds to 127, giving 126; 300 fits and gives 299. In uint8, 300 clamps to 255, and in
  // uint16 it stays 300.
  const Case cases[] = {
      {ElementType::uint8, 0, {0, 2, 2, 0, 0, 0, 255, 0, 127, 0, 255, 0}},
      {ElementType::int8, 0, {0, 2, 2, 0, -2, -2, 127, -128, 127, 0, 127, -128}},
      {ElementType::int8, 10, {10, 12, 12, 10, 8, 8, 127, -128, 127, 10, 127, -128}},
      {ElementType::uint16, 0, {0, 2, 2, 0, 0, 0, 300, 0, 127, 0, 65535, 0}},
      {ElementType::int16, -1, {-1, 1, 1, -1, -3, -3, 299, -301, 126, -1, 32767, -32768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("type {} zero point {}", static_cast<int>(c.type), c.zero));
    ModelBuilder net("Quantize");
    net.input("x", ElementType::float32, {12})
        .output("y", c.type, {12})
        .initializer("s", {ElementType::float32, {}, {1}})
        .initializer("z", {c.type, {}, {c.zero}})
        .node("QuantizeLinear", {"x", "s", "z"}, {"y"});
    // The expected vectors hold the zero point where the input is NaN, so the whole vector
    // compares with ==.
    EXPECT_EQ(quantizedValuesOf(run(net, {{"x", quantizedFloats({12}, x)}}).at("y")), c.expected);
  }
}

// An all-zero input has a range of 0: its scale is 0, and dividing by it would make the zero point
// and every element undefined.
TEST(QuantizedOperatorsTest, DynamicQuantizeLinearOfAllZerosGivesZeros) {
  ModelBuilder net("Zeros");
  net.input("x", ElementType::float32, {4})
      .output("y", ElementType::uint8, {4})
      .output("s", ElementType::float32, {})
      .output("z", ElementType::uint8, {})
      .node("DynamicQuantizeLinear", {"x"}, {"y", "s", "z"});
  // Negative zero is included; the expected outputs treat it like zero.
  auto out = run(net, {{"x", quantizedFloats({4}, {0, 0, -0.0, 0})}});
  EXPECT_EQ(quantizedValuesOf(out.at("y")), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(out.at("s").data<float>()[0], 0.0f);
  EXPECT_EQ(out.at("z").data<uint8_t>()[0], 0);
}

// Each malformed model must fail at run time with a generic MLModelError whose description quotes
// the node name 'bad' and the case's own message.
TEST(QuantizedOperatorsTest, BadInputFailsNamingTheNode) {
  struct Case {
    const char* name;
    ModelBuilder net;
    std::map<std::string, ml::Tensor> feeds;
    const char* message;
  };
  // Separate scale and zero-point shapes let a case give them shapes that differ.
  auto quantize = [](std::vector<double> scales, std::vector<double> zeros, std::vector<int64_t> scaleDims, std::vector<int64_t> zeroDims) {
    ModelBuilder net("Quantize");
    net.input("x", ElementType::float32, {1, 3})
        .output("y", ElementType::uint8, {1, 3})
        .initializer("s", {ElementType::float32, scaleDims, scales})
        .initializer("z", {ElementType::uint8, zeroDims, zeros})
        .node("QuantizeLinear", {"x", "s", "z"}, {"y"})
        .named("bad");
    return net;
  };
  // Scales and zero points are 1-D of their own counts; with x of shape 1×3, two scales do not
  // match the 3 slices of the axis.
  auto dequantize = [](std::vector<double> scales, std::vector<double> zeros) {
    ModelBuilder net("Dequantize");
    net.input("x", ElementType::uint8, {1, 3})
        .output("y", ElementType::float32, {1, 3})
        .initializer("s", {ElementType::float32, {static_cast<int64_t>(scales.size())}, scales})
        .initializer("z", {ElementType::uint8, {static_cast<int64_t>(zeros.size())}, zeros})
        .node("DequantizeLinear", {"x", "s", "z"}, {"y"})
        .named("bad");
    return net;
  };
  // `az` gives A's zero points, which must number one or one per row of A.
  auto product = [](std::vector<int64_t> aDims, std::vector<int64_t> bDims, std::vector<double> aZeros) {
    ModelBuilder net("Product");
    net.input("a", ElementType::uint8, aDims)
        .input("b", ElementType::uint8, bDims)
        .output("y", ElementType::int32, {-1, -1})
        .initializer("az", {ElementType::uint8, {static_cast<int64_t>(aZeros.size())}, aZeros})
        .node("MatMulInteger", {"a", "b", "az"}, {"y"})
        .named("bad");
    return net;
  };
  // Two input zero points for a single-channel input, where only one is accepted.
  ModelBuilder convZeros("ConvInteger");
  convZeros.input("x", ElementType::uint8, {1, 1, 3, 3})
      .output("y", ElementType::int32, {1, 1, 2, 2})
      .initializer("w", {ElementType::uint8, {1, 1, 2, 2}, {1, 1, 1, 1}})
      .initializer("xz", {ElementType::uint8, {2}, {1, 2}})
      .node("ConvInteger", {"x", "w", "xz"}, {"y"})
      .named("bad");
  // Two filters with two weight scales but three weight zero points; `s` and `z` serve as the
  // scale and zero point of both x and y.
  ModelBuilder qconv("QLinearConv");
  qconv.input("x", ElementType::uint8, {1, 1, 3, 3})
      .output("y", ElementType::uint8, {1, 2, 2, 2})
      .initializer("w", {ElementType::uint8, {2, 1, 2, 2}, {1, 1, 1, 1, 2, 2, 2, 2}})
      .initializer("s", {ElementType::float32, {}, {1}})
      .initializer("ws", {ElementType::float32, {2}, {1, 1}})
      .initializer("wz", {ElementType::uint8, {3}, {0, 0, 0}})
      .initializer("z", {ElementType::uint8, {}, {0}})
      .node("QLinearConv", {"x", "s", "z", "w", "ws", "wz", "s", "z"}, {"y"})
      .named("bad");
  // Feeds shared by several cases; each case holds its own copy in its map.
  const ml::Tensor x13 = quantizedFloats({1, 3}, {1, 2, 3});
  const ml::Tensor u13 = integers(ElementType::uint8, {1, 3}, {1, 2, 3});
  const ml::Tensor u33 = integers(ElementType::uint8, {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  Case cases[] = {
      {"zero scale", quantize({0}, {0}, {}, {}), {{"x", x13}}, "scale of 0"},
      {"zero scale among per-axis scales", quantize({1, 0, 1}, {0, 0, 0}, {3}, {3}), {{"x", x13}}, "scale of 0"},
      {"zero points unlike the scales", quantize({1, 1, 1}, {0, 0}, {3}, {2}), {{"x", x13}}, "zero points of shape [2]"},
      {"scales unlike the axis", dequantize({1, 1}, {0, 0}), {{"x", u13}}, "2 scales for 3 slices"},
      {"dequantize zero points unlike the scales", dequantize({1, 1, 1}, {0}), {{"x", u13}}, "zero points of shape [1]"},
      {"operands that do not multiply", product({2, 3}, {4, 2}, {0}),
       {{"a", integers(ElementType::uint8, {2, 3}, {1, 2, 3, 4, 5, 6})}, {"b", integers(ElementType::uint8, {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8})}},
       "cannot multiply"},
      {"zero points of A neither one nor one per row", product({2, 3}, {3, 1}, {1, 2, 3}),
       {{"a", integers(ElementType::uint8, {2, 3}, {1, 2, 3, 4, 5, 6})}, {"b", integers(ElementType::uint8, {3, 1}, {1, 2, 3})}},
       "3 zero points of A for 2 lines"},
      {"input zero point per element", std::move(convZeros), {{"x", u33}}, "one input zero point"},
      {"weight zero points unlike the filters", std::move(qconv), {{"x", u33}}, "weight zero points of shape [3]"},
  };
  // By reference because the builders in `cases` were moved in and are not copied again.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(c.net, c.feeds);
      // Reached only when the run returns normally, which fails the case.
      ADD_FAILURE() << "no error";
    } catch (const MLModelError& e) {
      EXPECT_EQ(e.errorCode(), MLModelError::Code::generic);
      EXPECT_THAT(e.description(), HasSubstr("'bad'"));
      EXPECT_THAT(e.description(), HasSubstr(c.message));
    }
  }
}

// Integer products with operand types other than those tested above must be refused when the model
// loads, not when it runs.
TEST(QuantizedOperatorsTest, IntegerProductsOfOtherIntegerTypesAreRefusedAtLoad) {
  struct Case {
    const char* op;
    ElementType a, b;
  };
  const Case cases[] = {
      {"MatMulInteger", ElementType::int16, ElementType::uint8},
      {"MatMulInteger", ElementType::uint8, ElementType::int32},
      {"ConvInteger", ElementType::uint16, ElementType::uint8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ModelBuilder net("Wide");
    // Rank-4 operands let one builder serve both MatMulInteger and ConvInteger; the output's
    // dimensions are left unknown.
    net.input("a", c.a, {1, 1, 2, 2})
        .input("b", c.b, {1, 1, 2, 2})
        .output("y", ElementType::int32, {-1, -1, -1, -1})
        .node(c.op, {"a", "b"}, {"y"})
        .named("wide");
    testsupport::TemporaryFolder folder;
    try {
      // Only the load is attempted, so a refusal that came later, at run time, would fail the
      // case.
      ml::Graph::load(net.serialize(), folder.path());
      ADD_FAILURE() << "loaded";
    } catch (const MLModelError& e) {
      // This code differs from the generic code of the run-time refusals above.
      EXPECT_EQ(e.errorCode(), MLModelError::Code::unsupportedElementType);
      EXPECT_THAT(e.description(), HasSubstr("'wide'"));
    }
  }
}

}  // namespace
}  // namespace platform
