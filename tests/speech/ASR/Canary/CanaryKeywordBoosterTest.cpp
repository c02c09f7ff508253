/*
 * Tests CanaryKeywordBooster, which takes a transcript, its audio and a custom vocabulary, asks a
 * Spotter which terms were heard, and rewrites the transcript with them. With a scripted spotter
 * and tokenizer, the first fixture checks that terms lacking ids are tokenized before spotting. A
 * table of cases then covers the rules for similarity spans, insertion of missed terms by start
 * time, the best detection per term and the order of application. The load fixture publishes CTC
 * models on a loopback hub and checks that Booster::load fetches and wires up the 110M spotter and
 * BPE tokenizer, passes loading errors through unchanged and stops when cancelled. It also
 * corrects a Canary transcript from end to end.
 */
#include "speech/ASR/Canary/CanaryKeywordBooster.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "platform/sys/Error.h"
#include "platform/sys/FileIO.h"
#include "speech/ASR/Canary/CanaryManager.h"
#include "speech/ASR/Canary/CanaryModels.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "tests/support/CanaryModelBuilder.h"
#include "tests/support/CtcModelBuilder.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Booster = CanaryKeywordBooster;
using Detection = CanaryKeywordBooster::KeywordDetection;
using Ids = std::vector<std::int64_t>;
using Strings = std::vector<std::string>;

// These serve as start times and scores, to test clamping of insert positions and the ignoring of
// detections.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Hands back the detections it was given and keeps what it was asked; throws `error` when set.
class ScriptedSpotter final : public Booster::Spotter {
 public:
  // These detections are returned on every call. The error, when set, runs after the arguments are
  // recorded, so its throw reaches the booster.
  std::vector<Detection> detections;
  std::function<void()> error;

  // The records are mutable so the const override can fill them, and the mutex serialises those
  // writes.
  mutable std::mutex mutex;
  mutable std::vector<CustomVocabularyContext> vocabularies;
  mutable std::vector<float> minScores;
  mutable std::vector<std::size_t> sampleCounts;

  std::vector<Detection> spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                  const CustomVocabularyContext& customVocabulary, float minScore,
                                                  std::stop_token stop) const override {
    {
      // The arguments are recorded before the stop token is checked, so a cancelled call still
      // shows up in the records.
      std::lock_guard lock(mutex);
      vocabularies.push_back(customVocabulary);
      minScores.push_back(minScore);
      sampleCounts.push_back(audioSamples.size());
    }
    // Cancellation is checked before the scripted error, so it wins when both apply.
    if (stop.stop_requested()) throw platform::CancellationError();
    if (error) error();
    return detections;
  }
};

// Ids from the bytes of the text after a word mark (id 1); keeps the texts it was asked for.
class ScriptedTokenizer final : public Booster::Tokenizer {
 public:
  // This follows the same pattern as the spotter: mutable records behind a mutex, written from a
  // const method.
  mutable std::mutex mutex;
  mutable Strings asked;

  std::vector<std::int64_t> encode(const std::string& text) const override {
    std::lock_guard lock(mutex);
    asked.push_back(text);
    return idsOf(text);
  }

  // The result is the word mark 1 followed by one id per UTF-8 byte. For example, "ab" gives {1,
  // 97, 98}, and a multi-byte letter such as É adds more than one id.
  static Ids idsOf(const std::string& text) {
    Ids ids{1};
    for (unsigned char c : text) ids.push_back(c);
    return ids;
  }
};

// Builds a detection from a term text, a score and a start time in seconds; the insertion cases
// measure that time against the audio duration.
Detection heard(const std::string& text, float score, double startTime) {
  Detection detection;
  detection.term = CustomVocabularyTerm(text);
  detection.score = score;
  detection.startTime = startTime;
  return detection;
}

// The settings of a booster, as a table row holds them.
struct Settings {
  // With these defaults, a detection scoring below -5 is ignored (-5 itself counts), and a span is
  // replaced when its similarity is at least 0.6 and below 0.97.
  float minScore = -5;
  float minSimilarity = 0.6f;
  float maxSimilarity = 0.97f;
  bool insertOnMiss = false;
  // An insertion needs a score of at least this floor; a score equal to the floor still inserts.
  float insertScoreFloor = -3;
};

