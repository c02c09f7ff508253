#pragma once

#include <cstdint>

#include "speech/Shared/ModelNames.h"

namespace tesselaudio {

// The configuration of the offline Sortformer diarizer: which weights to fetch, the fixed
// geometry of the model's window and front end, and how many output frames consecutive windows
// share. The geometry fields describe the published model and are not meant to be changed. A
// plain value; safe to copy and to read from any thread.
//
//   OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1();
//   config.overlapOutputFrames = 150;  // more overlap: steadier speaker numbering, more windows
struct OfflineSortformerConfig {
  explicit OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision,
                                   std::int64_t overlapOutputFrames = 100);

  ModelNames::Sortformer::ModelPrecision precision;
  std::int64_t windowOutputFrames = 384;
  // Mel frames per output frame.
  std::int64_t subsamplingFactor = 8;
  std::int64_t numSpeakers = 4;
  std::int64_t melFeatures = 128;
  std::int64_t sampleRate = 16000;
  std::int64_t melWindow = 400;
  std::int64_t melStride = 160;
  // Output frames shared by consecutive windows; 0 or less tiles the recording without overlap,
  // windowOutputFrames or more counts as windowOutputFrames − 1.
  std::int64_t overlapOutputFrames = 100;

  // subsamplingFactor × melStride ÷ sampleRate in single precision: 0.08 s.
  float frameDurationSeconds() const;
  // windowOutputFrames × subsamplingFactor: 3072.
  std::int64_t windowMelFrames() const;

  // fp16 weights, 100 frames of overlap. Built once on first use.
  static const OfflineSortformerConfig& offlineV2_1();

  bool operator==(const OfflineSortformerConfig&) const = default;
};

}  // namespace tesselaudio
