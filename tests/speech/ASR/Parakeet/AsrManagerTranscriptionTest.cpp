/*
 * Drives AsrManager's transcription entry points on scripted window models: raw samples, audio
 * files, audio buffers and the disk-backed road. The fixture points TMPDIR at a tmp folder of its
 * own and checks it is empty after calls, so any temporary file left by either road shows. The
 * helpers build inputs whose per-block mean square the scripted encoder maps to classes. Counting
 * windows through the window handler shows which road a call took. The tests cover length limits
 * and the window boundary, the choice of road, the progress stream, failure order, error cases,
 * and how decoder state carries over.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/AudioError.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/MLArrayCache.h"
#include "tests/speech/ASR/Parakeet/AsrManagerFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ScopedVariable.h"

namespace tesselaudio {
namespace {

// The recogniser's entry points on the stand-in window models, with $TMPDIR pointed at a folder of
// the test's own so that every temporary file the disk-backed road leaves shows.
class AsrManagerTranscriptionTest : public AsrManagerFixture {
 protected:
  // The base SetUp runs first because folder_ must exist before its tmp folder is made. TMPDIR
  // then points there for the rest of the test.
  void SetUp() override {
    AsrManagerFixture::SetUp();
    std::filesystem::create_directory(temporary());
    tmpdir_.emplace("TMPDIR", temporary().string());
  }
  // Restores TMPDIR before the base teardown runs, reversing SetUp's order.
  void TearDown() override {
    tmpdir_.reset();
    AsrManagerFixture::TearDown();
  }

  std::filesystem::path temporary() const { return folder_.path() / "tmp"; }
  // Checked after calls: any file left in tmp by either road fails the test.
  bool temporaryIsEmpty() const { return std::filesystem::is_empty(temporary()); }

  // `count` samples, every block at the level of `cls`.
  static std::vector<float> level(int64_t count, int cls) {
    // The mean square of each sample is cls/1000; class 1, for example, gives about 0.0316 per
    // sample.
    return std::vector<float>(static_cast<size_t>(count), std::sqrt(static_cast<float>(cls) / 1000.0f));
  }

  // `count` samples of silence but for ▁Hello in the first block and a last block too faint to
  // decode, which shows where the real samples end in the decoded window and, loud enough to
  // count as speech, keeps the long-form plan's speech end at the end of the input. Too quiet
  // overall for the empty-decode recovery.
  static std::vector<float> audio(int64_t count) {
    // The first block takes min(count, kBlock) samples, so an input shorter than one block is
    // filled entirely. The faint last block is added only when count exceeds two blocks, so it
    // never overlaps the first. kFaint squared is 4e-6.
    std::vector<float> samples(static_cast<size_t>(count), 0.0f);
    std::fill_n(samples.begin(), std::min<int64_t>(count, kBlock), std::sqrt(kHello / 1000.0f));
    if (count > 2 * kBlock) std::fill(samples.end() - kBlock, samples.end(), kFaint);
    return samples;
  }

  // The faint level of audio()'s last block, which Lengths finds again at the last real sample of
  // the decoded window.
  static constexpr float kFaint = 2e-3f;

  // `seconds` of audio at `rate` where block k holds, around the hop the stand-in encoder measures, a
  // 1 kHz tone whose mean square decodes as classes[k]; silence elsewhere. The tone runs half a block
  // either side of the measured hop, so resampling and lossy coding leave that hop whole.
  static std::vector<float> tones(double rate, double seconds, const std::vector<int>& classes) {
    // Block k spans 0.08k − 0.04 to 0.08k + 0.05 seconds; for k = 2 at 16 kHz, that is samples
    // 1,920 to 3,359. The amplitude is sqrt(2·cls/1000) because a sine's mean square is half its
    // peak squared, which gives cls/1000.
    std::vector<float> samples(static_cast<size_t>(rate * seconds), 0.0f);
    for (size_t k = 0; k < classes.size(); ++k) {
      if (classes[k] == kSilence) continue;
      const double amplitude = std::sqrt(2.0 * classes[k] / 1000.0);
      const double from = 0.08 * static_cast<double>(k) - 0.04;
      const double to = 0.08 * static_cast<double>(k) + 0.05;
      // For k = 0 the start is clamped to sample 0. The loop also stops at the end of the buffer,
      // so tones past the given length are cut.
      for (auto i = static_cast<size_t>(std::max(0.0, from * rate)); i < static_cast<size_t>(to * rate) && i < samples.size(); ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate));
      }
    }
    return samples;
  }

  // Classes of the tone audio: ▁Hello , ▁Hello with silent blocks between.
  static std::vector<int> sentence() { return {kSilence, kSilence, kHello, kSilence, kComma, kSilence, kHello, kSilence}; }

  std::filesystem::path wav(const std::string& name, double rate, const std::vector<float>& samples) {
    const auto path = folder_.path() / name;
    // Written as 16-bit PCM WAV with a single channel.
    testsupport::writeEncoded(path, rate, {samples}, "pcm_s16le");
    return path;
  }

  // Counts the windows reported through the window handler.
  std::shared_ptr<AsrManager> counting(std::shared_ptr<AsrManager> recogniser) {
    // Each call replaces the handler. windows_ keeps collecting across calls until a test clears
    // it.
    recogniser->setWindowHandler([this](const AsrManager::WindowProgress& window) { windows_.push_back(window); });
    return recogniser;
  }

  template <class Call>
  static std::optional<ASRError::Case> asrErrorOf(Call call) {
    try {
      call();
    } catch (const ASRError& error) {
      return error.errorCase();
    }
    return std::nullopt;
  }

  std::vector<AsrManager::WindowProgress> windows_;

 private:
  std::optional<testsupport::ScopedVariable> tmpdir_;
};

// The array the last window was decoded from, as it lies in the cache.
std::vector<float> lastWindow() {
  // Borrows a 1×240,000 float32 array from the shared cache (one window, 15 s at 16 kHz), copies
  // it, and returns it so the cache is left as it was.
  const auto array = sharedMLArrayCache().getArray({1, 240000}, platform::MLMultiArrayDataType::float32);
  const auto* values = static_cast<const float*>(array->dataPointer());
  std::vector<float> copy(values, values + 240000);
  sharedMLArrayCache().returnArray(array);
  return copy;
}

TEST_F(AsrManagerTranscriptionTest, Lengths) {
  const auto recogniser = counting(manager(load()));
  struct Case {
    const char* name;
    int64_t samples;
    std::optional<ASRError::Case> error;
    size_t windows;
  };
  // 4,800 samples (0.3 s) is the shortest accepted input. 239,360 is a window less 640, and
  // 240,000 is exactly one window. One sample more takes the long road, which reports two windows.
  const Case cases[] = {
      {"belowMinimum", 4799, ASRError::Case::invalidAudioData, 0},
      {"minimum", 4800, std::nullopt, 0},
      {"oneSecond", 16000, std::nullopt, 0},
      {"alignedWindowLess640", 239360, std::nullopt, 0},
      {"notAligned", 239361, std::nullopt, 0},
      {"wholeWindow", 240000, std::nullopt, 0},
      {"longRoad", 240001, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.clear();
    TdtDecoderState state(2);
    if (c.error) {
      // An error case has no result to check, so the loop moves on.
      EXPECT_EQ(asrErrorOf([&] { recogniser->transcribe(audio(c.samples), state); }), c.error);
      continue;
    }
    const ASRResult result = recogniser->transcribe(audio(c.samples), state);
    // Duration is samples divided by 16,000: 16,000 samples gives 1.0 s.
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000.0);
    EXPECT_EQ(result.text, "Hello");
    ASSERT_TRUE(result.tokenTimings.has_value());
    EXPECT_EQ(result.tokenTimings->size(), 1u);
    EXPECT_EQ(windows_.size(), c.windows);
    // Up to one window, the input sits at the start of the window array: the last real sample
    // holds the faint level and every sample after it is zero.
    if (c.samples <= kWindow) {
      const std::vector<float> decoded = lastWindow();
      EXPECT_EQ(decoded[static_cast<size_t>(c.samples - 1)], kFaint);
      for (int64_t i = c.samples; i < kWindow; ++i) ASSERT_EQ(decoded[static_cast<size_t>(i)], 0.0f) << i;
    }
  }
}

// The stand-in decodes only when it is told of a whole window, so this reads the declared length back.
TEST_F(AsrManagerTranscriptionTest, OnlyAWholeWindowIsDeclaredWhole) {
  auto window = script();
  window.zeroMelUnlessWholeWindow = true;
  const auto recogniser = manager(load(AsrModelVersion::v3, window));
  // Only 240,000 samples is declared whole. A window less 640, or one sample more than that,
  // decodes nothing.
  for (const auto& [samples, decodes] : std::vector<std::pair<int64_t, bool>>{{239360, false}, {239361, false}, {240000, true}}) {
    SCOPED_TRACE(samples);
    TdtDecoderState state(2);
    EXPECT_EQ(recogniser->transcribe(audio(samples), state).text, decodes ? "Hello" : "");
  }
}

TEST_F(AsrManagerTranscriptionTest, ProgressSessionOnlyForLongInput) {
  const auto recogniser = manager(load());
  const auto stream = recogniser->transcriptionProgressStream();
  // Before any call, the stream already holds 0.0.
  EXPECT_EQ(stream->tryReceive(), 0.0);
  TdtDecoderState state(2);
  recogniser->transcribe(audio(kWindow), state);
  // A call within one window keeps the same stream and posts nothing to it.
  EXPECT_EQ(recogniser->transcriptionProgressStream(), stream);
  EXPECT_EQ(stream->tryReceive(), std::nullopt);

  recogniser->transcribe(audio(kWindow + 1), state);
  std::vector<double> values;
  while (const auto value = stream->receive()) values.push_back(*value);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 1.0);
  for (size_t i = 1; i < values.size(); ++i) EXPECT_LE(values[i - 1], values[i]);
}

TEST_F(AsrManagerTranscriptionTest, FailedLongCallEndsTheStreamWithItsError) {
  auto window = script();
  window.failOnWholeWindow = true;
  const auto recogniser = manager(load(AsrModelVersion::v3, window));
  const auto stream = recogniser->transcriptionProgressStream();
  TdtDecoderState state(2);
  // Speech too faint for a token: the empty-decode recovery declares a whole window, which fails.
  EXPECT_ANY_THROW(recogniser->transcribe(std::vector<float>(kWindow + 1, 0.01f), state));
  // The stream ends with the failed call's error, so receive throws rather than reporting an
  // ordinary end.
  EXPECT_ANY_THROW(while (stream->receive()) {});
  // The manager stays usable.
  EXPECT_EQ(recogniser->transcribe(audio(16000), state).text, "Hello");
}

TEST_F(AsrManagerTranscriptionTest, StreamingThresholdChoosesTheRoad) {
  // Two seconds at 16 kHz, so the thresholds below sit at, and one sample under, the file's
  // length.
  const auto file = wav("one.wav", 16000, audio(32000));
  struct Case {
    const char* name;
    bool streamingEnabled;
    int64_t threshold;
    size_t windows;  // the disk-backed road reports its one window
  };
  // At the threshold the file stays in memory. One sample over, it goes disk-backed. With
  // streaming off, the threshold is not consulted.
  const Case cases[] = {
      {"atThreshold", true, 32000, 0},
      {"oneAbove", true, 31999, 1},
      {"streamingOff", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.clear();
    ASRConfig config;
    config.streamingEnabled = c.streamingEnabled;
    config.streamingThreshold = c.threshold;
    const auto recogniser = counting(manager(load(), config));
    TdtDecoderState state(2);
    const ASRResult result = recogniser->transcribe(file, state);
    EXPECT_EQ(result.text, "Hello");
    EXPECT_EQ(windows_.size(), c.windows);
    EXPECT_TRUE(temporaryIsEmpty());
  }
}

TEST_F(AsrManagerTranscriptionTest, AacAndWavGiveTheSameText) {
  const auto recogniser = manager(load());
  // The AAC file is 44.1 kHz stereo with the same tones in both channels, while the WAV is 16 kHz
  // mono. Both must decode to the same text.
  const std::vector<float> wide = tones(44100, 1.0, sentence());
  const auto aac = folder_.path() / "sentence.m4a";
  testsupport::writeAac(aac, 44100, {wide, wide});
  const auto plain = wav("sentence.wav", 16000, tones(16000, 1.0, sentence()));
  for (const auto& file : {aac, plain}) {
    SCOPED_TRACE(file.filename().string());
    TdtDecoderState state(2);
    EXPECT_EQ(recogniser->transcribe(file, state).text, "Hello, Hello");
  }
}

TEST_F(AsrManagerTranscriptionTest, BuffersInAndOutOfTheTargetFormat) {
  const auto recogniser = manager(load());
  const std::vector<float> wide = tones(48000, 1.0, sentence());
  // One buffer already at 16 kHz mono, and one at 48 kHz stereo that must be converted.
  for (const auto& buffer : {testsupport::floatBuffer(16000, {tones(16000, 1.0, sentence())}),
                             testsupport::floatBuffer(48000, {wide, wide})}) {
    SCOPED_TRACE(buffer->format().sampleRate());
    TdtDecoderState state(2);
    EXPECT_EQ(recogniser->transcribe(*buffer, state).text, "Hello, Hello");
  }
}

TEST_F(AsrManagerTranscriptionTest, DiskBackedRoad) {
  const auto recogniser = counting(manager(load()));
  TdtDecoderState state(2);

  // 8,820 samples at 44.1 kHz is 0.2 s, or 3,200 samples at 16 kHz, below the 4,800-sample
  // minimum.
  const auto short44k = wav("short.wav", 44100, audio(8820));
  EXPECT_EQ(asrErrorOf([&] { recogniser->transcribeDiskBacked(short44k, state); }), ASRError::Case::invalidAudioData);
  EXPECT_TRUE(temporaryIsEmpty());

  // 44,100 samples at 44.1 kHz is exactly one second. It is reported with a duration of 1.0 and a
  // single window.
  const auto second = wav("second.wav", 44100, audio(44100));
  const ASRResult result = recogniser->transcribeDiskBacked(second, state);
  EXPECT_DOUBLE_EQ(result.duration, 1.0);
  EXPECT_FALSE(result.text.empty());
  EXPECT_EQ(windows_.size(), 1u);
  EXPECT_TRUE(temporaryIsEmpty());

  std::stop_source stop;
  // The stop is requested before the call starts, so the call ends with CancellationError, and the
  // temporary folder must still be empty afterwards.
  stop.request_stop();
  EXPECT_THROW(recogniser->transcribeDiskBacked(second, state, std::nullopt, stop.get_token()), platform::CancellationError);
  EXPECT_TRUE(temporaryIsEmpty());
}

TEST_F(AsrManagerTranscriptionTest, FailureOrderWithoutModels) {
  const auto recogniser = manager(std::nullopt);
  TdtDecoderState state(2);
  // Without models, notInitialized comes before the length check: 100 samples, well below the
  // minimum, still gives notInitialized.
  EXPECT_EQ(asrErrorOf([&] { recogniser->transcribe(audio(16000), state); }), ASRError::Case::notInitialized);
  EXPECT_EQ(asrErrorOf([&] { recogniser->transcribe(audio(100), state); }), ASRError::Case::notInitialized);
  const auto readable = wav("readable.wav", 16000, audio(16000));
  EXPECT_EQ(asrErrorOf([&] { recogniser->transcribe(readable, state); }), ASRError::Case::notInitialized);
  EXPECT_EQ(asrErrorOf([&] { recogniser->transcribeDiskBacked(readable, state); }), ASRError::Case::notInitialized);
  // A file that does not exist fails with AudioError rather than notInitialized.
  EXPECT_THROW(recogniser->transcribe(folder_.path() / "missing.wav", state), platform::AudioError);
}

TEST_F(AsrManagerTranscriptionTest, BadInputLeavesNoTemporaryFile) {
  ASRConfig config;
  config.streamingThreshold = 0;  // every file goes disk-backed
  const auto recogniser = manager(load(), config);
  const auto inMemory = manager(load());
  const auto empty = folder_.path() / "empty.wav";
  // A zero-byte file.
  std::ofstream(empty).close();
  const auto corrupt = folder_.path() / "corrupt.m4a";
  // 4,096 bytes of 'x', with no audio container in them.
  std::ofstream(corrupt) << std::string(4096, 'x');
  const auto full = wav("full.wav", 44100, audio(44100));
  const auto truncated = folder_.path() / "truncated.wav";
  std::filesystem::copy_file(full, truncated);
  // A copy of the one-second file cut down to 60 bytes.
  std::filesystem::resize_file(truncated, 60);
  for (const auto& file : {empty, corrupt, truncated}) {
    // Each bad file goes through both roads: threshold 0 sends it disk-backed, and the default
    // manager keeps it in memory.
    for (const auto& road : {recogniser, inMemory}) {
      SCOPED_TRACE(file.filename().string());
      TdtDecoderState state(2);
      EXPECT_ANY_THROW(road->transcribe(file, state));
      EXPECT_TRUE(temporaryIsEmpty());
    }
  }
}

TEST_F(AsrManagerTranscriptionTest, SampleRateOfZeroIsAProcessingFailure) {
  ASRConfig config;
  // A sample rate of zero is reported as processingFailed, on both the in-memory and the
  // disk-backed road.
  config.sampleRate = 0;
  const auto recogniser = manager(load(), config);
  TdtDecoderState state(2);
  EXPECT_EQ(asrErrorOf([&] { recogniser->transcribe(audio(16000), state); }), ASRError::Case::processingFailed);
  const auto file = wav("one.wav", 16000, audio(16000));
  EXPECT_EQ(asrErrorOf([&] { recogniser->transcribeDiskBacked(file, state); }), ASRError::Case::processingFailed);
}

TEST_F(AsrManagerTranscriptionTest, NonFiniteSamplesDecode) {
  const auto recogniser = manager(load());
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    // kWindow + 20,000 samples takes the long road. One bad sample sits near the start and one
    // near the end.
    std::vector<float> samples = audio(kWindow + 20000);
    samples[5000] = bad;
    samples[230000] = bad;
    TdtDecoderState state(2);
    try {
      recogniser->transcribe(samples, state);
    } catch (const std::exception&) {
      // An error is fine; a crash is not.
    }
  }
}

TEST_F(AsrManagerTranscriptionTest, EmptyDecodes) {
  const auto recogniser = manager(load());
  // Silence and an unknown class both decode to nothing: empty text, confidence 0.1, timings
  // present but empty, and the full 1.0 s duration.
  for (const int cls : {kSilence, kUnknown}) {
    SCOPED_TRACE(cls);
    TdtDecoderState state(2);
    const ASRResult result = recogniser->transcribe(level(16000, cls), state);
    EXPECT_EQ(result.text, "");
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
    ASSERT_TRUE(result.tokenTimings.has_value());
    EXPECT_TRUE(result.tokenTimings->empty());
    EXPECT_DOUBLE_EQ(result.duration, 1.0);
  }
}

// The stand-in prediction network counts its runs in the hidden state.
TEST_F(AsrManagerTranscriptionTest, DecoderStateCarriesOverOnlyOnOneWindow) {
  const auto recogniser = manager(load());
  TdtDecoderState carried(2);
  recogniser->transcribe(audio(16000), carried);
  // The hidden state counts runs, so after one call this value is positive.
  const float afterFirst = firstValue(carried.hiddenState);
  ASSERT_GT(afterFirst, 0.0f);
  recogniser->transcribe(audio(16000), carried);
  TdtDecoderState fresh(2);
  recogniser->transcribe(audio(16000), fresh);
  // A second call on the carried state adds one fresh call's count to it. That shows the state
  // carried over, and the last token stays kHelloId.
  EXPECT_FLOAT_EQ(firstValue(carried.hiddenState), afterFirst + firstValue(fresh.hiddenState));
  EXPECT_EQ(carried.lastToken, kHelloId);

  const auto hidden = carried.hiddenState;
  const auto* values = static_cast<const float*>(hidden->dataPointer());
  const std::vector<float> before(values, values + hidden->count());
  const auto predictor = carried.predictorOutput;
  // A long input must leave the carried state untouched: the same hidden array object with the
  // same values, the same predictor output and the same last token.
  recogniser->transcribe(audio(kWindow + 1), carried);
  EXPECT_EQ(carried.hiddenState, hidden);
  EXPECT_EQ(std::vector<float>(values, values + hidden->count()), before);
  EXPECT_EQ(carried.predictorOutput, predictor);
  EXPECT_EQ(carried.lastToken, kHelloId);
}

}  // namespace
}  // namespace tesselaudio
