/*
 * Tests VocabularyBoostingSession end to end over a CTC model folder written into a temporary data
 * folder. Creation tokenizes terms that lack CTC ids, picks a rescorer config, and derives
 * effective thresholds from the vocabulary size, its floor and any overrides. rescore then runs
 * the keyword spotter over the audio, reports detected terms and lets the rescorer rewrite words.
 * Audio is synthesized so that each frame carries one chosen token id, with the blank id as
 * silence. Log capture checks the "VocabBoosting" messages: spotter failures become warnings with
 * a nullopt result, while cancellation and creation errors are thrown without logging.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "tests/support/CtcModelBuilder.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Thresholds = VocabularyBoostingSession::Thresholds;
using Ids = std::vector<std::int64_t>;

constexpr std::int64_t kBlank = 40;  // the stand-in's last id; vocab.json has 40 entries
constexpr double kFrame = 0.0625;    // 1,000 samples

// The stand-in CTC pair in the default model folder of a temporary data folder.
class VocabularyBoostingSessionTest : public ::testing::Test {
 protected:
  // data_ is declared before xdg_, so it already exists when XDG_DATA_HOME is pointed at it; the
  // constructor then writes the default model folder.
  VocabularyBoostingSessionTest() : xdg_("XDG_DATA_HOME", data_.path().string()) { write({}); }

  fs::path folder() const { return data_.path() / "TesselAudio" / "Models" / "parakeet-ctc-110m-coreml"; }

  // Removes the old folder first, so the given options replace the previous files rather than
  // merging with them.
  void write(const testsupport::CtcStandIns& options) {
    fs::remove_all(folder());
    testsupport::writeCtcFolder(folder(), options);
  }

  // Loads anew on each call, from the folder as it stands.
  CtcModels models() const { return CtcModels::loadDirect(folder(), CtcModelVariant::ctc110m); }

  // The ids from the tokenizer in the folder; the creation test expects the session to compute the
  // same ids for a term.
  Ids encode(const std::string& text) const { return CtcTokenizer::load(folder())->encode(text); }

  // 0.52 is the vocabulary floor that the effective-similarity cases compare against;
  // minTermLength is fixed at 3.
  static CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms, float minSimilarity = 0.52f) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    vocabulary.minSimilarity = minSimilarity;
    vocabulary.minTermLength = 3;
    return vocabulary;
  }

  // A term whose CTC ids are given up front, so creation does not tokenize it.
  static CustomVocabularyTerm withIds(const std::string& text, Ids ids) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
  }

  // With no config, the rescorer takes VocabularyRescorerConfig::default_().
  VocabularyBoostingSession session(const CustomVocabularyContext& vocabulary,
                                    const Thresholds& thresholds = Thresholds::default_(),
                                    const std::optional<VocabularyRescorerConfig>& config = std::nullopt) const {
    return VocabularyBoostingSession(vocabulary, models(), config, thresholds);
  }

  // One token per frame of `frames` (the blank for silence), as audio and as the frame list.
  static std::vector<float> audio(const Ids& frames) { return testsupport::ctcSpokenAudio(frames); }

  // `count` silent frames.
  static Ids silence(std::size_t count) { return Ids(count, kBlank); }

  static Ids concat(std::initializer_list<Ids> parts) {
    Ids all;
    for (const Ids& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  // Each id held for `frames` frames, so that a mismatch costs more than one frame.
  static Ids held(const Ids& ids, std::size_t frames = 2) {
    Ids all;
    // E.g. held({7, 8}) gives {7, 7, 8, 8}.
    for (std::int64_t id : ids) all.insert(all.end(), frames, id);
    return all;
  }

  // One marked token per word, the words at the given (start, end) seconds.
  static std::vector<TokenTiming> timings(const std::vector<std::pair<std::string, std::pair<double, double>>>& words) {
    std::vector<TokenTiming> tokens;
    // Each word is a single marked token at the given times; the 0 and 0.5f fields are the same
    // for every word.
    for (const auto& [word, span] : words) tokens.push_back({"\u2581" + word, 0, span.first, span.second, 0.5f});
    return tokens;
  }

  testsupport::TemporaryFolder data_;
  testsupport::ScopedVariable xdg_;
};

TEST_F(VocabularyBoostingSessionTest, ThresholdsDefaultsAndEquality) {
  const Thresholds defaults = Thresholds::default_();
  EXPECT_EQ(defaults.cbw, std::nullopt);
  EXPECT_EQ(defaults.minSimilarity, std::nullopt);
  EXPECT_EQ(defaults.marginSeconds, 0.5);
  EXPECT_EQ(defaults.detectionMinScore, -6.5f);
  EXPECT_EQ(Thresholds::defaultDetectionMinScore, -6.5f);

  // Aggregate order is cbw, minSimilarity, marginSeconds, detectionMinScore; each inequality
  // changes one field, so equality compares all four.
  EXPECT_EQ(defaults, (Thresholds{std::nullopt, std::nullopt, 0.5, -6.5f}));
  EXPECT_NE(defaults, (Thresholds{4.5f, std::nullopt, 0.5, -6.5f}));
  EXPECT_NE(defaults, (Thresholds{std::nullopt, 0.5f, 0.5, -6.5f}));
  EXPECT_NE(defaults, (Thresholds{std::nullopt, std::nullopt, 0.25, -6.5f}));
  EXPECT_NE(defaults, (Thresholds{std::nullopt, std::nullopt, 0.5, -7.0f}));
  EXPECT_EQ(VocabularyBoostingSession::itnDefaultConfig(), VocabularyRescorerConfig::itnDefault());
}

// The CTC tokenizer always gives at least the word mark, so no term is ever dropped here.
TEST_F(VocabularyBoostingSessionTest, CreationTokenizesTermsWithoutCtcIds) {
  testsupport::SystemLogCapture log;
  // Only "Tessel" lacks ids, so one term is tokenized and logged, while "Kite" is kept exactly as
  // given.
  const auto s = session(vocabulary({CustomVocabularyTerm("Tessel"), withIds("Kite", {5, 6})}));

  const Ids tessel = encode("Tessel");
  ASSERT_FALSE(tessel.empty());
  ASSERT_EQ(s.vocabulary().terms.size(), 2u);
  EXPECT_EQ(s.vocabulary().terms[0].ctcTokenIds, tessel);
  EXPECT_EQ(s.vocabulary().terms[1], withIds("Kite", {5, 6}));
  EXPECT_EQ(log.messages("VocabBoosting"),
            (std::vector<std::string>{"Tokenized 1 vocabulary term(s) with the CTC tokenizer"}));
  // The blank is id 40, and a two-term vocabulary gets linear scan and the size config for 2
  // terms.
  EXPECT_EQ(s.spotter().blankId, kBlank);
  EXPECT_EQ(s.rescorer().vocabulary(), s.vocabulary());
  EXPECT_EQ(s.rescorer().config(), VocabularyRescorerConfig::default_());
  EXPECT_FALSE(s.rescorer().useBKTree());
  EXPECT_EQ(s.vocabSizeConfig(), ContextBiasingConstants::rescorerConfig(2));
  EXPECT_EQ(s.thresholds(), Thresholds::default_());
}

TEST_F(VocabularyBoostingSessionTest, TermsWithIdsNeedNoTokenizingAndTheGivenConfigIsUsed) {
  testsupport::SystemLogCapture log;
  const auto config = VocabularyBoostingSession::itnDefaultConfig();
  const auto s = session(vocabulary({withIds("Kite", {5, 6})}), Thresholds::default_(), config);
  // No term needs tokenizing, so nothing is logged.
  EXPECT_TRUE(log.messages("VocabBoosting").empty());
  EXPECT_EQ(s.rescorer().config(), config);
}

TEST_F(VocabularyBoostingSessionTest, VocabularyWithoutTermsIsANoOp) {
  testsupport::SystemLogCapture log;
  const auto s = session(vocabulary({}));
  // Creation logs one message; rescoring the spoken term afterwards returns nullopt and adds no
  // line.
  EXPECT_EQ(log.messages("VocabBoosting"),
            (std::vector<std::string>{"Vocabulary boosting configured with no usable terms; rescoring will be a no-op"}));

  const auto spoken = audio(concat({silence(8), encode("tessel"), silence(8)}));
  EXPECT_EQ(s.rescore("we tessel", timings({{"we", {0.0, 0.4}}, {"tessel", {0.5, 0.9}}}), spoken), std::nullopt);
  EXPECT_EQ(log.messages("VocabBoosting").size(), 1u);
}

TEST_F(VocabularyBoostingSessionTest, MissingTokenizerFailsCreationUnlogged) {
  const CtcModels loaded = models();
  // Models are loaded before the tokenizer file is removed, so only session creation meets the
  // missing file. It throws tokenizerNotFound even for terms that already carry ids, and logs
  // nothing.
  fs::remove(folder() / "tokenizer.json");
  testsupport::SystemLogCapture log;
  for (const auto& terms : {std::vector<CustomVocabularyTerm>{CustomVocabularyTerm("Tessel")},
                            std::vector<CustomVocabularyTerm>{withIds("Kite", {5, 6})}}) {
    SCOPED_TRACE(terms[0].text);
    try {
      VocabularyBoostingSession(vocabulary(terms), loaded, std::nullopt, Thresholds::default_());
      ADD_FAILURE() << "no error";
    } catch (const CtcTokenizer::Error& error) {
      EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);
    }
  }
  EXPECT_TRUE(log.records().empty());
}

TEST_F(VocabularyBoostingSessionTest, EffectiveParametersFollowPresetOverridesAndVocabularyFloor) {
  auto terms = [](std::size_t count) {
    std::vector<CustomVocabularyTerm> result;
    for (std::size_t i = 0; i < count; ++i) result.push_back(withIds("term" + std::to_string(i), {5, 6}));
    return result;
  };
  struct Case {
    const char* name;
    std::size_t termCount;
    float vocabularyFloor;
    Thresholds thresholds;
    float floor;
    float weight;
  };
  // The effective floor is the larger of the vocabulary floor and the override or preset: 150
  // terms bring a preset floor of 0.6 over 0.52, a 0.4 override leaves 0.52, and 0.7 wins. An
  // explicit CBW replaces the preset's 4.5, and the margin passes through unchanged.
  const Case cases[] = {
      {"LargeVocabularyPreset", 150, 0.52f, Thresholds::default_(), 0.6f, 4.5f},
      {"SmallVocabularyKeepsTheVocabularyFloor", 5, 0.52f, Thresholds::default_(), 0.52f, 4.5f},
      {"LowerOverrideKeepsTheVocabularyFloor", 5, 0.52f, {std::nullopt, 0.4f, 0.5, -6.5f}, 0.52f, 4.5f},
      {"HigherOverride", 5, 0.52f, {2.0f, 0.7f, 0.25, -6.5f}, 0.7f, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = session(vocabulary(terms(c.termCount), c.vocabularyFloor), c.thresholds);
    EXPECT_FLOAT_EQ(s.effectiveMinSimilarity(), c.floor);
    EXPECT_FLOAT_EQ(s.effectiveCbw(), c.weight);
    EXPECT_EQ(s.effectiveMarginSeconds(), c.thresholds.marginSeconds);
  }
}

TEST_F(VocabularyBoostingSessionTest, NothingToRescoreRunsNoModel) {
  // An encoder whose output no reader accepts: had the spotter run, a warning would follow.
  testsupport::CtcStandIns broken;
  broken.flatOutput = true;
  write(broken);
  const auto s = session(vocabulary({withIds("Kite", {5, 6})}));
  testsupport::SystemLogCapture log;
  // Empty timings, and then empty audio, each return nullopt with nothing logged, so the broken
  // spotter is not reached when either is empty.
  EXPECT_EQ(s.rescore("kite", {}, audio(silence(4))), std::nullopt);
  EXPECT_EQ(s.rescore("kite", timings({{"kite", {0.0, 0.2}}}), {}), std::nullopt);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(VocabularyBoostingSessionTest, SpotterFailureIsAWarningAndTheSessionStaysUsable) {
  testsupport::CtcStandIns broken;
  broken.flatOutput = true;
  write(broken);
  const auto s = session(vocabulary({withIds("Kite", {5, 6})}));
  std::string description;
  try {
    // Confirms that the broken encoder throws, and keeps the error's description, the text the
    // warning must carry.
    s.spotter().computeWithStagedModels(audio(silence(4)));
  } catch (const platform::Error& error) {
    description = error.description();
  }
  ASSERT_FALSE(description.empty());

  testsupport::SystemLogCapture log;
  const auto words = timings({{"kite", {0.0, 0.2}}});
  // Two calls give two identical warnings and nullopt each time; the session retries on each call
  // rather than staying failed.
  EXPECT_EQ(s.rescore("kite", words, audio(silence(4))), std::nullopt);
  EXPECT_EQ(s.rescore("kite", words, audio(silence(4))), std::nullopt);
  EXPECT_EQ(log.messages("VocabBoosting"), (std::vector<std::string>{"Vocabulary rescoring failed: " + description,
                                                                     "Vocabulary rescoring failed: " + description}));
}

TEST_F(VocabularyBoostingSessionTest, StopRequestIsPassedOnWithoutAWarning) {
  const auto s = session(vocabulary({withIds("Kite", {5, 6})}));
  std::stop_source stop;
  stop.request_stop();
  testsupport::SystemLogCapture log;
  // A stop already requested makes rescore throw CancellationError instead of returning nullopt,
  // and no warning is logged.
  EXPECT_THROW(s.rescore("kite", timings({{"kite", {0.0, 0.2}}}), audio(silence(4)), stop.get_token()),
               platform::CancellationError);
  EXPECT_TRUE(log.records().empty());
}

// Two spellings differing only in letter case: "tessel" is heard where "kite" is spoken, first;
// "Tessel" later. One entry, the earlier detection's text, whatever the vocabulary order.
TEST_F(VocabularyBoostingSessionTest, DetectedTermsAreReportedOnceByStartTime) {
  const auto spoken = audio(concat({silence(4), encode("kite"), silence(6), encode("tessel"), silence(4)}));
  const auto s = session(vocabulary({withIds("Tessel", encode("tessel")), withIds("tessel", encode("kite"))}));
  // The words are left as they were, so detectedTerms is the only sign of the detections.
  const auto output = s.rescore("ab cd", timings({{"ab", {3.0, 3.2}}, {"cd", {3.3, 3.5}}}), spoken);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->text, "ab cd");
  EXPECT_FALSE(output->wasModified);
  EXPECT_EQ(output->detectedTerms, (std::vector<std::string>{"tessel"}));
}

// A term heard poorly: the spotter finds it; it is reported only from a minimum at or below its score.
TEST_F(VocabularyBoostingSessionTest, DetectionsBelowTheMinimumAreNotReported) {
  Ids poorly = encode("tessel");
  // Every id after the first is shifted by one, and each is held for two frames, so the mismatch
  // is scored over several frames.
  for (std::size_t i = 1; i < poorly.size(); ++i) poorly[i] += 1;
  const auto spoken = audio(concat({silence(4), held(poorly), silence(4)}));
  const auto vocab = vocabulary({withIds("Tessel", encode("tessel"))});
  const auto words = timings({{"ab", {3.0, 3.2}}});

  const auto found = session(vocab).spotter().spotKeywordsWithLogProbs(spoken, vocab, std::nullopt);
  ASSERT_EQ(found.detections.size(), 1u);
  const float score = found.detections[0].score;
  ASSERT_LT(score, -1.0f) << "the term must be heard poorly";

  // A minimum 0.5 above the score drops the detection and with it the whole result; a minimum
  // equal to the score keeps it, so the comparison is inclusive, and the term is reported without
  // touching the text.
  EXPECT_EQ(session(vocab, {std::nullopt, std::nullopt, 0.5, score + 0.5f}).rescore("ab", words, spoken),
            std::nullopt);
  const auto output = session(vocab, {std::nullopt, std::nullopt, 0.5, score}).rescore("ab", words, spoken);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->text, "ab");
  EXPECT_FALSE(output->wasModified);
  EXPECT_EQ(output->detectedTerms, (std::vector<std::string>{"Tessel"}));
}

TEST_F(VocabularyBoostingSessionTest, SpokenTermReplacesTheWordsHeardForIt) {
  const Ids kubernetes = encode("kubernetes");
  // Frames 8 onwards speak the term; "cuber netes" was heard over the same time.
  const auto spoken = audio(concat({silence(8), held(kubernetes), silence(8)}));
  // held doubles each id, so the term covers frames 8 to 8 + 2n; "cuber" takes frames 8–14 and
  // "netes" the rest up to that end, in seconds at 0.0625 per frame.
  const double end = (8 + 2 * static_cast<double>(kubernetes.size())) * kFrame;
  const auto words = timings({{"cuber", {8 * kFrame, (8 + 6) * kFrame}}, {"netes", {(8 + 6) * kFrame, end}}});
  const auto s = session(vocabulary({CustomVocabularyTerm("kubernetes")}));

  testsupport::SystemLogCapture log;
  const auto output = s.rescore("cuber netes", words, spoken);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->text, "kubernetes");
  EXPECT_TRUE(output->wasModified);
  EXPECT_EQ(output->detectedTerms, (std::vector<std::string>{"kubernetes"}));
  ASSERT_EQ(output->replacements.size(), 1u);
  // The two heard words become one replacement, whose original is "cuber netes".
  EXPECT_EQ(output->replacements[0].originalWord, "cuber netes");
  EXPECT_EQ(log.messages("VocabBoosting"),
            (std::vector<std::string>{"Vocabulary rescoring applied 1 replacement(s)",
                                      "  'cuber netes' \u2192 'kubernetes'"}));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  // The count line is logged at info and the replacement line at debug.
  EXPECT_EQ(records[0].level, platform::SystemLog::Level::info);
  EXPECT_EQ(records[1].level, platform::SystemLog::Level::debug);

  // The same words over audio that speaks them: nothing to change, nothing heard.
  const auto heard = audio(concat({silence(8), held(encode("cuber netes")), silence(8)}));
  // Audio that speaks the transcript's own words gives no detection, so rescore returns nullopt.
  EXPECT_EQ(s.rescore("cuber netes", words, heard), std::nullopt);
}

}  // namespace
}  // namespace tesselaudio
