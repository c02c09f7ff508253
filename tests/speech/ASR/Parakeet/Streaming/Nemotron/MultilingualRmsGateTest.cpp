// The RMS gate of the chunk pipeline, in a process started with TESSELAUDIO_VAD_RMS_THRESHOLD=0.01
// and the default hangover of 2.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualStreamFixture.h"

namespace tesselaudio::multilingualtest {
namespace {

// Checks the gate by counting encoder calls. SetUp asserts the threshold and the hangover first,
// because every expected skip, run length and edge value below is worked out for 0.01 and 2.
class MultilingualRmsGateTest : public MultilingualStreamTest {
 protected:
  void SetUp() override {
    MultilingualStreamTest::SetUp();
    ASSERT_EQ(Manager::vadRmsThreshold(), 0.01f) << "run with TESSELAUDIO_VAD_RMS_THRESHOLD=0.01";
    ASSERT_EQ(Manager::vadHangoverChunks(), 2);
  }

  static std::vector<float> silence() { return std::vector<float>(kChunk, 0.0f); }

  // Feeds one chunk; true when it reached the encoder.
  static bool decoded(Manager& manager, const std::vector<float>& chunk) {
    // Compares the encoder's call count before and after one processChunk with no next chunk, so a
    // chunk counts as decoded exactly when the encoder ran for it.
    const auto calls = encoderCalls(manager);
    manager.processChunk(chunk, std::nullopt);
    return encoderCalls(manager) > calls;
  }

  // Writes the run of low chunks straight into the state, so a test can place the next chunk
  // anywhere in the hangover without feeding low chunks first.
  static void lowRun(Manager& manager, std::int64_t chunks) {
    manager.updateState([&](Manager::State& s) { s.vadConsecutiveLowChunks = chunks; });
  }
};

// Trace: the tone resets the run; the first silence brings it to 1 and is still decoded; the
// second and third bring it to 2 and 3 and are skipped; the closing tone is decoded and sets the
// run back to 0.
TEST_F(MultilingualRmsGateTest, SkipsLowChunksAfterTheHangover) {
  const auto manager = loaded();
  manager->process(tone(kChunk));
  const auto start = manager->stateSnapshot();
  EXPECT_TRUE(decoded(*manager, silence()));
  EXPECT_FALSE(decoded(*manager, silence()));
  EXPECT_FALSE(decoded(*manager, silence()));
  EXPECT_TRUE(decoded(*manager, tone(kChunk)));
  const auto end = manager->stateSnapshot();
  // chunkCount counts every chunk fed, skipped or not, while processedChunks counts only the two
  // that were decoded.
  EXPECT_EQ(end.chunkCount - start.chunkCount, 4);
  EXPECT_EQ(end.vadSkipCount - start.vadSkipCount, 2);
  EXPECT_EQ(end.processedChunks - start.processedChunks, 2);
  // Frameless chunks: only the skipped ones move the frame base, by 2560 / 1280 frames each.
  EXPECT_EQ(end.absoluteFrameBase - start.absoluteFrameBase, 4);
  EXPECT_EQ(end.vadConsecutiveLowChunks, 0);
}

// With a run of 1, a low chunk is the second in a row and is skipped. Empty and just-below chunks
// are low. A chunk equal to the threshold is not low, and neither is a chunk with one NaN sample.
TEST_F(MultilingualRmsGateTest, DecidesLownessAtTheEdges) {
  struct Case {
    const char* name;
    std::vector<float> chunk;
    bool skipped;
  };
  std::vector<float> withNaN = tone(kChunk);
  withNaN[7] = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"empty", {}, true},
      {"justBelow", std::vector<float>(kChunk, 0.0099f), true},
      {"equalToTheThreshold", std::vector<float>(kChunk, 0.01f), false},
      {"notANumber", withNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = loaded();
    lowRun(*manager, 1);
    EXPECT_EQ(decoded(*manager, c.chunk), !c.skipped);
    EXPECT_EQ(manager->vadSkipCount(), c.skipped ? 1 : 0);
    // A skipped chunk lengthens the run to 2, and a decoded one clears it.
    EXPECT_EQ(manager->stateSnapshot().vadConsecutiveLowChunks, c.skipped ? 2 : 0);
  }
}

// After one decoded silence and one skip, reset() leaves the run at 2, so the very next silence is
// skipped as well.
TEST_F(MultilingualRmsGateTest, AResetKeepsTheRunOfLowChunks) {
  const auto manager = loaded();
  EXPECT_TRUE(decoded(*manager, silence()));
  EXPECT_FALSE(decoded(*manager, silence()));
  manager->reset();
  EXPECT_FALSE(decoded(*manager, silence()));
  EXPECT_EQ(manager->vadSkipCount(), 2);
}

// The second argument is the next chunk. Its encoding is prepared ahead only when it is a tone,
// never when it is silence the gate may skip.
TEST_F(MultilingualRmsGateTest, AChunkTheGateCouldCallLowIsNeverPreparedAhead) {
  const auto manager = loaded();
  manager->processChunk(tone(kChunk), silence());
  EXPECT_FALSE(manager->stateSnapshot().prefetchedEncoded);
  manager->processChunk(tone(kChunk), tone(kChunk));
  EXPECT_TRUE(manager->stateSnapshot().prefetchedEncoded);
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
