/*
 * Checks LogitsArgmax against MLMultiArrays of shape batch × frames × width. argmaxPerFrame
 * returns, for each of the first n frames of batch 0, the index of the largest value, and
 * leadingRows copies those frames' rows as floats. Dense and strided memory, and the float32,
 * float16, float64 and int32 types, must all give the same answers. Further cases pin ties to the
 * first index, pass over NaN, clamp frame counts to the array, and refuse negative counts,
 * zero-width rows and rank-1 arrays.
 */
#include "speech/ASR/Shared/LogitsArgmax.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "platform/sys/InvalidArgumentError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/support/MultiArrays.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArrayDataType;
// Tells argmaxPerFrame how to fail and is passed to every call; the zero-width case below expects
// an ASRError from it.
constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;

// Batch 0 holds three frames of width 4 with a tie in each of the first two; batch 1 holds other
// values, so that reading the wrong batch shows.
const std::vector<double> kLogits = {
    1, 5, 5, 0,  //
    7, 2, 7, 7,  //
    -3, -1, -2, -8,
    9, 9, 9, 9,  //
    0, 0, 0, 9,  //
    9, 0, 0, 0,
};
// Two batches, each holding three frames of four scores.
const std::vector<int64_t> kShape = {2, 3, 4};

struct Layout {
  const char* name;
  std::vector<int64_t> strides;  // empty for dense memory
};
// Strides are in elements. Padded rows places each row 7 apart, leaving 3 unused slots after it.
// Batch last places value (b, t, v) at b + 8t + 2v, so the two batches interleave: frame 1, id 2
// sits at 12 in batch 0 and at 13 in batch 1.
const Layout kLayouts[] = {
    {"dense", {}},
    {"padded rows", {3 * 7, 7, 1}},
    {"batch last", {1, 8, 2}},
};
// float16 holds every value in kLogits exactly, so all four types must yield the same ids.
const MLMultiArrayDataType kTypes[] = {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16,
                                       MLMultiArrayDataType::float64, MLMultiArrayDataType::int32};

// Builds a dense array when the layout gives no strides, and otherwise lays the values out by
// them.
std::shared_ptr<platform::MLMultiArray> logits(const Layout& layout, MLMultiArrayDataType type,
                                               const std::vector<double>& values = kLogits,
                                               const std::vector<int64_t>& shape = kShape) {
  return layout.strides.empty() ? testsupport::makeArray(shape, values, type)
                                : testsupport::makeStridedArray(shape, values, layout.strides, type);
}

TEST(LogitsArgmaxTest, ArgmaxPerFrameReadsEveryTypeAndLayoutAlike) {
  for (const auto& layout : kLayouts) {
    for (const auto type : kTypes) {
      SCOPED_TRACE(std::string(layout.name) + ", type " + std::to_string(static_cast<int>(type)));
      const auto array = logits(layout, type);
      // Ties take the first index. Frame 0 has 5 at ids 1 and 2 and gives 1; frame 1 has 7 at ids
      // 0, 2 and 3 and gives 0. Reading batch 1 instead would give 0, 3, 0.
      EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 3, "logits", kFail), (std::vector<int>{1, 0, 1}));
      EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 2, "logits", kFail), (std::vector<int>{1, 0}));
      EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 0, "logits", kFail), std::vector<int>{});
      // More frames than the array holds read only those it has.
      EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 50, "logits", kFail), (std::vector<int>{1, 0, 1}));
    }
  }
}

// 16777217 is 2^24 + 1, which float32 cannot hold, and 1 + 1e-12 rounds to 1 in float32. Each
// array must be compared in its own type to pick id 1.
TEST(LogitsArgmaxTest, WideTypesAreComparedAtTheirOwnPrecision) {
  // As floats both pairs would tie and give id 0.
  const auto ints = testsupport::makeArray({1, 1, 2}, {16777216, 16777217}, MLMultiArrayDataType::int32);
  EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*ints, 1, "logits", kFail), std::vector<int>{1});
  const auto doubles = testsupport::makeArray({1, 1, 2}, {1.0, 1.0 + 1e-12}, MLMultiArrayDataType::float64);
  EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*doubles, 1, "logits", kFail), std::vector<int>{1});
}

