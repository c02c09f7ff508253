#include "speech/Shared/Download/DownloadError.h"
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"

#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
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
using platform::MLComputeUnits;
using testsupport::TransducerStandIn;
using testsupport::UnifiedEncoderStandIn;
using Level = platform::SystemLog::Level;
using SeamWindows = ChunkProcessor::SeamWindows;

constexpr std::int64_t kAlpha = 10, kBravo = 11, kCharlie = 12, kDelta = 13, kEcho = 14, kFoxtrot = 15, kGolf = 16,
                       kCuber = 18, kNetes = 23;
constexpr double kAlphaHz = 1000, kBravoHz = 1500, kCharlieHz = 2187.5, kDeltaHz = 3000, kEchoHz = 4000,
                 kFoxtrotHz = 5187.5, kGolfHz = 6500, kCuberHz = 3500, kNetesHz = 7400;

// Golf (16) is not in the vocabulary; 19 to 22 are the same words shifted by the German prompt (9).
constexpr const char* kVocab =
    R"({"10": "▁alpha", "11": "▁bravo", "12": "▁charlie", "13": "▁delta", "14": "▁echo", "15": "▁foxtrot",
        "18": "▁cuber", "19": "▁eins", "20": "▁zwei", "21": "▁drei", "22": "▁vier", "23": "▁netes"})";

const std::vector<testsupport::UnifiedWord> kWords = {{kAlphaHz, kAlpha}, {kBravoHz, kBravo}, {kCharlieHz, kCharlie},
                                                      {kDeltaHz, kDelta}, {kEchoHz, kEcho}, {kFoxtrotHz, kFoxtrot},
                                                      {kGolfHz, kGolf},   {kCuberHz, kCuber}, {kNetesHz, kNetes}};

// A tone stands out of its window's normalised bands only when it is short beside the window:
// inputs below use 6 s or more per tone.

// 40 s over windows [0, 14.96), [12.96, 27.92) and [25.92, 40) s. Delta ends the first window and,
// past its end, begins the second; bravo at 26.5 s lies in the second overlap.
const std::vector<std::pair<double, double>> kFortySeconds = {
    {1.0, kAlphaHz},    {4.0, kBravoHz},  {7.5, kCharlieHz}, {11.0, kDeltaHz}, {15.5, kDeltaHz},
    {18.5, kEchoHz},    {21.5, kFoxtrotHz}, {24.0, kAlphaHz}, {26.5, kBravoHz}, {30.0, kCharlieHz},
    {34.0, kEchoHz},    {37.5, kFoxtrotHz}};
// Twelve tones give twelve words in order. Delta appears twice: once at 11.0 s in the first window
// and once at 15.5 s in the second.
constexpr const char* kFortySecondsText =
    "alpha bravo charlie delta delta echo foxtrot alpha bravo charlie echo foxtrot";

// Wraps mono samples in a 16 kHz float buffer, the rate that all sample counts in these tests
// assume (16000 per second).
std::unique_ptr<platform::PcmBuffer> bufferOf(const std::vector<float>& samples) {
  return testsupport::floatBuffer(16000, {samples});
}

class UnifiedAsrManagerTest : public testsupport::LoopbackHubTest {
 protected:
  // A stand-in model set for the English family with token probabilities of 0.8.
  fs::path modelFolder(UnifiedEncoderStandIn encoder = {}, TransducerStandIn transducer = {},
                       const std::string& prefix = "parakeet_unified") {
    // An empty word list falls back to the shared table, so callers only set the fields they test.
    if (encoder.words.empty()) encoder.words = kWords;
    // The transducer takes the encoder's blank id so both agree on which id is silence; the
    // Nemotron tests set it to 4095.
    transducer.layers = 2;
    transducer.blank = encoder.blank;
    // A caller that leaves the probability as none still gets 0.8 here. The confidence test
    // therefore writes its own folder, so that a missing probability can stay missing.
    if (!transducer.tokenProb) transducer.tokenProb = 0.8f;
    // Each call writes to a fresh numbered folder (set0, set1, ...). Several sets in one test do
    // not overwrite each other.
    const fs::path folder = scratch_.path() / ("set" + std::to_string(sets_++));
    testsupport::writeUnifiedModelFolder(folder, prefix, encoder, transducer, kVocab);
    // Writes metadata.json as an empty JSON object, next to the model bundles.
    std::ofstream(folder / "metadata.json") << "{}";
    return folder;
  }

  // Passes no ML configuration and loads straight from the folder, so the loader uses its
  // defaults. The encoder precision defaults to int8.
  std::unique_ptr<UnifiedAsrManager> loaded(const fs::path& folder, UnifiedConfig config = {},
                                            UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8) {
    auto asr = std::make_unique<UnifiedAsrManager>(std::nullopt, config, precision);
    asr->loadModels(folder);
    return asr;
  }

  std::unique_ptr<UnifiedAsrManager> english() { return loaded(modelFolder()); }

  // The 40 s recording, written with FFmpeg and decoded back.
  std::vector<float> fortySecondFile() {
    // Encodes the 40 s tone recording to FLAC and decodes it back through AudioConverter. The
    // transcription therefore runs on audio that went through the file path, not on the raw
    // samples.
    const fs::path file = scratch_.path() / "forty.flac";
    testsupport::writeEncoded(file, 16000, {testsupport::unifiedSpokenAudio(40, kFortySeconds)}, "flac");
    return AudioConverter().resampleAudioFile(file);
  }

  // Counts records in the "UnifiedOffline" category whose message and level match exactly. Each
  // comparison adds 1 or 0.
  std::size_t logCount(const std::string& message, Level level) const {
    std::size_t count = 0;
    for (const auto& record : log_.records()) {
      count += record.category == "UnifiedOffline" && record.message == message && record.level == level;
    }
    return count;
  }

