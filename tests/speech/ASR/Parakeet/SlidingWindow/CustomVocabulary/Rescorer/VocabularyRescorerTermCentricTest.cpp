/*
 * Tests VocabularyRescorer's term-centric search. For each vocabulary term, it proposes single
 * words, run-together words or multi-word spans of the transcript that spell close to the term,
 * and records each proposal as candidate evidence. TermCentricWorld loads a CTC tokenizer from the
 * test world, builds terms carrying their encoded token IDs, and disables the spotter rescue so
 * only this text search proposes. Its `evidence` helper runs ctcTokenEvaluateCandidates over a
 * silent matrix. Parameterised cases compare phrase, term and origin; the remaining tests check a
 * join's ranges, skipped terms, the debug header and ties between equally similar terms.
 */
#include <gtest/gtest.h>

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
using Origin = VocabularyRescorer::CandidateOrigin;
using Evidence = VocabularyRescorer::CandidateEvidence;

constexpr double kTermCentricFrame = 0.08;
constexpr int kFramesPerWord = 5;  // 0.4 s words

// Implicit construction lets cases write a term as {"Dashboard"} or {"Dashboard", 0.5f}.
struct TermSpec {
  TermSpec(const char* text, std::optional<float> minSimilarity = std::nullopt,
           std::optional<std::vector<std::string>> aliases = std::nullopt)
      : text(text), minSimilarity(minSimilarity), aliases(std::move(aliases)) {}

  std::string text;
  std::optional<float> minSimilarity;
  std::optional<std::vector<std::string>> aliases;
};

// What the pass proposed: the heard phrase, the term and the search that found it.
struct Proposed {
  std::string phrase;
  std::string term;
  Origin origin = Origin::termCentricSingleWord;

  // Defaulted equality lets EXPECT_EQ compare whole vectors of proposals.
  bool operator==(const Proposed&) const = default;
};

// Gives gtest a readable form of Proposed for failure messages.
void PrintTo(const Proposed& p, std::ostream* os) {
  *os << "{'" << p.phrase << "' -> '" << p.term << "' " << VocabularyRescorer::rawValue(p.origin) << "}";
}

class TermCentricWorld {
 public:
  // world_ is declared before tokenizer_, so it is constructed first and ctcFolder() is usable
  // here; swapping the two members would load from a world not yet built.
  TermCentricWorld() : tokenizer_(CtcTokenizer::load(world_.ctcFolder())) {}

  CustomVocabularyTerm term(const TermSpec& spec) const {
    // The term's token IDs are its text encoded by this tokenizer; the minimum similarity and
    // aliases pass through unchanged.
    return CustomVocabularyTerm(spec.text, std::nullopt, spec.aliases, std::nullopt, tokenizer_->encode(spec.text),
                                spec.minSimilarity);
  }

  std::vector<CustomVocabularyTerm> terms(const std::vector<TermSpec>& specs) const {
    std::vector<CustomVocabularyTerm> result;
    for (const TermSpec& spec : specs) result.push_back(term(spec));
    return result;
  }

  // The default configuration without the spotter rescue, so that only the text search proposes.
  static VocabularyRescorer::Config textSearchOnly() {
    VocabularyRescorer::Config config = VocabularyRescorer::Config::default_();
    config.spotterRescueEnabled = false;
    return config;
  }

  VocabularyRescorer rescorer(const std::vector<TermSpec>& specs, bool debugMode = false) const {
    return world_.rescorer(terms(specs), textSearchOnly(), debugMode);
  }

  // The evidence of every candidate that reached the comparison, over a silent matrix.
  static std::vector<Evidence> evidence(const VocabularyRescorer& rescorer, const std::vector<std::string>& words,
                                        float minSimilarity = 0.5f) {
    // Five silent frames per word, plus ten spare.
    const auto matrix = World::spokenMatrix({}, static_cast<int>(words.size()) * kFramesPerWord + 10);
    // In the same argument order as ctcTokenRescore in the header test, 3.0, 0.1 and minSimilarity
    // are the CBW, the margin in seconds and the minimum similarity.
    return rescorer
        .ctcTokenEvaluateCandidates(joined(words), World::tokenTimings(words), matrix, kTermCentricFrame, 3.0f, 0.1,
                                    minSimilarity)
        .candidates;
  }

