// The chunk pipeline of the multilingual recogniser: encoder step, caches, next-chunk prefetch and
// what a failed chunk leaves behind.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualStreamFixture.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/ThrownDescription.h"
#include "tests/support/ScopedVariable.h"

namespace tesselaudio::multilingualtest {
namespace {

using platform::MLMultiArray;
using ArrayPtr = std::shared_ptr<MLMultiArray>;
using testsupport::EncodedForm;

// The exact description a chunk fails with when only the encoder is loaded.
constexpr const char* kNoDecodePath =
    "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

std::string failure(const std::function<void()>& body) { return testsupport::thrownDescription<ASRError>(body); }

// Reads the first element of the encoder's cache_len. The tests below expect 1 after loading and
// one more for each chunk the encoder runs.
std::int64_t cacheLength(const Manager& manager) { return (*manager.stateSnapshot().cacheLen)[0].intValue(); }

class MultilingualChunkPipelineTest : public MultilingualStreamTest {};

// A chunk with no encoder frames still counts as processed and takes the encoder's caches, but the
// frame base stays at 0.
TEST_F(MultilingualChunkPipelineTest, AFramelessChunkDecodesNothingButCountsAndAdvancesTheStream) {
  const auto manager = loaded();
  const auto before = manager->stateSnapshot();
  manager->process(tone(kChunk));
  const auto after = manager->stateSnapshot();
  EXPECT_EQ(after.chunkCount, 1);
  EXPECT_EQ(after.processedChunks, 1);
  EXPECT_EQ(after.absoluteFrameBase, 0);
  // Only the warm-up ever reached the decode models.
  EXPECT_EQ(predictions(after.decoder), 1u);
  EXPECT_EQ(predictions(after.joint), 1u);
  // The cache length goes from 1 to 2 for the one encoded chunk.
  EXPECT_EQ((*after.cacheLen)[0].intValue(), 2);
  EXPECT_EQ((*after.cacheChannel)[0].floatValue(), 1);
  EXPECT_EQ(after.melCache->shape(), (std::vector<std::int64_t>{1, 8, 9}));
  // The decoder state is written back unchanged.
  EXPECT_EQ(after.hState, before.hState);
  EXPECT_EQ(after.lastToken, before.lastToken);
  EXPECT_TRUE(after.accumulatedTokenIds.empty());
}

TEST_F(MultilingualChunkPipelineTest, WithTheGateOffSilenceIsDecodedLikeSpeech) {
  const auto manager = loaded();
  // Three chunks of zeros all reach decoding: none is skipped and no low-level run is counted.
  manager->process(std::vector<float>(3 * kChunk, 0.0f));
  EXPECT_EQ(manager->chunkCount(), 3);
  EXPECT_EQ(manager->vadSkipCount(), 0);
  EXPECT_EQ(manager->stateSnapshot().vadConsecutiveLowChunks, 0);
  EXPECT_EQ(manager->stateSnapshot().processedChunks, 3);
}

TEST_F(MultilingualChunkPipelineTest, AnEncoderWithoutCacheOutputsKeepsTheCaches) {
  MultilingualStandIn standIn = frameless();
  standIn.cacheOutputs = false;
  const auto manager = loaded(standIn);
  const auto before = manager->stateSnapshot();
  manager->process(tone(2 * kChunk));
  const auto after = manager->stateSnapshot();
  EXPECT_EQ(after.processedChunks, 2);
  EXPECT_EQ(after.cacheChannel, before.cacheChannel);
  EXPECT_EQ(after.cacheTime, before.cacheTime);
  EXPECT_EQ(after.cacheLen, before.cacheLen);
  // Without caches to go on, nothing is prepared ahead either.
  EXPECT_FALSE(after.prefetchedEncoded);
}

TEST_F(MultilingualChunkPipelineTest, AnUnusableEncodedFailsTheChunkAndLeavesItPending) {
  struct Case {
    const char* name;
    EncodedForm form;
    std::string description;
  };
  const MultilingualStandIn plain;
  const std::int64_t frames = testsupport::multilingualFrames(plain);
  // This suffix ends both malformed-output descriptions and names the type and shape the read asks
  // for.
  const std::string needs = "; the read needs float32 of at least [1, 0, 0]";
  const Case cases[] = {
      {"missing", EncodedForm::missing, "ASR processing failed: Encoder failed to produce output"},
      // Frames without their axes say nothing of which values make a frame.
      {"flat", EncodedForm::flat,
       fmt::format("ASR processing failed: Model output \"encoded\" is float32 [{}]{}", plain.encoderDim * frames, needs)},
      {"int32", EncodedForm::int32,
       fmt::format("ASR processing failed: Model output \"encoded\" is int32 [1, {}, {}]{}", plain.encoderDim, frames,
                   needs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultilingualStandIn standIn;
    standIn.encodedForm = c.form;
    const auto manager = loaded(standIn);
    const auto before = manager->stateSnapshot();
    // Two chunks are offered and the first fails, so both stay pending.
    EXPECT_EQ(failure([&] { manager->process(tone(2 * kChunk)); }), c.description);
    auto after = manager->stateSnapshot();
    EXPECT_EQ(pending(*manager), 2 * kChunk);
    // The failed attempt counts as a chunk but not as processed.
    EXPECT_EQ(after.chunkCount, 1);
    EXPECT_EQ(after.processedChunks, 0);
    // The encoder's new caches are dropped again: a retry encodes from the same place.
    EXPECT_EQ(after.cacheChannel, before.cacheChannel);
    EXPECT_EQ(after.cacheLen, before.cacheLen);
    EXPECT_FALSE(after.melCache);

    // An empty call retries the pending chunk and fails the same way. chunkCount reaches 2 while
    // the cache length stays at its initial 1.
    EXPECT_EQ(failure([&] { manager->process(std::vector<float>{}); }), c.description);
    EXPECT_EQ(manager->chunkCount(), 2);
    EXPECT_EQ(cacheLength(*manager), 1);
  }
}

TEST_F(MultilingualChunkPipelineTest, AStatefulEncoderThatRanCountsItsFailedChunkAsConsumed) {
  MultilingualStandIn standIn = frameless();
  // A stateful encoder keeps its own state, which has already advanced by the time its output
  // turns out to be missing.
  standIn.stateful = true;
  standIn.encodedForm = EncodedForm::missing;
  const auto manager = loaded(standIn);
  ASSERT_TRUE(manager->stateSnapshot().encoderState);
  EXPECT_EQ(failure([&] { manager->process(tone(2 * kChunk)); }),
            "ASR processing failed: Encoder failed to produce output");
  const auto s = manager->stateSnapshot();
  // Its state has moved on; offering the chunk again would encode it twice.
  EXPECT_EQ(pending(*manager), kChunk);
  EXPECT_EQ(s.processedChunks, 0);
  // The frame base moves on by the chunk's kChunk / 1280 frames, just as for a consumed chunk.
  EXPECT_EQ(s.absoluteFrameBase, kChunk / 1280);
  EXPECT_FALSE(s.failedChunkConsumed);
}

TEST_F(MultilingualChunkPipelineTest, NoDecodePathLeavesTheStreamWhereItWas) {
  // Frames to decode and nothing to decode them with.
  const auto manager = loaded(MultilingualStandIn{}, {{MultilingualAsset::encoder, BundleForm::compiled}});
  const TokenTiming earlier{"▁good", 2, 0.0, 0.08, 1.0f};
  manager->updateState([&](Manager::State& s) {
    s.accumulatedTokenIds = {2};
    s.accumulatedTokenTimings = {earlier};
  });
  const auto before = manager->stateSnapshot();

  // The next chunk is passed too, and its prepared encoding is dropped along with the failed
  // chunk.
  EXPECT_EQ(failure([&] { manager->processChunk(tone(kChunk), tone(kChunk)); }), kNoDecodePath);
  auto after = manager->stateSnapshot();
  EXPECT_EQ(after.chunkCount, 1);
  EXPECT_EQ(after.cacheChannel, before.cacheChannel);
  EXPECT_EQ(after.cacheTime, before.cacheTime);
  EXPECT_EQ(after.cacheLen, before.cacheLen);
  EXPECT_FALSE(after.melCache);
  EXPECT_FALSE(after.prefetchedEncoded);  // the next chunk's encoding is dropped with it
  EXPECT_EQ(after.hState, before.hState);
  EXPECT_EQ(after.lastToken, before.lastToken);
  EXPECT_EQ(after.accumulatedTokenIds, (std::vector<std::int64_t>{2}));
  ASSERT_EQ(after.accumulatedTokenTimings.size(), 1u);
  EXPECT_EQ(after.processedChunks, 0);
  EXPECT_EQ(after.absoluteFrameBase, 0);
  // No decode time is recorded for a chunk that never decoded.
  EXPECT_EQ(after.decNanos, 0u);

  // A prepared encoding that could not be decoded stays prepared for the retry.
  const auto prepared = testsupport::makeArray({1, 16, 2}, std::vector<double>(32, 0.0));
  // A hand-placed encoding stands in for a prefetch, and the call uses it without running the
  // encoder.
  manager->updateState([&](Manager::State& s) { s.prefetchedEncoded = prepared; });
  const auto calls = encoderCalls(*manager);
  EXPECT_EQ(failure([&] { manager->processChunk(tone(kChunk), std::nullopt); }), kNoDecodePath);
  EXPECT_EQ(manager->stateSnapshot().prefetchedEncoded, prepared);
  EXPECT_EQ(encoderCalls(*manager), calls);
}

TEST_F(MultilingualChunkPipelineTest, TheNextCallTakesThePreparedEncoding) {
  const auto manager = loaded();
  const auto calls = encoderCalls(*manager);
  // Encodes this chunk and prepares the next one: two encoder calls, and a cache length of 1 + 2 =
  // 3.
  manager->processChunk(tone(kChunk), tone(kChunk));
  auto s = manager->stateSnapshot();
  ASSERT_TRUE(s.prefetchedEncoded);
  EXPECT_EQ(encoderCalls(*manager) - calls, 2u);
  // The caches already describe the stream after the prepared chunk.
  EXPECT_EQ(cacheLength(*manager), 3);
  EXPECT_EQ(s.processedChunks, 1);

  // Takes the prepared encoding: no encoder call, the cache length stays at 3, and nothing is left
  // prepared.
  manager->processChunk(tone(kChunk), std::nullopt);
  s = manager->stateSnapshot();
  EXPECT_FALSE(s.prefetchedEncoded);
  EXPECT_EQ(encoderCalls(*manager) - calls, 2u);
  EXPECT_EQ(cacheLength(*manager), 3);
  EXPECT_EQ(s.processedChunks, 2);
}

// With either switched-off value or a stateful encoder, the next chunk is not encoded ahead. That
// means one encoder call and a cache length of 2.
TEST_F(MultilingualChunkPipelineTest, NothingIsPreparedAheadWhenItMustNotBe) {
  struct Case {
    const char* name;
    std::optional<std::string> switchValue;
    bool stateful;
  };
  const Case cases[] = {
      {"switchedOffWithZero", "0", false},
      {"switchedOffWithEmpty", "", false},
      {"statefulEncoder", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedVariable disable(Manager::kDisableTripleStageSwitch, c.switchValue);
    MultilingualStandIn standIn = frameless();
    standIn.stateful = c.stateful;
    const auto manager = loaded(standIn);
    const auto before = manager->stateSnapshot();
    const auto calls = encoderCalls(*manager);
    manager->processChunk(tone(kChunk), tone(kChunk));
    const auto after = manager->stateSnapshot();
    EXPECT_FALSE(after.prefetchedEncoded);
    EXPECT_EQ(encoderCalls(*manager) - calls, 1u);
    EXPECT_EQ((*after.cacheLen)[0].intValue(), 2);
    if (c.stateful) {
      // Its state holds the other two caches: only "cache_len" goes in and comes back.
      EXPECT_EQ(after.cacheChannel, before.cacheChannel);
      EXPECT_EQ(after.cacheTime, before.cacheTime);
    }
  }
}

TEST_F(MultilingualChunkPipelineTest, AResetDropsThePreparedEncoding) {
  const auto manager = loaded();
  manager->processChunk(tone(kChunk), tone(kChunk));
  ASSERT_TRUE(manager->stateSnapshot().prefetchedEncoded);
  // reset also restarts the caches, so one chunk afterwards gives a cache length of 2.
  manager->reset();
  EXPECT_FALSE(manager->stateSnapshot().prefetchedEncoded);
  const auto calls = encoderCalls(*manager);
  manager->processChunk(tone(kChunk), std::nullopt);
  EXPECT_EQ(encoderCalls(*manager) - calls, 1u);
  EXPECT_EQ(cacheLength(*manager), 2);
}

TEST_F(MultilingualChunkPipelineTest, AFailedPrefetchOnlyMeansTheNextChunkEncodesItself) {
  const auto manager = loaded();
  // A front end whose arrays cannot be made: the prefetch throws, on its own thread.
  manager->updateState([](Manager::State& s) { s.prefetchMelExtractor = NemotronMelExtractor{s.melExtractor->mel, -1, 160}; });
  const auto calls = encoderCalls(*manager);
  // Both chunks still process. The failed prefetch leaves the next chunk to be encoded on its own,
  // for two calls in all and a cache length of 1 + 2 = 3.
  manager->process(tone(2 * kChunk));
  const auto s = manager->stateSnapshot();
  EXPECT_EQ(s.processedChunks, 2);
  EXPECT_EQ(pending(*manager), 0);
  EXPECT_EQ(encoderCalls(*manager) - calls, 2u);
  EXPECT_EQ(cacheLength(*manager), 3);
}

TEST_F(MultilingualChunkPipelineTest, StreamsAtOnceEachEncodeEveryChunkOnceInOrder) {
  // The prefetch threads are shared and kept between chunks: each stream must still get its own
  // next chunk's encoding, once, whichever thread ran it, and again after the threads sat idle.
  constexpr int kStreams = 4;
  constexpr std::int64_t kChunksPerCall = 12;
  std::vector<std::shared_ptr<Manager>> managers;
  for (int i = 0; i < kStreams; ++i) managers.push_back(loaded());
  const auto audio = tone(kChunksPerCall * kChunk);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::uint64_t> calls;
    for (const auto& manager : managers) calls.push_back(encoderCalls(*manager));
    {
      std::vector<std::jthread> streams;
      // The jthreads join when this block ends, so every stream has finished before the checks
      // run.
      for (const auto& manager : managers) streams.emplace_back([&audio, manager] { manager->process(audio); });
    }
    for (int i = 0; i < kStreams; ++i) {
      const auto& manager = *managers[static_cast<std::size_t>(i)];
      EXPECT_EQ(manager.stateSnapshot().processedChunks, round * kChunksPerCall);
      EXPECT_EQ(pending(manager), 0);
      // Exactly 12 encoder calls per stream per round means no chunk was encoded twice or skipped.
      EXPECT_EQ(encoderCalls(manager) - calls[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(kChunksPerCall));
      // The caches count the chunks encoded, in stream order.
      EXPECT_EQ(cacheLength(manager), 1 + round * kChunksPerCall);
      // The last chunk of a call has no next chunk, so nothing is left prepared.
      EXPECT_FALSE(manager.stateSnapshot().prefetchedEncoded);
    }
  }
}

TEST_F(MultilingualChunkPipelineTest, ACallBeforeLoadingChangesNothing) {
  Manager manager;
  // Before initialize the call throws and nothing is counted.
  EXPECT_EQ(failure([&] { manager.processChunk(tone(kChunk), tone(kChunk)); }),
            "AsrManager not initialized. Call initialize() first.");
  EXPECT_EQ(manager.chunkCount(), 0);
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
