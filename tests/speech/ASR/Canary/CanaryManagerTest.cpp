/*
 * Runs a CanaryManager over small test models written to a temporary folder and checks the text it
 * returns for raw samples, audio files, voice-detector segments and explicit segment lists. Each
 * recogniser gets freshly written models through the fixture, so options never carry from one case
 * to the next. The recogniser's warnings are read back from the captured log. With default options
 * a window's text encodes its length, so the expected strings also record how the audio was cut
 * into windows. A separate suite calls packSegments directly to pin the rules for joining ranges.
 */
#include "speech/ASR/Canary/CanaryManager.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/Canary/CanaryConfig.h"
#include "speech/ASR/Canary/CanaryModels.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/VAD/VadConfig.h"
#include "speech/VAD/VadManager.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CanaryModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"
#include "tests/support/VadModelBuilder.h"

namespace tesselaudio {
namespace {

using testsupport::CanaryStandIns;
using testsupport::ElementType;
using Prompt = std::vector<std::int32_t>;
using Range = CanaryManager::SampleRange;
using Strings = std::vector<std::string>;

// Samples per second of all test audio: 16,000 samples is one second, so 240,000 is 15 s and the
// 192,000-sample window stride is 12 s.
constexpr double kRate = 16000;

// Silent audio of the given length. With default options only the length shapes the text, so
// silence is enough.
std::vector<float> quiet(std::int64_t samples) { return std::vector<float>(static_cast<std::size_t>(samples), 0.0f); }

// Default options with one change applied. Taking a plain function pointer means only lambdas
// without captures fit, which keeps each case a single table entry.
CanaryStandIns with(void (*change)(CanaryStandIns&)) {
  CanaryStandIns options;
  change(options);
  return options;
}

Prompt defaultPrompt() {
  return {CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()};
}

// A translation prompt, which the warning tests need because English transcription logs nothing
// for long audio.
Prompt germanToEnglish() { return CanaryConfig::makePrompt(CanaryLanguage::german, CanaryLanguage::english, true); }

// Recognisers over the stand-ins written into a temporary folder, with the log captured. With the
// default stand-ins a window's text is its length in 1,280-sample units, rounded up.
class CanaryManagerTest : public testing::Test {
 protected:
  // Console mirroring is off during each test so logging only reaches the capture; TearDown turns
  // it back on for later suites.
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  // Each call writes a new folder (set0, set1 and so on), so models with different options never
  // share files. It then loads that folder at fp16 behind a shared pointer, which a test can keep
  // to read prediction counts afterwards.
  std::shared_ptr<const CanaryModels> models(const CanaryStandIns& options = {}) {
    const auto set = folder_.path() / ("set" + std::to_string(sets_++));
    testsupport::writeCanaryFolder(set, options);
    return std::make_shared<const CanaryModels>(CanaryModels::load(set, CanaryPrecision::fp16));
  }

  // Every recogniser gets its own freshly written models, so a test that builds several never
  // reuses a folder.
  std::unique_ptr<CanaryManager> recogniser(const CanaryStandIns& options = {}, Prompt prompt = defaultPrompt()) {
    return std::make_unique<CanaryManager>(models(options), std::move(prompt));
  }

  // The recogniser logs warnings only.
  Strings warnings() const { return log_.messages("CanaryManager"); }

