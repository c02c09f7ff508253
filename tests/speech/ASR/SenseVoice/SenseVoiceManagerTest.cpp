/*
 * Tests SenseVoiceManager on preprocessor and encoder models that each test writes into a fresh
 * folder through SenseVoiceStandIns, then loads with the fp16 encoder. The tests run audio through
 * transcribeDetailed and transcribe and check the collapsed text and its tags, the language and
 * the tag scores. They also check which encoder frame counts are used and which counts are
 * truncated with a logged warning, and the messages for missing or misshaped outputs. Further
 * cases cover calls from several threads and the audio-file overload. The fixture stops the logger
 * mirroring to the console for each test and reads back the captured records.
 */
#include "speech/ASR/SenseVoice/SenseVoiceManager.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/Error.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/SenseVoice/SenseVoiceModels.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SenseVoiceModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using testsupport::SenseVoiceStandIns;
using Shapes = SenseVoiceStandIns::SpeechShapes;
namespace Ids = testsupport::SenseVoicePieceIds;

using Strings = std::vector<std::string>;

// `frames` feature frames of quiet audio (the stand-ins' script does not depend on the samples).
std::vector<float> framesOfAudio(int frames) { return std::vector<float>(static_cast<std::size_t>(frames) * 160, 0.01f); }

// Takes a plain function pointer, so only captureless lambdas can be passed; it applies the change
// to default options and returns them.
SenseVoiceStandIns with(void (*change)(SenseVoiceStandIns&)) {
  SenseVoiceStandIns options;
  change(options);
  return options;
}

// A recogniser over the stand-ins written into a temporary folder, with the log captured.
class SenseVoiceManagerTest : public testing::Test {
 protected:
  // Console mirroring is switched off for each test and switched back on in TearDown, so captured
  // warnings do not also print.
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  // Each call writes a new numbered set, so options from one recogniser never leak into another;
  // the language defaults to Japanese.
  std::unique_ptr<SenseVoiceManager> recogniser(const SenseVoiceStandIns& options = {},
                                                std::int32_t language = Ids::ja) {
    const auto set = folder_.path() / ("set" + std::to_string(sets_++));
    testsupport::writeSenseVoiceFolder(set, options);
    return std::make_unique<SenseVoiceManager>(SenseVoiceModels::load(set, SenseVoiceEncoderPrecision::fp16),
                                               language, 15);
  }

  // Keeps only records logged under the SenseVoiceManager category, so other components' logs do
  // not affect the expected lists.
  Strings warnings() const {
    Strings out;
    for (const auto& record : log_.records()) {
      if (record.category == "SenseVoiceManager") out.push_back(record.message);
    }
    return out;
  }

  testsupport::TemporaryFolder folder_;
  testsupport::SystemLogCapture log_;
  int sets_ = 0;
};

TEST_F(SenseVoiceManagerTest, TagsAreTakenOutOfTheCollapsedText) {
  const auto senseVoice = recogniser();
  struct Case {
    int frames;
    const char* text;
    Strings tags;
  };
  // Speech frames 12 12 0 12 13 13 9 13: repeats collapse, a blank between equal ids keeps both.
  const Case cases[] = {
      {2, "こんにちは", {"ja", "HAPPY", "Speech", "withitn"}},
      {4, "こんにちは こんにちは", {"ja", "HAPPY", "Speech", "withitn"}},
      {6, "こんにちは こんにちは世界", {"ja", "HAPPY", "Speech", "withitn"}},
      {100, "こんにちは こんにちは世界世界", {"ja", "HAPPY", "Speech", "withitn", "BGM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames");
    const auto result = senseVoice->transcribeDetailed(framesOfAudio(c.frames));
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.tags, c.tags);
    EXPECT_EQ(result.language, "ja");
    // The plain transcribe overload must give exactly the detailed result's text.
    EXPECT_EQ(senseVoice->transcribe(framesOfAudio(c.frames)), c.text);
  }
}

