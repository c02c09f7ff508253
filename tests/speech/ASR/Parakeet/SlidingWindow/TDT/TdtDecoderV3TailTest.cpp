#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderV3.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderV3Fixture.h"

namespace tesselaudio {
namespace {

using namespace tdttest;

class TdtDecoderV3TailTest : public TdtDecoderV3Fixture {};

// Frame 2 asks for 17 with a duration that reaches past the real audio, frame 3 for 18, frames 0,
// 1 and 4 for the blank: the tail's tokens show which frames it evaluated.
const std::vector<Frame> kSteppedOver = {{0, 1}, {0, 1}, {1, 1}, {2, 1}, {0, 1}};

TEST_F(TdtDecoderV3TailTest, EvaluatesTheFramesPastTheRealAudio) {
  struct Case {
    const char* name;
    int64_t actualAudioFrames;
    int64_t globalFrameOffset;
    std::vector<int64_t> tokens;
    std::vector<int64_t> timestamps;
  };
  const Case cases[] = {
      // L = 3: the main loop steps over frame 2's 17; the tail cycles through frames 3, 2, 1.
      {"real audio shorter than the encoder output", 3, 0, {18, 17, 18, 17, 18, 17, 18}, {2, 2, 2, 2, 2, 2, 2}},
      {"stamped from the global offset", 3, 100, {18, 17, 18, 17, 18, 17, 18}, {102, 102, 102, 102, 102, 102, 102}},
      // L = 5: the main loop emits 17 and 18; the tail cycles through frames 4, 4, 3.
      {"real audio filling the encoder output", 5, 0, {17, 18, 18, 18, 18}, {2, 3, 4, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdtDecoderState state(2);
    Call call{kSteppedOver};
    call.actualAudioFrames = c.actualAudioFrames;
    call.globalFrameOffset = c.globalFrameOffset;
    call.isLastChunk = true;
    const TdtHypothesis h = decode(call, state);
    EXPECT_EQ(h.ySequence, c.tokens);
    EXPECT_EQ(h.timestamps, c.timestamps);
    EXPECT_EQ(runsOf(state), 1 + static_cast<int>(c.tokens.size()));
  }
}

TEST_F(TdtDecoderV3TailTest, CapsAtTheirLimitsDecodeWithoutFailing) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t maxTokensPerChunk;
    int64_t maxSymbolsPerStep;
  };
  const Case cases[] = {
      {"largest token cap", kLargest, 10},
      {"largest symbols per step", 150, kLargest},
      {"both largest", kLargest, kLargest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decoder_.config.tdtConfig.maxTokensPerChunk = c.maxTokensPerChunk;
    decoder_.config.tdtConfig.maxSymbolsPerStep = c.maxSymbolsPerStep;
    TdtDecoderState state(2);
    // The tail finds only blanks, so the blank limit ends it.
    Call call{{{1, 1}, {2, 1}, {0, 1}, {0, 1}}};
    call.isLastChunk = true;
    TdtHypothesis h;
    ASSERT_NO_THROW(h = decode(call, state));
    EXPECT_EQ(h.ySequence, (std::vector<int64_t>{17, 18}));
  }
}

}  // namespace
}  // namespace tesselaudio
