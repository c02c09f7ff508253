#pragma once

#include <cstdint>
#include <optional>

#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"

namespace tesselaudio {

// Plans the windows of the unified streaming recogniser over a growing stream. Each window spans
// leftFrames + chunkFrames + rightFrames frames and ends chunkFrames later than the one before;
// the first ends after chunkFrames + rightFrames. When the stream is finished, one last window
// reaches its end with no look-ahead. A plain value; not thread-safe.
//
//   UnifiedStreamingWindower windower(config);
//   while (auto plan = windower.nextWindow(totalSamples, false)) decode(*plan);
struct UnifiedStreamingWindower {
  struct Plan {
    std::int64_t startSample = 0;  // global, a multiple of frameSamples
    std::int64_t endSample = 0;    // global, exclusive
    std::int64_t startFrame = 0;   // startSample ÷ frameSamples
    // Look-ahead frames at the window's end that a later window decodes; 0 for the last window.
    std::int64_t rightContextFrames = 0;

    bool operator==(const Plan&) const = default;
  };

  explicit UnifiedStreamingWindower(UnifiedConfig config) : config(std::move(config)) {}

  // The next window of a stream of `totalSamples` samples so far, or none when the audio does not
  // reach it yet (or, with `isFinal`, once the window reaching the end has been planned).
  // REQUIRES: frameSamples > 0.
  std::optional<Plan> nextWindow(std::int64_t totalSamples, bool isFinal);

  UnifiedConfig config;
  std::int64_t consumedSamples = 0;  // global end of the last planned window
  std::int64_t decodedFrames = 0;    // global frames decoded so far (the recogniser advances it)
  bool finalFlushEmitted = false;
};

}  // namespace tesselaudio
