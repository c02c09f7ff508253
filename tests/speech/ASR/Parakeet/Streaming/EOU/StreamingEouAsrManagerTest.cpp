/*
 * Exercises StreamingEouAsrManager. It converts appended audio to 16 kHz mono and cuts the buffer
 * into windows of its chunk size that advance by the chunk's shift. Each window goes through a
 * streaming encoder whose caches carry over and then through the RNNT decoder, and the engine
 * accumulates token ids, timestamps and pieces. Text reaches the caller only through partial and
 * end-of-utterance callbacks, the latter after a debounce of token-free windows, and finish pads
 * any remainder into one last window. The scripted encoder picks a window's tokens from its
 * loudness, so tests choose text by choosing silence, soft or loud audio.
 */
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/InvalidArgumentError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoder.h"
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoderError.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverterError.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/HubFake.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using testsupport::EouEncoderLevel;
using testsupport::EouEncoderStandIn;
using testsupport::TransducerStandIn;
using Level = platform::SystemLog::Level;
using Script = std::vector<std::vector<std::int64_t>>;

constexpr std::int64_t kEou = testsupport::kTransducerEouId;
// Ids 0 to 5 map to pieces where "▁" starts a word, so ids 0, 1 read "hello" and 0, 1, 2 read
// "hello wor".
constexpr const char* kVocab = R"({"0": "▁he", "1": "llo", "2": "▁wor", "3": "ld", "4": "!", "5": "▁again"})";
// Mean log-mel thresholds of the stand-in encoder's levels (see TransducerModelBuilder.h).
constexpr float kSoft = -12;
// Loud noise clears both thresholds, soft noise only kSoft, and silence neither; the tests' choice
// of audio relies on this.
constexpr float kLoud = -6;

// 16 kHz samples of one kind of audio: silence, quiet noise (soft) or loud noise.
enum class Sound { silence, soft, loud };

std::vector<float> audio(Sound sound, std::size_t samples) {
  std::vector<float> out(samples, 0.0f);
  if (sound == Sound::silence) return out;
  const float amplitude = sound == Sound::loud ? 0.5f : 0.01f;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1, 1);
  for (float& s : out) s = amplitude * uniform(random);
  return out;
}

// The same audio as a 48 kHz stereo buffer (each sample held three frames), so that the engine
// converts it; the converter gives back exactly a third of the frames.
std::unique_ptr<platform::PcmBuffer> stereo48k(const std::vector<float>& samples16k) {
  // Each 16 kHz sample becomes three equal 48 kHz frames on two identical channels; 20480 samples
  // give 61440 frames.
  std::vector<float> upsampled;
  upsampled.reserve(samples16k.size() * 3);
  for (float s : samples16k) upsampled.insert(upsampled.end(), {s, s, s});
  return testsupport::floatBuffer(48000, {upsampled, upsampled});
}

// Sizes the scripted encoder to the chunk geometry; with no levels, every window yields no token.
EouEncoderStandIn encoderFor(StreamingChunkSize size, std::vector<EouEncoderLevel> levels = {}) {
  EouEncoderStandIn standIn;
  standIn.melFrames = size.melFrames();
  standIn.preCacheSize = size.preCacheSize();
  standIn.outputFrames = size.validOutputLen();
  standIn.levels = std::move(levels);
  return standIn;
}

// Reads the element at a flat index as a float.
float elementAt(const std::shared_ptr<const platform::MLMultiArray>& array, std::int64_t index) {
  return (*array)[index].floatValue();
}

class StreamingEouAsrManagerTest : public ::testing::Test {
 protected:
  // Keeps the log off the console during a test. TearDown turns it back on and clears
  // TESSEL_EOU_FUSED, which one test sets, so later engines take the reference path.
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override {
    AppLogger::setMirrorsToConsole(true);
    unsetenv("TESSEL_EOU_FUSED");
  }

  // An engine loaded from a fresh model folder of stand-ins.
  std::unique_ptr<StreamingEouAsrManager> loaded(StreamingChunkSize size, const EouEncoderStandIn& encoder,
                                                 const TransducerStandIn& transducer = {},
                                                 std::int64_t debounceMs = 1280, bool debugFeatures = false) {
    // folders_ gives each engine its own folder (models0, models1 and so on), so several engines
    // in one test never share files.
    const fs::path folder = testsupport::writeEouModelFolder(scratch_ / ("models" + std::to_string(folders_++)),
                                                             encoder, kVocab, transducer);
    auto engine = std::make_unique<StreamingEouAsrManager>(platform::MLModelConfiguration{}, size, debounceMs,
                                                           debugFeatures);
    engine->loadModels(folder);
    return engine;
  }

  // Appends the sounds, one window-advance each, and processes them.
  static void feed(StreamingEouAsrManager& engine, const std::vector<std::pair<Sound, std::size_t>>& parts) {
    // All parts are appended before one processing pass, so windows may span part boundaries.
    for (const auto& [sound, samples] : parts) engine.appendAudio(*stereo48k(audio(sound, samples)));
    engine.processBufferedAudio({});
  }