  // Holds every written model set and audio file of the test.
  testsupport::TemporaryFolder folder_;
  // Collects log lines by category; warnings() reads the CanaryManager ones.
  testsupport::SystemLogCapture log_;
  // Suffix of the next set folder; it only grows, so folder names stay unique within a test.
  int sets_ = 0;
};

TEST_F(CanaryManagerTest, LongAudioRunsInOverlappingWindows) {
  const auto canary = recogniser();
  struct Case {
    std::int64_t samples;
    const char* text;
  };
  // Windows start every 192,000 samples; each ends at 240,000 samples or at the end.
  const Case cases[] = {
      {16000, "w13"},
      {240000, "w188"},
      {240001, "w188 w38"},              // 240,000 and 48,001
      {432001, "w188 w188 w38"},         // 240,000, 240,000 and 48,001
      {480000, "w188 w188 w75"},         // 240,000, 240,000 and 96,000
  };
  // Worked case, 240,001 samples: the first window is 240,000 samples, 187.5 units, rounded up to
  // w188. The next window starts at 192,000 and keeps the remaining 48,001 samples, 37.5 units, so
  // w38.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(canary->transcribe(quiet(c.samples)), c.text);
  }
  // English transcription of long audio logs nothing, unlike the translation case that follows.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(CanaryManagerTest, TranslationWarnsOncePerLongCall) {
  const std::string warning =
      "Translating 480000 samples (> 15 s) via overlap chunking; seam merges are unreliable for translation "
      "output. Use transcribe(audio:vad:) to split at pauses.";
  const auto translator = recogniser({}, germanToEnglish());
  // 240,000 samples is exactly 15 s, a single window, so no warning yet.
  EXPECT_EQ(translator->transcribe(quiet(240000)), "w188");
  EXPECT_TRUE(warnings().empty());
  // Twice as long: three windows, yet only one warning for the whole call, not one per window.
  EXPECT_EQ(translator->transcribe(quiet(480000)), "w188 w188 w75");
  EXPECT_EQ(warnings(), Strings{warning});

