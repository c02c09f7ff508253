// DFT's axis in both of its forms, and front-end parameters that cannot make a filter bank.

#include <optional>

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

// x = [[1, 2], [3, 4]] as [1, 2, 2, 1]: along axis 1 the columns transform, along axis 2 the rows.
TEST(SignalOperatorsTest, DftTakesItsAxisAsAnAttributeBeforeSet20AndAsAnInputFrom20) {
  // Each case sets the axis by at most one route: the attribute under opset 17 or the third input
  // under opset 20, leaving it unset to test that form's default.
  struct Case {
    const char* name;
    int opset;
    std::optional<int64_t> attribute, input;
    std::vector<float> expected;
  };
  // The output is [1, 2, 2, 2] with real and imaginary parts last. Along axis 1, column [1, 3]
  // gives 4 and -2 and column [2, 4] gives 6 and -2. Along axis 2, row [1, 2] gives 3 and -1 and
  // row [3, 4] gives 7 and -1. Every imaginary part is 0.
  const std::vector<float> columns = {4, 0, 6, 0, -2, 0, -2, 0}, rows = {3, 0, -1, 0, 7, 0, -1, 0};
  // The opset 20 default of -2 counts from the end of the four dimensions and so reaches axis 2,
  // giving rows, unlike the attribute default of 1.
  const Case cases[] = {
      {"attribute default 1", 17, std::nullopt, std::nullopt, columns},
      {"attribute 2", 17, 2, std::nullopt, rows},
      {"input default -2", 20, std::nullopt, std::nullopt, rows},
      {"input 1", 20, std::nullopt, 1, columns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder net("Dft");
    net.opset(c.opset).input("x", ElementType::float32, {1, 2, 2, 1}).output("y", ElementType::float32, {1, 2, 2, 2});
    std::vector<std::string> inputs = {"x"};
    if (c.input) {
      net.initializer("axis", {ElementType::int64, {}, {static_cast<double>(*c.input)}});
      // The empty name leaves out the optional second input, so the axis lands in third position.
      inputs = {"x", "", "axis"};
    }
    std::vector<Attribute> attributes;
    if (c.attribute) attributes.emplace_back("axis", *c.attribute);
    net.node("DFT", inputs, {"y"}, attributes);
    ml::Tensor x(ml::ElementType::float32, {1, 2, 2, 1});
    for (int i = 0; i < 4; ++i) x.data<float>()[i] = static_cast<float>(i + 1);
    testsupport::TemporaryFolder folder;
    const auto y = ml::Graph::load(net.serialize(), folder.path())->run({{"x", x}}).at("y");
    // Checking the count first stops the loop below from reading past the end of y.
    ASSERT_EQ(y.count(), static_cast<int64_t>(c.expected.size()));
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(y.data<float>()[i], c.expected[i], 1e-6) << "element " << i;
  }
}

TEST(SignalOperatorsTest, MelWeightMatrixRefusesParametersThatCannotMakeAFilterBank) {
  struct Case {
    const char* name;
    double bins, dftLength, sampleRate, lower, upper;
    const char* message;
  };
  // Each case changes one value from 8 bins, 16 points, 8000 Hz and edges of 0 and 4000 Hz. The
  // last case asks for 20000 Hz, far above the 4000 Hz half of the sample rate.
  const Case cases[] = {
      {"no bins", 0, 16, 8000, 0, 4000, "cannot make 0 mel bins"},
      {"no points", 8, 0, 8000, 0, 4000, "over 0 points"},
      {"edges the wrong way round", 8, 16, 8000, 4000, 100, "has edges 4000 and 100 Hz"},
      {"an upper edge past the spectrum", 8, 16, 8000, 0, 20000, "puts a mel edge at bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder net("Mel");
    net.outputWithoutShape("w", ElementType::float32)
        .initializer("n", {ElementType::int64, {}, {c.bins}})
        .initializer("d", {ElementType::int64, {}, {c.dftLength}})
        .initializer("r", {ElementType::int64, {}, {c.sampleRate}})
        .initializer("lo", {ElementType::float32, {}, {c.lower}})
        .initializer("hi", {ElementType::float32, {}, {c.upper}})
        .node("MelWeightMatrix", {"n", "d", "r", "lo", "hi"}, {"w"})
        .named("mel");
    testsupport::TemporaryFolder folder;
    try {
      // All five inputs are initializers, so the run needs no feeds. The error may come from
      // loading or from running, since both sit inside the try.
      ml::Graph::load(net.serialize(), folder.path())->run({});
      ADD_FAILURE() << "ran";
    } catch (const MLModelError& e) {
      // The message must name the node set by named() as well as describe the bad value.
      EXPECT_THAT(e.description(), ::testing::HasSubstr("'mel'"));
      EXPECT_THAT(e.description(), ::testing::HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace platform
