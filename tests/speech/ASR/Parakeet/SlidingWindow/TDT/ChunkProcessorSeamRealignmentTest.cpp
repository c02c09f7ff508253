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
// speech near their start one frame late: "going" lies 8 to 10 frames into the second window,
// which stamps it a frame later than the first does. Models whose windows start in pauses (v3)
// leave no word there and are not run.
class ChunkProcessorSeamRealignmentTest : public LongAudioFixture {
 protected:
  ChunkProcessorSeamRealignmentTest() { lateWindowHeads_ = true; }
};

// Words on both sides of the first seam, then a breath that ends the speech.
std::map<std::int64_t, std::string> sentenceWords() {
  return {{30, "\u2581Hello"}, {100, "\u2581world"}, {170, "\u2581go"}, {171, "ing"}, {250, "\u2581now"}, {350, "."}};
}

TEST_F(ChunkProcessorSeamRealignmentTest, SharedWordsKeepTheEarlierWindowsFramesUnlessRealigned) {
  struct Row {
    const char* name;
    bool realign;
    std::vector<std::int64_t> frames;
  };
  // Realigned, a shared word more than five frames into the later window takes its frame there.
  const Row rows[] = {
      {"without realignment", false, {30, 100, 170, 171, 250, 350}},
      {"realigned", true, {30, 100, 171, 172, 250, 350}},
  };
  for (const AsrModelVersion version : {AsrModelVersion::v2, AsrModelVersion::tdtJa}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SCOPED_TRACE(static_cast<int>(static_cast<AsrModelVersion::Case>(version)));
      windows_.clear();
      ASRConfig config;
      config.seamTimingRealignment = row.realign;
      // The repair's short windows would hear every word late.
      config.seamGapRepair = false;
      const auto manager = recogniser(version, config);
      const ArrayAudioSampleSource source(spoken(500000, sentenceWords(), 385));
      const ASRResult result = process(*manager, source);
      EXPECT_GE(windows_.size(), 3u);
      EXPECT_EQ(result.text, "Hello world going now.");
      EXPECT_EQ(startFrames(result), row.frames);
    }
  }
}

}  // namespace
}  // namespace tesselaudio
