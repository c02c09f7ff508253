#include "speech/ASR/Parakeet/Unified/UnifiedStreamingWindower.h"

#include <vector>

#include <gtest/gtest.h>

namespace tesselaudio {
namespace {

using Plan = UnifiedStreamingWindower::Plan;

// Plans every window a stream of `total` samples gives, first while it grows, then finished.
std::vector<Plan> allPlans(UnifiedStreamingWindower& windower, std::int64_t total) {
  std::vector<Plan> plans;
  while (auto plan = windower.nextWindow(total, false)) plans.push_back(*plan);
  while (auto plan = windower.nextWindow(total, true)) plans.push_back(*plan);
  return plans;
}

TEST(UnifiedStreamingWindowerTest, TheRealGeometryMovesByOneChunk) {
  UnifiedStreamingWindower windower{UnifiedConfig()};

  const auto plans = allPlans(windower, 200000);

  ASSERT_GE(plans.size(), 3u);
  EXPECT_EQ(plans[0], (Plan{0, 33280, 0, 13}));
  EXPECT_EQ(plans[1], (Plan{0, 49920, 0, 13}));
  for (std::size_t i = 1; i + 1 < plans.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plans[i].endSample - plans[i - 1].endSample, 16640);
    EXPECT_EQ(plans[i].endSample - plans[i].startSample, std::min<std::int64_t>(plans[i].endSample, 122880));
  }
  // 200,000 − 122,880 = 77,120 is not a frame boundary: the window starts at the next one.
  EXPECT_EQ(plans.back(), (Plan{78080, 200000, 61, 0}));
  EXPECT_TRUE(windower.finalFlushEmitted);
  EXPECT_FALSE(windower.nextWindow(400000, true));
  EXPECT_FALSE(windower.nextWindow(400000, false));
}

TEST(UnifiedStreamingWindowerTest, FinishedStreams) {
  // Tiny geometry: L 4, C 2, R 2, S 10 → span 80, first window ends at 40, then every 20.
  const UnifiedConfig config(4, 2, 2, 16000, 10, 128, 2, 640, std::nullopt, 10, true,
                             UnifiedModelFamily::parakeetEnglish());
  struct Case {
    const char* name;
    std::int64_t total;
    std::vector<Plan> growing;   // planned while the stream grows
    std::vector<Plan> finished;  // planned once it is finished
  };
  const Case cases[] = {
      {"noAudio", 0, {}, {}},
      {"shorterThanTheFirstWindow", 35, {}, {{0, 35, 0, 0}}},
      {"oneSample", 1, {}, {{0, 1, 0, 0}}},
      // Ends with a regular window: one more window flushes that window's look-ahead frames.
      {"endsAtARegularWindow", 60, {{0, 40, 0, 2}, {0, 60, 0, 2}}, {{0, 60, 0, 0}}},
      {"tailAfterTheLastRegularWindow", 105,
       {{0, 40, 0, 2}, {0, 60, 0, 2}, {0, 80, 0, 2}, {20, 100, 2, 2}},
       {{30, 105, 3, 0}}},
      {"startRoundedUpToAFrame", 87, {{0, 40, 0, 2}, {0, 60, 0, 2}, {0, 80, 0, 2}}, {{10, 87, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnifiedStreamingWindower windower{config};
    std::vector<Plan> growing;
    while (auto plan = windower.nextWindow(c.total, false)) growing.push_back(*plan);
    std::vector<Plan> finished;
    while (auto plan = windower.nextWindow(c.total, true)) finished.push_back(*plan);
    EXPECT_EQ(growing, c.growing);
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(windower.finalFlushEmitted, c.total > 0);
    EXPECT_EQ(windower.consumedSamples, c.total);
  }
}

TEST(UnifiedStreamingWindowerTest, AGrowingStreamWaitsForAWholeChunk) {
  const UnifiedConfig config(4, 2, 2, 16000, 10, 128, 2, 640, std::nullopt, 10, true,
                             UnifiedModelFamily::parakeetEnglish());
  UnifiedStreamingWindower windower{config};
  EXPECT_FALSE(windower.nextWindow(39, false));
  EXPECT_EQ(windower.nextWindow(59, false), (Plan{0, 40, 0, 2}));
  EXPECT_FALSE(windower.nextWindow(59, false));
  EXPECT_EQ(windower.nextWindow(60, false), (Plan{0, 60, 0, 2}));
  EXPECT_EQ(windower.consumedSamples, 60);
  EXPECT_EQ(windower.decodedFrames, 0);
}

}  // namespace
}  // namespace tesselaudio
