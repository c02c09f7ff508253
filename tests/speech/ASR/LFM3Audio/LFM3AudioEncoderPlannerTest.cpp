/*
 * Checks how LFM3AudioEncoderPlanner slices pushed mel frames into encoder calls: eight frames per
 * output token, whole blocks of tokensPerCall tokens while streaming, and one zero-padded final
 * call for what is left once the final flag is set. Each call's mel is band-major, with 8 context
 * columns from the previous call ahead of 8 × tokensPerCall new ones, so with 12 tokens a band
 * spans 104 columns. The tests also read the stage masks m1 and m2 and the attention mask, whose
 * width is fifo plus tokensPerCall and whose allowed columns follow the tokens already counted.
 * Frame values encode band and index, so a misplaced copy shows as a wrong number.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioEncoderPlanner.h"

#include <vector>

#include <gtest/gtest.h>

namespace tesselaudio {
namespace {

// Buffers and call mel store all frames of band 0, then band 1, and so on.
constexpr int kBands = LFM3AudioMelBuffer::kBands;

// Frames whose value tells band and frame apart: band·1000 + first + t.
LFM3AudioMelBuffer frames(int count, int first = 0) {
  LFM3AudioMelBuffer mel;
  mel.frames = count;
  mel.data.resize(static_cast<size_t>(kBands) * count);
  for (int band = 0; band < kBands; ++band)
    for (int t = 0; t < count; ++t) mel.data[static_cast<size_t>(band) * count + t] = band * 1000.0f + first + t;
  return mel;
}

// The positions holding 1 in a stage mask.
std::vector<int> ones(const std::vector<float>& mask) {
  std::vector<int> positions;
  for (size_t i = 0; i < mask.size(); ++i) {
    // Masks may hold only 0 and 1; any other value fails below.
    if (mask[i] == 1.0f) positions.push_back(static_cast<int>(i));
    else EXPECT_EQ(mask[i], 0.0f) << i;
  }
  return positions;
}

std::vector<int> frameRange(int first, int end) {
  std::vector<int> values;
  for (int i = first; i < end; ++i) values.push_back(i);
  return values;
}

// The columns of one attention-mask row that are allowed.
std::vector<int> allowed(const LFM3AudioEncoderCall& call, const LFM3AudioEncoderPlanner& encoderPlanner, int row) {
  // A mask row has one column per cached slot (fifo) and one per token of this call; 0 allows a
  // column, kMasked blocks it.
  const int width = encoderPlanner.fifo + encoderPlanner.tokensPerCall;
  std::vector<int> columns;
  for (int k = 0; k < width; ++k) {
    const float value = call.mask[static_cast<size_t>(row) * width + k];
    if (value == 0.0f) columns.push_back(k);
    else EXPECT_EQ(value, LFM3AudioEncoderPlanner::kMasked);
  }
  return columns;
}

LFM3AudioEncoderPlanner encoderPlanner(int tokensPerCall = 12) {
  LFM3AudioEncoderPlanner stream;
  stream.tokensPerCall = tokensPerCall;
  return stream;
}

TEST(LFM3AudioEncoderPlannerTest, FinalPushOfOneWholeBlockIsOneFinalCall) {
  // 96 frames are exactly 12 tokens, one block; with the final flag no padded call follows it.
  auto stream = encoderPlanner();
  const auto calls = stream.push(frames(96), true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].outputRows, 12);
  EXPECT_EQ(stream.tokens, 12);
  EXPECT_TRUE(stream.finished);
}

TEST(LFM3AudioEncoderPlannerTest, EmptyFinalPushStillEndsWithOneCallAndNothingAfter) {
  auto stream = encoderPlanner();
  // Fewer than 96 frames without the final flag wait in pending.
  EXPECT_TRUE(stream.push(frames(50), false).empty());
  EXPECT_EQ(stream.pending.frames, 50);

  auto empty = encoderPlanner();
  // A final push of nothing still emits one call, with zero rows.
  const auto calls = empty.push({}, true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].outputRows, 0);
  EXPECT_FALSE(empty.context.has_value());  // a call without rows keeps the context as it was
  // Once finished, further pushes give no calls, final or not.
  EXPECT_TRUE(empty.push(frames(96), false).empty());
  EXPECT_TRUE(empty.push(frames(96), true).empty());
}

TEST(LFM3AudioEncoderPlannerTest, FramesBeyondWholeBlocksGoToAFinalCallPaddedWithZeros) {
  auto stream = encoderPlanner();
  // 100 frames: one block of 96, then 4 leftover frames rounding up to one token in a padded final
  // call, so tokens is 12 + 1.
  const auto calls = stream.push(frames(100), true);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].outputRows, 12);
  EXPECT_EQ(calls[1].outputRows, 1);
  EXPECT_EQ(stream.tokens, 13);
  EXPECT_EQ(stream.pending.frames, 0);

  // 8 context columns plus 8 frames for each of 12 tokens.
  const int columns = 8 * 12 + 8;
  for (int band : {0, 77, kBands - 1}) {
    SCOPED_TRACE(band);
    const float* first = calls[0].mel.data() + static_cast<size_t>(band) * columns;
    const float* last = calls[1].mel.data() + static_cast<size_t>(band) * columns;
    for (int c = 0; c < 8; ++c) EXPECT_EQ(first[c], 0.0f);  // no context before the first call
    for (int c = 8; c < columns; ++c) EXPECT_EQ(first[c], band * 1000.0f + c - 8);
    // The context of the second call is the first call's last 8 frames.
    for (int c = 0; c < 8; ++c) EXPECT_EQ(last[c], band * 1000.0f + 88 + c);
    // Columns 8 to 11 hold leftover frames 96 to 99; everything after is padding.
    for (int c = 8; c < 12; ++c) EXPECT_EQ(last[c], band * 1000.0f + 96 + c - 8);
    for (int c = 12; c < columns; ++c) EXPECT_EQ(last[c], 0.0f);
  }
  // A call of one row keeps frames 0 to 7 of its own as context, zero past its 4 frames.
  ASSERT_TRUE(stream.context.has_value());
  EXPECT_EQ((*stream.context)[0], 96.0f);
  EXPECT_EQ((*stream.context)[3], 99.0f);
  EXPECT_EQ((*stream.context)[4], 0.0f);
  // Band 5 of the context starts at 8 × 5, so index 41 is frame 97 of band 5: 5000 + 97.
  EXPECT_EQ((*stream.context)[8 * 5 + 1], 5097.0f);
}

TEST(LFM3AudioEncoderPlannerTest, ContextCarriesAcrossPushes) {
  auto stream = encoderPlanner();
  // 60 frames are less than a block, so nothing is emitted yet.
  ASSERT_EQ(stream.push(frames(60), false).size(), 0u);
  ASSERT_EQ(stream.push(frames(60, 60), false).size(), 1u);  // frames 0 to 95 now, 24 pending
  const auto calls = stream.push(frames(72, 120), false);    // 24 + 72 = 96
  ASSERT_EQ(calls.size(), 1u);
  const int columns = 8 * 12 + 8;
  // Band 2 starts at 2 × 104; its context is frames 88 to 95 of the previous call (2088 to 2095),
  // and its first new column is frame 96, the first of the 24 that were pending.
  for (int c = 0; c < 8; ++c) EXPECT_EQ(calls[0].mel[static_cast<size_t>(2) * columns + c], 2088.0f + c);
  EXPECT_EQ(calls[0].mel[static_cast<size_t>(2) * columns + 8], 2096.0f);
}

TEST(LFM3AudioEncoderPlannerTest, StageMasksSkipTheEmptyContextOfTheFirstCallOnly) {
  auto stream = encoderPlanner();
  const auto calls = stream.push(frames(100), true);
  ASSERT_EQ(calls.size(), 2u);
  // m1 has one entry per two mel columns (104 / 2), m2 one per four (104 / 4).
  ASSERT_EQ(calls[0].m1.size(), 52u);
  ASSERT_EQ(calls[0].m2.size(), 26u);
  EXPECT_EQ(ones(calls[0].m1), frameRange(4, 52));  // 96 frames: 48 positions from 4, cut at 52
  EXPECT_EQ(ones(calls[0].m2), frameRange(2, 26));
  EXPECT_EQ(ones(calls[1].m1), frameRange(0, 6));  // 8 context + 4 new frames
  EXPECT_EQ(ones(calls[1].m2), frameRange(0, 3));

  auto shortStream = encoderPlanner();
  const auto single = shortStream.push(frames(5), true);
  // Five frames set 3 positions of m1 and 2 of m2, after the 4 and 2 that the empty first context
  // takes.
  EXPECT_EQ(ones(single[0].m1), frameRange(4, 7));
  EXPECT_EQ(ones(single[0].m2), frameRange(2, 4));
}

TEST(LFM3AudioEncoderPlannerTest, AttentionMaskFollowsTheTokensTheCacheHolds) {
  struct Case {
    const char* name;
    int tokensBefore;
    int row;
    std::vector<int> columns;
  };
  // Width 43 is a fifo of 31 slots plus 12 tokens, and row r's own column is 31 + r. With 5 cached
  // tokens row 0 sees the last 5 slots (26 to 30) and itself; once 31 or more are cached, each row
  // sees 32 columns ending at itself, so row 1 drops column 0.
  const std::vector<Case> cases = {
      {"first call, row 0 sees itself", 0, 0, {31}},
      {"first call, row 11 sees the call up to itself", 0, 11, frameRange(31, 43)},
      {"cache of 5, row 0", 5, 0, frameRange(26, 32)},
      {"cache full, row 0 sees 31 cached and itself", 40, 0, frameRange(0, 32)},
      {"cache full, row 1 loses the oldest", 40, 1, frameRange(1, 33)},
      {"cache full, row 11", 40, 11, frameRange(11, 43)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = encoderPlanner();
    stream.tokens = c.tokensBefore;
    // A state with counted tokens also gets a context, as it would after earlier calls.
    if (c.tokensBefore > 0) stream.context = std::vector<float>(kBands * 8, 0.0f);
    const auto calls = stream.push(frames(96), false);
    ASSERT_EQ(calls.size(), 1u);
    // 12 rows of 43 columns.
    ASSERT_EQ(calls[0].mask.size(), 12u * 43u);
    EXPECT_EQ(allowed(calls[0], stream, c.row), c.columns);
  }
}

}  // namespace
}  // namespace tesselaudio