  int sets_ = 0;
};

struct Watched {
  // Start and end sample of each window, in the order the observer reported them.
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  // One entry per seam between adjacent windows. It holds none when seam realignment is off.
  std::vector<std::optional<SeamWindows>> merges;
};

// The observer captures watched by reference, so watched must outlive every transcription run on
// asr afterwards.
Watched& watch(UnifiedAsrManager& asr, Watched& watched) {
  asr.setDecodingObserver({[&](std::int64_t start, std::int64_t end) { watched.windows.emplace_back(start, end); },
                           [&](const std::optional<SeamWindows>& seam) { watched.merges.push_back(seam); }});
  return watched;
}

TEST_F(UnifiedAsrManagerTest, FortySecondFileIsMergedOncePerSeam) {
  auto asr = english();
  Watched watched;
  watch(*asr, watched);
  const auto samples = fortySecondFile();
  // 40 s at 16000 samples per second is 640000 samples, so the FLAC round trip kept the length.
  ASSERT_EQ(samples.size(), 640000u);

  const ASRResult result = asr->transcribeDetailed(samples);

  EXPECT_EQ(result.text, kFortySecondsText);
  // Windows of 239360 samples (14.96 s) advance by 207360 samples (12.96 s), so neighbours overlap
  // by 32000 samples (2 s). The last window ends at the input's end.
  EXPECT_EQ(watched.windows, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                 {0, 239360}, {207360, 446720}, {414720, 640000}}));
  // Seam ranges are the window bounds divided by 1280 samples (0.08 s): 207360 / 1280 = 162,
  // 239360 / 1280 = 187, 446720 / 1280 = 349, 414720 / 1280 = 324 and 640000 / 1280 = 500.
  EXPECT_EQ(watched.merges, (std::vector<std::optional<SeamWindows>>{SeamWindows{{0, 187}, {162, 349}},
                                                                      SeamWindows{{162, 349}, {324, 500}}}));
  EXPECT_FLOAT_EQ(result.confidence, 0.8f);
  EXPECT_DOUBLE_EQ(result.duration, 40.0);
  EXPECT_GE(result.processingTime, 0.0);
  ASSERT_TRUE(result.tokenTimings);
  ASSERT_EQ(result.tokenTimings->size(), kFortySeconds.size());
  for (std::size_t i = 0; i < kFortySeconds.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& timing = (*result.tokenTimings)[i];
    // Each word's timing lies within 0.17 s of the start of its tone, even after the merge across
    // seams.
    EXPECT_NEAR(timing.startTime, kFortySeconds[i].first, 0.17);
    // Every token spans exactly one 0.08 s frame here, since no two tokens share a frame.
    EXPECT_NEAR(timing.endTime - timing.startTime, 0.08, 1e-9);
    EXPECT_FLOAT_EQ(timing.confidence, 0.8f);
    // Timings keep the vocabulary's leading word marker as a space, as in the TokenTimings cases
    // below.
    EXPECT_EQ(timing.token.front(), ' ');
  }
  // No vocabulary boosting is configured and nothing produces metrics, so both optional fields
  // stay empty.
  EXPECT_FALSE(result.ctcDetectedTerms);
  EXPECT_FALSE(result.performanceMetrics);

  // Each window starts from a fresh decoder: the second would otherwise hold back the delta that
  // ended the first, and nothing of one call carries over to the next.
  EXPECT_EQ(asr->transcribe(samples), kFortySecondsText);
}

TEST_F(UnifiedAsrManagerTest, WithoutSeamRealignmentWindowsAreMergedWithoutRanges) {
  UnifiedConfig config;
  config.seamTimingRealignment = false;
  auto asr = loaded(modelFolder(), config);
  Watched watched;
  watch(*asr, watched);

  EXPECT_EQ(asr->transcribe(testsupport::unifiedSpokenAudio(40, kFortySeconds)), kFortySecondsText);

  // With realignment off the two seams are still merged, but each merge reports no frame ranges,
  // and the text stays the same.
  EXPECT_EQ(watched.merges, (std::vector<std::optional<SeamWindows>>{std::nullopt, std::nullopt}));
}

TEST_F(UnifiedAsrManagerTest, InputOfOneWindowIsDecodedOnceWithoutMerging) {
  auto asr = english();
  // 128000 samples (8 s) and 239360 samples (exactly one full window). The 8 s cut drops the bravo
  // tone at 10 s.
  for (std::int64_t samples : {128000, 239360}) {
    SCOPED_TRACE(samples);
    Watched watched;
    watch(*asr, watched);
    auto audio = testsupport::unifiedSpokenAudio(15, {{0.5, kEchoHz}, {10.0, kBravoHz}});
    audio.resize(static_cast<std::size_t>(samples));
    // Input no longer than one window is decoded as a single window that covers all of it, and no
    // merge is reported.
    const std::string expected = samples == 128000 ? "echo" : "echo bravo";

    EXPECT_EQ(asr->transcribe(audio), expected);

    EXPECT_EQ(watched.windows, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, samples}}));
    EXPECT_TRUE(watched.merges.empty());
  }
}

TEST_F(UnifiedAsrManagerTest, EmptyInputGivesTheEmptyResult) {
  auto asr = english();
  Watched watched;
  watch(*asr, watched);

  const ASRResult result = asr->transcribeDetailed({});

  EXPECT_EQ(result.text, "");
  // With no text the confidence is 0.1, the same floor the confidence cases below expect.
  EXPECT_FLOAT_EQ(result.confidence, 0.1f);
  EXPECT_EQ(result.duration, 0.0);
  // The timings are present but empty, not none.
  EXPECT_EQ(result.tokenTimings, std::vector<TokenTiming>{});
  EXPECT_TRUE(watched.windows.empty());
  // The timed variant returns a default-constructed value for empty input.
  EXPECT_EQ(asr->transcribeWithTimings({}), UnifiedAsrManager::TranscriptionWithTimings{});
}