  // ms1280 windows, one per character: '.' silence, 's' soft, 'L' loud.
  static void feedWindows(StreamingEouAsrManager& engine, const std::string& plan) {
    // Each character is one full ms1280 window of 20480 samples, passed through process, which
    // appends and decodes it.
    for (char c : plan) {
      const Sound sound = c == 'L' ? Sound::loud : c == 's' ? Sound::soft : Sound::silence;
      engine.process(*stereo48k(audio(sound, 20480)), {});
    }
  }

  // Counts only StreamingEOU records whose message matches exactly, at any level when none is
  // given.
  std::size_t logCount(const std::string& message, std::optional<Level> level = std::nullopt) const {
    std::size_t count = 0;
    for (const auto& record : log_.records()) {
      if (record.category == "StreamingEOU" && record.message == message && (!level || record.level == *level)) {
        ++count;
      }
    }
    return count;
  }

  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;
  int folders_ = 0;
};

// Row by row, chunkSamples is durationMs × 16 (630 × 16 = 10080), and melFrames is chunkSamples /
// 160 + 1 (10080 / 160 + 1 = 64), matching the hop of 160. ms320 is named for its folder and repo
// but runs 630 ms. The ms160 window of 2560 samples advances by 1280, so windows overlap by half,
// while ms1280 advances a whole window.
TEST(StreamingChunkSizeTest, HoldsTheGeometryOfEachChunkSize) {
  struct Case {
    StreamingChunkSize size;
    std::int64_t durationMs, chunkSamples, melFrames, shiftSamples, validOutputLen, preCacheSize;
    const char* subdirectory;
    Repo repo;
    const char* displayName;
  };
  const Case cases[] = {
      {StreamingChunkSize::ms160, 160, 2560, 17, 1280, 2, 16, "160ms", Repo::parakeetEou160,
       "Parakeet EOU 120M (160ms)"},
      {StreamingChunkSize::ms320, 630, 10080, 64, 5120, 4, 9, "320ms", Repo::parakeetEou320,
       "Parakeet EOU 120M (630ms)"},
      {StreamingChunkSize::ms1280, 1280, 20480, 129, 20480, 16, 16, "1280ms", Repo::parakeetEou1280,
       "Parakeet EOU 120M (1280ms)"},
  };
  // allCases lists ms160, ms320 and ms1280 in that order, which the table follows.
  ASSERT_EQ(StreamingChunkSize::allCases().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.subdirectory);
    EXPECT_EQ(StreamingChunkSize::allCases()[i], c.size);
    EXPECT_EQ(c.size.durationMs(), c.durationMs);
    EXPECT_EQ(c.size.chunkSamples(), c.chunkSamples);
    EXPECT_EQ(c.size.melFrames(), c.melFrames);
    EXPECT_EQ(c.size.shiftSamples(), c.shiftSamples);
    EXPECT_EQ(c.size.validOutputLen(), c.validOutputLen);
    EXPECT_EQ(c.size.preCacheSize(), c.preCacheSize);
    EXPECT_EQ(c.size.modelSubdirectory(), c.subdirectory);
    EXPECT_EQ(c.size.repo(), c.repo);
    // Display names need no loaded models.
    StreamingEouAsrManager engine({}, c.size, 1280, false);
    EXPECT_EQ(engine.displayName(), c.displayName);
    EXPECT_EQ(engine.chunkSize(), c.size);
    EXPECT_EQ(engine.hopLength(), 160);
  }
}

TEST_F(StreamingEouAsrManagerTest, CreationLogsAndLoadsNothing) {
  StreamingEouAsrManager engine({}, StreamingChunkSize::ms320, 640, true);
  // The line shows the display duration, 630ms, not the 320 of the enum name.
  EXPECT_EQ(logCount("Initialized with chunk size: 630ms, EOU debounce: 640ms", Level::info), 1u);
  EXPECT_FALSE(engine.isLoaded());
  EXPECT_EQ(engine.eouDebounceMs(), 640);
  EXPECT_TRUE(engine.debugFeatures());
  EXPECT_FALSE(engine.eouDetected());
  EXPECT_EQ(engine.processedChunks(), 0);
  EXPECT_EQ(engine.getPartialTranscript(), "");
}

TEST_F(StreamingEouAsrManagerTest, WindowLoopTakesEveryCompleteWindowAndKeepsTheOverlap) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::int64_t windows;
    std::size_t left;
  };
  const Case cases[] = {
      {"one window", 2560, 1, 1280},
      {"two windows", 3840, 2, 1280},
      {"less than a window", 2559, 0, 2559},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per case, so buffers and counts start empty.
    auto engine = loaded(StreamingChunkSize::ms160, encoderFor(StreamingChunkSize::ms160));
    engine->appendAudio(*stereo48k(audio(Sound::silence, c.samples)));
    ASSERT_EQ(engine->audioBuffer().size(), c.samples);
    engine->processBufferedAudio({});
    // ms160 windows take 2560 samples and advance by 1280. 3840 samples give windows at 0 and 1280
    // and leave the last 1280 as overlap for the next; 2559 samples give none.
    EXPECT_EQ(engine->processedChunks(), c.windows);
    // Each window adds the shift of 1280 to the processed total, not its 2560 samples.
    EXPECT_EQ(engine->totalSamplesProcessed(), c.windows * 1280);
    EXPECT_EQ(engine->audioBuffer().size(), c.left);
  }
}

