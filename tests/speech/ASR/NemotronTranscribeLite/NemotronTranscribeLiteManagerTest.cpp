/*
 * Runs the recogniser end to end on a test model set. Audio shorter than 320 samples is refused.
 * Longer audio is cut into windows of a 500-frame core with up to 50 frames of context on each
 * side, and only core frames are kept. The test encoder and CTC head write recognisable values, so
 * each word's text names the output frame or the window length it came from. Further tests cover
 * output-shape checks, mel table sizes, warmup, timings and cancellation, and call the static
 * helpers planWindows, normalizePerFeature and greedyWords directly.
 */
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"
#include "tests/support/TranscribeLiteModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Manager = NemotronTranscribeLiteManager;
using Options = testsupport::TranscribeLiteStandIns;
using Values = testsupport::TranscribeLiteStandIns::Values;

// Flattens the 128 mel rows one after another. The manager accepts only 32896 values, the size the
// table-size test treats as right, which is 257 values per row.
std::vector<float> flatFilterbank() {
  std::vector<float> flat;
  for (const auto& row : AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000)) {
    flat.insert(flat.end(), row.begin(), row.end());
  }
  return flat;
}

// A quiet tone, so that every band has some spread for the normalisation.
std::vector<float> tone(std::size_t samples) {
  std::vector<float> audio(samples);
  for (std::size_t i = 0; i < samples; ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  return audio;
}

// Text and start of a recognised word, comparable as a pair so that a whole word list can be
// checked with one EXPECT_EQ.
struct Word {
  std::string text;
  double start;
  bool operator==(const Word&) const = default;
};

// Lets gtest print a failing Word as text@start instead of as raw bytes.
void PrintTo(const Word& word, std::ostream* out) { *out << word.text << "@" << word.start; }

std::vector<Word> wordsOf(const NemotronTranscribeLiteResult& result) {
  std::vector<Word> words;
  for (const auto& word : result.words) words.push_back({word.text, word.start});
  return words;
}

// The words of encoder frames filled, in order, from the given runs of output frames
// (first output frame, count): word "t<output frame>" at 0.08 s per encoder frame.
std::vector<Word> frameWords(const std::vector<std::pair<int, int>>& runs) {
  std::vector<Word> words;
  int frame = 0;
  for (const auto& [first, count] : runs) {
    for (int k = 0; k < count; ++k, ++frame) {
      // Start is 0.08 s times the running encoder frame count, not the output frame. Runs {{0,
      // 500}, {50, 1}} give t0..t499 at 0..39.92 s, then t50 at 40.0 s.
      words.push_back({"t" + std::to_string(first + k), 2 * frame * 0.04});
    }
  }
  return words;
}

// A stand-in model set written to a temporary folder and loaded.
class NemotronTranscribeLiteManagerTest : public testing::Test {
 protected:
  // Writes a new set into its own numbered subfolder on each call, so sets built with different
  // options in one test never overwrite each other. It then loads the set for the CPU only.
  NemotronTranscribeLiteModels models(const Options& options = {}) {
    const fs::path set = folder_.path() / ("set" + std::to_string(sets_++));
    testsupport::writeTranscribeLiteFolder(set, AudioMelSpectrogram::createHannWindow(400, false), flatFilterbank(),
                                           options);
    return NemotronTranscribeLiteModels::load(set, platform::MLComputeUnits::cpuOnly);
  }

  testsupport::TemporaryFolder folder_;
  int sets_ = 0;
};

TEST_F(NemotronTranscribeLiteManagerTest, FewerThanTwentyMillisecondsAreInvalid) {
  Manager recogniser(models());
  // 320 samples is 20 ms at 16 kHz, so 319 is the longest refused length; 0 and 1 cover empty and
  // single-sample input.
  for (const std::size_t samples : {std::size_t{0}, std::size_t{1}, std::size_t{319}}) {
    SCOPED_TRACE(samples);
    try {
      recogniser.transcribe(tone(samples));
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.errorCase(), ASRError::Case::invalidAudioData);
    }
  }
  // Refusal comes before any model call, so the encoder's prediction count stays at zero across
  // all three attempts.
  EXPECT_EQ(recogniser.models().encoder->predictionCount(), 0u);
}

