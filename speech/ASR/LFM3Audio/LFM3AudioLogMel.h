#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "speech/ASR/LFM3Audio/LFM3AudioMelBuffer.h"

namespace tesselaudio {

// The log-mel front end of the LFM3 audio encoder: 16 kHz mono samples to 128-band frames of
// 400-sample Hann windows every 160 samples, the first starting at sample 0. Spectra come from
// one matrix product of a block of frames with a windowed DFT basis, mel power from a second one
// with a Slaney filter bank; each value is log10 (floored at −12) / 4 + 1. Built once (the tables
// take 0.7 MB), then immutable: safe to share and to call from several threads at once.
//
//   LFM3AudioLogMel mel;
//   LFM3AudioMelBuffer frames = mel(samples);   // whole recording, end-padded
class LFM3AudioLogMel {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr int kWindow = 400;
  static constexpr int kHop = 160;
  static constexpr int kBins = kWindow / 2 + 1;
  static constexpr int kBands = LFM3AudioMelBuffer::kBands;

  LFM3AudioLogMel();

  // The frames of a whole run: the samples are padded with zeros at the end up to wholeRunLength(),
  // so that a partial last hop still yields a frame. At least one frame, also for no samples.
  LFM3AudioMelBuffer operator()(std::span<const float> samples) const;

  // The complete frames of exactly `count` samples, no padding: none for fewer than 400.
  LFM3AudioMelBuffer frames(const float* samples, std::size_t count) const;

  // The padded length of a whole run of `count` samples: 400 below 400, else `count` rounded up
  // so that it is 400 plus a whole number of hops.
  static std::size_t wholeRunLength(std::size_t count);

  // The Slaney-scale, area-normalised filter bank from 0 Hz to half of `sampleRate`: `mels` rows
  // of 201 bin weights, row-major.
  static std::vector<float> melFilters(int mels, double sampleRate);

  // Rows 0 … 200 the real and rows 201 … 401 the imaginary parts of the Hann-windowed DFT of bins
  // 0 … 200, 400 columns each, row-major.
  const std::vector<float>& basis() const { return basis_; }
  // 128 × 201, row-major: the weight of bin k in band m at m·201 + k.
  const std::vector<float>& filters() const { return filters_; }

 private:
  std::vector<float> basis_;
  std::vector<float> filters_;
};

}  // namespace tesselaudio