TEST_F(StreamingEouAsrManagerTest, ProcessReturnsNothingWhileTextArrivesThroughCallbacks) {
  // Loud audio yields tokens 0 and 1 on frames 0 and 1, "hello"; soft audio yields 2 on frame 0,
  // "wor".
  auto engine = loaded(StreamingChunkSize::ms1280,
                       encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{2}}}, {kLoud, {{0}, {1}}}}));
  std::vector<std::string> partials;
  engine->setPartialCallback([&](const std::string& text) {
    partials.push_back(text);
    // The callback sees the same text the engine reports as its partial transcript at that moment.
    EXPECT_EQ(text, engine->getPartialTranscript());
  });

  // Windows 0 to 3: loud, silent, soft, silent.
  for (char window : std::string("L.s.")) {
    SCOPED_TRACE(window);
    const Sound sound = window == 'L' ? Sound::loud : window == 's' ? Sound::soft : Sound::silence;
    EXPECT_EQ(engine->process(*stereo48k(audio(sound, 20480)), {}), "");
  }

  // The token-free windows never call back.
  EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello wor"}));
  EXPECT_EQ(engine->accumulatedTokenIds(), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(engine->getRawTokenStrings(), (std::vector<std::string>{"▁he", "llo", "▁wor"}));
  // ms1280 frames are 80 ms apart: hello at 0 and 80 in window 0, and wor at window 2's start, 2 ×
  // 1280 = 2560.
  EXPECT_EQ(engine->getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 80, 2 * 1280}));
  // finish returns the whole transcript, though process returned empty text every time.
  EXPECT_EQ(engine->finish({}), "hello wor");
}

TEST_F(StreamingEouAsrManagerTest, TokenTimesFollowTheWindowIndexAndTheFrame) {
  struct Case {
    const char* name;
    StreamingChunkSize size;
    Script script;
    std::vector<std::pair<Sound, std::size_t>> audio;
    std::vector<std::int64_t> times;
    std::vector<std::string> raw;
    std::string transcript;
  };
  // The half-loud ms160 window 3 starts at 3 × 1280 samples, 240 ms, and its two frames are 40 ms
  // apart, at 240 and 280. ms1280 window 2 starts at 2560 ms, and frame 5 adds 5 × 80 for 2960.
  // Loud audio also clears the single kSoft level. An id without a piece shows as "<id:1000>"
  // among the raw strings but adds no text.
  const Case cases[] = {
      // Windows 0 to 2 are silent; window 3 is half loud.
      {"ms160 window 3, frames 0 and 1", StreamingChunkSize::ms160, {{0}, {1}},
       {{Sound::silence, 5120}, {Sound::loud, 1280}}, {240, 280}, {"▁he", "llo"}, "hello"},
      {"ms1280 window 2, frame 5", StreamingChunkSize::ms1280, {{}, {}, {}, {}, {}, {5}},
       {{Sound::silence, 40960}, {Sound::loud, 20480}}, {2960}, {"▁again"}, "again"},
      {"ms320 window 0, frame 3", StreamingChunkSize::ms320, {{}, {}, {}, {2}},
       {{Sound::loud, 10080}}, {240}, {"▁wor"}, "wor"},
      // One of the recogniser's ids that the vocabulary file has no piece for.
      {"an id without a piece", StreamingChunkSize::ms1280, {{1000}, {3}},
       {{Sound::loud, 20480}}, {0, 80}, {"<id:1000>", "ld"}, "ld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = loaded(c.size, encoderFor(c.size, {{kSoft, c.script}}));
    feed(*engine, c.audio);
    EXPECT_EQ(engine->getTokenTimestampsMs(), c.times);
    EXPECT_EQ(engine->getRawTokenStrings(), c.raw);
    EXPECT_EQ(engine->getPartialTranscript(), c.transcript);
  }
  // Reads as (6 + frame) × 40, where 6 is window 3 × 2 output frames of ms160, each 40 ms.
  EXPECT_EQ(StreamingEouAsrManager::computeTokenTimestampsMs(6, {0, 1}, 40), (std::vector<std::int64_t>{240, 280}));
}

TEST_F(StreamingEouAsrManagerTest, WithoutVocabularyIdsAndTimesAccumulateButNoTextIsMade) {
  // A debounce of 0 confirms the soft window's end-of-utterance token at once.
  auto engine = loaded(StreamingChunkSize::ms1280,
                       encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{kEou}}}, {kLoud, {{0}}}}), {}, 0);
  // A null tokenizer makes the engine keep ids and times but produce no pieces or text.
  engine->setTokenizer(nullptr);
  int calls = 0;
  engine->setPartialCallback([&](const std::string&) { ++calls; });
  engine->setEouCallback([&](const std::string&) { ++calls; });

  feedWindows(*engine, "Ls");

  EXPECT_EQ(engine->accumulatedTokenIds(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(engine->getTokenTimestampsMs(), (std::vector<std::int64_t>{0}));
  EXPECT_TRUE(engine->getRawTokenStrings().empty());
  // Confirmed at the end of window 1, 2 × 1280 = 2560 ms, though no callback fired.
  EXPECT_EQ(engine->getEouTimestampsMs(), (std::vector<std::int64_t>{2560}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(engine->getPartialTranscript(), "");
  // finish gives empty text and leaves the ids and end-of-utterance times in place.
  EXPECT_EQ(engine->finish({}), "");
  EXPECT_EQ(engine->accumulatedTokenIds(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(engine->getEouTimestampsMs(), (std::vector<std::int64_t>{2560}));
}

TEST_F(StreamingEouAsrManagerTest, FinishPadsTheRestIntoOneWindow) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::int64_t windows;
  };
  // 100 samples are padded into one window, and an empty buffer yields no window; either way
  // nothing is left buffered.
  const Case cases[] = {{"100 samples", 100, 1}, {"empty buffer", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = loaded(StreamingChunkSize::ms160, encoderFor(StreamingChunkSize::ms160));
    if (c.samples > 0) engine->appendAudio(*stereo48k(audio(Sound::silence, c.samples)));
    EXPECT_EQ(engine->finish({}), "");
    EXPECT_EQ(engine->processedChunks(), c.windows);
    EXPECT_TRUE(engine->audioBuffer().empty());
  }
}

TEST_F(StreamingEouAsrManagerTest, FinishDecodesEveryBufferedWindowBeforeTheRest) {
  auto engine = loaded(StreamingChunkSize::ms1280,
                       encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{2}, {3}}}, {kLoud, {{0}, {1}}}}));
  // Two and a half windows appended without processing: nothing may be dropped.
  engine->appendAudio(*stereo48k(audio(Sound::loud, 20480)));
  engine->appendAudio(*stereo48k(audio(Sound::silence, 20480)));
  engine->appendAudio(*stereo48k(audio(Sound::loud, 10240)));  // padded: half loud reads as soft

  // The loud window gives hello, the silent one nothing, and the padded half window reads as soft,
  // whose tokens 2 and 3 make "world".
  EXPECT_EQ(engine->finish({}), "hello world");
  // Three windows: the two full ones, then the padded rest.
  EXPECT_EQ(engine->processedChunks(), 3);
  EXPECT_TRUE(engine->audioBuffer().empty());
}

