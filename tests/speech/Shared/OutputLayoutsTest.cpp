// The layouts a read takes when an exported network adds, leaves out or moves axes of extent 1, and
// the ones it still refuses: a transposed output, a batch of more than 1, a row of more than one
// axis, too few state values.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Shared/LogitsArgmax.h"
#include "speech/Shared/ModelOutputReads.h"
#include "tests/support/MultiArrays.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

std::shared_ptr<MLMultiArray> floats(const Shape& shape) {
  return std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
}

TEST(OutputLayoutsTest, AxesOfOneAsideTheLayoutReadsTheSameElements) {
  struct Case {
    const char* name;
    OutputRead read;
    std::initializer_list<std::int64_t> layout;
    Shape shape;
    Shape expectedShape;  // empty: refused
  };
  const Case cases[] = {
      {"ExactLayout", OutputRead::linear, {1, kAnyExtent, 560}, {1, 7, 560}, {1, 7, 560}},
      {"TrailingAxisOfOne", OutputRead::linear, {1, kAnyExtent, 560}, {1, 7, 560, 1}, {1, 7, 560}},
      {"LeadingAxisOfOne", OutputRead::linear, {1, kAnyExtent, 4}, {1, 1, 7, 4}, {1, 7, 4}},
      {"LeadingOneDropped", OutputRead::linear, {1, kAnyExtent, 560}, {7, 560}, {1, 7, 560}},
      {"OneInTheMiddle", OutputRead::linear, {1, kAnyExtent, 560}, {7, 1, 560}, {1, 7, 560}},
      {"OneFrameLeadingOneDropped", OutputRead::linear, {1, kAnyExtent, 560}, {1, 560}, {1, 1, 560}},
      {"TransposedIsRefused", OutputRead::linear, {1, kAnyExtent, 560}, {1, 560, 7}, {}},
      {"WiderRowIsRefused", OutputRead::linear, {1, kAnyExtent, 560}, {1, 7, 561, 1}, {}},
      {"BatchOfTwoIsRefused", OutputRead::linear, {1, kAnyExtent, 560}, {2, 7, 560}, {}},
      {"StridedTrailingOne", OutputRead::strided, {1, 0, 0}, {1, 1024, 188, 1}, {1, 1024, 188}},
      {"StridedLeadingOneDropped", OutputRead::strided, {1, 0, 0}, {1024, 188}, {1, 1024, 188}},
      {"StridedOneFrameLeadingOneDropped", OutputRead::strided, {1, 0, 0}, {1024, 1}, {1, 1024, 1}},
      // A layout axis asking more than 1 cannot be left out: [1024] alone says nothing of frames.
      {"StridedMissingAxisIsRefused", OutputRead::strided, {1, 0, 0}, {1024}, {}},
      // A time-major export holds the bytes of a batch-major one: its frames, not one frame.
      {"StridedTimeMajor", OutputRead::strided, {1, 0, 1}, {304, 1, 64}, {1, 304, 64}},
      {"StridedTimeMajorWithAxisOfOne", OutputRead::strided, {1, 0, 1}, {304, 1, 1, 64}, {1, 304, 64}},
      {"LinearTimeMajor", OutputRead::linear, {1, kAnyExtent, 7}, {589, 1, 7}, {1, 589, 7}},
      // A batch of 1 takes extent 1 only, at the layout's own rank too.
      {"StridedBatchOfTwoIsRefused", OutputRead::strided, {1, 0, 1}, {2, 3, 4}, {}},
      {"StridedTooFewPositionsIsRefused", OutputRead::strided, {1200}, {1, 1, 1, 1199}, {}},
      {"StridedPositionsBehindOnes", OutputRead::strided, {1200}, {1, 1, 1, 1200}, {1200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto array = floats(c.shape);
    if (c.expectedShape.empty()) {
      EXPECT_THROW((void)checkOutputShape(*array, "x", kFloatOutputTypes, c.read, c.layout, refuse), std::runtime_error);
      continue;
    }
    const auto axes = checkOutputShape(*array, "x", kFloatOutputTypes, c.read, c.layout, refuse);
    EXPECT_EQ(axes.shape, c.expectedShape);
    // Every element reached through the axes is the one at the same place of the output itself.
    ASSERT_EQ(axes.strides.size(), axes.shape.size());
    std::int64_t last = 0;
    for (std::size_t axis = 0; axis < axes.shape.size(); ++axis) last += (axes.shape[axis] - 1) * axes.strides[axis];
    EXPECT_EQ(last, array->count() - 1);
  }
}

// However axes of 1 surround an output's frames and scores, an engine's check and the argmax that
// reads after it place it alike: as many frames, each row its own.
TEST(OutputLayoutsTest, TheArgmaxReadsTheFramesTheCheckCounts) {
  constexpr std::int64_t kWidth = 4;
  for (const std::int64_t frames : {1, 3}) {
    // Row t peaks at (t + 1) mod the width, whatever axes hold the rows.
    std::vector<double> values(static_cast<std::size_t>(frames * kWidth), 0.0);
    std::vector<int> peaks;
    for (std::int64_t t = 0; t < frames; ++t) {
      peaks.push_back(static_cast<int>((t + 1) % kWidth));
      values[static_cast<std::size_t>(t * kWidth + peaks.back())] = 1.0;
    }
    // Up to three axes of 1 before the frames, between them and the scores, and after.
    for (int before = 0; before <= 3; ++before) {
      for (int between = 0; before + between <= 3; ++between) {
        for (int after = 0; before + between + after <= 3; ++after) {
          Shape shape(static_cast<std::size_t>(before), 1);
          shape.push_back(frames);
          shape.insert(shape.end(), static_cast<std::size_t>(between), 1);
          shape.push_back(kWidth);
          shape.insert(shape.end(), static_cast<std::size_t>(after), 1);
          SCOPED_TRACE(testing::PrintToString(shape));
          const auto array = testsupport::makeArray(shape, values);
          const auto axes =
              checkScoreRows(*array, "logits", kFloatOutputTypes, OutputRead::strided, {{1, 0, kScoreRow}}, kWidth, refuse);
          EXPECT_EQ(axes.shape, (Shape{1, frames, kWidth}));
          EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, axes, 100, "logits", refuse), peaks);
          // [1, 4, 1] at the layout's rank is four frames of one score to a read that does not
          // know its rows' width.
          if (shape == Shape{1, 4, 1}) continue;
          EXPECT_EQ(LogitsArgmax::placement(*array).shape, axes.shape);
          EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 100, "logits", refuse), peaks);
        }
      }
    }
  }
}

