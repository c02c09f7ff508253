#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace platform {
class MLMultiArray;
}

namespace tesselaudio {

class AudioMelSpectrogram;

// Turns one fixed-size window of 16 kHz audio into the normalised log-mel input of a unified
// encoder: 512-point transform, hop 160, symmetric Hann window of 400, 0 to 8 kHz, pre-emphasis
// 0.97, ln(energy + 2^-24). Each band is normalised to zero mean and unit deviation over the
// frames that hold audio; the frames after them are 0, so padding carries no energy into the
// encoder. Not safe for concurrent use (the front end has scratch buffers): one owner at a time.
//
//   UnifiedMelExtractor mel(128, 240000);          // 1,501 frames
//   auto [features, length] = mel.features(window, validCount);
class UnifiedMelExtractor {
 public:
  static constexpr std::int64_t kHopLength = 160;

  struct Features {
    std::shared_ptr<platform::MLMultiArray> mel;     // float32 [1, nMels, totalFrames]
    std::shared_ptr<platform::MLMultiArray> length;  // int32 [1]: the valid frames
  };

  // Throws platform::InvalidArgumentError when nMels is below 1.
  // REQUIRES: windowSamples ≥ 0.
  UnifiedMelExtractor(std::int64_t nMels, std::int64_t windowSamples);
  ~UnifiedMelExtractor();
  UnifiedMelExtractor(UnifiedMelExtractor&&) noexcept;
  UnifiedMelExtractor& operator=(UnifiedMelExtractor&&) noexcept;

  std::int64_t nMels() const { return nMels_; }
  std::int64_t hopLength() const { return kHopLength; }
  std::int64_t windowSamples() const { return windowSamples_; }
  // windowSamples ÷ 160 + 1.
  std::int64_t totalFrames() const { return totalFrames_; }

  // The features of `window`, whose first `validCount` samples are audio and the rest zeros. The
  // valid frames are min(totalFrames, validCount ÷ 160), none for a count below 160.
  // REQUIRES: window.size() == windowSamples().
  Features features(std::span<const float> window, std::int64_t validCount);

  // Normalises frame-major values (frames × nMels) in place: over frames 0 ..< validFrames, each
  // band becomes (value − mean) ÷ (√variance + 0.00001), the variance divided by validFrames − 1
  // (1 for one frame); later frames become 0, and all of them when validFrames ≤ 0.
  static void normalizePerFeature(std::span<float> flat, std::int64_t nMels, std::int64_t validFrames);

 private:
  std::unique_ptr<AudioMelSpectrogram> mel_;
  std::int64_t nMels_;
  std::int64_t windowSamples_;
  std::int64_t totalFrames_;
};

}  // namespace tesselaudio
