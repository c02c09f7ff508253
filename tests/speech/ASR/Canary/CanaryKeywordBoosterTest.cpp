#include "speech/ASR/Canary/CanaryKeywordBooster.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using Booster = CanaryKeywordBooster;
using Detection = CanaryKeywordBooster::KeywordDetection;
using Ids = std::vector<std::int64_t>;
using Strings = std::vector<std::string>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Hands back the detections it was given and keeps what it was asked; throws `error` when set.
class ScriptedSpotter final : public Booster::Spotter {
 public:
  std::vector<Detection> detections;
  std::function<void()> error;

  mutable std::mutex mutex;
  mutable std::vector<CustomVocabularyContext> vocabularies;
  mutable std::vector<float> minScores;
  mutable std::vector<std::size_t> sampleCounts;

  std::vector<Detection> spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                  const CustomVocabularyContext& customVocabulary, float minScore,
                                                  std::stop_token stop) const override {
    {
      std::lock_guard lock(mutex);
      vocabularies.push_back(customVocabulary);
      minScores.push_back(minScore);
      sampleCounts.push_back(audioSamples.size());
    }
    if (stop.stop_requested()) throw platform::CancellationError();
    if (error) error();
    return detections;
  }
};

// Ids from the bytes of the text after a word mark (id 1); keeps the texts it was asked for.
class ScriptedTokenizer final : public Booster::Tokenizer {
 public:
  mutable std::mutex mutex;
  mutable Strings asked;

  std::vector<std::int64_t> encode(const std::string& text) const override {
    std::lock_guard lock(mutex);
    asked.push_back(text);
    return idsOf(text);
  }

  static Ids idsOf(const std::string& text) {
    Ids ids{1};
    for (unsigned char c : text) ids.push_back(c);
    return ids;
  }
};

Detection heard(const std::string& text, float score, double startTime) {
  Detection detection;
  detection.term = CustomVocabularyTerm(text);
  detection.score = score;
  detection.startTime = startTime;
  return detection;
}


// The settings of a booster, as a table row holds them.
struct Settings {
  float minScore = -5;
  float minSimilarity = 0.6f;
  float maxSimilarity = 0.97f;
  bool insertOnMiss = false;
  float insertScoreFloor = -3;
};

Settings inserting() {
  Settings settings;
  settings.insertOnMiss = true;
  return settings;
}

class CanaryKeywordBoosterTest : public testing::Test {
 protected:
  Booster booster(const Settings& s = {}) const {
    return Booster(spotter_, tokenizer_, s.minScore, s.minSimilarity, s.maxSimilarity, s.insertOnMiss,
                   s.insertScoreFloor);
  }

  // `seconds` of silence at 16 kHz; the scripted spotter only counts them.
  static std::vector<float> audio(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(std::lround(seconds * 16000)), 0.0f);
  }

  Booster::Result boost(const std::string& transcript, std::vector<Detection> detections, const Settings& s = {},
                        double seconds = 4) {
    spotter_->detections = std::move(detections);
    return booster(s).boost(transcript, audio(seconds), CustomVocabularyContext{});
  }

  std::shared_ptr<ScriptedSpotter> spotter_ = std::make_shared<ScriptedSpotter>();
  std::shared_ptr<ScriptedTokenizer> tokenizer_ = std::make_shared<ScriptedTokenizer>();
};

