/*
 * Tests the output checks that run before a model output is read. Each check takes the array, the
 * output's name and a failure maker, and passes or throws an error. The message names the output,
 * its element type and shape, and what the read needs. Shape checks cover strided reads (at least
 * the layout), reads of several layouts, linear reads (exactly the layout, with kAnyExtent as a
 * free axis), single-row reads, element counts, a first element and batch entry 0. Further tests
 * pin token-id bounds and argmax with NaN, checked through float16, and the same NaN rule in
 * TokenLanguageFilter::filterTopK and CtcKeywordSpotter::logSoftmax.
 */
#include "speech/Shared/ModelOutputReads.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Float16.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/Shared/TokenLanguageFilter.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using Type = platform::MLMultiArrayDataType;
// Every check here fails through kFail; failure() below requires the ASRError it raises to have
// the case processingFailed.
constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The message of the ASRError `check` throws, or nothing.
std::optional<std::string> failure(const std::function<void()>& check) {
  try {
    check();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    return error.message();
  }
  return std::nullopt;
}

TEST(ModelOutputReadsTest, AStridedReadTakesAnOutputAtLeastAsLargeAsWhatItIndexes) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    Type type;
    std::optional<std::string> message;
  };
  // The expected message is the found type and shape followed by this need, for example float32
  // [1, 4, 2] for a width one short.
  const std::string needs = "; the read needs float32 or float16 of at least [1, 4, 3]";
  const Case cases[] = {
      {"exactly enough", {1, 4, 3}, Type::float32, std::nullopt},
      {"more frames and width", {1, 5, 9}, Type::float16, std::nullopt},
      // A batch axis of 1 in the layout takes a batch of one only.
      {"a batch of two", {2, 5, 9}, Type::float16, "Model output \"encoded\" is float16 [2, 5, 9]" + needs},
      {"empty batch", {0, 4, 3}, Type::float32, "Model output \"encoded\" is float32 [0, 4, 3]" + needs},
      {"one frame fewer", {1, 4, 2}, Type::float32, "Model output \"encoded\" is float32 [1, 4, 2]" + needs},
      {"one width fewer", {1, 3, 3}, Type::float32, "Model output \"encoded\" is float32 [1, 3, 3]" + needs},
      {"another element type", {1, 4, 3}, Type::int32, "Model output \"encoded\" is int32 [1, 4, 3]" + needs},
      // Axes of 1 move no read at index 0.
      {"leading 1 dropped", {4, 3}, Type::float32, std::nullopt},
      {"trailing axis of 1", {1, 4, 3, 1}, Type::float32, std::nullopt},
      {"trailing axis of 2", {1, 4, 3, 2}, Type::float32, "Model output \"encoded\" is float32 [1, 4, 3, 2]" + needs},
      {"rank one lower", {12}, Type::float32, "Model output \"encoded\" is float32 [12]" + needs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MLMultiArray array(c.shape, c.type);
    // Each axis must reach the minimum. Leading axes of 1 may be absent and trailing axes of 1 are
    // ignored. A rank-1 [12] is refused although it holds exactly 12 values.
    EXPECT_EQ(failure([&] { checkOutputShape(array, "encoded", {Type::float32, Type::float16}, OutputRead::strided, {1, 4, 3}, kFail); }),
              c.message);
  }
}

TEST(ModelOutputReadsTest, AReadOfSeveralLayoutsTakesAnyOfThemAndNamesThemAll) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    std::optional<std::string> message;
  };
  const std::string needs = "; the read needs float32 of at least [1, 5] or [5]";
  const Case cases[] = {
      {"matrix", {1, 5}, std::nullopt},
      {"vector", {7}, std::nullopt},
      {"matrix of an empty batch", {0, 5}, "Model output \"alphas\" is float32 [0, 5]" + needs},
      {"matrix one weight short", {1, 4}, "Model output \"alphas\" is float32 [1, 4]" + needs},
      {"vector one weight short", {4}, "Model output \"alphas\" is float32 [4]" + needs},
      {"trailing axis of 1", {1, 5, 1}, std::nullopt},
      {"transposed", {5, 2}, "Model output \"alphas\" is float32 [5, 2]" + needs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MLMultiArray array(c.shape, Type::float32);
    // A shape is taken if it meets either layout. For example, [7] meets [5], while [5, 2] meets
    // neither: its first axis is not 1, and its trailing 2 is not an axis of 1.
    EXPECT_EQ(failure([&] { checkOutputLayouts(array, "alphas", {Type::float32}, OutputRead::strided, {{1, 5}, {5}}, kFail); }), c.message);
  }
}

