#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "platform/ml/MLMultiArray.h"
#include "tests/support/MultiArrays.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArrayDataType;

constexpr float kGreedyInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(CtcGreedyDecodingTest, DecodeCtcTokenIdsJoinsPiecesIntoText) {
  const std::map<int, std::string> vocabulary = {
      {1, "\u2581he"}, {2, "llo"},       {3, "\u2581world"},   {4, "\u2581"},      {5, "\t\u2581x\u2581"},
      {6, "\nx\n"},    {7, "x\u3000"},   {8, "\u2581\u2581a"},
  };
  struct Case {
    const char* name;
    std::vector<int> ids;
    std::string text;
  };
  // In "inner runs of spaces stay", ids {1, 4, 4, 3} give " he", " ", " " and " world", which
  // trims to "he" followed by three spaces and "world". Spaces, tabs and the ideographic space are
  // trimmed at the ends, but line breaks are not.
  const Case cases[] = {
      {"words", {1, 2, 3}, "hello world"},
      {"leading word mark leaves no space", {3}, "world"},
      {"unknown id vanishes", {1, 99, 2, -1}, "hello"},
      {"no ids", {}, ""},
      {"inner runs of spaces stay", {1, 4, 4, 3}, "he   world"},
      {"tabs and spaces trimmed at the ends", {5}, "x"},
      {"line breaks at the ends stay", {6}, "\nx\n"},
      {"ideographic space trimmed", {7}, "x"},
      {"two marks give two spaces", {2, 8}, "llo  a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeCtcTokenIds(c.ids, vocabulary), c.text);
  }
}

// Pieces naming their ids, so that the text shows which index won each frame.
const std::map<int, std::string> kDigits = {{0, "\u2581zero"}, {1, "\u2581one"},  {2, "\u2581two"},
                                            {3, "\u2581three"}, {5, "\u2581a"}};
// Blank id 4 has no piece in kDigits, and index 5 stands for "a".
constexpr int kGreedyBlank = 4;

// A frame of width 6 whose largest value sits at `best`; an empty frame for -1.
std::vector<float> frameAt(int best) {
  if (best < 0) return {};
  std::vector<float> frame(6, -5.0F);
  frame[best] = -0.1F;
  return frame;
}

TEST(CtcGreedyDecodingTest, MatrixFormCollapsesRepeatsAndDropsBlanks) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> frames;
    std::string text;
  };
  const Case cases[] = {
      {"blank separates a repeat", {frameAt(5), frameAt(5), frameAt(kGreedyBlank), frameAt(5)}, "a a"},
      {"empty frame separates nothing", {frameAt(5), frameAt(-1), frameAt(5)}, "a"},
      {"only blanks", {frameAt(kGreedyBlank), frameAt(kGreedyBlank)}, ""},
      {"no frames", {}, ""},
      {"ties go to the lowest index", {{-1, -0.5F, -3, -0.5F, -2, -0.5F}}, "one"},
      {"all negative infinity gives 0", {{-kGreedyInf, -kGreedyInf, -kGreedyInf, -kGreedyInf, -kGreedyInf, -kGreedyInf}}, "zero"},
      {"all NaN gives 0", {{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}}, "zero"},
      {"NaN never beats a number", {{kNaN, -3, kNaN, -1, kNaN, kNaN}}, "three"},
      {"frames of their own widths", {{-1, -0.5F}, {-1, -2, -0.5F, -3}, {-0.1F}}, "one two zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ctcGreedyDecode(c.frames, kDigits, kGreedyBlank), c.text);
  }
}

TEST(CtcGreedyDecodingTest, MatrixFormSurvivesBadVocabulariesAndBlankIds) {
  const std::vector<std::vector<float>> frames = {frameAt(5), frameAt(kGreedyBlank), frameAt(0)};
  EXPECT_EQ(ctcGreedyDecode(frames, {}, kGreedyBlank), "");
  EXPECT_EQ(ctcGreedyDecode(frames, {{5, "\u2581a"}}, kGreedyBlank), "a");
  // With a blank id outside the frame width, index 4 is an ordinary token with no piece. It still
  // separates 5 from 0 and vanishes from the text.
  EXPECT_EQ(ctcGreedyDecode(frames, kDigits, -1), "a zero");
  EXPECT_EQ(ctcGreedyDecode(frames, kDigits, 1000), "a zero");
}