TEST_F(SenseVoiceManagerTest, QueryRowsGiveTheScores) {
  const auto result = recogniser()->transcribeDetailed(framesOfAudio(10));
  ASSERT_EQ(result.scores.language.size(), 5u);
  EXPECT_EQ(result.scores.language[0].tag, "ja");
  // The five language scores are led by ja.
  EXPECT_NEAR(result.scores.language[0].probability, 0.40461f, 1e-4f);  // e / (e + 4)
  ASSERT_EQ(result.scores.emotion.size(), 2u);
  EXPECT_EQ(result.scores.emotion[0].tag, "HAPPY");
  // The two emotion scores sum to 1 (0.8808 + 0.1192), ordered from most to least likely.
  EXPECT_NEAR(result.scores.emotion[0].probability, 0.8808f, 1e-4f);
  EXPECT_EQ(result.scores.emotion[1].tag, "SAD");
  EXPECT_NEAR(result.scores.emotion[1].probability, 0.1192f, 1e-4f);
  ASSERT_EQ(result.scores.event.size(), 2u);
  EXPECT_EQ(result.scores.event[0].tag, "Speech");
  EXPECT_EQ(result.emotion(), result.scores.emotion[0]);
  EXPECT_EQ(result.event(), result.scores.event[0]);
}

TEST_F(SenseVoiceManagerTest, LanguageIdIsPassedToTheEncoder) {
  for (const int id : {Ids::zh, Ids::en, Ids::ja, Ids::yue, Ids::x}) {
    SCOPED_TRACE(id);
    const auto result = recogniser({}, id)->transcribeDetailed(framesOfAudio(1));
    const std::string tag = testsupport::senseVoicePieces()[static_cast<std::size_t>(id)];
    // Scores and tags hold the tag without its "<|" and "|>" delimiters, so both are wrapped again
    // before comparing with the piece.
    EXPECT_EQ("<|" + result.scores.language.at(0).tag + "|>", tag);
    EXPECT_EQ("<|" + result.tags.at(0) + "|>", tag);
  }
}

