#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderV3.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/support/ThrownDescription.h"
#include "tests/support/MultiArrays.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderV3Fixture.h"
#include "tests/support/ParakeetModelBuilder.h"

namespace tesselaudio {
namespace {

// Yields the text of the ASRError the callable throws, compared whole against each expected
// message.
const auto failureOf = testsupport::thrownDescription<ASRError>;

using namespace tdttest;
using testsupport::ParakeetDecoderScript;
using testsupport::ParakeetJointScript;

class TdtDecoderV3Test : public TdtDecoderV3Fixture {};

TEST_F(TdtDecoderV3Test, StartFrame) {
  struct Case {
    const char* name;
    std::optional<int64_t> timeJump;
    int64_t adjustment;
    std::optional<int64_t> override_;
    int64_t start;
  };
  // A jump of -5 plus an adjustment of 2 would start before frame 0, so it starts at 0. An
  // override is used as given, over both the jump and the adjustment.
  const Case cases[] = {
      {"exact seam", 0, 0, std::nullopt, 25},  {"jump 3", 3, 0, std::nullopt, 3},
      {"clamped at 0", -5, 2, std::nullopt, 0}, {"no jump", std::nullopt, 4, std::nullopt, 4},
      {"override as given", 3, 2, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdtDecoderState state(2);
    state.timeJump = c.timeJump;
    // Every frame answers 17 with duration 1, so the first timestamp is the start frame.
    Call call{repeated({1, 1}, 40)};
    call.contextFrameAdjustment = c.adjustment;
    call.initialTimeIndexOverride = c.override_;
    const TdtHypothesis h = decode(call, state);
    ASSERT_FALSE(h.timestamps.empty());
    EXPECT_EQ(h.timestamps.front(), c.start);
  }
}

TEST_F(TdtDecoderV3Test, NothingToDecodeLeavesTheStateAlone) {
  struct Case {
    const char* name;
    size_t frames;
    std::optional<int64_t> override_;
  };
  // A single frame, or a start override at or past the 6 frames, leaves no frame to decode.
  const Case cases[] = {{"one frame", 1, std::nullopt}, {"start at L", 6, 6}, {"start beyond L", 6, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdtDecoderState state(2);
    // A hidden value of 4 and a jump of 2 act as markers: if either changes, the decoder ran the
    // network or rewrote the state.
    state.hiddenState->set(0, 4.0);
    state.timeJump = 2;
    Call call{repeated({1, 1}, c.frames)};
    call.initialTimeIndexOverride = c.override_;
    const TdtHypothesis h = decode(call, state);
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_EQ(h.lastToken, std::nullopt);
    EXPECT_EQ(h.score, 0.0f);
    ASSERT_TRUE(h.decState);
    // The returned state is the caller's own hidden-state array, not a new one.
    EXPECT_EQ(h.decState->hiddenState, state.hiddenState);
    EXPECT_EQ(runsOf(state), 4);  // no model call
    EXPECT_EQ(state.timeJump, 2);
    EXPECT_EQ(state.lastToken, std::nullopt);
    EXPECT_EQ(state.predictorOutput, nullptr);
  }
}

TEST_F(TdtDecoderV3Test, FreshStateIsZeroedAndPrimedOnTheBlank) {
  TdtDecoderState state(2);
  state.hiddenState->set(0, 7.0);  // left over, with neither a token nor a cached output
  const TdtHypothesis h = decode(Call{repeated({0, 1}, 4)}, state);
  EXPECT_TRUE(h.ySequence.empty());
  // The left-over 7 was zeroed before the blank was fed; otherwise runsOf would read 8.
  EXPECT_EQ(runsOf(state), 1);
  // The cached output is row 8192 mod 16 = 0 of the network's table: the blank was fed.
  ASSERT_TRUE(state.predictorOutput);
  EXPECT_FLOAT_EQ((*state.predictorOutput)[5].floatValue(), 0.005f);
  EXPECT_EQ(state.lastToken, std::nullopt);
  EXPECT_EQ(state.timeJump, 0);
}

TEST_F(TdtDecoderV3Test, MainLoopRules) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    int64_t maxSymbolsPerStep;
    int64_t maxTokensPerChunk;
    std::vector<int64_t> tokens;
    std::vector<int64_t> timestamps;
    std::vector<int64_t> durations;
    int64_t timeJump;
  };
  // In "blanks skip", 17 is at frame 0, a blank moves 1 to 2, a blank of duration 2 moves 2 to 4,
  // then 18 is at 4, and only the two tokens run the network. In "second token of duration 0", 17
  // repeats at frame 0 and the repeat is recorded with duration 1 as it advances.
  const Case cases[] = {
      {"blank of duration 0 advances one frame", {{0, 0}, {1, 1}, {0, 1}}, 10, 150, {17}, {1}, {1}, 0},
      {"second token of duration 0 at a frame advances", {{1, 0}, {2, 1}, {0, 1}}, 10, 150, {17, 17, 18},
       {0, 0, 1}, {0, 1, 1}, 0},
      {"one symbol per step forces the next frame", {{1, 2}, {1, 1}, {1, 1}, {2, 1}, {0, 1}, {0, 1}}, 1, 150,
       {17, 18}, {0, 3}, {2, 1}, 0},
      // Frame 3 answers a token of duration 0 for ever: the forced advance stays on it, the cap ends it.
      {"forced advance stays on the last frame", {{1, 3}, {0, 1}, {0, 1}, {2, 0}}, 1, 3, {17, 18, 18}, {0, 3, 3},
       {3, 0, 0}, -1},
      {"duration reaching L ends the loop unemitted", {{1, 1}, {2, 4}, {0, 1}, {0, 1}}, 10, 150, {17}, {0}, {1}, 1},
      {"blanks skip without the network", {{1, 1}, {0, 1}, {0, 2}, {0, 1}, {2, 1}, {0, 1}}, 10, 150, {17, 18}, {0, 4},
       {1, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decoder_.config.tdtConfig.maxSymbolsPerStep = c.maxSymbolsPerStep;
    decoder_.config.tdtConfig.maxTokensPerChunk = c.maxTokensPerChunk;
    TdtDecoderState state(2);
    const TdtHypothesis h = decode(Call{c.frames}, state);
    EXPECT_EQ(h.ySequence, c.tokens);
    EXPECT_EQ(h.timestamps, c.timestamps);
    EXPECT_EQ(h.tokenDurations, c.durations);
    EXPECT_EQ(h.tokenConfidences.size(), c.tokens.size());
    // timeJump is where the loop ended minus L. In "duration reaching L", 18 at frame 1 with
    // duration 4 would reach 5 and L is 4, giving 1; in the forced-advance case the unemitted
    // fourth token sits at 3 with duration 0, giving 3 - 4 = -1.
    EXPECT_EQ(state.timeJump, c.timeJump);
    // One priming run and one run per emitted token.
    EXPECT_EQ(runsOf(state), 1 + static_cast<int>(c.tokens.size()));
    EXPECT_EQ(state.lastToken, c.tokens.back());
    EXPECT_EQ(h.lastToken, c.tokens.back());
  }
}

TEST_F(TdtDecoderV3Test, ConfidencesAndScore) {
  TdtDecoderState state(2);
  // Class 6 becomes a token whose probability is not a number.
  ParakeetJointScript s = jointScript();
  // Class 6 otherwise maps to the blank; as token 20 its NaN probability gets emitted.
  s.tokenIds[6] = 20;
  joint_ = load(testsupport::parakeetJoint(s));
  const TdtHypothesis h = decode(Call{{{1, 1}, {2, 1}, {6, 1}, {0, 1}}}, state);
  EXPECT_EQ(h.ySequence, (std::vector<int64_t>{17, 18, 20}));
  // A NaN probability becomes confidence 0, and the score 1.5 is 0.8 + 0.7, with the NaN adding
  // nothing.
  EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.8f, 0.7f, 0.0f}));
  EXPECT_FLOAT_EQ(h.score, 1.5f);
}

TEST_F(TdtDecoderV3Test, StopsAtTheTokenCap) {
  TdtDecoderState state(2);
  // These are 200 frames of 17 with duration 1; the cap stops at 150 tokens, stamped at frames 0
  // to 149.
  const TdtHypothesis h = decode(Call{repeated({1, 1}, 200)}, state);
  EXPECT_EQ(h.ySequence.size(), 150u);
  EXPECT_EQ(h.timestamps.back(), 149);
  // Token 151 was neither emitted nor fed; the final index is its t + d.
  EXPECT_EQ(runsOf(state), 151);
  // Token 151 sits at frame 150 with duration 1, so the loop ends at 151, and 151 - 200 = -49.
  EXPECT_EQ(state.timeJump, 151 - 200);
}

TEST_F(TdtDecoderV3Test, SuppressesTokensBeforeTheEmissionFrame) {
  std::vector<Frame> frames = repeated({0, 1}, 12);
  frames[9] = {1, 1};
  frames[10] = {2, 1};
  struct Case {
    const char* name;
    int64_t threshold;
    std::vector<int64_t> kept;
    std::vector<int64_t> suppressed;
    std::vector<int64_t> suppressedFrames;
    float score;
  };
  // With the offset of 90, frames 9 and 10 are global frames 99 and 100. A threshold of 100
  // withholds 99 but keeps 100, and the score sums only kept confidences, 0.7 for 18.
  const Case cases[] = {
      {"frame 9 suppressed, frame 10 kept", 100, {18}, {17}, {99}, 0.7f},
      {"everything suppressed", 200, {}, {17, 18}, {99, 100}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdtDecoderState state(2);
    Call call{frames};
    call.globalFrameOffset = 90;
    call.emitTokensAfterGlobalFrame = c.threshold;
    const TdtHypothesis h = decode(call, state);
    EXPECT_EQ(h.ySequence, c.kept);
    EXPECT_EQ(h.suppressedTokens, c.suppressed);
    EXPECT_EQ(h.suppressedTimestamps, c.suppressedFrames);
    EXPECT_EQ(h.timestamps.size(), c.kept.size());
    EXPECT_EQ(h.tokenDurations.size(), c.kept.size());
    EXPECT_FLOAT_EQ(h.score, c.score);
    // Suppressed or not, the last token seen is 18.
    EXPECT_EQ(h.lastToken, 18);
    EXPECT_EQ(state.lastToken, 18);
    EXPECT_EQ(runsOf(state), 3);  // suppressed tokens are fed too
  }
}

TEST_F(TdtDecoderV3Test, LastWindowTail) {
  // Three frames of real audio, the last one's 17 reaching past them, then padding frames.
  std::vector<Frame> speaking = repeated({1, 1}, 20);
  std::vector<Frame> pausing = {{1, 1}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 1}};
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    int64_t maxSymbolsPerStep;
    int64_t consecutiveBlankLimit;
    size_t tailTokens;
  };
  const Case cases[] = {
      // The withheld 17, then a token at every padding frame: the step count is the cap.
      {"ten steps at most", speaking, 10, 5, 10},
      {"steps follow maxSymbolsPerStep", speaking, 4, 5, 4},
      // The withheld 17, then padding frames blank, blank, token.
      {"blanks below the limit", pausing, 10, 5, 2},
      {"two blanks in a row stop it", pausing, 10, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decoder_.config.tdtConfig.maxSymbolsPerStep = c.maxSymbolsPerStep;
    decoder_.config.tdtConfig.consecutiveBlankLimit = c.consecutiveBlankLimit;
    Call notLastCall{c.frames};
    // With L = 3, frame 2's 17 would reach frame 3, so the main loop withholds it.
    notLastCall.actualAudioFrames = 3;
    TdtDecoderState notLast(2);
    // The same frames decoded as a middle window give the main loop's count, so the last window's
    // extra tokens are the tail's.
    const size_t mainTokens = decode(notLastCall, notLast).ySequence.size();

    TdtDecoderState state(2);
    Call call{c.frames};
    call.actualAudioFrames = 3;
    call.isLastChunk = true;
    const TdtHypothesis h = decode(call, state);
    EXPECT_EQ(h.ySequence.size(), mainTokens + c.tailTokens);
    // Each tail token is stamped at frame 2, the last real frame, whichever padding frame gave it.
    for (size_t i = mainTokens; i < h.timestamps.size(); ++i) EXPECT_EQ(h.timestamps[i], 2);
    // The last window leaves neither a jump nor a cached output for a following window.
    EXPECT_EQ(state.timeJump, std::nullopt);
    EXPECT_EQ(state.predictorOutput, nullptr);
    // The count is one priming run plus a run for every token, tail tokens included.
    EXPECT_EQ(runsOf(state), 1 + static_cast<int>(h.ySequence.size()));
  }
}

TEST_F(TdtDecoderV3Test, CarriedStateFeedsTheNextWindow) {
  TdtDecoderState state(2);
  // 17 and 18 are fed after the priming run, for 3 runs.
  decode(Call{{{1, 1}, {2, 1}, {0, 1}}}, state);
  EXPECT_EQ(runsOf(state), 3);
  EXPECT_EQ(state.lastToken, 18);
  // The latest output travels on (row 18 mod 16 = 2), so the next window runs no extra step.
  ASSERT_TRUE(state.predictorOutput);
  EXPECT_FLOAT_EQ((*state.predictorOutput)[0].floatValue(), 2.0f);
  Call next{{{0, 1}, {1, 1}, {0, 1}}};
  next.contextFrameAdjustment = 1;
  decode(next, state);
  EXPECT_EQ(runsOf(state), 4);

  // After punctuation the next window feeds the last token again first.
  const std::set<int> punctuation = {17};
  const auto frames = std::vector<Frame>{{0, 1}, {1, 1}, {0, 1}};
  decoder_.decodeWithTimings(encoderOutput(frames), 3, 3, *decoderModel_, *joint_, state, 1, false, 0,
                             std::nullopt, &vocabulary(), &punctuation, std::nullopt, std::nullopt, {});
  // Ending on a punctuation token drops the cached output, so the next window has to rebuild it.
  EXPECT_EQ(state.predictorOutput, nullptr);
  EXPECT_EQ(runsOf(state), 5);
  Call blanks{{{0, 1}, {0, 1}}};
  blanks.initialTimeIndexOverride = 0;
  decode(blanks, state);
  // The all-blank window emits nothing; its one run is the last token, 17, fed again.
  EXPECT_EQ(runsOf(state), 6);
}

TEST_F(TdtDecoderV3Test, EitherProjectionLayoutDecodesAlike) {
  TdtDecoderState tall(2);
  const TdtHypothesis expected = decode(Call{{{1, 1}, {2, 0}, {3, 1}, {0, 1}}}, tall);
  ParakeetDecoderScript wideOutput;
  wideOutput.wideOutput = true;
  decoderModel_ = load(testsupport::parakeetDecoder(wideOutput));
  TdtDecoderState wide(2);
  const TdtHypothesis h = decode(Call{{{1, 1}, {2, 0}, {3, 1}, {0, 1}}}, wide);
  EXPECT_EQ(h.ySequence, expected.ySequence);
  EXPECT_EQ(h.timestamps, expected.timestamps);
  // The cached output keeps the wide network's [1, 1, 640] shape.
  EXPECT_EQ(wide.predictorOutput->shape(), (std::vector<int64_t>{1, 1, 640}));
}

TEST_F(TdtDecoderV3Test, LanguageHints) {
  // Class 1's top four logits are 17:5, 18:3, 19:1 and one at -9. Dividing through by e^5, 18's
  // softmax share among them is e^-2 / (1 + e^-2 + e^-4 + e^-14).
  const float russianShare = std::exp(3.0f - 5) / (1 + std::exp(-2.0f) + std::exp(-4.0f) + std::exp(-14.0f));
  // Class 5's top four logits are 506:9, 547:8, 21:7 and 8192:6.5. The pick, 21, has share e^-2 /
  // (1 + e^-1 + e^-2 + e^-2.5).
  const float frenchShare = std::exp(-2.0f) / (1 + std::exp(-1.0f) + std::exp(-2.0f) + std::exp(-2.5f));
  struct Case {
    const char* name;
    int joint;
    std::optional<Language> language;
    int64_t token;
    float confidence;
  };
  // When the hint keeps the token, the confidence is the joint's own probability: 0.8 for class 1
  // and 0.4 for class 5.
  const Case cases[] = {
      {"Russian replaces a Latin token", 1, Language::russian, 18, russianShare},
      {"Spanish keeps a Latin token", 1, Language::spanish, 17, 0.8f},
      {"French replaces a blocklisted token", 5, Language::french, 21, frenchShare},
      {"English keeps a blocklisted token", 5, Language::english, 506, 0.4f},
      {"no hint, no change", 5, std::nullopt, 506, 0.4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdtDecoderState state(2);
    Call call{{{c.joint, 1}, {0, 1}}};
    call.language = c.language;
    const TdtHypothesis h = decode(call, state);
    ASSERT_EQ(h.ySequence.size(), 1u);
    EXPECT_EQ(h.ySequence[0], c.token);
    EXPECT_FLOAT_EQ(h.tokenConfidences[0], c.confidence);
  }
}

TEST_F(TdtDecoderV3Test, TopKIsReadOnlyWithALanguage) {
  ParakeetJointScript s = jointScript();
  s.withoutTopKLogits = true;  // a broken pair shows whether it is read
  joint_ = load(testsupport::parakeetJoint(s));
  TdtDecoderState plain(2);
  // Without a language, the missing top-K logits go unread and 17 decodes.
  EXPECT_EQ(decode(Call{{{1, 1}, {0, 1}}}, plain).ySequence, std::vector<int64_t>{17});
  Call call({{1, 1}, {0, 1}});
  call.language = Language::russian;
  TdtDecoderState hinted(2);
  EXPECT_EQ(failureOf([&] { decode(call, hinted); }),
            "ASR processing failed: Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
}

TEST_F(TdtDecoderV3Test, FailuresEndTheCall) {
  struct Case {
    const char* name;
    std::function<void(TdtDecoderV3Test&, Call&)> arrange;
    const char* description;
  };
  // Duration class 7 has no bin, and an override of -1 is out of range. The default two-frame call
  // gives an encoder output of [1, 2, 1024] while the config asks for 512.
  const Case cases[] = {
      {"duration class outside the bins", [](TdtDecoderV3Test&, Call& c) { c.frames = {{1, 7}, {0, 1}}; },
       "ASR processing failed: Duration bin index out of range: 7"},
      {"negative start frame", [](TdtDecoderV3Test&, Call& c) { c.initialTimeIndexOverride = -1; },
       "ASR processing failed: Encoder frame index out of range: -1"},
      {"prediction network without a decoder output",
       [](TdtDecoderV3Test& t, Call&) {
         ParakeetDecoderScript broken;
         broken.withoutDecoderOutput = true;
         t.decoderModel_ = t.load(testsupport::parakeetDecoder(broken));
       },
       "ASR processing failed: Invalid decoder output"},
      {"encoder output of another width",
       [](TdtDecoderV3Test& t, Call&) { t.decoder_.config.encoderHiddenSize = 512; },
       "ASR processing failed: Encoder hidden size mismatch: [1, 2, 1024], expected 512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call({{1, 1}, {0, 1}});
    c.arrange(*this, call);
    TdtDecoderState state(2);
    EXPECT_EQ(failureOf([&] { decode(call, state); }), c.description);
    // Cases replace decoderModel_ and change the config, so the models are reloaded and the config
    // reset before the next case.
    SetUp();
    decoder_.config = ASRConfig::default_();
  }
}

TEST_F(TdtDecoderV3Test, StopRequestCancelsAndKeepsWhatWasWritten) {
  std::stop_source source;
  // The stop is requested before the call even starts.
  source.request_stop();
  TdtDecoderState state(2);
  Call call{repeated({1, 1}, 5)};
  call.stop = source.get_token();
  EXPECT_THROW(decode(call, state), platform::CancellationError);
  // The stop reaches the priming run itself, which ends before it writes a state.
  EXPECT_EQ(runsOf(state), 0);
  EXPECT_EQ(state.predictorOutput, nullptr);
}

}  // namespace
}  // namespace tesselaudio