TEST_F(CanaryKeywordBoosterTest, TermsWithoutCtcIdsAreTokenizedBeforeSpotting) {
  CustomVocabularyContext vocabulary;
  vocabulary.terms = {
      CustomVocabularyTerm("Tessel Audio", 2.5f, Strings{"tessel"}, Ids{9, 8}, std::nullopt, 0.8f),
      CustomVocabularyTerm("Kite", 1.0f, std::nullopt, std::nullopt, Ids{5, 6}, 0.7f),
      CustomVocabularyTerm("ÉCLAIR", std::nullopt, std::nullopt, std::nullopt, Ids{}, 0.9f),
  };
  vocabulary.alpha = 0.25f;
  vocabulary.minCtcScore = -9;
  vocabulary.minSimilarity = 0.55f;
  vocabulary.minCombinedConfidence = 0.6f;
  vocabulary.minTermLength = 2;

  Settings settings;
  settings.minScore = -7.5f;
  booster(settings).boost("anything", audio(1), vocabulary);

  ASSERT_EQ(spotter_->vocabularies.size(), 1u);
  const CustomVocabularyContext& spotted = spotter_->vocabularies[0];
  CustomVocabularyContext expected = vocabulary;
  expected.terms[0] = CustomVocabularyTerm("Tessel Audio", 2.5f, Strings{"tessel"}, Ids{9, 8},
                                           ScriptedTokenizer::idsOf("Tessel Audio"), std::nullopt);
  expected.terms[2] = CustomVocabularyTerm("ÉCLAIR", std::nullopt, std::nullopt, std::nullopt,
                                           ScriptedTokenizer::idsOf("ÉCLAIR"), std::nullopt);
  EXPECT_EQ(spotted, expected);
  EXPECT_EQ(spotted.terms[2].textLowercased, "éclair");
  EXPECT_FALSE(spotted.terms[0].minSimilarity);
  EXPECT_EQ(tokenizer_->asked, (Strings{"Tessel Audio", "ÉCLAIR"}));
  EXPECT_EQ(spotter_->minScores, (std::vector<float>{-7.5f}));
  EXPECT_EQ(spotter_->sampleCounts, (std::vector<std::size_t>{16000}));
}

// Similarities of the table below, as the rescorer computes them.
const float fiveSixths = VocabularyRescorer::stringSimilarity("tesxel", "tessel");
const std::string longTerm(100, 'a');
// Three of a hundred letters differ: exactly 0.97; four: 0.96.
const std::string threeOff = "bbb" + std::string(97, 'a');
const std::string fourOff = "bbbb" + std::string(96, 'a');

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

Settings with(Settings settings, const std::function<void(Settings&)>& change) {
  change(settings);
  return settings;
}

TEST_F(CanaryKeywordBoosterTest, BoostingRules) {
  ASSERT_FLOAT_EQ(fiveSixths, 1.0f - 1.0f / 6.0f);
  ASSERT_EQ(VocabularyRescorer::stringSimilarity(threeOff, longTerm), 0.97f);

  const Settings exactlyMin = with({}, [](Settings& s) { s.minSimilarity = fiveSixths; });
  const Settings justAboveMin =
      with({}, [](Settings& s) { s.minSimilarity = std::nextafter(fiveSixths, 1.0f); });
  const Settings exactlyMax = with(inserting(), [](Settings& s) { s.maxSimilarity = fiveSixths; });
  const Settings exactlyMaxNoInsert = with({}, [](Settings& s) { s.maxSimilarity = fiveSixths; });
  const Settings highFloor = with(exactlyMax, [](Settings& s) { s.insertScoreFloor = 0.95f; });
  const Settings anySimilarity = with({}, [](Settings& s) { s.minSimilarity = 0; });
  const Settings lowFloor = with(inserting(), [](Settings& s) { s.insertScoreFloor = -10; });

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
      {"EarlierTermTakesTheSpan", "we use tesel", {heard("Tesla", 0.2f, 0), heard("Tessel", 0.9f, 0)}, {}, 4, "we use Tessel", {"Tesla", "Tessel"}, {"Tessel"}},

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
  for (const BoostCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Booster::Result result = boost(c.transcript, c.detections, c.settings, c.seconds);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.detected, c.detected);
    EXPECT_EQ(result.applied, c.applied);
  }
}

TEST_F(CanaryKeywordBoosterTest, NothingHeardGivesTheTranscriptBackUnchanged) {
  const std::string transcript = " we\tuse  tesel ";
  for (const auto& detections : {std::vector<Detection>{}, std::vector<Detection>{heard("Tessel", -5.01f, 0)}}) {
    SCOPED_TRACE(detections.size());
    EXPECT_EQ(boost(transcript, detections, inserting()), (Booster::Result{transcript, {}, {}}));
  }
}

TEST_F(CanaryKeywordBoosterTest, ErrorsOfTheSpotterPassThrough) {
  spotter_->detections = {heard("Tessel", 0.9f, 0)};
  spotter_->error = [] { throw ASRError::processingFailed("encoder gave nothing"); };
  const auto description = testsupport::thrownDescription<ASRError>(
      [&] { booster(inserting()).boost("a b", audio(1), CustomVocabularyContext{}); });
  EXPECT_EQ(description, ASRError::processingFailed("encoder gave nothing").description());

  spotter_->error = nullptr;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(booster(inserting()).boost("a b", audio(1), CustomVocabularyContext{}, stop.get_token()),
               platform::CancellationError);
}

}  // namespace
}  // namespace tesselaudio
