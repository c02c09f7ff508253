#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/TDT/LongAudioFixture.h"

namespace tesselaudio {
namespace {

// What the seam settings of a recognition change in process(): the timing realignment of shared
// tokens, and the splice-safe ids, which a tdtJa model never gets.
class ChunkProcessorSeamSettingsTest : public LongAudioFixture {};

// Words on both sides of the first two seams, then a breath that ends the speech.
std::map<std::int64_t, std::string> sentenceWords() {
  return {{30, "\u2581Hello"}, {100, "\u2581world"}, {170, "\u2581go"}, {171, "ing"}, {250, "\u2581now"}, {330, "."}};
}

TEST_F(ChunkProcessorSeamSettingsTest, WithoutRealignmentSharedWordsComeOutOnceOnTheirFrames) {
  for (const AsrModelVersion version : {AsrModelVersion::v3, AsrModelVersion::v2, AsrModelVersion::tdtJa}) {
    SCOPED_TRACE(static_cast<int>(static_cast<AsrModelVersion::Case>(version)));
    windows_.clear();
    ASRConfig config;
    config.seamTimingRealignment = false;
    const auto manager = recogniser(version, config);
    const ArrayAudioSampleSource source(spoken(500000, sentenceWords(), 385));
    const ASRResult result = process(*manager, source);
    EXPECT_GE(windows_.size(), 3u);
    EXPECT_EQ(result.text, "Hello world going now.");
    EXPECT_EQ(startFrames(result), (std::vector<std::int64_t>{30, 100, 170, 171, 250, 330}));
  }
}

// Without splice-safe ids every token starts a word, and the repair looks only at gaps of 18
// frames or more: a tdtJa recognition leaves a gap of 16 alone, which any other model probes.
TEST_F(ChunkProcessorSeamSettingsTest, ATdtJaRecognitionRepairsSeamGapsWithoutSpliceSafeIds) {
  struct Case {
    const char* name;
    AsrModelVersion version;
    std::int64_t secondWordFrame;
    bool redecodes;
  };
  const Case cases[] = {
      {"v2, gap of 16", AsrModelVersion::v2, 36, true},
      {"tdtJa, gap of 16", AsrModelVersion::tdtJa, 36, false},
      {"tdtJa, gap of 20", AsrModelVersion::tdtJa, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.clear();
    const auto manager = recogniser(c.version);
    std::vector<float> samples =
        spoken(300000, {{20, "\u2581Hello"}, {c.secondWordFrame, "\u2581world"}, {220, "\u2581now"}});
    // Murmur after the first word, too faint for a token.
    std::fill_n(samples.begin() + 22 * kBlock, 12 * kBlock, 0.015F);
    const ArrayAudioSampleSource source(samples);
    process(*manager, source);
    ASSERT_EQ(windows_.size(), 2u);
    EXPECT_EQ(decodes() > windows_.size(), c.redecodes) << decodes();
  }
}

}  // namespace
}  // namespace tesselaudio