// Long rows, whose float search runs several lanes at once, keep the first index of the largest
// value; a NaN is passed over wherever it stands.
TEST(LogitsArgmaxTest, LongRowsKeepTheFirstMaximumAndPassOverNaN) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // Each case builds one row of width scores from fill plus the listed overrides.
  struct Case {
    const char* name;
    int width;
    double fill;                                  // every value not set below
    std::vector<std::pair<int, double>> values;  // index, value
    int expected;
  };
  // Widths of 37, 38, 50 and 5000 put the maximum or a tie in a partial tail. -0.0 and +0.0
  // compare equal, so the earlier index wins. A row whose only non-NaN values are minus infinity
  // still gives the first such index.
  const Case cases[] = {
      {"largest in the body", 64, -1, {{37, 2}}, 37},
      {"largest in the last value", 37, -1, {{36, 2}}, 36},
      {"largest past the unrolled body", 50, -1, {{44, 2}}, 44},
      {"tie across lanes", 64, -1, {{45, 2}, {7, 2}, {26, 2}}, 7},
      {"tie between body and tail", 38, -1, {{37, 2}, {17, 2}}, 17},
      {"all equal", 40, 3, {}, 0},
      {"-0 and +0 tie", 40, -1, {{21, -0.0}, {30, 0.0}}, 21},
      {"NaN first passed over", 40, -1, {{0, kNaN}, {30, 5}}, 30},
      {"NaN elsewhere passed over", 40, -1, {{3, kNaN}, {10, kNaN}, {39, kNaN}, {25, 5}}, 25},
      {"NaN on every lane but one value", 40, kNaN, {{0, -1}, {33, 4}}, 33},
      {"only the first value is a number", 40, kNaN, {{0, -kInfinity}}, 0},
      {"all minus infinity", 40, -kInfinity, {}, 0},
      {"plus infinity", 40, 100, {{29, kInfinity}}, 29},
      {"vocabulary-wide row", 5000, -4, {{4999, 7}, {3001, 7}}, 3001},
      {"short row", 5, -1, {{0, kNaN}, {4, 3}}, 4},
      {"short row of NaN and minus infinity", 5, kNaN, {{3, -kInfinity}}, 3},
  };
  for (const auto& c : cases) {
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
      SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(static_cast<int>(type)));
      // Two frames: the row under test, then one whose answer differs.
      std::vector<double> values(static_cast<size_t>(2 * c.width), c.fill);
      for (const auto& [index, value] : c.values) values[static_cast<size_t>(index)] = value;
      // The second frame peaks at width − 2, so reading from the wrong row offset shows up as a
      // wrong second id.
      for (int v = 0; v < c.width; ++v) values[static_cast<size_t>(c.width + v)] = v == c.width - 2 ? 1 : 0;
      const auto array = testsupport::makeArray({1, 2, c.width}, values, type);
      // NaN, the infinities and these small integers are exact in float16 too, so both types share
      // each expected id.
      EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 2, "logits", kFail), (std::vector<int>{c.expected, c.width - 2}));
    }
  }
}

// leadingRows copies up to n rows of batch 0 as floats in every layout and type. Counts past the
// three frames clamp to 3, and zero or negative counts give nothing.
TEST(LogitsArgmaxTest, LeadingRowsCopyTheFirstRowsOfBatchZero) {
  const std::vector<std::vector<float>> all = {{1, 5, 5, 0}, {7, 2, 7, 7}, {-3, -1, -2, -8}};
  for (const auto& layout : kLayouts) {
    for (const auto type : kTypes) {
      SCOPED_TRACE(std::string(layout.name) + ", type " + std::to_string(static_cast<int>(type)));
      const auto array = logits(layout, type);
      EXPECT_EQ(LogitsArgmax::leadingRows(*array, 2), (std::vector<std::vector<float>>{all[0], all[1]}));
      EXPECT_EQ(LogitsArgmax::leadingRows(*array, 3), all);
      EXPECT_EQ(LogitsArgmax::leadingRows(*array, 7), all);
      EXPECT_TRUE(LogitsArgmax::leadingRows(*array, 0).empty());
      EXPECT_TRUE(LogitsArgmax::leadingRows(*array, -2).empty());
    }
  }
}

// An empty batch axis gives no ids and no rows. A zero-width row has no argmax, so argmaxPerFrame
// throws, while leadingRows returns one empty row per frame.
TEST(LogitsArgmaxTest, EmptyBatchesGiveNothingAndEmptyRowsAreRefused) {
  const auto noBatch = testsupport::makeArray({0, 3, 4}, {});
  EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(*noBatch, 3, "logits", kFail).empty());
  EXPECT_TRUE(LogitsArgmax::leadingRows(*noBatch, 3).empty());
  const auto noVocabulary = testsupport::makeArray({1, 2, 0}, {});
  EXPECT_THROW(LogitsArgmax::argmaxPerFrame(*noVocabulary, 2, "logits", kFail), ASRError);
  EXPECT_EQ(LogitsArgmax::leadingRows(*noVocabulary, 2), (std::vector<std::vector<float>>{{}, {}}));
}

// Every place in the row is an id, the last one too: which of them have pieces is the caller's to ask.
TEST(LogitsArgmaxTest, IdsSpanTheWholeRow) {
  // Frame 1 peaks at its last index, 3, which is returned unchanged.
  const auto array = testsupport::makeArray({1, 2, 4}, {1, 0, 0, 0, 0, 0, 0, 5});
  EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 2, "logits", kFail), (std::vector<int>{0, 3}));
}

// A negative frame count raises InvalidArgumentError naming the "frames" parameter. Rank-2 arrays
// are read as batch 0, and both functions refuse rank 1.
TEST(LogitsArgmaxTest, RefusesNegativeFramesAndLowRanks) {
  const auto array = testsupport::makeArray(kShape, kLogits);
  // Caught rather than passed to EXPECT_THROW so that the parameter name can be checked.
  try {
    LogitsArgmax::argmaxPerFrame(*array, -1, "logits", kFail);
    ADD_FAILURE() << "no error";
  } catch (const platform::InvalidArgumentError& error) {
    EXPECT_EQ(error.parameter(), "frames");
  }
  // Frames without their batch axis read as batch 0; a flat run of scores holds no frames.
  const auto frames = testsupport::makeArray({3, 4}, std::vector<double>(12));
  EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*frames, 3, "logits", kFail).size(), 3u);
  const auto flat = testsupport::makeArray({12}, std::vector<double>(12));
  EXPECT_THROW(LogitsArgmax::argmaxPerFrame(*flat, 1, "logits", kFail), platform::InvalidArgumentError);
  EXPECT_THROW(LogitsArgmax::leadingRows(*flat, 1), platform::InvalidArgumentError);
}

}  // namespace
}  // namespace tesselaudio
