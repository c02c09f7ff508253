/*
 * Tests the Cohere log-mel front end: how the Hann window is centred in the transform and how many
 * frames come out and stay valid. It also checks the mel filter bank's corners and weights,
 * pre-emphasis, padding to a fixed length and the rejection of bad sizes. The central check
 * compares the float output with a slow double-precision reference built from the same formulas. A
 * change to any step, from pre-emphasis through per-row normalisation over the valid frames, shows
 * up as a mismatch there.
 */
#include "speech/ASR/Cohere/CohereMelSpectrogram.h"

#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/InvalidArgumentError.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using Config = CohereMelSpectrogram::Config;
using Rows = std::vector<std::vector<float>>;

// Gaussian noise scaled by 0.1; a fixed seed keeps each test's features the same run to run.
std::vector<float> noise(std::size_t samples, unsigned seed) { return testsupport::gaussianNoise(samples, seed, 0.1f); }

// Default settings apart from the window length, which also decides the transform size.
Config withWindow(int winLength) {
  Config config;
  config.winLength = winLength;
  return config;
}

TEST(CohereMelSpectrogramTest, WindowIsCentredInTheTransform) {
  struct Case {
    int winLength;
    int nFFT;
    int leftZeros;
    int rightZeros;
  };
  // 400 points in a 512-point transform leave 112 zeros, 56 per side. 401 points leave 111 zeros,
  // and the odd one goes right (55 and 56). Lengths 0 and 1 give a one-point transform.
  const Case cases[] = {{400, 512, 56, 56}, {401, 512, 55, 56}, {512, 512, 0, 0}, {1, 1, 0, 0}, {0, 1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.winLength);
    const CohereMelSpectrogram mel(withWindow(c.winLength));
    ASSERT_EQ(mel.nFFT(), c.nFFT);
    const auto& window = mel.paddedWindow();
    ASSERT_EQ(window.size(), static_cast<std::size_t>(c.nFFT));
    // Below two points the window is all zeros; the symmetric formula would divide by length − 1 =
    // 0.
    if (c.winLength < 2) {
      EXPECT_EQ(window, std::vector<float>(window.size(), 0.0f));
      continue;
    }
    for (int i = 0; i < c.leftZeros; ++i) EXPECT_EQ(window[i], 0.0f) << i;
    for (int i = 0; i < c.rightZeros; ++i) EXPECT_EQ(window[window.size() - 1 - i], 0.0f) << i;
    // The symmetric Hann window: 0 at both ends, 1 in the middle of an odd length.
    EXPECT_EQ(window[c.leftZeros], 0.0f);
    EXPECT_GT(window[c.leftZeros + 1], 0.0f);
    if (c.winLength % 2 == 1) {
      EXPECT_NEAR(window[c.leftZeros + c.winLength / 2], 1.0f, 1e-6f);
    }
  }
}