TEST_F(SenseVoiceManagerTest, LanguageIsTheFirstLanguageTagElseTheFirstTag) {
  struct Case {
    const char* name;
    std::vector<int> speechIds;
    std::optional<std::string> language;
  };
  const Case cases[] = {
      {"NoLanguageTag", {Ids::konnichiwa}, "HAPPY"},
      {"LanguageTagAfterOthers", {Ids::konnichiwa, Ids::en}, "en"},
      {"LowerCaseTagThatIsNoLanguageName", {Ids::x}, "HAPPY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenseVoiceStandIns options;
    options.speechIds = c.speechIds;
    // Language 0 is the blank: the first query row decodes to nothing.
    const auto result = recogniser(options, 0)->transcribeDetailed(framesOfAudio(5));
    EXPECT_EQ(result.language, c.language);
    EXPECT_EQ(result.tags.at(0), "HAPPY");
  }
}

TEST_F(SenseVoiceManagerTest, TagsOnlyGiveEmptyTextAndALanguage) {
  struct Case {
    const char* name;
    std::vector<int> speechIds;
    std::size_t samples;
  };
  // Zero samples and 159 samples hold no whole 160-sample frame, and three blank speech ids decode
  // to nothing; all three still give the query's four tags.
  const Case cases[] = {{"NoSamples", {}, 0}, {"ShorterThanAFrame", {}, 159}, {"BlankSpeech", {0, 0, 0}, 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenseVoiceStandIns options;
    options.speechIds = c.speechIds;
    const auto result = recogniser(options)->transcribeDetailed(std::vector<float>(c.samples, 0.5f));
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.tags, (Strings{"ja", "HAPPY", "Speech", "withitn"}));
    EXPECT_EQ(result.language, "ja");
  }
}

TEST_F(SenseVoiceManagerTest, OnlyWholeTagsAreTakenOut) {
  struct Case {
    const char* name;
    std::vector<int> speechIds;
    const char* text;
    Strings laterTags;
  };
  const Case cases[] = {
      {"UnmatchedOpening", {Ids::unmatchedOpen, Ids::konnichiwa}, "<| こんにちは", {}},
      {"UnmatchedOpeningBeforeATag", {Ids::unmatchedOpen, Ids::bgm, Ids::sekai}, "<|世界", {"BGM"}},
      {"EmptyTagBetweenWords", {Ids::konnichiwa, Ids::emptyTag, Ids::sekai}, "こんにちは世界", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenseVoiceStandIns options;
    options.speechIds = c.speechIds;
    const auto result = recogniser(options)->transcribeDetailed(framesOfAudio(10));
    EXPECT_EQ(result.text, c.text);
    Strings tags = {"ja", "HAPPY", "Speech", "withitn"};
    tags.insert(tags.end(), c.laterTags.begin(), c.laterTags.end());
    EXPECT_EQ(result.tags, tags);
  }
}

TEST_F(SenseVoiceManagerTest, FewerThanThreeLogitsRowsGiveNoScores) {
  SenseVoiceStandIns twoRows;
  twoRows.logitsRows = 2;
  const auto result = recogniser(twoRows)->transcribeDetailed(framesOfAudio(10));
  // With only two rows there is nothing to score, yet the two tags those rows decode to are still
  // reported.
  EXPECT_EQ(result.scores, SenseVoiceTagScores::empty());
  EXPECT_FALSE(result.emotion());
  EXPECT_FALSE(result.event());
  EXPECT_EQ(result.tags, (Strings{"ja", "HAPPY"}));
  EXPECT_EQ(result.language, "ja");
}

TEST_F(SenseVoiceManagerTest, EmotionAndEventAreAbsentExactlyWhenTheirListsAreEmpty) {
  SenseVoiceStandIns noEvents;
  noEvents.pieces = testsupport::senseVoicePieces();
  // Replacing the speech and BGM tag pieces with plain words leaves no event tag to score, while
  // the emotion list is untouched.
  noEvents.pieces[Ids::speech] = "\u2581speech";
  noEvents.pieces[Ids::bgm] = "\u2581bgm";
  const auto result = recogniser(noEvents)->transcribeDetailed(framesOfAudio(1));
  EXPECT_TRUE(result.scores.event.empty());
  EXPECT_FALSE(result.event());
  ASSERT_FALSE(result.scores.emotion.empty());
  EXPECT_EQ(result.emotion(), result.scores.emotion.front());
}

TEST_F(SenseVoiceManagerTest, HalfFloatLogitsGiveTheSameTranscription) {
  SenseVoiceStandIns half;
  half.logitsType = testsupport::ElementType::float16;
  const auto audio = framesOfAudio(12);
  const auto expected = recogniser()->transcribeDetailed(audio);
  const auto result = recogniser(half)->transcribeDetailed(audio);
  EXPECT_EQ(result.text, expected.text);
  EXPECT_EQ(result.tags, expected.tags);
  EXPECT_EQ(result.scores.emotion.at(0).tag, "HAPPY");
  // The tolerance is 1e-3 rather than the 1e-4 used for float32 logits, allowing for
  // half-precision rounding.
  EXPECT_NEAR(result.scores.emotion.at(0).probability, 0.8808f, 1e-3f);
}

TEST_F(SenseVoiceManagerTest, EnumeratedEncoderGetsOnlyItsFrameCounts) {
  const auto senseVoice = recogniser();
  EXPECT_EQ(senseVoice->encoderFrameCounts(), (std::vector<int>{300, 900}));
  // The runtime refuses any other frame count, so a result shows the bucket was declared.
  for (const int frames : {8, 250, 300, 301, 900}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    EXPECT_EQ(senseVoice->transcribe(framesOfAudio(frames)), "こんにちは こんにちは世界世界");
  }
  EXPECT_TRUE(warnings().empty());

  EXPECT_EQ(senseVoice->transcribe(framesOfAudio(1000)), "こんにちは こんにちは世界世界");
  // Only audio beyond 900 frames is cut, and the warning gives both counts.
  EXPECT_EQ(warnings(), Strings{"Audio exceeds max length; truncating 1000 → 900 frames"});
}

TEST_F(SenseVoiceManagerTest, OtherEncodersUseTheirShapeOrTheDefaultBuckets) {
  struct Case {
    const char* name;
    Shapes shapes;
    std::vector<int> counts;
  };
  const Case cases[] = {
      {"Range", Shapes::range, {128, 256, 512, 1024, 1800}},
      {"Unconstrained", Shapes::unconstrained, {128, 256, 512, 1024, 1800}},
      {"OneFixedShape", Shapes::fixed300, {300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenseVoiceStandIns options;
    options.speechShapes = c.shapes;
    const auto senseVoice = recogniser(options);
    EXPECT_EQ(senseVoice->encoderFrameCounts(), c.counts);
    for (const int frames : {3, 129, 300}) {
      EXPECT_FALSE(senseVoice->transcribe(framesOfAudio(frames)).empty()) << frames << " frames";
    }
  }
  EXPECT_TRUE(warnings().empty());
  SenseVoiceStandIns fixed;
  fixed.speechShapes = Shapes::fixed300;
  // 301 frames exceed the one fixed count of 300, so the audio is truncated and the warning says
  // so.
  recogniser(fixed)->transcribe(framesOfAudio(301));
  EXPECT_EQ(warnings(), Strings{"Audio exceeds max length; truncating 301 → 300 frames"});
}

TEST_F(SenseVoiceManagerTest, MissingOrShortOutputsAreNamed) {
  struct Case {
    const char* name;
    SenseVoiceStandIns options;
    const char* description;
  };
  const Case cases[] = {
      {"NoFeatures", with([](auto& o) { o.featuresName = "feats"; }),
       "ASR processing failed: SenseVoice preprocessor produced no `features`"},
      {"NoLogits", with([](auto& o) { o.logitsName = "logits"; }),
       "ASR processing failed: SenseVoice encoder produced no `ctc_logits`"},
      {"NarrowFeatures", with([](auto& o) { o.featureWidth = 100; }),
       "ASR processing failed: Model output \"features\" is float32 [1, 3, 100]; the read needs float32 or "
       "float16 or float64 of exactly [1, *, 560]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto senseVoice = recogniser(c.options);
    EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { senseVoice->transcribeDetailed(framesOfAudio(3)); }),
              c.description);
  }
}

TEST_F(SenseVoiceManagerTest, OutputsOfTheWrongRankAreRefused) {
  SenseVoiceStandIns flatLogits;
  flatLogits.flatLogits = true;
  EXPECT_EQ(testsupport::thrownDescription<ASRError>(
                [&] { recogniser(flatLogits)->transcribeDetailed(framesOfAudio(3)); }),
            "ASR processing failed: Model output \"ctc_logits\" is float32 [19456]; the read needs float32 or float16 "
            "or float64 of at least [1, 0, 64]");

  // A preprocessor that hands the waveform back as one flat "features".
  const auto set = folder_.path() / "flat-features";
  testsupport::writeSenseVoiceFolder(set);
  // Reshaping to [-1] flattens the waveform, so 3 frames of 160 samples arrive as features of
  // shape [480].
  testsupport::ModelBuilder flatFeatures("SenseVoicePreprocessor");
  flatFeatures.input("waveform", testsupport::ElementType::float32, {1, -1})
      .output("features", testsupport::ElementType::float32, {-1})
      .initializer("flat", testsupport::TensorValue::int64s({-1}))
      .node("Reshape", {"waveform", "flat"}, {"features"});
  flatFeatures.installBundle(set / "SenseVoicePreprocessor.mlmodelc");
  // Built with the constructor's remaining defaults, unlike recogniser().
  SenseVoiceManager senseVoice(SenseVoiceModels::load(set, SenseVoiceEncoderPrecision::fp16));
  EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { senseVoice.transcribeDetailed(framesOfAudio(3)); }),
            "ASR processing failed: Model output \"features\" is float32 [480]; the read needs float32 or float16 or "
            "float64 of exactly [1, *, 560]");
}

TEST_F(SenseVoiceManagerTest, CallsFromSeveralThreadsRunOneAtATime) {
  const int frames[] = {2, 250, 900, 1000, 6, 301, 1, 899};
  std::vector<SenseVoiceTranscription> expected;
  // The expected results come from running the same frame counts one after another on a separate
  // recogniser.
  const auto sequential = recogniser();
  for (const int count : frames) expected.push_back(sequential->transcribeDetailed(framesOfAudio(count)));

  // A fresh recogniser, whose input memory grows while the calls overlap.
  const auto senseVoice = recogniser();
  std::vector<SenseVoiceTranscription> results(std::size(frames));
  {
    // Each std::jthread joins when the vector is destroyed at the end of the block, so every
    // result is written before the comparison.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < std::size(frames); ++i) {
      // i is captured by value so each thread writes its own slot; the counts include 1000, which
      // is truncated and logs a warning.
      threads.emplace_back([&, i] { results[i] = senseVoice->transcribeDetailed(framesOfAudio(frames[i])); });
    }
  }
  EXPECT_EQ(results, expected);
}

TEST_F(SenseVoiceManagerTest, AudioFileIsConvertedFirst) {
  const auto senseVoice = recogniser();
  const auto file = folder_.path() / "speech.m4a";
  testsupport::writeAac(file, 16000, {testsupport::sine(440, 16000, 16000, 0.2f)});
  const auto samples = AudioConverter().resampleAudioFile(file);

  EXPECT_EQ(senseVoice->transcribe(file), "こんにちは こんにちは世界世界");
  // The file overload must equal running the converter's samples through the sample overload.
  EXPECT_EQ(senseVoice->transcribe(file), senseVoice->transcribe(samples));
  // A missing file fails during conversion with platform::Error, not with ASRError.
  EXPECT_THROW(senseVoice->transcribe(folder_.path() / "missing.m4a"), platform::Error);
}

}  // namespace
}  // namespace tesselaudio
