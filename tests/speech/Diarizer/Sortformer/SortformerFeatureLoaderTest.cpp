/*
 * Checks how SortformerFeatureLoader splits a recording's mel features into chunks. A loader whose
 * single chunk spans the whole recording gives the reference sequence, and every chunk of the
 * balanced configuration must be an exact slice of it. Each chunk carries up to 8 frames of left
 * context and 56 of right, fewer where the recording ends, and the cores between those contexts
 * tile every frame once.
 */
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "tests/support/AudioFixtures.h"

namespace tesselaudio {
namespace {

// Centred framing with FFT 512, window 400 and hop 160 gives (samples + 112) ÷ 160 + 1 frames.
std::vector<float> audioOfMelFrames(std::size_t frames) {
  // For 1000 frames this asks for 999 × 160 − 112 = 159728 samples, and (159728 + 112) ÷ 160 + 1
  // gives back 1000.
  return testsupport::sine(440, 16000, (frames - 1) * 160 - 112, 0.3f);
}

// One chunk covering everything, without context: the whole feature sequence.
std::vector<float> wholeSequence(const std::vector<float>& audio) {
  // The chunk length of 1000 with zero left and right context makes the first chunk hold the whole
  // sequence; the size check below confirms 1000 frames of 128 bins.
  const SortformerConfig whole(std::nullopt, ModelNames::Sortformer::ModelPrecision::fp16, 1000,
                               0, 0, 40, 188, 31, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
  SortformerFeatureLoader loader(whole, audio);
  return loader.next()->chunkFeatures;
}

TEST(SortformerFeatureLoaderTest, EmptyAudioYieldsNothing) {
  SortformerFeatureLoader loader(SortformerConfig::balancedV2_1(), std::span<const float>());
  EXPECT_EQ(loader.numChunks(), 0);
  EXPECT_FALSE(loader.next().has_value());
}

TEST(SortformerFeatureLoaderTest, ChunksCarryTheContextThatExists) {
  const auto audio = audioOfMelFrames(1000);
  const auto features = wholeSequence(audio);
  ASSERT_EQ(features.size(), 1000u * 128u);

  SortformerFeatureLoader loader(SortformerConfig::balancedV2_1(), audio);
  // The first chunk's core is 104 − 56 = 48 frames, so 1000 frames need 20 full cores plus one of
  // 40, which makes 21 chunks.
  EXPECT_EQ(loader.numChunks(), 21);

  std::vector<SortformerFeatureLoader::Chunk> chunks;
  while (auto chunk = loader.next()) chunks.push_back(std::move(*chunk));
  ASSERT_EQ(chunks.size(), 21u);
  EXPECT_FALSE(loader.next().has_value());

  EXPECT_EQ(chunks.front().leftOffset, 0);
  EXPECT_EQ(chunks.front().rightOffset, 56);
  EXPECT_EQ(chunks.front().chunkLength, 48 + 56);
  EXPECT_EQ(chunks[1].leftOffset, 8);
  EXPECT_EQ(chunks[1].rightOffset, 56);
  EXPECT_EQ(chunks.back().leftOffset, 8);
  EXPECT_EQ(chunks.back().rightOffset, 0);
  EXPECT_EQ(chunks.back().chunkLength, 8 + 40);
  EXPECT_EQ(chunks[19].rightOffset, 40);  // only the last chunk's 40 frames remain behind it

  // Each chunk is the exact slice around its core: cores tile the sequence without gaps.
  std::int64_t coreStart = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& chunk = chunks[i];
    // The chunk's slice starts where its core starts, minus the left context it carries.
    const std::int64_t first = coreStart - chunk.leftOffset;
    ASSERT_EQ(static_cast<std::int64_t>(chunk.chunkFeatures.size()), chunk.chunkLength * 128);
    EXPECT_TRUE(std::equal(chunk.chunkFeatures.begin(), chunk.chunkFeatures.end(),
                           features.begin() + first * 128));
    coreStart += chunk.chunkLength - chunk.leftOffset - chunk.rightOffset;
  }
  // The cores alone add up to the full 1000 frames, so no frame is skipped or counted twice.
  EXPECT_EQ(coreStart, 1000);
}

}  // namespace
}  // namespace tesselaudio
