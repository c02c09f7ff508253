/*
 * Checks two static helpers of ZeroVoteReembedder. detectRuns finds stretches of frames whose
 * speaker count is 1 and whose activation sums are all zero, and keeps only those that last at
 * least a minimum time. assignment scores an embedding against every centroid and picks the best
 * one. The Frames helper starts with every frame qualifying, so each test marks only the frames
 * that break a run.
 */
#include "speech/Diarizer/Offline/Reconstruction/ZeroVoteReembedder.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tesselaudio {
namespace {

using ZeroVoteReembedder::FrameRange;

constexpr double kReembedderNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kReembedderInfinity = std::numeric_limits<double>::infinity();

// `frames` frames of speaker count 1 and two zero activation sums.
struct Frames {
  // Every frame starts as a candidate: count 1 and both sums zero.
  explicit Frames(std::size_t frames) : counts(frames, 1), sums(frames, std::vector<double>(2, 0.0)) {}

  // With the defaults a run needs 0.4 / 0.016 = 25 frames.
  std::vector<FrameRange> runs(double frameDuration = 0.016, double minimum = 0.4) const {
    return ZeroVoteReembedder::detectRuns(counts, sums, frameDuration, minimum);
  }

  std::vector<std::int64_t> counts;
  std::vector<std::vector<double>> sums;
};

TEST(ZeroVoteReembedderTest, RunsLastAtLeastTheMinimum) {
  Frames frames(100);
  // Voted or silent frames end a run: [0, 10) is too short, [11, 36) is 25 frames (0.4 s),
  // [37, 61) only 24.
  frames.sums[10][1] = 0.5;
  frames.counts[36] = 2;
  frames.counts[61] = 0;
  frames.sums[62][0] = 0.1;
  // [0, 10) is 10 frames, 0.16 s, and drops out; [63, 100) is 37 frames, about 0.59 s, and a run
  // that reaches the last frame closes at the end.
  EXPECT_EQ(frames.runs(), (std::vector<FrameRange>{{11, 36}, {63, 100}}));

  // The same over one array of two sums per frame.
  std::vector<double> flat;
  for (const auto& row : frames.sums) flat.insert(flat.end(), row.begin(), row.end());
  // The flat overload takes the number of sums per frame as its third argument, here 2, and must
  // give the same runs.
  EXPECT_EQ(ZeroVoteReembedder::detectRuns(frames.counts, flat, 2, 0.016, 0.4), frames.runs());
  // With zero sums per frame there are no runs.
  EXPECT_TRUE(ZeroVoteReembedder::detectRuns(frames.counts, flat, 0, 0.016, 0.4).empty());
}

TEST(ZeroVoteReembedderTest, RunsStopAtTheShorterInput) {
  Frames frames(100);
  // The scan covers only as many frames as the shorter of counts and sums holds.
  frames.sums.resize(50);
  EXPECT_EQ(frames.runs(), (std::vector<FrameRange>{{0, 50}}));
  frames.counts.resize(30);
  EXPECT_EQ(frames.runs(), (std::vector<FrameRange>{{0, 30}}));
}

TEST(ZeroVoteReembedderTest, NoRunsWithoutAPositiveFrameDuration) {
  const Frames frames(100);
  // Zero, negative and NaN durations give no runs even though all 100 frames qualify.
  for (const double duration : {0.0, -0.016, kReembedderNaN}) {
    SCOPED_TRACE(duration);
    EXPECT_TRUE(frames.runs(duration).empty());
  }
}

TEST(ZeroVoteReembedderTest, AssignmentTakesTheFirstMostSimilarCentroid) {
  const std::vector<std::vector<double>> centroids = {{1, 0}, {0, 1}, {0, 1}};
  // The similarities are cosines: (0, 3) against (1, 0) gives 0 and against (0, 1) gives 1. The
  // two equal centroids tie, and the lower index, 1, wins.
  const auto assigned = ZeroVoteReembedder::assignment({0, 3}, centroids);
  ASSERT_TRUE(assigned);
  EXPECT_EQ(assigned->clusterIndex, 1);
  EXPECT_EQ(assigned->similarities, (std::vector<double>{0, 1, 1}));

  // (1, 1) has cosine √0.5 with every centroid, so the three-way tie goes to index 0.
  const auto tie = ZeroVoteReembedder::assignment({1, 1}, centroids);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->clusterIndex, 0);
  EXPECT_NEAR(tie->similarities[0], std::sqrt(0.5), 1e-12);
}

TEST(ZeroVoteReembedderTest, AssignmentRefusesWhatCannotBeCompared) {
  struct Case {
    const char* name;
    std::vector<double> embedding;
    std::vector<std::vector<double>> centroids;
  };
  const Case cases[] = {
      {"emptyEmbedding", {}, {{1, 0}}},
      {"noCentroids", {1, 0}, {}},
      {"notANumber", {kReembedderNaN, 1}, {{1, 0}}},
      {"infinite", {kReembedderInfinity, 1}, {{1, 0}}},
      {"otherLength", {1, 0}, {{1, 0}, {1, 0, 0}}},
      {"zeroCentroid", {1, 0}, {{1, 0}, {0, 0}}},
      {"zeroEmbedding", {0, 0}, {{1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A single bad centroid, as in otherLength or zeroCentroid, refuses the whole call even when
    // another centroid would compare.
    EXPECT_FALSE(ZeroVoteReembedder::assignment(c.embedding, c.centroids));
  }
}

}  // namespace
}  // namespace tesselaudio
