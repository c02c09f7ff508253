// Conv over three spatial dimensions, checked against sums worked out by hand.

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

// Builds a float32 tensor of the shape and writes values into it in memory order. values must hold
// no more elements than the shape counts.
ml::Tensor floats(ml::Shape shape, const std::vector<double>& values) {
  ml::Tensor t(ml::ElementType::float32, std::move(shape));
  for (size_t i = 0; i < values.size(); ++i) t.data<float>()[i] = static_cast<float>(values[i]);
  return t;
}

// Reads every element back as a double in memory order, so whole outputs compare with EXPECT_EQ
// against exact integer sums.
std::vector<double> valuesOf(const ml::Tensor& t) {
  std::vector<double> out;
  for (int64_t i = 0; i < t.count(); ++i) out.push_back(t.data<float>()[i]);
  return out;
}

// Consecutive values, for example iota(3, 5) gives {5, 6, 7}.
std::vector<double> iota(int64_t count, double from = 0) {
  std::vector<double> v;
  for (int64_t i = 0; i < count; ++i) v.push_back(from + static_cast<double>(i));
  return v;
}

// Runs one Conv of x by w (weights as an initializer) and returns its output.
ml::Tensor convolve(const ml::Shape& xShape, const std::vector<double>& x, const ml::Shape& wShape, const std::vector<double>& w,
                    std::vector<Attribute> attributes) {
  // x is a graph input, w a constant initializer, and y has no declared shape, so the output's
  // shape is checked only from the run.
  ModelBuilder net("Conv");
  net.input("x", ElementType::float32, xShape)
      .outputWithoutShape("y", ElementType::float32)
      .initializer("w", {ElementType::float32, wShape, w})
      .node("Conv", {"x", "w"}, {"y"}, std::move(attributes));
  // The folder is passed as load's second argument and lives until the run in the same expression
  // has returned.
  testsupport::TemporaryFolder folder;
  return ml::Graph::load(net.serialize(), folder.path())->run({{"x", floats(xShape, x)}}).at("y");
}

