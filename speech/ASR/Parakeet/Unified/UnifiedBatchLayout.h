#pragma once

#include <cstdint>
#include <vector>

#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"

namespace tesselaudio {

// The fixed window layout of the offline unified recogniser: windows of 15 s shortened to whole
// encoder frames, consecutive ones sharing 2 s (at most half a window, whole frames). With the
// default configuration: windows of 239,360 samples (187 frames), overlap 32,000, stride 207,360.
// The frame counts of the streaming geometry are not used. A value; safe from any thread.
struct UnifiedBatchLayout {
  UnifiedConfig config;

  // frameSamples × ⌊sampleRate × 15 ÷ frameSamples⌋. REQUIRES: frameSamples > 0.
  std::int64_t windowSamples() const;
  // frameSamples × ⌊min(window ÷ 2, 2 × sampleRate) ÷ frameSamples⌋.
  std::int64_t overlapSamples() const;
  // window − overlap.
  std::int64_t strideSamples() const;

  // Where the windows over `totalSamples` samples begin: none for a count below 1; else 0, then
  // k × stride (k = 1, 2, ...) below the count for as long as start + overlap is still below it.
  // Each window covers start ..< min(totalSamples, start + window), and the last reaches the end.
  // REQUIRES: strideSamples() > 0.
  std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;
};

}  // namespace tesselaudio
