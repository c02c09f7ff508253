/*
 * Turns second-based window settings into 16 kHz sample counts and checks them. samples() is the
 * single conversion: it truncates toward zero and reports none when a count cannot fit an int64_t.
 * The per-field getters and windowSamples() turn that none, or an overflowing sum, into the
 * largest int64_t. validate() checks each duration, then the centre length, then the window total,
 * so a saturated count ends in an error there. The presets and custom() only store values; nothing
 * is checked until validate() is called.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/text/DoubleText.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"

namespace tesselaudio {
namespace {

// The largest int64_t. It is returned for a count that does not convert or a sum that overflows,
// so such a window always fails the kMaxWindowSamples check in validate().
constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max();

int64_t samplesOrSaturated(double seconds) { return SlidingWindowAsrConfig::samples(seconds).value_or(kSaturated); }

// Negative, non-finite and out-of-range durations, in field order.
void validateDuration(const char* field, double seconds) {
  // The convertibility check comes first, so -1e300 s reports "cannot be counted" (its product,
  // about -1.6e304, is below -2^63) rather than "must not be negative".
  if (!std::isfinite(seconds) || !SlidingWindowAsrConfig::samples(seconds)) {
    throw SlidingWindowAsrError::invalidConfiguration(
        fmt::format("{} = {}s cannot be counted in samples at 16 kHz", field, platform::text::shortestDouble(seconds)));
  }
  if (seconds < 0) {
    throw SlidingWindowAsrError::invalidConfiguration(
        fmt::format("{} = {}s must not be negative", field, platform::text::shortestDouble(seconds)));
  }
}

}  // namespace

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                                               double leftContextSeconds, double rightContextSeconds,
                                               double minContextForConfirmation, double confirmationThreshold,
                                               std::optional<TdtConfig> tdtConfig, std::optional<Language> language)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold),
      tdtConfig(std::move(tdtConfig)),
      language(language) {}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::default_() {
  static const SlidingWindowAsrConfig preset(11.0, 2.0, 2.0, 2.0, 10.0, 0.85, std::nullopt, std::nullopt);
  return preset;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
  static const SlidingWindowAsrConfig preset(11.0, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt, std::nullopt);
  return preset;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  const double half = chunkDuration * 0.5;
  // std::min(NaN, 1.0) yields NaN, because 1.0 < NaN is false, so NaN is caught first. Examples:
  // 5.0 halves to 2.5 and is capped at 1.0; 1.5 gives 0.75.
  const double hypothesis = std::isnan(half) ? 1.0 : std::min(half, 1.0);
  return SlidingWindowAsrConfig(chunkDuration, hypothesis, 2.0, 2.0, 10.0, confirmationThreshold, std::nullopt,
                                std::nullopt);
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<TdtConfig> tdtConfig) const {
  SlidingWindowAsrConfig copy = *this;
  copy.tdtConfig = std::move(tdtConfig);
  return copy;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> language) const {
  SlidingWindowAsrConfig copy = *this;
  copy.language = language;
  return copy;
}

std::optional<int64_t> SlidingWindowAsrConfig::samples(double seconds) {
  // Truncation toward zero: 0.00005 s × 16000 = 0.8 gives 0 samples, and -0.00005 s also gives 0.
  const double product = std::trunc(seconds * static_cast<double>(kSampleRate));
  // 2^63 is the first double beyond int64_t; -2^63 itself still fits.
  constexpr double kLimit = 9223372036854775808.0;
  // A product of exactly -2^63 is kept (hence the strict <). Anything at or above 2^63, or NaN, or
  // infinite gives none.
  if (!std::isfinite(product) || product >= kLimit || product < -kLimit) return std::nullopt;
  return static_cast<int64_t>(product);
}

int64_t SlidingWindowAsrConfig::leftContextSamples() const { return samplesOrSaturated(leftContextSeconds); }
int64_t SlidingWindowAsrConfig::chunkSamples() const { return samplesOrSaturated(chunkSeconds); }
int64_t SlidingWindowAsrConfig::rightContextSamples() const { return samplesOrSaturated(rightContextSeconds); }

int64_t SlidingWindowAsrConfig::windowSamples() const {
  // Each duration is truncated on its own before summing, so the window can be shorter than the
  // summed seconds would give.
  const auto left = samples(leftContextSeconds), chunk = samples(chunkSeconds), right = samples(rightContextSeconds);
  if (!left || !chunk || !right) return kSaturated;
  int64_t sum = 0;
  if (__builtin_add_overflow(*left, *chunk, &sum) || __builtin_add_overflow(sum, *right, &sum)) return kSaturated;
  return sum;
}

void SlidingWindowAsrConfig::validate() const {
  validateDuration("leftContextSeconds", leftContextSeconds);
  validateDuration("chunkSeconds", chunkSeconds);
  validateDuration("rightContextSeconds", rightContextSeconds);
  // Catches a zero centre, or one under 1/16000 s (for example 0.00005 s, which becomes 0
  // samples).
  if (chunkSamples() < 1) {
    throw SlidingWindowAsrError::invalidConfiguration(fmt::format(
        "chunkSeconds = {}s is shorter than one sample at 16 kHz", platform::text::shortestDouble(chunkSeconds)));
  }
  const int64_t window = windowSamples();
  // The presets' 2 + 11 + 2 s makes exactly 240,000 samples and passes. Only the three window
  // durations are checked here.
  if (window > kMaxWindowSamples) {
    throw SlidingWindowAsrError::invalidConfiguration(fmt::format(
        "leftContextSeconds + chunkSeconds + rightContextSeconds = {}s ({} samples) exceeds the model's maximum "
        "input of {}s ({} samples at 16 kHz)",
        platform::text::shortestDouble(leftContextSeconds + chunkSeconds + rightContextSeconds), window,
        platform::text::shortestDouble(15.0), kMaxWindowSamples));
  }
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
  // Only tdtConfig is replaced; every other field keeps ASRConfig's default.
  ASRConfig config = ASRConfig::default_();
  config.tdtConfig = tdtConfig.value_or(TdtConfig::default_());
  return config;
}

}  // namespace tesselaudio
