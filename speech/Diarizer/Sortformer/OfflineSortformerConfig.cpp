/*
 * Implements the offline Sortformer configuration: a constructor that sets only the precision and
 * the overlap and leaves the geometry at its defaults, the two derived quantities, and a preset
 * handed out by reference.
 */
#include "speech/Diarizer/Sortformer/OfflineSortformerConfig.h"

namespace tesselaudio {

OfflineSortformerConfig::OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision,
                                                 std::int64_t overlapOutputFrames)
    : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

float OfflineSortformerConfig::frameDurationSeconds() const {
  return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

std::int64_t OfflineSortformerConfig::windowMelFrames() const { return windowOutputFrames * subsamplingFactor; }

const OfflineSortformerConfig& OfflineSortformerConfig::offlineV2_1() {
  // A function-local static, so its construction runs once and is safe when first reached from
  // several threads.
  static const OfflineSortformerConfig preset(ModelNames::Sortformer::ModelPrecision::fp16, 100);
  return preset;
}

}  // namespace tesselaudio