Settings inserting() {
  Settings settings;
  settings.insertOnMiss = true;
  return settings;
}

class CanaryKeywordBoosterTest : public testing::Test {
 protected:
  // Each call builds a fresh Booster that shares the fixture's spotter and tokenizer, so their
  // records build up over one test.
  Booster booster(const Settings& s = {}) const {
    return Booster(spotter_, tokenizer_, s.minScore, s.minSimilarity, s.maxSimilarity, s.insertOnMiss,
                   s.insertScoreFloor);
  }

  // `seconds` of silence at 16 kHz; the scripted spotter only counts them.
  static std::vector<float> audio(double seconds) {
    // Four seconds give 64000 samples; zero seconds give an empty vector.
    return std::vector<float>(static_cast<std::size_t>(std::lround(seconds * 16000)), 0.0f);
  }

  Booster::Result boost(const std::string& transcript, std::vector<Detection> detections, const Settings& s = {},
                        double seconds = 4) {
    spotter_->detections = std::move(detections);
    // The vocabulary is empty here, because the scripted spotter answers with its detections
    // whatever it is given.
    return booster(s).boost(transcript, audio(seconds), CustomVocabularyContext{});
  }

  std::shared_ptr<ScriptedSpotter> spotter_ = std::make_shared<ScriptedSpotter>();
  std::shared_ptr<ScriptedTokenizer> tokenizer_ = std::make_shared<ScriptedTokenizer>();
};

TEST_F(CanaryKeywordBoosterTest, TermsWithoutCtcIdsAreTokenizedBeforeSpotting) {
  CustomVocabularyContext vocabulary;
  // A term whose fifth argument is absent or empty is given the tokenizer's ids there and loses
  // its minSimilarity. "Kite" already has ids {5, 6} and passes through untouched, keeping its
  // 0.7.
  vocabulary.terms = {
      CustomVocabularyTerm("Tessel Audio", 2.5f, Strings{"tessel"}, Ids{9, 8}, std::nullopt, 0.8f),
      CustomVocabularyTerm("Kite", 1.0f, std::nullopt, std::nullopt, Ids{5, 6}, 0.7f),
      CustomVocabularyTerm("ÉCLAIR", std::nullopt, std::nullopt, std::nullopt, Ids{}, 0.9f),
  };
  // These vocabulary-wide settings reach the spotter unchanged.
  vocabulary.alpha = 0.25f;
  vocabulary.minCtcScore = -9;
  vocabulary.minSimilarity = 0.55f;
  vocabulary.minCombinedConfidence = 0.6f;
  vocabulary.minTermLength = 2;

  Settings settings;
  settings.minScore = -7.5f;
  // The booster's own minScore of -7.5 is what the spotter receives, not the vocabulary's
  // minCtcScore of -9.
  booster(settings).boost("anything", audio(1), vocabulary);

  ASSERT_EQ(spotter_->vocabularies.size(), 1u);
  const CustomVocabularyContext& spotted = spotter_->vocabularies[0];
  // In the expected context, only terms 0 and 2 differ from the input.
  CustomVocabularyContext expected = vocabulary;
  expected.terms[0] = CustomVocabularyTerm("Tessel Audio", 2.5f, Strings{"tessel"}, Ids{9, 8},
                                           ScriptedTokenizer::idsOf("Tessel Audio"), std::nullopt);
  expected.terms[2] = CustomVocabularyTerm("ÉCLAIR", std::nullopt, std::nullopt, std::nullopt,
                                           ScriptedTokenizer::idsOf("ÉCLAIR"), std::nullopt);
  EXPECT_EQ(spotted, expected);
  // Lower-casing also covers the non-ASCII É.
  EXPECT_EQ(spotted.terms[2].textLowercased, "éclair");
  EXPECT_FALSE(spotted.terms[0].minSimilarity);
  // The tokenizer is asked only for the two terms that needed ids, in vocabulary order, and once
  // each.
  EXPECT_EQ(tokenizer_->asked, (Strings{"Tessel Audio", "ÉCLAIR"}));
  EXPECT_EQ(spotter_->minScores, (std::vector<float>{-7.5f}));
  // One second of audio reaches the spotter as 16000 samples.
  EXPECT_EQ(spotter_->sampleCounts, (std::vector<std::size_t>{16000}));
}