TEST_F(StreamingEouAsrManagerTest, FinishEndsTheSegmentAndTheNextContinuesTheTimeLine) {
  auto engine = loaded(StreamingChunkSize::ms1280,
                       encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{2}, {3}}}, {kLoud, {{0}, {1}}}}), {}, 0);
  feedWindows(*engine, "L");
  // finish ends the segment, clearing timestamps and raw pieces along with returning the text.
  EXPECT_EQ(engine->finish({}), "hello");
  EXPECT_TRUE(engine->getTokenTimestampsMs().empty());
  EXPECT_TRUE(engine->getRawTokenStrings().empty());

  feedWindows(*engine, "s");
  // The second segment's window is window 1 of the time line: 1280 and 1280 + 80 = 1360 ms.
  EXPECT_EQ(engine->getTokenTimestampsMs(), (std::vector<std::int64_t>{1280, 1360}));
  EXPECT_EQ(engine->finish({}), "world");
  // processedChunks keeps counting across segments.
  EXPECT_EQ(engine->processedChunks(), 2);
}

TEST_F(StreamingEouAsrManagerTest, EndOfUtteranceIsConfirmedAfterTheDebounce) {
  struct Case {
    const char* name;
    std::string windows;  // ms1280: 'L' tokens "hello", 's' the end-of-utterance token alone, '.' nothing
    std::int64_t debounceMs;
    std::vector<std::int64_t> eouTimes;
    std::vector<std::string> logLines;
  };
  // Each confirmation is stamped at the end of the confirming window. In "Ls..", the token-free
  // window 2 fills the 1280 ms debounce after the end-of-utterance token in window 1: chunk 2 at 3
  // × 1280 = 3840 ms. In "sL.s.", window 1's tokens clear the first run, window 3 starts a new
  // one, and window 4 confirms at 6400 ms. With debounce 0, window 1 confirms itself at 2560 ms,
  // and once confirmed, no later run confirms again.
  const Case cases[] = {
      {"the next token-free window confirms", "Ls..", 1280, {3840}, {"EOU confirmed at chunk 2 (3840ms)"}},
      {"not before the debounce", "Ls", 1280, {}, {}},
      {"a token inside the run clears it", "sL.", 1280, {}, {}},
      {"a cleared run starts again at the next token", "sL.s.", 1280, {6400}, {"EOU confirmed at chunk 4 (6400ms)"}},
      {"debounce 0 confirms at once", "Ls", 0, {2560}, {"EOU confirmed at chunk 1 (2560ms)"}},
      {"no second confirmation", "Ls.s.s.", 0, {2560}, {"EOU confirmed at chunk 1 (2560ms)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SystemLogCapture log;
    auto engine = loaded(StreamingChunkSize::ms1280,
                         encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{kEou}}}, {kLoud, {{0}, {1}}}}), {},
                         c.debounceMs);
    std::vector<std::string> reported;
    engine->setEouCallback([&](const std::string& text) { reported.push_back(text); });

    feedWindows(*engine, c.windows);

    EXPECT_EQ(engine->getEouTimestampsMs(), c.eouTimes);
    EXPECT_EQ(engine->eouDetected(), !c.eouTimes.empty());
    // Each confirmation reports the transcript so far, hello.
    EXPECT_EQ(reported, std::vector<std::string>(c.eouTimes.size(), "hello"));
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
      // Only lines starting "EOU confirmed" count, and each must be at info level.
      if (record.message.rfind("EOU confirmed", 0) == 0) {
        EXPECT_EQ(record.level, Level::info);
        lines.push_back(record.message);
      }
    }
    EXPECT_EQ(lines, c.logLines);
  }
}

