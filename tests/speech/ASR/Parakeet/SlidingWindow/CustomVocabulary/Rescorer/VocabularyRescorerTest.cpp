/*
 * Tests VocabularyRescorer's conversion of token timings into words, the name round trip of its
 * two enumerations, the equality of evidence records and term form keys, and its factory. The
 * tables feed token lists with word-start marks (U+2581 or a leading space), skipped tokens and
 * non-finite confidences into buildWordTimings and compare whole word lists. The create tests use
 * a RescorerWorld fixture for the spotter and the CTC folder. They check where the tokenizer is
 * loaded from and which CtcTokenizer::Error case a failed load reports, with environment variables
 * and the working folder changed only for the length of a scope.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerWorld.h"
#include "tests/support/CtcModelBuilder.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Range = VocabularyRescorer::IndexRange;
using WordTiming = VocabularyRescorer::WordTiming;

// A NaN confidence on any token of a word gives that word no confidence at all, whichever position
// the token holds.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a TokenTiming whose second field is always 0 in these tests; when no confidence is given
// it is 0.9.
TokenTiming token(std::string text, double start, double end, float confidence = 0.9f) {
  return TokenTiming{std::move(text), 0, start, end, confidence};
}

// A word is a marked token plus the unmarked tokens after it. Its time runs from the first start
// to the last end, and its confidence is the lowest one: "Hel" at 0.9 and "lo" at 0.7 give 0.7.
// The range holds half-open token indices, so it is nullopt when a blank or empty token splits the
// word. Trailing padding adds no time. A blank between words still uses up index 1, so "b" gets
// {2, 3}.
TEST(VocabularyRescorerTest, TokensBecomeWordsWithTheirTimes) {
  const struct {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::vector<WordTiming> words;
  } cases[] = {
      {"marked pieces",
       {token("\u2581Hel", 0.0, 0.2, 0.9f), token("lo", 0.2, 0.4, 0.7f), token("\u2581world", 0.5, 0.8, 0.8f)},
       {{"Hello", 0.0, 0.4, Range{0, 2}, 0.7f}, {"world", 0.5, 0.8, Range{2, 3}, 0.8f}}},
      {"spaces in place of marks",
       {token(" good", 0.0, 0.3), token(" day", 0.3, 0.5)},
       {{"good", 0.0, 0.3, Range{0, 1}, 0.9f}, {"day", 0.3, 0.5, Range{1, 2}, 0.9f}}},
      {"blank inside a word",
       {token("\u2581a", 0.0, 0.1), token("<blank>", 0.1, 0.2), token("b", 0.2, 0.3)},
       {{"ab", 0.0, 0.3, std::nullopt, 0.9f}}},
      {"empty token inside a word",
       {token("\u2581a", 0.0, 0.1), token("", 0.1, 0.2), token("b", 0.2, 0.3)},
       {{"ab", 0.0, 0.3, std::nullopt, 0.9f}}},
      {"padding after a word",
       {token("\u2581a", 0.0, 0.1), token("b", 0.1, 0.2), token("<pad>", 0.2, 0.3)},
       {{"ab", 0.0, 0.2, Range{0, 2}, 0.9f}}},
      {"blank between words",
       {token("\u2581a", 0.0, 0.1), token("<blank>", 0.1, 0.2), token("\u2581b", 0.2, 0.3)},
       {{"a", 0.0, 0.1, Range{0, 1}, 0.9f}, {"b", 0.2, 0.3, Range{2, 3}, 0.9f}}},
      {"bare mark", {token("\u2581", 0.0, 0.1), token("x", 0.1, 0.2)}, {{"x", 0.1, 0.2, Range{1, 2}, 0.9f}}},
      {"first token without a mark", {token("foo", 0.0, 0.1), token("\u2581bar", 0.1, 0.2)},
       {{"foo", 0.0, 0.1, Range{0, 1}, 0.9f}, {"bar", 0.1, 0.2, Range{1, 2}, 0.9f}}},
      {"word of one space", {token("\u2581a", 0.0, 0.1), token(" ", 0.1, 0.2)}, {{"a", 0.0, 0.1, Range{0, 1}, 0.9f}}},
      {"tab trimmed", {token("\u2581\ta\t", 0.0, 0.1)}, {{"a", 0.0, 0.1, Range{0, 1}, 0.9f}}},
      {"NaN confidence last", {token("\u2581a", 0.0, 0.1, 0.5f), token("b", 0.1, 0.2, kNaN)},
       {{"ab", 0.0, 0.2, Range{0, 2}, std::nullopt}}},
      {"NaN confidence first", {token("\u2581a", 0.0, 0.1, kNaN), token("b", 0.1, 0.2, 0.5f)},
       {{"ab", 0.0, 0.2, Range{0, 2}, std::nullopt}}},
      {"infinite confidence", {token("\u2581a", 0.0, 0.1, -std::numeric_limits<float>::infinity())},
       {{"a", 0.0, 0.1, Range{0, 1}, std::nullopt}}},
      {"only skipped tokens", {token("<blank>", 0.0, 0.1), token("<pad>", 0.1, 0.2), token("", 0.2, 0.3)}, {}},
      {"no tokens", {}, {}},
  };
  // SCOPED_TRACE tags each failure with the case name, so one bad row does not hide the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VocabularyRescorer::buildWordTimings(c.tokens), c.words);
  }
}

// Checks both directions for each pair: rawValue must give exactly the name, and the parse
// function must give back the same value.
template <class Enum>
void expectCaseNames(const std::vector<std::pair<Enum, std::string_view>>& cases,
                     std::optional<Enum> (*fromRawValue)(std::string_view)) {
  for (const auto& [value, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(VocabularyRescorer::rawValue(value), name);
    EXPECT_EQ(fromRawValue(name), value);
  }
}

TEST(VocabularyRescorerTest, EnumerationsReadExactlyTheirCaseNames) {
  using Origin = VocabularyRescorer::CandidateOrigin;
  using Outcome = VocabularyRescorer::LegacyApplicationOutcome;
  expectCaseNames<Origin>({{Origin::wordCentric, "wordCentric"},
                           {Origin::termCentricSingleWord, "termCentricSingleWord"},
                           {Origin::termCentricMultiWord, "termCentricMultiWord"},
                           {Origin::spotterRescue, "spotterRescue"}},
                          &VocabularyRescorer::candidateOriginFromRawValue);
  expectCaseNames<Outcome>({{Outcome::applied, "applied"},
                            {Outcome::rejectedByComparison, "rejectedByComparison"},
                            {Outcome::unavailableEvidence, "unavailableEvidence"},
                            {Outcome::supersededByOverlap, "supersededByOverlap"}},
                           &VocabularyRescorer::legacyApplicationOutcomeFromRawValue);
  // Parsing is exact: a difference in case, a trailing space or an empty string all give nullopt.
  for (const char* other : {"SpotterRescue", "spotterrescue", "spotterRescue ", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(VocabularyRescorer::candidateOriginFromRawValue(other), std::nullopt);
  }
  EXPECT_EQ(VocabularyRescorer::legacyApplicationOutcomeFromRawValue("Applied"), std::nullopt);
}

// Every optional in the base record is set, so that resetting any one of them makes a real
// difference.
TEST(VocabularyRescorerTest, EvidenceComparesByEveryField) {
  const VocabularyRescorer::CandidateEvidence base{
      7, VocabularyRescorer::CandidateOrigin::spotterRescue, "cube", "Kube", "kube", 0.8f, -3.0f, -5.0f, 2.5f,
      Range{1, 2}, Range{3, 5}, Range{10, 14}, 1.5, 1.9, true, VocabularyRescorer::LegacyApplicationOutcome::applied,
      "favoured"};
  using Evidence = VocabularyRescorer::CandidateEvidence;
  // One change for each of the 17 values in the base record; each change must break equality of
  // both the record and the output that holds it.
  const std::vector<std::pair<const char*, std::function<void(Evidence&)>>> changes = {
      {"candidateID", [](Evidence& e) { e.candidateID = 8; }},
      {"origin", [](Evidence& e) { e.origin = VocabularyRescorer::CandidateOrigin::wordCentric; }},
      {"basePhrase", [](Evidence& e) { e.basePhrase = "cub"; }},
      {"canonicalTerm", [](Evidence& e) { e.canonicalTerm = "Cube"; }},
      {"matchedAlias", [](Evidence& e) { e.matchedAlias.reset(); }},
      {"similarity", [](Evidence& e) { e.similarity = 0.7f; }},
      {"rawVocabularyCTCScore", [](Evidence& e) { e.rawVocabularyCTCScore.reset(); }},
      {"rawOriginalCTCScore", [](Evidence& e) { e.rawOriginalCTCScore = -4.0f; }},
      {"effectiveBoost", [](Evidence& e) { e.effectiveBoost.reset(); }},
      {"wordRange", [](Evidence& e) { e.wordRange = Range{1, 3}; }},
      {"tokenRange", [](Evidence& e) { e.tokenRange.reset(); }},
      {"baseTextUTF8Range", [](Evidence& e) { e.baseTextUTF8Range = Range{11, 14}; }},
      {"startTime", [](Evidence& e) { e.startTime.reset(); }},
      {"endTime", [](Evidence& e) { e.endTime = 2.0; }},
      {"comparisonPassed", [](Evidence& e) { e.comparisonPassed = false; }},
      {"legacyOutcome", [](Evidence& e) { e.legacyOutcome = VocabularyRescorer::LegacyApplicationOutcome::supersededByOverlap; }},
      {"reason", [](Evidence& e) { e.reason = "other"; }},
  };
  // Output equality covers the text, the word list and the evidence list. A different split of the
  // same text, as in the third check, makes the outputs unequal.
  const VocabularyRescorer::CandidateEvidenceOutput output{"a cube", {"a", "cube"}, {base}};
  EXPECT_EQ(output, (VocabularyRescorer::CandidateEvidenceOutput{"a cube", {"a", "cube"}, {base}}));
  EXPECT_NE(output, (VocabularyRescorer::CandidateEvidenceOutput{"a cube", {"a", "cube"}, {}}));
  EXPECT_NE(output, (VocabularyRescorer::CandidateEvidenceOutput{"a cube", {"a cube"}, {base}}));
  for (const auto& [field, change] : changes) {
    SCOPED_TRACE(field);
    Evidence changed = base;
    change(changed);
    EXPECT_NE(changed, base);
    EXPECT_NE((VocabularyRescorer::CandidateEvidenceOutput{"a cube", {"a", "cube"}, {changed}}), output);
  }
}

// A key compares the term with case and its aliases in order, and equal keys must hash alike.
TEST(VocabularyRescorerTest, FormKeysCompareAliasesInOrder) {
  using Key = VocabularyRescorer::TermFormKey;
  const VocabularyRescorer::TermFormKeyHash hash;
  EXPECT_EQ((Key{"Tessel", {"a", "b"}}), (Key{"Tessel", {"a", "b"}}));
  EXPECT_EQ(hash(Key{"Tessel", {"a", "b"}}), hash(Key{"Tessel", {"a", "b"}}));
  EXPECT_NE((Key{"Tessel", {"a", "b"}}), (Key{"Tessel", {"b", "a"}}));
  EXPECT_NE((Key{"Tessel", {}}), (Key{"tessel", {}}));
  // A term without aliases and one whose alias is empty are different keys.
  EXPECT_NE((Key{"Tessel", {}}), (Key{"Tessel", {""}}));
  // Four separate entries show that the hash and equality together keep every variant checked
  // above apart inside the map.
  VocabularyRescorer::NormalizedTermForms forms;
  forms[Key{"Tessel", {"a", "b"}}] = {};
  forms[Key{"Tessel", {"b", "a"}}] = {};
  forms[Key{"Tessel", {}}] = {};
  forms[Key{"Tessel", {""}}] = {};
  EXPECT_EQ(forms.size(), 4u);
}

// The fixture vocabulary holds "Tessel" with weight 10 and alias "tesel", and "New York" with no
// extras.
class VocabularyRescorerCreateTest : public ::testing::Test {
 protected:
  static CustomVocabularyContext vocabulary() {
    return testsupport::RescorerWorld::vocabularyOf(
        {CustomVocabularyTerm("Tessel", 10.0f, std::vector<std::string>{"tesel"}), CustomVocabularyTerm("New York")});
  }

  // Returns the CtcTokenizer::Error that create throws. If create succeeds, it throws
  // runtime_error so that the test fails instead of reading a default error.
  CtcTokenizer::Error createError(const std::optional<fs::path>& folder) {
    try {
      VocabularyRescorer::create(world_.spotter(), vocabulary(), VocabularyRescorer::Config::default_(), folder);
    } catch (const CtcTokenizer::Error& error) {
      return error;
    }
    throw std::runtime_error("created");
  }

  testsupport::RescorerWorld world_;
};

// Given a folder, create loads the tokenizer from it, leaves the BK tree off with a maximum
// distance of 3, and lower-cases the terms and aliases into the normalized set.
TEST_F(VocabularyRescorerCreateTest, LoadsTheTokenizerOfTheGivenFolder) {
  const auto config = VocabularyRescorer::Config::itnDefault();
  const auto rescorer = VocabularyRescorer::create(world_.spotter(), vocabulary(), config, world_.ctcFolder());

  ASSERT_NE(rescorer.ctcTokenizer(), nullptr);
  EXPECT_EQ(rescorer.ctcTokenizer()->encode("tessel"), CtcTokenizer::load(world_.ctcFolder())->encode("tessel"));
  EXPECT_EQ(rescorer.logger().category(), "VocabularyRescorer");
  EXPECT_EQ(rescorer.spotter().blankId, testsupport::RescorerWorld::kBlank);
  EXPECT_EQ(rescorer.vocabulary(), vocabulary());
  EXPECT_EQ(rescorer.config(), config);
  EXPECT_FALSE(rescorer.debugMode());
  EXPECT_FALSE(rescorer.useBKTree());
  EXPECT_FALSE(rescorer.bkTree());
  EXPECT_EQ(rescorer.bkTreeMaxDistance(), 3);
  EXPECT_EQ(rescorer.normalizedTermForms(), VocabularyRescorer::prepareNormalizedForms(vocabulary()));
  EXPECT_EQ(rescorer.vocabularyNormalizedSet(), (std::unordered_set<std::string>{"tessel", "tesel", "new york"}));
}

// With no folder given, the tokenizer comes from
// <XDG_DATA_HOME>/TesselAudio/Models/parakeet-ctc-110m-coreml. That path fails with
// tokenizerNotFound while it is empty and succeeds once a tokenizer is written there.
TEST_F(VocabularyRescorerCreateTest, WithoutAFolderUsesTheDefaultOne) {
  testsupport::TemporaryFolder data;
  const testsupport::ScopedVariable xdg("XDG_DATA_HOME", data.path().string());
  EXPECT_EQ(createError(std::nullopt).errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);

  testsupport::ctcTokenizer().write(data / "TesselAudio" / "Models" / "parakeet-ctc-110m-coreml");
  const auto rescorer =
      VocabularyRescorer::create(world_.spotter(), vocabulary(), VocabularyRescorer::Config::default_(), std::nullopt);
  ASSERT_NE(rescorer.ctcTokenizer(), nullptr);
  EXPECT_EQ(rescorer.ctcTokenizer()->encode("tessel"), CtcTokenizer::load(world_.ctcFolder())->encode("tessel"));
}

// A tokenizer really sits at tmp/... under the working folder, yet create must report
// applicationSupportNotFound. So relative candidates from HOME and TMPDIR are rejected rather than
// resolved against the current folder.
TEST_F(VocabularyRescorerCreateTest, RelativeDefaultFolderFailsBeforeReadingAFile) {
  // Every source of the data folder relative; a tokenizer waits at the relative path.
  testsupport::TemporaryFolder workingFolder;
  const fs::path previous = fs::current_path();
  fs::current_path(workingFolder.path());
  testsupport::ctcTokenizer().write(fs::path("tmp") / "TesselAudio" / "Models" / "parakeet-ctc-110m-coreml");
  {
    const testsupport::ScopedVariable xdg("XDG_DATA_HOME", std::nullopt);
    const testsupport::ScopedVariable home("HOME", "home");
    const testsupport::ScopedVariable tmp("TMPDIR", "tmp");
    const auto error = createError(std::nullopt);
    EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::applicationSupportNotFound);
    EXPECT_EQ(error.description(), "Application Support directory not found");
  }
  fs::current_path(previous);
}

TEST_F(VocabularyRescorerCreateTest, MissingTokenizerFailsWithTheTokenizersError) {
  testsupport::TemporaryFolder empty;
  const auto error = createError(empty.path());
  EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);
  EXPECT_EQ(error.description(), "tokenizer.json not found at " + empty.path().string());

  testsupport::writeTokenizerText(empty.path(), "not json");
  EXPECT_EQ(createError(empty.path()).errorCase(), CtcTokenizer::Error::Case::initializationFailed);
}

// A stop requested before the call makes create throw CancellationError instead of loading the
// tokenizer.
TEST_F(VocabularyRescorerCreateTest, StopBeforeLoadingCancels) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(VocabularyRescorer::create(world_.spotter(), vocabulary(), VocabularyRescorer::Config::default_(),
                                          world_.ctcFolder(), stop.get_token()),
               platform::CancellationError);
}

// With tree mode and diagnostics on, the tree holds 2 entries for the two terms, although the
// normalized set has three strings.
TEST_F(VocabularyRescorerCreateTest, InternalFactorySetsTreeModeAndDiagnostics) {
  const auto terms = vocabulary().terms;
  const auto rescorer = world_.rescorer(terms, true, true);
  EXPECT_TRUE(rescorer.useBKTree());
  EXPECT_TRUE(rescorer.debugMode());
  ASSERT_TRUE(rescorer.bkTree());
  EXPECT_EQ(rescorer.bkTree()->count(), 2);
  EXPECT_EQ(rescorer.bkTreeMaxDistance(), 3);

  // A rescorer built with a null tokenizer and both flags off has no tokenizer and no tree. Its
  // normalized set still matches the one built with the tree.
  const auto plain = detail::makeVocabularyRescorer(world_.spotter(), vocabulary(), VocabularyRescorer::Config::default_(),
                                                    nullptr, false, false);
  EXPECT_EQ(plain.ctcTokenizer(), nullptr);
  EXPECT_FALSE(plain.bkTree());
  EXPECT_EQ(plain.vocabularyNormalizedSet(), rescorer.vocabularyNormalizedSet());
}

}  // namespace
}  // namespace tesselaudio