// Each case runs three recognisers: the plain stand-ins name the encoder output frame kept for
// every word; an encoder that echoes "enc_len" gives one word per encoder window; a head that
// echoes "enc_len" one word per head window.
TEST_F(NemotronTranscribeLiteManagerTest, WindowsKeepTheRightFramesAndPassTheirLengths) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::vector<std::pair<int, int>> keptRuns;
    std::vector<Word> encoderLengths;
    std::vector<Word> headLengths;
  };
  // Sample counts at 16 kHz: 320 is one encoder frame, 640000 is 40 s or 500 frames, 640160 adds
  // one frame, and 1440000 is 90 s or 1125 frames. For 90 s the windows hold 500+50, 50+500+50 and
  // 50+125 frames, so each keeps its core from output frame 0 or 50, and the echoed lengths are
  // 550, 600 and 175.
  const Case cases[] = {
      {"shortest", 320, {{0, 1}}, {{"t1", 0.0}}, {{"t1", 0.0}}},
      {"oneFullWindow", 640000, {{0, 500}}, {{"t500", 0.0}}, {{"t500", 0.0}}},
      {"oneFrameMore", 640160, {{0, 500}, {50, 1}}, {{"t501", 0.0}, {"t51", 40.0}}, {{"t501", 0.0}, {"t51", 40.0}}},
      {"ninetySeconds", 1440000, {{0, 500}, {50, 500}, {50, 125}},
       {{"t550", 0.0}, {"t600", 40.0}, {"t175", 80.0}}, {{"t550", 0.0}, {"t600", 40.0}, {"t175", 80.0}}},
  };
  Manager plain(models());
  Manager encoderEcho(models({.states = Values::encLen}));
  Manager headEcho(models({.tokenIds = Values::encLen}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> audio = tone(c.samples);
    // Counts are read before each transcription because the recogniser is reused across cases, so
    // only this case's predictions, one per window, are compared.
    const auto encoderRuns = plain.models().encoder->predictionCount();
    const auto headRuns = plain.models().ctcHead->predictionCount();

    const auto result = plain.transcribe(audio);
    EXPECT_EQ(wordsOf(result), frameWords(c.keptRuns));
    EXPECT_EQ(plain.models().encoder->predictionCount() - encoderRuns, c.encoderLengths.size());
    EXPECT_EQ(plain.models().ctcHead->predictionCount() - headRuns, c.headLengths.size());
    // Duration follows the sample count, not the number of frames kept.
    EXPECT_DOUBLE_EQ(result.durationSeconds, static_cast<double>(c.samples) / 16000);

    EXPECT_EQ(wordsOf(encoderEcho.transcribe(audio)), c.encoderLengths);
    EXPECT_EQ(wordsOf(headEcho.transcribe(audio)), c.headLengths);
  }
}

TEST_F(NemotronTranscribeLiteManagerTest, ShortestAudioGivesOneFrameAndTwoPositions) {
  Manager recogniser(models());
  // One encoder frame of 1280 channels, all zero because the test encoder writes the output frame
  // index. The head gives two positions per encoder frame, and no frames give no positions.
  const auto encoded = recogniser.encode(tone(320));
  EXPECT_EQ(encoded.frames, 1);
  EXPECT_EQ(encoded.states, std::vector<float>(1280, 0.0f));
  EXPECT_EQ(recogniser.runCtcHead(encoded.states, encoded.frames), (std::vector<std::int32_t>{0, 0}));
  EXPECT_TRUE(recogniser.runCtcHead({}, 0).empty());
}

TEST_F(NemotronTranscribeLiteManagerTest, HalfAndSingleStatesGiveTheSameWords) {
  Manager single(models());
  Manager half(models({.statesType = testsupport::ElementType::float16}));
  const std::vector<float> audio = tone(640160);
  // 640160 samples give 501 frames, and states are laid out channel-major as channel * 501 +
  // frame, which the index below relies on.
  const auto singleStates = single.encode(audio);
  EXPECT_EQ(half.encode(audio).states, singleStates.states);
  // Channel c of encoder frame 500 comes from output frame 50 of the second window.
  EXPECT_EQ(singleStates.states[1279 * 501 + 500], 50.0f);
  EXPECT_EQ(half.transcribe(audio).words, single.transcribe(audio).words);
}

