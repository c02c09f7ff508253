#include "speech/Shared/Download/DownloadError.h"
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioConverterError.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CtcModelBuilder.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/TransducerModelBuilder.h"
#include "tests/speech/ASR/Parakeet/Unified/UnifiedTestHelpers.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using unifiedtest::expectNotInitialized;
using unifiedtest::expectProcessingFailed;
using testsupport::TransducerStandIn;
using testsupport::UnifiedEncoderStandIn;
using Plan = UnifiedStreamingWindower::Plan;

// Token ids 10 to 19 match the vocabulary below; each has a tone frequency in the next
// declaration, and kWords pairs them.
constexpr std::int64_t kAlpha = 10, kBravo = 11, kCharlie = 12, kDelta = 13, kEcho = 14, kFoxtrot = 15, kS = 16,
                       kEr = 17, kCuber = 18, kNetes = 19;
constexpr double kAlphaHz = 1000, kBravoHz = 1500, kCharlieHz = 2187.5, kDeltaHz = 3000, kEchoHz = 4000,
                 kFoxtrotHz = 5187.5, kSHz = 6500, kErHz = 750, kCuberHz = 3500, kNetesHz = 7400;
constexpr const char* kVocab =
    R"({"10": "▁alpha", "11": "▁bravo", "12": "▁charlie", "13": "▁delta", "14": "▁echo", "15": "▁foxtrot",
        "16": "s", "17": "er", "18": "▁cuber", "19": "▁netes"})";
const std::vector<testsupport::UnifiedWord> kWords = {
    {kAlphaHz, kAlpha}, {kBravoHz, kBravo}, {kCharlieHz, kCharlie}, {kDeltaHz, kDelta}, {kEchoHz, kEcho},
    {kFoxtrotHz, kFoxtrot}, {kSHz, kS}, {kErHz, kEr}, {kCuberHz, kCuber}, {kNetesHz, kNetes}};
// One encoder frame is 1280 samples, 0.08 s at 16 kHz.
constexpr std::int64_t kFrame = 1280;
constexpr double kFrameSeconds = 0.08;

// Tiny geometry: 8 frames of history, 2 new, 2 of look-ahead; a window spans 12 frames (0.96 s).
UnifiedConfig tinyConfig() {
  // With 8 + 2 + 2 = 12 frames of 1280 samples, windowSamples() is 15360.
  return UnifiedConfig(8, 2, 2, 16000, kFrame, 128, 2, 640, std::nullopt, 10, true,
                       UnifiedModelFamily::parakeetEnglish());
}

// One-frame tones, each starting at its frame, so that each stands out of the windows around it.
std::vector<float> framedAudio(std::int64_t frames, const std::vector<std::pair<std::int64_t, double>>& tones) {
  std::vector<std::pair<double, double>> timed;
  // A tone at frame 13 starts at 13 × 0.08 = 1.04 s.
  for (const auto& [frame, hz] : tones) timed.emplace_back(static_cast<double>(frame) * kFrameSeconds, hz);
  auto audio = testsupport::unifiedSpokenAudio(static_cast<double>(frames) * kFrameSeconds, timed, 11, kFrameSeconds);
  // Cut or padded to exactly frames × 1280 samples, so frame boundaries fall on whole sample
  // indices.
  audio.resize(static_cast<std::size_t>(frames * kFrame));
  return audio;
}

std::unique_ptr<platform::PcmBuffer> bufferOf(std::span<const float> samples) {
  // Copies the span into a one-channel 16 kHz float buffer.
  return testsupport::floatBuffer(16000, {std::vector<float>(samples.begin(), samples.end())});
}

std::vector<std::string> tokens(const std::vector<TokenTiming>& timings) {
  std::vector<std::string> texts;
  for (const auto& timing : timings) texts.push_back(timing.token);
  return texts;
}

class StreamingUnifiedAsrManagerTest : public testsupport::LoopbackHubTest {
 protected:
  // A stand-in set for `config`'s geometry; token probabilities are 0.8.
  fs::path modelFolder(const UnifiedConfig& config, UnifiedEncoderStandIn encoder = {},
                       TransducerStandIn transducer = {}) {
    if (encoder.words.empty()) encoder.words = kWords;
    encoder.melFrames = config.windowSamples() / 160 + 1;
    encoder.above = 2;
    transducer.layers = 2;
    // The transducer shares the encoder's blank id, so both agree on which token emits nothing.
    transducer.blank = encoder.blank;
    if (!transducer.tokenProb) transducer.tokenProb = 0.8f;
    // sets_ numbers each folder, so several loads in one test never write into the same one.
    const fs::path folder = scratch_.path() / ("set" + std::to_string(sets_++));
    testsupport::writeUnifiedModelFolder(folder, "parakeet_unified", encoder, transducer, kVocab);
    // The streaming encoder is written under the config's context suffix, the name the manager
    // asks for with this geometry (compare the 70_13_13 file requested in the hub test).
    testsupport::writeUnifiedStreamingEncoder(folder, "parakeet_unified", config.contextSuffix(), encoder);
    std::ofstream(folder / "metadata.json") << "{}";
    return folder;
  }