  // The segment path never warns, even for a segment that runs overlapped.
  const VadSegment whole{0, 30};
  // Segment bounds are seconds, so {0, 30} covers all 480,000 samples and is cut into the same
  // three overlapping windows.
  EXPECT_EQ(translator->transcribe(quiet(480000), std::vector<VadSegment>{whole}), "w188 w188 w75");
  EXPECT_EQ(warnings(), Strings{warning});
}

TEST_F(CanaryManagerTest, DecodingEndsAtTheEndTokenOrTheLastPosition) {
  struct Case {
    const char* name;
    std::vector<int> script;
    Prompt prompt;
    const char* text;
    std::uint64_t decoderRuns;
  };
  std::vector<int> endless;
  // Ids 5 … 39 are 35 tokens, more than the 14 free positions, so only the length limit can stop
  // decoding.
  for (int id = 5; id < 40; ++id) endless.push_back(id);
  const Case cases[] = {
      {"EndTokenFirst", {}, defaultPrompt(), "", 1},
      {"TwoTokens", {5, 6}, defaultPrompt(), "w5 w6", 3},
      // L = 24: positions 10 … 23 are filled, 14 tokens, then the sequence is full.
      {"NeverEnding", endless, defaultPrompt(), "w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CanaryStandIns options;
    options.script = c.script;
    // The models are kept in a variable so the decoder's prediction count can be read after the
    // call.
    const auto set = models(options);
    CanaryManager canary(set, c.prompt);
    EXPECT_EQ(canary.transcribe(quiet(16000)), c.text);
    // One decoder run per emitted token plus the run that yields the end token, so two tokens take
    // three runs. A sequence that fills every position stops without that extra run, so 14 tokens
    // take 14 runs.
    EXPECT_EQ(set->decoder->predictionCount(), c.decoderRuns);
  }
}

TEST_F(CanaryManagerTest, SpecialPiecesAndLoneWordMarksLeaveTheText) {
  CanaryStandIns options;
  // These pieces replace the usual word for their ids: 7 is a bare word mark, 8 and 9 are the two
  // halves of a bracketed tag, and 10 is a tab.
  options.pieces = {{7, "\u2581"}, {8, "<|en"}, {9, "|>"}, {10, "\t"}};
  const std::pair<std::vector<int>, const char*> cases[] = {
      {{1, 7, 5, 7}, "w5"},            // "<|nospeech|>", "▁", "▁w5", "▁"
      {{5, 8, 9, 6}, "w5 w6"},          // "<|en" and "|>" make one special token
      {{7}, ""},
      {{10, 5, 1, 10}, "w5"},
      {{0, 5, 4}, "<unk> w5"},          // "<unk>" has no bars
  };
  // The same options are reused and only the script changes; each recogniser still gets a freshly
  // written folder.
  for (const auto& [script, text] : cases) {
    SCOPED_TRACE(text);
    options.script = script;
    EXPECT_EQ(recogniser(options)->transcribe(quiet(16000)), text);
  }
}

// The test encoder emits 188 frames. Without the length output every frame reaches the decoder, so
// one second of audio reads as w188 instead of w13.
TEST_F(CanaryManagerTest, EncoderLengthAndFramesReachTheDecoder) {
  // Without "encoder_length" every frame counts.
  EXPECT_EQ(recogniser(with([](CanaryStandIns& o) { o.withEncoderLength = false; }))->transcribe(quiet(16000)),
            "w188");
  // No samples still leave one frame to attend to: token 1, "<|nospeech|>", which leaves no text.
  EXPECT_EQ(recogniser()->transcribe(quiet(0)), "");
  // Frame 0 of the decoder's input is the encoder's column 0 (one-hot at hidden unit 42).
  for (const ElementType type : {ElementType::float32, ElementType::float16}) {
    // Both encoder element types must yield the same echoed frame, so the half-precision read must
    // find the value in the same column.
    CanaryStandIns options;
    options.decoderEchoesFirstFrame = true;
    options.encoderType = type;
    EXPECT_EQ(recogniser(options)->transcribe(quiet(16000)), "w42") << static_cast<int>(type);
  }
}

TEST_F(CanaryManagerTest, OutputsOfEveryElementTypeGiveTheSameText) {
  // Encoder, decoder and logits switch type together, and each type must decode 240,001 samples to
  // the same two windows as float32.
  for (const ElementType type : {ElementType::float16, ElementType::float64, ElementType::int32}) {
    SCOPED_TRACE(static_cast<int>(type));
    CanaryStandIns options;
    options.encoderType = type;
    options.decoderType = type;
    options.logitsType = type;
    EXPECT_EQ(recogniser(options)->transcribe(quiet(240001)), "w188 w38");
  }
  // Without its batch axis the encoder's frames lie where they do with it.
  EXPECT_EQ(recogniser(with([](CanaryStandIns& o) { o.flatEncoder = true; }))->transcribe(quiet(240001)), "w188 w38");
}

TEST_F(CanaryManagerTest, MissingOrSmallOutputsAreNamed) {
  struct Case {
    const char* name;
    void (*change)(CanaryStandIns&);
    const char* message;
  };
  // Renaming an output hides it from the recogniser. A missing length output is reported under
  // `processed` too. 187 encoder frames fall one short of the 188 the read needs, and 5 decoder
  // rows fall short of the 24 positions.
  const Case cases[] = {
      {"NoProcessed", [](CanaryStandIns& o) { o.processedName = "spectrogram"; }, "Canary preprocessor produced no `processed`"},
      {"NoProcessedLength", [](CanaryStandIns& o) { o.processedLengthName = "spectrogram_length"; },
       "Canary preprocessor produced no `processed`"},
      {"NoEncoder", [](CanaryStandIns& o) { o.encoderName = "hidden_frames"; }, "Canary encoder produced no `encoder`"},
      {"NoDecoder", [](CanaryStandIns& o) { o.decoderName = "decoder_states"; }, "Canary decoder produced no `decoder`"},
      {"NoLogits", [](CanaryStandIns& o) { o.logitsName = "scores"; }, "Canary projection produced no `logits`"},
      {"FewEncoderFrames", [](CanaryStandIns& o) { o.encoderFrames = 187; },
       "Model output \"encoder\" is float32 [1, 1024, 187]; the read needs float32 or float16 or float64 or int32 "
       "of at least [1, 1024, 188]"},
      {"FewDecoderRows", [](CanaryStandIns& o) { o.decoderRows = 5; },
       "Model output \"decoder\" is float32 [1, 5, 1024]; the read needs float32 or float16 or float64 or int32 "
       "of at least [1, 24, 1024]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto canary = recogniser(with(c.change));
    // The failure arrives as an ASRError whose description puts "ASR processing failed: " before
    // the model's message.
    EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { canary->transcribe(quiet(16000)); }),
              std::string("ASR processing failed: ") + c.message);
  }
}

TEST_F(CanaryManagerTest, AudioFileIsConvertedFirst) {
  const auto file = folder_.path() / "speech.m4a";
  // One second of a 440 Hz tone encoded as AAC at 16 kHz. Decoded, it is about one second long,
  // which rounds to w13 like silence of that length.
  testsupport::writeAac(file, 16000, {testsupport::sine(440, 16000, 16000, 0.2f)});
  const auto canary = recogniser();
  EXPECT_EQ(canary->transcribe(file), "w13");
  // A missing file throws the platform's error, not ASRError.
  EXPECT_THROW(canary->transcribe(folder_.path() / "missing.m4a"), platform::Error);
}

TEST_F(CanaryManagerTest, SegmentsArePackedIntoWindows) {
  const auto canary = recogniser();
  struct Case {
    const char* name;
    std::vector<VadSegment> segments;
    const char* text;
  };
  // Segment bounds are in seconds; NaN and infinity exercise the skipping of non-finite bounds.
  const double nan = std::nan("");
  const double infinity = std::numeric_limits<double>::infinity();
  // PauseInsideTheWindow spans 0 … 13 s: 208,000 samples, 162.5 units, so w163. With a segment at
  // 14 … 16 s the span would be 16 s, longer than a window, so the pieces stay apart: 3 s gives
  // w38 and 2 s gives w25.
  const Case cases[] = {
      {"PauseInsideTheWindow", {{0, 3}, {10, 13}}, "w163"},   // 0 … 13 s
      {"PauseBeyondTheWindow", {{0, 3}, {14, 16}}, "w38 w25"},
      {"LongSegmentRunsOverlapped", {{0, 20}}, "w188 w100"},  // 240,000 and 128,000 samples
      {"NoSegments", {}, ""},
      {"Unsorted", {{10, 13}, {0, 3}}, "w163"},
      {"Nested", {{0, 10}, {2, 3}}, "w125"},
      {"OverlapIsNotRecognisedTwice", {{0, 14}, {10, 20}}, "w175 w75"},  // 0 … 14 s, 14 … 20 s
      // Non-finite and empty segments are skipped; the others are clamped to the 30 s of audio.
      {"Clamped", {{nan, 1}, {1, infinity}, {5, 5}, {6, 4}, {-1, 2}, {29, 40}, {31, 32}}, "w25 w13"},
  };
  // All cases share one 30 s buffer of 480,000 samples. In Clamped, −1 … 2 becomes 0 … 2 (w25) and
  // 29 … 40 becomes 29 … 30 (w13). These two cannot join, since 0 … 30 s exceeds a window, and 31
  // … 32 lies past the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canary->transcribe(quiet(480000), c.segments), c.text);
  }
}

