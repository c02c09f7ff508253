/*
 * Checks the helpers that turn diarizer probabilities into one speaker per word: downsample
 * averages groups of 10 ms frames into encoder frames, align repeats the last frame or cuts to a
 * wanted count, dropShortSpeakers zeroes speakers active in too few frames, and speakers labels
 * the words. Every matrix is row-major, frames × speakers, indexed t × speakers + speaker. The
 * labelling cases show the same averaging, repeating and cutting at work inside speakers, and each
 * refusal is expected as an ASRError.
 */
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteSpeakers.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/ASRError.h"

namespace tesselaudio {
namespace {

namespace Speakers = NemotronTranscribeLiteSpeakers;

constexpr int kSpeakers = 8;
// Background level for every cell outside a run, below the 0.5 a speaker must exceed in the
// labelling cases.
constexpr float kQuiet = 0.1f;
// NaN compares false with any threshold, so a cell holding it must never count as active.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// `value` for `speaker` in encoder frames [first, end).
struct Run {
  int speaker;
  int first;
  int end;
  float value;
};

// A 10 ms matrix of `tenMsFrames` frames, 8 speakers, quiet but for the runs (given in encoder
// frames of eight 10 ms frames each).
std::vector<float> tenMs(int tenMsFrames, const std::vector<Run>& runs) {
  std::vector<float> matrix(static_cast<std::size_t>(tenMsFrames) * kSpeakers, kQuiet);
  for (const Run& run : runs) {
    // Runs are clipped to the matrix: in tenMs(243, …) a run over encoder frame 30 covers 10 ms
    // frames 240–247 but writes only 240–242.
    for (int t = run.first * 8; t < std::min(run.end * 8, tenMsFrames); ++t) {
      matrix[static_cast<std::size_t>(t * kSpeakers + run.speaker)] = run.value;
    }
  }
  return matrix;
}

// A word a little after the start of encoder frame `frame`.
NemotronTranscribeLiteWord wordAt(int frame) { return {"w" + std::to_string(frame), frame * 0.08 + 0.02, {}}; }

TEST(NemotronTranscribeLiteSpeakersTest, DownsampleAveragesEachGroupOverItsOwnLength) {
  // Two speakers: speaker 0 holds the frame index, speaker 1 ten times it.
  std::vector<float> matrix;
  for (int t = 0; t < 17; ++t) matrix.insert(matrix.end(), {float(t), 10.0f * t});
  // Each group is divided by its own length: frames 0–7 average 3.5, 8–15 average 11.5, and frame
  // 16, alone in the last group, stays 16 rather than 16 / 8.
  EXPECT_EQ(Speakers::downsample(matrix, 17, 2, 8), (std::vector<float>{3.5f, 35.0f, 11.5f, 115.0f, 16.0f, 160.0f}));
  EXPECT_EQ(Speakers::downsample(matrix, 16, 2, 8), (std::vector<float>{3.5f, 35.0f, 11.5f, 115.0f}));
  EXPECT_EQ(Speakers::downsample(matrix, 3, 2, 1), (std::vector<float>{0, 0, 1, 10, 2, 20}));
  EXPECT_TRUE(Speakers::downsample(matrix, 0, 2, 8).empty());
  EXPECT_TRUE(Speakers::downsample({}, 0, 8, 8).empty());
}

TEST(NemotronTranscribeLiteSpeakersTest, DownsampleSumsInSinglePrecision) {
  // In single precision 1 + 1e8 is 1e8, so the group sums to 0; in double it would be 1.
  const std::vector<float> matrix = {1.0f, 1e8f, -1e8f};
  EXPECT_EQ(Speakers::downsample(matrix, 3, 1, 3), std::vector<float>{0.0f});
}

TEST(NemotronTranscribeLiteSpeakersTest, DownsampleRefusesTooFewValues) {
  struct Case {
    const char* name;
    std::size_t values;
    std::int64_t frames;
  };
  // 17 × 8 − 1 values are one short of 17 frames of 8 speakers; max / 4 frames times 8 speakers
  // overflows int64, and the call must throw rather than check against a wrapped product.
  const Case cases[] = {
      {"oneValueShort", 17 * 8 - 1, 17},
      {"noValues", 0, 1},
      {"negativeFrames", 16, -1},
      {"framesOverflowingTheProduct", 16, std::numeric_limits<std::int64_t>::max() / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> matrix(c.values, 0.9f);
    try {
      Speakers::downsample(matrix, c.frames, kSpeakers, 8);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
    }
  }
}

TEST(NemotronTranscribeLiteSpeakersTest, AlignRepeatsOrCuts) {
  struct Case {
    const char* name;
    std::vector<float> matrix;
    std::int64_t to;
    std::vector<float> expected;
  };
  // Width 2 throughout: {1, 2, 3, 4, 5} holds two whole frames, the lone 5 is dropped and {3, 4}
  // is repeated to reach three frames; fewer values than one frame give all zeros.
  const Case cases[] = {
      {"noFrameGivesZeros", {}, 3, {0, 0, 0, 0, 0, 0}},
      {"partialFrameGivesZeros", {7}, 2, {0, 0, 0, 0}},
      {"shorterRepeatsTheLastFrame", {1, 2, 3, 4}, 4, {1, 2, 3, 4, 3, 4, 3, 4}},
      {"equalIsKept", {1, 2, 3, 4}, 2, {1, 2, 3, 4}},
      {"longerKeepsTheFirstFrames", {1, 2, 3, 4, 5, 6}, 2, {1, 2, 3, 4}},
      {"trailingPartialFrameIsIgnored", {1, 2, 3, 4, 5}, 3, {1, 2, 3, 4, 3, 4}},
      {"zeroFramesWanted", {1, 2}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Speakers::align(c.matrix, 2, c.to), c.expected);
  }
}

TEST(NemotronTranscribeLiteSpeakersTest, DropShortSpeakersCountsFramesStrictlyAboveTheThreshold) {
  // Speaker 0 above 0.5 in 24 frames, 1 in 25, 2 at exactly 0.5 throughout, 3 NaN throughout.
  constexpr int kFrames = 40;
  std::vector<float> matrix(kFrames * 4, 0.2f);
  for (int t = 0; t < kFrames; ++t) {
    if (t < 24) matrix[t * 4 + 0] = 0.9f;
    if (t >= 15) matrix[t * 4 + 1] = 0.6f;
    matrix[t * 4 + 2] = 0.5f;
    matrix[t * 4 + 3] = kNaN;
  }
  // Threshold 0.5 over 4 speakers, 25 frames needed: speaker 0 misses by one frame, speaker 1
  // reaches exactly 25 (frames 15–39), and 0.5 itself is not above the threshold.
  const auto clean = Speakers::dropShortSpeakers(matrix, 4, 0.5f, 25);
  ASSERT_EQ(clean.size(), matrix.size());
  for (int t = 0; t < kFrames; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(clean[t * 4 + 0], 0.0f);
    // A kept speaker keeps every value, its 0.2 frames included; only dropped columns become 0.
    EXPECT_EQ(clean[t * 4 + 1], matrix[t * 4 + 1]);
    EXPECT_EQ(clean[t * 4 + 2], 0.0f);
    EXPECT_EQ(clean[t * 4 + 3], 0.0f);
  }
  EXPECT_TRUE(Speakers::dropShortSpeakers({}, 4, 0.5f, 25).empty());
  // Two values make no whole row of four and come back unchanged.
  EXPECT_EQ(Speakers::dropShortSpeakers(std::vector<float>{0.9f, 0.1f}, 4, 0.5f, 25),
            (std::vector<float>{0.9f, 0.1f}));
}

TEST(NemotronTranscribeLiteSpeakersTest, LabelsWords) {
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    std::int64_t diarizerFrames;
    std::int64_t encoderFrames;
    std::vector<NemotronTranscribeLiteWord> words;
    std::vector<int> expected;
  };
  // wordAt(f) starts at f × 0.08 + 0.02 s, inside encoder frame f; 320 ten-millisecond frames are
  // 40 encoder frames, with speaker 2 active in frames 10–39.
  const auto speakerTwoEarly = tenMs(320, {{2, 10, 40, 0.9f}});
  // Speaker 3 ends at frame 29 and speaker 5 starts at frame 33, leaving frames 30–32 between
  // them.
  const auto earlyAndLate = tenMs(800, {{3, 0, 30, 0.9f}, {5, 33, 63, 0.9f}});
  // Word frame 31 lies two frames from both runs and takes the earlier; frame 32 is one from
  // speaker 5 and three from speaker 3. A run ending at frame 29 still reaches a word at frame 41,
  // twelve away, but not 42; a word with no candidate takes the previous word's speaker, or 0 when
  // it comes first.
  const Case cases[] = {
      {"zeroDiarizerFramesLabelEveryWordZero", {}, 0, 50, {wordAt(0), wordAt(20), wordAt(49)}, {0, 0, 0}},
      {"wordAtTheLastFrame", speakerTwoEarly, 320, 40, {wordAt(39)}, {2}},
      {"wordAfterTheLastFrame", speakerTwoEarly, 320, 40, {{"late", 100.0, {}}, {"end", 40 * 0.08, {}}}, {2, 2}},
      {"earlierFrameBeforeLaterAtEqualDistance", earlyAndLate, 800, 100, {wordAt(31)}, {3}},
      {"nearerLaterFrameWins", earlyAndLate, 800, 100, {wordAt(32)}, {5}},
      {"equalValuesGiveTheLowerIndex", tenMs(240, {{4, 0, 30, 0.8f}, {1, 0, 30, 0.8f}}), 240, 30, {wordAt(5)}, {1}},
      {"higherValueWins", tenMs(240, {{4, 0, 30, 0.8f}, {1, 0, 30, 0.7f}}), 240, 30, {wordAt(5)}, {4}},
      {"noCandidateTakesThePreviousSpeaker", tenMs(800, {{3, 0, 30, 0.9f}}), 800, 100, {wordAt(5), wordAt(50)},
       {3, 3}},
      {"noCandidateForTheFirstWordGivesZero", tenMs(800, {{3, 0, 30, 0.9f}}), 800, 100, {wordAt(50), wordAt(5)},
       {0, 3}},
      {"candidateTwelveFramesAway", tenMs(800, {{3, 0, 30, 0.9f}}), 800, 100, {wordAt(41)}, {3}},
      {"nothingThirteenFramesAway", tenMs(800, {{3, 0, 30, 0.9f}}), 800, 100, {wordAt(42)}, {0}},
      // Frames 0-29 hold speaker 0 at 0.9 and 7 at 0.7; the last three 10 ms frames 7 at 0.9 and 0
      // at 0.6, which stay above 0.5 only when averaged over their own three frames.
      {"shortLastGroupIsAveragedOverItsLength",
       tenMs(243, {{0, 0, 30, 0.9f}, {7, 0, 30, 0.7f}, {7, 30, 31, 0.9f}, {0, 30, 31, 0.6f}}), 243, 31,
       {wordAt(30)}, {7}},
      // Twenty frames of speaker 5 reach 25 only by repeating the last one.
      {"shorterOutputRepeatsTheLastFrame", tenMs(160, {{5, 0, 20, 0.9f}}), 160, 60, {wordAt(50)}, {5}},
      // Speaker 6 lies past the recogniser's frames and is cut away with them.
      {"longerOutputIsCut", tenMs(480, {{2, 0, 30, 0.9f}, {6, 30, 60, 0.9f}}), 480, 30, {wordAt(40)}, {2}},
      {"nanIsNeverActive", tenMs(240, {{1, 0, 30, kNaN}, {4, 0, 30, 0.6f}}), 240, 30, {wordAt(5)}, {4}},
      {"noWords", speakerTwoEarly, 320, 40, {}, {}},
      {"noEncoderFrames", speakerTwoEarly, 320, 0, {wordAt(0)}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Speakers::speakers(c.words, c.probabilities, c.diarizerFrames, c.encoderFrames, kSpeakers), c.expected);
  }
}

TEST(NemotronTranscribeLiteSpeakersTest, LabellingRefusesTooFewProbabilities) {
  const auto probabilities = tenMs(80, {});
  // 80 frames of probabilities are passed as 81, one frame more than the values hold, which must
  // throw.
  EXPECT_THROW(Speakers::speakers({wordAt(0)}, probabilities, 81, 10, kSpeakers), ASRError);
}

}  // namespace
}  // namespace tesselaudio