// Similarities of the table below, as the rescorer computes them.
const float fiveSixths = VocabularyRescorer::stringSimilarity("tesxel", "tessel");
const std::string longTerm(100, 'a');
// Three of a hundred letters differ: exactly 0.97; four: 0.96.
const std::string threeOff = "bbb" + std::string(97, 'a');
const std::string fourOff = "bbbb" + std::string(96, 'a');

// text, detected and applied are the expected fields of the Result. detected lists the terms
// heard, and applied lists those that changed the text, in the order they were applied.
struct BoostCase {
  const char* name;
  std::string transcript;
  std::vector<Detection> detections;
  Settings settings;
  double seconds;
  std::string text;
  Strings detected;
  Strings applied;
};

// Returns a changed copy, so each named setting below derives from the defaults or from another
// setting without altering it.
Settings with(Settings settings, const std::function<void(Settings&)>& change) {
  change(settings);
  return settings;
}

TEST_F(CanaryKeywordBoosterTest, BoostingRules) {
  // "tesxel" differs from "tessel" in one of six letters, giving 5/6 ≈ 0.833. exactlyMin sits on
  // that value and justAboveMin is one float above it.
  ASSERT_FLOAT_EQ(fiveSixths, 1.0f - 1.0f / 6.0f);
  // The 0.97 edge of the default maxSimilarity is reached exactly, which the LoadedMaxSimilarity
  // cases depend on.
  ASSERT_EQ(VocabularyRescorer::stringSimilarity(threeOff, longTerm), 0.97f);

  const Settings exactlyMin = with({}, [](Settings& s) { s.minSimilarity = fiveSixths; });
  const Settings justAboveMin =
      with({}, [](Settings& s) { s.minSimilarity = std::nextafter(fiveSixths, 1.0f); });
  const Settings exactlyMax = with(inserting(), [](Settings& s) { s.maxSimilarity = fiveSixths; });
  const Settings exactlyMaxNoInsert = with({}, [](Settings& s) { s.maxSimilarity = fiveSixths; });
  // Insertion stays on with the 5/6 maximum, but now needs a score of at least 0.95.
  const Settings highFloor = with(exactlyMax, [](Settings& s) { s.insertScoreFloor = 0.95f; });
  // Even with minSimilarity at 0, a best similarity of zero gives no span.
  const Settings anySimilarity = with({}, [](Settings& s) { s.minSimilarity = 0; });
  // With a floor of -10, insertion is limited only by the default minScore of -5.
  const Settings lowFloor = with(inserting(), [](Settings& s) { s.insertScoreFloor = -10; });

  // A term already present, ignoring case and inside a longer word or across words, is detected
  // but not applied. Otherwise the insert position is round(clamp(start / duration, 0, 1) × word
  // count). For example, start 2 s of 4 s over five words gives 0.5 × 5 = 2.5, which rounds to 3.
  // With no audio the duration counts as 1 ms, so 0.0005 s over four words gives 2. A NaN start
  // inserts first.
  const BoostCase cases[] = {
      // Already present.
      {"PresentInAnotherCase", "we use TESSEL daily", {heard("Tessel", 0.9f, 1)}, inserting(), 4,
       "we use TESSEL daily", {"Tessel"}, {}},
      {"PresentInsideALongerWord", "the tesselation works", {heard("Tessel", 0.9f, 1)}, inserting(), 4,
       "the tesselation works", {"Tessel"}, {}},
      {"PresentAcrossWords", "we tessel audio", {heard("Tessel Audio", 0.9f, 0)}, inserting(), 4, "we tessel audio",
       {"Tessel Audio"}, {}},

      // The similarity window: minSimilarity <= similarity < maxSimilarity.
      {"ExactlyMinSimilarityReplaces", "we use tesxel daily", {heard("Tessel", 0.9f, 1)}, exactlyMin, 4,
       "we use Tessel daily", {"Tessel"}, {"Tessel"}},
      {"JustBelowMinSimilarityIsLeft", "we use tesxel daily", {heard("Tessel", 0.9f, 1)}, justAboveMin, 4,
       "we use tesxel daily", {"Tessel"}, {}},
      {"ExactlyMaxSimilarityInserts", "we use tesxel daily", {heard("Tessel", 0.9f, 0)}, exactlyMax, 4,
       "Tessel we use tesxel daily", {"Tessel"}, {"Tessel"}},
      {"ExactlyMaxSimilarityWithoutInsertOnMiss", "we use tesxel daily", {heard("Tessel", 0.9f, 0)},
       exactlyMaxNoInsert, 4, "we use tesxel daily", {"Tessel"}, {}},
      {"InsertionNeedsTheScoreFloor", "we use tesxel daily", {heard("Tessel", 0.9f, 0)}, highFloor, 4,
       "we use tesxel daily", {"Tessel"}, {}},
      {"InsertionAtExactlyTheScoreFloor", "we use tesxel daily", {heard("Tessel", 0.95f, 0)}, highFloor, 4,
       "Tessel we use tesxel daily", {"Tessel"}, {"Tessel"}},
      {"LoadedMaxSimilarityIsExclusive", "x " + threeOff, {heard(longTerm, 0.9f, kInf)}, inserting(), 4,
       "x " + threeOff + " " + longTerm, {longTerm}, {longTerm}},
      {"BelowLoadedMaxSimilarityReplaces", "x " + fourOff, {heard(longTerm, 0.9f, kInf)}, inserting(), 4,
       "x " + longTerm, {longTerm}, {longTerm}},

      // Spans: normalised, the first best one, at least n words.
      {"PunctuationAndCaseLeaveTheSpan", "we use «TESEL», daily", {heard("Tessel", 0.9f, 1)}, exactlyMin, 4,
       "we use Tessel daily", {"Tessel"}, {"Tessel"}},
      {"FirstOfEquallySimilarSpansWins", "tesel x tesel", {heard("Tessel", 0.9f, 1)}, {}, 4, "Tessel x tesel",
       {"Tessel"}, {"Tessel"}},
      {"StrictlyBetterLaterSpanWins", "tesxyl tesel", {heard("Tessel", 0.9f, 1)}, {}, 4, "tesxyl Tessel",
       {"Tessel"}, {"Tessel"}},
      {"MultiWordSpanIsReplacedInPlace", "we like tesel audi a lot", {heard("Tessel Audio", 0.9f, 1)}, {}, 4,
       "we like Tessel Audio a lot", {"Tessel Audio"}, {"Tessel Audio"}},
      {"BestSimilarityOfZeroIsNoSpan", "a b", {heard("Qz", 0.9f, 1)}, anySimilarity, 4, "a b", {"Qz"}, {}},
      {"FewerWordsThanTheTermHaveNoSpan", "tessl", {heard("Tessel Audio", 0.9f, 1)}, anySimilarity, 4, "tessl",
       {"Tessel Audio"}, {}},
      {"FewerWordsThanTheTermMayInsert", "tessl", {heard("Tessel Audio", 0.9f, 0)}, inserting(), 4,
       "Tessel Audio tessl", {"Tessel Audio"}, {"Tessel Audio"}},

      // Best detection per term.
      {"HigherScoreOfOneTermKeepsItsStartTime", "a b c d", {heard("Qz", 0.5f, 0), heard("qz", 0.8f, 4)},
       inserting(), 4, "a b c d qz", {"qz"}, {"qz"}},
      {"LowerLaterScoreIsDropped", "a b c d", {heard("qz", 0.8f, 4), heard("Qz", 0.5f, 0)}, inserting(), 4,
       "a b c d qz", {"qz"}, {"qz"}},
      {"EqualLaterScoreIsDropped", "a b c d", {heard("qz", 0.8f, 4), heard("Qz", 0.8f, 0)}, inserting(), 4,
       "a b c d qz", {"qz"}, {"qz"}},
      {"BelowMinScoreIsIgnored", "a b c d", {heard("Qz", -5.5f, 0), heard("Kite", -5, 4)}, lowFloor, 4,
       "a b c d Kite", {"Kite"}, {"Kite"}},
      {"NaNScoreIsIgnored", "a b c d", {heard("Qz", kNaN, 0), heard("Kite", -5, 4)}, lowFloor, 4,
       "a b c d Kite", {"Kite"}, {"Kite"}},

      // Order of application.
      {"TwoWordTermGoesBeforeAOneWordTerm", "we like tesel audi", {heard("Tessel", 0.9f, 1),
       heard("Tessel Audio", 0.1f, 1)}, {}, 4, "we like Tessel Audio", {"Tessel", "Tessel Audio"},
       {"Tessel Audio"}},
      {"HigherScoreGoesFirst", "tesel and kyte", {heard("Tessel", 0.5f, 1), heard("Kite", 0.9f, 1)}, {}, 4,
       "Tessel and Kite", {"Kite", "Tessel"}, {"Kite", "Tessel"}},
      {"EqualScoresKeepTheOrderHeard", "tesel and kyte", {heard("Tessel", 0.5f, 1), heard("Kite", 0.5f, 1)}, {}, 4,
       "Tessel and Kite", {"Kite", "Tessel"}, {"Tessel", "Kite"}},
      {"HigherScoreTakesTheSpan", "we use tesel", {heard("Tesla", 0.2f, 0), heard("Tessel", 0.9f, 0)}, {}, 4,
       "we use Tessel", {"Tesla", "Tessel"}, {"Tessel"}},

      // Insertion position: start time / duration, clamped, times the word count, rounded.
      {"InsertAtStart", "a b c d", {heard("Qz", 0.9f, 0)}, inserting(), 4, "Qz a b c d", {"Qz"}, {"Qz"}},
      {"InsertAtEnd", "a b c d", {heard("Qz", 0.9f, 4)}, inserting(), 4, "a b c d Qz", {"Qz"}, {"Qz"}},
      {"InsertBeyondTheEnd", "a b c d", {heard("Qz", 0.9f, 9)}, inserting(), 4, "a b c d Qz", {"Qz"}, {"Qz"}},
      {"InsertAtTheMiddle", "a b c d", {heard("Qz", 0.9f, 2)}, inserting(), 4, "a b Qz c d", {"Qz"}, {"Qz"}},
      {"InsertAtAHalfRoundsAwayFromZero", "a b c d e", {heard("Qz", 0.9f, 2)}, inserting(), 4, "a b c Qz d e",
       {"Qz"}, {"Qz"}},
      {"InsertTwoWords", "a b c d", {heard("Qz Qy", 0.9f, 1)}, inserting(), 4, "a Qz Qy b c d", {"Qz Qy"},
       {"Qz Qy"}},
      {"NegativeStartTimeInsertsFirst", "a b c d", {heard("Qz", 0.9f, -3)}, inserting(), 4, "Qz a b c d", {"Qz"},
       {"Qz"}},
      {"InfiniteStartTimeInsertsLast", "a b c d", {heard("Qz", 0.9f, kInf)}, inserting(), 4, "a b c d Qz", {"Qz"},
       {"Qz"}},
      {"NaNStartTimeInsertsFirst", "a b c d", {heard("Qz", 0.9f, std::nan(""))}, inserting(), 4, "Qz a b c d",
       {"Qz"}, {"Qz"}},
      {"NoAudioLastsOneMillisecond", "a b c d", {heard("Qz", 0.9f, 0.0005)}, inserting(), 0, "a b Qz c d",
       {"Qz"}, {"Qz"}},

      // Empty transcripts, spacing and empty terms.
      {"EmptyTranscriptGetsNoInsertion", "", {heard("Qz", 0.9f, 0)}, inserting(), 4, "", {"Qz"}, {}},
      {"SpacesOnlyTranscriptIsEmpty", "   ", {heard("Qz", 0.9f, 0)}, inserting(), 4, "", {"Qz"}, {}},
      {"DoubleSpacesCollapseOnceSomethingIsHeard", "  we  use   it  ", {heard("use", 0.9f, 0)}, inserting(), 4,
       "we use it", {"use"}, {}},
      {"DoubleSpacesStayWhenNothingIsHeard", "  we  use   it  ", {heard("use", -6, 0)}, inserting(), 4,
       "  we  use   it  ", {}, {}},
      {"EmptyTermIsPresent", "a b", {heard("", 0.9f, 0)}, inserting(), 4, "a b", {""}, {}},
      {"SpacesOnlyTermIsNeverApplied", "ab", {heard("  ", 0.9f, 0)}, inserting(), 4, "ab", {"  "}, {}},
      {"DetectedIsSortedAndUnique", "x", {heard("b", 0.1f, 0), heard("B", 0.2f, 0), heard("a", 0.1f, 0),
       heard("C", 0.1f, 0)}, {}, 4, "x", {"B", "C", "a"}, {}},
  };
  // In detected, one detection is kept per term ignoring case, the higher score winning and an
  // equal later one dropped, sorted by byte order: "B" and "C" before "a". In applied, terms with
  // more words go first, then higher scores, and ties keep the order heard. Once Tessel takes
  // "tesel", Tesla is not applied.
  for (const BoostCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Booster::Result result = boost(c.transcript, c.detections, c.settings, c.seconds);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.detected, c.detected);
    EXPECT_EQ(result.applied, c.applied);
  }
}

