#include "speech/Diarizer/Sortformer/SortformerSpeakerStitcher.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tesselaudio {
namespace {

using Mapping = std::vector<std::int64_t>;

// Two speakers taking turns over four frames, slots 2 and 3 silent.
const std::vector<float> kTurns = {0.9f, 0.1f, 0, 0,  0.8f, 0.0f, 0, 0,  0.1f, 0.9f, 0, 0,  0.0f, 0.7f, 0, 0};
// The same turns as a window that numbers the two speakers the other way round.
const std::vector<float> kTurnsSwapped = {0.1f, 0.9f, 0, 0,  0.0f, 0.8f, 0, 0,  0.9f, 0.1f, 0, 0,  0.7f, 0.0f, 0, 0};

TEST(SortformerSpeakerStitcherTest, Alignment) {
  // One frame whose co-activity is 1 for every pair: all 24 mappings score 1.
  const std::vector<float> flat = {1, 1, 1, 1};
  // Global 0 is window 0 and global 1 window 3; globals 2 and 3 fit windows 1 and 2 equally. Of the
  // two best permutations (global slot → window slot) [0, 3, 2, 1] is visited before [0, 3, 1, 2],
  // though it sorts after it.
  const std::vector<float> tiedGlobal = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1};
  const std::vector<float> tiedWindow = {1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0};
  struct Case {
    const char* name;
    std::vector<float> global;
    std::vector<float> window;
    std::int64_t frames;
    std::int64_t numSpeakers;
    Mapping expected;
  };
  const Case cases[] = {
      {"identical sequences", kTurns, kTurns, 4, 4, {0, 1, 2, 3}},
      {"slots 0 and 1 exchanged", kTurns, kTurnsSwapped, 4, 4, {1, 0, 2, 3}},
      {"all-zero overlap", std::vector<float>(16, 0), kTurnsSwapped, 4, 4, {0, 1, 2, 3}},
      {"no frames", kTurns, kTurnsSwapped, 0, 4, {0, 1, 2, 3}},
      {"negative frames", kTurns, kTurnsSwapped, -1, 4, {0, 1, 2, 3}},
      {"global shorter than frames x n", {kTurns.begin(), kTurns.end() - 1}, kTurnsSwapped, 4, 4, {0, 1, 2, 3}},
      {"window shorter than frames x n", kTurns, {kTurnsSwapped.begin(), kTurnsSwapped.end() - 1}, 4, 4, {0, 1, 2, 3}},
      {"no speakers", kTurns, kTurnsSwapped, 4, 0, {}},
      {"longer arrays use the first frames", kTurns, kTurnsSwapped, 2, 4, {1, 0, 2, 3}},
      {"every mapping ties: the identity", flat, flat, 1, 4, {0, 1, 2, 3}},
      {"equal best scores: the first visited", tiedGlobal, tiedWindow, 3, 4, {0, 3, 2, 1}},
      {"three slots rotated", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 1, 1, 0, 0}, 3, 3, {2, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(c.global, c.window, c.frames, c.numSpeakers), c.expected);
  }
}

TEST(SortformerSpeakerStitcherTest, PermutationsAreVisitedBySwappingFromTheFront) {
  Mapping order = {0, 1, 2, 3};
  std::vector<Mapping> visited;
  SortformerSpeakerStitcher::detail::permute(order, 0, [&](const Mapping& p) { visited.push_back(p); });
  ASSERT_EQ(visited.size(), 24u);
  const std::vector<Mapping> first = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1},
                                      {0, 3, 2, 1}, {0, 3, 1, 2}, {1, 0, 2, 3}};
  EXPECT_EQ(std::vector<Mapping>(visited.begin(), visited.begin() + 7), first);
  EXPECT_EQ(visited.back(), (Mapping{3, 0, 1, 2}));
  EXPECT_EQ(order, (Mapping{0, 1, 2, 3}));
}

}  // namespace
}  // namespace tesselaudio