TEST_F(StreamingEouAsrManagerTest, TokensBeforeTheEndOfUtteranceTokenStartNoRun) {
  // The soft window yields token 0 and the end-of-utterance token on the same frame.
  auto engine = loaded(StreamingChunkSize::ms1280, encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{0, kEou}}}}));
  feedWindows(*engine, "s...");
  // Token 0 is kept, and a window that also holds a token starts no run, so the three silent
  // windows confirm nothing.
  EXPECT_EQ(engine->accumulatedTokenIds(), (std::vector<std::int64_t>{0}));
  EXPECT_FALSE(engine->eouDetected());
  EXPECT_TRUE(engine->getEouTimestampsMs().empty());
}

TEST_F(StreamingEouAsrManagerTest, ResetAllowsAnotherConfirmationAndKeepsCallbacksModelsAndVocabulary) {
  auto engine = loaded(StreamingChunkSize::ms1280,
                       encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{kEou}}}, {kLoud, {{0}, {1}}}}), {}, 0);
  int eous = 0;
  std::vector<std::string> partials;
  engine->setEouCallback([&](const std::string&) { ++eous; });
  engine->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  feedWindows(*engine, "Ls");
  // 100 pending samples that reset must discard.
  engine->appendAudio(*stereo48k(audio(Sound::loud, 100)));
  const auto tokenizer = engine->tokenizer();

  // Reset clears audio, tokens, times, counts, the encoder's channel length and the decoder state,
  // but keeps the tokenizer, callbacks and debounce.
  engine->reset({});

  EXPECT_TRUE(engine->audioBuffer().empty());
  EXPECT_TRUE(engine->accumulatedTokenIds().empty());
  EXPECT_TRUE(engine->getTokenTimestampsMs().empty());
  EXPECT_TRUE(engine->getRawTokenStrings().empty());
  EXPECT_TRUE(engine->getEouTimestampsMs().empty());
  EXPECT_EQ(engine->processedChunks(), 0);
  EXPECT_EQ(engine->totalSamplesProcessed(), 0);
  EXPECT_FALSE(engine->eouDetected());
  EXPECT_EQ(elementAt(engine->cacheLastChannelLen(), 0), 0);
  EXPECT_EQ(engine->rnntDecoder()->lastToken(), RnntDecoder::blankId);
  EXPECT_EQ(engine->tokenizer(), tokenizer);
  EXPECT_EQ(engine->eouDebounceMs(), 0);

  // The time line restarts at 0, so the second confirmation is again at 2560 ms and both callbacks
  // fire again.
  feedWindows(*engine, "Ls");
  EXPECT_EQ(eous, 2);
  EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello"}));
  EXPECT_EQ(engine->getEouTimestampsMs(), (std::vector<std::int64_t>{2560}));
}

TEST_F(StreamingEouAsrManagerTest, CachesCarryFromTheEncoderOutputs) {
  struct Case {
    const char* name;
    bool newPreCache;
    float preCacheAfterTwoWindows;
  };
  // Two ms320 windows: 10080 samples plus one shift of 5120. The scripted encoder's caches read 2
  // after two windows, and without a new_pre_cache output the pre-cache keeps its initial 0.
  for (const Case& c : {Case{"every cache replaced", true, 2}, Case{"no new_pre_cache keeps the old one", false, 0}}) {
    SCOPED_TRACE(c.name);
    EouEncoderStandIn encoder = encoderFor(StreamingChunkSize::ms320);
    encoder.newPreCache = c.newPreCache;
    auto engine = loaded(StreamingChunkSize::ms320, encoder);
    // Initial ms320 cache shapes; the pre-cache width of 9 is the chunk's preCacheSize.
    EXPECT_EQ(engine->preCache()->shape(), (std::vector<std::int64_t>{1, 128, 9}));
    EXPECT_EQ(engine->cacheLastChannel()->shape(), (std::vector<std::int64_t>{17, 1, 70, 512}));
    EXPECT_EQ(engine->cacheLastTime()->shape(), (std::vector<std::int64_t>{17, 1, 512, 8}));
    EXPECT_EQ(engine->cacheLastChannelLen()->dataType(), platform::MLMultiArrayDataType::int32);

    feed(*engine, {{Sound::silence, 10080 + 5120}});

    ASSERT_EQ(engine->processedChunks(), 2);
    EXPECT_EQ(elementAt(engine->preCache(), 5), c.preCacheAfterTwoWindows);
    EXPECT_EQ(elementAt(engine->cacheLastChannel(), 1000), 2);
    EXPECT_EQ(elementAt(engine->cacheLastTime(), 7), 2);
    EXPECT_EQ(elementAt(engine->cacheLastChannelLen(), 0), 2);
  }
}