TEST(ConvolutionTest, ThreeDimensionalConvolutionGivesTheSumsWorkedOutByHand) {
  struct Case {
    const char* name;
    ml::Shape xShape;
    std::vector<double> x;
    ml::Shape wShape;
    // Weights are laid out as filters, channels per group, depth, height, width. For example {2,
    // 2, 1, 1, 1} with {10, 100, 1, 2} makes filter 0 read {10, 100} and filter 1 read {1, 2},
    // giving 10*1+100*3 = 310 and 1*1+2*3 = 7.
    std::vector<double> w;
    std::vector<Attribute> attributes;
    // Each size follows (in + pads - dilation*(kernel-1) - 1) / stride + 1. For the padded corner
    // case this is (3+1-3)/2+1 = 1, and its single window covers 2x2x2 ones, hence 8.
    ml::Shape yShape;
    std::vector<double> y;
  };
  // Dilation 2 on depth {1, 2, 3} puts the taps at depths 0 and 2, so 1*1 + 3*10 = 31. SAME_UPPER
  // with a kernel of 2 over width 4 adds its one pad at the end: 1+2, 2+3, 3+4, 4+0.
  const Case cases[] = {
      {"kernel of ones counts the 2x2x2 window", {1, 1, 2, 3, 3}, std::vector<double>(18, 1), {1, 1, 2, 2, 2}, std::vector<double>(8, 1), {},
       {1, 1, 1, 2, 2}, {8, 8, 8, 8}},
      {"padded kernel of ones counts what lies inside", {1, 1, 2, 2, 2}, std::vector<double>(8, 1), {1, 1, 3, 3, 3}, std::vector<double>(27, 1),
       {Attribute("pads", std::vector<int64_t>{1, 1, 1, 1, 1, 1})}, {1, 1, 2, 2, 2}, {8, 8, 8, 8, 8, 8, 8, 8}},
      {"corner of a padded 3x3x3 cube", {1, 1, 3, 3, 3}, std::vector<double>(27, 1), {1, 1, 3, 3, 3}, std::vector<double>(27, 1),
       {Attribute("pads", std::vector<int64_t>{1, 1, 1, 0, 0, 0}), Attribute("strides", std::vector<int64_t>{2, 2, 2})},
       {1, 1, 1, 1, 1}, {8}},
      {"strides pick every other element", {1, 1, 3, 3, 3}, iota(27), {1, 1, 1, 1, 1}, {1},
       {Attribute("strides", std::vector<int64_t>{2, 2, 2})}, {1, 1, 2, 2, 2}, {0, 2, 6, 8, 18, 20, 24, 26}},
      {"pads in front of the depth only", {1, 1, 2, 1, 1}, {5, 7}, {1, 1, 2, 1, 1}, {1, 1},
       {Attribute("pads", std::vector<int64_t>{1, 0, 0, 0, 0, 0})}, {1, 1, 2, 1, 1}, {5, 12}},
      {"dilation skips the middle of the depth", {1, 1, 3, 1, 1}, {1, 2, 3}, {1, 1, 2, 1, 1}, {1, 10},
       {Attribute("dilations", std::vector<int64_t>{2, 1, 1})}, {1, 1, 1, 1, 1}, {31}},
      {"two groups keep their channels apart", {1, 2, 1, 1, 2}, {1, 2, 3, 4}, {2, 1, 1, 1, 1}, {10, 100},
       {Attribute("group", int64_t{2})}, {1, 2, 1, 1, 2}, {10, 20, 300, 400}},
      {"one group mixes the channels", {1, 2, 1, 1, 2}, {1, 2, 3, 4}, {2, 2, 1, 1, 1}, {10, 100, 1, 2},
       {}, {1, 2, 1, 1, 2}, {310, 420, 7, 10}},
      {"same upper padding keeps the size", {1, 1, 1, 1, 4}, {1, 2, 3, 4}, {1, 1, 1, 1, 2}, {1, 1},
       {Attribute("auto_pad", "SAME_UPPER")}, {1, 1, 1, 1, 4}, {3, 5, 7, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto y = convolve(c.xShape, c.x, c.wShape, c.w, c.attributes);
    EXPECT_EQ(y.shape(), c.yShape);
    EXPECT_EQ(valuesOf(y), c.y);
  }
}

// A kernel of depth 1 convolves each depth slice on its own: the 2-D result of that slice.
TEST(ConvolutionTest, KernelOfDepthOneGivesTheTwoDimensionalResultOfEachSlice) {
  const int64_t depth = 3, channels = 2, filters = 3;
  std::vector<double> x, w;
  // Small integers, -5 to 5 for x and -3 to 3 for w, keep every sum exact in float, so the 3-D and
  // 2-D results can be compared with EXPECT_EQ.
  for (int64_t i = 0; i < channels * depth * 5 * 5; ++i) x.push_back(static_cast<double>((i * 37) % 11) - 5);
  for (int64_t i = 0; i < filters * channels * 3 * 3; ++i) w.push_back(static_cast<double>((i * 13) % 7) - 3);
  // Pads list all begins, then all ends. Here that is depth 0/0, height 1/1 and width 0/2, with
  // stride 2 on height. The 2-D attributes are the same values with depth removed.
  const std::vector<Attribute> attributes3 = {Attribute("pads", std::vector<int64_t>{0, 1, 0, 0, 1, 2}),
                                              Attribute("strides", std::vector<int64_t>{1, 2, 1})};
  const std::vector<Attribute> attributes2 = {Attribute("pads", std::vector<int64_t>{1, 0, 1, 2}),
                                              Attribute("strides", std::vector<int64_t>{2, 1})};
  const auto y3 = convolve({1, channels, depth, 5, 5}, x, {filters, channels, 1, 3, 3}, w, attributes3);
  // Height (5+1+1-3)/2+1 = 3 and width (5+0+2-3)/1+1 = 5. Depth stays 3 because the kernel depth
  // and stride are 1.
  ASSERT_EQ(y3.shape(), (ml::Shape{1, filters, depth, 3, 5}));
  const auto all = valuesOf(y3);
  for (int64_t d = 0; d < depth; ++d) {
    SCOPED_TRACE(fmt::format("slice {}", d));
    std::vector<double> slice;
    for (int64_t ch = 0; ch < channels; ++ch) {
      // x is laid out [channel][depth][5][5], so slice d of channel ch starts at (ch*depth+d)*25.
      // Appending both channels gives a [1, channels, 5, 5] input.
      const auto begin = x.begin() + (ch * depth + d) * 25;
      slice.insert(slice.end(), begin, begin + 25);
    }
    // The same w is reused: a kernel of depth 1 has the same flat layout as the {filters,
    // channels, 3, 3} 2-D kernel.
    const auto y2 = valuesOf(convolve({1, channels, 5, 5}, slice, {filters, channels, 3, 3}, w, attributes2));
    ASSERT_EQ(y2.size(), static_cast<size_t>(filters * 15));
    for (int64_t f = 0; f < filters; ++f) {
      for (int64_t p = 0; p < 15; ++p) {
        // y3 is laid out [filter][depth][15 positions] and y2 is laid out [filter][15 positions].
        EXPECT_EQ(all[static_cast<size_t>((f * depth + d) * 15 + p)], y2[static_cast<size_t>(f * 15 + p)]) << "filter " << f << " position " << p;
      }
    }
  }
}

// From 3 inputs with stride 2 and a kernel of 3 a transposed convolution gives 7 outputs, 8 with the
// output padding a stride allows; more cannot come out of it, and neither can none.
TEST(ConvolutionTest, ConvTransposeRefusesAnOutputShapeItsInputCannotGive) {
  // Three inputs {1, 2, 3}, a kernel of three ones, stride 2. Input i adds to outputs 2i to 2i+2,
  // giving {1, 1, 1+2, 2, 2+3, 3, 3}.
  auto transposed = [](int64_t wanted) {
    ModelBuilder net("Transposed");
    net.input("x", ElementType::float32, {1, 1, 3})
        .outputWithoutShape("y", ElementType::float32)
        .initializer("w", {ElementType::float32, {1, 1, 3}, {1, 1, 1}})
        .node("ConvTranspose", {"x", "w"}, {"y"},
              {Attribute("strides", std::vector<int64_t>{2}), Attribute("output_shape", std::vector<int64_t>{wanted})})
        .named("up");
    testsupport::TemporaryFolder folder;
    return ml::Graph::load(net.serialize(), folder.path())->run({{"x", floats({1, 1, 3}, {1, 2, 3})}}).at("y");
  };
  for (int64_t wanted : {9, 0}) {
    SCOPED_TRACE(wanted);
    // The refusal may come at load or at run; the try covers both. Only MLModelError is caught.
    try {
      transposed(wanted);
      ADD_FAILURE() << "ran";
    } catch (const MLModelError& e) {
      EXPECT_THAT(e.description(), ::testing::HasSubstr("'up'"));
      EXPECT_THAT(e.description(), ::testing::HasSubstr(fmt::format("cannot give an output of {} from 3 inputs", wanted)));
    }
  }
  EXPECT_EQ(valuesOf(transposed(7)), (std::vector<double>{1, 1, 3, 2, 5, 3, 3}));
  // The eighth output lies past every input's reach and so stays 0.
  EXPECT_EQ(valuesOf(transposed(8)), (std::vector<double>{1, 1, 3, 2, 5, 3, 3, 0}));
}

}  // namespace
}  // namespace platform
