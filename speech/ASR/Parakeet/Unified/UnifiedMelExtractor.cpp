/*
 * Runs a fixed-size audio window through the shared mel front end and normalises each band over
 * the frames that hold audio. It then repacks the frame-major result into the band-major float
 * array and the frame-count array that an encoder takes. The constructor fixes the frame count
 * from the window size, so every call returns arrays of the same shape for windows of exactly that
 * size.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedMelExtractor.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/AudioMelSpectrogram.h"

namespace tesselaudio {
namespace {

constexpr float kDeviationFloor = 0.00001f;

}  // namespace

// For a 239,360-sample window, totalFrames_ is 239,360 ÷ 160 + 1 = 1,497.
UnifiedMelExtractor::UnifiedMelExtractor(std::int64_t nMels, std::int64_t windowSamples)
    : mel_(std::make_unique<AudioMelSpectrogram>(16000, static_cast<int>(nMels), 512, static_cast<int>(kHopLength),
                                                 400, AudioMelSpectrogram::defaultPreemph, 1, 0x1p-24f,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false)),
      nMels_(nMels),
      windowSamples_(windowSamples),
      totalFrames_(windowSamples / kHopLength + 1) {
  assert(windowSamples >= 0);
}

UnifiedMelExtractor::~UnifiedMelExtractor() = default;
UnifiedMelExtractor::UnifiedMelExtractor(UnifiedMelExtractor&&) noexcept = default;
UnifiedMelExtractor& UnifiedMelExtractor::operator=(UnifiedMelExtractor&&) noexcept = default;

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window, std::int64_t validCount) {
  assert(static_cast<std::int64_t>(window.size()) == windowSamples_);
  auto flat = mel_->computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                          static_cast<int>(totalFrames_));
  // A validCount of 100,000 gives 625 frames; a validCount of 150 gives 0, so every value is
  // zeroed and the length is 0.
  const std::int64_t validFrames = std::clamp<std::int64_t>(validCount / kHopLength, 0, totalFrames_);
  // Normalisation runs while the data is still frame-major, before the transpose, so the
  // statistics use only the valid rows.
  normalizePerFeature(flat.mel, nMels_, validFrames);

  Features out;
  out.mel = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, nMels_, totalFrames_},
                                                     platform::MLMultiArrayDataType::float32);
  // Frame-major in, band-major out: element [0, b, f] = flat[f × nMels + b].
  auto* mel = static_cast<float*>(out.mel->dataPointer());
  const auto frames = static_cast<std::size_t>(totalFrames_);
  const auto bands = static_cast<std::size_t>(nMels_);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* row = flat.mel.data() + f * bands;
    for (std::size_t b = 0; b < bands; ++b) mel[b * frames + f] = row[b];
  }
  out.length = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1},
                                                        platform::MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(out.length->dataPointer()) = static_cast<std::int32_t>(validFrames);
  return out;
}

void UnifiedMelExtractor::normalizePerFeature(std::span<float> flat, std::int64_t nMels, std::int64_t validFrames) {
  const auto bands = static_cast<std::size_t>(nMels);
  // Guards the division when nMels is 0; frames is the number of whole rows that flat holds.
  const std::size_t frames = bands == 0 ? 0 : flat.size() / bands;
  if (validFrames <= 0) {
    std::fill(flat.begin(), flat.end(), 0.0f);
    return;
  }
  // Never reads past the rows that flat actually holds, even when validFrames exceeds them.
  const auto valid = std::min(static_cast<std::size_t>(validFrames), frames);
  // Row by row, so that the frame-major values are read in memory order.
  std::vector<float> mean(bands, 0.0f);
  for (std::size_t f = 0; f < valid; ++f) {
    for (std::size_t b = 0; b < bands; ++b) mean[b] += flat[f * bands + b];
  }
  for (float& m : mean) m /= static_cast<float>(valid);
  std::vector<float> variance(bands, 0.0f);
  for (std::size_t f = 0; f < valid; ++f) {
    for (std::size_t b = 0; b < bands; ++b) {
      const float d = flat[f * bands + b] - mean[b];
      variance[b] += d * d;
    }
  }
  // Divides by n − 1, falling back to 1 for a single frame so it never divides by zero; one frame
  // then yields 0 in every band.
  const float divisor = valid > 1 ? static_cast<float>(valid - 1) : 1.0f;
  std::vector<float> deviation(bands);
  // The floor keeps a constant band finite: its deviation of 0 becomes 0.00001, and its values all
  // become 0.
  for (std::size_t b = 0; b < bands; ++b) deviation[b] = std::sqrt(variance[b] / divisor) + kDeviationFloor;
  for (std::size_t f = 0; f < valid; ++f) {
    for (std::size_t b = 0; b < bands; ++b) flat[f * bands + b] = (flat[f * bands + b] - mean[b]) / deviation[b];
  }
  // valid × bands is the first padded element; when valid equals frames, nothing is cleared.
  std::fill(flat.begin() + static_cast<std::ptrdiff_t>(valid * bands), flat.end(), 0.0f);
}

}  // namespace tesselaudio
