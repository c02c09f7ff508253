// Networks whose nodes the loader folds into single passes against the same networks loaded with
// every fold off, on inputs that hold NaN, infinities and denormal numbers; and the chains the loader
// must keep apart.

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/RuntimeBenchmarkNetworks.h"

namespace platform {
namespace {

using testsupport::ElementType;
using testsupport::ModelBuilder;
using testsupport::TensorValue;

// Deterministic for a given seed; values lie in [-1, 1). Empty dims give one element, a rank-0
// constant.
TensorValue randomConstant(std::vector<int64_t> dims, unsigned seed) {
  int64_t count = 1;
  for (int64_t d : dims) count *= d;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<double> values(static_cast<size_t>(count));
  for (double& v : values) v = uniform(random);
  return {ElementType::float32, std::move(dims), std::move(values)};
}

// Uniform values with NaN, both infinities, denormal numbers and values that saturate the sigmoid
// at the front.
ml::Tensor inputWithSpecialValues(const ml::Shape& shape, unsigned seed) {
  ml::Tensor t(ml::ElementType::float32, shape);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-3, 3);
  for (int64_t i = 0; i < t.count(); ++i) t.data<float>()[i] = uniform(random);
  // denorm_min times 1000 is about 1.4e-42, still below the smallest normal float.
  const float denormal = std::numeric_limits<float>::denorm_min() * 1000;
  const float specials[] = {NAN, INFINITY, -INFINITY, denormal, -denormal, 100.0f, -100.0f};
  // Only the first elements are overwritten; a tensor with fewer than seven elements gets just the
  // first specials.
  for (size_t i = 0; i < std::size(specials) && static_cast<int64_t>(i) < t.count(); ++i) t.data<float>()[i] = specials[i];
  return t;
}

// Equal within the conformance tolerance, NaN where the other is NaN, the same infinities.
void expectSameValues(const ml::Tensor& actual, const ml::Tensor& expected) {
  ASSERT_EQ(actual.shape(), expected.shape());
  for (int64_t i = 0; i < expected.count(); ++i) {
    const float a = actual.data<float>()[i], e = expected.data<float>()[i];
    // A NaN in actual where expected is finite still fails, since EXPECT_NEAR rejects NaN
    // differences.
    if (std::isnan(e) || std::isinf(e)) {
      EXPECT_TRUE(std::isnan(e) ? std::isnan(a) : a == e) << "element " << i << ": " << a << " for " << e;
    } else {
      // For example, e = 2 allows |a - e| up to 2.1e-4; near zero the 1e-5 floor applies.
      EXPECT_NEAR(a, e, 1e-4 * std::abs(e) + 1e-5) << "element " << i;
    }
  }
}

// The same builder is loaded once with folding on and once with it off, so the two graphs differ
// only in fusion.
std::shared_ptr<const ml::Graph> load(const ModelBuilder& builder, bool fuse) {
  ml::GraphLoadOptions options;
  options.fuseNodes = fuse;
  return ml::Graph::load(builder.serialize(), {}, options);
}

struct FusionCase {
  const char* name;
  ml::Shape x;
  // Adds constants and nodes reading "x" and writing "y".
  std::function<void(ModelBuilder&)> build;
  // Compared as a whole vector, so the order of operators matters as well as their count.
  std::vector<std::string> folded;  // the nodes that run once the loader folded what it could
};

// With a kernel of 3, one pad on each side keeps the length at 11.
const std::vector<int64_t> kPads1 = {1, 1};

// Cases up to "residual then Relu" expect chains to collapse; the later ones list every node the
// loader must leave in place.
const std::vector<FusionCase> kCases = {
    {"product and bias", {5, 7}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({7, 6}, 1)).initializer("b", randomConstant({6}, 2));
       b.node("MatMul", {"x", "w"}, {"p"}).node("Add", {"p", "b"}, {"y"});
     }, {"MatMul"}},
    {"bias added from the left", {5, 7}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({7, 6}, 1)).initializer("b", randomConstant({6}, 2));
       b.node("MatMul", {"x", "w"}, {"p"}).node("Add", {"b", "p"}, {"y"});
     }, {"MatMul"}},
    {"product, bias and Relu", {5, 7}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({7, 6}, 1)).initializer("b", randomConstant({6}, 2));
       b.node("MatMul", {"x", "w"}, {"p"}).node("Add", {"p", "b"}, {"s"}).node("Relu", {"s"}, {"y"});
     }, {"MatMul"}},
    {"batched product, bias and Swish", {2, 5, 7}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({7, 6}, 1)).initializer("b", randomConstant({6}, 2));
       b.node("MatMul", {"x", "w"}, {"p"}).node("Add", {"p", "b"}, {"s"}).node("Sigmoid", {"s"}, {"g"}).node("Mul", {"g", "s"}, {"y"});
     }, {"MatMul"}},
    {"one row, bias", {1, 9}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({9, 4}, 1)).initializer("b", randomConstant({4}, 2));
       b.node("MatMul", {"x", "w"}, {"p"}).node("Add", {"p", "b"}, {"y"});
     }, {"MatMul"}},
    {"Gemm and bias", {5, 7}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({6, 7}, 1)).initializer("b", randomConstant({6}, 2));
       // transB takes w as 6x7, and alpha 0.5 must survive the fold into the Gemm.
       b.node("Gemm", {"x", "w"}, {"p"}, {{"transB", int64_t{1}}, {"alpha", 0.5f}}).node("Add", {"p", "b"}, {"y"});
     }, {"Gemm"}},
    {"Swish of an input", {3, 11}, [](ModelBuilder& b) {
       b.node("Sigmoid", {"x"}, {"g"}).node("Mul", {"x", "g"}, {"y"});
     }, {"Swish"}},
    {"gated linear unit over channels", {2, 6, 5}, [](ModelBuilder& b) {
       // The 6 channels split into halves of 3; the second half, through Sigmoid, gates the first.
       b.node("Split", {"x"}, {"a", "gate"}, {{"axis", int64_t{1}}}).node("Sigmoid", {"gate"}, {"g"}).node("Mul", {"a", "g"}, {"y"});
     }, {"GatedLinear"}},
    {"gated linear unit over the last axis", {3, 8}, [](ModelBuilder& b) {
       // Axis -1 splits the 8 columns into 4 and 4, and the Mul takes its operands in the opposite
       // order.
       b.node("Split", {"x"}, {"a", "gate"}, {{"axis", int64_t{-1}}}).node("Sigmoid", {"gate"}, {"g"}).node("Mul", {"g", "a"}, {"y"});
     }, {"GatedLinear"}},
    {"convolution, scale and shift", {1, 3, 11}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({4, 3, 3}, 1)).initializer("b", randomConstant({4}, 2));
       b.initializer("s", randomConstant({1, 4, 1}, 3)).initializer("t", randomConstant({1, 4, 1}, 4));
       b.node("Conv", {"x", "w", "b"}, {"c"}, {{"pads", kPads1}}).node("Mul", {"c", "s"}, {"m"}).node("Add", {"m", "t"}, {"y"});
     }, {"Conv"}},
    {"depthwise convolution, scale, shift and Swish", {2, 4, 10}, [](ModelBuilder& b) {
       // Group 4 equals the 4 channels, so each channel has its own kernel of 5; pads of 2 keep
       // the length at 10, and s and t of shape {4, 1} broadcast one value per channel.
       b.initializer("w", randomConstant({4, 1, 5}, 1)).initializer("s", randomConstant({4, 1}, 3)).initializer("t", randomConstant({4, 1}, 4));
       b.node("Conv", {"x", "w"}, {"c"}, {{"group", int64_t{4}}, {"pads", std::vector<int64_t>{2, 2}}})
           .node("Mul", {"s", "c"}, {"m"})
           .node("Add", {"t", "m"}, {"h"})
           .node("Sigmoid", {"h"}, {"g"})
           .node("Mul", {"h", "g"}, {"y"});
     }, {"Conv"}},
    {"pointwise convolution and bias", {1, 6, 9}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({5, 6, 1}, 1)).initializer("b", randomConstant({5}, 2));
       // No chain follows the Conv, so the expected list is the node itself.
       b.node("Conv", {"x", "w", "b"}, {"y"});
     }, {"Conv"}},
    {"product, scale and shift", {4, 7}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({7, 5}, 1)).initializer("s", randomConstant({5}, 3)).initializer("t", randomConstant({5}, 4));
       b.node("MatMul", {"x", "w"}, {"p"}).node("Mul", {"p", "s"}, {"m"}).node("Add", {"m", "t"}, {"y"});
     }, {"MatMul"}},
    {"scale and shift of an input", {2, 3, 4}, [](ModelBuilder& b) {
       b.initializer("s", randomConstant({3, 1}, 3)).initializer("t", randomConstant({3, 1}, 4));
       // s and t of shape {3, 1} broadcast over the (2, 3, 4) input, one value per middle index.
       b.node("Mul", {"x", "s"}, {"m"}).node("Add", {"m", "t"}, {"y"});
     }, {"ScaleShift"}},
    {"product, bias, halving and residual", {4, 7}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({7, 7}, 1)).initializer("b", randomConstant({7}, 2)).initializer("half", {ElementType::float32, {}, {0.5}});
       // The 7x7 weight keeps p at x's shape (4, 7), so x can be added as a residual; half is a
       // rank-0 scalar.
       b.node("MatMul", {"x", "w"}, {"p"}).node("Add", {"p", "b"}, {"s"}).node("Mul", {"half", "s"}, {"m"}).node("Add", {"x", "m"}, {"y"});
     }, {"MatMul"}},
    {"scaled scores of two activations", {2, 5, 6}, [](ModelBuilder& b) {
       // Despite its name, perm is a scalar constant 0.375 used as the scale.
       b.initializer("perm", {ElementType::float32, {}, {0.375}});
       // Multiplying (2, 5, 6) by its transpose (2, 6, 5) gives (2, 5, 5); the Transpose stays,
       // the scale goes into the MatMul.
       b.node("Transpose", {"x"}, {"t"}, {{"perm", std::vector<int64_t>{0, 2, 1}}})
           .node("MatMul", {"x", "t"}, {"p"})
           .node("Mul", {"p", "perm"}, {"y"});
     }, {"Transpose", "MatMul"}},
    {"residual that broadcasts over the product", {1, 7}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({7, 7}, 1)).initializer("ones", randomConstant({3, 1}, 2));
       // r is (3, 7) while p is (1, 7), so y is larger than the product; the expected list still
       // shows the Add absorbed.
       b.node("Mul", {"x", "ones"}, {"r"}).node("MatMul", {"x", "w"}, {"p"}).node("Add", {"p", "r"}, {"y"});
     }, {"Mul", "MatMul"}},
    {"residual then Relu", {3, 7}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({7, 7}, 1));
       b.node("MatMul", {"x", "w"}, {"p"}).node("Add", {"p", "x"}, {"s"}).node("Relu", {"s"}, {"y"});
     }, {"MatMul"}},
    // Kept apart: a shift that is not constant, a sigmoid read twice, a gate taken from the first
    // half, a product by a vector.
    {"scale, then a sum with the input", {2, 5}, [](ModelBuilder& b) {
       b.initializer("s", randomConstant({5}, 3));
       // The shift is x itself, not a constant, so the Mul and Add stay apart.
       b.node("Mul", {"x", "s"}, {"m"}).node("Add", {"m", "x"}, {"y"});
     }, {"Mul", "Add"}},
    {"sigmoid read twice", {3, 4}, [](ModelBuilder& b) {
       // g is read by both Mul and Add, so the Sigmoid cannot be absorbed.
       b.node("Sigmoid", {"x"}, {"g"}).node("Mul", {"x", "g"}, {"m"}).node("Add", {"m", "g"}, {"y"});
     }, {"Sigmoid", "Mul", "Add"}},
    {"gate from the first half", {2, 6}, [](ModelBuilder& b) {
       b.node("Split", {"x"}, {"gate", "a"}, {{"axis", int64_t{1}}}).node("Sigmoid", {"gate"}, {"g"}).node("Mul", {"a", "g"}, {"y"});
     }, {"Split", "Sigmoid", "Mul"}},
    {"product by a vector", {5, 7}, [](ModelBuilder& b) {
       // A rank-1 weight turns the (5, 7) input into a (5) result.
       b.initializer("w", randomConstant({7}, 1)).initializer("b", randomConstant({5}, 2));
       b.node("MatMul", {"x", "w"}, {"p"}).node("Add", {"p", "b"}, {"y"});
     }, {"MatMul", "Add"}},
    // Kept apart: a residual made after the product, a scale that is not a scalar of rank 0, a zero
    // scale (BLAS would skip the products whose NaN and infinities the Mul passes on).
    {"residual made after the product", {3, 7}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({7, 7}, 1));
       // r's Sigmoid comes after the MatMul in node order, and the expected list keeps that order.
       b.node("MatMul", {"x", "w"}, {"p"}).node("Sigmoid", {"x"}, {"r"}).node("Add", {"r", "p"}, {"y"});
     }, {"MatMul", "Sigmoid", "Add"}},
    {"scale of rank 1", {3, 7}, [](ModelBuilder& b) {
       // s has shape {1}, rank 1 rather than rank 0, which is enough to keep the Mul apart.
       b.initializer("w", randomConstant({7, 7}, 1)).initializer("s", {ElementType::float32, {1}, {0.5}});
       b.node("MatMul", {"x", "w"}, {"p"}).node("Mul", {"p", "s"}, {"y"});
     }, {"MatMul", "Mul"}},
    {"zero scale", {3, 7}, [](ModelBuilder& b) {
       b.initializer("w", randomConstant({7, 7}, 1)).initializer("zero", {ElementType::float32, {}, {0.0}});
       b.node("MatMul", {"x", "w"}, {"p"}).node("Mul", {"p", "zero"}, {"y"});
     }, {"MatMul", "Mul"}},
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const FusionCase& c, std::ostream* out) { *out << c.name; }