TEST(CohereMelSpectrogramTest, FrameCountsAndValidFrames) {
  const CohereMelSpectrogram mel(Config{});
  struct Case {
    std::size_t samples;
    std::size_t frames;
    int validFrames;
  };
  // With hop 160, valid frames are samples / 160. Centring pads half a transform on each side, so
  // one more frame comes out: 560,000 samples give 3,500 valid frames out of 3,501.
  const Case cases[] = {{0, 1, 0}, {159, 1, 0}, {160, 2, 1}, {560000, 3501, 3500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto output = mel.compute(noise(c.samples, 7));
    ASSERT_EQ(output.mel.size(), 128u);
    EXPECT_EQ(output.mel[5].size(), c.frames);
    EXPECT_EQ(output.validFrames, c.validFrames);
    EXPECT_EQ(mel.validFrameCount(static_cast<long long>(c.samples)), c.validFrames);
    // Frames past the valid ones stay exactly zero, whatever the noise.
    for (const auto& row : output.mel) {
      for (std::size_t t = static_cast<std::size_t>(c.validFrames); t < row.size(); ++t) ASSERT_EQ(row[t], 0.0f) << t;
    }
    // One valid frame is not normalised: it keeps its log-mel value.
    if (c.validFrames == 1) {
      EXPECT_NE(output.mel[5][0], 0.0f);
    }
  }
  // A negative length counts as no frames.
  EXPECT_EQ(mel.validFrameCount(-5), 0);
}

TEST(CohereMelSpectrogramTest, ConstantRowsNormaliseToZero) {
  // Silence gives every frame the same energy (the guard alone).
  const auto output = CohereMelSpectrogram(Config{}).compute(std::vector<float>(16000, 0.0f));
  // Every value in a row equals the row's mean, so subtracting the mean leaves exactly 0.
  for (const auto& row : output.mel) {
    for (float value : row) ASSERT_EQ(value, 0.0f);
  }
}

TEST(CohereMelSpectrogramTest, FilterWeightsAtCornersAndCentre) {
  // 10 mel bins over 0 … 1000 Hz stay in the linear part of the scale (66.67 Hz per mel), so the
  // corners fall at multiples of 1000 / 11 Hz; with 512 bins at 16 kHz (31.25 Hz apart) and
  // fMax 1000, the right corner of the last row is exactly bin 32.
  Config config;
  config.nMels = 10;
  config.fMax = 1000.0f;
  config.winLength = 512;
  const CohereMelSpectrogram mel(config);
  const auto& filter = mel.melFilter();
  ASSERT_EQ(filter.size(), 10u);
  // A row has nFFT / 2 + 1 = 257 bins.
  ASSERT_EQ(filter[9].size(), 257u);
  EXPECT_EQ(filter[9][32], 0.0f);  // 1000 Hz: the right corner
  EXPECT_EQ(filter[0][0], 0.0f);   // 0 Hz: the left corner
  // Rows whose corners are bins: fMax 187.5 puts the corners of row 1 at 62.5, 125 and 187.5 Hz,
  // bins 2, 4 and 6. They pass through the mel scale and back, so they are exact to a float's last
  // digit.
  config.nMels = 2;
  config.fMax = 187.5f;
  const CohereMelSpectrogram small(config);
  const float left = 62.5f, right = 187.5f;
  // The peak at 125 Hz carries the Slaney area weight 2 / (187.5 − 62.5) = 0.016.
  EXPECT_NEAR(small.melFilter()[1][4], 2.0f / (right - left), 1e-6f);
  EXPECT_NEAR(small.melFilter()[1][2], 0.0f, 1e-6f);
  EXPECT_NEAR(small.melFilter()[1][6], 0.0f, 1e-6f);
  // Bin 3, at 93.75 Hz, lies on the rising slope between the corners.
  EXPECT_GT(small.melFilter()[1][3], 0.0f);
}

TEST(CohereMelSpectrogramTest, PreemphasisIsTheFirstDifference) {
  Config plain;
  plain.preemph = 0.0f;
  const Config emphasised;  // 0.97
  const std::vector<float> audio = noise(3200, 3);
  std::vector<float> filtered = audio;
  for (std::size_t i = 1; i < audio.size(); ++i) filtered[i] = audio[i] - 0.97f * audio[i - 1];
  // Coefficient 0 leaves the samples as they are, so it sees exactly what the filter makes.
  EXPECT_EQ(CohereMelSpectrogram(emphasised).compute(audio).mel, CohereMelSpectrogram(plain).compute(filtered).mel);
  // A nonzero coefficient does change the features of the raw audio.
  EXPECT_NE(CohereMelSpectrogram(emphasised).compute(audio).mel, CohereMelSpectrogram(plain).compute(audio).mel);
}

// The features by the textbook: double precision, a naive DFT and the same Slaney bank.
Rows reference(const Config& c, const std::vector<float>& audio, int nFFT) {
  const std::size_t n = audio.size();
  std::vector<double> y(n);
  // Pre-emphasis keeps the first sample and subtracts preemph times the previous sample from each
  // later one.
  for (std::size_t i = 0; i < n; ++i) y[i] = i == 0 ? audio[0] : audio[i] - double(c.preemph) * audio[i - 1];
  const int half = nFFT / 2;
  // Centring: nFFT / 2 zeros on both sides, so frame t is centred on sample t × hop.
  std::vector<double> padded(n + 2 * half, 0.0);
  for (std::size_t i = 0; i < n; ++i) padded[i + half] = y[i];
  std::vector<double> window(nFFT, 0.0);
  // The window sits in the middle of the transform with the odd zero on the right, as the first
  // test checks.
  const int offset = (nFFT - c.winLength) / 2;
  for (int i = 0; i < c.winLength; ++i) window[offset + i] = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / (c.winLength - 1)));
  // Slaney mel scale: linear at 200 / 3 Hz per mel below 1,000 Hz (mel 15), and logarithmic with
  // step ln 6.4 / 27 above it.
  const auto mel = [](double hz) { return hz >= 1000 ? 15 + std::log(hz / 1000) / (std::log(6.4) / 27) : hz / (200.0 / 3); };
  const auto hz = [](double m) { return m >= 15 ? 1000 * std::exp((m - 15) * (std::log(6.4) / 27)) : m * (200.0 / 3); };
  std::vector<double> points(c.nMels + 2);
  // nMels + 2 points evenly spaced in mel; row m takes points m, m + 1 and m + 2 as its left
  // corner, peak and right corner.
  for (int i = 0; i < c.nMels + 2; ++i) points[i] = hz(mel(c.fMin) + i * (mel(c.fMax) - mel(c.fMin)) / (c.nMels + 1));
  // With 4,000 samples, nFFT 512 and hop 160: (4,000 + 512 − 512) / 160 + 1 = 26 frames, of which
  // 25 are valid.
  const std::size_t frames = (padded.size() - nFFT) / c.hopLength + 1;
  const int valid = static_cast<int>(n / c.hopLength);
  Rows out(c.nMels, std::vector<float>(frames, 0.0f));
  std::vector<std::vector<double>> logs(c.nMels, std::vector<double>(frames));
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> power(half + 1);
    for (int k = 0; k <= half; ++k) {
      double re = 0, im = 0;
      // Naive DFT of the windowed frame; power is the squared magnitude at bins 0 … nFFT / 2.
      for (int j = 0; j < nFFT; ++j) {
        const double v = padded[t * c.hopLength + j] * window[j];
        re += v * std::cos(2 * std::numbers::pi * k * j / nFFT);
        im -= v * std::sin(2 * std::numbers::pi * k * j / nFFT);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < c.nMels; ++m) {
      const double left = points[m], centre = points[m + 1], right = points[m + 2];
      double energy = 0;
      for (int k = 0; k <= half; ++k) {
        const double f = double(c.sampleRate) * k / nFFT;
        if (f < left || f > right) continue;
        const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
        // Triangle weight times the area factor 2 / (right − left).
        energy += w * 2 / (right - left) * power[k];
      }
      // logZeroGuard keeps silence finite: zero energy gives log(guard).
      logs[m][t] = std::log(double(c.logZeroGuard) + energy);
    }
  }
  for (int m = 0; m < c.nMels; ++m) {
    double mean = 0, variance = 0;
    for (int t = 0; t < valid; ++t) mean += logs[m][t] / valid;
    // Sample variance divided by valid − 1, so the reference needs at least two valid frames.
    for (int t = 0; t < valid; ++t) variance += (logs[m][t] - mean) * (logs[m][t] - mean) / (valid - 1);
    // cmvnEpsilon is added to the standard deviation, not to the variance; frames past valid stay
    // 0.
    for (int t = 0; t < valid; ++t) out[m][t] = float((logs[m][t] - mean) / (c.cmvnEpsilon + std::sqrt(variance)));
  }
  return out;
}

