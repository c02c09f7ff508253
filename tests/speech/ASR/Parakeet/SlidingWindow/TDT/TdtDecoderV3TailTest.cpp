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
      // L = 3: the main loop withholds frame 2's 17; the tail gives it, then reads frames 3 and 4.
      {"real audio shorter than the encoder output", 3, 0, {17, 18}, {2, 2}},
      {"stamped from the global offset", 3, 100, {17, 18}, {102, 102}},
      // L = 5: the main loop emits 17 and 18 and leaves no frame to read.
      {"real audio filling the encoder output", 5, 0, {17, 18}, {2, 3}},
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

// Audio that ends in speech gives each of its tokens once, as the same audio followed by silence
// would: for every end frame of scripts with tokens of every duration, the last window decodes
// what a window that goes on in blanks decodes.
TEST_F(TdtDecoderV3TailTest, LastWindowGivesWhatTheAudioFollowedBySilenceGives) {
  const std::vector<std::vector<Frame>> scripts = {
      repeated({1, 1}, 8),
      {{1, 2}, {0, 1}, {2, 3}, {0, 1}, {0, 1}, {1, 4}, {0, 1}, {0, 1}, {0, 1}, {2, 1}},
      {{1, 0}, {2, 1}, {1, 0}, {1, 0}, {2, 2}, {0, 1}, {1, 3}, {0, 1}, {0, 1}, {2, 4}},
      {{2, 4}, {0, 1}, {0, 1}, {0, 1}, {1, 4}, {0, 1}, {0, 1}, {0, 1}, {2, 2}, {0, 1}},
  };
  for (std::size_t script = 0; script < scripts.size(); ++script) {
    for (int64_t end = 2; end <= static_cast<int64_t>(scripts[script].size()); ++end) {
      for (const int64_t padding : {0, 3}) {
        SCOPED_TRACE(testing::Message() << "script " << script << ", audio of " << end << " frames, " << padding
                                        << " frames of padding");
        std::vector<Frame> heard(scripts[script].begin(), scripts[script].begin() + end);
        heard.insert(heard.end(), static_cast<std::size_t>(padding), Frame{0, 1});
        Call last{heard};
        last.actualAudioFrames = end;
        last.isLastChunk = true;
        TdtDecoderState lastState(2);
        const TdtHypothesis h = decode(last, lastState);

        // Enough silence that no duration reaches past it.
        std::vector<Frame> followed(heard.begin(), heard.begin() + end);
        followed.insert(followed.end(), 5, Frame{0, 1});
        TdtDecoderState followedState(2);
        const TdtHypothesis expected = decode(Call{followed}, followedState);
        EXPECT_EQ(h.ySequence, expected.ySequence);
        EXPECT_EQ(h.timestamps, expected.timestamps);
        EXPECT_EQ(h.tokenDurations, expected.tokenDurations);
      }
    }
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
    // The main loop reads every frame, so the tail has none left.
    Call call{{{1, 1}, {2, 1}, {0, 1}, {0, 1}}};
    call.isLastChunk = true;
    TdtHypothesis h;
    ASSERT_NO_THROW(h = decode(call, state));
    EXPECT_EQ(h.ySequence, (std::vector<int64_t>{17, 18}));
  }
}

}  // namespace
}  // namespace tesselaudio
