/*
 * Derives the offline recogniser's window, overlap and stride in samples from a UnifiedConfig's
 * sample rate and frame size. It then lays window starts over a recording so that consecutive
 * windows share the overlap and the last one reaches the end.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedBatchLayout.h"

#include <algorithm>
#include <cassert>

namespace tesselaudio {
namespace {

constexpr std::int64_t kWindowSeconds = 15;
constexpr std::int64_t kOverlapSeconds = 2;

}  // namespace

std::int64_t UnifiedBatchLayout::windowSamples() const {
  assert(config.frameSamples > 0);
  return config.frameSamples * ((config.sampleRate * kWindowSeconds) / config.frameSamples);
}

std::int64_t UnifiedBatchLayout::overlapSamples() const {
  const std::int64_t wanted = std::min(windowSamples() / 2, kOverlapSeconds * config.sampleRate);
  return config.frameSamples * (wanted / config.frameSamples);
}

std::int64_t UnifiedBatchLayout::strideSamples() const { return windowSamples() - overlapSamples(); }

std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
  if (totalSamples < 1) return {};
  const std::int64_t stride = strideSamples();
  assert(stride > 0);
  std::vector<std::int64_t> starts{0};
  if (stride >= totalSamples) return starts;
  const std::int64_t overlap = overlapSamples();
  for (std::int64_t start = stride; start < totalSamples; start += stride) {
    // For 500,000 samples, 207,360 and 414,720 are kept because each plus 32,000 stays below the
    // count, and 622,080 ends the loop. For 230,000, the start 207,360 is dropped because the
    // first window already covers everything.
    if (start + overlap < totalSamples) starts.push_back(start);
  }
  return starts;
}

}  // namespace tesselaudio
