/*
 * Exercises VocabularyRescorer's span helpers, its word-centric pass and its spotter-rescue path.
 * The span helpers map a detection's start and end seconds onto transcript word indices and join
 * those words' token ranges. The word-centric pass compares single transcript words and adjacent
 * pairs against vocabulary terms, by BK-tree or by linear scan, and rewrites the transcript.
 * Spotter rescue proposes the words lying under a CTC detection of a term. RescorerWorld builds
 * the rescorers, tokenized terms, token timings and synthetic CTC log-prob matrices, and
 * SystemLogCapture collects the debug lines that several tests compare word for word.
 * Candidate-level tests go through ctcTokenEvaluateCandidates and transcript-level ones through
 * ctcTokenRescore.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerWorld.h"
#include "tests/support/SystemLogCapture.h"

namespace tesselaudio {
namespace {

using World = testsupport::RescorerWorld;
using Range = VocabularyRescorer::IndexRange;
using Origin = VocabularyRescorer::CandidateOrigin;
using Evidence = VocabularyRescorer::CandidateEvidence;
using WordTiming = VocabularyRescorer::WordTiming;

// Frame duration in seconds given to every rescore call; the header test expects it printed as
// "Frame duration: 0.0800s", and the frame arithmetic in spacedTimings' comment assumes it.
constexpr double kWordCentricFrame = 0.08;

// Whole-line match only, so a log line must equal the expected text exactly, not merely contain
// it.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Joins with single spaces and no leading space, e.g. {"kite", "owl"} gives "kite owl" and {}
// gives ""; the result serves both as transcript text and as the expected basePhrase.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// ---- span helpers

TEST(VocabularyRescorerSpanHelpersTest, TokenRangeJoinsAdjacentWordsOnly) {
  // Six timings in which words 0 to 2 have no token range, word 3 covers tokens 10 to 12, word 5
  // covers 15 to 16, and word 4 takes the case's range.
  auto words = [](std::optional<Range> fourth) {
    std::vector<WordTiming> timings(6);
    timings[3].tokenRange = Range{10, 12};
    timings[4].tokenRange = fourth;
    timings[5].tokenRange = Range{15, 16};
    return timings;
  };
  struct Case {
    const char* name;
    std::optional<Range> fourth;
    std::vector<std::int64_t> indices;
    std::optional<Range> expected;
  };
  // A joined range comes back only for a non-empty run of consecutive in-bounds indices whose
  // words all have ranges, each starting where the previous one ends: {10,12} then {12,15} gives
  // {10,15}, while {13,15} leaves a gap and gives nullopt. Index 2 has no range, 6 is past the six
  // words, and a single index returns that word's own range.
  const Case cases[] = {
      {"Adjacent", Range{12, 15}, {3, 4}, Range{10, 15}},
      {"GapBetweenTokenRanges", Range{13, 15}, {3, 4}, std::nullopt},
      {"IndicesNotConsecutive", Range{12, 15}, {3, 5}, std::nullopt},
      {"WordWithoutTokenRange", std::nullopt, {3, 4}, std::nullopt},
      {"FirstWordWithoutTokenRange", Range{12, 15}, {2, 3}, std::nullopt},
      {"OneWord", Range{12, 15}, {4}, Range{12, 15}},
      {"NoIndices", Range{12, 15}, {}, std::nullopt},
      {"IndexOutside", Range{12, 15}, {5, 6}, std::nullopt},
      {"NegativeIndex", Range{12, 15}, {-1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VocabularyRescorer::tokenRange(c.indices, words(c.fourth)), c.expected);
  }
}

// Words "a" ending at 1.80 s and "b" starting at 2.40 s around a detection at 2.00-2.10 s.
std::vector<WordTiming> aroundTheDetection(double bEnd) {
  // Only bEnd varies, and it moves b's centre: 2.6 puts it at 2.50 s, 3.0 at 2.70 s.
  return World::wordTimings({{"a", 1.0, 1.8}, {"b", 2.4, bEnd}});
}

TEST(VocabularyRescorerSpanHelpersTest, DetectionBetweenWordsTakesTheNearestWordWithinHalfASecond) {
  World world;
  testsupport::SystemLogCapture log;
  // Empty vocabulary, linear scan and debug mode on; wordIndices needs no terms, and debug mode is
  // on so the rescue lines checked below are logged.
  const VocabularyRescorer rescorer = world.rescorer({}, false, true);

  // b's centre 2.50 s is 0.45 s from 2.05 s.
  EXPECT_EQ(rescorer.wordIndices(aroundTheDetection(2.6), 2.0, 2.1, 0.5), (std::vector<std::int64_t>{1}));
  // b's centre 2.70 s is 0.65 s away, and so is a's 1.40 s.
  EXPECT_EQ(rescorer.wordIndices(aroundTheDetection(3.0), 2.0, 2.1, 0.5), (std::vector<std::int64_t>{}));

  // Distances run from the detection's midpoint, 2.05 s, to each word's centre. In the second call
  // a and b are both 0.65 s away, and the message names 'a', the earlier word; that is over the
  // 0.5 s radius, so nothing is taken.
  EXPECT_EQ(log.messages("VocabularyRescorer"),
            (std::vector<std::string>{
                "  [SPOTTER-RESCUE] detection 2.00\u20132.10s overlaps no word; using nearest 'b' (0.45s away)",
                "  [SPOTTER-RESCUE] detection 2.00\u20132.10s overlaps no word; nearest 'a' is 0.65s away (> 0.50s), "
                "skipped"}));
}

TEST(VocabularyRescorerSpanHelpersTest, WordIndicesTakeTheLeadingRunOfTouchedWords) {
  World world;
  const VocabularyRescorer rescorer = world.rescorer({});
  const auto words = World::wordTimings({{"a", 0.0, 0.5}, {"b", 0.5, 1.0}, {"c", 1.0, 1.5}, {"d", 2.0, 2.5}});
  struct Case {
    const char* name;
    double start;
    double end;
    std::vector<std::int64_t> expected;
  };
  // Edges count as touching: 1.0–1.2 takes b, which ends at 1.0, as well as c. The empty 1.2–1.2
  // range gives nothing even though it lies inside c, whose centre 1.25 s is only 0.05 s away, so
  // empty and inverted ranges do not fall back to the nearest word. The range 5.0–5.2 touches
  // nothing, and d's centre 2.25 s is 2.85 s away, beyond the 0.5 s radius.
  const Case cases[] = {
      {"Inside", 0.6, 0.9, {1}},
      {"TouchingAtOneInstant", 1.0, 1.2, {1, 2}},
      {"Across", 0.2, 1.2, {0, 1, 2}},
      {"EmptyRange", 1.2, 1.2, {}},
      {"InvertedRange", 1.2, 0.6, {}},
      {"BeyondEveryWordAndRadius", 5.0, 5.2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rescorer.wordIndices(words, c.start, c.end, 0.5), c.expected);
  }
  // An empty word list gives an empty result rather than failing.
  EXPECT_EQ(rescorer.wordIndices({}, 0.0, 1.0, 0.5), (std::vector<std::int64_t>{}));
}

TEST(VocabularyRescorerSpanHelpersTest, NearestWordPrefersTheEarlierOnATie) {
  const auto words = World::wordTimings({{"a", 0.0, 1.0}, {"b", 2.0, 3.0}});
  // The delta is the distance from the time to a word's centre. At 1.5 s, a's centre 0.5 s and b's
  // centre 2.5 s are both 1.0 s away, and the tie goes to index 0. 2.25 s lies 0.25 s before b's
  // centre, and an empty list gives nullopt.
  EXPECT_EQ(VocabularyRescorer::nearestWord(words, 1.5), (VocabularyRescorer::NearestWord{0, 1.0}));
  const auto later = VocabularyRescorer::nearestWord(words, 2.25);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->index, 1);
  EXPECT_DOUBLE_EQ(later->delta, 0.25);
  EXPECT_EQ(VocabularyRescorer::nearestWord({}, 1.0), std::nullopt);
}

// ---- word-centric pass

class VocabularyRescorerWordCentricTest : public ::testing::Test {
 protected:
  // Evaluates the joined words over a matrix with no spoken tokens and 5 frames per word plus 10,
  // e.g. 20 frames for two words, with CBW 3.0, a 0.1 s margin and minimum similarity 0.5, keeping
  // only the candidate list.
  std::vector<Evidence> evidence(const VocabularyRescorer& rescorer, const std::vector<std::string>& words) const {
    const auto matrix = World::spokenMatrix({}, static_cast<int>(words.size()) * 5 + 10);
    return rescorer
        .ctcTokenEvaluateCandidates(joined(words), World::tokenTimings(words), matrix, kWordCentricFrame, 3.0f, 0.1, 0.5f)
        .candidates;
  }

  // BK-tree search (second argument true); debug logging stays off unless asked for.
  VocabularyRescorer bkTree(const std::vector<CustomVocabularyTerm>& terms, bool debugMode = false) const {
    return world_.rescorer(terms, true, debugMode);
  }

  World world_;
};

TEST_F(VocabularyRescorerWordCentricTest, TwoWordMatchesNeedTheirFloors) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool proposed;
  };
  // Against "kite owl": "kxte oxl" and "kite oz" 0.75, "kxxe oxx" 0.5 (a match for the term minimum
  // of 0.5), "kite of" 0.75 with a stopword.
  const Case cases[] = {
      {"AboveTheTwoWordFloor", {"kxte", "oxl"}, true},
      {"BelowTheTwoWordFloorThoughAtTheTermMinimum", {"kxxe", "oxx"}, false},
      {"StopwordRaisesTheFloorTo085", {"kite", "of"}, false},
      {"SameSimilarityWithoutAStopword", {"kite", "oz"}, true},
  };
  // The term's own minimum is 0.5, yet "kxxe oxx" at 0.5 is not proposed while the 0.75 pairs are,
  // so the two-word floor sits above 0.5 and no higher than 0.75. "kite of" has the same 0.75 as
  // "kite oz" and is refused only for its stopword.
  const auto rescorer = bkTree({world_.tokenizedTerm("kite owl", 0.5f)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = evidence(rescorer, c.words);
    // The words run together ("kxteoxl") may match too, below the spaced phrase.
    ASSERT_EQ(!found.empty(), c.proposed);
    if (c.proposed) {
      // The spaced phrase ranks first: it carries the 0.75 similarity, spans both words as the
      // half-open range {0, 2}, and matched the term itself rather than an alias.
      EXPECT_FLOAT_EQ(found[0].similarity, 0.75f);
      EXPECT_EQ(found[0].origin, Origin::wordCentric);
      EXPECT_EQ(found[0].basePhrase, joined(c.words));
      EXPECT_EQ(found[0].wordRange, (Range{0, 2}));
      EXPECT_EQ(found[0].matchedAlias, std::nullopt);
    }
  }
}

TEST_F(VocabularyRescorerWordCentricTest, OneWordMatchesSkipStopwordsAndTheTermItself) {
  const auto rescorer = bkTree({world_.tokenizedTerm("Wells"), world_.tokenizedTerm("Tessel")});
  // Neither "well" nor "Tessel's" yields a candidate: the first is a stopword, and the second is
  // the term already spelled, with a possessive. "wall" yields exactly one, for Wells.
  EXPECT_TRUE(evidence(rescorer, {"well"}).empty());
  EXPECT_TRUE(evidence(rescorer, {"Tessel's"}).empty());
  const auto found = evidence(rescorer, {"wall"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].canonicalTerm, "Wells");
  EXPECT_EQ(found[0].origin, Origin::wordCentric);
}

TEST_F(VocabularyRescorerWordCentricTest, HeaderNamesTheSearchMode) {
  const auto terms = std::vector<CustomVocabularyTerm>{world_.tokenizedTerm("Tessel")};
  const auto matrix = World::spokenMatrix({}, 12);
  const std::vector<std::string> words = {"we", "tessl"};
  // The first four lines are what both runs share: two words, the 12-frame matrix, one term, the
  // frame duration to four decimals, and CBW, margin and minimum similarity as passed.
  const std::vector<std::string> header = {"=== VocabularyRescorer (Constrained CTC - Word-Centric) ===",
                                           "Words: 2, Frames: 12, Vocab: 1", "Frame duration: 0.0800s",
                                           "CBW: 3.0, Margin: 0.1s, MinSimilarity: 0.5"};
  {
    testsupport::SystemLogCapture log;
    bkTree(terms, true).ctcTokenRescore("we tessl", World::tokenTimings(words), matrix, kWordCentricFrame, 3.0f, 0.1, 0.5f);
    auto lines = log.messages("VocabularyRescorer");
    ASSERT_GE(lines.size(), 5u);
    auto expected = header;
    // The fifth line names the search mode, BK-tree here.
    expected.push_back("Mode: BK-tree O(W \u00d7 log V)");
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected);
    // Each word gets a candidate line: 'tessl' finds Tessel at similarity 0.83 over one word.
    EXPECT_TRUE(contains(lines, "  'tessl' -> 1 candidates: Tessel(sim=0.83, span=1)"));
  }
  {
    testsupport::SystemLogCapture log;
    const auto linear = world_.rescorer(terms, false, true);
    // The pass is run directly so that the linear-scan rescorer can be used; it takes WordTiming
    // values, so the token timings go through buildWordTimings first.
    detail::WordCentricPass::run(linear, "we tessl", VocabularyRescorer::buildWordTimings(World::tokenTimings(words)),
                                 matrix, kWordCentricFrame, 3.0f, 0.1, 0.5f);
    auto lines = log.messages("VocabularyRescorer");
    ASSERT_GE(lines.size(), 5u);
    auto expected = header;
    // Apart from this mode line, the header matches the BK-tree run.
    expected.push_back("Mode: Linear scan O(W \u00d7 V)");
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected);
  }
}

TEST_F(VocabularyRescorerWordCentricTest, WordCentricPassRewritesTheTranscript) {
  const auto tokens = world_.encode("tessel");
  const std::vector<std::string> words = {"we", "tessl", "it"};
  const auto matrix = World::speakingMatrix(tokens, 5, 20);
  const auto output =
      bkTree({world_.tokenizedTerm("Tessel")}).ctcTokenRescore("we tessl it", World::tokenTimings(words), matrix,
                                                               kWordCentricFrame, 3.0f, 0.1, 0.5f);
  // Only the misspelled middle word changes, to the term's spelling "Tessel", and the replacement
  // records the word as it was heard.
  EXPECT_EQ(output.text, "we Tessel it");
  EXPECT_TRUE(output.wasModified);
  ASSERT_EQ(output.replacements.size(), 1u);
  EXPECT_EQ(output.replacements[0].originalWord, "tessl");
}

// ---- spotter rescue

// Words of 0.9 s every second (frames of 0.08 s: word k covers frames 12.5k to 12.5k + 11.25).
std::vector<TokenTiming> spacedTimings(const std::vector<std::string>& words) {
  std::vector<TokenTiming> tokens;
  for (std::size_t i = 0; i < words.size(); ++i) {
    tokens.push_back({"\u2581" + words[i], 0, static_cast<double>(i), static_cast<double>(i) + 0.9, 0.5f});
  }
  return tokens;
}

class SpotterRescueTest : public ::testing::Test {
 protected:
  // The term's token ids, which spokenAt places frame by frame.
  SpotterRescueTest() : tokens_(world_.encode("tessel")) {}

  // Turns spotter rescue on over the default config; both floors default to 0, so only the term
  // minimum, when given, filters proposals.
  static VocabularyRescorer::Config rescue(float oneWordFloor = 0, float multiWordFloor = 0) {
    VocabularyRescorer::Config config = VocabularyRescorer::Config::default_();
    config.spotterRescueEnabled = true;
    config.spotterRescueMinSimilarity = oneWordFloor;
    config.spotterRescueMultiWordMinSimilarity = multiWordFloor;
    return config;
  }

  // "tessel"'s tokens at the given frames (one frame each, in order).
  CtcLogProbMatrix spokenAt(const std::vector<int>& frames, int frameCount = 80) const {
    std::vector<std::pair<int, std::int64_t>> spoken;
    // Token i % size goes at frames[i], so a list longer than the term repeats its tokens in order
    // and a shorter one places only the first tokens; 80 frames cover 6.4 s.
    for (std::size_t i = 0; i < frames.size(); ++i) spoken.emplace_back(frames[i], tokens_[i % tokens_.size()]);
    return World::spokenMatrix(spoken, frameCount);
  }

  // Frames of the term spoken once from `first`.
  std::vector<int> once(int first) const {
    // Consecutive frames first, first + 1, and so on, one per token.
    std::vector<int> frames;
    for (std::size_t i = 0; i < tokens_.size(); ++i) frames.push_back(first + static_cast<int>(i));
    return frames;
  }

  std::vector<Evidence> rescued(const VocabularyRescorer& rescorer, const std::vector<std::string>& words,
                                const CtcLogProbMatrix& matrix) const {
    std::vector<Evidence> result;
    for (Evidence& e : rescorer
                           .ctcTokenEvaluateCandidates(joined(words), spacedTimings(words), matrix, kWordCentricFrame, 3.0f, 0.1,
                                                       0.5f)
                           .candidates) {
      // Keeps only rescue candidates, so word-centric matches of the same words cannot satisfy
      // these tests.
      if (e.origin == Origin::spotterRescue) result.push_back(std::move(e));
    }
    return result;
  }

  std::vector<std::string> rescuedPhrases(const VocabularyRescorer& rescorer, const std::vector<std::string>& words,
                                          const CtcLogProbMatrix& matrix) const {
    std::vector<std::string> phrases;
    for (const Evidence& e : rescued(rescorer, words, matrix)) phrases.push_back(e.basePhrase);
    return phrases;
  }

  VocabularyRescorer rescorer(const VocabularyRescorer::Config& config, std::optional<float> termMinimum = {},
                              bool debugMode = false) const {
    // A single term, "tessel", with an optional term minimum; the config carries the rescue
    // settings.
    return world_.rescorer({world_.tokenizedTerm("tessel", termMinimum)}, config, debugMode);
  }

  World world_;
  std::vector<std::int64_t> tokens_;
};

TEST_F(SpotterRescueTest, DetectionOverAWordProposesIt) {
  // Frame 14 is at 1.12 s, inside "zork" (1.0–1.9 s), so the proposal covers word 1 alone as the
  // half-open range {1, 2}.
  const auto found = rescued(rescorer(rescue()), {"xq", "zork", "yy"}, spokenAt(once(14)));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].basePhrase, "zork");
  EXPECT_EQ(found[0].canonicalTerm, "tessel");
  EXPECT_EQ(found[0].wordRange, (Range{1, 2}));
}

TEST_F(SpotterRescueTest, SecondDetectionOverTheSameWordsIsSkipped) {
  // Both detections begin inside "zork", at frames 14 and 20 (1.12 s and 1.60 s); only the first
  // yields a proposal.
  auto frames = once(14);
  for (int frame : once(20)) frames.push_back(frame);
  EXPECT_EQ(rescuedPhrases(rescorer(rescue()), {"xq", "zork", "yy"}, spokenAt(frames)),
            (std::vector<std::string>{"zork"}));
}

TEST_F(SpotterRescueTest, DetectionsOverMoreThanFourWordsAreDropped) {
  const std::vector<std::string> words = {"ab", "cd", "ef", "gh", "ij", "kl"};
  // First token in word 0, last in word 3 or in word 4.
  EXPECT_EQ(rescuedPhrases(rescorer(rescue()), words, spokenAt({1, 13, 26, 38})),
            (std::vector<std::string>{"ab cd ef gh"}));
  // Frame 51 is at 4.08 s, inside word 4 (4.0–4.9 s), which makes a five-word span that is
  // dropped; frame 38, at 3.04 s, stays in word 3.
  EXPECT_TRUE(rescuedPhrases(rescorer(rescue()), words, spokenAt({1, 13, 26, 51})).empty());
}

TEST_F(SpotterRescueTest, StopwordsOnlyAreDropped) {
  // Over words 1 and 2.
  const std::vector<int> frames = {14, 16, 26, 28};
  // Frames 14 and 16 fall in word 1, and 26 and 28 in word 2. "of the" is all stopwords, and so is
  // "the" alone, but "of zork" is kept whole, stopword included.
  EXPECT_TRUE(rescuedPhrases(rescorer(rescue()), {"xq", "of", "the"}, spokenAt(frames)).empty());
  EXPECT_TRUE(rescuedPhrases(rescorer(rescue()), {"xq", "the", "zz"}, spokenAt(once(14))).empty());
  EXPECT_EQ(rescuedPhrases(rescorer(rescue()), {"xq", "of", "zork"}, spokenAt(frames)),
            (std::vector<std::string>{"of zork"}));
}

TEST_F(SpotterRescueTest, FloorIsTheLargerOfTheRescueFloorAndTheTermMinimum) {
  // "txs sxl" is 0.57 from tessel.
  const std::vector<std::string> words = {"xq", "txs", "sxl"};
  const auto matrix = spokenAt({14, 16, 26, 28});
  struct Case {
    const char* name;
    float multiWordFloor;
    std::optional<float> termMinimum;
    bool proposed;
  };
  // The floor for this two-word span is the larger of the multi-word rescue floor and the term
  // minimum: 0.57 clears 0.5 alone but not 0.6 from either side.
  const Case cases[] = {
      {"RescueFloorOnly", 0.5f, std::nullopt, true},
      {"TermMinimumAbove", 0.5f, 0.6f, false},
      {"RescueFloorAbove", 0.6f, 0.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rescued(rescorer(rescue(0, c.multiWordFloor), c.termMinimum), words, matrix).size(),
              c.proposed ? 1u : 0u);
  }
  testsupport::SystemLogCapture log;
  // Debug run with a 0.5 rescue floor and a 0.6 term minimum: the skip line reports the 0.60 floor
  // and span 2.
  rescued(rescorer(rescue(0, 0.5f), 0.6f, true), words, matrix);
  EXPECT_TRUE(contains(log.messages("VocabularyRescorer"),
                       "  [SPOTTER-RESCUE] Skipping 'tessel' over 'txs sxl': similarity 0.57 < floor 0.60 (span=2)"));
}

TEST_F(SpotterRescueTest, WordsAlreadySpellingTheTermAreNotRescued) {
  // A word that already spells the term, in another letter case or with a possessive, is not
  // rescued.
  EXPECT_TRUE(rescued(rescorer(rescue()), {"xq", "Tessel", "yy"}, spokenAt(once(14))).empty());
  EXPECT_TRUE(rescued(rescorer(rescue()), {"xq", "tessel's", "yy"}, spokenAt(once(14))).empty());
}

TEST_F(SpotterRescueTest, RunsOnlyForVocabulariesOfAtMostTenTerms) {
  for (std::size_t count : {10u, 11u}) {
    SCOPED_TRACE(count);
    std::vector<CustomVocabularyTerm> terms = {world_.tokenizedTerm("tessel")};
    while (terms.size() < count) terms.push_back(world_.tokenizedTerm("qu" + std::string(terms.size(), 'z')));
    const auto found = rescued(world_.rescorer(terms, rescue(), false), {"xq", "zork", "yy"}, spokenAt(once(14)));
    // Ten terms still rescue "zork"; an eleventh turns rescue off.
    EXPECT_EQ(found.size(), count <= 10 ? 1u : 0u);
  }
}

TEST_F(SpotterRescueTest, RescuedTermIsWrittenInWithItsDebugLine) {
  testsupport::SystemLogCapture log;
  const std::vector<std::string> words = {"xq", "zork", "yy"};
  const auto output = rescorer(rescue(), std::nullopt, true)
                          .ctcTokenRescore("xq zork yy", spacedTimings(words), spokenAt(once(14)), kWordCentricFrame, 3.0f,
                                           0.1, 0.5f);
  EXPECT_EQ(output.text, "xq tessel yy");
  const auto lines = log.messages("VocabularyRescorer");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    // With a zero one-word floor and no term minimum, a similarity of 0.00 still passes; the
    // spotter score in the middle of the line is not pinned.
    return line.starts_with("  [SPOTTER-RESCUE] 'zork' \u2192 'tessel' spotter=") && line.ends_with(", sim=0.00");
  }));
}

}  // namespace
}  // namespace tesselaudio