  std::unique_ptr<StreamingUnifiedAsrManager> loaded(const UnifiedConfig& config, UnifiedEncoderStandIn encoder = {},
                                                     TransducerStandIn transducer = {}) {
    // No model configuration, and the int8 encoder.
    auto asr = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
    asr->loadModels(modelFolder(config, std::move(encoder), std::move(transducer)));
    return asr;
  }

  // Feeds `audio` in 20 ms buffers with a processing pass after each, checking that the retained
  // audio stays within one window span plus what no window has planned yet.
  static void feed(StreamingUnifiedAsrManager& asr, const std::vector<float>& audio) {
    // The bound uses one window span of the manager's own configuration.
    const std::int64_t span = asr.config().windowSamples();
    // 320 samples are 20 ms at 16 kHz.
    for (std::size_t at = 0; at < audio.size(); at += 320) {
      const std::size_t end = std::min(audio.size(), at + 320);
      asr.appendAudio(*bufferOf(std::span(audio).subspan(at, end - at)));
      asr.processBufferedAudio({});
      // Retained samples start at samplesGlobalStart, so this sum counts every sample appended so
      // far.
      const std::int64_t total = asr.samplesGlobalStart() + asr.retainedSampleCount();
      // total minus consumedSamples is what no window has planned yet; retention may exceed one
      // span only by that much.
      ASSERT_LE(asr.retainedSampleCount(), span + total - asr.windower().consumedSamples) << at;
    }
  }

  // Per-test counter for the folder names modelFolder makes.
  int sets_ = 0;
};

TEST_F(StreamingUnifiedAsrManagerTest, EveryFrameIsDecodedOnceAtItsOwnTime) {
  const std::vector<std::pair<std::int64_t, double>> tones = {
      {13, kAlphaHz}, {19, kBravoHz}, {25, kCharlieHz}, {31, kDeltaHz}, {40, kEchoHz}, {51, kFoxtrotHz}, {57, kAlphaHz}};
  const auto audio = framedAudio(70, tones);
  auto asr = loaded(tinyConfig());
  std::vector<Plan> plans;
  // The observer records every window plan in order, both from processing passes and from
  // finish().
  asr->setDecodingObserver({[&](const Plan& plan) { plans.push_back(plan); }});
  std::vector<std::string> partials;
  asr->setPartialTranscriptCallback([&](const std::string& text) {
    partials.push_back(text);
    // The callback runs after the partial transcript has been updated, so the getter already
    // returns the new text.
    EXPECT_EQ(asr->getPartialTranscript(), text);
  });

  feed(*asr, audio);
  const std::string text = asr->finish({});

  EXPECT_EQ(text, "alpha bravo charlie delta echo foxtrot alpha");
  const auto timings = asr->consumeTokenTimings();
  ASSERT_EQ(timings.size(), tones.size());
  for (std::size_t i = 0; i < tones.size(); ++i) {
    SCOPED_TRACE(i);
    // Each token starts at its tone frame × 0.08 s (13 × 0.08 = 1.04 s for the first alpha) and
    // lasts exactly one frame.
    EXPECT_NEAR(timings[i].startTime, static_cast<double>(tones[i].first) * kFrameSeconds, 1e-9);
    EXPECT_NEAR(timings[i].endTime, timings[i].startTime + kFrameSeconds, 1e-9);
    EXPECT_FLOAT_EQ(timings[i].confidence, 0.8f);
  }
  // One callback per window that emitted, each with the transcript so far.
  ASSERT_EQ(partials.size(), tones.size());
  EXPECT_EQ(partials.front(), "alpha");
  EXPECT_EQ(partials.back(), text);
  // Windows end every chunk (2 frames) after the first at 4 frames; the last one flushes 70.
  ASSERT_EQ(plans.size(), 35u);
  // Windows end at frames 4, 6, …, 70; that is (70 − 4) / 2 + 1 = 34 windows, and the flush in
  // finish() makes 35.
  EXPECT_EQ(plans.front(), (Plan{0, 4 * kFrame, 0, 2}));
  // A full window spans 12 frames, so the one ending at 70 starts at frame 58; the flush plans the
  // same span with a last field of 0.
  EXPECT_EQ(plans[plans.size() - 2], (Plan{58 * kFrame, 70 * kFrame, 58, 2}));
  EXPECT_EQ(plans.back(), (Plan{58 * kFrame, 70 * kFrame, 58, 0}));
  // All 70 frames were decoded, each once.
  EXPECT_EQ(asr->windower().decodedFrames, 70);
  EXPECT_LE(asr->retainedSampleCount(), tinyConfig().windowSamples());

  // The same stream appended at once and finished gives the same text and timings.
  asr->reset({});
  // The whole stream goes in as one buffer with no processing pass before finish(), so finish()
  // plans every window itself.
  asr->appendAudio(*bufferOf(audio));
  EXPECT_EQ(asr->finish({}), text);
  const auto again = asr->consumeTokenTimings();
  ASSERT_EQ(again.size(), timings.size());
  // Start times must match exactly, not just within a tolerance.
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_DOUBLE_EQ(again[i].startTime, timings[i].startTime);
}