// One window is tried twice and fails each time, through a missing or int32 encoder output or a
// decoder failing on a later target. The engine must be left as it was before the window.
TEST_F(StreamingEouAsrManagerTest, FailedWindowLeavesSamplesCachesAndDecoderStateAsTheyWere) {
  struct Case {
    const char* name;
    EouEncoderStandIn encoder;
    std::optional<std::int64_t> failOnTarget;
    std::string description;
  };
  EouEncoderStandIn missing = encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{2}, {3}}}});
  missing.encodedOutput = false;
  EouEncoderStandIn int32Output = encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{2}, {3}}}});
  int32Output.encodedAsInt32 = true;
  const Case cases[] = {
      {"missing encoder output", missing, std::nullopt, "ASR processing failed: Missing encoder output"},
      {"int32 encoder output", int32Output, std::nullopt, ""},
      // Fails on the step after "ld" was emitted, with the decoder state already advanced twice.
      {"decoder failing after two tokens", encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{2}, {3}}}}), 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransducerStandIn transducer;
    transducer.failOnTarget = c.failOnTarget;
    auto engine = loaded(StreamingChunkSize::ms1280, c.encoder, transducer);
    int calls = 0;
    engine->setPartialCallback([&](const std::string&) { ++calls; });
    engine->appendAudio(*stereo48k(audio(Sound::soft, 20480)));
    const auto preCache = engine->preCache();
    const auto channelLen = engine->cacheLastChannelLen();
    const auto hState = engine->rnntDecoder()->hState();

    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        engine->processBufferedAudio({});
        FAIL() << "no error";
      } catch (const platform::Error& error) {
        if (!c.description.empty()) {
          EXPECT_EQ(error.description(), c.description);
        }
      }
    }

    // The window stays buffered and left no trace, however often it is retried.
    EXPECT_EQ(engine->audioBuffer().size(), 20480u);
    EXPECT_EQ(engine->processedChunks(), 0);
    EXPECT_EQ(engine->totalSamplesProcessed(), 0);
    EXPECT_TRUE(engine->accumulatedTokenIds().empty());
    EXPECT_TRUE(engine->getTokenTimestampsMs().empty());
    // The same cache and state objects are still held, not merely equal ones, and the channel
    // length is still 0.
    EXPECT_EQ(engine->preCache(), preCache);
    EXPECT_EQ(engine->cacheLastChannelLen(), channelLen);
    EXPECT_EQ(elementAt(engine->cacheLastChannelLen(), 0), 0);
    EXPECT_EQ(engine->rnntDecoder()->hState(), hState);
    EXPECT_EQ(engine->rnntDecoder()->lastToken(), RnntDecoder::blankId);
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(StreamingEouAsrManagerTest, WindowsBeforeLoadingAreRefused) {
  StreamingEouAsrManager engine({}, StreamingChunkSize::ms160, 1280, false);
  engine.appendAudio(*stereo48k(audio(Sound::loud, 1000)));
  // 1000 samples fill no 2560-sample window, so nothing needs the models and no error is raised.
  EXPECT_NO_THROW(engine.processBufferedAudio({}));
  try {
    // 3000 samples make a window, which is refused as not initialized.
    engine.process(*stereo48k(audio(Sound::loud, 2000)), {});
    FAIL() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
  }
  // The refused call still appended its 2000 samples.
  EXPECT_EQ(engine.audioBuffer().size(), 3000u);
  EXPECT_THROW(engine.finish({}), ASRError);
  // finish fails too and keeps the buffer.
  EXPECT_EQ(engine.audioBuffer().size(), 3000u);
  EXPECT_EQ(engine.processedChunks(), 0);
}

TEST_F(StreamingEouAsrManagerTest, StopRequestEndsTheLoopBeforeTheNextWindow) {
  auto engine = loaded(StreamingChunkSize::ms160, encoderFor(StreamingChunkSize::ms160));
  std::stop_source stop;
  // Stop is requested before any call.
  stop.request_stop();
  engine->appendAudio(*stereo48k(audio(Sound::silence, 1000)));
  // Less than a window: the loop has nothing to take, so no cancellation is raised.
  EXPECT_NO_THROW(engine->processBufferedAudio(stop.get_token()));
  // process throws on cancellation even with 2000 samples, short of a window.
  EXPECT_THROW(engine->process(*stereo48k(audio(Sound::silence, 1000)), stop.get_token()),
               platform::CancellationError);
  EXPECT_THROW(engine->process(*stereo48k(audio(Sound::silence, 3000)), stop.get_token()),
               platform::CancellationError);
  EXPECT_THROW(engine->finish(stop.get_token()), platform::CancellationError);
  // Every call appended its audio before stopping: 1000 + 1000 + 3000.
  EXPECT_EQ(engine->audioBuffer().size(), 5000u);
  EXPECT_EQ(engine->processedChunks(), 0);
  // reset ignores the stop request and empties the buffer.
  EXPECT_NO_THROW(engine->reset(stop.get_token()));
  EXPECT_TRUE(engine->audioBuffer().empty());
}

TEST_F(StreamingEouAsrManagerTest, CleanupDropsTheModelsAndLogs) {
  auto engine = loaded(StreamingChunkSize::ms160, encoderFor(StreamingChunkSize::ms160));
  engine->cleanup({});
  EXPECT_FALSE(engine->isLoaded());
  EXPECT_EQ(engine->tokenizer(), nullptr);
  EXPECT_EQ(engine->preCache(), nullptr);
  EXPECT_EQ(engine->rnntDecoder(), nullptr);
  EXPECT_EQ(logCount("StreamingEouAsrManager resources cleaned up", Level::info), 1u);
  // After cleanup a full ms160 window is refused.
  EXPECT_THROW(engine->process(*stereo48k(audio(Sound::silence, 2560)), {}), ASRError);
}

