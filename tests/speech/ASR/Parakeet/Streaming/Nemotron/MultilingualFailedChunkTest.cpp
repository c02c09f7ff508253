// What a failing chunk leaves for the multilingual recogniser's later audio: a chunk consumed in
// failing keeps the span tracker on the tokens' time grid, finish() decodes every whole chunk
// still pending, and a rescue whose slice fails keeps what its finished slices found.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualBlankRescueFixture.h"

namespace tesselaudio::multilingualtest {
namespace {

using testsupport::kMultilingualEnTag;
using Ids = std::vector<std::int64_t>;

// Every mel the stand-in encoder sees lies above this.
constexpr float kAlways = -1e30f;

std::vector<std::int64_t> idsOf(const std::vector<TokenTiming>& timings) {
  std::vector<std::int64_t> ids;
  for (const auto& timing : timings) ids.push_back(timing.tokenId);
  return ids;
}

class MultilingualFailedChunkTest : public MultilingualRescueTest {
 protected:
  // The fused decode model of a set like `standIn` that fails on every call.
  std::shared_ptr<const platform::MLModel> failingDecodeModel(MultilingualStandIn standIn) {
    standIn.failFromEmission = 0;
    return rescuer(standIn)->stateSnapshot().decoderJoint;
  }

  // Runs `call` on `manager` with its decode model failing.
  static void withFailingDecode(Manager& manager, const std::shared_ptr<const platform::MLModel>& failing,
                                const std::function<void()>& call) {
    std::shared_ptr<const platform::MLModel> working;
    manager.updateState([&](Manager::State& s) { working = std::exchange(s.decoderJoint, failing); });
    EXPECT_ANY_THROW(call());
    manager.updateState([&](Manager::State& s) { s.decoderJoint = working; });
  }
};

// A stateful encoder; live, the first chunk says 3 at frame 0 and the stream goes blank from its
// third chunk on (its cache length reaching 3), speech included, until its seventh says 5 whatever
// it hears. A rescue from fresh caches hears 3 on its first chunk.
MultilingualStandIn statefulGoingBlankOnSpeech() {
  MultilingualStandIn standIn;
  standIn.stateful = true;
  standIn.levels = {{kAlways, {3, -1}}};
  standIn.blankFromCacheLen = 3;
  standIn.cacheLenScripts = {{7, {5, -1}}};
  return standIn;
}

// The second chunk fails past the stateful encoder, so it counts as consumed: the span in the
// third and fourth chunks must still start at frame 4, where the tokens' clock has it, and its
// rescued word lands at the frame of its audio's start (its pre-roll now the first chunk only).
TEST_F(MultilingualFailedChunkTest, AStatefulChunkConsumedInFailingKeepsLaterSpansOnTheTokensTimeGrid) {
  const float L = kLoud;
  const float Q = kQuiet;
  const std::vector<std::vector<float>> chunks = {windowsOf({Q, Q}), windowsOf({Q, Q}), windowsOf({L, L}),
                                                  windowsOf({L, L}), windowsOf({Q, Q}), windowsOf({Q, Q}),
                                                  windowsOf({Q, Q})};
  struct Row {
    const char* name;
    bool secondChunkFails;
    std::int64_t rescueFrame;
    const char* logged;
  };
  const Row rows[] = {
      {"undisturbed", false, 1, "Blank-span rescue recovered 1 token(s) from a 0.72s span at frame 1"},
      {"second chunk fails", true, 2, "Blank-span rescue recovered 1 token(s) from a 0.64s span at frame 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto manager = rescuer(statefulGoingBlankOnSpeech());
    ASSERT_TRUE(manager->stateSnapshot().encoderState);
    const auto failing = failingDecodeModel(statefulGoingBlankOnSpeech());
    forgetLog();
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      SCOPED_TRACE(c);
      if (c == 1 && row.secondChunkFails) {
        withFailingDecode(*manager, failing, [&] { manager->processChunkTracked(chunks[c], std::nullopt); });
        EXPECT_TRUE(manager->stateSnapshot().failedChunkConsumed);
      } else {
        manager->processChunkTracked(chunks[c], std::nullopt);
      }
      const auto s = manager->stateSnapshot();
      EXPECT_EQ(s.rescueFrameCursor, s.absoluteFrameBase);
      EXPECT_EQ(s.partialPublicationSuppressionDepth, 0);
      if (c == 2) {
        EXPECT_EQ(s.rescueSpanStartFrame, 4);
      }
    }
    const auto s = manager->stateSnapshot();
    EXPECT_EQ(s.absoluteFrameBase, 14);
    EXPECT_EQ(s.blankRescueCount, 1);
    EXPECT_EQ(s.accumulatedTokenIds, (Ids{3, 3, 5}));
    ASSERT_EQ(s.accumulatedTokenTimings.size(), 3u);
    EXPECT_DOUBLE_EQ(s.accumulatedTokenTimings[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(s.accumulatedTokenTimings[1].startTime, static_cast<double>(row.rescueFrame) * 0.08);
    EXPECT_DOUBLE_EQ(s.accumulatedTokenTimings[2].startTime, 12 * 0.08);
    EXPECT_EQ(messages(), std::vector<std::string>{row.logged});
  }
}

// Chunks from fresh caches say "hello", "world" and "good" in turn, whatever they hear.
MultilingualStandIn oneWordPerChunk() {
  MultilingualStandIn standIn;
  standIn.cacheLenScripts = {{1, {0, -1}}, {2, {1, -1}}, {3, {2, -1}}};
  return standIn;
}

// Two and a half chunks pending when finish() comes: appended without process(), or left by a
// process() whose first chunk failed. Every whole chunk is decoded, then the padded rest: none of
// the audio given is dropped.
TEST_F(MultilingualFailedChunkTest, FinishDecodesEveryWholePendingChunkBeforeTheTail) {
  const std::vector<float> audio(5 * kChunk / 2, 0.0f);
  for (const bool processFailed : {false, true}) {
    SCOPED_TRACE(processFailed ? "left by a failed process()" : "appended");
    const auto manager = rescuer(oneWordPerChunk());
    if (processFailed) {
      withFailingDecode(*manager, failingDecodeModel(oneWordPerChunk()), [&] { manager->process(audio); });
      EXPECT_EQ(pending(*manager), 5 * kChunk / 2);
    } else {
      manager->appendAudio(*testsupport::floatBuffer(16000, {audio}));
    }
    const auto finished = manager->finishWithTokenTimings();
    EXPECT_EQ(finished.text, "hello world good");
    EXPECT_EQ(idsOf(finished.timings), (Ids{0, 1, 2}));
    ASSERT_EQ(finished.timings.size(), 3u);
    EXPECT_DOUBLE_EQ(finished.timings[1].startTime, 2 * 0.08);
    EXPECT_DOUBLE_EQ(finished.timings[2].startTime, 4 * 0.08);
    EXPECT_EQ(manager->lastDecodeStats().processedChunks, 3);
    EXPECT_EQ(pending(*manager), 0);
  }
}

// The live stream of the splice example (a, b, c at frames 5, 6 and 25, tags before a and c). A
// rescue from frame 10 hears r1 (6) in its third slice and r2 (7) in its fourth, whose model fails
// on r2's next step: r1 stays at the end of the lists, at its time, and the live stream goes on.
TEST_F(MultilingualFailedChunkTest, ARescueWhoseSliceFailsKeepsWhatItsFinishedSlicesFound) {
  MultilingualStandIn standIn;
  standIn.cacheLenScripts = {{3, {6, -1}}, {4, {7, -1}}};
  standIn.failFromEmission = 2;
  const auto manager = rescuer(standIn);
  const auto timed = [](std::int64_t id, const char* token, std::int64_t frame) {
    return TokenTiming{token, id, static_cast<double>(frame) * 0.08, static_cast<double>(frame + 1) * 0.08, 1.0f};
  };
  manager->updateState([&](Manager::State& s) {
    s.accumulatedTokenIds = {kMultilingualEnTag, 0, 1, kMultilingualEnTag, 2};
    s.accumulatedTokenTimings = {timed(0, "▁hello", 5), timed(1, "▁world", 6), timed(2, "▁good", 25)};
    s.absoluteFrameBase = 30;
    s.processedChunks = 15;
  });
  const auto before = manager->stateSnapshot();

  EXPECT_ANY_THROW(manager->rescueDecode(windowsOf(std::vector<float>(13, kLoud)), 10, 15));

  const auto s = manager->stateSnapshot();
  EXPECT_EQ(s.accumulatedTokenIds, (Ids{kMultilingualEnTag, 0, 1, kMultilingualEnTag, 2, 6}));
  ASSERT_EQ(idsOf(s.accumulatedTokenTimings), (Ids{0, 1, 2, 6}));
  EXPECT_DOUBLE_EQ(s.accumulatedTokenTimings[3].startTime, 14 * 0.08);
  EXPECT_EQ(s.blankRescueCount, 0);
  EXPECT_EQ(s.absoluteFrameBase, 30);
  EXPECT_EQ(s.processedChunks, 15);
  EXPECT_EQ(s.hState, before.hState);
  EXPECT_EQ(s.cacheChannel, before.cacheChannel);
  EXPECT_EQ(s.partialPublicationSuppressionDepth, 0);
  EXPECT_FALSE(s.inBlankRescue);
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