  static std::vector<Proposed> proposed(const VocabularyRescorer& rescorer, const std::vector<std::string>& words) {
    std::vector<Proposed> result;
    // Only phrase, term and origin are kept, in the order the evidence lists them.
    for (const Evidence& e : evidence(rescorer, words)) result.push_back({e.basePhrase, e.canonicalTerm, e.origin});
    return result;
  }

  static std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
  }

  const std::shared_ptr<const CtcTokenizer>& tokenizer() const { return tokenizer_; }
  const World& world() const { return world_; }

 private:
  World world_;
  std::shared_ptr<const CtcTokenizer> tokenizer_;
};

struct SearchCase {
  const char* name;
  std::vector<TermSpec> terms;
  std::vector<std::string> words;
  std::vector<Proposed> expected;
};

class TermCentricSearchTest : public ::testing::TestWithParam<SearchCase> {
 protected:
  static TermCentricWorld& world() {
    // One world, with its loaded tokenizer, serves every parameterised case and is kept for the
    // whole run.
    static TermCentricWorld* shared = new TermCentricWorld();
    return *shared;
  }
};

TEST_P(TermCentricSearchTest, ProposesTheExpectedSpans) {
  const SearchCase& c = GetParam();
  EXPECT_EQ(TermCentricWorld::proposed(world().rescorer(c.terms), c.words), c.expected);
}

constexpr Origin kOne = Origin::termCentricSingleWord;
constexpr Origin kMulti = Origin::termCentricMultiWord;

// Run-together joins need a similarity of at least max(0.55, term minimum), or 0.85 when a
// stopword is among the joined words. A three-character term never joins, four- and
// seven-character terms join two words, and an eight-character term joins three. A word that
// already is the term or its possessive, or a lone stopword, is never proposed.
const SearchCase kSearchCases[] = {
    // "dash" alone is 0.44 from Dashboard; run together the two words spell it. "board" alone is 0.56.
    {"RunTogetherWordsSpellAOneWordTerm", {{"Dashboard"}}, {"dash", "board"},
     {{"dash board", "Dashboard", kOne}, {"board", "Dashboard", kOne}}},
    // "dashbxxxxx" is 0.5 from dashboard: enough for a term minimum of 0.5, not for the 0.55 floor of joins.
    {"RunTogetherFloorIsAtLeast055", {{"Dashboard", 0.5f}}, {"dash", "bxxxxx"}, {}},
    {"RunTogetherUsesAHigherTermMinimum", {{"Dashboard", 0.8f}}, {"dash", "bored"}, {}},
    {"RunTogetherBelowTheTermMinimumOnlyByItsOwnFloor", {{"Dashboard", 0.5f}}, {"dash", "bored"},
     {{"dash bored", "Dashboard", kOne}}},
    {"ThreeCharacterTermNeverJoins", {{"Ket"}}, {"k", "et"}, {}},
    {"FourCharacterTermJoinsTwoWords", {{"Kate"}}, {"ka", "te"}, {{"ka te", "Kate", kOne}}},
    {"SevenCharacterTermJoinsTwoWordsOnly", {{"Abcdefg"}}, {"ab", "cd", "efg"},
     {{"ab cd", "Abcdefg", kOne}, {"cd efg", "Abcdefg", kOne}}},
    {"EightCharacterTermJoinsThreeWords", {{"Abcdefgh"}}, {"abc", "de", "fgh"},
     {{"abc de fgh", "Abcdefgh", kOne}, {"de fgh", "Abcdefgh", kOne}}},
    {"WordEqualToTheTermIsNoCandidate", {{"Tessel"}}, {"Tessel"}, {}},
    {"PossessiveOfTheTermIsNoCandidate", {{"Tessel"}}, {"Tessel's"}, {}},
    {"TypographicPossessiveOfTheTermIsNoCandidate", {{"Tessel"}}, {"tessel\u2019s"}, {}},
    {"BareApostropheAfterATermEndingInSIsNoCandidate", {{"Atlas"}}, {"Atlas'"}, {}},
    {"PluralOfTheTermIsACandidate", {{"Tessel"}}, {"Tessels"}, {{"Tessels", "Tessel", kOne}}},
    {"OneWordStopwordIsNeverACandidate", {{"Wells"}}, {"well"}, {}},
    {"OneWordOtherThanAStopwordIsACandidate", {{"Wells"}}, {"wall"}, {{"wall", "Wells", kOne}}},
    // "thebxxs" and "thabexs" are both 0.71 from thebes; "the" raises the join's minimum to 0.85.
    {"RunTogetherWithAStopwordNeeds085", {{"Thebes"}}, {"the", "bxxs"}, {}},
    {"RunTogetherWithoutAStopwordNeeds055", {{"Thebes"}}, {"tha", "bexs"}, {{"tha bexs", "Thebes", kOne}}},
    // "texxel auxxx" is 0.58 from "tessel audio".
    {"MultiWordFloorIs055ForATermMinimumOf05", {{"Tessel Audio", 0.5f}}, {"texxel", "auxxx"},
     {{"texxel auxxx", "Tessel Audio", kMulti}}},
    {"MultiWordFloorIsTheTermMinimumAbove055", {{"Tessel Audio", 0.6f}}, {"texxel", "auxxx"}, {}},
    // Shorter spans first; "the" inside a multi-word span raises nothing.
    {"MultiWordSpansByLengthThenStartWithoutStopwordRaise", {{"Tessel Audio", 0.5f}}, {"the", "tessel", "audxx"},
     {{"tessel audxx", "Tessel Audio", kMulti}, {"the tessel audxx", "Tessel Audio", kMulti}}},
    {"HyphenatedWordMatchesATwoWordForm", {{"New York"}}, {"new-york"}, {{"new-york", "New York", kMulti}}},
    {"MultiWordSpanAlreadyReadingAsTheTermIsNoCandidate", {{"New York"}}, {"new", "york"}, {}},
};

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, TermCentricSearchTest, ::testing::ValuesIn(kSearchCases),
                         [](const auto& info) { return std::string(info.param.name); });