TEST_F(StreamingUnifiedAsrManagerTest, FinishPlansTheTail) {
  struct Case {
    const char* name;
    std::int64_t samples;
    std::vector<std::pair<std::int64_t, double>> tones;
    std::vector<Plan> processed;  // by processBufferedAudio()
    std::vector<Plan> finished;   // by finish()
    const char* text;
    std::int64_t decodedFrames;
  };
  // Each case lists the plans made by a processing pass and those made by finish() separately;
  // with no audio, neither call plans a window.
  const Case cases[] = {
      {"noAudio", 0, {}, {}, {}, "", 0},
      // Less than chunk + look-ahead: nothing until finish(), which decodes every valid frame.
      {"shorterThanTheFirstWindow", 4000, {}, {}, {{0, 4000, 0, 0}}, "", 3},
      // The stream ends with a regular window: its look-ahead frames (8 and 9) are flushed by one
      // more window ending at the same sample.
      {"endsAtARegularWindow",
       10 * kFrame,
       {{9, kDeltaHz}},
       {{0, 4 * kFrame, 0, 2}, {0, 6 * kFrame, 0, 2}, {0, 8 * kFrame, 0, 2}, {0, 10 * kFrame, 0, 2}},
       {{0, 10 * kFrame, 0, 0}},
       "delta",
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asr = loaded(tinyConfig());
    std::vector<Plan> plans;
    asr->setDecodingObserver({[&](const Plan& plan) { plans.push_back(plan); }});
    if (c.samples > 0) {
      // Rounds up: 4000 samples need ceil(4000 / 1280) = 4 frames of tones, and the audio is then
      // cut back to 4000 samples.
      auto audio = framedAudio((c.samples + kFrame - 1) / kFrame, c.tones);
      audio.resize(static_cast<std::size_t>(c.samples));
      asr->appendAudio(*bufferOf(audio));
    }

    // In these cases a processing pass before finish() never gives partial text, as the check
    // below shows.
    asr->processBufferedAudio({});
    EXPECT_EQ(plans, c.processed);
    EXPECT_EQ(asr->getPartialTranscript(), "");
    plans.clear();
    EXPECT_EQ(asr->finish({}), c.text);
    EXPECT_EQ(plans, c.finished);
    // 4000 samples decode 3 frames, the whole frames they hold; the 10-frame case decodes all 10.
    EXPECT_EQ(asr->windower().decodedFrames, c.decodedFrames);
  }
}

TEST_F(StreamingUnifiedAsrManagerTest, TheRealGeometryTranscribesADecodedFileLoadedThroughTheHub) {
  // Default configuration; the encoder file requested below carries its 70_13_13 geometry, and its
  // latency is 2080 ms.
  const UnifiedConfig config;
  const Repo repo = Repo::parakeetUnified;
  hub_.putRepository(repo.remotePath(), repo.revision(), modelFolder(config));
  StreamingUnifiedAsrManager asr(std::nullopt, config, UnifiedEncoderPrecision::int8);
  // No folder is given, so the models are fetched through the hub.
  asr.loadModels(std::stop_token());
  EXPECT_TRUE(requested("parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc/"));
  // Only the streaming encoder is fetched, not the offline one.
  EXPECT_FALSE(requested("parakeet_unified_encoder_int8.mlmodelc/"));
  EXPECT_TRUE(requested("vocab.json"));
  const fs::path folder = modelsRoot() / repo.folderName();
  EXPECT_TRUE(logged("UnifiedStreaming", "Loading Parakeet Unified 0.6B CoreML models from " + folder.string() + "..."));
  EXPECT_TRUE(logged("UnifiedStreaming", "Parakeet Unified 0.6B models loaded (latency 2080ms)."));

  // A 20 s FLAC file is decoded and resampled through AudioConverter, so the file path is
  // exercised instead of raw buffers.
  const fs::path file = scratch_.path() / "twenty.flac";
  testsupport::writeEncoded(
      file, 16000,
      {testsupport::unifiedSpokenAudio(20, {{3.0, kAlphaHz}, {6.5, kBravoHz}, {10.0, kCharlieHz}, {13.5, kDeltaHz},
                                            {17.0, kEchoHz}})},
      "flac");
  const auto audio = AudioConverter().resampleAudioFile(file);
  // 20 s at 16 kHz is 320,000 samples.
  ASSERT_EQ(audio.size(), 320000u);
  feed(asr, audio);
  EXPECT_EQ(asr.finish({}), "alpha bravo charlie delta echo");
  const auto words = asr.consumeWordTimings();
  ASSERT_EQ(words.size(), 5u);
  // Charlie's tone is at 10.0 s; the tolerance is a little over two 80 ms frames.
  EXPECT_NEAR(words[2].startTime, 10.0, 0.17);
  // Taking word timings also empties the token timings.
  EXPECT_TRUE(asr.consumeTokenTimings().empty());
}

// A bundle without its network is missing; a set that was not downloaded here is not fetched into.
TEST_F(StreamingUnifiedAsrManagerTest, CachedBundleWithoutOnnxKeepsTheCache) {
  const Repo repo = Repo::parakeetUnified;
  const fs::path base = scratch_.path() / "base";
  const fs::path folder = base / repo.folderName();
  fs::create_directories(base);
  fs::copy(modelFolder(tinyConfig()), folder, fs::copy_options::recursive);
  fs::remove(folder / "parakeet_unified_decoder.mlmodelc/model.onnx");
  hub_.putRepository(repo.remotePath(), repo.revision(), folder);
  StreamingUnifiedAsrManager asr(std::nullopt, tinyConfig(), UnifiedEncoderPrecision::int8);

  // The incomplete bundle fails the load with DownloadError instead of being fetched again.
  EXPECT_THROW(asr.loadModels(base, std::nullopt, {}, {}), DownloadError);

  // The rest of the cached decoder stays in place.
  EXPECT_TRUE(fs::exists(folder / "parakeet_unified_decoder.mlmodelc/coremldata.bin"));
  // No file was requested from the hub.
  EXPECT_EQ(hub_.fileRequestCount(), 0u);
}

TEST(StreamingUnifiedAsrManagerNameTest, DisplayNames) {
  // The same English geometry the factory uses; only chunk and look-ahead vary.
  const auto english = [](std::int64_t chunk, std::int64_t right) {
    return UnifiedConfig(70, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10, true,
                         UnifiedModelFamily::parakeetEnglish());
  };
  const std::pair<UnifiedConfig, const char*> cases[] = {
      {english(13, 13), "Parakeet Unified 0.6B (2080ms)"},
      {english(7, 7), "Parakeet Unified 0.6B (1120ms)"},
      {english(2, 2), "Parakeet Unified 0.6B (320ms)"},
      {english(7, 1), "Parakeet Unified 0.6B (640ms)"},
      {UnifiedConfig(70, 13, 13, 16000, 1280, 128, 2, 640, std::nullopt, 10, true,
                     UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de)),
       "Nemotron Unified ASR 0.6B (de) (2080ms)"},
  };
  for (const auto& [config, name] : cases) {
    EXPECT_EQ(StreamingUnifiedAsrManager(std::nullopt, config, UnifiedEncoderPrecision::int8).displayName(), name);
  }
}