TEST(ModelOutputReadsTest, ALinearReadTakesExactlyTheLayoutItIndexes) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    Type type;
    std::optional<std::string> found;  // the shape named by the error; none when taken
  };
  // [1, frames, 560] as Paraformer's features: any frame count, rows of exactly 560.
  const Case cases[] = {
      {"the layout", {1, 7, 560}, Type::float32, std::nullopt},
      {"no frames", {1, 0, 560}, Type::float16, std::nullopt},
      {"a wider row", {1, 7, 561}, Type::float32, "float32 [1, 7, 561]"},
      {"a narrower row", {1, 7, 559}, Type::float32, "float32 [1, 7, 559]"},
      {"a batch of two", {2, 7, 560}, Type::float32, "float32 [2, 7, 560]"},
      {"a trailing axis of 0", {1, 7, 560, 0}, Type::float32, "float32 [1, 7, 560, 0]"},
      {"a trailing axis of 2", {1, 7, 560, 2}, Type::float32, "float32 [1, 7, 560, 2]"},
      {"leading 1 dropped", {7, 560}, Type::float32, std::nullopt},
      {"trailing axis of 1", {1, 7, 560, 1}, Type::float32, std::nullopt},
      {"transposed", {1, 560, 7}, Type::float32, "float32 [1, 560, 7]"},
      {"another element type", {1, 7, 560}, Type::int32, "int32 [1, 7, 560]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MLMultiArray array(c.shape, c.type);
    const auto message = failure([&] {
      // kAnyExtent takes any frame count, including 0, and is written as * in the message; every
      // other axis must match exactly, apart from dropped leading and trailing axes of 1.
      checkOutputShape(array, "features", {Type::float32, Type::float16}, OutputRead::linear, {1, kAnyExtent, 560},
                       kFail);
    });
    if (!c.found) {
      EXPECT_EQ(message, std::nullopt);
    } else {
      EXPECT_EQ(message, "Model output \"features\" is " + *c.found +
                             "; the read needs float32 or float16 of exactly [1, *, 560]");
    }
  }
}

TEST(ModelOutputReadsTest, ARowReadTakesOneRowOfAnyRank) {
  // A row is taken when every axis but one is 1; the scalar shape has no axis to hold the row and
  // is refused.
  const std::pair<std::vector<std::int64_t>, bool> cases[] = {
      {{64}, true},       {{1, 64}, true},     {{1, 1, 1, 64}, true}, {{1, 64, 1}, true},
      {{2, 64}, false},   {{1, 64, 2}, false}, {{}, false}};
  for (const auto& [shape, taken] : cases) {
    SCOPED_TRACE(testing::PrintToString(shape));
    const MLMultiArray logits(shape, Type::float16);
    // kFloatOutputTypes takes these float16 arrays, so only the shape decides here.
    EXPECT_EQ(failure([&] { checkOutputRow(logits, "logits", kFloatOutputTypes, kFail); }).has_value(), !taken);
  }
  const MLMultiArray wide({1, 64, 2}, Type::float32);
  EXPECT_EQ(failure([&] { checkOutputRow(wide, "logits", {Type::float32}, kFail); }),
            "Model output \"logits\" is float32 [1, 64, 2]; the read needs float32 of one row [1, ..., *, ..., 1]");
}

