/*
 * Computes normalised log-mel features for the Cohere encoder. The constructor checks the config,
 * then precomputes the FFT size, a zero-padded Hann window, a Slaney filter bank and, per mel row,
 * the range of bins with non-zero weight. compute pre-emphasises and centre-pads the audio,
 * windows and transforms each frame, sums each row over its band only, takes the guarded log and
 * normalises each row over the frames that carry audio. padOrTruncate is a separate static step
 * that fixes the frame count afterwards.
 */
#include "speech/ASR/Cohere/CohereMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "platform/dsp/RealFFT.h"
#include "platform/sys/InvalidArgumentError.h"

namespace tesselaudio {
namespace {

using platform::InvalidArgumentError;

std::size_t size(long long value) { return static_cast<std::size_t>(value); }

void requireAtLeast(const char* parameter, int value, int minimum) {
  if (value < minimum) {
    throw InvalidArgumentError(parameter, fmt::format("must be at least {}, got {}", minimum, value));
  }
}

// Doubles from 1 until reaching winLength: 400 gives 1, 2, …, 256, 512.
int fftSizeFor(int winLength) {
  int n = 1;
  if (winLength < 2) return n;
  while (n < winLength) n *= 2;
  return n;
}

std::vector<float> paddedHannWindow(int winLength, int nFFT) {
  std::vector<float> window(size(std::max(winLength, nFFT)), 0.0f);
  if (winLength < 2) return window;
  // Centres the window: winLength 400 in nFFT 512 gives offset 56, so values fill 56 to 455 with
  // 56 zeros on each side.
  const int offset = winLength < nFFT ? (nFFT - winLength) / 2 : 0;
  for (int i = 0; i < winLength; ++i) {
    // Dividing by winLength − 1 makes the window symmetric, 0 at both ends; 6.2831855 is 2π as a
    // float.
    const float phase = 6.2831855f * static_cast<float>(i) / static_cast<float>(winLength - 1);
    window[size(offset + i)] = 0.5f * (1.0f - std::cos(phase));
  }
  return window;
}

// Linear below 1 kHz at 66.67 Hz per mel, so 1000 Hz is mel 15; logarithmic above, so 8000 Hz
// gives 15 + ln 8 / 0.0688 ≈ 45.25. melToHz inverts it with the same break at mel 15.
float hzToMel(float hz) { return hz >= 1000.0f ? 15.0f + std::log(hz / 1000.0f) / 0.068751775f : hz / 66.666664f; }

float melToHz(float mel) { return mel >= 15.0f ? 1000.0f * std::exp((mel - 15.0f) * 0.068751775f) : mel * 66.666664f; }

// Slaney's triangles, each scaled to unit area.
std::vector<std::vector<float>> slaneyFilterBank(int sampleRate, int nFFT, int nMels, float fMin, float fMax) {
  // 512 gives 257 bins, 31.25 Hz apart at 16 kHz.
  const int bins = nFFT / 2 + 1;
  std::vector<float> frequencies(size(bins));
  for (int k = 0; k < bins; ++k) {
    frequencies[size(k)] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
  }
  const float melLow = hzToMel(fMin);
  const float melHigh = hzToMel(fMax);
  std::vector<float> points(size(nMels + 2));
  // nMels + 2 points evenly spaced in mel; filter m spans points m to m + 2, so neighbouring
  // triangles overlap by half.
  for (int i = 0; i < nMels + 2; ++i) {
    points[size(i)] =
        melToHz(melLow + static_cast<float>(i) * (melHigh - melLow) / static_cast<float>(nMels + 1));
  }
  std::vector<std::vector<float>> filter(size(nMels), std::vector<float>(size(bins), 0.0f));
  for (int m = 0; m < nMels; ++m) {
    const float left = points[size(m)];
    const float centre = points[size(m + 1)];
    const float right = points[size(m + 2)];
    // The floors keep the divisions finite when two points coincide.
    const float rising = std::max(centre - left, 1e-10f);
    const float falling = std::max(right - centre, 1e-10f);
    const float width = right - left;
    // A height of 2 / width gives each triangle area 1 (width × height / 2); a degenerate width
    // gets a large fixed scale instead of a division by zero.
    const float area = width <= 1e-10f ? 2e10f : 2.0f / width;
    for (int k = 0; k < bins; ++k) {
      const float f = frequencies[size(k)];
      if (f < left || f > right) continue;
      const float weight = f <= centre ? (f - left) / rising : (right - f) / falling;
      filter[size(m)][size(k)] = weight * area;
    }
  }
  return filter;
}

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config) {
  // hopLength must be positive because compute and validFrameCount divide by it; winLength and
  // nMels may be 0.
  requireAtLeast("hopLength", config.hopLength, 1);
  requireAtLeast("winLength", config.winLength, 0);
  requireAtLeast("nMels", config.nMels, 0);
  nFFT_ = fftSizeFor(config.winLength);
  paddedWindow_ = paddedHannWindow(config.winLength, nFFT_);
  paddedWindow_.resize(size(nFFT_));
  melFilter_ = slaneyFilterBank(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
  for (const auto& row : melFilter_) {
    const auto nonZero = [](float w) { return w != 0.0f; };
    const auto first = std::find_if(row.begin(), row.end(), nonZero);
    // base() turns the reverse hit into one past the last non-zero weight; an all-zero row finds
    // first at end and last at begin, so it gets the empty Band{} and sums nothing.
    const auto last = std::find_if(row.rbegin(), row.rend(), nonZero).base();
    bands_.push_back(first < last ? Band{static_cast<int>(first - row.begin()), static_cast<int>(last - row.begin())}
                                  : Band{});
  }
}

int CohereMelSpectrogram::validFrameCount(long long samples) const {
  // 16,000 samples at hop 160 give 100; negative counts give 0.
  return static_cast<int>(std::max(samples, 0LL) / config_.hopLength);
}

std::vector<float> CohereMelSpectrogram::preemphasised(std::span<const float> audio) const {
  std::vector<float> y(audio.begin(), audio.end());
  if (config_.preemph == 0.0f || audio.size() < 2) return y;
  // Reads the previous input sample, not the filtered one; y[0] stays as it was.
  for (std::size_t i = 1; i < audio.size(); ++i) y[i] = audio[i] - config_.preemph * audio[i - 1];
  return y;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
  const long long samples = static_cast<long long>(audio.size());
  const int half = nFFT_ / 2;
  // Centred framing: 16,000 samples with nFFT 512 pad to 16,512, giving (16,512 − 512) / 160 + 1 =
  // 101 frames, of which 100 are valid.
  const long long paddedLength = samples + 2LL * half;
  const long long frames = (paddedLength - nFFT_) / config_.hopLength + 1;
  const int bins = nFFT_ / 2 + 1;

  // Zeros on both sides, and past the end wherever the last frame would read beyond it.
  std::vector<float> padded(size(std::max(paddedLength, (frames - 1) * config_.hopLength + nFFT_)), 0.0f);
  const std::vector<float> y = preemphasised(audio);
  std::copy(y.begin(), y.end(), padded.begin() + half);

  Output output;
  output.mel.assign(size(config_.nMels), std::vector<float>(size(frames), 0.0f));
  output.validFrames = validFrameCount(samples);

  platform::dsp::RealFFT fft(nFFT_);
  std::vector<float> frame(size(nFFT_));
  std::vector<float> spectrum(size(bins));
  // The FFT yields squared magnitudes, usable as they stand for power 2; other powers go back to
  // magnitude first, so magPower 1 gives the square root.
  const bool power = config_.magPower == 2.0f;
  for (long long t = 0; t < frames; ++t) {
    const float* start = padded.data() + t * config_.hopLength;
    for (int i = 0; i < nFFT_; ++i) frame[size(i)] = start[i] * paddedWindow_[size(i)];
    fft.powerSpectrum(frame, spectrum);
    if (!power) {
      for (float& value : spectrum) value = std::pow(std::sqrt(value), config_.magPower);
    }
    for (int m = 0; m < config_.nMels; ++m) {
      const auto& weights = melFilter_[size(m)];
      float energy = 0.0f;
      // Summing over the band alone equals the full dot product, since every weight outside it is
      // 0.
      for (int k = bands_[size(m)].first; k < bands_[size(m)].last; ++k) energy += weights[size(k)] * spectrum[size(k)];
      // The guard keeps silent frames finite: energy 0 gives ln(5.96e-8) ≈ −16.6.
      output.mel[size(m)][size(t)] = std::log(config_.logZeroGuard + energy);
    }
  }
  // Only the valid frames shape each row's mean and deviation; the trailing padded frame does not.
  normalise(output.mel, output.validFrames);
  return output;
}

void CohereMelSpectrogram::normalise(std::vector<std::vector<float>>& mel, int validFrames) const {
  for (auto& row : mel) {
    const std::size_t valid = std::min(size(std::max(validFrames, 0)), row.size());
    // Fewer than two valid frames leave no sample deviation (it divides by valid − 1), so such a
    // row keeps its raw log values before the fill below.
    if (valid >= 2) {
      // Sums in double: 3,500 floats lose digits otherwise.
      double sum = 0.0;
      for (std::size_t t = 0; t < valid; ++t) sum += row[t];
      const double mean = sum / static_cast<double>(valid);
      double squares = 0.0;
      for (std::size_t t = 0; t < valid; ++t) squares += (row[t] - mean) * (row[t] - mean);
      double deviation = std::sqrt(squares / static_cast<double>(valid - 1));
      // A non-finite deviation is treated as 0, giving a scale of 1 / cmvnEpsilon.
      if (!std::isfinite(deviation)) deviation = 0.0;
      // The epsilon keeps a constant row from dividing by zero: its deviation 0 gives scale 1e5 on
      // differences of 0, so the row becomes zeros.
      const double scale = 1.0 / (config_.cmvnEpsilon + deviation);
      for (std::size_t t = 0; t < valid; ++t) row[t] = static_cast<float>((row[t] - mean) * scale);
    }
    // Frames past the valid ones are zeroed in every row, normalised or not.
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(valid), row.end(), 0.0f);
  }
}

CohereMelSpectrogram::Padded CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel, int validFrames,
                                                                 int fixedFrames) {
  // No rows give featureLength 0, which CoherePipeline::features rejects.
  if (mel.empty()) return {std::move(mel), 0};
  const int featureLength = std::min(validFrames, fixedFrames);
  const std::size_t fixed = size(std::max(fixedFrames, 0));
  // Only the first row's length is checked, so all rows are taken to share it, as compute makes
  // them; 2,001 frames are padded to 3,500, 4,000 cut to 3,500.
  if (mel.front().size() != fixed) {
    for (auto& row : mel) row.resize(fixed, 0.0f);
  }
  return {std::move(mel), featureLength};
}

}  // namespace tesselaudio