TEST_F(StreamingUnifiedAsrManagerTest, TwoEmissionsAtOneFrameGiveAZeroLengthFirstTiming) {
  UnifiedEncoderStandIn encoder;
  encoder.words = kWords;
  encoder.thenTokens[kBravo] = 16;  // bravo, then "s"
  // Two symbols a frame, or the stand-in would alternate the two up to the limit.
  UnifiedConfig config = tinyConfig();
  config.maxSymbolsPerFrame = 2;
  auto asr = loaded(config, encoder);
  feed(*asr, framedAudio(30, {{20, kBravoHz}}));

  EXPECT_EQ(asr->finish({}), "bravos");
  const auto timings = asr->consumeTokenTimings();
  ASSERT_EQ(tokens(timings), (std::vector<std::string>{" bravo", "s"}));
  // Bravo's tone is at frame 20, 20 × 0.08 = 1.6 s; its end equals its start because the next
  // token came at the same frame, and "s" ends one frame later, at 1.68 s.
  EXPECT_DOUBLE_EQ(timings[0].startTime, 1.6);
  EXPECT_DOUBLE_EQ(timings[0].endTime, 1.6);
  EXPECT_DOUBLE_EQ(timings[1].startTime, 1.6);
  EXPECT_NEAR(timings[1].endTime, 1.68, 1e-9);
}

