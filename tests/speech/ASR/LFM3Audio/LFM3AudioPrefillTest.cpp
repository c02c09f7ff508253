/*
 * Checks LFM3AudioPrefill::plan, which cuts n rows starting at startSlot into chunks of the given
 * bucket sizes, each chunk given as (slotStart, q, nPad). The table covers padding of the first
 * chunk, leftover rows fed as one-row chunks, and inputs that yield no plan at all.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioPrefill.h"

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace tesselaudio {

// Lets gtest print a chunk as its three numbers when a plan differs.
void PrintTo(const LFM3AudioChunk& chunk, std::ostream* out) {
  *out << "(" << chunk.slotStart << ", " << chunk.q << ", " << chunk.nPad << ")";
}

namespace {

std::vector<LFM3AudioChunk> singles(int first, int end) {
  std::vector<LFM3AudioChunk> chunks;
  for (int slot = first; slot < end; ++slot) chunks.push_back({slot, 1, 0});
  return chunks;
}

std::vector<LFM3AudioChunk> join(std::vector<LFM3AudioChunk> head, const std::vector<LFM3AudioChunk>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(LFM3AudioPrefillTest, PlansCutFeedsIntoBucketCalls) {
  struct Case {
    const char* name;
    int n;
    std::vector<int> buckets;
    bool padFirst;
    int startSlot;
    std::vector<LFM3AudioChunk> plan;
  };
  // Unsorted, with 16 twice. Padded, 150 rows take 64 + 128 slots: the first chunk holds 22 rows
  // and 42 pads, so the remaining 128 rows fill one whole bucket. Unpadded, 150 is 128 + 16 plus
  // six single rows.
  const std::vector<int> buckets = {16, 128, 64, 16};
  const std::vector<Case> cases = {
      {"padded start", 150, buckets, true, 0, {{0, 64, 42}, {64, 128, 0}}},
      {"unpadded", 150, buckets, false, 0, join({{0, 128, 0}, {128, 16, 0}}, singles(144, 150))},
      {"padded, whole buckets", 256, buckets, true, 0, {{0, 128, 0}, {128, 128, 0}}},
      {"padded, short", 10, buckets, true, 0, {{0, 16, 6}}},
      {"never padded after slot 0", 150, buckets, true, 300,
       join({{300, 128, 0}, {428, 16, 0}}, singles(444, 450))},
      {"one token", 1, buckets, false, 200, {{200, 1, 0}}},
      {"no buckets", 5, {}, false, 0, {}},
      {"a bucket of no rows never ends a plan", 20, {0, 16, -4}, false, 0, join({{0, 16, 0}}, singles(16, 20))},
      {"only buckets of no rows", 20, {0}, true, 0, {}},
      {"no rows", 0, buckets, true, 0, {}},
      {"negative rows", -3, buckets, false, 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LFM3AudioPrefill::plan(c.n, c.buckets, c.padFirst, c.startSlot), c.plan);
  }
}

}  // namespace
}  // namespace tesselaudio