class FusionTest : public testing::TestWithParam<FusionCase> {};

TEST_P(FusionTest, FoldedNetworkGivesTheValuesOfTheNodesApart) {
  const FusionCase& c = GetParam();
  ModelBuilder builder("Fusion");
  builder.input("x", ElementType::float32, c.x).outputWithoutShape("y", ElementType::float32);
  c.build(builder);
  const auto folded = load(builder, true);
  const auto apart = load(builder, false);
  // Runs before the values are compared, so a changed fold shows up even when the results agree.
  EXPECT_EQ(folded->nodeOperators(), c.folded);
  // Both graphs receive the same tensor, so any difference comes from folding.
  const ml::Tensor x = inputWithSpecialValues(c.x, 5);
  expectSameValues(folded->run({{"x", x}}).at("y"), apart->run({{"x", x}}).at("y"));
}

// Builds gtest-legal names: "product and bias" becomes "ProductAndBias" by dropping
// non-alphanumeric characters and capitalising the letter after each.
INSTANTIATE_TEST_SUITE_P(Chains, FusionTest, testing::ValuesIn(kCases), [](const testing::TestParamInfo<FusionCase>& info) {
  std::string name;
  bool upper = true;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    upper = false;
  }
  return name;
});

// Float16 values are rounded after every node, so only the exact Relu fold applies to them.
TEST(FusionLimitsTest, HalfFloatNetworkKeepsItsRoundingSteps) {
  ModelBuilder builder("Half");
  builder.input("x", ElementType::float16, {2, 3}).outputWithoutShape("y", ElementType::float16);
  builder.initializer("w", {ElementType::float16, {3, 4}, std::vector<double>(12, 0.3)})
      .initializer("b", {ElementType::float16, {4}, {0.1, -0.2, 0.3, -5.0}})
      .node("MatMul", {"x", "w"}, {"p"})
      .node("Add", {"p", "b"}, {"s"})
      .node("Relu", {"s"}, {"y"});
  // The Relu is the only node absorbed, so the Add after the MatMul stays.
  EXPECT_EQ(load(builder, true)->nodeOperators(), (std::vector<std::string>{"MatMul", "Add"}));
  EXPECT_EQ(load(builder, false)->nodeOperators(), (std::vector<std::string>{"MatMul", "Add", "Relu"}));
}