TEST(CohereMelSpectrogramTest, MatchesADoublePrecisionReference) {
  const Config config;  // the model's numbers, winLength 400
  const std::vector<float> audio = noise(4000, 11);
  const CohereMelSpectrogram mel(config);
  const Rows expected = reference(config, audio, mel.nFFT());
  const Rows actual = mel.compute(audio).mel;
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t m = 0; m < actual.size(); ++m) {
    ASSERT_EQ(actual[m].size(), expected[m].size());
    // The 1e-3 tolerance allows for float rounding against the double sums.
    for (std::size_t t = 0; t < actual[m].size(); ++t) ASSERT_NEAR(actual[m][t], expected[m][t], 1e-3) << m << ", " << t;
  }
}

TEST(CohereMelSpectrogramTest, PadOrTruncateBringsRowsToTheFixedLength) {
  Rows cut(128, std::vector<float>(3501, 1.0f));
  // featureLength is the valid count passed in; a longer row is cut to 3,500 columns.
  const auto truncated = CohereMelSpectrogram::padOrTruncate(cut, 3500, 3500);
  EXPECT_EQ(truncated.featureLength, 3500);
  EXPECT_EQ(truncated.mel[127].size(), 3500u);

  Rows short_(128, std::vector<float>(1001, 1.0f));
  // Padding keeps the given columns, column 1,000 past featureLength included, and fills the
  // remaining 3,500 − 1,001 = 2,499 with zeros.
  const auto padded = CohereMelSpectrogram::padOrTruncate(short_, 1000, 3500);
  EXPECT_EQ(padded.featureLength, 1000);
  ASSERT_EQ(padded.mel[0].size(), 3500u);
  EXPECT_EQ(padded.mel[0][1000], 1.0f);
  EXPECT_EQ(std::vector<float>(padded.mel[0].begin() + 1001, padded.mel[0].end()), std::vector<float>(2499, 0.0f));

  // No rows give featureLength 0 even though 10 was passed.
  EXPECT_EQ(CohereMelSpectrogram::padOrTruncate({}, 10, 3500).featureLength, 0);
}

TEST(CohereMelSpectrogramTest, RefusesSizesThatBreakTheFrames) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* description;
  };
  // hopLength must be at least 1; window length and mel count may be 0 but not negative.
  const Case cases[] = {
      {"NoHop", [](Config& c) { c.hopLength = 0; }, "Invalid hopLength: must be at least 1, got 0"},
      {"NegativeHop", [](Config& c) { c.hopLength = -160; }, "Invalid hopLength: must be at least 1, got -160"},
      {"NegativeWindow", [](Config& c) { c.winLength = -1; }, "Invalid winLength: must be at least 0, got -1"},
      {"NegativeMels", [](Config& c) { c.nMels = -2; }, "Invalid nMels: must be at least 0, got -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.change(config);
    EXPECT_EQ(testsupport::thrownDescription<platform::InvalidArgumentError>([&] { CohereMelSpectrogram mel(config); }),
              c.description);
  }
  // No rows and a one-sample transform are fine, even for no audio.
  Config empty;
  empty.nMels = 0;
  empty.winLength = 1;
  const auto output = CohereMelSpectrogram(empty).compute({});
  EXPECT_TRUE(output.mel.empty());
  Config single;
  single.winLength = 0;
  // Window length 0 still makes a one-point transform, so no audio gives one frame, and it is
  // zero.
  EXPECT_EQ(CohereMelSpectrogram(single).compute({}).mel[0], std::vector<float>{0.0f});
}

}  // namespace
}  // namespace tesselaudio