// With a base of 0, the expected numbers match id × perCode per token. Alpha 10 × 0.05 = 0.5 and
// golf 16 × 0.05 = 0.8 average to 0.65, and bravo 11 × 0.1 = 1.1 is held to 1.0. Missing
// probabilities and empty text both give 0.1.
TEST_F(UnifiedAsrManagerTest, ConfidenceCountsEveryTokenAndIsHeldToItsRange) {
  struct Case {
    const char* name;
    std::optional<float> tokenProb;
    float perCode;
    std::vector<std::pair<double, double>> tones;
    const char* text;
    float confidence;
  };
  const Case cases[] = {
      // Golf is not in the vocabulary: it is not in the text or the timings but its 0.8 counts.
      {"tokenOutsideTheVocabularyCounts", 0.0f, 0.05f, {{1.0, kAlphaHz}, {5.0, kGolfHz}}, "alpha", 0.65f},
      {"cappedAtOne", 0.0f, 0.1f, {{1.0, kBravoHz}}, "bravo", 1.0f},
      {"missingProbabilitiesRaisedToATenth", std::nullopt, 0, {{1.0, kBravoHz}}, "bravo", 0.1f},
      {"noTextIsATenth", 0.0f, 0.05f, {{1.0, kGolfHz}}, "", 0.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransducerStandIn transducer;
    transducer.tokenProb = c.tokenProb;
    transducer.tokenProbPerCode = c.perCode;
    // A probability of none stays none: the stand-in then has no "token_prob" at all.
    if (!c.tokenProb) transducer.tokenProb = std::nullopt;
    UnifiedEncoderStandIn encoder;
    encoder.words = kWords;
    transducer.layers = 2;
    transducer.blank = encoder.blank;
    // The folder is named after its case, so the cases do not share model files.
    const fs::path folder = scratch_.path() / c.name;
    testsupport::writeUnifiedModelFolder(folder, "parakeet_unified", encoder, transducer, kVocab);
    auto asr = loaded(folder);

    const ASRResult result = asr->transcribeDetailed(testsupport::unifiedSpokenAudio(8, c.tones));

    EXPECT_EQ(result.text, c.text);
    EXPECT_NEAR(result.confidence, c.confidence, 1e-5);
    // Golf never gets a timing, so each case has at most the one timing of its vocabulary word.
    EXPECT_EQ(result.tokenTimings->size(), std::string(c.text).empty() ? 0u : 1u);
  }
}

// Checks the static timing builder with 0.08 s frames. A token starts at its frame × 0.08 and ends
// one frame later, or at the next token's start if that comes first. The last end is cut to the
// clip, but never below the start. Ids missing from the vocabulary are dropped, and every "▁"
// becomes a space.
TEST(UnifiedAsrManagerTimingTest, TokenTimings) {
  const std::map<std::int64_t, std::string> vocabulary{{1, "▁he"}, {2, "llo"}, {3, "▁wor▁ld"}};
  struct Case {
    const char* name;
    std::vector<DecodedToken> tokens;
    std::optional<double> clip;
    std::vector<TokenTiming> timings;
  };
  // Worked numbers: frame 10 starts at 0.8 and ends at 0.88, and frame 12 gives 0.96 to 1.04. When
  // two tokens share frame 10, the first ends at 0.8, where the second starts. A clip of 0.85 ends
  // the last token at 0.85, while a clip of 0.5 keeps it at its start, 0.8.
  const Case cases[] = {
      {"oneFrameEach", {{1, 10, 0.5f, 0}, {2, 12, 0.25f, 0}}, std::nullopt,
       {{" he", 1, 0.8, 0.88, 0.5f}, {"llo", 2, 0.96, 1.04, 0.25f}}},
      {"equalFramesEndTheFirstAtItsStart", {{1, 10, 1, 0}, {2, 10, 1, 0}}, std::nullopt,
       {{" he", 1, 0.8, 0.8, 1}, {"llo", 2, 0.8, 0.88, 1}}},
      {"lastEndCutToTheClip", {{1, 10, 1, 0}}, 0.85, {{" he", 1, 0.8, 0.85, 1}}},
      {"clipBeforeTheStartKeepsTheStart", {{1, 10, 1, 0}}, 0.5, {{" he", 1, 0.8, 0.8, 1}}},
      {"clipAfterTheEndChangesNothing", {{1, 10, 1, 0}}, 5.0, {{" he", 1, 0.8, 0.88, 1}}},
      {"idOutsideTheVocabularyIsLeftOut", {{1, 10, 1, 0}, {99, 11, 1, 0}, {3, 13, 1, 0}}, std::nullopt,
       {{" he", 1, 0.8, 0.88, 1}, {" wor ld", 3, 1.04, 1.12, 1}}},
      {"none", {}, 1.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0.08 is the frame length in seconds, matching 1280 samples at 16 kHz.
    const auto timings = UnifiedAsrManager::tokenTimings(c.tokens, 0.08, vocabulary, c.clip);
    ASSERT_EQ(timings.size(), c.timings.size());
    for (std::size_t i = 0; i < timings.size(); ++i) {
      EXPECT_EQ(timings[i].token, c.timings[i].token);
      EXPECT_EQ(timings[i].tokenId, c.timings[i].tokenId);
      EXPECT_NEAR(timings[i].startTime, c.timings[i].startTime, 1e-9);
      EXPECT_NEAR(timings[i].endTime, c.timings[i].endTime, 1e-9);
      EXPECT_EQ(timings[i].confidence, c.timings[i].confidence);
    }
  }
}

TEST_F(UnifiedAsrManagerTest, NemotronFamilySendsItsPromptWithEveryWindow) {
  UnifiedEncoderStandIn encoder;
  encoder.words = kWords;
  // Matches the blank id that modelFolder copies into the transducer.
  encoder.blank = 4095;
  encoder.promptId = true;
  const fs::path folder = modelFolder(encoder, {}, "nemotron_unified");
  UnifiedConfig config(70, 13, 13, 16000, 1280, 128, 2, 640, std::nullopt, 10, true,
                       UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de));
  auto asr = loaded(folder, config);
  ASSERT_TRUE(asr->promptIdArray());
  // The German language gives the prompt value 9, which is the amount every id is shifted by.
  EXPECT_EQ((*asr->promptIdArray())[0].int32Value(), 9);
  Watched watched;
  watch(*asr, watched);

  // Each word comes back shifted by the prompt: alpha 10 → 19 "eins", and so on.
  const auto text = asr->transcribe(testsupport::unifiedSpokenAudio(
      40, {{1.0, kAlphaHz}, {16.0, kBravoHz}, {29.0, kCharlieHz}, {38.0, kDeltaHz}}));

  // The four tones at 1, 16, 29 and 38 s fall into all three windows. The shift appears in each of
  // them, so the prompt was sent with every window.
  EXPECT_EQ(text, "eins zwei drei vier");
  EXPECT_EQ(watched.windows.size(), 3u);
  EXPECT_EQ(asr->displayName(), "Nemotron Unified ASR 0.6B (de) (offline 15s batch)");
  // The English family has no prompt array.
  EXPECT_FALSE(english()->promptIdArray());
}

// Streaming only collects audio until finish. processBufferedAudio neither transcribes nor
// consumes the buffer. finish transcribes the whole buffer, stores the text as the partial
// transcript before calling the callback once, then empties the buffer.
TEST_F(UnifiedAsrManagerTest, StreamingCollectsAudioAndTranscribesItInFinish) {
  auto asr = english();
  EXPECT_EQ(asr->displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
  std::vector<std::string> calls;
  // The callback checks that getPartialTranscript already returns the text it is given.
  asr->setPartialTranscriptCallback([&](const std::string& text) {
    calls.push_back(text);
    EXPECT_EQ(asr->getPartialTranscript(), text);
  });
  const auto audio = testsupport::unifiedSpokenAudio(6, {{1.0, kCharlieHz}, {4.0, kDeltaHz}});
  // The audio is split at 32000 samples (2 s); the two pieces must be collected in order, giving
  // back the whole recording.
  asr->appendAudio(*bufferOf({audio.begin(), audio.begin() + 32000}));
  asr->appendAudio(*bufferOf({audio.begin() + 32000, audio.end()}));
  // Before finish this changes nothing: the buffer stays whole and the partial transcript stays
  // empty.
  asr->processBufferedAudio({});
  EXPECT_EQ(asr->bufferedSamples(), audio);
  EXPECT_EQ(asr->getPartialTranscript(), "");

  EXPECT_EQ(asr->finish({}), "charlie delta");

  // The callback ran exactly once during finish.
  EXPECT_EQ(calls, std::vector<std::string>{"charlie delta"});
  EXPECT_EQ(asr->getPartialTranscript(), "charlie delta");
  EXPECT_TRUE(asr->bufferedSamples().empty());
  asr->processBufferedAudio({});
  EXPECT_EQ(asr->getPartialTranscript(), "charlie delta");

  // Nothing collected: an empty text, kept and reported all the same.
  EXPECT_EQ(asr->finish({}), "");
  // A finish with nothing collected still calls the callback, here with the empty text, and
  // overwrites the earlier partial transcript.
  EXPECT_EQ(calls, (std::vector<std::string>{"charlie delta", ""}));
  EXPECT_EQ(asr->getPartialTranscript(), "");
}

// Appended audio is converted to 16 kHz mono before it is collected. A buffer the converter
// refuses throws and leaves the collected samples untouched.
TEST_F(UnifiedAsrManagerTest, ConvertedAudioIsCollectedAndBadAudioAddsNothing) {
  auto asr = english();
  const auto audio = testsupport::unifiedSpokenAudio(8, {{1.0, kEchoHz}});
  std::vector<float> stereo48k;
  // Each 16 kHz sample is repeated three times to make 48 kHz audio, and two identical channels
  // make it stereo.
  for (float s : audio) stereo48k.insert(stereo48k.end(), {s, s, s});
  asr->appendAudio(*testsupport::floatBuffer(48000, {stereo48k, stereo48k}));
  const auto collected = asr->bufferedSamples();
  // 8 s back at 16 kHz is about 128000 samples; 16 samples of slack are allowed for the
  // resampler's edges.
  EXPECT_NEAR(static_cast<double>(collected.size()), 128000.0, 16.0);

  // A 4-channel float32 buffer at 48 kHz with eight frames, which both appendAudio and transcribe
  // refuse with AudioConverterError.
  auto interleaved = platform::PcmBuffer::make(
      *platform::AudioFormat::make(platform::CommonFormat::pcmFormatFloat32, 48000, 4, true), 8);
  interleaved->setFrameLength(8);
  EXPECT_THROW(asr->appendAudio(*interleaved), AudioConverterError);
  EXPECT_THROW(asr->transcribe(*interleaved), AudioConverterError);
  EXPECT_EQ(asr->bufferedSamples(), collected);
  EXPECT_EQ(asr->finish({}), "echo");
}

// Audio appended from another thread while finish is decoding is not taken into that finish. It
// stays collected for the next one.
TEST_F(UnifiedAsrManagerTest, AudioAppendedDuringFinishIsKeptForTheNextOne) {
  auto asr = english();
  const auto first = testsupport::unifiedSpokenAudio(8, {{1.0, kAlphaHz}});
  // A second 8 s recording with a single foxtrot tone at 1 s.
  const auto later = testsupport::unifiedSpokenAudio(8, {{1.0, kFoxtrotHz}}, 12);
  asr->appendAudio(*bufferOf(first));
  bool appended = false;
  // The observer fires for each window, so the flag makes it append only once. Without it the
  // second finish would append the later audio again.
  asr->setDecodingObserver({[&](std::int64_t, std::int64_t) {
                              // join() waits until the append has finished before the window is
                              // decoded further.
                              if (appended) return;
                              appended = true;
                              // Another thread delivers audio while the window is being decoded.
                              std::thread([&] { asr->appendAudio(*bufferOf(later)); }).join();
                            },
                            {}});

  // Only the audio collected before finish started is transcribed.
  EXPECT_EQ(asr->finish({}), "alpha");

  EXPECT_EQ(asr->bufferedSamples(), later);
  EXPECT_EQ(asr->finish({}), "foxtrot");
  EXPECT_TRUE(asr->bufferedSamples().empty());
}

// Without models, finish fails before touching the stream: the buffer and partial transcript stay
// as they were and the callback is not called.
TEST_F(UnifiedAsrManagerTest, FinishWithoutModelsFailsAndKeepsTheAudio) {
  UnifiedAsrManager asr(std::nullopt, UnifiedConfig(), UnifiedEncoderPrecision::int8);
  bool called = false;
  asr.setPartialTranscriptCallback([&](const std::string&) { called = true; });
  const auto audio = testsupport::unifiedSpokenAudio(1, {});
  asr.appendAudio(*bufferOf(audio));

  // Finishing without models must throw the not-initialized error.
  expectNotInitialized([&] { asr.finish({}); });

  EXPECT_EQ(asr.bufferedSamples(), audio);
  EXPECT_FALSE(called);
  EXPECT_EQ(asr.getPartialTranscript(), "");
  expectNotInitialized([&] { asr.transcribe(audio); });
  expectNotInitialized([&] { asr.transcribeDetailed(audio); });
  expectNotInitialized([&] { asr.transcribeWithTimings(audio); });
}

// Reset drops the collected audio and the partial transcript but keeps the loaded models.
TEST_F(UnifiedAsrManagerTest, ResetEmptiesTheStream) {
  auto asr = english();
  asr->appendAudio(*bufferOf(testsupport::unifiedSpokenAudio(8, {{0.5, kAlphaHz}})));
  EXPECT_EQ(asr->finish({}), "alpha");
  asr->appendAudio(*bufferOf(testsupport::unifiedSpokenAudio(2, {})));

  asr->reset({});

  EXPECT_TRUE(asr->bufferedSamples().empty());
  EXPECT_EQ(asr->getPartialTranscript(), "");
  // The RNNT decoder is still present, so the models survive a reset.
  EXPECT_TRUE(asr->hasRnntDecoder());
}

// cleanup releases every model, the decoder and the mel extractor, and clears the buffer. The
// prompt array and the config stay, and one info line is logged. Any later transcription fails as
// not initialized.
TEST_F(UnifiedAsrManagerTest, CleanupDropsTheModelsAndLogs) {
  UnifiedEncoderStandIn encoder;
  encoder.promptId = true;
  encoder.blank = 4095;
  // The automatic-language Nemotron variant still builds a prompt array, which must outlive
  // cleanup.
  UnifiedConfig config(70, 13, 13, 16000, 1280, 128, 2, 640, std::nullopt, 10, true,
                       UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::auto_));
  auto asr = loaded(modelFolder(encoder, {}, "nemotron_unified"), config);
  asr->appendAudio(*bufferOf(testsupport::unifiedSpokenAudio(1, {})));

  asr->cleanup({});

  EXPECT_FALSE(asr->encoder());
  EXPECT_FALSE(asr->decoder());
  EXPECT_FALSE(asr->jointDecision());
  EXPECT_FALSE(asr->tokenizer());
  EXPECT_FALSE(asr->hasRnntDecoder());
  EXPECT_FALSE(asr->hasMelExtractor());
  EXPECT_TRUE(asr->promptIdArray());
  EXPECT_TRUE(asr->bufferedSamples().empty());
  EXPECT_EQ(asr->config(), config);
  EXPECT_EQ(logCount("UnifiedAsrManager resources cleaned up", Level::info), 1u);
  expectNotInitialized([&] { asr->transcribe(testsupport::unifiedSpokenAudio(1, {})); });
}

// Encoder output that is missing or not float32 makes the transcription fail with the given
// message. This holds both for a direct call and for finish.
TEST_F(UnifiedAsrManagerTest, MissingOrMalformedEncoderOutputsAreRefused) {
  struct Case {
    const char* name;
    std::set<std::string> missing;
    bool asInt32;
    const char* message;
  };
  const Case cases[] = {
      {"noEncoder", {"encoder"}, false, "Unified encoder failed to produce output"},
      {"noEncoderLength", {"encoder_length"}, false, "Unified encoder failed to produce output"},
      {"int32Encoder", {}, true, "Unified encoder output is not a float32 [1, H, T] array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnifiedEncoderStandIn encoder;
    encoder.missingOutputs = c.missing;
    encoder.encoderAsInt32 = c.asInt32;
    auto asr = loaded(modelFolder(encoder));
    asr->appendAudio(*bufferOf(testsupport::unifiedSpokenAudio(2, {{0.5, kAlphaHz}})));

    // The audio passed directly differs from the buffered audio, so this call leaves the buffer
    // alone.
    expectProcessingFailed([&] { asr->transcribeDetailed(testsupport::unifiedSpokenAudio(2, {})); }, c.message);
    expectProcessingFailed([&] { asr->finish({}); }, c.message);
    // 2 s of buffered audio is 32000 samples; the failed finish keeps them.
    EXPECT_EQ(asr->bufferedSamples().size(), 32000u);
  }
}

// A joint decision without token_id fails one window, and that failure ends the whole 40 s
// transcription rather than being skipped.
TEST_F(UnifiedAsrManagerTest, WindowErrorEndsTheWholeTranscription) {
  TransducerStandIn transducer;
  transducer.missingOutputs = {"token_id"};
  auto asr = loaded(modelFolder({}, transducer));
  expectProcessingFailed([&] { asr->transcribe(testsupport::unifiedSpokenAudio(40, {})); },
                         "Unified joint decision missing token_id");
}

// The observer requests a stop as soon as the first window is reported. The transcription then
// throws CancellationError instead of returning text.
TEST_F(UnifiedAsrManagerTest, StopBeforeAWindowCancels) {
  auto asr = english();
  std::stop_source stop;
  asr->setDecodingObserver({[&](std::int64_t, std::int64_t) { stop.request_stop(); }, {}});
  EXPECT_THROW(asr->transcribe(testsupport::unifiedSpokenAudio(40, {}), stop.get_token()),
               platform::CancellationError);
}

// The int8 encoder is moved off "all" to CPU and Neural Engine, while a CPU-only request is kept.
// Fp16 keeps the given units. The decoder and the joint run on CPU only in every case.
TEST_F(UnifiedAsrManagerTest, ComputeUnitsOfTheLoadedModels) {
  struct Case {
    const char* name;
    std::optional<MLComputeUnits> given;
    UnifiedEncoderPrecision precision;
    MLComputeUnits encoder;
  };
  const Case cases[] = {
      {"defaultInt8", std::nullopt, UnifiedEncoderPrecision::int8, MLComputeUnits::cpuAndNeuralEngine},
      {"allInt8", MLComputeUnits::all, UnifiedEncoderPrecision::int8, MLComputeUnits::cpuAndNeuralEngine},
      {"cpuOnlyInt8", MLComputeUnits::cpuOnly, UnifiedEncoderPrecision::int8, MLComputeUnits::cpuOnly},
      {"allFp16", MLComputeUnits::all, UnifiedEncoderPrecision::fp16, MLComputeUnits::all},
  };
  // One folder serves all cases, since loading only reads it.
  const fs::path folder = modelFolder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::MLModelConfiguration> configuration;
    if (c.given) {
      configuration = platform::MLModelConfiguration();
      configuration->computeUnits = *c.given;
    }
    UnifiedAsrManager asr(configuration, UnifiedConfig(), c.precision);
    asr.loadModels(folder);
    EXPECT_EQ(asr.encoder()->configuration().computeUnits, c.encoder);
    EXPECT_EQ(asr.decoder()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(asr.jointDecision()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_TRUE(asr.tokenizer() && asr.hasRnntDecoder() && asr.hasMelExtractor());
  }
  // The default ML configuration allows low-precision accumulation on the GPU.
  EXPECT_TRUE(UnifiedAsrManager(std::nullopt, UnifiedConfig(), UnifiedEncoderPrecision::int8)
                  .mlConfiguration()
                  .allowLowPrecisionAccumulationOnGPU);
}

// Removing the encoder's network makes loading throw UnsupportedModelFormatError for every
// precision. Only int8 also logs an error that combines the fp16 hint with the error's
// description.
TEST_F(UnifiedAsrManagerTest, EncoderLoadFailureIsLoggedForInt8AndThrown) {
  const std::string line =
      "int8 unified encoder failed to load. On some machines it cannot build an execution plan on any compute "
      "unit even from an intact download \u2014 retry with encoderPrecision: .fp16. Underlying error: ";
  for (const UnifiedEncoderPrecision precision : UnifiedEncoderPrecision::allCases()) {
    SCOPED_TRACE(std::string(precision.rawValue()));
    const fs::path folder = modelFolder();
    // offlineEncoderFile gives the bundle folder of the encoder for this precision.
    fs::remove(folder / UnifiedModelFamily::parakeetEnglish().offlineEncoderFile(precision) / "model.onnx");
    UnifiedAsrManager asr(std::nullopt, UnifiedConfig(), precision);
    std::string description;
    try {
      asr.loadModels(folder);
      ADD_FAILURE() << "no error";
    } catch (const UnsupportedModelFormatError& error) {
      description = error.what();
    }
    std::size_t lines = 0;
    for (const auto& record : log_.records()) {
      lines += record.level == Level::error && record.message == line + description;
    }
    // The log line must match the hint plus the thrown description exactly, once for int8 and
    // never for fp16.
    EXPECT_EQ(lines, precision == UnifiedEncoderPrecision::int8 ? 1u : 0u);
    EXPECT_FALSE(asr.encoder());
  }
}

// A missing vocab.json fails loading after the three models have loaded. Those models stay loaded,
// but the tokenizer and RNNT decoder do not.
TEST_F(UnifiedAsrManagerTest, PartsLoadedBeforeAFailureStay) {
  const fs::path folder = modelFolder();
  fs::remove(folder / "vocab.json");
  UnifiedAsrManager asr(std::nullopt, UnifiedConfig(), UnifiedEncoderPrecision::int8);
  EXPECT_ANY_THROW(asr.loadModels(folder));
  EXPECT_TRUE(asr.encoder() && asr.decoder() && asr.jointDecision());
  EXPECT_FALSE(asr.tokenizer());
  EXPECT_FALSE(asr.hasRnntDecoder());
  // Even empty input, which with loaded models gives an empty result, is refused as not
  // initialized here.
  expectNotInitialized([&] { asr.transcribe({}); });
}

TEST_F(UnifiedAsrManagerTest, LoadModelsFetchesTheOfflineSetAndLoadsIt) {
  const Repo repo = Repo::parakeetUnified;
  hub_.putRepository(repo.remotePath(), repo.revision(), modelFolder());
  UnifiedAsrManager asr(std::nullopt, UnifiedConfig(), UnifiedEncoderPrecision::int8);

  asr.loadModels(std::stop_token());

  const fs::path folder = modelsRoot() / repo.folderName();
  EXPECT_TRUE(fs::exists(folder / "parakeet_unified_encoder_int8.mlmodelc/model.onnx"));
  // Only the encoder of the chosen precision is requested, not the fp16 one.
  EXPECT_TRUE(requested("parakeet_unified_encoder_int8.mlmodelc/"));
  EXPECT_FALSE(requested("parakeet_unified_encoder.mlmodelc/"));
  EXPECT_TRUE(requested("parakeet_unified_decoder.mlmodelc/"));
  EXPECT_TRUE(requested("parakeet_unified_joint_decision_single_step.mlmodelc/"));
  EXPECT_TRUE(requested("vocab.json"));
  EXPECT_EQ(logCount("Loading Parakeet Unified 0.6B offline CoreML models from " + folder.string() + "...",
                     Level::info),
            1u);
  // The load message reports the 15 s window and the 2 s overlap.
  EXPECT_EQ(logCount("Parakeet Unified 0.6B offline models loaded (15 s window, 2 s overlap).", Level::info), 1u);
  EXPECT_EQ(asr.transcribe(testsupport::unifiedSpokenAudio(8, {{1.0, kDeltaHz}})), "delta");
}

// Fp16 requests the encoder bundle without the int8 suffix and skips the int8 one.
TEST_F(UnifiedAsrManagerTest, Fp16FetchesItsOwnEncoder) {
  const Repo repo = Repo::parakeetUnified;
  hub_.putRepository(repo.remotePath(), repo.revision(), modelFolder());
  UnifiedAsrManager asr(std::nullopt, UnifiedConfig(), UnifiedEncoderPrecision::fp16);

  // Loads from a given base folder; the repo's folder under it is filled by the download.
  asr.loadModels(scratch_.path() / "base", std::nullopt, {}, {});

  EXPECT_TRUE(requested("parakeet_unified_encoder.mlmodelc/"));
  EXPECT_FALSE(requested("parakeet_unified_encoder_int8.mlmodelc/"));
  EXPECT_TRUE(asr.encoder());
}

// A bundle without its network is missing; a set that was not downloaded here is not fetched into.
TEST_F(UnifiedAsrManagerTest, CachedBundleWithoutOnnxKeepsTheCache) {
  // A cached bundle that lacks model.onnx fails with DownloadError. The hub is not asked for
  // anything, and the cached files stay in place.
  const Repo repo = Repo::parakeetUnified;
  hub_.putRepository(repo.remotePath(), repo.revision(), modelFolder());
  const fs::path base = scratch_.path() / "base";
  const fs::path folder = base / repo.folderName();
  fs::create_directories(folder.parent_path());
  fs::copy(modelFolder(), folder, fs::copy_options::recursive);
  // Only the decoder's network is removed; its other files, such as coremldata.bin, remain.
  fs::remove(folder / "parakeet_unified_decoder.mlmodelc/model.onnx");
  UnifiedAsrManager asr(std::nullopt, UnifiedConfig(), UnifiedEncoderPrecision::int8);

  // The set was not downloaded into this base, so nothing is fetched and loading fails.
  EXPECT_THROW(asr.loadModels(base, std::nullopt, {}, {}), DownloadError);

  EXPECT_TRUE(fs::exists(folder / "parakeet_unified_decoder.mlmodelc/coremldata.bin"));
  EXPECT_EQ(hub_.fileRequestCount(), 0u);
}

// Rescoring, with the CTC stand-ins in the default model folder: their spotter hears the mean
// level of each 1,000 samples, which the tones leave alone.
class UnifiedAsrManagerRescoringTest : public UnifiedAsrManagerTest {
 protected:
  UnifiedAsrManagerRescoringTest() { testsupport::writeCtcFolder(ctcFolder()); }

  // The CTC models live under the models root, next to the downloaded sets.
  fs::path ctcFolder() const { return modelsRoot() / "parakeet-ctc-110m-coreml"; }

  // Installs a boosting session for the given terms with default thresholds. Kubernetes is the
  // default term.
  void configure(UnifiedAsrManager& asr, const std::vector<std::string>& terms = {"kubernetes"}) {
    asr.configureVocabularyBoosting(unifiedtest::termsVocabulary(terms), unifiedtest::ctcStandIns(ctcFolder()),
                                    std::nullopt, VocabularyBoostingSession::Thresholds::default_());
  }

  // "alpha cuber netes" as tones, with "kubernetes" spoken to the spotter from cuber on.
  std::vector<float> cuberNetes() const {
    // Cuber at 6 s and netes at 7.3 s are the words that the rescorer is expected to replace.
    auto audio = testsupport::unifiedSpokenAudio(12, {{1.0, kAlphaHz}, {6.0, kCuberHz}, {7.3, kNetesHz}});
    // The CTC tokens of "kubernetes" are spoken to the spotter from sample 96000 (6 s), where the
    // cuber tone begins.
    testsupport::addSmoothCtcSpeech(audio, 96000, CtcTokenizer::load(ctcFolder())->encode("kubernetes"));
    return audio;
  }
};

// With a term spoken under "cuber netes", boosting replaces both words with "kubernetes". Every
// entry point applies it: transcribe, the detailed and timed variants, and finish.
TEST_F(UnifiedAsrManagerRescoringTest, ATermSpokenUnderTheWordsReplacesThem) {
  auto asr = english();
  const auto audio = cuberNetes();
  // Before boosting is configured, the tones alone give the plain words.
  ASSERT_EQ(asr->transcribe(audio), "alpha cuber netes");
  configure(*asr);
  EXPECT_EQ(logCount("Vocabulary boosting configured with 1 terms", Level::info), 1u);
  EXPECT_TRUE(asr->hasVocabularyBoosting());

  const ASRResult result = asr->transcribeDetailed(audio);

  EXPECT_EQ(result.text, "alpha kubernetes");
  EXPECT_EQ(result.ctcDetectedTerms, std::vector<std::string>{"kubernetes"});
  EXPECT_EQ(result.ctcAppliedTerms, std::vector<std::string>{"kubernetes"});
  ASSERT_TRUE(result.ctcReplacements);
  ASSERT_EQ(result.ctcReplacements->size(), 1u);
  EXPECT_EQ((*result.ctcReplacements)[0].originalWord, "cuber netes");
  // Confidence and timings are those of the plain transcription.
  EXPECT_FLOAT_EQ(result.confidence, 0.8f);
  // The timings are those of the three plain tokens, including " cuber", not of the replacement.
  ASSERT_TRUE(result.tokenTimings);
  EXPECT_EQ(result.tokenTimings->size(), 3u);

  // The plain transcribe applies the same replacement.
  EXPECT_EQ(asr->transcribe(audio), "alpha kubernetes");
  const auto withTimings = asr->transcribeWithTimings(audio);
  EXPECT_EQ(withTimings.text, "alpha kubernetes");
  EXPECT_EQ(withTimings.tokenTimings.size(), 3u);
  EXPECT_EQ(withTimings.tokenTimings[1].token, " cuber");
  asr->appendAudio(*bufferOf(audio));
  EXPECT_EQ(asr->finish({}), "alpha kubernetes");
}

// A configured session that detects nothing leaves the plain text and no CTC fields at all.
TEST_F(UnifiedAsrManagerRescoringTest, ARescoringWithoutOutputLeavesThePlainResult) {
  auto asr = english();
  configure(*asr);
  // The words, but nothing spoken to the spotter.
  const auto audio = testsupport::unifiedSpokenAudio(12, {{1.0, kAlphaHz}, {6.0, kCuberHz}, {7.3, kNetesHz}});

  const ASRResult result = asr->transcribeDetailed(audio);

  EXPECT_EQ(result.text, "alpha cuber netes");
  EXPECT_FALSE(result.ctcDetectedTerms);
  EXPECT_FALSE(result.ctcAppliedTerms);
  EXPECT_FALSE(result.ctcReplacements);
  EXPECT_EQ(asr->transcribe(audio), "alpha cuber netes");
}

// A configuration that fails keeps the session installed before it.
TEST_F(UnifiedAsrManagerRescoringTest, AFailedConfigurationKeepsTheEarlierSession) {
  auto asr = english();
  configure(*asr);
  const auto audio = cuberNetes();
  // The audio is built first, because cuberNetes loads this tokenizer to encode the term.
  fs::remove(ctcFolder() / "tokenizer.json");
  // The new configuration throws while loading the tokenizer, and the earlier kubernetes session
  // stays in use.
  EXPECT_THROW(configure(*asr, {"tessel"}), CtcTokenizer::Error);
  EXPECT_TRUE(asr->hasVocabularyBoosting());
  EXPECT_EQ(asr->transcribe(audio), "alpha kubernetes");
}

// The static applying step takes its text and detected terms from the rescore output. Confidence,
// duration and timings come from the plain result, and metrics stay empty.
TEST(UnifiedAsrManagerApplyingTest, ResultTakesTheTextTermsAndAppliedReplacements) {
  RescoringResult applied;
  applied.originalWord = "cuber netes";
  applied.replacementWord = "kubernetes";
  applied.shouldReplace = true;
  RescoringResult appliedWithoutWord;
  appliedWithoutWord.originalWord = "tesl";
  appliedWithoutWord.shouldReplace = true;
  RescoringResult rejected;
  rejected.originalWord = "kite";
  rejected.replacementWord = "kyte";
  ASRResult plain;
  plain.text = "alpha cuber netes";
  plain.confidence = 0.7f;
  plain.duration = 3;
  plain.tokenTimings = std::vector<TokenTiming>{{" alpha", 10, 0, 0.08, 0.7f}};
  struct Case {
    const char* name;
    VocabularyRescorer::RescoreOutput output;
    std::optional<std::vector<std::string>> appliedTerms;
    std::optional<std::vector<RescoringResult>> replacements;
  };
  // The expected applied terms are just "kubernetes". Both results marked to replace, including
  // the one with no replacement word, are kept in their order, and the rejected one is left out.
  // When nothing is applied, both fields are none.
  const Case cases[] = {
      {"appliedInOrder", {"alpha kubernetes", {rejected, applied, appliedWithoutWord}, true, {"kubernetes"}},
       std::vector<std::string>{"kubernetes"}, std::vector<RescoringResult>{applied, appliedWithoutWord}},
      {"nothingAppliedIsNone", {"alpha cuber netes", {rejected}, false, {}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ASRResult result = UnifiedAsrManager::applying(c.output, plain);
    EXPECT_EQ(result.text, c.output.text);
    // Detected terms are kept also when there are none.
    EXPECT_EQ(result.ctcDetectedTerms, c.output.detectedTerms);
    // Applied terms are none, not empty, when no result was applied.
    EXPECT_EQ(result.ctcAppliedTerms, c.appliedTerms);
    EXPECT_EQ(result.ctcReplacements, c.replacements);
    EXPECT_EQ(result.confidence, plain.confidence);
    EXPECT_EQ(result.duration, plain.duration);
    EXPECT_EQ(result.tokenTimings, plain.tokenTimings);
    EXPECT_FALSE(result.performanceMetrics);
  }
}

}  // namespace
}  // namespace tesselaudio
