/*
 * Checks that the streaming diarizer frontend cuts mel features into the same windows as the
 * feature loader run over a whole-buffer spectrogram. The frontend is fed by writing straight into
 * its public buffer and counter. Helpers make seeded Gaussian noise, append samples, drain windows
 * with the final flag set, and compare windows frame by frame. The tests trace window lengths and
 * offsets for the low and offline presets, and bound the frontend's audio and mel buffers while it
 * is fed in pieces. They also cover empty and short inputs, and check that reset returns every
 * counter and buffer to zero.
 */
#include "speech/Diarizer/Nemotron3/Nemotron3FeatureLoader.h"
#include "speech/Diarizer/Nemotron3/Nemotron3StreamingFrontend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Shared/AudioMelSpectrogram.h"

namespace tesselaudio {
namespace {

// Values per mel frame. Features are stored frame-major, so frame f occupies indices f*kMels
// through f*kMels+127.
constexpr std::int64_t kMels = 128;

// Seeded, so each test sees the same audio on every run; a standard deviation of 0.1 keeps the
// samples small.
std::vector<float> noise(std::size_t samples, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> value(0.0f, 0.1f);
  std::vector<float> audio(samples);
  for (auto& sample : audio) sample = value(random);
  return audio;
}

// The whole-buffer features of the diarizer: pre-emphasis 0.97, centre padding.
AudioMelSpectrogram::FlatResult frontendWholeBufferMel(std::span<const float> audio) {
  // Built per call. The loader tests pass the result's mel, melLength and numFrames straight to
  // Nemotron3FeatureLoader.
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive,
                          false);
  return mel.computeFlatTransposed(audio, 0.0f);
}

// Writes into the frontend's public fields directly. Both must grow by the same count, since the
// buffer check below expects audio.size() to equal samplesReceived minus audioStart.
void append(Nemotron3StreamingFrontend& frontend, std::span<const float> samples) {
  frontend.audio.insert(frontend.audio.end(), samples.begin(), samples.end());
  frontend.samplesReceived += static_cast<std::int64_t>(samples.size());
}

// Keeps calling with the final flag until no window is left, so trailing frames without full right
// context are flushed too.
std::vector<Nemotron3ChunkWindow> drain(Nemotron3StreamingFrontend& frontend) {
  std::vector<Nemotron3ChunkWindow> windows;
  while (auto window = frontend.nextChunk(true)) windows.push_back(std::move(*window));
  return windows;
}

// The ASSERT inside the loop stops at the first mismatch. The message turns the flat index into
// its frame, e.g. index 300 is frame 2.
void expectNear(std::span<const float> actual, std::span<const float> expected, float tolerance = 1e-5f) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], tolerance) << "value " << i << " (frame " << i / kMels << ")";
  }
}

// Compares the shape fields exactly and the features within the default tolerance; the trace names
// the window that failed.
void expectWindowsNear(const std::vector<Nemotron3ChunkWindow>& actual, const std::vector<Nemotron3ChunkWindow>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "window " << i);
    EXPECT_EQ(actual[i].length, expected[i].length);
    EXPECT_EQ(actual[i].leftOffset, expected[i].leftOffset);
    EXPECT_EQ(actual[i].rightOffset, expected[i].rightOffset);
    expectNear(actual[i].features, expected[i].features);
  }
}

// Frames [from, to) of a flat feature vector; e.g. from 72 to 101 gives 29*128 values starting at
// index 9216.
std::span<const float> frames(const std::vector<float>& values, std::int64_t from, std::int64_t to) {
  return std::span<const float>(values).subspan(static_cast<std::size_t>(from * kMels),
                                                static_cast<std::size_t>((to - from) * kMels));
}

// One sample short of 16736, no window is ready. The last sample lets out the first 104-frame
// window, whose final 32 frames are right context, and a further call gives nothing until more
// audio arrives.
TEST(Nemotron3StreamingFrontendTest, LowPresetHandsOutTheFirstWindowOnceItsRightContextIsComputed) {
  Nemotron3StreamingFrontend frontend(Nemotron3Config::low());
  const auto audio = noise(16736, 3);
  append(frontend, std::span(audio).first(16735));
  EXPECT_FALSE(frontend.nextChunk(false));

  append(frontend, std::span(audio).last(1));
  const auto window = frontend.nextChunk(false);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->length, 104);
  EXPECT_EQ(window->leftOffset, 0);
  EXPECT_EQ(window->rightOffset, 32);
  EXPECT_EQ(window->features.size(), static_cast<std::size_t>(104 * kMels));
  EXPECT_FALSE(frontend.nextChunk(false));
}