// A row of scores narrower than the ids, as the rows of swapped axes are, is refused naming both
// widths; a read of exact rows refuses a wider one too.
TEST(OutputLayoutsTest, ScoreRowsHoldEveryId) {
  struct Case {
    const char* name;
    OutputRead read;
    Shape shape;
    const char* message;  // empty: read
  };
  const Case cases[] = {
      {"Rows", OutputRead::strided, {1, 3, 64}, ""},
      {"WiderRowsOfAStridedRead", OutputRead::strided, {1, 3, 65}, ""},
      {"SwappedAxes", OutputRead::strided, {1, 64, 3},
       "Model output \"logits\" holds rows of 3 scores; the read needs 64, one per token id"},
      {"NarrowerRows", OutputRead::linear, {1, 3, 63},
       "Model output \"logits\" holds rows of 63 scores; the read needs 64, one per token id"},
      {"WiderRowsOfAnExactRead", OutputRead::linear, {3, 1, 65},
       "Model output \"logits\" holds rows of 65 scores; the read needs exactly 64, one per token id"},
      {"NoRows", OutputRead::strided, {2, 3, 64},
       "Model output \"logits\" is float32 [2, 3, 64]; the read needs float32 of at least [1, 0, 64]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = c.read == OutputRead::linear ? kAnyExtent : 0;
    try {
      const auto axes = checkScoreRows(*floats(c.shape), "logits", {MLMultiArrayDataType::float32}, c.read,
                                       {{1, frames, kScoreRow}}, 64, refuse);
      EXPECT_STREQ(c.message, "");
      EXPECT_EQ(axes.shape, (Shape{1, 3, c.shape.back()}));
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), std::string(c.message));
    }
  }
}

TEST(OutputLayoutsTest, StridesFollowTheAxesTheyIndex) {
  // [1024, 188] in hidden-major order with a gap after each hidden unit's frames.
  std::vector<float> storage(1024 * 200);
  MLMultiArray array(storage.data(), {1024, 188}, MLMultiArrayDataType::float32, {200, 1});
  const auto axes = checkOutputShape(array, "encoder", kFloatOutputTypes, OutputRead::strided, {1, 0, 0}, refuse);
  EXPECT_EQ(axes.shape, (Shape{1, 1024, 188}));
  EXPECT_EQ(axes.strides[1], 200);
  EXPECT_EQ(axes.strides[2], 1);
}

TEST(OutputLayoutsTest, LayoutsListedTogetherMatchTheFirstThatFits) {
  const auto ids = std::make_shared<MLMultiArray>(Shape{1, 1200, 1}, MLMultiArrayDataType::int32);
  const auto axes =
      checkOutputLayouts(*ids, "token_ids", kIdOutputTypes, OutputRead::strided, {{1, 1, 1200}, {1, 1200}, {1200}}, refuse);
  EXPECT_EQ(axes.layout, 0u);
  EXPECT_EQ(axes.strides.back(), 1);
}

TEST(OutputLayoutsTest, ManyAxesOfOneAreCheckedQuickly) {
  // A hostile network's output of 64 axes of 1 around its values pairs without trying every way.
  Shape shape(32, 1);
  shape.push_back(7);
  shape.insert(shape.end(), 32, 1);
  shape.push_back(3);
  const auto axes =
      checkOutputShape(*floats(shape), "x", kFloatOutputTypes, OutputRead::linear, {1, kAnyExtent, 3}, refuse);
  EXPECT_EQ(axes.shape, (Shape{1, 7, 3}));
  EXPECT_THROW((void)checkOutputShape(*floats(shape), "x", kFloatOutputTypes, OutputRead::linear, {1, 1, 7, 4}, refuse),
               std::runtime_error);
}

TEST(OutputLayoutsTest, RowsAndLeadingValuesTakeAnyAxesOfOne) {
  struct Case {
    Shape shape;
    bool row;
    bool leading128;
  };
  const Case cases[] = {
      {{1, 128}, true, true},      {{1, 1, 128}, true, true},  {{1, 128, 1}, true, true},
      {{1, 1, 1024, 1}, true, true}, {{1, 256}, true, true}, {{128}, true, true},
      {{2, 128}, false, true},     {{1, 127, 1}, true, false}, {{0}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape));
    const auto array = floats(c.shape);
    if (c.row) {
      EXPECT_NO_THROW(checkOutputRow(*array, "logits", kFloatOutputTypes, refuse));
    } else {
      EXPECT_THROW(checkOutputRow(*array, "logits", kFloatOutputTypes, refuse), std::runtime_error);
    }
    if (c.leading128) {
      EXPECT_NO_THROW(checkOutputLeadingElements(*array, "state", kFloatOutputTypes, 128, refuse));
    } else {
      EXPECT_THROW(checkOutputLeadingElements(*array, "state", kFloatOutputTypes, 128, refuse), std::runtime_error);
    }
  }
}

}  // namespace
}  // namespace tesselaudio