// Whether no detections come back or all of them fall below minScore, the transcript is returned
// byte for byte, tab and extra spaces included.
TEST_F(CanaryKeywordBoosterTest, NothingHeardGivesTheTranscriptBackUnchanged) {
  const std::string transcript = " we\tuse  tesel ";
  for (const auto& detections : {std::vector<Detection>{}, std::vector<Detection>{heard("Tessel", -5.01f, 0)}}) {
    SCOPED_TRACE(detections.size());
    EXPECT_EQ(boost(transcript, detections, inserting()), (Booster::Result{transcript, {}, {}}));
  }
}

TEST_F(CanaryKeywordBoosterTest, ErrorsOfTheSpotterPassThrough) {
  spotter_->detections = {heard("Tessel", 0.9f, 0)};
  // The spotter throws after being called, and the booster lets that ASRError out with its
  // description unchanged.
  spotter_->error = [] { throw ASRError::processingFailed("encoder gave nothing"); };
  const auto description = testsupport::thrownDescription<ASRError>(
      [&] { booster(inserting()).boost("a b", audio(1), CustomVocabularyContext{}); });
  EXPECT_EQ(description, ASRError::processingFailed("encoder gave nothing").description());

  spotter_->error = nullptr;
  std::stop_source stop;
  // The stop is requested before the call, so the spotter throws CancellationError as soon as it
  // checks the token.
  stop.request_stop();
  EXPECT_THROW(booster(inserting()).boost("a b", audio(1), CustomVocabularyContext{}, stop.get_token()),
               platform::CancellationError);
}

