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

// What the seam settings of a recognition change in process(): the splice-safe ids, which a tdtJa
// model never gets.
class ChunkProcessorSeamSettingsTest : public LongAudioFixture {};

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