TEST_F(StreamingUnifiedAsrManagerTest, FewerValidFramesThanTheFirstUndecodedDecodesNothing) {
  // Every window reports 3 valid frames: the first decodes frame 0, none after it reaches further.
  UnifiedEncoderStandIn encoder;
  // The encoder's length output is capped at 3 valid frames for every window.
  encoder.maxLength = 3;
  auto asr = loaded(tinyConfig(), encoder);
  int calls = 0;
  asr->setPartialTranscriptCallback([&](const std::string&) { ++calls; });

  feed(*asr, framedAudio(40, {{5, kAlphaHz}, {20, kBravoHz}}));

  // Only frame 0 is decoded; neither tone frame is reached, so no partial callback fires and no
  // timing is recorded.
  EXPECT_EQ(asr->windower().decodedFrames, 1);
  EXPECT_EQ(asr->finish({}), "");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(asr->consumeTokenTimings().empty());
}

TEST_F(StreamingUnifiedAsrManagerTest, AWindowWithoutItsAudioFailsAndIsNotPlannedAgain) {
  auto asr = loaded(tinyConfig());
  std::vector<Plan> plans;
  asr->setDecodingObserver({[&](const Plan& plan) {
    plans.push_back(plan);
    // On the third plan, the window ending at 8 frames, one retained sample is dropped, so that
    // window's first sample (0) is no longer held.
    if (plans.size() == 3) asr->dropRetainedSamples(1);
  }});
  asr->appendAudio(*bufferOf(framedAudio(10, {{8, kCharlieHz}})));

  expectProcessingFailed([&] { asr->processBufferedAudio({}); },
                         "Streaming window out of range (trimmed too aggressively)");
  // The failed window still counts as consumed, so it is not planned again.
  EXPECT_EQ(asr->windower().consumedSamples, 8 * kFrame);

  // The next pass plans the next window (whose first sample is gone as well), not the failed one.
  expectProcessingFailed([&] { asr->processBufferedAudio({}); },
                         "Streaming window out of range (trimmed too aggressively)");
  // Plans one to three ended at 4, 6 and 8 frames; the fourth ends at 10 and also starts at sample
  // 0.
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_EQ(plans.back(), (Plan{0, 10 * kFrame, 0, 2}));
}

TEST_F(StreamingUnifiedAsrManagerTest, TakingTimings) {
  auto asr = loaded(tinyConfig());
  feed(*asr, framedAudio(40, {{13, kAlphaHz}, {20, kBravoHz}, {27, kCharlieHz}}));
  EXPECT_EQ(asr->finish({}), "alpha bravo charlie");
  // Capacity is read after finish(), so it can be compared once the word timings have been taken.
  const std::size_t capacity = asr->pendingTokenTimingsCapacity();

  const auto words = asr->consumeWordTimings();
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1].word, "bravo");
  EXPECT_TRUE(asr->consumeTokenTimings().empty());
  // Taking the timings empties them without changing the pending buffer's capacity.
  EXPECT_EQ(asr->pendingTokenTimingsCapacity(), capacity);
}

TEST_F(StreamingUnifiedAsrManagerTest, AfterFinishNothingIsDecodedUntilReset) {
  auto asr = loaded(tinyConfig());
  feed(*asr, framedAudio(20, {{15, kAlphaHz}}));
  EXPECT_EQ(asr->finish({}), "alpha");
  // Frames decoded for the first stream, compared again after more audio is added.
  const auto decoded = asr->windower().decodedFrames;

  asr->appendAudio(*bufferOf(framedAudio(30, {{20, kBravoHz}})));
  asr->processBufferedAudio({});
  // After finish(), a processing pass decodes nothing new, and finish() again gives the same text.
  EXPECT_EQ(asr->windower().decodedFrames, decoded);
  EXPECT_EQ(asr->finish({}), "alpha");

  // The new stream starts at sample 0 with a reset decoder: alpha, the last token of the old
  // stream, would otherwise be held back as a repeat.
  asr->reset({});
  // Reset moves the stream back to sample 0 and empties the retained audio, partial text and
  // timings.
  EXPECT_EQ(asr->samplesGlobalStart(), 0);
  EXPECT_EQ(asr->retainedSampleCount(), 0);
  EXPECT_EQ(asr->getPartialTranscript(), "");
  EXPECT_TRUE(asr->consumeTokenTimings().empty());
  feed(*asr, framedAudio(30, {{12, kAlphaHz}}));
  EXPECT_EQ(asr->finish({}), "alpha");
  const auto timings = asr->consumeTokenTimings();
  ASSERT_EQ(timings.size(), 1u);
  // 12 × 0.08 = 0.96 s, counted from the new stream's start.
  EXPECT_NEAR(timings[0].startTime, 12 * kFrameSeconds, 1e-9);
}

