/*
 * Checks the CTC comparison that decides whether heard words become a vocabulary term, and the
 * rule helpers around it. Matrices are built by hand: each listed frame speaks one token at
 * log-probability 0 and every other cell holds kUnspoken, so a spelling the audio speaks exactly
 * scores 0. The heard word is always word 2, from 1.0 to 1.5 s, and speaking() starts at frame 8
 * so the spoken tokens line up with it. Each evaluation first collects the recognised vocabulary
 * spans from the word timings, then passes them with the candidate to evaluateCTCMatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerWorld.h"
#include "tests/support/SystemLogCapture.h"

namespace tesselaudio {
namespace {

using Range = VocabularyRescorer::IndexRange;
using Candidate = VocabularyRescorer::CTCMatchCandidate;
using Result = VocabularyRescorer::CTCMatchResult;
using World = testsupport::RescorerWorld;
using Tokens = std::vector<std::int64_t>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// At 0.125 s per row, 1.0 s falls at frame 8 and 1.5 s at frame 12; 24 rows cover 3 s, past the
// last word at 2.0 s.
constexpr double kFrame = 0.125;
constexpr double kMargin = 0.25;
constexpr int kFrames = 24;
constexpr int kWidth = 41;
constexpr float kUnspoken = -5.0f;

// Frames that each speak one token (log-probability 0); every other token, the blank included,
// gets kUnspoken. Frames not listed speak the blank.
CtcLogProbMatrix spoken(const std::vector<std::pair<int, std::int64_t>>& frames, int width = kWidth,
                        int frameCount = kFrames) {
  // Rows are indexed directly, so each listed frame must be below frameCount and each id below
  // width.
  CtcLogProbMatrix matrix(static_cast<std::size_t>(frameCount),
                          std::vector<float>(static_cast<std::size_t>(width), kUnspoken));
  for (auto& row : matrix) {
    if (World::kBlank < width) row[World::kBlank] = 0;
  }
  for (const auto& [frame, id] : frames) {
    auto& row = matrix[static_cast<std::size_t>(frame)];
    // A listed frame speaks its token instead of the blank, so the blank drops to kUnspoken there.
    if (World::kBlank < width) row[World::kBlank] = kUnspoken;
    row[static_cast<std::size_t>(id)] = 0;
  }
  return matrix;
}

// Tokens spoken one per frame from `first`.
CtcLogProbMatrix speaking(const Tokens& tokens, int first = 8) {
  std::vector<std::pair<int, std::int64_t>> frames;
  // Four tokens from frame 8 fill frames 8 to 11, which the tests read back as the range {8, 12}.
  for (std::size_t i = 0; i < tokens.size(); ++i) frames.emplace_back(first + static_cast<int>(i), tokens[i]);
  return spoken(frames);
}

class VocabularyRescorerEvaluationTest : public ::testing::Test {
 protected:
  VocabularyRescorerEvaluationTest() : tokenizer_(CtcTokenizer::load(world_.ctcFolder())) {}

  // "we use <heard> daily", half a second per word; the heard word is word 2 (1.0-1.5 s).
  static std::vector<VocabularyRescorer::WordTiming> words(const std::string& heard, float confidence = 0.5f) {
    return World::wordTimings(
        {{"we", 0.0, 0.5}, {"use", 0.5, 1.0}, {heard, 1.0, 1.5, confidence}, {"daily", 1.5, 2.0}});
  }

  // A term-centric one-word candidate on word 2 of words(), 1.0-1.5 s; its tokens are the term
  // encoded with the word mark.
  Candidate candidate(const std::string& heard, float similarity = 0.5f, const std::string& term = "tessel") const {
    Candidate c;
    c.origin = VocabularyRescorer::CandidateOrigin::termCentricSingleWord;
    c.originalPhrase = heard;
    c.vocabTerm = term;
    c.vocabTokens = tokenizer_->encode(term);
    c.similarity = similarity;
    c.spanLength = 1;
    c.spanIndices = {2};
    c.spanStartTime = 1.0;
    c.spanEndTime = 1.5;
    return c;
  }

  Result evaluate(const VocabularyRescorer& rescorer, const Candidate& c,
                  const std::vector<VocabularyRescorer::WordTiming>& timings, const CtcLogProbMatrix& matrix, float cbw,
                  double frame = kFrame) const {
    // The spans are recomputed from the timings on each call, so changing the timings changes
    // which words count as an already recognised term.
    const auto spans = VocabularyRescorer::recognizedVocabularySpans(timings, rescorer.vocabulary().terms);
    return rescorer.evaluateCTCMatch(c, timings, spans, matrix, frame, cbw, kMargin);
  }

  // The vocabulary is always "tessel"; withTokenizer false gives a rescorer that cannot compare,
  // and debugMode decides whether it logs.
  VocabularyRescorer rescorer(VocabularyRescorer::Config config = {}, bool withTokenizer = true,
                              bool debugMode = true) const {
    return world_.rescorer(World::termsOf({"tessel"}), config, debugMode, withTokenizer);
  }

  static VocabularyRescorer::Config gated() {
    VocabularyRescorer::Config config;
    config.confidentWordBiasGate = true;
    return config;
  }

  World world_;
  std::shared_ptr<const CtcTokenizer> tokenizer_;
};

TEST_F(VocabularyRescorerEvaluationTest, ReplacesWhenTheBoostedSpellingBeatsTheHeardWords) {
  testsupport::SystemLogCapture log;
  const CtcLogProbMatrix matrix = speaking(tokenizer_->encode("tessel"));
  const Result result = evaluate(rescorer(), candidate("Tesla"), words("Tesla"), matrix, 2.5f);

  Result expected;
  expected.shouldReplace = true;
  expected.comparisonWasPerformed = true;
  // The heard "▁ te s l a": two spoken tokens, three at -5.
  expected.originalScore = -3.0f;
  // The vocabulary score is its raw 0 plus the effective boost, which here equals the 2.5 passed
  // as cbw.
  expected.boostedVocabScore = 2.5f;
  expected.rawVocabularyCTCScore = 0.0f;
  expected.rawOriginalCTCScore = -3.0f;
  expected.effectiveBoost = 2.5f;
  expected.replacement = "Tessel";
  expected.reason = "CTC-vs-CTC: 'tessel'=2.50 > 'Tesla'=-3.00";
  // Four tokens of "tessel" spoken from frame 8 give frames 8 to 12, the end exclusive.
  expected.acousticFrameRange = Range{8, 12};
  expected.sourceFrameRange = Range{8, 12};
  EXPECT_EQ(result, expected);
  EXPECT_EQ(log.messages("VocabularyRescorer"),
            (std::vector<std::string>{
                "  'Tesla' vs 'tessel' (sim=0.50, span=1)", "    TDT span: [1.00-1.50s]", "    CTC('Tesla'): -3.00",
                "    CTC('tessel' [boundary]): 0.00 + cbw=effective=2.50 (base=2.5, tokens=4) = 2.50",
                "    -> REPLACE (vocab > original)"}));
}

TEST_F(VocabularyRescorerEvaluationTest, EqualScoresKeepTheHeardWords) {
  testsupport::SystemLogCapture log;
  // A boost of -3 lowers the vocabulary score to 0 - 3 = -3, tying the heard score, and a tie
  // keeps the heard words.
  const Result result =
      evaluate(rescorer(), candidate("tesla"), words("tesla"), speaking(tokenizer_->encode("tessel")), -3.0f);
  EXPECT_FALSE(result.shouldReplace);
  EXPECT_TRUE(result.comparisonWasPerformed);
  EXPECT_EQ(result.reason, "CTC-vs-CTC: 'tessel'=-3.00 <= 'tesla'=-3.00");
  EXPECT_EQ(log.messages("VocabularyRescorer").back(), "    -> KEEP (vocab <= original)");
  // Without debug mode nothing is written.
  testsupport::SystemLogCapture quiet;
  evaluate(rescorer({}, true, false), candidate("tesla"), words("tesla"), speaking(tokenizer_->encode("tessel")),
           -3.0f);
  EXPECT_TRUE(quiet.messages("VocabularyRescorer").empty());
}

TEST_F(VocabularyRescorerEvaluationTest, TwoWordSpansAreMarkedMultiWord) {
  testsupport::SystemLogCapture log;
  const auto timings = World::wordTimings({{"we", 0.0, 0.5}, {"use", 0.5, 1.0}, {"tes", 1.0, 1.25}, {"la", 1.25, 1.5}});
  Candidate c = candidate("tes la");
  // "tes" and "la" share the window one word filled before, so only the span marking changes the
  // reason and the first log line.
  c.spanLength = 2;
  c.spanIndices = {2, 3};
  const Result result = evaluate(rescorer(), c, timings, speaking(tokenizer_->encode("tessel")), 2.5f);
  EXPECT_TRUE(result.reason.starts_with("CTC-vs-CTC (multi-word): 'tessel'=2.50 > 'tes la'="));
  EXPECT_EQ(log.messages("VocabularyRescorer").front(), "  [MULTI] 'tes la' vs 'tessel' (sim=0.50, span=2)");
}

TEST_F(VocabularyRescorerEvaluationTest, TheUnmarkedSpellingIsUsedOnlyWhenStrictlyBetter) {
  const struct {
    const char* name;
    CtcLogProbMatrix matrix;
    const char* variant;
    std::int64_t tokens;
    Range acoustic;
  } cases[] = {
      {"audio without the word mark", speaking(tokenizer_->encodeWithoutBoundary("tessel")), "no-boundary", 3, {8, 11}},
      {"audio with the word mark", speaking(tokenizer_->encode("tessel")), "boundary", 4, {8, 12}},
  };
  // When only the three unmarked tokens are spoken, the unmarked spelling is chosen and the range
  // ends at 11; with all four marked tokens spoken the marked spelling is kept. The fourth log
  // line names the variant and its token count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SystemLogCapture log;
    const Result result = evaluate(rescorer(), candidate("tesla"), words("tesla"), c.matrix, 1.0f);
    EXPECT_EQ(result.rawVocabularyCTCScore, 0.0f);
    EXPECT_EQ(result.acousticFrameRange, c.acoustic);
    EXPECT_EQ(log.messages("VocabularyRescorer")[3],
              "    CTC('tessel' [" + std::string(c.variant) +
                  "]): 0.00 + cbw=effective=1.00 (base=1.0, tokens=" + std::to_string(c.tokens) + ") = 1.00");
  }
}

TEST_F(VocabularyRescorerEvaluationTest, APossessiveHeardWordIsScoredAndWrittenWithThePossessive) {
  testsupport::SystemLogCapture log;
  // Six tokens from frame 8 reach frame 14, which is why the heard word is stretched to 1.75 s
  // (1.75 / 0.125 = 14).
  const Tokens possessive = tokenizer_->encode("tessel's");
  ASSERT_EQ(possessive.size(), 6u);
  const auto timings = World::wordTimings({{"we", 0.0, 0.5}, {"use", 0.5, 1.0}, {"Tesla's", 1.0, 1.75}});
  Candidate c = candidate("Tesla's");
  c.spanIndices = {2};
  c.spanEndTime = 1.75;
  const Result result = evaluate(rescorer(), c, timings, speaking(possessive), 2.5f);
  EXPECT_TRUE(result.shouldReplace);
  EXPECT_EQ(result.replacement, "Tessel's");
  EXPECT_TRUE(result.reason.starts_with("CTC-vs-CTC: 'tessel's'=2.50 > 'Tesla's'="));
  EXPECT_EQ(result.acousticFrameRange, (Range{8, 14}));
  EXPECT_EQ(log.messages("VocabularyRescorer")[3],
            "    CTC('tessel's' [boundary]): 0.00 + cbw=effective=2.50 (base=2.5, tokens=6) = 2.50");
}

TEST_F(VocabularyRescorerEvaluationTest, WithoutATokenizerNothingIsCompared) {
  testsupport::SystemLogCapture log;
  // Without a tokenizer nothing is scored: comparisonWasPerformed stays false, the heard score is
  // -inf and the replacement is the term as given.
  const Result result =
      evaluate(rescorer({}, false), candidate("tesla"), words("tesla"), speaking(tokenizer_->encode("tessel")), 2.5f);
  Result expected;
  expected.originalScore = -kInf;
  expected.boostedVocabScore = 0.0f;
  expected.rawVocabularyCTCScore = 0.0f;
  expected.replacement = "tessel";
  expected.reason = "No tokenizer available";
  EXPECT_EQ(result, expected);
  EXPECT_EQ(log.messages("VocabularyRescorer"),
            (std::vector<std::string>{"  [WARN] No tokenizer - skipping CTC comparison for 'tesla'"}));
}

TEST_F(VocabularyRescorerEvaluationTest, UnusableScoresNeverReplace) {
  const CtcLogProbMatrix matrix = speaking(tokenizer_->encode("tessel"));
  // A boost that is not a number.
  Result result = evaluate(rescorer(), candidate("tesla"), words("tesla"), matrix, kNaN);
  EXPECT_FALSE(result.shouldReplace);
  EXPECT_TRUE(result.comparisonWasPerformed);
  // A NaN boost leaves effectiveBoost empty; the comparison still counts as performed but never
  // replaces.
  EXPECT_FALSE(result.effectiveBoost);
  // Frame durations that give no frames: both sides score -inf.
  for (double frame : {0.0, -0.125, static_cast<double>(kNaN), static_cast<double>(kInf)}) {
    SCOPED_TRACE(frame);
    // Such durations map the 1.0-1.5 s span to no frames, so both scores are -inf, -inf does not
    // beat -inf, and every optional score and range stays empty.
    result = evaluate(rescorer(), candidate("tesla"), words("tesla"), matrix, 2.5f, frame);
    EXPECT_FALSE(result.shouldReplace);
    EXPECT_EQ(result.originalScore, -kInf);
    EXPECT_EQ(result.boostedVocabScore, -kInf);
    EXPECT_FALSE(result.rawVocabularyCTCScore);
    EXPECT_FALSE(result.rawOriginalCTCScore);
    EXPECT_FALSE(result.acousticFrameRange);
    EXPECT_FALSE(result.sourceFrameRange);
  }
  // A matrix narrower than the token ids scores them as impossible and reads nothing beyond a row.
  result = evaluate(rescorer(), candidate("tesla"), words("tesla"), spoken({{8, 1}}, 10), 2.5f);
  EXPECT_FALSE(result.shouldReplace);
  EXPECT_FALSE(result.acousticFrameRange);
}

TEST_F(VocabularyRescorerEvaluationTest, HeardWordsTooLongForTheirWindowLoseToAFiniteSpelling) {
  const std::string heard = "tesla tesla tesla tesla";
  // Four words of "tesla" cannot fit in frames 8 to 11, so the heard score is -inf and a boost of
  // 0 lets the vocabulary's finite 0 win.
  const Result result =
      evaluate(rescorer(), candidate(heard), words(heard), speaking(tokenizer_->encode("tessel")), 0.0f);
  EXPECT_TRUE(result.shouldReplace);
  EXPECT_EQ(result.originalScore, -kInf);
  EXPECT_FALSE(result.rawOriginalCTCScore);
}

TEST_F(VocabularyRescorerEvaluationTest, TheBoostGateHoldsConfidentWordsAndUnsupportedDuplicates) {
  const CtcLogProbMatrix matrix = speaking(tokenizer_->encode("tessel"));
  const struct {
    const char* name;
    bool gate;
    float confidence;
    float similarity;
    float cbw;
    float boost;
  } cases[] = {
      {"confident word", true, 0.99f, 0.5f, 2.5f, 0.0f}, {"just below the confidence", true, 0.989f, 0.5f, 2.5f, 2.5f},
      {"no confidence", true, kNaN, 0.5f, 2.5f, 2.5f},   {"close spelling", true, 0.99f, 0.8f, 2.5f, 2.5f},
      {"gate off", false, 0.99f, 0.5f, 2.5f, 2.5f},      {"negative boost", true, 0.99f, 0.5f, -1.0f, -1.0f},
  };
  // The gate withholds the boost for a word heard with confidence 0.99 and similarity 0.5; 0.989,
  // a NaN confidence, similarity 0.8 or the gate off keep the full 2.5, and a negative cbw of -1
  // passes through even for a confident word.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VocabularyRescorer::Config config;
    config.confidentWordBiasGate = c.gate;
    const Result result =
        evaluate(rescorer(config), candidate("tesla", c.similarity), words("tesla", c.confidence), matrix, c.cbw);
    EXPECT_EQ(result.effectiveBoost, c.boost);
  }

  // "tessel" already ends where the candidate begins.
  const struct {
    const char* heard;
    float boost;
  } duplicates[] = {{"tesla", 0.0f}, {"tesel", 2.5f}};
  for (const auto& d : duplicates) {
    SCOPED_TRACE(d.heard);
    const auto timings =
        World::wordTimings({{"we", 0.0, 0.5}, {"tessel", 0.5, 1.0}, {d.heard, 1.0, 1.5}, {"daily", 1.5, 2.0}});
    EXPECT_EQ(evaluate(rescorer(), candidate(d.heard), timings, matrix, 2.5f).effectiveBoost, d.boost);
  }
}

TEST_F(VocabularyRescorerEvaluationTest, ShortWordsAgainstLongTermsNeedMoreSimilarity) {
  testsupport::SystemLogCapture log;
  const VocabularyRescorer r = rescorer();
  // Arguments are heard word, term, the candidate's similarity and the current minimum; "tess"
  // against "tessel" has ratio 4/6 = 0.67 and the minimum rises from 0.5 to 0.8.
  EXPECT_EQ(r.checkLengthRatioRules("tess", "tessel", 0.9f, 0.5f), 0.8f);
  EXPECT_EQ(r.checkLengthRatioRules("tess", "tesse", 0.9f, 0.5f), 0.5f);
  // Ratios 4/5, 3/4 and even 5/10 leave the minimum unchanged, so the ratio alone does not decide
  // the raise.
  EXPECT_EQ(r.checkLengthRatioRules("tes", "tess", 0.9f, 0.5f), 0.5f);
  EXPECT_EQ(r.checkLengthRatioRules("tesse", "tesseltess", 0.9f, 0.5f), 0.5f);
  // A minimum already above 0.8 is kept, and the log reports it as the raised value.
  EXPECT_EQ(r.checkLengthRatioRules("tess", "tessel", 0.9f, 0.85f), 0.85f);
  // Logged only when the candidate would have passed the old minimum.
  EXPECT_EQ(r.checkLengthRatioRules("tess", "tessel", 0.4f, 0.5f), 0.8f);
  EXPECT_EQ(log.messages("VocabularyRescorer"),
            (std::vector<std::string>{"    [LENGTH] 'tess' too short (ratio=0.67), raising threshold to 0.80",
                                      "    [LENGTH] 'tess' too short (ratio=0.67), raising threshold to 0.85"}));
}

TEST_F(VocabularyRescorerEvaluationTest, StopwordsSkipOneWordSpansAndRaiseLongerOnes) {
  testsupport::SystemLogCapture log;
  const VocabularyRescorer r = rescorer();
  using Rule = VocabularyRescorer::StopwordRuleResult;
  // The result says whether to skip and which threshold to use; a one-word stopword span is
  // skipped with its threshold unchanged.
  EXPECT_EQ(r.checkStopwordRules("the", 1, {"the"}, "Tessel", 0.6f), (Rule{true, 0.6f}));
  EXPECT_EQ(r.checkStopwordRules("thought", 1, {"thought"}, "Tessel", 0.6f), (Rule{true, 0.6f}));
  EXPECT_EQ(r.checkStopwordRules("tesla", 1, {"tesla"}, "Tessel", 0.6f), (Rule{false, 0.6f}));
  // "Of" counts despite its capital, raising 0.6 to 0.85 for the two-word span; a threshold of 0.9
  // stays 0.9 but is still logged.
  EXPECT_EQ(r.checkStopwordRules("of", 2, {"Of", "tesla"}, "Tessel", 0.6f), (Rule{false, 0.85f}));
  EXPECT_EQ(r.checkStopwordRules("of", 2, {"of", "tesla"}, "Tessel", 0.9f), (Rule{false, 0.9f}));
  // Verbs and adverbs count only for one word.
  EXPECT_EQ(r.checkStopwordRules("go", 2, {"go", "tesla"}, "Tessel", 0.6f), (Rule{false, 0.6f}));
  EXPECT_EQ(log.messages("VocabularyRescorer"),
            (std::vector<std::string>{"    [STOPWORD] 'the' is a stopword, skipping replacement with 'Tessel'",
                                      "    [STOPWORD] 'thought' is a stopword, skipping replacement with 'Tessel'",
                                      "    [STOPWORD] span 'of tesla' contains stopword, raising threshold to 0.85",
                                      "    [STOPWORD] span 'of tesla' contains stopword, raising threshold to 0.90"}));

  // Every multi-word stopword is also a one-word stopword, while words such as "thought" and "go"
  // count only when they stand alone.
  EXPECT_EQ(VocabularyRescorer::stopwords().size(), 122u);
  EXPECT_EQ(VocabularyRescorer::multiWordStopwords().size(), 83u);
  for (const std::string& word : VocabularyRescorer::multiWordStopwords()) {
    EXPECT_TRUE(VocabularyRescorer::stopwords().contains(word)) << word;
  }
  for (const char* word : {"just", "last", "go", "thought"}) {
    EXPECT_FALSE(VocabularyRescorer::multiWordStopwords().contains(word)) << word;
  }
}

TEST_F(VocabularyRescorerEvaluationTest, ConfidentlyHeardNeedsEveryWordConfident) {
  const auto timings =
      World::wordTimings({{"a", 0, 1, 0.99f}, {"b", 1, 2, 1.0f}, {"c", 2, 3, kNaN}, {"d", 3, 4, 0.5f}});
  const struct {
    std::vector<std::int64_t> indices;
    bool expected;
  } cases[] = {{{0, 1}, true}, {{1, 2}, false}, {{0, 3}, false}, {{1, 4}, false}, {{-1}, false}, {{}, false}};
  for (const auto& c : cases) {
    Candidate candidate;
    candidate.spanIndices = c.indices;
    EXPECT_EQ(VocabularyRescorer::isConfidentlyHeard(candidate, timings), c.expected)
        << ::testing::PrintToString(c.indices);
  }
}

TEST_F(VocabularyRescorerEvaluationTest, NumericReasonsBecomeTextsAboutMissingScores) {
  const struct {
    const char* reason;
    bool performed;
    bool passed;
    const char* expected;
  } cases[] = {
      {"CTC-vs-CTC: 'a'=1.00 > 'b'=-inf", true, true,
       "CTC comparison passed: one or more finite diagnostic scores were unavailable"},
      {"CTC-vs-CTC: 'a'=-inf <= 'b'=-inf", true, false,
       "CTC comparison rejected: one or more finite diagnostic scores were unavailable"},
      {"x > y", false, false, "CTC comparison unavailable: required finite score evidence was missing"},
      {"No tokenizer available", false, false, "No tokenizer available"},
      {"a>b", true, true, "a>b"},
  };
  // Reasons holding -inf scores are rewritten as passed or rejected, a numeric reason without a
  // performed comparison becomes the unavailable text, and the other reasons are kept as given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(VocabularyRescorer::nonNumericComparisonReason(c.reason, c.performed, c.passed), c.expected);
  }
}

}  // namespace
}  // namespace tesselaudio