TEST(ModelOutputReadsTest, CountFirstElementAndBatchReadsNameWhatTheyMiss) {
  const MLMultiArray logits({1, 1, 1, 12}, Type::float32);
  // The element count must match exactly, whatever the shape; this array holds 1×1×1×12 = 12.
  EXPECT_EQ(failure([&] { checkOutputElements(logits, "logits", 12, kFail); }), std::nullopt);
  EXPECT_EQ(failure([&] { checkOutputElements(logits, "logits", 13, kFail); }),
            "Model output \"logits\" is float32 [1, 1, 1, 12]; the read needs exactly 13 elements");
  EXPECT_EQ(failure([&] { checkOutputElements(logits, "logits", 11, kFail); }),
            "Model output \"logits\" is float32 [1, 1, 1, 12]; the read needs exactly 11 elements");
  EXPECT_EQ(failure([&] { checkOutputFirstElement(logits, "token_id", kFail); }), std::nullopt);
  const MLMultiArray none({1, 0}, Type::int32);
  EXPECT_EQ(failure([&] { checkOutputFirstElement(none, "token_id", kFail); }),
            "Model output \"token_id\" is int32 [1, 0]; the read needs an element");
  // A batch read needs a first axis of at least 1, so both an empty first axis and a rank-0 array
  // fail.
  EXPECT_EQ(failure([&] { checkOutputBatch(logits, "logits", kFail); }), std::nullopt);
  const MLMultiArray emptyBatch({0, 589, 7}, Type::float16);
  EXPECT_EQ(failure([&] { checkOutputBatch(emptyBatch, "segments", kFail); }),
            "Model output \"segments\" is float16 [0, 589, 7]; the read needs batch entry 0");
  const MLMultiArray scalar({}, Type::float32);
  EXPECT_EQ(failure([&] { checkOutputBatch(scalar, "segments", kFail); }),
            "Model output \"segments\" is float32 []; the read needs batch entry 0");
}

// The two rules every read of ids and scores follows: ids are the vocabulary's and the blank's, and
// NaN ranks below every number, ±inf are numbers, and a row without a number is an error, whether
// the scores came as float32 or float16.

// The values as float16 would hold them, read back as floats.
std::vector<float> throughHalf(const std::vector<float>& values) {
  // Rounds each value to float16 and back, so a case sees the same values a float16 output would
  // give; NaN and ±inf survive the round trip.
  std::vector<float> halves;
  for (const float value : values) halves.push_back(platform::floatFromFloat16(platform::float16FromFloat(value)));
  return halves;
}

TEST(ModelOutputReadsTest, TokenIdsAreTheVocabularysAndTheBlank) {
  // A vocabulary of 1,024 tokens and the blank 1,024 after them.
  constexpr std::int64_t kIds = 1025;
  struct Case {
    std::int64_t id;
    bool valid;
  };
  const Case cases[] = {{0, true},       {1023, true},          {1024, true},           {1025, false},
                        {-1, false},     {-1073741824, false},  {1073741824, false},    {1073741827, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::int32_t taken = -1;
    const auto message = failure([&] { taken = checkedTokenId(c.id, kIds, "token_id", kFail); });
    if (c.valid) {
      EXPECT_EQ(message, std::nullopt);
      EXPECT_EQ(taken, c.id);
    } else {
      EXPECT_EQ(message, "Model output \"token_id\" names token " + std::to_string(c.id) + "; the ids are 0 ..< 1025");
    }
  }
}

// Rows short enough for the plain search and long enough for the vector one.
TEST(ModelOutputReadsTest, ArgmaxRanksNaNBelowEveryNumberInBothWidthsAndPrecisions) {
  struct Case {
    const char* name;
    float fill;                                  // every value not set below
    std::vector<std::pair<int, float>> values;  // index, value
    std::optional<int> best;                     // none: no number in the row
  };
  const Case cases[] = {
      {"largest number", -1, {{5, 2}}, 5},
      {"ties keep the lowest index", -1, {{9, 2}, {4, 2}}, 4},
      {"NaN first", -1, {{0, kNaN}, {7, 3}}, 7},
      {"NaN where the largest would be", -1, {{3, kNaN}, {8, 0.5f}}, 8},
      {"plus infinity is a number", 100, {{6, kInf}}, 6},
      {"minus infinity is a number", kNaN, {{4, -kInf}}, 4},
      {"minus infinity throughout", -kInf, {}, 0},
      {"nothing but NaN", kNaN, {}, std::nullopt},
  };
  // Each case runs in two widths and two precisions.
  for (const int width : {12, 70}) {
    for (const bool half : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (half ? ", float16" : ", float32") + ", width " + std::to_string(width));
        // The row is filled first and the listed indices are then overwritten; for example, the
        // case "NaN first" at width 12 holds NaN at 0, 3 at 7 and -1 elsewhere.
        std::vector<float> row(static_cast<std::size_t>(width), c.fill);
        for (const auto& [index, value] : c.values) row[static_cast<std::size_t>(index)] = value;
        if (half) row = throughHalf(row);
        std::size_t picked = 0;
        const auto message = failure([&] { picked = checkedArgmax(row.data(), row.size(), "logits", kFail); });
        if (c.best) {
          EXPECT_EQ(message, std::nullopt);
          EXPECT_EQ(picked, static_cast<std::size_t>(*c.best));
        } else {
          EXPECT_EQ(message,
                    "Model output \"logits\" holds no number in a row of " + std::to_string(width) + " scores");
        }
        const std::vector<double> wide(row.begin(), row.end());
        // The double version returns the row length instead of throwing when the row holds no
        // number; for example, an all-NaN row of width 12 gives 12.
        EXPECT_EQ(argmaxOfNumbers(wide.data(), wide.size()), c.best ? *c.best : wide.size());
      }
    }
  }
  // An empty row holds no number, so it fails as well.
  EXPECT_TRUE(failure([] { checkedArgmax(static_cast<const float*>(nullptr), 0, "logits", kFail); }).has_value());
}