// The 110M CTC stand-ins on a loopback hub, with the blank where the real head has it (1024), and
// the user's data folder in a temporary folder.
class CanaryKeywordBoosterLoadTest : public testsupport::LoopbackHubTest {
 protected:
  static testsupport::CtcStandIns ctcOptions() {
    testsupport::CtcStandIns options;
    // Placing the blank at the last id makes 1025 entries. The loaded vocabulary then holds 1024,
    // one fewer, as checked below.
    options.vocabularySize = Booster::ctcBlankId + 1;
    return options;
  }

  // Writes the CTC set, changed by `change`, and serves it as the 110M repository.
  void publish(const std::function<void(const fs::path&)>& change = {}) {
    const fs::path set = scratch_.path() / "ctc";
    // The folder is rebuilt on each call, so a change made for an earlier case does not linger in
    // what the hub serves.
    fs::remove_all(set);
    testsupport::writeCtcFolder(set, ctcOptions());
    if (change) change(set);
    hub_.putRepository(kCtcRepo, "main", set);
  }

  // Booster::load stores the downloaded models here, under the user's data folder.
  fs::path cache() const { return modelsRoot() / "parakeet-ctc-110m-coreml"; }

  // maxSimilarity is not an argument of load; the test below shows it comes out as 0.97.
  static Booster load(std::stop_token stop = {}) { return Booster::load(-6.5f, 0.65f, true, -4.0f, stop); }

