#pragma once

#include <vector>

#include "speech/ASR/LFM3Audio/LFM3AudioChunk.h"

// How a feed of the LFM3 audio backbone is cut into calls. Stateless; safe from any thread.
namespace tesselaudio::LFM3AudioPrefill {

// The calls for `n` rows from `startSlot`: the largest of `buckets` first, then single rows; or,
// when `padFirst` is set and the feed starts at slot 0, one call padded in front so that the rest
// runs in calls of the largest bucket. Empty when there are no buckets or n ≤ 0.
std::vector<LFM3AudioChunk> plan(int n, const std::vector<int>& buckets, bool padFirst, int startSlot);

}  // namespace tesselaudio::LFM3AudioPrefill