class VocabularyRescorerTermCentricTest : public ::testing::Test {
 protected:
  TermCentricWorld world_;
};

TEST_F(VocabularyRescorerTermCentricTest, RunTogetherCandidateCarriesTheJoinedSimilarityAndSpan) {
  const auto evidence = TermCentricWorld::evidence(world_.rescorer({{"Dashboard"}}), {"dash", "board"});
  ASSERT_FALSE(evidence.empty());
  // Both words join into dash board with similarity 1.0. Its word and token ranges cover indices
  // 0-1, and its byte range covers the 10 bytes of dash board, space included.
  EXPECT_EQ(evidence[0].basePhrase, "dash board");
  EXPECT_EQ(evidence[0].origin, Origin::termCentricSingleWord);
  EXPECT_FLOAT_EQ(evidence[0].similarity, 1.0f);
  EXPECT_EQ(evidence[0].wordRange, (VocabularyRescorer::IndexRange{0, 2}));
  EXPECT_EQ(evidence[0].tokenRange, (VocabularyRescorer::IndexRange{0, 2}));
  EXPECT_EQ(evidence[0].baseTextUTF8Range, (VocabularyRescorer::IndexRange{0, 10}));
  EXPECT_EQ(evidence[0].matchedAlias, std::nullopt);
}

TEST_F(VocabularyRescorerTermCentricTest, AnotherTermsFormIsSkippedAndTheTermsOwnAliasMatchesFully) {
  testsupport::SystemLogCapture log;
  const auto rescorer =
      world_.rescorer({{"Kestrel"}, {"Tessel", std::nullopt, std::vector<std::string>{"tesla"}}}, true);
  const auto evidence = TermCentricWorld::evidence(rescorer, {"tesla"});

  // tesla is Tessel's alias, so Kestrel is skipped for that word and Tessel is proposed through
  // the alias with full similarity; debug mode makes the skip line appear.
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0].canonicalTerm, "Tessel");
  EXPECT_EQ(evidence[0].matchedAlias, "tesla");
  EXPECT_FLOAT_EQ(evidence[0].similarity, 1.0f);
  const auto lines = log.messages("VocabularyRescorer");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  Skipping 'Kestrel': word 'tesla' matches another vocab term"),
            lines.end());
}