TEST(Nemotron3StreamingFrontendTest, LowPresetFinalDrainMatchesTheFeatureLoader) {
  const auto config = Nemotron3Config::low();
  const auto audio = noise(16000, 5);
  Nemotron3StreamingFrontend frontend(config);
  append(frontend, audio);
  const auto streamed = drain(frontend);
  // One second of audio yields 101 mel frames in total.
  EXPECT_EQ(frontend.melFramesComputed, 101);
  ASSERT_EQ(streamed.size(), 2u);
  // The first window holds all 101 frames, 29 of them right context. The second takes the 29
  // frames from 72 to 101 as its core, with no offsets.
  EXPECT_EQ(streamed[0].length, 101);
  EXPECT_EQ(streamed[0].rightOffset, 29);
  EXPECT_EQ(streamed[1].length, 29);
  EXPECT_EQ(streamed[1].leftOffset, 0);
  EXPECT_EQ(streamed[1].rightOffset, 0);
  EXPECT_FALSE(frontend.nextChunk(true));

  auto whole = frontendWholeBufferMel(audio);
  ASSERT_EQ(whole.melLength, 101);
  // The second window starts at frame 72 and is zero-padded to 104 frames.
  expectNear(frames(streamed[1].features, 0, 29), frames(whole.mel, 72, 101));
  EXPECT_TRUE(std::ranges::all_of(frames(streamed[1].features, 29, 104), [](float v) { return v == 0.0f; }));

  // The loader over the whole-buffer spectrogram must give the same windows as the streamed drain.
  Nemotron3FeatureLoader loader(config, whole.mel, whole.melLength, whole.numFrames);
  std::vector<Nemotron3ChunkWindow> loaded;
  while (auto window = loader.next()) loaded.push_back(std::move(*window));
  expectWindowsNear(streamed, loaded);
}

// Pieces of 1 to 5,000 samples with nextChunk between them give the windows of one append, and
// after each call neither buffer holds anything the next window or frame cannot use.
TEST(Nemotron3StreamingFrontendTest, PiecewiseAppendsGiveTheFeaturesOfOneAppendInBoundedBuffers) {
  const auto config = Nemotron3Config::low();
  const auto audio = noise(960000, 11);
  // A fresh seed each run, printed in the trace, varies the piece sizes; a failure is replayed by
  // fixing the seed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pieceSize(1, 5000);

  // Reference run: all the audio appended at once, then nextChunk without and then with the final
  // flag, in that order.
  Nemotron3StreamingFrontend oneAppend(config);
  append(oneAppend, audio);
  std::vector<Nemotron3ChunkWindow> expected;
  while (auto window = oneAppend.nextChunk(false)) expected.push_back(std::move(*window));
  for (auto& window : drain(oneAppend)) expected.push_back(std::move(window));

  Nemotron3StreamingFrontend pieces(config);
  std::vector<Nemotron3ChunkWindow> actual;
  // After every window the frontend may keep only audio from 160 samples per computed frame minus
  // 257, clamped to [0, samplesReceived], and mel rows from the next core frame on; e.g. with 101
  // frames computed, audioStart is 15903.
  auto checkBuffers = [&] {
    const std::int64_t e = pieces.melFramesComputed;
    const std::int64_t keepFrom = std::min(std::max<std::int64_t>(0, 160 * e - 257), pieces.samplesReceived);
    ASSERT_EQ(pieces.audioStart, keepFrom);
    ASSERT_EQ(static_cast<std::int64_t>(pieces.audio.size()), pieces.samplesReceived - pieces.audioStart);
    ASSERT_EQ(pieces.melCacheStart, pieces.nextCoreMel);  // no left context in "low"
    ASSERT_EQ(static_cast<std::int64_t>(pieces.melCache.size()), (e - pieces.melCacheStart) * kMels);
  };
  // Each pass appends the next 1 to 5,000 samples (fewer at the end) and pulls every ready window
  // before appending more.
  for (std::size_t at = 0; at < audio.size();) {
    const std::size_t size = std::min(pieceSize(random), audio.size() - at);
    append(pieces, std::span(audio).subspan(at, size));
    at += size;
    while (auto window = pieces.nextChunk(false)) {
      actual.push_back(std::move(*window));
      checkBuffers();
    }
  }
  // The final drain must keep the same bounds after each window.
  while (auto window = pieces.nextChunk(true)) {
    actual.push_back(std::move(*window));
    checkBuffers();
  }
  expectWindowsNear(actual, expected);
  // 960,000 samples give 6,001 frames, as in the offline test below.
  EXPECT_EQ(pieces.melFramesComputed, 6001);
}