TEST_F(NemotronTranscribeLiteManagerTest, OutputsMissingOrTooSmallAreRefused) {
  struct Case {
    const char* name;
    Options options;
    std::string expected;
  };
  // 600 frames and 1200 positions are the full window output the read expects, two head positions
  // per encoder frame. Each case either renames an output or falls short in one dimension.
  const std::string kStatesNeed = "; the read needs float32 or float16 or float64 of at least [1, 1280, 600]";
  const Case cases[] = {
      {"noStates", {.statesName = "hidden"}, "ASR processing failed: Encoder returned no states"},
      {"noTokenIds", {.tokenIdsName = "ids"}, "ASR processing failed: CTC head returned no token_ids"},
      {"fewerFrames", {.statesShape = {1, 1280, 599}},
       "ASR processing failed: Model output \"states\" is float32 [1, 1280, 599]" + kStatesNeed},
      {"fewerChannels", {.statesShape = {1, 1279, 600}},
       "ASR processing failed: Model output \"states\" is float32 [1, 1279, 600]" + kStatesNeed},
      {"fewerPositions", {.tokenPositions = 1198},
       "ASR processing failed: Model output \"token_ids\" is int32 [1, 1, 1198]; the read needs int32 of at least "
       "[1, 1, 1200] or [1, 1200] or [1200]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager recogniser(models(c.options));
    // The whole of a window's output would be read: a full 40 s core and its right context.
    EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { recogniser.transcribe(tone(800000)); }), c.expected);
  }
}

TEST_F(NemotronTranscribeLiteManagerTest, HandBuiltSetWithWrongTablesIsRefused) {
  struct Case {
    const char* name;
    std::size_t window;
    std::size_t filterbank;
  };
  // 400 window values and 32896 filterbank values are the accepted sizes. Each case is off in one
  // table, or has both tables empty, and the message names both sizes.
  for (const Case& c : {Case{"shortWindow", 399, 32896}, Case{"longFilterbank", 400, 32897}, Case{"empty", 0, 0}}) {
    SCOPED_TRACE(c.name);
    // A loaded set is altered in memory, so the refusal checked here comes from the manager
    // constructor, not from the load.
    NemotronTranscribeLiteModels set = models();
    set.melWindow.resize(c.window, 0.5f);
    set.melFilterbank.resize(c.filterbank, 0.5f);
    EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { Manager{set}; }),
              "ASR processing failed: Unexpected mel table sizes: window " + std::to_string(c.window) +
                  ", filterbank " + std::to_string(c.filterbank));
  }
}

TEST_F(NemotronTranscribeLiteManagerTest, WarmupRunsEachModelOnce) {
  Manager recogniser(models());
  // Warmup makes exactly one encoder prediction and one head prediction.
  recogniser.warmup();
  EXPECT_EQ(recogniser.models().encoder->predictionCount(), 1u);
  EXPECT_EQ(recogniser.models().ctcHead->predictionCount(), 1u);
}

TEST_F(NemotronTranscribeLiteManagerTest, ResultCarriesNoSpeakersAndTimesItsStages) {
  Manager recogniser(models());
  const auto result = recogniser.transcribe(tone(16000));
  // 16000 samples are 100 mel frames of 160 samples each, rounded up to (100 + 7) / 8 = 13 encoder
  // frames, with one word per frame.
  ASSERT_EQ(result.words.size(), 13u);
  for (const auto& word : result.words) EXPECT_FALSE(word.speaker);
  EXPECT_FALSE(result.timings.diarizerSeconds);
  EXPECT_GE(result.timings.encoderSeconds, 0);
  EXPECT_GE(result.timings.ctcSeconds, 0);
  // The 1e-9 allows for rounding when the two stage times are summed and compared with the total.
  EXPECT_GE(result.timings.totalSeconds + 1e-9, result.timings.encoderSeconds + result.timings.ctcSeconds);
  ASSERT_EQ(result.turns().size(), 1u);
  EXPECT_FALSE(result.turns()[0].speaker);
  EXPECT_EQ(result.turns()[0].text(), result.text());
}