TEST_F(CanaryManagerTest, WindowsWithoutTextAreDropped) {
  CanaryStandIns options;
  // Token 25 is the word for a 2 s window; giving it only a newline and a word mark leaves that
  // window with no text.
  options.pieces = {{25, "\n\u2581"}};
  const auto canary = recogniser(options);
  const std::vector<VadSegment> segments = {{0, 3}, {14, 16}, {30, 33}};
  // 40 s of audio: each 3 s segment gives w38, and the 2 s window between them gives nothing and
  // adds no extra space.
  EXPECT_EQ(canary->transcribe(quiet(640000), segments), "w38 w38");
}

// Ranges and windows here are sample offsets, and 240,000 is the window limit.
TEST(CanaryPackingTest, RangesJoinWhileTheWindowHoldsThem) {
  struct Case {
    const char* name;
    std::vector<Range> ranges;
    std::vector<Range> windows;
  };
  const Case cases[] = {
      {"PauseIncluded", {{0, 48000}, {160000, 208000}}, {{0, 208000}}},
      {"ExactlyFull", {{0, 100}, {200, 240000}}, {{0, 240000}}},
      {"OneOver", {{0, 100}, {200, 240001}}, {{0, 100}, {200, 240001}}},
      {"LongRangeAlone", {{0, 300000}, {310000, 320000}}, {{0, 300000}, {310000, 320000}}},
      {"EmptySkipped", {{5, 5}, {7, 3}}, {}},
      {"Unsorted", {{160000, 208000}, {0, 48000}}, {{0, 208000}}},
      {"Nested", {{0, 200000}, {10, 20}}, {{0, 200000}}},
      {"NestedInALongWindow", {{0, 300000}, {250000, 290000}}, {{0, 300000}}},
      {"OverlapStartsAfterTheWindow", {{0, 224000}, {160000, 320000}}, {{0, 224000}, {224000, 320000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // OverlapStartsAfterTheWindow: joining would need 320,000 samples, so the second range is
    // trimmed to start at 224,000, where the first window ends. A range already longer than the
    // limit stays a window of its own and still absorbs ranges nested inside it.
    EXPECT_EQ(CanaryManager::packSegments(c.ranges, 240000), c.windows);
  }
}

// Chunks of 4,096 samples at the given levels: the echo detector reads a chunk's first sample as
// its speech probability.
std::vector<float> chunksAt(const std::vector<std::pair<int, float>>& loudChunks, int chunks) {
  // Background chunks sit at 0.1 and loud ones at their given level. Each loud chunk index must be
  // below chunks, since fill_n writes 4,096 samples from that chunk's start.
  std::vector<float> samples(static_cast<std::size_t>(chunks) * 4096, 0.1f);
  for (const auto& [chunk, level] : loudChunks) {
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(chunk) * 4096, 4096, level);
  }
  return samples;
}

TEST_F(CanaryManagerTest, DetectorSegmentsAreRecognised) {
  VadManager vad(VadConfig::default_(), testsupport::loadVadEchoModel(folder_.path()));
  const auto canary = recogniser({}, germanToEnglish());
  const auto preset = CanaryConfig::vadSegmentation(0.5);
  // Speech in chunks 1 and 2 and in chunks 70 to 72, more than 15 s apart.
  const auto samples = chunksAt({{1, 0.9f}, {2, 0.9f}, {70, 0.9f}, {71, 0.9f}, {72, 0.9f}}, 80);

  // Segmenting first lets the test compare the detector path with the explicit-segment path on the
  // very same segments.
  const auto segments = vad.segmentSpeech(samples, preset);
  ASSERT_EQ(segments.size(), 2u);
  // Though the prompt translates, the detector path logs no warning, as the last check shows.
  const std::string text = canary->transcribe(samples, vad, preset);
  EXPECT_EQ(text, canary->transcribe(samples, segments));
  EXPECT_EQ(text, "w9 w13");

  const auto file = folder_.path() / "speech.wav";
  // Written as 32-bit float WAV, and the file path must give the same text as the samples.
  testsupport::writeEncoded(file, kRate, {samples}, "pcm_f32le");
  EXPECT_EQ(canary->transcribe(file, vad, preset), text);
  // All-zero audio has no chunk the detector counts as speech, so there are no segments and the
  // text is empty.
  EXPECT_EQ(canary->transcribe(quiet(80 * 4096), vad, preset), "");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(CanaryManagerTest, CancelledDetectorCallsReturnNothing) {
  VadManager vad(VadConfig::default_(), testsupport::loadVadEchoModel(folder_.path()));
  const auto set = models();
  CanaryManager canary(set);
  std::stop_source stop;
  // The stop is requested before any call, so both the samples overload and the file overload must
  // throw.
  stop.request_stop();
  const auto samples = chunksAt({{1, 0.9f}}, 8);
  EXPECT_THROW(canary.transcribe(samples, vad, CanaryConfig::vadSegmentation(0.5), stop.get_token()),
               platform::CancellationError);
  const auto file = folder_.path() / "speech.wav";
  testsupport::writeEncoded(file, kRate, {samples}, "pcm_f32le");
  EXPECT_THROW(canary.transcribe(file, vad, CanaryConfig::vadSegmentation(0.5), stop.get_token()),
               platform::CancellationError);
  // Neither call ran the preprocessor, so cancellation is seen before any model prediction.
  EXPECT_EQ(set->preprocessor->predictionCount(), 0u);
}

TEST_F(CanaryManagerTest, CallsFromSeveralThreadsEachGetTheirText) {
  const auto canary = recogniser();
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Lengths grow by one 1,280-sample unit per thread, so each second window of 48,001 + i ×
    // 1,280 samples gives a distinct word, w38 to w41.
    threads.emplace_back([&, i] { texts[i] = canary->transcribe(quiet(240001 + static_cast<std::int64_t>(i) * 1280)); });
  }
  // Each thread writes only its own slot, and joining before the check orders those writes before
  // the read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(texts, (Strings{"w188 w38", "w188 w39", "w188 w40", "w188 w41"}));
}

}  // namespace
}  // namespace tesselaudio