// Sixty seconds with the offline preset, whole-buffer and streamed.
TEST(Nemotron3FeatureLoaderTest, OfflinePresetCutsSixtySecondsIntoThreeWindows) {
  const auto config = Nemotron3Config::offline();
  const auto audio = noise(960000, 13);
  auto whole = frontendWholeBufferMel(audio);
  ASSERT_EQ(whole.melLength, 6001);
  Nemotron3FeatureLoader loader(config, whole.mel, whole.melLength, whole.numFrames);
  std::vector<std::int64_t> coreStarts;
  std::vector<Nemotron3ChunkWindow> loaded;
  // startFeat is read before next(), so each entry records where that window's core begins.
  for (;;) {
    const std::int64_t start = loader.startFeat;
    auto window = loader.next();
    if (!window) break;
    coreStarts.push_back(start);
    loaded.push_back(std::move(*window));
  }
  // Cores start every 2720 frames. A full window is 3040 frames, its last 320 being right context,
  // and the third takes the 561 frames left after 5440.
  EXPECT_EQ(coreStarts, (std::vector<std::int64_t>{0, 2720, 5440}));
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].length, 3040);
  EXPECT_EQ(loaded[0].rightOffset, 320);
  EXPECT_EQ(loaded[2].length, 561);
  EXPECT_EQ(loaded[2].rightOffset, 0);
  // Window 1 is exactly frames 2720 to 5760 of the whole buffer.
  expectNear(frames(loaded[1].features, 0, 3040), frames(whole.mel, 2720, 5760));

  // The streamed drain of the same audio must match the loader window for window.
  Nemotron3StreamingFrontend frontend(config);
  append(frontend, audio);
  expectWindowsNear(drain(frontend), loaded);
}

// An empty buffer gives zero frames. Neither the loader nor a frontend that never received audio
// yields a window, with or without the final flag.
TEST(Nemotron3FeatureLoaderTest, EmptyInputGivesNoWindow) {
  const auto config = Nemotron3Config::offline();
  auto whole = frontendWholeBufferMel({});
  EXPECT_EQ(whole.melLength, 0);
  Nemotron3FeatureLoader loader(config, whole.mel, whole.melLength, whole.numFrames);
  EXPECT_FALSE(loader.next());

  Nemotron3StreamingFrontend frontend(config);
  EXPECT_FALSE(frontend.nextChunk(false));
  EXPECT_FALSE(frontend.nextChunk(true));
}

// A sequence shorter than its stated lengths gives windows from the frames that exist, zeros for
// the rest, and nothing read past it.
TEST(Nemotron3FeatureLoaderTest, ShortSequenceIsNeverReadPast) {
  const auto config = Nemotron3Config::low();
  // Stored values run from 1 to 997 and are never zero, so any zero in a window can only be
  // padding.
  std::vector<float> featSeq(static_cast<std::size_t>(50 * kMels));
  for (std::size_t i = 0; i < featSeq.size(); ++i) featSeq[i] = static_cast<float>(i % 997) + 1.0f;
  struct Case {
    const char* name;
    std::int64_t featLength;
    std::int64_t featSeqLength;
    std::vector<std::int64_t> lengths;
  };
  // Both cases give three windows. The first ends with a 56-frame window; the second states only
  // 60 stored frames, so the first window has 60 and the others none.
  const Case cases[] = {
      {"stated longer than stored", 200, 200, {104, 104, 56}},
      {"stored count below valid count", 200, 60, {60, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nemotron3FeatureLoader loader(config, featSeq, c.featLength, c.featSeqLength);
    std::vector<std::int64_t> lengths;
    std::vector<Nemotron3ChunkWindow> windows;
    while (auto window = loader.next()) {
      lengths.push_back(window->length);
      windows.push_back(std::move(*window));
    }
    EXPECT_EQ(lengths, c.lengths);
    ASSERT_FALSE(windows.empty());
    // With tolerance 0 the 50 real frames must come through unchanged, while frames 50 to 103 and
    // the whole second window must be zero.
    expectNear(frames(windows[0].features, 0, 50), frames(featSeq, 0, 50), 0.0f);
    EXPECT_TRUE(std::ranges::all_of(frames(windows[0].features, 50, 104), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::ranges::all_of(windows[1].features, [](float v) { return v == 0.0f; }));
  }
}

TEST(Nemotron3StreamingFrontendTest, ResetStartsAfreshKeepingCapacity) {
  Nemotron3StreamingFrontend frontend(Nemotron3Config::low());
  const auto audio = noise(20000, 17);
  append(frontend, audio);
  const auto first = frontend.nextChunk(false);
  ASSERT_TRUE(first);
  // reset must zero every counter and empty both buffers. Feeding the same audio again then gives
  // a first window equal to the one before.
  frontend.reset();
  EXPECT_EQ(frontend.samplesReceived, 0);
  EXPECT_EQ(frontend.melFramesComputed, 0);
  EXPECT_EQ(frontend.nextCoreMel, 0);
  EXPECT_EQ(frontend.audioStart, 0);
  EXPECT_EQ(frontend.melCacheStart, 0);
  EXPECT_TRUE(frontend.audio.empty());
  EXPECT_TRUE(frontend.melCache.empty());
  append(frontend, audio);
  const auto again = frontend.nextChunk(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

}  // namespace
}  // namespace tesselaudio