TEST_F(NemotronTranscribeLiteManagerTest, TranscribesAnAacFile) {
  const fs::path file = folder_.path() / "speech.m4a";
  testsupport::writeAac(file, 16000, {tone(32000)});
  Manager recogniser(models());
  const auto result = recogniser.transcribe(file);
  // The encoder's priming and padding may change the length a little; the words follow it.
  EXPECT_NEAR(result.durationSeconds, 2.0, 0.1);
  // Encoder frames come from the decoded length: samples / 160 mel frames, rounded up in groups of
  // 8. For 2 s that is 200 mel frames and 25 words.
  const auto frames = (static_cast<int>(std::lround(result.durationSeconds * 16000)) / 160 + 7) / 8;
  EXPECT_EQ(wordsOf(result), frameWords({{0, frames}}));
}

TEST_F(NemotronTranscribeLiteManagerTest, StopRequestEndsTheCall) {
  Manager recogniser(models());
  std::stop_source stop;
  // Stop is requested before the call, so cancellation must be seen before the encoder runs.
  stop.request_stop();
  EXPECT_THROW(recogniser.transcribe(tone(16000), stop.get_token()), platform::CancellationError);
  EXPECT_EQ(recogniser.models().encoder->predictionCount(), 0u);
}

TEST(NemotronTranscribeLiteWindowsTest, PlansCoreAndContext) {
  using Window = Manager::Window;
  // Arguments are total, core length and context. Each window is core start, core end, read start
  // and read end, with the context clipped at 0 and at the total. A total of 9000 gives cores of
  // 4000, 4000 and 1000.
  EXPECT_EQ(Manager::planWindows(9000, 4000, 400),
            (std::vector<Window>{{0, 4000, 0, 4400}, {4000, 8000, 3600, 8400}, {8000, 9000, 7600, 9000}}));
  // One frame past a full core gives a second, one-frame core that still reads 400 frames of left
  // context.
  EXPECT_EQ(Manager::planWindows(4001, 4000, 400), (std::vector<Window>{{0, 4000, 0, 4001}, {4000, 4001, 3600, 4001}}));
  EXPECT_EQ(Manager::planWindows(1, 500, 50), (std::vector<Window>{{0, 1, 0, 1}}));
  // No frames give no windows.
  EXPECT_TRUE(Manager::planWindows(0, 500, 50).empty());
}

TEST(NemotronTranscribeLiteNormalizeTest, UsesDoublePrecisionAndZeroesFramesFromValidOn) {
  // Values near 1e6 summed over 1000 frames lose whole units in single precision.
  constexpr int kFrames = 1002, kValid = 1000, kMels = 2;
  // Input is frame-major, with mel m of frame t at t * kMels + m; output is mel-major, at m *
  // kFrames + t.
  std::vector<float> frameMajor(kFrames * kMels);
  for (int t = 0; t < kFrames; ++t) {
    frameMajor[t * kMels] = 1.0e6f + static_cast<float>(t % 3);
    frameMajor[t * kMels + 1] = -2.0f * static_cast<float>(t % 2);
  }
  const auto out = Manager::normalizePerFeature(frameMajor, kFrames, kValid, kMels);
  ASSERT_EQ(out.size(), std::size_t{kFrames * kMels});
  for (int m = 0; m < kMels; ++m) {
    SCOPED_TRACE(m);
    double mean = 0;
    for (int t = 0; t < kValid; ++t) mean += m == 0 ? t % 3 : -2.0 * (t % 2);
    mean /= kValid;
    double squares = 0;
    for (int t = 0; t < kValid; ++t) squares += std::pow((m == 0 ? t % 3 : -2.0 * (t % 2)) - mean, 2);
    // Sample standard deviation over the valid frames, divided by n - 1, plus 1e-5; this is the
    // denominator the output must match.
    const double std = std::sqrt(squares / (kValid - 1)) + 0.00001;
    for (int t = 0; t < kValid; ++t) {
      const double centred = (m == 0 ? t % 3 : -2.0 * (t % 2)) - mean;
      ASSERT_FLOAT_EQ(out[m * kFrames + t], static_cast<float>(centred / std)) << "frame " << t;
    }
    EXPECT_EQ(out[m * kFrames + kValid], 0.0f);
    EXPECT_EQ(out[m * kFrames + kValid + 1], 0.0f);
  }
  // With no valid frames nothing is normalised, and every value is zero.
  EXPECT_EQ(Manager::normalizePerFeature(frameMajor, kFrames, 0, kMels), std::vector<float>(kFrames * kMels, 0.0f));

  // Written over a buffer that is not cleared first, every value comes out the same, the zeros included.
  for (const int valid : {kValid, 0}) {
    SCOPED_TRACE(valid);
    // The NaN fill shows up any value the overload leaves unwritten.
    std::vector<float> reused(kFrames * kMels, std::numeric_limits<float>::quiet_NaN());
    Manager::normalizePerFeature(frameMajor, kFrames, valid, kMels, reused);
    EXPECT_EQ(reused, Manager::normalizePerFeature(frameMajor, kFrames, valid, kMels));
  }
}

