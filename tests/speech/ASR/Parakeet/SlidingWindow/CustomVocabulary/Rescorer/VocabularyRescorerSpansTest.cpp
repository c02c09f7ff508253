/*
 * Tests the text-level rules VocabularyRescorer uses so that a replacement does not break what the
 * transcript already spells. These cover folding words to comparison keys, finding word spans that
 * already read as vocabulary terms, checking that a candidate keeps those spans, limiting a
 * candidate's CTC search window around them, and carrying possessive endings and boundary
 * punctuation onto the replacement. halfSecondWords lays words out in half-second steps so frame
 * numbers can be worked out by hand. candidateOver builds a candidate whose phrase and times come
 * from the chosen words.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerWorld.h"

namespace tesselaudio {
namespace {

using Range = VocabularyRescorer::IndexRange;
using Candidate = VocabularyRescorer::CTCMatchCandidate;
using World = testsupport::RescorerWorld;
using Words = std::vector<std::string>;

// Words of half a second each, from 0.
std::vector<VocabularyRescorer::WordTiming> halfSecondWords(const Words& texts) {
  std::vector<World::Word> words;
  // Word i runs from 0.5·i to 0.5·(i+1) seconds, so at the 0.125 s frames below each word spans
  // four frames.
  for (std::size_t i = 0; i < texts.size(); ++i) words.push_back({texts[i], 0.5 * i, 0.5 * (i + 1)});
  return World::wordTimings(words);
}

VocabularyRescorer::RecognizedVocabularySpans spansOf(const std::vector<VocabularyRescorer::WordTiming>& words,
                                                      const Words& terms) {
  return VocabularyRescorer::recognizedVocabularySpans(words, World::termsOf(terms));
}

Candidate candidateOver(const std::vector<VocabularyRescorer::WordTiming>& words, std::vector<std::int64_t> indices,
                        std::string vocabTerm, float similarity = 0.6f) {
  Candidate candidate;
  candidate.vocabTerm = std::move(vocabTerm);
  candidate.similarity = similarity;
  candidate.spanLength = static_cast<std::int64_t>(indices.size());
  // The phrase joins the chosen words with single spaces, in index order.
  for (std::int64_t i : indices) {
    if (!candidate.originalPhrase.empty()) candidate.originalPhrase += ' ';
    candidate.originalPhrase += words[static_cast<std::size_t>(i)].word;
  }
  // Without indices the phrase stays empty and the times keep their defaults.
  if (!indices.empty()) {
    candidate.spanStartTime = words[static_cast<std::size_t>(indices.front())].startTime;
    candidate.spanEndTime = words[static_cast<std::size_t>(indices.back())].endTime;
  }
  // Indices are moved last because the loop and the times read them first.
  candidate.spanIndices = std::move(indices);
  return candidate;
}

TEST(VocabularyRescorerSpansTest, KeysFoldApostrophesPossessivesAndPunctuation) {
  // The protection key trims spaces, lowercases, turns the typographic apostrophe into ' and drops
  // other punctuation.
  EXPECT_EQ(VocabularyRescorer::protectionKey("  Tessel\u2019s!"), "tessel's");
  EXPECT_EQ(VocabularyRescorer::possessiveFreeKey("tessel's"), "tessel");
  // A bare trailing apostrophe is dropped only after an s, so tessel' is kept, and a word that is
  // only 's becomes empty.
  EXPECT_EQ(VocabularyRescorer::possessiveFreeKey("james'"), "james");
  EXPECT_EQ(VocabularyRescorer::possessiveFreeKey("tessel'"), "tessel'");
  EXPECT_EQ(VocabularyRescorer::possessiveFreeKey("'s"), "");
  // Hyphens, apostrophes and spaces vanish; accented letters and digits stay.
  EXPECT_EQ(VocabularyRescorer::lettersAndDigitsKey("new-york's caf\u00E9 2"), "newyorkscaf\u00E92");
}

// A lexical form matches its canonical key when it equals the key, when it adds one 's, or when
// the key ends in s and it adds a bare apostrophe; plurals and a second 's do not match.
TEST(VocabularyRescorerSpansTest, CanonicalMatchesAcceptPossessiveEndings) {
  const struct {
    const char* lexical;
    const char* canonical;
    bool expected;
  } cases[] = {
      {"tessel", "tessel", true},   {"tessel's", "tessel", true},      {"tessel's", "tessel's", true},
      {"james'", "james", true},    {"james'", "jame", false},         {"tessel'", "tessel", false},
      {"tessels", "tessel", false}, {"tessel's's", "tessel's", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lexical) + " / " + c.canonical);
    EXPECT_EQ(VocabularyRescorer::isCanonicalMatch(c.lexical, c.canonical), c.expected);
  }
  // Words are taken in the given index order and empty ones are skipped: indices 2, 1, 0 give b,
  // the empty word and a, so b a.
  EXPECT_EQ(VocabularyRescorer::lexicalPhrase({"a", "", "b", "c"}, {2, 1, 0}), "b a");
}

// A span is a half-open word range whose words, folded to keys, spell a term. Only term texts
// count, not aliases. A term longer than the transcript yields nothing. Spans come sorted by
// start, then end, with no duplicates even when two terms fold to one key.
TEST(VocabularyRescorerSpansTest, RecognisedSpansAreTheTermsTheTranscriptSpells) {
  const struct {
    const char* name;
    Words words;
    Words terms;
    std::vector<Range> spans;
    std::map<std::string, std::vector<Range>> byKey;
  } cases[] = {
      {"word equal after normalisation",
       {"we", "use", "TESSEL,", "daily"},
       {"Tessel"},
       {{2, 3}},
       {{"tessel", {{2, 3}}}}},
      {"possessive", {"Tessel\u2019s", "team"}, {"Tessel"}, {{0, 1}}, {{"tessel", {{0, 1}}}}},
      {"plural possessive", {"the", "James'"}, {"James"}, {{1, 2}}, {{"james", {{1, 2}}}}},
      {"two words", {"in", "new", "York,", "now"}, {"New York"}, {{1, 3}}, {{"new york", {{1, 3}}}}},
      {"more words than the transcript", {"one", "two"}, {"one two three"}, {}, {}},
      {"alias only", {"tesla"}, {}, {}, {}},
      {"sorted and unique",
       {"new", "york", "new", "york"},
       {"New York", "york", "new york", "New"},
       {{0, 1}, {0, 2}, {1, 2}, {2, 3}, {2, 4}, {3, 4}},
       {{"new york", {{0, 2}, {2, 4}}}, {"york", {{1, 2}, {3, 4}}}, {"new", {{0, 1}, {2, 3}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CustomVocabularyTerm> terms = World::termsOf(c.terms);
    // The alias-only case adds Tessel with the alias tesla; the transcript says tesla, yet no span
    // results.
    if (std::string(c.name) == "alias only")
      terms.push_back(CustomVocabularyTerm("Tessel", std::nullopt, Words{"tesla"}));
    const auto found = VocabularyRescorer::recognizedVocabularySpans(halfSecondWords(c.words), terms);
    EXPECT_EQ(found.spans, c.spans);
    // Copying into std::map compares spansByKey without depending on its order.
    const std::map<std::string, std::vector<Range>> byKey(found.spansByKey.begin(), found.spansByKey.end());
    EXPECT_EQ(byKey, c.byKey);
  }
}

// With York recognised at word 2, a candidate whose span reaches it must spell york where that
// word sits: at the end when the span ends on it, at the start when the span begins there, and not
// only at the start when words precede it. Spans clear of word 2 always pass. A term with no
// letters, or a candidate with no indices, fails.
TEST(VocabularyRescorerSpansTest, ACandidateKeepsTheTermsItCovers) {
  const auto words = halfSecondWords({"visit", "big", "York", "city", "today"});
  const auto york = spansOf(words, {"York"});
  const struct {
    const char* name;
    std::vector<std::int64_t> indices;
    const char* term;
    bool expected;
  } cases[] = {
      {"span ends the run, letters at the end", {1, 2}, "Big York", true},
      {"span ends the run, letters at the start", {1, 2}, "Yorkbig", false},
      {"span begins the run, letters at the start", {2, 3}, "Yorkshire", true},
      {"span begins the run, letters at the end", {2, 3}, "City York", false},
      {"span inside the run, letters inside", {1, 2, 3}, "Big York City", true},
      {"span inside the run, letters at the start", {1, 2, 3}, "Yorkbigcity", false},
      {"span inside the run, letters twice", {1, 2, 3}, "York New York City", true},
      {"run away from the span", {0}, "Visitor", true},
      {"spelling without letters", {2, 3}, "!!!", false},
      {"no span indices", {}, "York", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VocabularyRescorer::preservesRecognizedSpans(candidateOver(words, c.indices, c.term), york, words),
              c.expected);
  }
  // A candidate covering part of a recognised span breaks it; without spans everything passes.
  const auto bigYork = spansOf(words, {"Big York"});
  // Big York is the span [1, 3); words 2 and 3 cut through it.
  EXPECT_FALSE(VocabularyRescorer::preservesRecognizedSpans(candidateOver(words, {2, 3}, "Yorkcity"), bigYork, words));
  EXPECT_TRUE(VocabularyRescorer::preservesRecognizedSpans(candidateOver(words, {2, 3}, "Yorkcity"), {}, words));
}

// Frames of 0.125 s and a margin of two frames keep every bound exact.
class ProtectedWindowTest : public ::testing::Test {
 protected:
  // Two 0.125 s frames make up the 0.25 s margin; 40 frames is the matrix length.
  static constexpr double kFrame = 0.125;
  static constexpr double kMargin = 0.25;
  static constexpr std::int64_t kFrames = 40;

  // Builds recognised spans from `terms` and asks for the candidate's window in the 40-frame
  // matrix.
  VocabularyRescorer::ProtectedSearchWindow window(const std::vector<VocabularyRescorer::WordTiming>& words,
                                                   const Words& terms, const Candidate& candidate,
                                                   double frame = kFrame) {
    return VocabularyRescorer::protectedSearchWindow(candidate, words, spansOf(words, terms), frame, kFrames, kMargin);
  }
};

TEST_F(ProtectedWindowTest, TheSameTermOverTheCandidatesWordsLeavesNothingToSearch) {
  const auto words = halfSecondWords({"we", "use", "tessel", "daily"});
  // The candidate's only word, frames 8-12, already spells the term; the result is an empty window
  // with no duplicate flag.
  const auto result = window(words, {"Tessel"}, candidateOver(words, {2}, "Tessel"));
  EXPECT_EQ(result.frames, (Range{6, 6}));
  EXPECT_FALSE(result.createsAdjacentDuplicate);
}

TEST_F(ProtectedWindowTest, TheSameTermJustBeforeFlagsADuplicateAndCutsTheWindow) {
  // "tessel" at 1.0-1.5 s; the candidate word starts after a gap.
  const struct {
    double gap;
    bool flagged;
  } cases[] = {{0.0, true}, {0.25, true}, {0.5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    // The window is the candidate's frames widened by the 2-frame margin, with the lower bound
    // raised to frame 12, where the earlier tessel ends. A gap of 0 gives {12, 18}, 0.25 gives
    // {12, 20} and 0.5 gives {14, 22}. A gap up to the 0.25 s margin is flagged; a 0.5 s gap is
    // not.
    const auto words =
        World::wordTimings({{"we", 0.0, 0.5}, {"tessel", 1.0, 1.5}, {"tesla", 1.5 + c.gap, 2.0 + c.gap}});
    const auto result = window(words, {"Tessel"}, candidateOver(words, {2}, "Tessel"));
    EXPECT_EQ(result.createsAdjacentDuplicate, c.flagged);
    // ceil((1.5 - 0.001) / 0.125) = 12 is above the margin's lower bound only without a gap.
    const std::int64_t start = static_cast<std::int64_t>((1.5 + c.gap) / kFrame);
    EXPECT_EQ(result.frames, (Range{std::max<std::int64_t>(start - 2, 12), start + 4 + 2}));
  }
}

TEST_F(ProtectedWindowTest, ASpanOverlappingInTimeChangesNothing) {
  // tessel ends at 1.5 s, after tesla starts at 1.375 s. The span neither flags nor cuts, leaving
  // frames 11 to 16, widened by two on each side.
  const auto words = World::wordTimings({{"tessel", 1.0, 1.5}, {"tesla", 1.375, 2.0}});
  const auto result = window(words, {"Tessel"}, candidateOver(words, {1}, "Tessel"));
  EXPECT_EQ(result.frames, (Range{11 - 2, 16 + 2}));
  EXPECT_FALSE(result.createsAdjacentDuplicate);
}

TEST_F(ProtectedWindowTest, ShorterTermsAtTheTermsEndsAreProtected) {
  // "new" before the heard "yolk": writing "New York" there would repeat "new".
  auto words = halfSecondWords({"new", "yolk", "today"});
  // yolk covers frames 4-8; the margin alone would give {2, 10}, but the lower bound stops at
  // frame 4, where new ends.
  auto result = window(words, {"New"}, candidateOver(words, {1}, "New York"));
  EXPECT_EQ(result.frames, (Range{4, 10}));
  EXPECT_TRUE(result.createsAdjacentDuplicate);
  // The heard words already begin with "new": nothing is protected.
  words = halfSecondWords({"new", "new", "yolk", "today"});
  // Words 1-2 cover frames 4-12, widened to {2, 14}.
  result = window(words, {"New"}, candidateOver(words, {1, 2}, "New York"));
  EXPECT_EQ(result.frames, (Range{2, 14}));
  EXPECT_FALSE(result.createsAdjacentDuplicate);
  // "york" after the heard "knew" cuts the upper bound at its start.
  words = halfSecondWords({"knew", "york", "today"});
  // knew covers frames 0-4; the margin gives {0, 6} after clipping at 0, then york's start at
  // frame 4 caps the upper bound.
  result = window(words, {"York"}, candidateOver(words, {0}, "New York"));
  EXPECT_EQ(result.frames, (Range{0, 4}));
  EXPECT_TRUE(result.createsAdjacentDuplicate);
  // Keys with as many words as the term are ignored.
  words = halfSecondWords({"knew", "york", "city"});
  // York City has two words, like New York, so {0, 6} stands.
  result = window(words, {"York City"}, candidateOver(words, {0}, "New York"));
  EXPECT_EQ(result.frames, (Range{0, 6}));
  EXPECT_FALSE(result.createsAdjacentDuplicate);
}

TEST_F(ProtectedWindowTest, UnusableFrameArithmeticGivesAnEmptyWindow) {
  const auto words = halfSecondWords({"we", "use", "tesla"});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Frame lengths of zero, negative, NaN, infinite, or so small that frame numbers leave the
  // 64-bit range give an empty window. So do start times that are not finite or are too large.
  for (double frame : {0.0, -0.125, nan, inf, 1e-300}) {
    SCOPED_TRACE(frame);
    EXPECT_TRUE(window(words, {"Tessel"}, candidateOver(words, {2}, "Tessel"), frame).frames.isEmpty());
  }
  for (double time : {nan, inf, -inf, 1e300}) {
    SCOPED_TRACE(time);
    Candidate candidate = candidateOver(words, {2}, "Tessel");
    candidate.spanStartTime = time;
    EXPECT_TRUE(window(words, {"Tessel"}, candidate).frames.isEmpty());
  }
  // Without span indices the margin window stands, clipped to the matrix.
  Candidate loose = candidateOver(words, {2}, "Tessel");
  loose.spanIndices.clear();
  // The candidate's word at 1.0-1.5 s is frames 8-12, widened to {6, 14}; without indices, the
  // Tessel span over that word no longer empties the window.
  EXPECT_EQ(window(words, {"Tessel"}, loose).frames, (Range{6, 14}));
}

TEST(VocabularyRescorerSpansTest, RepetitionAndCloseSpellingLookAtTermAndAlias) {
  const auto candidate = [](const char* heard, const char* term, std::optional<std::string> alias, float similarity) {
    Candidate c;
    c.originalPhrase = heard;
    c.vocabTerm = term;
    c.matchedAlias = std::move(alias);
    c.similarity = similarity;
    return c;
  };
  // A repetition counts as text-supported at similarity 1.0, at 0.8, for a possessive of the term
  // at 0.7, or when an alias matched; tesla at 0.5 without an alias does not.
  EXPECT_TRUE(VocabularyRescorer::isTextSupportedRepetition(candidate("zzz", "Tessel", std::nullopt, 1.0f)));
  EXPECT_TRUE(VocabularyRescorer::isTextSupportedRepetition(candidate("tesel", "Tessel", std::nullopt, 0.8f)));
  EXPECT_TRUE(VocabularyRescorer::isTextSupportedRepetition(candidate("Tessel\u2019s", "Tessel", std::nullopt, 0.7f)));
  EXPECT_FALSE(VocabularyRescorer::isTextSupportedRepetition(candidate("tesla", "Tessel", std::nullopt, 0.5f)));
  EXPECT_TRUE(VocabularyRescorer::isTextSupportedRepetition(candidate("tesla", "Tessel", "Tesla", 0.5f)));

  // Close spelling holds at 0.8 without any alias. Below that, at 0.79, it holds only when the
  // heard phrase, stripped of punctuation, equals the matched alias regardless of case.
  EXPECT_TRUE(VocabularyRescorer::isCloseSpelling(candidate("zzz", "Tessel", std::nullopt, 0.8f)));
  EXPECT_TRUE(VocabularyRescorer::isCloseSpelling(candidate("tessla!", "Tessel", "Tessla", 0.79f)));
  EXPECT_FALSE(VocabularyRescorer::isCloseSpelling(candidate("tessla", "Tessel", std::nullopt, 0.79f)));
  EXPECT_FALSE(VocabularyRescorer::isCloseSpelling(candidate("zzz", "Tessel", "Tessla", 0.79f)));
}

TEST(VocabularyRescorerSpansTest, PossessiveEndingsCarryOverToTheReplacement) {
  const struct {
    const char* replacement;
    const char* original;
    const char* expected;
  } cases[] = {
      {"Tessel", "Tesla\u2019s", "Tessel\u2019s"},
      {"Tessel", "TESLA'S", "Tessel'S"},
      {"Tessel", "\"Tesla's,\"", "Tessel's"},
      {"Tessel", "'s", "Tessel"},
      {"Tessel's", "Tesla's", "Tessel's"},
      {"Tessel'", "Tesla's", "Tessel'"},
      {"Tessel", "Teslas'", "Tessel"},
      {"Jones", "Jonas'", "Jones'"},
      // The heard "'s" was the term's own final s.
      {"Jones", "Jone's", "Jones"},
      {"Tessel", "tesla", "Tessel"},
      {"New York", "new york's", "New York's"},
      // The possessive belongs to a word the replacement does not cover.
      {"Tessel", "tessel john's", "Tessel"},
  };
  // The heard possessive ending, with its own apostrophe and case, is added to the replacement,
  // and surrounding quotes and commas are left out. A replacement that already ends in a
  // possessive form keeps its own. A bare apostrophe is carried over only when the replacement
  // ends in s: Jonas' gives Jones', while Teslas' gives plain Tessel.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original);
    EXPECT_EQ(VocabularyRescorer::preservingPossessive(c.replacement, c.original), c.expected);
  }
}

TEST(VocabularyRescorerSpansTest, BoundaryPunctuationWrapsTheReplacement) {
  const struct {
    const char* replacement;
    Words spanWords;
    const char* expected;
  } cases[] = {
      {"Inc.", {"acme", "inc.,"}, "Inc.,"},
      {"Tessel", {"?"}, "Tessel"},
      {"Tessel", {"(tesla)"}, "(Tessel)"},
      {"New York", {"new", "york,"}, "New York,"},
      {"Tessel", {"\u00BFtesla?!"}, "\u00BFTessel?!"},
      {"(Tessel", {"(tesla"}, "(Tessel"},
      {"Tessel", {"", "\u00ABtesla\u00BB", ""}, "\u00ABTessel\u00BB"},
      {"Tessel", {"", ""}, "Tessel"},
      {"", {"(tesla)"}, ""},
  };
  // Leading punctuation from the first non-empty span word and trailing punctuation from the last
  // are put around the replacement, without repeating marks the replacement already has there:
  // Inc. gains only the comma, and (Tessel gets no second bracket. A word of punctuation alone
  // adds nothing, and an empty replacement stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(VocabularyRescorer::preservingBoundaryPunctuation(c.replacement, c.spanWords), c.expected);
  }
}

}  // namespace
}  // namespace tesselaudio