TEST_F(StreamingUnifiedAsrManagerTest, BeforeLoadingAudioIsHeldButNothingRuns) {
  // Constructed but not loaded.
  StreamingUnifiedAsrManager asr(std::nullopt, tinyConfig(), UnifiedEncoderPrecision::int8);
  asr.appendAudio(*bufferOf(framedAudio(10, {})));
  // 10 frames are 12,800 samples, held even though nothing can run yet.
  EXPECT_EQ(asr.retainedSampleCount(), 10 * kFrame);
  expectNotInitialized([&] { asr.processBufferedAudio({}); });
  expectNotInitialized([&] { asr.finish({}); });
  // No window was planned before loading.
  EXPECT_EQ(asr.windower().consumedSamples, 0);

  asr.loadModels(modelFolder(tinyConfig()));
  // cleanup returns the manager to the unloaded state.
  asr.cleanup({});
  expectNotInitialized([&] { asr.processBufferedAudio({}); });
  EXPECT_TRUE(logged("UnifiedStreaming", "StreamingUnifiedAsrManager resources cleaned up"));
}

TEST_F(StreamingUnifiedAsrManagerTest, ConvertedAudioIsAppendedAndBadAudioAddsNothing) {
  auto asr = loaded(tinyConfig());
  const auto audio = framedAudio(25, {{13, kEchoHz}});
  std::vector<float> stereo48k;
  // Repeating each sample three times turns the 16 kHz audio into 48 kHz.
  for (float s : audio) stereo48k.insert(stereo48k.end(), {s, s, s});
  // Two identical channels, so the converter gets a stereo 48 kHz buffer to mix down and resample.
  asr->appendAudio(*testsupport::floatBuffer(48000, {stereo48k, stereo48k}));
  const auto retained = asr->retainedSampleCount();
  // 25 frames of 1280 samples are 32,000 samples; resampling may shift the count by up to 16.
  EXPECT_NEAR(static_cast<double>(retained), 32000.0, 16.0);

  auto interleaved = platform::PcmBuffer::make(
      *platform::AudioFormat::make(platform::CommonFormat::pcmFormatFloat32, 48000, 4, true), 8);
  interleaved->setFrameLength(8);
  EXPECT_THROW(asr->appendAudio(*interleaved), AudioConverterError);
  // The failed append leaves the retained audio as it was.
  EXPECT_EQ(asr->retainedSampleCount(), retained);
  // Only the echo from the good append is decoded.
  EXPECT_EQ(asr->finish({}), "echo");
}