// Scores drawn from few integer values, so that ties are common and every element type holds them
// exactly.
std::vector<double> randomScores(std::mt19937& random, size_t count) {
  // The integers -6 to 0 are held exactly by float16, float32, float64 and int32, so the array and
  // matrix forms see the same scores.
  std::uniform_int_distribution<int> value(-6, 0);
  std::vector<double> scores(count);
  for (auto& s : scores) s = value(random);
  return scores;
}

// The first batch entry of a [batch, frames, width] row-major value list as a matrix.
std::vector<std::vector<float>> firstBatch(const std::vector<double>& values, int64_t frames, int64_t width) {
  std::vector<std::vector<float>> matrix(frames, std::vector<float>(width));
  for (int64_t t = 0; t < frames; ++t) {
    // Element (t, v) of batch 0 sits at t * width + v in the row-major value list.
    for (int64_t v = 0; v < width; ++v) matrix[t][v] = static_cast<float>(values[t * width + v]);
  }
  return matrix;
}

TEST(CtcGreedyDecodingTest, MultiArrayFormDecodesLikeItsMatrix) {
  constexpr int64_t kFrames = 40;
  constexpr int64_t kWidth = 6;
  const std::vector<int64_t> shape = {2, kFrames, kWidth};
  struct Layout {
    const char* name;
    std::vector<int64_t> strides;  // empty for dense memory
  };
  const Layout layouts[] = {
      {"dense", {}},
      {"padded frames", {kFrames * 9, 9, 1}},
      {"every other element", {kFrames * kWidth * 2, kWidth * 2, 2}},
      {"batch last", {1, kWidth * 2, 2}},
  };
  const MLMultiArrayDataType types[] = {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16,
                                        MLMultiArrayDataType::float64, MLMultiArrayDataType::int32};
  // The seed is printed on failure so that a failing draw can be rerun.
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const auto& layout : layouts) {
    for (const auto type : types) {
      SCOPED_TRACE(std::string(layout.name) + ", type " + std::to_string(static_cast<int>(type)));
      const auto values = randomScores(random, 2 * kFrames * kWidth);
      const auto array = layout.strides.empty() ? testsupport::makeArray(shape, values, type)
                                                : testsupport::makeStridedArray(shape, values, layout.strides, type);
      const std::string expected = ctcGreedyDecode(firstBatch(values, kFrames, kWidth), kDigits, kGreedyBlank);
      // A non-empty reference keeps the comparison from passing on two empty texts.
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(ctcGreedyDecode(*array, kDigits, kGreedyBlank), expected);
    }
  }
}

TEST(CtcGreedyDecodingTest, MultiArrayOfOtherRankOrNoBatchGivesEmptyText) {
  // Frame 0 peaks at index 5 ("a") and frame 1 at index 4, the blank.
  const std::vector<double> frames = {-5, -5, -5, -5, -5, 0, -5, -5, -5, -5, 0, -5};
  EXPECT_EQ(ctcGreedyDecode(*testsupport::makeArray({1, 2, 6}, frames), kDigits, kGreedyBlank), "a");
  // Only rank 3 with at least one batch entry and a non-zero width decodes; rank 2, rank 4, zero
  // batch and zero width give empty text.
  EXPECT_EQ(ctcGreedyDecode(*testsupport::makeArray({2, 6}, frames), kDigits, kGreedyBlank), "");
  EXPECT_EQ(ctcGreedyDecode(*testsupport::makeArray({1, 1, 2, 6}, frames), kDigits, kGreedyBlank), "");
  EXPECT_EQ(ctcGreedyDecode(*testsupport::makeArray({0, 2, 6}, {}), kDigits, kGreedyBlank), "");
  EXPECT_EQ(ctcGreedyDecode(*testsupport::makeArray({1, 2, 0}, {}), kDigits, kGreedyBlank), "");
}

}  // namespace
}  // namespace tesselaudio