TEST_F(StreamingEouAsrManagerTest, BadInputIsRefusedAndNothingIsAppended) {
  auto engine = loaded(StreamingChunkSize::ms160, encoderFor(StreamingChunkSize::ms160));
  // 0.5 s at 16 kHz is 8000 samples.
  engine->injectSilence(0.5);
  EXPECT_EQ(engine->audioBuffer().size(), 8000u);
  // 0.00001 s is 0.16 of a sample, which adds none.
  engine->injectSilence(0.00001);
  EXPECT_EQ(engine->audioBuffer().size(), 8000u);
  // Negative, NaN, infinite and 1e12-second lengths are refused without touching the buffer.
  for (double seconds : {-1.0, -0.0001, std::nan(""), std::numeric_limits<double>::infinity(), 1e12}) {
    SCOPED_TRACE(seconds);
    EXPECT_THROW(engine->injectSilence(seconds), platform::InvalidArgumentError);
  }
  EXPECT_EQ(engine->audioBuffer().size(), 8000u);

  // A four-channel interleaved float32 buffer at 48 kHz, which the converter refuses on both entry
  // points.
  auto interleaved = platform::PcmBuffer::make(
      *platform::AudioFormat::make(platform::CommonFormat::pcmFormatFloat32, 48000, 4, true), 8);
  interleaved->setFrameLength(8);
  EXPECT_THROW(engine->appendAudio(*interleaved), AudioConverterError);
  EXPECT_THROW(engine->process(*interleaved, {}), AudioConverterError);
  EXPECT_EQ(engine->audioBuffer().size(), 8000u);
  EXPECT_EQ(engine->processedChunks(), 0);
}

TEST_F(StreamingEouAsrManagerTest, DebugFeaturesAreWrittenAsPrettyJson) {
  auto engine = loaded(StreamingChunkSize::ms160, encoderFor(StreamingChunkSize::ms160), {}, 1280, true);
  // 3840 samples of ms160 give two windows.
  feed(*engine, {{Sound::soft, 3840}});
  const fs::path file = scratch_ / "features.json";
  engine->saveDebugFeatures(file);

  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Pretty JSON with a two-space indent, mel_features first.
  EXPECT_EQ(text.rfind("{\n  \"mel_features\": [\n", 0), 0u);
  const auto json = nlohmann::json::parse(text);
  // Two windows of 128 mel bins × 17 frames make 4352 values.
  EXPECT_EQ(json["count"], 2 * 128 * 17);
  EXPECT_EQ(json["mel_features"].size(), 2u * 128 * 17);
  EXPECT_EQ(logCount("Dumped 4352 features to " + file.string(), Level::info), 1u);
  // Saving to a folder that does not exist throws.
  EXPECT_THROW(engine->saveDebugFeatures(scratch_ / "missing" / "folder" / "x.json"), std::exception);
}

// The four required files of each chunk size published on a loopback hub.
class StreamingEouLoadTest : public StreamingEouAsrManagerTest {
 protected:
  static constexpr const char* kRepo = "TesselInference/parakeet-realtime-eou-120m-coreml";

  // Points the registry at the fake hub, with no revision overrides and offline mode off. It then
  // publishes an ms160 set, whose soft windows yield "hello", as 160ms/ files on main.
  void SetUp() override {
    StreamingEouAsrManagerTest::SetUp();
    ModelRegistry::setBaseURL(hub_.baseURL());
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    published_ = testsupport::writeEouModelFolder(scratch_ / "published", encoderFor(StreamingChunkSize::ms160,
                                                                                    {{kSoft, {{0}, {1}}}}),
                                                  kVocab);
    for (const char* bundle : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"}) {
      hub_.putFolder(kRepo, "main", std::string("160ms/") + bundle, published_ / bundle);
    }
    hub_.putFile(kRepo, "main", {"160ms/vocab.json", kVocab});
  }

