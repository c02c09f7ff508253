/*
 * Tests the spotting half of CtcKeywordSpotter without audio. spotKeywordsFromLogProbs gets
 * hand-built log-probability matrices, and the spotter is made over empty CtcModels, so no model
 * runs. Speech builds a matrix of silent blank frames and writes tokens into it, while term and
 * vocabularyOf wrap token ids into a CustomVocabularyContext. The cases cover the per-token score
 * threshold, the frames and times a detection carries, the order of results, which terms are
 * skipped, debug logging and empty input.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/SystemLogCapture.h"

namespace tesselaudio {
namespace {

// Each row has kWidth entries with index kSpottingBlank as the blank. kSpottingLow marks an entry
// that should never win, and kFrame is the seconds per frame handed to the spotter.
constexpr int kWidth = 8;
constexpr int kSpottingBlank = 7;
constexpr float kSpottingLow = -30.0f;
constexpr double kFrame = 0.08;

// A matrix of `frames` blank frames, with the spoken tokens written in from their frames on.
struct Speech {
  CtcLogProbMatrix rows;

  // Each row starts with every token at kSpottingLow and the blank at 0 (probability 1), so a
  // frame nothing was written into is pure silence.
  explicit Speech(int frames) : rows(static_cast<std::size_t>(frames), std::vector<float>(kWidth, kSpottingLow)) {
    for (auto& row : rows) row[kSpottingBlank] = 0;
  }

  // One frame per token from `at`, each token at log-probability `score`.
  Speech& say(int at, const std::vector<std::int64_t>& tokens, float score = 0) {
    // Frames at to at + tokens.size() - 1 must exist in the matrix. Each written frame drops its
    // blank to kSpottingLow, so the token is its only likely entry.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& row = rows[static_cast<std::size_t>(at) + i];
      row[kSpottingBlank] = kSpottingLow;
      row[static_cast<std::size_t>(tokens[i])] = score;
    }
    // Returning *this lets calls chain, as in Speech(40).say(25, ...).say(12, ...).
    return *this;
  }
};

CustomVocabularyTerm term(const std::string& text, std::vector<std::int64_t> ctcIds) {
  // Only the fifth argument, the CTC ids, is set; the other optional fields stay empty.
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ctcIds));
}

// minTermLength defaults to 3, so a two-letter text is skipped unless a test lowers it.
CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, std::int64_t minTermLength = 3) {
  CustomVocabularyContext vocabulary;
  vocabulary.terms = std::move(terms);
  vocabulary.minTermLength = minTermLength;
  return vocabulary;
}

class CtcKeywordSpotterSpottingTest : public testing::Test {
 protected:
  CtcKeywordSpotter spotter_{CtcModels{}, kSpottingBlank};
};

TEST_F(CtcKeywordSpotterSpottingTest, ThresholdRelaxesPerTokenBeyondTheThird) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> tokens;
    float score;
    std::optional<float> minScore;
    bool found;
  };
  // With minScore -6, the bar drops by one for each token past the third. Seven tokens give -6 - 4
  // = -10, so -8 passes and -10.5 misses. Four tokens give -7, so -6.5 passes. Three tokens keep
  // -6, so -8 misses.
  const std::vector<Case> cases = {
      {"seven tokens at -8 pass -6 relaxed to -10", {0, 1, 2, 3, 4, 5, 6}, -8, -6.0f, true},
      {"seven tokens at -10.5 miss -10", {0, 1, 2, 3, 4, 5, 6}, -10.5f, -6.0f, false},
      {"three tokens at -8 miss -6", {0, 1, 2}, -8, -6.0f, false},
      {"four tokens at -6.5 pass -7", {0, 1, 2, 3}, -6.5f, -6.0f, true},
      {"no minimum: -14 passes -15", {0, 1, 2, 3, 4, 5, 6}, -14, std::nullopt, true},
      {"no minimum: -16 misses -15", {0, 1, 2, 3, 4, 5, 6}, -16, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tokens start at frame 5 of 20, so even seven of them fit with silence on both sides.
    const CtcLogProbMatrix matrix = Speech(20).say(5, c.tokens, c.score).rows;
    const auto result = spotter_.spotKeywordsFromLogProbs(matrix, kFrame, vocabularyOf({term("abcdefg", c.tokens)}),
                                                          c.minScore);
    ASSERT_EQ(result.detections.size(), c.found ? 1u : 0u);
    if (c.found) {
      // The reported score equals the per-token log-probability, so it is averaged over the term's
      // tokens rather than summed: seven tokens at -8 report -8, not -56.
      EXPECT_NEAR(result.detections[0].score, c.score, 1e-4);
    }
  }
}

TEST_F(CtcKeywordSpotterSpottingTest, DetectionCarriesFramesTimesAndTheMatrix) {
  // The repeated tokens 0 0 1 1 collapse as in CTC and still spell 0 1 2; the tokens fill frames
  // 10 to 14.
  const CtcLogProbMatrix matrix = Speech(30).say(10, {0, 0, 1, 1, 2}).rows;
  const auto result =
      spotter_.spotKeywordsFromLogProbs(matrix, kFrame, vocabularyOf({term("abc", {0, 1, 2})}), std::nullopt);
  ASSERT_EQ(result.detections.size(), 1u);
  const auto& found = result.detections[0];
  EXPECT_EQ(found.term.text, "abc");
  EXPECT_EQ(found.startFrame, 10);
  // endFrame is one past the last token frame, 14 + 1 = 15, which at 0.08 s per frame gives an
  // endTime of 1.2 s.
  EXPECT_EQ(found.endFrame, 15);
  EXPECT_EQ(found.totalFrames, 30);
  EXPECT_DOUBLE_EQ(found.startTime, 10 * kFrame);
  EXPECT_DOUBLE_EQ(found.endTime, 15 * kFrame);
  // The result hands back the very matrix it was given, together with its frame count and frame
  // duration.
  EXPECT_EQ(result.logProbs, matrix);
  EXPECT_EQ(result.totalFrames, 30);
  EXPECT_DOUBLE_EQ(result.frameDuration, kFrame);
}

TEST_F(CtcKeywordSpotterSpottingTest, ResultsGoByTermThenByStart) {
  // "first" is written at frame 25 before it is written at frame 3, so the expected order proves a
  // sort by start within each term, with terms kept in vocabulary order.
  const CtcLogProbMatrix matrix = Speech(40).say(25, {0, 1}).say(12, {2, 3}).say(3, {0, 1}).rows;
  const auto result = spotter_.spotKeywordsFromLogProbs(
      matrix, kFrame, vocabularyOf({term("first", {0, 1}), term("second", {2, 3})}), std::nullopt);
  std::vector<std::pair<std::string, int>> found;
  for (const auto& detection : result.detections) found.emplace_back(detection.term.text, detection.startFrame);
  EXPECT_EQ(found, (std::vector<std::pair<std::string, int>>{{"first", 3}, {"first", 25}, {"second", 12}}));
}

TEST_F(CtcKeywordSpotterSpottingTest, TermsWithoutUsableIdsOrTooShortAreSkipped) {
  const CtcLogProbMatrix matrix = Speech(20).say(4, {0, 1, 2}).say(12, {3, 4}).rows;
  // With no CTC ids, the token ids 3 4 are used instead, and the term is found at frame 12.
  CustomVocabularyTerm viaTokenIds("viaTokenIds", std::nullopt, std::nullopt, std::vector<std::int64_t>{3, 4});
  // Given both, the CTC ids 0 1 2 win over the token ids 5 6, which are never spoken.
  CustomVocabularyTerm preferCtc("preferCtc", std::nullopt, std::nullopt, std::vector<std::int64_t>{5, 6},
                                 std::vector<std::int64_t>{0, 1, 2});
  CustomVocabularyTerm none("none");
  CustomVocabularyTerm empty("empty", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{});
  // "ab" carries ids that are spoken, but its text has two characters, under the minimum of 3.
  // none has no ids and empty has an empty list, so neither can match.
  const auto result = spotter_.spotKeywordsFromLogProbs(
      matrix, kFrame, vocabularyOf({term("abc", {0, 1, 2}), term("ab", {0, 1, 2}), viaTokenIds, preferCtc, none, empty},
                                   3),
      std::nullopt);
  std::vector<std::string> texts;
  for (const auto& detection : result.detections) texts.push_back(detection.term.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"abc", "viaTokenIds", "preferCtc"}));
}

TEST_F(CtcKeywordSpotterSpottingTest, ShortTermSkipIsLoggedOnlyInDebugMode) {
  testsupport::SystemLogCapture log;
  const CtcLogProbMatrix matrix = Speech(10).say(2, {0, 1}).rows;
  const CustomVocabularyContext vocabulary = vocabularyOf({term("ab", {0, 1})}, 3);
  spotter_.spotKeywordsFromLogProbs(matrix, kFrame, vocabulary, std::nullopt);
  // Without debugMode, the skip leaves no log line.
  EXPECT_TRUE(log.messages("CtcKeywordSpotter").empty());
  spotter_.debugMode = true;
  EXPECT_TRUE(spotter_.spotKeywordsFromLogProbs(matrix, kFrame, vocabulary, std::nullopt).detections.empty());
  EXPECT_EQ(log.messages("CtcKeywordSpotter"), (std::vector<std::string>{"  Skipping 'ab': too short (2 < 3 chars)"}));
}

TEST_F(CtcKeywordSpotterSpottingTest, EmptyMatrixAndEmptyVocabulary) {
  // An empty matrix reports a frameDuration of 0 even though kFrame was passed.
  const auto empty = spotter_.spotKeywordsFromLogProbs({}, kFrame, vocabularyOf({term("abc", {0})}), std::nullopt);
  EXPECT_TRUE(empty.detections.empty());
  EXPECT_TRUE(empty.logProbs.empty());
  EXPECT_EQ(empty.frameDuration, 0);
  EXPECT_EQ(empty.totalFrames, 0);
  // Audio with no samples gives the same zero frame count and duration through
  // spotKeywordsWithLogProbs.
  const auto noSamples = spotter_.spotKeywordsWithLogProbs({}, vocabularyOf({term("abc", {0})}), std::nullopt);
  EXPECT_EQ(noSamples.totalFrames, 0);
  EXPECT_EQ(noSamples.frameDuration, 0);

  const CtcLogProbMatrix matrix = Speech(5).rows;
  // An empty vocabulary still returns the matrix and its frame count.
  const auto noTerms = spotter_.spotKeywordsFromLogProbs(matrix, kFrame, vocabularyOf({}), std::nullopt);
  EXPECT_TRUE(noTerms.detections.empty());
  EXPECT_EQ(noTerms.logProbs, matrix);
  EXPECT_EQ(noTerms.totalFrames, 5);
}

}  // namespace
}  // namespace tesselaudio