TEST(NemotronTranscribeLiteGreedyTest, AssemblesWordsFromTokens) {
  const std::vector<std::string> vocabulary = {"\u2581the", "re", "\u2581", "<unk>", "<s>", "s", "",
                                               "\u2581\u2581go"};
  // The blank id equals the real vocabulary size, 23862, far past this eight-entry vocabulary, so
  // it is told apart from other out-of-range ids.
  constexpr std::int32_t kBlank = 23862;
  using Greedy = Manager::GreedyWord;
  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    std::vector<Greedy> expected;
  };
  // Each id is one position of 0.04 s, so a word starts at its first token's index times 0.04. Ids
  // below 0 or at least the vocabulary size add nothing, yet they break a repeat just as the blank
  // does. In {0, 2, blank, 0}, "the" starts at position 0, the lone marker at 1 opens an empty
  // word that is dropped, and the second "the" starts at position 3, 0.12 s.
  const Case cases[] = {
      {"adjacentRepeatsCollapse", {0, 0, 1, 1, kBlank}, {{0.0, "there"}}},
      {"repeatAcrossBlankCounts", {0, kBlank, 0}, {{0.0, "the"}, {0.08, "the"}}},
      {"repeatAcrossOtherIdCounts", {0, 1, 0}, {{0.0, "there"}, {0.08, "the"}}},
      {"outOfVocabularySkipped", {-1, 0, 8, 23861, 1, 99999}, {{0.04, "there"}}},
      {"outOfRangeStillBreaksARepeat", {1, 9, 1}, {{0.0, "rere"}}},
      {"angleBracketTokensNeverShow", {3, 0, 4, 1}, {{0.04, "there"}}},
      {"angleBracketTokenCannotBeginAWord", {4, 1, 5}, {{0.04, "res"}}},
      {"firstTokenWithoutMarkerStartsAWord", {1, 5, 0}, {{0.0, "res"}, {0.08, "the"}}},
      {"loneMarkerWordDropped", {0, 2, kBlank, 0}, {{0.0, "the"}, {0.12, "the"}}},
      {"loneMarkerWordFilledLater", {2, 1, 5}, {{0.0, "res"}}},
      {"emptyTokenChangesNothing", {0, 6, 1}, {{0.0, "there"}}},
      {"allLeadingMarkersRemoved", {7}, {{0.0, "go"}}},
      {"onlyBlanks", {kBlank, kBlank}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // greedyWords is static, so no model set is needed.
    const auto words = Manager::greedyWords(c.ids, vocabulary);
    ASSERT_EQ(words.size(), c.expected.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.expected[i].text);
      EXPECT_DOUBLE_EQ(words[i].start, c.expected[i].start);
    }
  }
}

}  // namespace
}  // namespace tesselaudio