  // The type name and description of what `body` throws, "" when it returns.
  static std::string failureOf(const std::function<void()>& body) {
    // Only platform::Error is caught, so any other exception still fails the test. Flattening to
    // "type: description" lets two separately thrown errors be compared.
    try {
      body();
    } catch (const platform::Error& error) {
      return error.typeName() + ": " + error.description();
    }
    return "";
  }

  static constexpr const char* kCtcRepo = "TesselInference/parakeet-ctc-110m-coreml";
};

TEST_F(CanaryKeywordBoosterLoadTest, LoadFetchesThe110MModelsAndReadsTheirTokenizer) {
  publish();
  const Booster booster = load();

  // These directories were fetched from the hub on the first load.
  EXPECT_TRUE(requested("MelSpectrogram.mlmodelc/"));
  EXPECT_TRUE(requested("AudioEncoder.mlmodelc/"));
  EXPECT_TRUE(CtcModels::modelsExist(cache()));
  EXPECT_EQ(booster.minScore, -6.5f);
  EXPECT_EQ(booster.minSimilarity, 0.65f);
  EXPECT_EQ(booster.maxSimilarity, 0.97f);
  EXPECT_TRUE(booster.insertOnMiss);
  EXPECT_EQ(booster.insertScoreFloor, -4.0f);

  // 240000 samples at 16000 Hz is a 15 s window, and 32000 samples is a 2 s overlap.
  const auto* spotter = dynamic_cast<const Booster::CtcSpotter*>(booster.spotter.get());
  ASSERT_NE(spotter, nullptr);
  const CtcKeywordSpotter& ctc = spotter->spotter();
  EXPECT_EQ(ctc.blankId, 1024);
  EXPECT_EQ(ctc.models.variant, CtcModelVariant::ctc110m);
  EXPECT_EQ(ctc.models.vocabulary.size(), 1024u);
  EXPECT_EQ(ctc.sampleRate, 16000);
  EXPECT_EQ(ctc.maxModelSamples, 240000);
  EXPECT_EQ(ctc.chunkOverlapSamples, 32000);
  EXPECT_FALSE(ctc.debugMode);
  EXPECT_EQ(ctc.temperature, 1.0f);
  EXPECT_EQ(ctc.blankBias, 0.0f);

  const auto* tokenizer = dynamic_cast<const Booster::CtcBpeTokenizer*>(booster.tokenizer.get());
  ASSERT_NE(tokenizer, nullptr);
  const auto own = CtcTokenizer::load(cache());
  // The booster's tokenizer matches the BPE encoder with its third argument true, and the false
  // variant gives other ids for "tessel", so that flag matters.
  EXPECT_EQ(tokenizer->encode("tessel"), own->bpeTokenizer()->encode("tessel", false, true));
  EXPECT_NE(tokenizer->encode("tessel"), own->bpeTokenizer()->encode("tessel", false, false));

  // A second load finds everything in place.
  hub_.clearRequests();
  // A second load finds the models in the cache and sends no hub request.
  load();
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(CanaryKeywordBoosterLoadTest, ErrorsOfLoadingPassThrough) {
  struct Case {
    const char* name;
    bool published;
    std::function<void(const fs::path& set)> change;
    // The same failure straight from the step that fails.
    std::function<void()> step;
  };
  // Each case must make load fail, and its failure must match the one thrown directly by the step
  // named last.
  const Case cases[] = {
      {"NothingOnTheHub", false, {}, [] { CtcModels::download(std::nullopt, CtcModelVariant::ctc110m); }},
      {"NoTokenizer", true, [](const fs::path& set) { fs::remove(set / "tokenizer.json"); },
       [] { CtcTokenizer::load(); }},
      {"UnreadableTokenizer", true,
       [](const fs::path& set) { platform::writeFileAtomically(set / "tokenizer.json", "not a tokenizer"); },
       [] { CtcTokenizer::load(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the models root makes each case start from an empty cache, so nothing left by the
    // previous case is reused.
    fs::remove_all(modelsRoot());
    if (c.published) publish(c.change);
    const std::string failure = failureOf([&] { load(); });
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(failure, failureOf(c.step));
  }
}

TEST_F(CanaryKeywordBoosterLoadTest, NoDataFolderFailsWithTheTokenizersError) {
  // Every source of the data folder relative.
  testsupport::TemporaryFolder workingFolder;
  // Relative paths now resolve inside a temporary folder; the original working directory is
  // restored after the scoped variables are undone.
  const fs::path previous = fs::current_path();
  fs::current_path(workingFolder.path());
  {
    // With XDG_DATA_HOME unset and HOME and TMPDIR relative, the tokenizer reports
    // applicationSupportNotFound.
    const testsupport::ScopedVariable xdg("XDG_DATA_HOME", std::nullopt);
    const testsupport::ScopedVariable home("HOME", "home");
    const testsupport::ScopedVariable tmp("TMPDIR", "tmp");
    try {
      load();
      ADD_FAILURE() << "no error";
    } catch (const CtcTokenizer::Error& error) {
      EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::applicationSupportNotFound);
    }
  }
  fs::current_path(previous);
  // The failure comes before any download is attempted.
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(CanaryKeywordBoosterLoadTest, CancelledLoadStops) {
  publish();
  std::stop_source stop;
  stop.request_stop();
  // A stop requested before the call makes load throw CancellationError.
  EXPECT_THROW(load(stop.get_token()), platform::CancellationError);
}

// A Canary transcript that misspells a term, corrected by the spotter hearing it in the same audio.
TEST_F(CanaryKeywordBoosterLoadTest, CanaryTranscriptIsCorrectedWithTheSpottedTerm) {
  publish();
  const Booster booster = load();

  testsupport::CanaryStandIns canaryOptions;
  canaryOptions.script = std::vector<int>{5, 6, 7, 8};
  canaryOptions.pieces = {{5, "\u2581We"}, {6, "\u2581use"}, {7, "\u2581tesel"}, {8, "\u2581daily."}};
  const fs::path canarySet = scratch_.path() / "canary";
  testsupport::writeCanaryFolder(canarySet, canaryOptions);
  CanaryManager canary(std::make_shared<const CanaryModels>(CanaryModels::load(canarySet, CanaryPrecision::fp16)));

  const Ids spoken = CtcTokenizer::load(cache())->encode("Tessel");
  // The frames are 8 blanks, each id of "Tessel" held for two frames, then 8 more blanks. The same
  // samples feed both Canary and the booster.
  Ids frames(8, Booster::ctcBlankId);
  for (std::int64_t id : spoken) frames.insert(frames.end(), 2, id);
  frames.insert(frames.end(), 8, Booster::ctcBlankId);
  const std::vector<float> samples = testsupport::ctcSpokenAudio(frames, ctcOptions());

  const std::string transcript = canary.transcribe(samples);
  ASSERT_EQ(transcript, "We use tesel daily.");

  CustomVocabularyContext vocabulary;
  vocabulary.terms = {CustomVocabularyTerm("Tessel"), CustomVocabularyTerm("Kite")};
  // "Kite" is not in the audio, so only Tessel is detected and its span "tesel" is replaced.
  vocabulary.minTermLength = 3;
  EXPECT_EQ(booster.boost(transcript, samples, vocabulary),
            (Booster::Result{"We use Tessel daily.", {"Tessel"}, {"Tessel"}}));
}

}  // namespace
}  // namespace tesselaudio
