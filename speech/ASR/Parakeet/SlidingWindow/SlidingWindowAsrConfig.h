#pragma once

#include <cstdint>
#include <optional>

#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtConfig.h"
#include "speech/Shared/Language.h"

namespace tesselaudio {

// Window geometry, confirmation rule and decoder settings of the sliding-window streaming
// recogniser. A value. Seconds become samples at the fixed rate of 16,000 Hz, each duration
// truncated toward zero on its own; a window is left context + centre (chunk) + right context and
// may hold at most 240,000 samples (15 s), the Parakeet encoder's input.
//
//   auto config = SlidingWindowAsrConfig::custom(5.0, 0.8).applying(std::optional(Language::english));
//   config.validate();  // throws SlidingWindowAsrError::invalidConfiguration
struct SlidingWindowAsrConfig {
  static constexpr int64_t kSampleRate = 16000;
  static constexpr int64_t kMaxWindowSamples = 240000;

  // Length of each window's centre; the window start advances by this much per step.
  double chunkSeconds = 11.0;
  // Carried and exposed; the window schedule does not read it.
  double hypothesisChunkSeconds = 2.0;
  // Audio before the centre that each window also holds.
  double leftContextSeconds = 2.0;
  // Audio after the centre; a window is decoded once it has arrived.
  double rightContextSeconds = 2.0;
  // Seconds of audio received in total before a window's text may be confirmed.
  double minContextForConfirmation = 10.0;
  // Lowest window confidence at which its text may be confirmed.
  double confirmationThreshold = 0.85;
  // Decoding settings; none means TdtConfig's defaults.
  std::optional<TdtConfig> tdtConfig;
  // Language hint passed to the decoder with every window.
  std::optional<Language> language;

  // The preset default_().
  SlidingWindowAsrConfig() = default;
  // Stores the eight values unchanged.
  SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                         double rightContextSeconds, double minContextForConfirmation, double confirmationThreshold,
                         std::optional<TdtConfig> tdtConfig, std::optional<Language> language);

  // Presets, built once on first use: 11 s centres with 2 s of context each side; default_()
  // confirms at 0.85 with 2 s hypothesis chunks, streaming() at 0.8 with 1 s.
  static const SlidingWindowAsrConfig& default_();
  static const SlidingWindowAsrConfig& streaming();

  // A centre of `chunkDuration` seconds, 2 s of context each side, 10 s of context before
  // confirming, hypothesis chunks of min(chunkDuration x 0.5, 1.0) (1.0 when that is not a number).
  static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

  // Copies with one field replaced (also by none); the receiver is unchanged.
  SlidingWindowAsrConfig applying(std::optional<TdtConfig> tdtConfig) const;
  SlidingWindowAsrConfig applying(std::optional<Language> language) const;

  // Samples of each duration; a duration that is not finite or whose sample count does not fit
  // 64 bits gives none.
  static std::optional<int64_t> samples(double seconds);
  int64_t leftContextSamples() const;
  int64_t chunkSamples() const;
  int64_t rightContextSamples() const;

  // The most samples one window can hold: left + chunk + right. Saturates at the largest int64_t
  // when a term does not convert or the sum does not fit.
  int64_t windowSamples() const;

  // Throws SlidingWindowAsrError::invalidConfiguration for a window above 240,000 samples, for a
  // duration that is negative, not finite or beyond 64-bit sample counts, and for a centre
  // shorter than one sample (the schedule could not advance).
  void validate() const;

  // ASRConfig's defaults with tdtConfig (or TdtConfig's defaults) in place.
  ASRConfig asrConfig() const;

  bool operator==(const SlidingWindowAsrConfig&) const = default;
};

}  // namespace tesselaudio