TEST_F(StreamingUnifiedAsrManagerTest, MalformedEncoderOutputIsRefused) {
  struct Case {
    const char* name;
    UnifiedEncoderStandIn encoder;
    const char* message;
  };
  UnifiedEncoderStandIn missing, missingLength, int32, rank2;
  missing.missingOutputs = {"encoder"};
  missingLength.missingOutputs = {"encoder_length"};
  int32.encoderAsInt32 = true;
  rank2.encoderRank2 = true;
  const Case cases[] = {
      {"noEncoder", missing, "Unified encoder failed to produce output"},
      {"noLength", missingLength, "Unified encoder failed to produce output"},
      {"int32", int32, "Unified encoder output is not a float32 [1, H, T] array"},
      {"rank2", rank2, "Unified encoder output is not a float32 [1, H, T] array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asr = loaded(tinyConfig(), c.encoder);
    // 6 frames are enough for windows ending at 4 and 6 frames, so one pass reaches the encoder.
    asr->appendAudio(*bufferOf(framedAudio(6, {})));
    expectProcessingFailed([&] { asr->processBufferedAudio({}); }, c.message);
    // A refused output decodes no frame.
    EXPECT_EQ(asr->windower().decodedFrames, 0);
  }
}

TEST_F(StreamingUnifiedAsrManagerTest, ADecoderErrorSkipsItsWindowsFrames) {
  // The decoder fails on the step after bravo was emitted.
  TransducerStandIn transducer;
  transducer.failOnTarget = kBravo;
  auto asr = loaded(tinyConfig(), {}, transducer);
  asr->appendAudio(*bufferOf(framedAudio(40, {{13, kAlphaHz}, {20, kBravoHz}, {30, kCharlieHz}})));

  std::vector<std::string> errors;
  // Processing is retried after each exception until a pass completes, and every error is
  // recorded.
  while (true) {
    try {
      asr->processBufferedAudio({});
      break;
    } catch (const std::exception& error) {
      errors.push_back(error.what());
    }
  }

  // Only one failure: after the error the manager goes on past the failed window.
  EXPECT_EQ(errors.size(), 1u);
  // Bravo's window is skipped, while alpha before it and charlie after it are decoded.
  EXPECT_EQ(asr->finish({}), "alpha charlie");
}

TEST_F(StreamingUnifiedAsrManagerTest, AppendingDoesNotWaitForAWindow) {
  auto asr = loaded(tinyConfig());
  const auto audio = framedAudio(4, {});
  bool appended = false;
  // The observer runs inside processBufferedAudio; on its first call it appends from another
  // thread and waits for that thread.
  asr->setDecodingObserver({[&](const Plan&) {
    if (appended) return;
    appended = true;
    // Would deadlock if appending needed the processing lock held here.
    std::thread([&] { asr->appendAudio(*bufferOf(audio)); }).join();
  }});
  // 4 frames, exactly the first window.
  asr->appendAudio(*bufferOf(audio));

  asr->processBufferedAudio({});

  EXPECT_TRUE(appended);
  // Both appends arrived: 4 + 4 frames.
  EXPECT_EQ(asr->samplesGlobalStart() + asr->retainedSampleCount(), 8 * kFrame);
}

// Rescoring, with the CTC stand-ins: their spotter hears the mean level of each 1,000 samples.
class StreamingUnifiedRescoringTest : public StreamingUnifiedAsrManagerTest {
 protected:
  StreamingUnifiedRescoringTest() { testsupport::writeCtcFolder(ctcFolder()); }

  fs::path ctcFolder() const { return modelsRoot() / "parakeet-ctc-110m-coreml"; }

  void configure(StreamingUnifiedAsrManager& asr, const std::vector<std::string>& terms = {"kubernetes"}) {
    asr.configureVocabularyBoosting(unifiedtest::termsVocabulary(terms), unifiedtest::ctcStandIns(ctcFolder()),
                                    std::nullopt, VocabularyBoostingSession::Thresholds::default_());
  }

  std::vector<std::int64_t> encode(const std::string& text) const {
    // The CTC tokenizer's ids for the text, used to lay matching CTC speech into the audio.
    return CtcTokenizer::load(ctcFolder())->encode(text);
  }
};

TEST_F(StreamingUnifiedRescoringTest, AMidStreamSessionRewritesTheNextSegment) {
  auto asr = loaded(tinyConfig());
  // Alpha before the session; "cuber netes" after it, over audio that speaks "kubernetes".
  auto audio = framedAudio(90, {{10, kAlphaHz}, {40, kCuberHz}, {56, kNetesHz}});
  // The CTC speech for "kubernetes" starts at frame 40, where the cuber tone is.
  testsupport::addSmoothCtcSpeech(audio, 40 * kFrame, encode("kubernetes"));
  std::vector<std::string> partials;
  asr->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
  const std::vector<float> before(audio.begin(), audio.begin() + 20 * kFrame);
  // 20 frames are fed before boosting is configured, so alpha is decoded as plain text.
  feed(*asr, before);
  ASSERT_EQ(asr->getPartialTranscript(), "alpha");

  configure(*asr);
  EXPECT_TRUE(logged("UnifiedStreaming", "Vocabulary boosting configured with 1 terms"));
  // Configuring in the middle of a stream does not change the partial transcript.
  EXPECT_EQ(asr->getPartialTranscript(), "alpha");
  feed(*asr, {audio.begin() + 20 * kFrame, audio.end()});
  // Until finish() the partial shows the plain words; with a 15,360-sample span, the audio before
  // 56,320 − 320 − 15,360 = 40,640 was dropped, leaving 115,200 − 40,640 = 74,560 samples for the
  // count below.
  EXPECT_EQ(asr->getPartialTranscript(), "alpha cuber netes");
  // While no text was pending, each pass cut the rescoring audio back to one window span; the last
  // such pass ended one buffer before cuber's window (44 frames) was complete.
  EXPECT_EQ(asr->vocabAudioCount(), 90 * kFrame - (44 * kFrame - 320 - tinyConfig().windowSamples()));

  // finish() commits both words in one segment; its leading space stays.
  EXPECT_EQ(asr->finish({}), "alpha kubernetes");
  // The partial callback also receives the rescored text.
  EXPECT_EQ(partials.back(), "alpha kubernetes");
  // finish() empties the rescoring audio.
  EXPECT_EQ(asr->vocabAudioCount(), 0);
  const auto replacements = asr->consumeVocabularyReplacements();
  ASSERT_EQ(replacements.size(), 1u);
  EXPECT_TRUE(replacements[0].shouldReplace);
  EXPECT_EQ(replacements[0].replacementWord, "kubernetes");
  // Replacements are taken once; a second call gets none.
  EXPECT_TRUE(asr->consumeVocabularyReplacements().empty());
  // The plain timings stay as they were decoded.
  EXPECT_EQ(tokens(asr->consumeTokenTimings()), (std::vector<std::string>{" alpha", " cuber", " netes"}));
}

TEST_F(StreamingUnifiedRescoringTest, SegmentsAreCommittedAtWordStartsOnceFifteenSecondsGathered) {
  auto asr = loaded(tinyConfig());
  configure(*asr);
  // 20 s: one word start, then subwords that continue it ("alphaserser…").
  std::vector<std::pair<std::int64_t, double>> subwords = {{10, kAlphaHz}};
  for (std::int64_t frame = 30; frame < 240; frame += 20) subwords.emplace_back(frame, frame % 40 == 30 ? kSHz : kErHz);
  feed(*asr, framedAudio(250, subwords));
  // Tones from frame 30, every 20 frames, alternate "s" (frames 30, 70, …, 230) and "er" (frames
  // 50, 90, …, 210): six and five of them after alpha.
  EXPECT_EQ(asr->getPartialTranscript(), "alphasersersersersers");
  // Nothing committed: the audio is held from one window span before the pass that decoded alpha
  // (its window ends at 14 frames) on.
  const std::int64_t droppedBeforeAlpha = 14 * kFrame - 320 - tinyConfig().windowSamples();
  // droppedBeforeAlpha = 17,920 − 320 − 15,360 = 2,240 samples, so 320,000 − 2,240 = 317,760
  // samples are held.
  EXPECT_EQ(asr->vocabAudioCount(), 250 * kFrame - droppedBeforeAlpha);
  EXPECT_EQ(asr->finish({}), "alphasersersersersers");
  EXPECT_EQ(asr->vocabAudioCount(), 0);
  EXPECT_TRUE(asr->consumeVocabularyReplacements().empty());

  // Word starts: below 240,000 retained samples nothing is committed; past it, everything before
  // the last word start is, and the audio from 1 s before the rest is kept.
  asr->reset({});
  // Four word starts, at frames 10, 60, 120 and 180.
  const auto words = framedAudio(250, {{10, kAlphaHz}, {60, kBravoHz}, {120, kCharlieHz}, {180, kDeltaHz}});
  feed(*asr, {words.begin(), words.begin() + 187 * kFrame});
  // 187 frames are 239,360 samples, below the 240,000 threshold.
  ASSERT_LT(asr->vocabAudioCount(), 240000);
  EXPECT_EQ(asr->vocabAudioCount(), 187 * kFrame - droppedBeforeAlpha);
  feed(*asr, {words.begin() + 187 * kFrame, words.end()});
  // Past the threshold, the text before delta's start at frame 180 is committed; audio from
  // 230,400 − 16,000 = 214,400 on is kept, which is 105,600 samples.
  EXPECT_EQ(asr->vocabAudioCount(), 250 * kFrame - (180 * kFrame - 16000));
  EXPECT_EQ(asr->finish({}), "alpha bravo charlie delta");
  EXPECT_EQ(asr->vocabAudioCount(), 0);
}

TEST_F(StreamingUnifiedRescoringTest, AFailedConfigurationChangesNothing) {
  auto asr = loaded(tinyConfig());
  feed(*asr, framedAudio(20, {{10, kBravoHz}}));
  // Without its tokenizer file, the CTC folder cannot be used to configure boosting.
  fs::remove(ctcFolder() / "tokenizer.json");

  // Configuration throws CtcTokenizer::Error.
  EXPECT_THROW(configure(*asr), CtcTokenizer::Error);

  // Still off: no audio is gathered for rescoring and the plain text goes on.
  asr->appendAudio(*bufferOf(framedAudio(2, {})));
  EXPECT_EQ(asr->vocabAudioCount(), 0);
  // The plain transcript from before the failed call goes on.
  EXPECT_EQ(asr->finish({}), "bravo");
}

TEST_F(StreamingUnifiedRescoringTest, ResetEmptiesTheRescoringStateAndKeepsTheSession) {
  auto asr = loaded(tinyConfig());
  configure(*asr);
  feed(*asr, framedAudio(30, {{10, kBravoHz}}));
  EXPECT_EQ(asr->finish({}), "bravo");

  // reset empties the rescoring audio and text but keeps the configured session.
  asr->reset({});
  EXPECT_EQ(asr->getPartialTranscript(), "");
  EXPECT_EQ(asr->vocabAudioCount(), 0);
  // Still on: audio is gathered for rescoring.
  asr->appendAudio(*bufferOf(framedAudio(2, {})));
  // The 2 frames appended after the reset are gathered: 2,560 samples.
  EXPECT_EQ(asr->vocabAudioCount(), 2 * kFrame);
}

}  // namespace
}  // namespace tesselaudio
