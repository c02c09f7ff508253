/*
 * Checks LFM3AudioLogMel's log-mel frames, the LFM3AudioMelStream that feeds it live audio, and
 * LFM3AudioMelBuffer joining and slicing. A frame covers 400 samples and frames start 160 apart;
 * operator() pads a partial last hop of a whole run and turns an empty run into one silent frame,
 * while frames() emits only frames that fit. Values are compared with a plain double-precision DFT
 * and filter bank, and pieces pushed into a stream must give the whole run's frames and count. One
 * LFM3AudioLogMel is built once and shared by the fixture tests.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioLogMel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/LFM3Audio/LFM3AudioMelBuffer.h"
#include "speech/ASR/LFM3Audio/LFM3AudioMelStream.h"

namespace tesselaudio {
namespace {

constexpr int kBands = LFM3AudioMelBuffer::kBands;

// Gaussian samples with standard deviation level; a fixed seed makes each case repeatable.
std::vector<float> noise(std::size_t count, unsigned seed, float level = 0.3f) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, level);
  std::vector<float> samples(count);
  for (float& sample : samples) sample = normal(random);
  return samples;
}

// The log-mel frames computed plainly in double precision: per frame a direct DFT of the
// windowed samples, the filter bank from its band edges, the floored and scaled log10.
std::vector<double> reference(const std::vector<float>& samples, int frames) {
  const double pi = std::numbers::pi;
  // Linear below 1000 Hz (3 mels per 200 Hz, so 1000 Hz is 15 mels) and logarithmic above, 27 mels
  // per factor of 6.4; melToHz inverts it with the split at 15 mels.
  auto hzToMel = [](double f) { return f < 1000 ? 3 * f / 200 : 15 + std::log(f / 1000) * 27 / std::log(6.4); };
  auto melToHz = [](double m) { return m < 15 ? 200 * m / 3 : 1000 * std::exp((m - 15) * std::log(6.4) / 27); };
  std::vector<double> edges(kBands + 2);
  // kBands + 2 edges evenly spaced in mels from 0 to 8000 Hz; band m rises from edges[m], peaks at
  // edges[m + 1] and falls to edges[m + 2].
  for (int i = 0; i < kBands + 2; ++i) edges[i] = melToHz(hzToMel(8000) * i / (kBands + 1));
  std::vector<double> result(static_cast<std::size_t>(kBands) * frames);
  // A 400-point DFT gives 201 bins, 0 to 200, 40 Hz apart up to 8000 Hz.
  std::vector<double> power(201);
  for (int t = 0; t < frames; ++t) {
    for (int k = 0; k < 201; ++k) {
      double re = 0, im = 0;
      for (int j = 0; j < 400; ++j) {
        // Frame t starts at sample 160 t; samples past the end count as zero, which forms the
        // padded last frame.
        const std::size_t index = static_cast<std::size_t>(160 * t + j);
        const double x = index < samples.size() ? samples[index] : 0.0;
        // Hann window of period 400, so w(0) is 0 and no end point repeats.
        const double w = 0.5 - 0.5 * std::cos(2 * pi * j / 400);
        re += w * x * std::cos(2 * pi * k * j / 400);
        im -= w * x * std::sin(2 * pi * k * j / 400);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < kBands; ++m) {
      double energy = 0;
      for (int k = 0; k < 201; ++k) {
        const double f = 8000.0 * k / 200;
        const double weight = std::max(0.0, std::min((f - edges[m]) / (edges[m + 1] - edges[m]),
                                                     (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1])));
        // Scaling by 2 over the band's width in Hz gives every triangle unit area.
        energy += weight * 2 / (edges[m + 2] - edges[m]) * power[k];
      }
      // log10 floored at -12, then divided by 4 and offset by 1: silence gives -12 / 4 + 1 = -2,
      // energy 1 gives 1.
      result[static_cast<std::size_t>(m) * frames + t] = std::max(std::log10(energy), -12.0) / 4 + 1;
    }
  }
  return result;
}

void expectNear(const LFM3AudioMelBuffer& actual, const LFM3AudioMelBuffer& expected, float tolerance) {
  ASSERT_EQ(actual.frames, expected.frames);
  ASSERT_EQ(actual.data.size(), expected.data.size());
  // The first mismatch stops the loop and reports its flat index, band * frames + frame.
  for (std::size_t i = 0; i < actual.data.size(); ++i) ASSERT_NEAR(actual.data[i], expected.data[i], tolerance) << i;
}

class LFM3AudioLogMelTest : public ::testing::Test {
 protected:
  // Function-local static built on first use and shared by all fixture tests, so filters and basis
  // are computed once.
  static const LFM3AudioLogMel& mel() {
    static const LFM3AudioLogMel instance;
    return instance;
  }
};

TEST_F(LFM3AudioLogMelTest, EmptyRunIsOneSilentFrame) {
  const auto frames = mel()(std::vector<float>{});
  EXPECT_EQ(frames.frames, 1);
  // Even an empty run yields one frame, all at the silent floor -2, while frames() on no samples
  // gives an empty buffer.
  EXPECT_EQ(frames.data, std::vector<float>(kBands, -2.0f));
  EXPECT_EQ(mel().frames(nullptr, 0), LFM3AudioMelBuffer{});
}

TEST_F(LFM3AudioLogMelTest, FrameCounts) {
  struct Case {
    std::size_t samples;
    int wholeRun;
    int exact;
  };
  // wholeRun pads a partial last hop: 401 samples reach a second frame, 561 a third, 1000 five.
  // exact counts frames that fit, 1 + (n - 400) / 160 rounded down for n of 400 or more: 1000
  // gives 4, 16000 gives 98, fewer than 400 give none.
  const Case cases[] = {{1, 1, 0}, {399, 1, 0}, {400, 1, 1}, {401, 2, 1}, {559, 2, 1},
                        {560, 2, 2}, {561, 3, 2}, {1000, 5, 4}, {16000, 99, 98}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto samples = noise(c.samples, 1);
    const auto whole = mel()(samples);
    EXPECT_EQ(whole.frames, c.wholeRun);
    EXPECT_EQ(whole.data.size(), static_cast<std::size_t>(kBands) * c.wholeRun);
    EXPECT_EQ(mel().frames(samples.data(), samples.size()).frames, c.exact);
  }
}

TEST_F(LFM3AudioLogMelTest, FilterBank) {
  const auto& filters = mel().filters();
  // One weight per bin, 201 per band.
  ASSERT_EQ(filters.size(), static_cast<std::size_t>(kBands) * 201);
  // 402 rows of 400 taps: two for each of the 201 bins.
  ASSERT_EQ(mel().basis().size(), 402u * 400u);
  for (int m = 0; m < kBands; ++m) {
    SCOPED_TRACE(m);
    // Bin 0 (0 Hz) sits on the lowest edge, so every band gives it weight 0.
    EXPECT_EQ(filters[static_cast<std::size_t>(m) * 201], 0.0f);
    const auto band = filters.begin() + m * 201;
    EXPECT_TRUE(std::all_of(band, band + 201, [](float w) { return w >= 0; }));
  }
  // Bins above 0 Hz each fall into some band.
  for (int k = 1; k < 200; ++k) {
    float total = 0;
    for (int m = 0; m < kBands; ++m) total += filters[static_cast<std::size_t>(m) * 201 + k];
    EXPECT_GT(total, 0) << k;
  }
}

TEST_F(LFM3AudioLogMelTest, MatchesADoublePrecisionReference) {
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  // Broadband signals only: a pure tone's far side lobes lie below what single precision resolves.
  std::vector<float> noiseThenSilence = noise(4000, 9);
  // Exact zeros in the second half drive the energy to 0, so the -12 floor is reached.
  std::fill(noiseThenSilence.begin() + 2000, noiseThenSilence.end(), 0.0f);
  // 3001 samples leave 2601 past the first frame, 16.25 hops, so the last frame is padded; level
  // 1.0 gives larger values.
  std::vector<float> loud = noise(3001, 3, 1.0f);
  // 150 samples, fewer than one frame, give a single zero-padded frame.
  const Case cases[] = {
      {"noise", noise(4321, 2)},
      {"noise then digital silence", noiseThenSilence},
      {"loud, partial last hop", loud},
      {"one padded frame", noise(150, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto actual = mel()(c.samples);
    const auto expected = reference(c.samples, actual.frames);
    // The padded run length less the first frame's 400, in 160-sample hops, plus one.
    ASSERT_EQ(actual.frames, static_cast<int>((LFM3AudioLogMel::wholeRunLength(c.samples.size()) - 400) / 160 + 1));
    // 1e-4 allows for single-precision rounding against the double reference.
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(actual.data[i], expected[i], 1e-4) << i;
  }
}

TEST_F(LFM3AudioLogMelTest, LiveFramesComeOncePerHop) {
  LFM3AudioMelStream stream(mel());
  const auto samples = noise(400, 5);
  // 300 samples fall short of the 400 the first frame needs.
  EXPECT_EQ(stream.push({samples.data(), 300}, false).frames, 0);
  const auto first = stream.push({samples.data() + 300, 100}, false);
  EXPECT_EQ(first.frames, 1);
  // After one frame the stream keeps samples from 160 on, the 240 the next frame overlaps.
  EXPECT_EQ(stream.pending.size(), 240u);
  EXPECT_EQ(stream.emittedFrames, 1);
  EXPECT_EQ(stream.totalSamples, 400);
  // A whole run of 400 samples is one frame, already emitted, so the final push adds none.
  EXPECT_EQ(stream.push({}, true).frames, 0);
  EXPECT_TRUE(stream.finished);
  expectNear(first, mel()(samples), 1e-5f);
}

TEST_F(LFM3AudioLogMelTest, LivePiecesGiveTheWholeRun) {
  // A fresh seed each run; the trace prints it so a failing run can be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // 0 checks that the final push alone emits the one silent frame; 1039 and 1041 lie either side
  // of 1040, where the whole run steps from 5 to 6 frames.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1000}, std::size_t{1039}, std::size_t{1041}, std::size_t{5000}}) {
    SCOPED_TRACE(count);
    const auto samples = noise(count, seed);
    LFM3AudioMelStream stream(mel());
    LFM3AudioMelBuffer frames;
    std::size_t at = 0;
    while (at < count) {
      // Pieces of 0 to 700 samples, cut to what remains; empty pieces are pushed too.
      const std::size_t piece = std::min(count - at, std::uniform_int_distribution<std::size_t>(0, 700)(random));
      frames.append(stream.push({samples.data() + at, piece}, false));
      at += piece;
    }
    // The last piece may come with the final flag or after it, alone.
    frames.append(stream.push({}, true));
    const auto whole = mel()(samples);
    EXPECT_EQ(stream.emittedFrames, whole.frames);
    // Products over a different number of frames may sum in another order: a few float steps
    // after the logarithm.
    expectNear(frames, whole, 1e-4f);
  }
  LFM3AudioMelStream stream(mel());
  const auto samples = noise(1000, seed);
  // All 1000 samples in one final push give the whole run's 5 frames, padded frame included.
  EXPECT_EQ(stream.push(samples, true).frames, 5);
}

TEST_F(LFM3AudioLogMelTest, NothingAfterTheFinalPush) {
  LFM3AudioMelStream stream(mel());
  const auto samples = noise(1000, 6);
  stream.push({samples.data(), 700}, false);
  stream.push({samples.data() + 700, 300}, true);
  // A copy after the final push, to compare counters against.
  const LFM3AudioMelStream before = stream;
  // Both pushes are ignored, final flag or not.
  EXPECT_EQ(stream.push(samples, false).frames, 0);
  EXPECT_EQ(stream.push(samples, true).frames, 0);
  EXPECT_EQ(stream.totalSamples, before.totalSamples);
  EXPECT_EQ(stream.emittedFrames, before.emittedFrames);
  EXPECT_EQ(stream.emittedFrames, 5);
  EXPECT_TRUE(stream.pending.empty());
}

TEST(LFM3AudioMelBufferTest, AppendAndColumns) {
  const LFM3AudioLogMel mel;
  const auto a = mel(noise(1000, 7));
  const auto b = mel(noise(600, 8));
  // Appending an empty buffer leaves a unchanged.
  LFM3AudioMelBuffer unchanged = a;
  unchanged.append(LFM3AudioMelBuffer{});
  EXPECT_EQ(unchanged, a);
  EXPECT_EQ(a.columns(0, a.frames), a);
  // An empty column range gives zero frames.
  EXPECT_EQ(a.columns(2, 2).frames, 0);

  LFM3AudioMelBuffer joined = a;
  // 1000 samples give 5 frames and 600 give 3, so joined holds 8; being band-major, each band of
  // joined is a's band followed by b's.
  joined.append(b);
  ASSERT_EQ(joined.frames, a.frames + b.frames);
  EXPECT_EQ(joined.columns(0, a.frames), a);
  EXPECT_EQ(joined.columns(a.frames, joined.frames), b);
  // Band-major: band 5 of frame 1 of b sits after all of band 5 of a.
  EXPECT_EQ(joined.data[5 * joined.frames + a.frames + 1], b.data[5 * b.frames + 1]);

  LFM3AudioMelBuffer fromEmpty;
  // Appending to a default buffer yields b itself.
  fromEmpty.append(b);
  EXPECT_EQ(fromEmpty, b);
}

}  // namespace
}  // namespace tesselaudio
