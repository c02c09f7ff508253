#include "speech/ASR/LFM3Audio/LFM3AudioLogMel.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "platform/dsp/VectorOps.h"

namespace tesselaudio {
namespace {

constexpr int kBasisRows = 2 * LFM3AudioLogMel::kBins;
constexpr float kLogFloor = -12.0f;
constexpr float kLog10OfE = static_cast<float>(std::numbers::log10e);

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

constexpr std::size_t kWindow = LFM3AudioLogMel::kWindow;
constexpr std::size_t kHop = LFM3AudioLogMel::kHop;
constexpr std::size_t kBins = LFM3AudioLogMel::kBins;
constexpr std::size_t kBands = LFM3AudioLogMel::kBands;
// Frames per block: the block's matrices stay in cache between the steps.
constexpr std::size_t kBlockFrames = 256;

// Work space of one call, sized for one block of frames.
struct Blocks {
  std::unique_ptr<float[]> frameRows = std::make_unique_for_overwrite<float[]>(kBlockFrames * kWindow);
  std::unique_ptr<float[]> spectra = std::make_unique_for_overwrite<float[]>(kBlockFrames * kBasisRows);
  std::unique_ptr<float[]> power = std::make_unique_for_overwrite<float[]>(kBlockFrames * kBins);
  std::unique_ptr<float[]> mel = std::make_unique_for_overwrite<float[]>(kBands * kBlockFrames);
};

// Frames [first, first + count) of the signal into rows of 400 samples, zeros past its end.
void copyFrames(const float* samples, std::size_t sampleCount, std::size_t first, std::size_t count, float* rows) {
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t start = (first + t) * kHop;
    const std::size_t available = start < sampleCount ? std::min(kWindow, sampleCount - start) : 0;
    float* row = rows + t * kWindow;
    std::copy_n(samples + start, available, row);
    std::fill(row + available, row + kWindow, 0.0f);
  }
}

// Log-mel values of `count` frames in block space into columns [first, first + count) of `out`.
void logMelBlock(const LFM3AudioLogMel& mel, Blocks& blocks, std::size_t count, std::size_t first, LFM3AudioMelBuffer& out) {
  using platform::dsp::Transpose;
  const int frames = static_cast<int>(count);
  // Per frame: the real parts of bins 0 … 200, then the imaginary parts.
  platform::dsp::matrixMultiply({blocks.frameRows.get(), count * kWindow}, mel.basis(),
                                {blocks.spectra.get(), count * kBasisRows}, frames, static_cast<int>(kWindow), kBasisRows,
                                Transpose::none, Transpose::transposed);
  for (std::size_t t = 0; t < count; ++t) {
    const float* re = blocks.spectra.get() + t * kBasisRows;
    const float* im = re + kBins;
    float* power = blocks.power.get() + t * kBins;
    for (std::size_t k = 0; k < kBins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
  }
  platform::dsp::matrixMultiply(mel.filters(), {blocks.power.get(), count * kBins}, {blocks.mel.get(), kBands * count},
                                static_cast<int>(kBands), static_cast<int>(kBins), frames, Transpose::none,
                                Transpose::transposed);
  const auto total = static_cast<std::size_t>(out.frames);
  for (std::size_t m = 0; m < kBands; ++m) {
    const float* power = blocks.mel.get() + m * count;
    float* values = out.data.data() + m * total + first;
    // The natural logarithm is the faster call; its scaling costs no accuracy that matters here.
    for (std::size_t t = 0; t < count; ++t) values[t] = std::max(std::log(power[t]) * kLog10OfE, kLogFloor) * 0.25f + 1.0f;
  }
}

// The frames of `count` samples, zeros beyond them, as many as `frameCount`. Frames are laid out
// one per row, so that each is one contiguous copy of the signal, and the products run against
// the transposed basis and power, which leaves the mel values band-major.
LFM3AudioMelBuffer logMelFrames(const LFM3AudioLogMel& mel, const float* samples, std::size_t count, int frameCount) {
  LFM3AudioMelBuffer result;
  if (frameCount <= 0) return result;
  const auto frames = static_cast<std::size_t>(frameCount);
  result.frames = frameCount;
  result.data.resize(kBands * frames);
  Blocks blocks;
  for (std::size_t first = 0; first < frames; first += kBlockFrames) {
    const std::size_t blockFrames = std::min(kBlockFrames, frames - first);
    copyFrames(samples, count, first, blockFrames, blocks.frameRows.get());
    logMelBlock(mel, blocks, blockFrames, first, result);
  }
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
