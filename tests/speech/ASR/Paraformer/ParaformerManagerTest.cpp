/*
 * Tests ParaformerManager over generated Paraformer model folders. Each recogniser() call writes a
 * fresh numbered folder from the given options and loads it at fp16, so cases with different
 * options never share files. Audio comes from paraformerWeightedAudio, whose per-frame weights
 * decide where tokens fire, and the expected text is the pieces of ids 3 onward, one per token.
 * Warnings are read from the captured log, filtered to the ParaformerManager category.
 */
#include "speech/ASR/Paraformer/ParaformerManager.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModelError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Paraformer/ParaformerModels.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ParaformerModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using testsupport::paraformerWeightedAudio;
using testsupport::ParaformerStandIns;

// The stand-in decoder's text for K tokens: the pieces of ids 3 … K + 2.
std::string piecesOfFirstTokens(int count) {
  const auto pieces = testsupport::paraformerPieces();
  std::string text;
  // Token k maps to piece 3 + k; at() throws if count runs past the vocabulary.
  for (int k = 0; k < count; ++k) text += pieces.at(static_cast<std::size_t>(3 + k));
  return text;
}

// A recogniser over the stand-ins written into a temporary folder, with the log captured.
class ParaformerManagerTest : public testing::Test {
 protected:
  // Console mirroring is off during each test so log records are only captured, and is turned back
  // on afterwards.
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  std::unique_ptr<ParaformerManager> recogniser(const ParaformerStandIns& options = {}) {
    const auto set = folder_ / ("set" + std::to_string(sets_++));
    testsupport::writeParaformerFolder(set, options);
    return std::make_unique<ParaformerManager>(ParaformerModels::load(set, ParaformerPrecision::fp16));
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.category == "ParaformerManager") out.push_back(record.message);
    }
    return out;
  }

  testsupport::TemporaryFolder folder_;
  testsupport::SystemLogCapture log_;
  int sets_ = 0;
};

TEST_F(ParaformerManagerTest, DecodesOneTokenPerFire) {
  const auto paraformer = recogniser();
  struct Case {
    const char* name;
    std::vector<float> weights;
    int tokens;
  };
  // Weights add up across frames: 0.5 + 0.7 fires once; {1.5, 0.1} gets its second token only
  // through the tail step; 200 fires are capped at 128 decoded tokens.
  const Case cases[] = {
      {"TwoFramesOneToken", {0.5f, 0.7f}, 1},
      {"TailStepAddsAToken", {1.5f, 0.1f}, 2},
      {"EveryFrameAToken", {1.0f, 1.0f, 1.0f}, 3},
      {"TwoHundredFiresDecodeOnly128", std::vector<float>(200, 1.0f), 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paraformer->transcribe(paraformerWeightedAudio(c.weights)), piecesOfFirstTokens(c.tokens));
  }
}

TEST_F(ParaformerManagerTest, LongAudioIsCutTo512FramesAndEncodedInItsBucket) {
  // Every weight is 64 / bucket, so T frames give T · 64 / bucket tokens.
  ParaformerStandIns bucketWeights;
  bucketWeights.bucketAlphas = true;
  const auto paraformer = recogniser(bucketWeights);
  struct Case {
    int frames;
    int tokens;
  };
  // With weight 64 / bucket per frame: 100 frames fit bucket 128 and give 50 tokens; 129 frames
  // need bucket 256 and give 32.25, of which 32 whole tokens fire; 600 frames are cut to 512 and
  // give 64.
  const Case cases[] = {{100, 50}, {129, 32}, {600, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames");
    // 160 samples make one feature frame.
    const std::vector<float> audio(static_cast<std::size_t>(c.frames) * 160, 0.0f);
    EXPECT_EQ(paraformer->transcribe(audio), piecesOfFirstTokens(c.tokens));
  }
  // Only the 600-frame case is over the limit, so exactly one warning is logged.
  EXPECT_EQ(warnings(), std::vector<std::string>{"audio too long (600 frames); truncating to 512"});
}

TEST_F(ParaformerManagerTest, NoFireGivesNothingWithoutRunningTheDecoder) {
  ParaformerStandIns failing;
  failing.failingDecoder = true;
  const auto paraformer = recogniser(failing);
  // These weights sum to 0.4 and never fire, so the failing decoder is never reached.
  const auto quiet = paraformerWeightedAudio({0.1f, 0.2f, 0.1f});
  EXPECT_EQ(paraformer->transcribe(quiet), "");
  EXPECT_TRUE(paraformer->transcribeWithTimestamps(quiet).empty());
  // The decoder does fail once a token fires.
  EXPECT_THROW(paraformer->transcribe(paraformerWeightedAudio({1.0f})), platform::MLModelError);
}

TEST_F(ParaformerManagerTest, MissingOrShortOutputsAreNamed) {
  struct Case {
    const char* name;
    ParaformerStandIns options;
    std::string description;
  };
  // Tail shared by the messages of reads that need at least a given shape.
  const std::string kNeeds = "; the read needs float32 or float16 or float64 of at least ";
  const auto with = [](auto change) {
    ParaformerStandIns options;
    change(options);
    return options;
  };
  // Each case renames or shrinks one output; the feature width must match 560 exactly, while the
  // other reads need at least the shown shape.
  const Case cases[] = {
      {"NoFeatures", with([](auto& o) { o.featuresName = "feats"; }),
       "ASR processing failed: Paraformer preprocessor produced no `features`"},
      {"NoEncOut", with([](auto& o) { o.encOutName = "encoded"; }),
       "ASR processing failed: Paraformer encoder produced no `enc_out`"},
      {"NoAlphas", with([](auto& o) { o.alphasName = "frame_weights"; }),
       "ASR processing failed: Paraformer CifAlphas produced no `alphas`"},
      {"NoLogits", with([](auto& o) { o.logitsName = "scores"; }),
       "ASR processing failed: Paraformer decoder produced no `logits`"},
      {"NarrowFeatures", with([](auto& o) { o.featureWidth = 100; }),
       "ASR processing failed: Model output \"features\" is float32 [1, 3, 100]; the read needs float32 or float16 or float64 of exactly [1, *, 560]"},
      {"FewEncoderRows", with([](auto& o) { o.encOutRows = 2; }),
       "ASR processing failed: Model output \"enc_out\" is float32 [1, 2, 512]" + kNeeds + "[1, 3, 512]"},
      {"FlatEncoderOutput", with([](auto& o) { o.flatEncOut = true; }),
       "ASR processing failed: Model output \"enc_out\" is float32 [1, 65536]" + kNeeds + "[1, 3, 512]"},
      {"FewWeights", with([](auto& o) { o.alphasValues = 2; }),
       "ASR processing failed: Model output \"alphas\" is float32 [1, 2]" + kNeeds + "[1, 3] or [3]"},
      {"FewLogitsRows", with([](auto& o) { o.logitsRows = 2; }),
       "ASR processing failed: Model output \"logits\" is float32 [1, 2, 140]" + kNeeds + "[1, 3, 140]"},
  };
  // Three weights of 1 fire three tokens, so each read needs three rows.
  const auto audio = paraformerWeightedAudio({1.0f, 1.0f, 1.0f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto paraformer = recogniser(c.options);
    EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { paraformer->transcribe(audio); }), c.description);
  }
}

