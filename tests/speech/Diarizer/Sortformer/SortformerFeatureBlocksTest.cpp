#include <cstddef>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "speech/Shared/AudioMelSpectrogram.h"

namespace tesselaudio {
namespace {

// The features of the whole recording at once, as the diarizer's front end computes them.
std::vector<float> wholeRecordingFeatures(const std::vector<float>& audio) {
  AudioMelSpectrogram extractor(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f,
                                AudioMelSpectrogram::LogFloorMode::additive, false);
  return extractor.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center).mel;
}

// Chunks computed one at a time hold exactly the values of the whole recording's features, also
// at the edges where the centre padding and pre-emphasis reach in, for any audio length.
TEST(SortformerFeatureBlocksTest, ChunksHoldTheWholeRecordingsFeatures) {
  std::mt19937 generator(7);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (const std::size_t samples : {1u, 399u, 160u * 1000u, 160u * 1000u + 77u, 16000u * 37u + 5u}) {
    SCOPED_TRACE(samples);
    std::vector<float> audio(samples);
    for (float& sample : audio) sample = noise(generator);
    const std::vector<float> whole = wholeRecordingFeatures(audio);

    SortformerFeatureLoader loader(SortformerConfig::balancedV2_1(), audio);
    std::int64_t coreStart = 0;
    std::int64_t chunks = 0;
    while (auto chunk = loader.next()) {
      ++chunks;
      const std::int64_t first = coreStart - chunk->leftOffset;
      ASSERT_EQ(static_cast<std::int64_t>(chunk->chunkFeatures.size()), chunk->chunkLength * 128);
      ASSERT_LE(static_cast<std::size_t>((first + chunk->chunkLength) * 128), whole.size());
      EXPECT_TRUE(std::equal(chunk->chunkFeatures.begin(), chunk->chunkFeatures.end(), whole.begin() + first * 128))
          << "chunk " << chunks;
      coreStart += chunk->chunkLength - chunk->leftOffset - chunk->rightOffset;
    }
    EXPECT_EQ(chunks, loader.numChunks());
    EXPECT_EQ(static_cast<std::size_t>(coreStart * 128), whole.size());
  }
}

}  // namespace
}  // namespace tesselaudio
