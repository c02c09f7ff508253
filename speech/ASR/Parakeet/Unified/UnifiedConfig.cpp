/*
 * Builds unified configurations and derives their context-suffix string, streaming window size and
 * latency from the frame counts, using plain integer arithmetic on the stored fields.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"

#include <cassert>

#include <fmt/format.h>

namespace tesselaudio {

// In these initialisers `family` and `blankIdx` name the parameters, so a missing blank comes from
// the family passed in, not from the default member.
UnifiedConfig::UnifiedConfig(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames,
                             std::int64_t sampleRate, std::int64_t frameSamples, std::int64_t melFeatures,
                             std::int64_t decoderLayers, std::int64_t decoderHidden,
                             std::optional<std::int64_t> blankIdx, std::int64_t maxSymbolsPerFrame,
                             bool seamTimingRealignment, UnifiedModelFamily family)
    : family(family),
      leftFrames(leftFrames),
      chunkFrames(chunkFrames),
      rightFrames(rightFrames),
      sampleRate(sampleRate),
      frameSamples(frameSamples),
      melFeatures(melFeatures),
      decoderLayers(decoderLayers),
      decoderHidden(decoderHidden),
      blankIdx(blankIdx.value_or(family.blankIdx())),
      maxSymbolsPerFrame(maxSymbolsPerFrame),
      seamTimingRealignment(seamTimingRealignment) {}

std::string UnifiedConfig::contextSuffix() const {
  return fmt::format("{}_{}_{}", leftFrames, chunkFrames, rightFrames);
}

// With the defaults this is (70 + 13 + 13) × 1,280 = 122,880 samples.
std::int64_t UnifiedConfig::windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }

std::int64_t UnifiedConfig::latencyMs() const {
  assert(sampleRate != 0);
  // Multiplying before dividing keeps precision: with the defaults, 26 × 1,280 × 1,000 ÷ 16,000 =
  // 2,080 ms.
  return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate;
}

}  // namespace tesselaudio