TEST_F(ParaformerManagerTest, EncoderOutputOfAnyFloatTypeGivesTheSameText) {
  const auto audio = paraformerWeightedAudio({1.5f, 0.1f, 1.0f});
  const std::string expected = recogniser()->transcribe(audio);
  ASSERT_EQ(expected, piecesOfFirstTokens(3));
  // Encoder output in float16 or float64 must give the same text as float32.
  for (const auto type : {testsupport::ElementType::float16, testsupport::ElementType::float64}) {
    SCOPED_TRACE(static_cast<int>(type));
    ParaformerStandIns options;
    options.encOutType = type;
    EXPECT_EQ(recogniser(options)->transcribe(audio), expected);
  }
}

TEST_F(ParaformerManagerTest, ContinuationMarkerJoinsTimestampedWordsOnly) {
  ParaformerStandIns marked;
  marked.pieces = testsupport::paraformerPieces();
  // "ab@@" carries the continuation marker, and the next piece starts with the word-start marker
  // U+2581.
  marked.pieces[3] = "ab@@";
  marked.pieces[4] = "\u2581cd";
  const auto paraformer = recogniser(marked);
  // Fires at frames 1 and 3, then a second of silence.
  std::vector<float> weights(100, 0.0f);
  std::fill(weights.begin(), weights.begin() + 4, 0.5f);
  const auto audio = paraformerWeightedAudio(weights);

  // Plain text keeps the marker and separates the pieces; the timestamped words join them into
  // one.
  EXPECT_EQ(paraformer->transcribe(audio), "ab@@ cd");
  const auto words = paraformer->transcribeWithTimestamps(audio);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].text, "abcd");
  EXPECT_DOUBLE_EQ(words[0].startTime, 0.0);
  EXPECT_DOUBLE_EQ(words[0].endTime, 0.5);
}

TEST_F(ParaformerManagerTest, AudioFileIsConvertedFirst) {
  const auto paraformer = recogniser();
  const auto file = folder_ / "speech.m4a";
  std::vector<float> signal = testsupport::sine(440, 16000, 16000, 0.2f);
  // Adds 0.1 to every sample of the 0.2-amplitude tone.
  for (float& sample : signal) sample += 0.1f;
  testsupport::writeAac(file, 16000, {signal});
  // The file path and the already converted samples must give the same text and the same words.
  const auto samples = AudioConverter().resampleAudioFile(file);

  const std::string text = paraformer->transcribe(file);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text, paraformer->transcribe(samples));
  EXPECT_EQ(paraformer->transcribeWithTimestamps(file), paraformer->transcribeWithTimestamps(samples));
  // A missing file throws a platform::Error.
  EXPECT_THROW(paraformer->transcribe(folder_ / "missing.m4a"), platform::Error);
}

TEST_F(ParaformerManagerTest, AudioShorterThanAFrameGivesNothing) {
  const auto paraformer = recogniser();
  // 0 and 159 samples are both shorter than one 160-sample frame.
  for (const std::size_t samples : {std::size_t{0}, std::size_t{159}}) {
    SCOPED_TRACE(std::to_string(samples) + " samples");
    const std::vector<float> audio(samples, 0.5f);
    EXPECT_EQ(paraformer->transcribe(audio), "");
    EXPECT_TRUE(paraformer->transcribeWithTimestamps(audio).empty());
  }
}

}  // namespace
}  // namespace tesselaudio
