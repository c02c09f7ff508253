// The encoder projection as an export may give it: float16, read wherever a step reads it, and
// shorter than "encoded", refused with an error rather than read past its end.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualStreamFixture.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio::multilingualtest {
namespace {

using A = MultilingualAsset;

constexpr float kAlways = -1e30f;
constexpr std::int64_t kFrames = 13;

// Every chunk plays a script with a language tag, tokens and an open frame over 13 frames, with
// its projection; the batched joint reads 4 frames.
MultilingualStandIn projected() {
  MultilingualStandIn standIn;
  standIn.levels = {{kAlways, {testsupport::kMultilingualEnTag, -1, 3, -1, -1, testsupport::kMultilingualOpenFrame,
                               5, -1, -1, -1, 7, -1, 2}}};
  standIn.encodedFrames = kFrames;
  standIn.encoderProj = true;
  standIn.batchedProjShape = {1, 4, 640};
  return standIn;
}

// The speculative decode drained through the projected step, and the greedy loop over it.
const Assets kSpeculative{{A::encoder, BundleForm::compiled},
                          {A::decoder, BundleForm::compiled},
                          {A::jointNoEncProjBatched, BundleForm::compiled},
                          {A::decoderJointNoEncProj, BundleForm::compiled},
                          {A::joint, BundleForm::compiled}};
const Assets kGreedy{{A::encoder, BundleForm::compiled}, {A::decoderJointNoEncProj, BundleForm::compiled}};

struct Path {
  const char* name;
  const Assets* assets;
  bool speculativeOff;
};
const Path kPaths[] = {{"speculative", &kSpeculative, false},
                       {"speculative switched off", &kSpeculative, true},
                       {"greedy", &kGreedy, false}};

class MultilingualProjectionTest : public MultilingualStreamTest {
 protected:
  Manager::FinishedText decode(const Path& path, const MultilingualStandIn& standIn) {
    std::optional<testsupport::ScopedVariable> off;
    if (path.speculativeOff) off.emplace(Manager::kSmartSpeculativeSwitch, "False");
    const auto manager = loaded(standIn, *path.assets);
    manager->process(tone(3 * kChunk));
    return manager->finishWithTokenTimings();
  }
};

TEST_F(MultilingualProjectionTest, AFloat16ProjectionDecodesAsItsFloat32Values) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    const auto expected = decode(path, projected());
    MultilingualStandIn half = projected();
    half.encoderProjFloat16 = true;
    Manager::FinishedText got;
    ASSERT_NO_THROW(got = decode(path, half));
    EXPECT_EQ(got.text, expected.text);
    ASSERT_EQ(got.timings.size(), expected.timings.size());
    for (std::size_t i = 0; i < got.timings.size(); ++i) {
      EXPECT_EQ(got.timings[i].tokenId, expected.timings[i].tokenId);
      EXPECT_EQ(got.timings[i].startTime, expected.timings[i].startTime);
    }
    // Three chunks of 14 timed ids each.
    EXPECT_EQ(got.timings.size(), 3u * 14);
  }
}

TEST_F(MultilingualProjectionTest, AProjectionShorterThanTheEncodingIsRefused) {
  const struct {
    const char* name;
    const Path* path;
    const char* failure;
  } cases[] = {
      {"greedy", &kPaths[2], "ASR processing failed: Encoder output \"encoder_proj\" holds 12 frames, fewer than 13"},
      {"speculative switched off", &kPaths[1],
       "ASR processing failed: Encoder output \"encoder_proj\" holds 12 frames, fewer than 13"},
      {"speculative", &kPaths[0], "ASR processing failed: Speculative decode: encoder projection holds 12 frames, fewer than 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultilingualStandIn standIn = projected();
    standIn.projectionFrames = kFrames - 1;
    std::optional<testsupport::ScopedVariable> off;
    if (c.path->speculativeOff) off.emplace(Manager::kSmartSpeculativeSwitch, "False");
    const auto manager = loaded(standIn, *c.path->assets);
    EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { manager->process(tone(kChunk)); }), c.failure);
    // Nothing of the chunk was kept, and it is still there for another try.
    EXPECT_TRUE(manager->stateSnapshot().accumulatedTokenIds.empty());
    EXPECT_EQ(pending(*manager), kChunk);
  }
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
