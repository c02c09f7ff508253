#include "speech/ASR/LFM3Audio/LFM3AudioLogMel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/dsp/VectorOps.h"

namespace tesselaudio {
namespace {

constexpr int kBasisRows = 2 * LFM3AudioLogMel::kBins;
constexpr float kLogFloor = -12.0f;

std::vector<float> dftBasis() {
  constexpr int n = LFM3AudioLogMel::kWindow;
  std::vector<float> basis(static_cast<std::size_t>(kBasisRows) * n);
  for (int j = 0; j < n; ++j) {
    // Periodic Hann: the denominator is the window length, not one less.
    const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / n);
    for (int k = 0; k < LFM3AudioLogMel::kBins; ++k) {
      // Reducing k·j first keeps the angle small, so high bins lose no precision.
      const double angle = 2 * std::numbers::pi * static_cast<double>((k * j) % n) / n;
      basis[static_cast<std::size_t>(k) * n + j] = static_cast<float>(window * std::cos(angle));
      basis[static_cast<std::size_t>(LFM3AudioLogMel::kBins + k) * n + j] = static_cast<float>(-window * std::sin(angle));
    }
  }
  return basis;
}

double hzToMel(double hz) {
  if (hz < 1000) return 3 * hz / 200;
  return 15 + std::log(std::max(hz / 1000, 1e-30)) * 14.54507850578556;
}

double melToHz(double mel) {
  if (mel < 15) return 200 * mel / 3;
  return 1000 * std::exp((mel - 15) * 0.06875177742094912);
}

// The frames of `count` samples, zeros beyond them, as many as `frameCount`; none for a count of 0.
LFM3AudioMelBuffer logMelFrames(const LFM3AudioLogMel& mel, const float* samples, std::size_t count, int frameCount) {
  constexpr int window = LFM3AudioLogMel::kWindow;
  constexpr int hop = LFM3AudioLogMel::kHop;
  constexpr int bins = LFM3AudioLogMel::kBins;
  const auto frames = static_cast<std::size_t>(frameCount);
  LFM3AudioMelBuffer result;
  if (frameCount <= 0) return result;

  // Row j, column t: sample 160·t + j.
  std::vector<float> frameMatrix(static_cast<std::size_t>(window) * frames);
  for (std::size_t t = 0; t < frames; ++t) {
    const std::size_t first = t * hop;
    const std::size_t available = first < count ? std::min<std::size_t>(window, count - first) : 0;
    float* column = frameMatrix.data() + t;
    for (std::size_t j = 0; j < available; ++j) column[j * frames] = samples[first + j];
    for (std::size_t j = available; j < static_cast<std::size_t>(window); ++j) column[j * frames] = 0.0f;
  }

  std::vector<float> spectrum(static_cast<std::size_t>(kBasisRows) * frames);
  platform::dsp::matrixMultiply(mel.basis(), frameMatrix, spectrum, kBasisRows, window, frameCount);

  // Re² + im², reusing the real half of the spectrum.
  const std::span<float> real(spectrum.data(), static_cast<std::size_t>(bins) * frames);
  const std::span<const float> imaginary(spectrum.data() + real.size(), real.size());
  platform::dsp::multiply(real, real, real);
  for (std::size_t i = 0; i < real.size(); ++i) real[i] += imaginary[i] * imaginary[i];

  result.frames = frameCount;
  result.data.resize(static_cast<std::size_t>(LFM3AudioLogMel::kBands) * frames);
  platform::dsp::matrixMultiply(mel.filters(), real, result.data, LFM3AudioLogMel::kBands, bins, frameCount);
  for (float& value : result.data) value = std::max(std::log10(value), kLogFloor) * 0.25f + 1.0f;
  return result;
}

}  // namespace

LFM3AudioLogMel::LFM3AudioLogMel() : basis_(dftBasis()), filters_(melFilters(kBands, kSampleRate)) {}

LFM3AudioMelBuffer LFM3AudioLogMel::operator()(std::span<const float> samples) const {
  const std::size_t length = wholeRunLength(samples.size());
  return logMelFrames(*this, samples.data(), samples.size(), static_cast<int>((length - kWindow) / kHop + 1));
}

LFM3AudioMelBuffer LFM3AudioLogMel::frames(const float* samples, std::size_t count) const {
  if (count < static_cast<std::size_t>(kWindow)) return {};
  return logMelFrames(*this, samples, count, static_cast<int>((count - kWindow) / kHop + 1));
}

std::size_t LFM3AudioLogMel::wholeRunLength(std::size_t count) {
  if (count < static_cast<std::size_t>(kWindow)) return kWindow;
  return count + (kHop - (count - kWindow) % kHop) % kHop;
}

std::vector<float> LFM3AudioLogMel::melFilters(int mels, double sampleRate) {
  const double fmax = sampleRate / 2;
  const double topMel = hzToMel(fmax);
  std::vector<double> edges(static_cast<std::size_t>(mels) + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = melToHz(topMel * static_cast<double>(i) / (mels + 1));

  std::vector<float> filters(static_cast<std::size_t>(mels) * kBins);
  for (int m = 0; m < mels; ++m) {
    const double low = edges[m];
    const double centre = edges[m + 1];
    const double high = edges[m + 2];
    const double area = 2 / (high - low);
    for (int k = 0; k < kBins; ++k) {
      const double frequency = fmax * k / (kBins - 1);
      const double rising = (frequency - low) / (centre - low);
      const double falling = (high - frequency) / (high - centre);
      filters[static_cast<std::size_t>(m) * kBins + k] = static_cast<float>(std::max(0.0, std::min(rising, falling)) * area);
    }
  }
  return filters;
}

}  // namespace tesselaudio
