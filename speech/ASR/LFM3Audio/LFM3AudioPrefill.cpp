/*
 * Cuts a feed of n rows into backbone calls using the pack's prefill buckets. Each chunk is built
 * as {start slot, rows, padding}, and the chunks' slots run on without gaps.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioPrefill.h"

#include <algorithm>
#include <functional>

namespace tesselaudio::LFM3AudioPrefill {

namespace {

// Sorting in descending order first lets unique, which removes only adjacent repeats, drop every
// duplicate.
std::vector<int> largestFirst(std::vector<int> buckets) {
  std::sort(buckets.begin(), buckets.end(), std::greater<>());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  // A bucket of no rows would never advance.
  buckets.erase(std::remove_if(buckets.begin(), buckets.end(), [](int size) { return size <= 0; }), buckets.end());
  return buckets;
}

}  // namespace

std::vector<LFM3AudioChunk> plan(int n, const std::vector<int>& buckets, bool padFirst, int startSlot) {
  const auto sizes = largestFirst(buckets);
  std::vector<LFM3AudioChunk> chunks;
  if (sizes.empty() || n <= 0) return chunks;
  int slot = startSlot;
  // Example: n = 100 with buckets {16, 64} leaves rest 36. The smallest bucket of at least 36 is
  // 64, so the chunks are {0, 64, 28} then {64, 64, 0}.
  if (padFirst && startSlot == 0) {
    const int largest = sizes.front();
    const int rest = n % largest;
    if (rest > 0) {
      const int pad = *std::find_if(sizes.rbegin(), sizes.rend(), [&](int size) { return size >= rest; });
      chunks.push_back({0, pad, pad - rest});
      slot = pad;
    }
    for (int i = 0; i < n / largest; ++i, slot += largest) chunks.push_back({slot, largest, 0});
    return chunks;
  }
  int remaining = n;
  // Greedy fill: n = 21 with buckets {16, 4} gives one call of 16, one of 4, then one single row.
  for (int size : sizes)
    for (; remaining >= size; remaining -= size, slot += size) chunks.push_back({slot, size, 0});
  for (; remaining > 0; --remaining, ++slot) chunks.push_back({slot, 1, 0});
  return chunks;
}

}  // namespace tesselaudio::LFM3AudioPrefill
