/*
 * Plans the next streaming window. The first window ends chunkFrames + rightFrames frames in; each
 * later one ends chunkFrames after the previous end. The start lies windowSamples before the end,
 * clamped at 0 and rounded up to a frame boundary. With isFinal, a short tail (or a repeat of the
 * last end to flush its look-ahead) becomes the last window.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedStreamingWindower.h"

#include <algorithm>

namespace tesselaudio {

std::optional<UnifiedStreamingWindower::Plan> UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples,
                                                                                   bool isFinal) {
  // After the last window every call returns none.
  if (finalFlushEmitted) return std::nullopt;
  const std::int64_t frame = config.frameSamples;
  const std::int64_t target = consumedSamples == 0 ? (config.chunkFrames + config.rightFrames) * frame
                                                   : consumedSamples + config.chunkFrames * frame;
  std::int64_t end = 0;
  if (totalSamples >= target) {
    end = target;
  } else if (!isFinal) {
    return std::nullopt;
  } else if (consumedSamples < totalSamples || (consumedSamples == totalSamples && totalSamples >= 1)) {
    // The tail, or a window that flushes the look-ahead frames of the last one.
    end = totalSamples;
  } else {
    return std::nullopt;
  }
  const bool last = isFinal && end >= totalSamples;
  if (last) finalFlushEmitted = true;
  std::int64_t start = std::max<std::int64_t>(0, end - config.windowSamples());
  // Rounds up to a frame boundary. For example, with frameSamples 10, windowSamples 45 and end
  // 100, start is 55, rounded to 60, giving startFrame 6.
  start = (start + frame - 1) / frame * frame;
  consumedSamples = end;
  return Plan{start, end, start / frame, last ? 0 : config.rightFrames};
}

}  // namespace tesselaudio