TEST(FusionLimitsTest, FoldedNodeNamesItselfInItsErrors) {
  ModelBuilder builder("Misfit");
  builder.input("x", ElementType::int64, {2, 4}).outputWithoutShape("y", ElementType::int64);
  // named applies to the Mul, and the folded node carries that name.
  builder.node("Sigmoid", {"x"}, {"g"}).node("Mul", {"x", "g"}, {"y"}).named("gate");
  ml::Tensor x(ml::ElementType::int64, {2, 4});
  try {
    // The error comes at run time, not at load, since the unsupported type is met when the node
    // runs.
    load(builder, true)->run({{"x", x}});
    ADD_FAILURE() << "no error";
  } catch (const MLModelError& e) {
    // Only MLModelError is caught; any other exception propagates and fails the test through
    // gtest.
    EXPECT_NE(e.description().find("Swish 'gate': does not handle INT64 tensors"), std::string::npos) << e.description();
  }
}

TEST(ConformerLayerTest, FoldedLayerGivesTheValuesOfTheLayerWithEveryFoldOff) {
  namespace networks = testsupport::RuntimeBenchmarkNetworks;
  const ModelBuilder builder = networks::conformerLayer();
  const auto folded = load(builder, true);
  const auto apart = load(builder, false);
  const auto operators = folded->nodeOperators();
  // Folding must shrink the layer by at least one node.
  EXPECT_LT(operators.size(), apart->nodeOperators().size());
  EXPECT_EQ(std::count(operators.begin(), operators.end(), "GatedLinear"), 1);
  // No Sigmoid left means each one was absorbed into a fused node.
  EXPECT_EQ(std::count(operators.begin(), operators.end(), "Sigmoid"), 0);
  // Attention spreads a NaN over every frame: the special values are the small cases' business.
  ml::Tensor x(ml::ElementType::float32, {1, networks::kConformerFrames, networks::kConformerWidth});
  std::mt19937 random(9);
  std::uniform_real_distribution<float> uniform(-1, 1);
  // Seed 9 keeps the input the same from run to run.
  for (int64_t i = 0; i < x.count(); ++i) x.data<float>()[i] = uniform(random);
  expectSameValues(folded->run({{"x", x}}).at("y"), apart->run({{"x", x}}).at("y"));
}

}  // namespace
}  // namespace platform
