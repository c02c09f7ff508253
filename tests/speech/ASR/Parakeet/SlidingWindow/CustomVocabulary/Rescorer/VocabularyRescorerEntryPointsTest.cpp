/*
 * Exercises the rescorer's entry points, ctcTokenRescore, ctcTokenEvaluateCandidates and
 * hasCTCRescoringCandidates, on one transcript whose third word was heard as "tesla," while the
 * log-probability matrix speaks the tokens of "tessel". Every call receives the same frame
 * duration, boost, margin and minimum similarity. The tests differ only in vocabulary, rescue
 * setting, search mode, matrix or timings. The candidate check runs without any matrix and is
 * compared between its shortcut for small vocabularies and its dry run of the word matching.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerWorld.h"

namespace tesselaudio {
namespace {

using World = testsupport::RescorerWorld;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;

// Frame duration, boost, margin and minimum similarity are passed unchanged to every entry-point
// call; with these values "tessel" replaces "tesla," in the fixture's matrix, as the first test
// checks.
constexpr double kEntryPointsFrame = 0.08;
constexpr float kCbw = 3.0f;
constexpr double kMargin = 0.1;
constexpr float kMinSimilarity = 0.5f;

class VocabularyRescorerEntryPointsTest : public ::testing::Test {
 protected:
  // "We use tesla, daily." with "tessel" spoken where "tesla," was heard (0.8-1.2 s).
  VocabularyRescorerEntryPointsTest()
      : words_{"We", "use", "tesla,", "daily."},
        tokens_(World::tokenTimings(words_)),
        matrix_(World::speakingMatrix(world_.encode("tessel"), 10, 30)) {}

  // Builds the term-centric rescorer from the default config with spotterRescueEnabled set to
  // `rescue`; the word-centric (BK-tree) rescorer comes from an overload that takes no config, so
  // `rescue` has no effect on it.
  VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms, bool rescue = true,
                              bool useBKTree = false) const {
    VocabularyRescorer::Config config = VocabularyRescorer::Config::default_();
    config.spotterRescueEnabled = rescue;
    if (useBKTree) return world_.rescorer(terms, true, false);
    return world_.rescorer(terms, config, false);
  }

  std::vector<CustomVocabularyTerm> tessel() const { return {world_.tokenizedTerm("Tessel")}; }

  // Ten terms nothing in these tests resembles, then `extra`.
  std::vector<CustomVocabularyTerm> fillers(std::size_t count) const {
    // There are eleven fixed texts and the first `count` become terms, so `count` must not exceed
    // eleven; the tests take ten or nine and append real terms, giving vocabularies of ten and
    // eleven.
    const char* texts[] = {"Quixz", "Vwyzq", "Jjkxq", "Zzqvw", "Xqjzv", "Wqzxj", "Qqvzx", "Vxqjw", "Jzqxw", "Kqzvx", "Zqxwj"};
    std::vector<CustomVocabularyTerm> terms;
    for (std::size_t i = 0; i < count; ++i) terms.push_back(world_.tokenizedTerm(texts[i]));
    return terms;
  }

  // world_ is declared before matrix_, and words_ before tokens_, because members are initialised
  // in declaration order and the constructor builds tokens_ from words_ and matrix_ from world_.
  World world_;
  std::vector<std::string> words_;
  std::vector<TokenTiming> tokens_;
  CtcLogProbMatrix matrix_;
  const std::string text_ = "We use tesla, daily.";
};

TEST_F(VocabularyRescorerEntryPointsTest, RescoreWritesTheTermIntoTheTranscript) {
  const auto output = rescorer(tessel()).ctcTokenRescore(text_, tokens_, matrix_, kEntryPointsFrame, kCbw, kMargin, kMinSimilarity);
  EXPECT_EQ(output.text, "We use Tessel, daily.");
  EXPECT_TRUE(output.wasModified);
  // The change is reported in replacements, not detectedTerms; the replacement records "tesla,"
  // with its comma, while the transcript keeps the comma after the new word.
  EXPECT_TRUE(output.detectedTerms.empty());
  ASSERT_EQ(output.replacements.size(), 1u);
  EXPECT_EQ(output.replacements[0].originalWord, "tesla,");
  EXPECT_EQ(output.replacements[0].replacementWord, "Tessel");
  EXPECT_TRUE(output.replacements[0].shouldReplace);
}

TEST_F(VocabularyRescorerEntryPointsTest, EvaluationReturnsTheBaseTextWordsAndSettledEvidence) {
  const auto output =
      rescorer(tessel()).ctcTokenEvaluateCandidates(text_, tokens_, matrix_, kEntryPointsFrame, kCbw, kMargin, kMinSimilarity);
  EXPECT_EQ(output.baseText, text_);
  EXPECT_EQ(output.baseWords, words_);
  ASSERT_FALSE(output.candidates.empty());
  const auto& first = output.candidates[0];
  EXPECT_EQ(first.origin, VocabularyRescorer::CandidateOrigin::termCentricSingleWord);
  EXPECT_EQ(first.basePhrase, "tesla,");
  EXPECT_EQ(first.baseTextUTF8Range, (VocabularyRescorer::IndexRange{7, 12}));
  EXPECT_TRUE(first.comparisonPassed);
  EXPECT_EQ(first.legacyOutcome, Outcome::applied);
  for (std::size_t i = 1; i < output.candidates.size(); ++i) {
    EXPECT_NE(output.candidates[i].legacyOutcome, Outcome::applied);
  }
}

// A matrix the transcript cannot be placed on leaves it as it is, and no candidate is compared.
TEST_F(VocabularyRescorerEntryPointsTest, UnusableLogProbsLeaveTheTranscriptUnchanged) {
  struct Case {
    const char* name;
    CtcLogProbMatrix matrix;
    double frameDuration;
  };
  // Each case leaves no frame a word can be placed on: no rows, or a frame duration that is zero,
  // negative, NaN or infinite.
  const Case cases[] = {
      {"EmptyMatrix", {}, kEntryPointsFrame},
      {"ZeroFrameDuration", matrix_, 0.0},
      {"NegativeFrameDuration", matrix_, -kEntryPointsFrame},
      {"NaNFrameDuration", matrix_, std::numeric_limits<double>::quiet_NaN()},
      {"InfiniteFrameDuration", matrix_, std::numeric_limits<double>::infinity()},
  };
  // Both search modes must return the original text, unmodified, with both lists empty, yet
  // evidence still splits the text into its words.
  for (const bool useBKTree : {false, true}) {
    const auto r = rescorer(tessel(), true, useBKTree);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (useBKTree ? " word-centric" : " term-centric"));
      EXPECT_EQ(r.ctcTokenRescore(text_, tokens_, c.matrix, c.frameDuration, kCbw, kMargin, kMinSimilarity),
                (VocabularyRescorer::RescoreOutput{text_, {}, false, {}}));
      const auto evidence =
          r.ctcTokenEvaluateCandidates(text_, tokens_, c.matrix, c.frameDuration, kCbw, kMargin, kMinSimilarity);
      EXPECT_EQ(evidence.baseWords, words_);
      EXPECT_TRUE(evidence.candidates.empty());
    }
  }
}

TEST_F(VocabularyRescorerEntryPointsTest, NoWordsLeaveTheTranscriptUnchanged) {
  const std::string punctuation = "...";
  const auto r = rescorer(tessel());
  EXPECT_EQ(r.ctcTokenRescore(punctuation, {}, matrix_, kEntryPointsFrame, kCbw, kMargin, kMinSimilarity).text, punctuation);
  const auto output =
      r.ctcTokenRescore(punctuation, World::tokenTimings({"..."}), matrix_, kEntryPointsFrame, kCbw, kMargin, kMinSimilarity);
  EXPECT_EQ(output.text, punctuation);
  EXPECT_FALSE(output.wasModified);
}

TEST_F(VocabularyRescorerEntryPointsTest, CandidateCheckAnswersWithoutAudio) {
  const auto unlike = World::tokenTimings({"ab", "cd"});
  const auto alike = World::tokenTimings({"ab", "tessl"});
  // Ten fillers plus "Tessel" make eleven terms, one past the ten for which rescue answers true
  // without matching.
  auto eleven = fillers(10);
  eleven.push_back(world_.tokenizedTerm("Tessel"));
  struct Case {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    bool rescue;
    bool useBKTree;
    std::vector<TokenTiming> tokens;
    bool expected;
  };
  // Every call checks the text "ab cd"; only the token timings differ, and "tessl" in `alike` is
  // close enough to "Tessel" to give a candidate while `unlike` gives none. With rescue on, ten
  // terms answer true even for `unlike`; without rescue, in word-centric mode or with eleven terms
  // the answer comes from a dry run.
  const Case cases[] = {
      {"EmptyVocabulary", {}, true, false, alike, false},
      {"EmptyVocabularyWordCentric", {}, true, true, alike, false},
      {"NoTokenTimings", tessel(), true, false, {}, false},
      {"TenTermsWithRescueAnyTranscript", fillers(10), true, false, unlike, true},
      {"TenTermsWithoutRescueDryRun", fillers(10), false, false, unlike, false},
      {"TenTermsWordCentricDryRun", fillers(10), true, true, unlike, false},
      {"ElevenTermsDryRunFindsNothing", eleven, true, false, unlike, false},
      {"ElevenTermsDryRunFindsACandidate", eleven, true, false, alike, true},
      {"WordCentricDryRunFindsACandidate", tessel(), true, true, alike, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rescorer(c.terms, c.rescue, c.useBKTree).hasCTCRescoringCandidates("ab cd", c.tokens, kMinSimilarity),
              c.expected);
  }
}

// "york" resembles Yolk, but inside the recognised "new york" it is no candidate.
TEST_F(VocabularyRescorerEntryPointsTest, DryRunCountsOnlyCandidatesKeepingRecognisedSpans) {
  // Nine fillers plus two terms make eleven, so the rescue shortcut does not apply and the dry run
  // decides.
  auto terms = fillers(9);
  terms.push_back(world_.tokenizedTerm("New York"));
  terms.push_back(world_.tokenizedTerm("Yolk"));
  const auto r = rescorer(terms);
  EXPECT_FALSE(r.hasCTCRescoringCandidates("new york", World::tokenTimings({"new", "york"}), kMinSimilarity));
  EXPECT_TRUE(r.hasCTCRescoringCandidates("old york", World::tokenTimings({"old", "york"}), kMinSimilarity));
}

}  // namespace
}  // namespace tesselaudio