  // The bytes of a bundle's network, for comparing copies.
  static std::string onnxOf(const fs::path& bundle) {
    std::ifstream in(bundle / "model.onnx", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  testsupport::HubFake hub_;
  fs::path published_;
};

TEST_F(StreamingEouLoadTest, FetchesTheRequiredFilesIntoTheDoubledFolderAndLoadsThem) {
  const fs::path dataHome = scratch_ / "data";
  // XDG_DATA_HOME decides where the default model folder lies.
  setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
  StreamingEouAsrManager engine({}, StreamingChunkSize::ms160, 1280, false);

  engine.loadModels(std::stop_token());

  // The repo folder name appears twice below the data home, followed by the chunk's subdirectory.
  const fs::path folder = dataHome / "TesselAudio/Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms";
  for (const char* file : {"streaming_encoder.mlmodelc/model.onnx", "decoder.mlmodelc/model.onnx",
                           "joint_decision.mlmodelc/model.onnx", "vocab.json"}) {
    EXPECT_TRUE(fs::exists(folder / file)) << file;
  }
  EXPECT_TRUE(engine.isLoaded());
  EXPECT_EQ(logCount("Loading CoreML models from " + folder.string() + "...", Level::info), 1u);
  EXPECT_EQ(logCount("Models loaded successfully.", Level::info), 1u);
  // One soft ms160 window yields tokens 0 and 1.
  engine.process(*stereo48k(audio(Sound::soft, 2560)), {});
  EXPECT_EQ(engine.finish({}), "hello");
}

TEST_F(StreamingEouLoadTest, DamagedModelIsPurgedAndFetchedOnceMore) {
  const fs::path base = scratch_ / "base";
  const fs::path folder = base / "parakeet-eou-streaming/160ms";
  fs::create_directories(folder);
  fs::copy(published_, folder, fs::copy_options::recursive);
  // Corrupts the decoder's network while the rest of the set stays intact.
  std::ofstream(folder / "decoder.mlmodelc/model.onnx", std::ios::binary) << "not a network";
  ModelCache::writeDownloadRecord(folder, "main");  // a download of this build, which may be replaced
  StreamingEouAsrManager engine({}, StreamingChunkSize::ms160, 1280, false);

  // A base folder is given, so the set is looked up below it.
  engine.loadModels(base, std::nullopt, {}, {});

  EXPECT_TRUE(engine.isLoaded());
  std::size_t purges = 0;
  // The purge is logged once, and the decoder fetched again matches the published copy.
  for (const auto& record : log_.records()) purges += record.message == "Deleting cache and re-downloading\u2026";
  EXPECT_EQ(purges, 1u);
  EXPECT_EQ(onnxOf(folder / "decoder.mlmodelc"), onnxOf(published_ / "decoder.mlmodelc"));
  EXPECT_GT(hub_.fileRequestCount(), 0u);
}

// A bundle without its network is missing; a set that was not downloaded here is not fetched into.
TEST_F(StreamingEouLoadTest, CachedBundleWithoutOnnxKeepsTheCacheAndFails) {
  const fs::path base = scratch_ / "base";
  const fs::path folder = base / "parakeet-eou-streaming/160ms";
  fs::create_directories(folder);
  fs::copy(published_, folder, fs::copy_options::recursive);
  fs::remove(folder / "streaming_encoder.mlmodelc/model.onnx");
  StreamingEouAsrManager engine({}, StreamingChunkSize::ms160, 1280, false);

  // Without a download record the set is not fetched into: loading fails, the remaining files stay
  // and the hub sees no request.
  EXPECT_THROW(engine.loadModels(base, std::nullopt, {}, {}), DownloadError);

  EXPECT_FALSE(engine.isLoaded());
  EXPECT_TRUE(fs::exists(folder / "streaming_encoder.mlmodelc/coremldata.bin"));
  EXPECT_EQ(hub_.fileRequestCount(), 0u);
}

TEST_F(StreamingEouAsrManagerTest, FusedDecoderOnlyForExactlyOne) {
  // The fused stand-in lacks "token_id", so a window shows which path decodes.
  TransducerStandIn broken;
  broken.missingOutputs = {"token_id"};
  const fs::path withFused = scratch_ / "withFused";
  testsupport::writeEouModelFolder(withFused, encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{0}}}}), kVocab);
  // The fused bundle written with the folder is replaced by one that lacks token_id.
  fs::remove_all(withFused / StreamingEouAsrManager::kFusedModelFile);
  fs::rename(testsupport::transducerFusedModel(broken).writeBundle(withFused),
             withFused / StreamingEouAsrManager::kFusedModelFile);
  const fs::path withoutFused = scratch_ / "withoutFused";
  testsupport::writeEouModelFolder(withoutFused, encoderFor(StreamingChunkSize::ms1280, {{kSoft, {{0}}}}), kVocab);

  const std::string info = "TESSEL_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)";
  const std::string warning = "TESSEL_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                              withoutFused.string() + "; using reference decoder+joint path";
  struct Case {
    const char* value;
    fs::path folder;
    bool fused;
    bool warned;
  };
  // Only the value "1" with the fused bundle present takes the fused path. "1" without the bundle
  // warns and falls back, while "true" and "01" are ignored without a log line.
  const Case cases[] = {
      {"1", withFused, true, false},
      {"1", withoutFused, false, true},
      {"true", withFused, false, false},
      {"01", withFused, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + c.folder.filename().string());
    testsupport::SystemLogCapture log;
    setenv("TESSEL_EOU_FUSED", c.value, 1);
    StreamingEouAsrManager engine({}, StreamingChunkSize::ms1280, 1280, false);
    engine.loadModels(c.folder);
    std::size_t infos = 0, warnings = 0;
    for (const auto& record : log.records()) {
      infos += record.message == info && record.level == Level::info;
      // The logger writes warnings at the system log's error level.
      warnings += record.message == warning && record.level == Level::error;
    }
    EXPECT_EQ(infos, c.fused ? 1u : 0u);
    EXPECT_EQ(warnings, c.warned ? 1u : 0u);
    if (c.fused) {
      // The fused model lacks token_id, so decoding a window fails.
      EXPECT_THROW(engine.process(*stereo48k(audio(Sound::soft, 20480)), {}), RnntDecoderError);
    } else {
      engine.process(*stereo48k(audio(Sound::soft, 20480)), {});
      // The reference path yields token 0, "he".
      EXPECT_EQ(engine.getPartialTranscript(), "he");
    }
  }
}

}  // namespace
}  // namespace tesselaudio
