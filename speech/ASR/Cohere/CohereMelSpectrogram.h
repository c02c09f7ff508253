#pragma once

#include <span>
#include <vector>

namespace tesselaudio {

// The log-mel front end of the Cohere encoder: pre-emphasis, centred frames of nFFT samples every
// hopLength samples under a symmetric Hann window, the magnitude spectrum to a power, a Slaney
// mel filter bank, the natural logarithm, and per-row normalisation over the frames that carry
// audio. Immutable after construction; safe from any thread (each compute uses buffers and an
// FFT of its own).
//
//   CohereMelSpectrogram mel({.winLength = 400, .magPower = 2, .logZeroGuard = 5.96e-8f});
//   auto features = mel.compute(samples);
//   auto padded = CohereMelSpectrogram::padOrTruncate(features.mel, features.validFrames, 3500);
class CohereMelSpectrogram {
 public:
  struct Config {
    int sampleRate = 16000;
    int winLength = 400;
    int hopLength = 160;
    int nMels = 128;
    float fMin = 0.0f;
    float fMax = 8000.0f;
    float preemph = 0.97f;
    float magPower = 2.0f;
    float logZeroGuard = 5.960464478e-8f;
    float cmvnEpsilon = 1e-5f;

    bool operator==(const Config&) const = default;
  };

  struct Output {
    // nMels rows (lowest mel bin first) of one value per frame.
    std::vector<std::vector<float>> mel;
    // The leading frames that carry audio; later frames hold 0.
    int validFrames = 0;
  };

  struct Padded {
    std::vector<std::vector<float>> mel;
    // The valid frames among the fixed ones.
    int featureLength = 0;
  };

  // Builds the window and the filter bank. nFFT is the smallest power of two not below winLength
  // (1 for a winLength below 2).
  // Throws platform::InvalidArgumentError naming the parameter for hopLength < 1, winLength < 0
  // or nMels < 0.
  explicit CohereMelSpectrogram(const Config& config);

  const Config& config() const { return config_; }
  int nFFT() const { return nFFT_; }
  // The Hann window of winLength values centred in nFFT values (the extra zero on the right).
  const std::vector<float>& paddedWindow() const { return paddedWindow_; }
  // nMels rows of nFFT / 2 + 1 weights.
  const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

  // The normalised log-mel features of `audio`: samples / hopLength + 1 frames for an even nFFT,
  // of which samples / hopLength are valid. Never fails.
  Output compute(std::span<const float> audio) const;

  // max(samples, 0) / hopLength.
  int validFrameCount(long long samples) const;

  // Every row brought to exactly `fixedFrames` values (cut, or padded with zeros), with
  // featureLength = min(validFrames, fixedFrames); no rows give featureLength 0.
  static Padded padOrTruncate(std::vector<std::vector<float>> mel, int validFrames, int fixedFrames);

 private:
  // The first and one-past-last bin with a non-zero weight, per row.
  struct Band {
    int first = 0;
    int last = 0;
  };

  std::vector<float> preemphasised(std::span<const float> audio) const;
  void normalise(std::vector<std::vector<float>>& mel, int validFrames) const;

  // Constant after construction.
  Config config_;
  int nFFT_ = 1;
  std::vector<float> paddedWindow_;
  std::vector<std::vector<float>> melFilter_;
  std::vector<Band> bands_;
};

}  // namespace tesselaudio
