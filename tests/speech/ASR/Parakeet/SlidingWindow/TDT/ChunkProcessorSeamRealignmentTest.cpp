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

// The timing realignment of the words two windows share, in process(), over windows that hear
// speech near their start one frame late: the words of an overlap come out of the two windows on
// different frames.
class ChunkProcessorSeamRealignmentTest : public LongAudioFixture {
 protected:
  ChunkProcessorSeamRealignmentTest() { lateWindowHeads_ = true; }
};

// Words on both sides of the first two seams, then a breath that ends the speech.
std::map<std::int64_t, std::string> sentenceWords() {
  return {{30, "\u2581Hello"}, {100, "\u2581world"}, {170, "\u2581go"}, {171, "ing"}, {250, "\u2581now"}, {330, "."}};
}

TEST_F(ChunkProcessorSeamRealignmentTest, WithoutRealignmentSharedWordsComeOutOnceOnTheirFrames) {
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

}  // namespace
}  // namespace tesselaudio