// The top-k reads: the language filter's choice and its softmax, and the spotter's log-softmax.
TEST(ModelOutputReadsTest, TopKAndSoftmaxReadsRankNaNBelowEveryNumber) {
  const std::map<int, std::string> vocabulary = {{1, "a"}, {2, "b"}, {3, "c"}};
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::optional<int> choice;
    float probability;
  };
  // The probability is a softmax over the numeric logits only; for example, {1, 3, 2} gives e^3 /
  // (e + e^3 + e^2) ≈ 0.665, and NaN first leaves 1 / (1 + e^-1) ≈ 0.731.
  const Case cases[] = {
      {"numbers", {1, 3, 2}, 2, 0.66524f},
      {"NaN first", {kNaN, 3, 2}, 2, 0.73106f},
      {"NaN everywhere but one", {kNaN, kNaN, 2}, 3, 1.0f},
      {"plus infinity", {1, kInf, 2}, 2, 0.0f},
      {"nothing but NaN", {kNaN, kNaN, kNaN}, 1, 0.0f},
  };
  for (const bool half : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (half ? ", float16" : ", float32"));
      const std::vector<float> logits = half ? throughHalf(c.logits) : c.logits;
      const auto choice = TokenLanguageFilter::filterTopK({1, 2, 3}, logits, vocabulary, Script::latin);
      ASSERT_TRUE(choice.has_value());
      EXPECT_EQ(choice->tokenId, c.choice);
      // Float16 rounding moves the probabilities, so the half cases get a wider tolerance.
      EXPECT_NEAR(choice->probability, c.probability, half ? 2e-3 : 1e-4);
    }
  }
  const auto logProbs = CtcKeywordSpotter::logSoftmax(std::vector<float>{kNaN, 0.0f, 0.0f}, 1.0f);
  // NaN takes −inf, and the two equal zeros share the mass, each getting −log 2.
  EXPECT_EQ(logProbs[0], -kInf);
  EXPECT_NEAR(logProbs[1], -std::log(2.0f), 1e-6);
  const auto infinite = CtcKeywordSpotter::logSoftmax(std::vector<float>{kInf, 1.0f, kInf, kNaN}, 1.0f);
  // The two infinite logits split the mass at −log 2 each, and both the finite 1 and the NaN fall
  // to −inf.
  EXPECT_EQ(infinite, (std::vector<float>{-std::log(2.0f), -kInf, -std::log(2.0f), -kInf}));
}

}  // namespace
}  // namespace tesselaudio