TEST_F(VocabularyRescorerTermCentricTest, TooShortTermsAreSkippedWithTheirLine) {
  testsupport::SystemLogCapture log;
  auto terms = world_.terms({{"Kate"}});
  auto vocabulary = World::vocabularyOf(terms);
  // A minimum term length of 5 rules out the four-letter Kate.
  vocabulary.minTermLength = 5;
  const auto rescorer = detail::makeVocabularyRescorer(world_.world().spotter(), vocabulary,
                                                       TermCentricWorld::textSearchOnly(),
                                                       world_.tokenizer(), false, true);
  // ka te would otherwise join into Kate, as FourCharacterTermJoinsTwoWords shows.
  EXPECT_TRUE(TermCentricWorld::evidence(rescorer, {"ka", "te"}).empty());
  const auto lines = log.messages("VocabularyRescorer");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  Skipping 'Kate': too short (4 < 5 chars)"), lines.end());
}

TEST_F(VocabularyRescorerTermCentricTest, TermsWithoutTokensAreSkipped) {
  auto terms = world_.terms({{"Dashboard"}});
  // With an empty token list, the term yields no candidate, even though dash board would otherwise
  // join into it.
  terms[0].ctcTokenIds = std::vector<std::int64_t>{};
  const auto rescorer = world_.world().rescorer(terms, TermCentricWorld::textSearchOnly(), false);
  EXPECT_TRUE(TermCentricWorld::evidence(rescorer, {"dash", "board"}).empty());
}

TEST_F(VocabularyRescorerTermCentricTest, HeaderLinesDescribeTheRun) {
  testsupport::SystemLogCapture log;
  const auto rescorer = world_.rescorer({{"Dashboard"}}, true);
  const auto matrix = World::spokenMatrix({}, 12);
  // The header gives the word and frame counts, the frame duration to four decimals, then the CBW,
  // the margin and the minimum similarity.
  rescorer.ctcTokenRescore("dash", World::tokenTimings({"dash"}), matrix, 0.08, 4.5f, 0.5, 0.55f);
  const auto lines = log.messages("VocabularyRescorer");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"=== VocabularyRescorer (Constrained CTC - Term-Centric) ===",
                                      "Words: 1, Frames: 12", "Frame duration: 0.0800s",
                                      "CBW: 4.5, Margin: 0.5s, MinSimilarity: 0.55"}));
}

// Two terms equally like the heard word, both favoured by the audio: the arbitration keeps the
// one proposed first, which is the one earlier in the vocabulary.
TEST_F(VocabularyRescorerTermCentricTest, EqualCandidatesOverTheSameWordGoToTheEarlierTerm) {
  const std::vector<std::string> words = {"we", "tesel", "it"};
  const auto tokens = world_.tokenizer()->encode("tessel");
  // Every frame holds -5 for every token.
  const auto matrix = World::spokenMatrix({}, 20, -5.0f);
  auto spoken = matrix;
  // From frame 5, where tesel starts, each frame holds one token of tessel at 0 and every other
  // token at -5, so the audio reads as tessel.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto& row = spoken[static_cast<std::size_t>(kFramesPerWord) + i];
    row.assign(row.size(), -5.0f);
    row[static_cast<std::size_t>(tokens[i])] = 0;
  }
  // Each order of the two terms is tried, and the first one listed must win.
  for (const auto& [first, second] : {std::pair{"Tessel", "Tesell"}, std::pair{"Tesell", "Tessel"}}) {
    SCOPED_TRACE(first);
    const auto rescorer = world_.rescorer({{first}, {second}});
    const auto evidence = rescorer.ctcTokenEvaluateCandidates("we tesel it", World::tokenTimings(words), spoken,
                                                              kTermCentricFrame, 20.0f, 0.1, 0.5f);
    ASSERT_EQ(evidence.candidates.size(), 2u);
    // With equal similarities and equal one-word spans, vocabulary order, kept by the
    // arbitration's stable ordering, is the only tie-breaker.
    EXPECT_FLOAT_EQ(evidence.candidates[0].similarity, evidence.candidates[1].similarity);
    const auto output =
        rescorer.ctcTokenRescore("we tesel it", World::tokenTimings(words), spoken, kTermCentricFrame, 20.0f, 0.1, 0.5f);
    EXPECT_EQ(output.text, std::string("we ") + first + " it");
    EXPECT_EQ(evidence.candidates[0].legacyOutcome, VocabularyRescorer::LegacyApplicationOutcome::applied);
    EXPECT_EQ(evidence.candidates[1].legacyOutcome, VocabularyRescorer::LegacyApplicationOutcome::supersededByOverlap);
  }
}

}  // namespace
}  // namespace tesselaudio
