// The RMS gate's read-once settings. Each process of this test is started with one value of one
// variable (see multilingual_stream.cmake); the tables say what every such value must yield.

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/ReadOnceSettings.h"
#include "tests/support/ScopedVariable.h"

namespace tesselaudio {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;
using multilingualtest::expectedSetting;

// Only a number strictly between 0 and 1, written as nothing else, turns the gate on.
const std::map<std::string, float> kThresholds{
    {"0.01", 0.01f}, {"1", 0.0f}, {"0", 0.0f}, {"-0.5", 0.0f}, {"x", 0.0f}, {"0.01x", 0.0f}, {"", 0.0f},
};
// Only a whole decimal number above 0, a "+" allowed, sets the hangover.
const std::map<std::string, std::int64_t> kHangovers{
    {"5", 5}, {"+5", 5}, {"0", 2}, {"-3", 2}, {"2.5", 2}, {" 5", 2}, {"99999999999999999999", 2},
};

TEST(MultilingualGateSettingsTest, ReadsEachSettingOnceForTheProcess) {
  const float threshold = expectedSetting(Manager::kVadRmsThresholdSwitch, kThresholds, 0.0f);
  const std::int64_t hangover = expectedSetting<std::int64_t>(Manager::kVadHangoverChunksSwitch, kHangovers, 2);
  EXPECT_EQ(Manager::vadRmsThreshold(), threshold);
  EXPECT_EQ(Manager::vadHangoverChunks(), hangover);

  testsupport::ScopedVariable otherThreshold(Manager::kVadRmsThresholdSwitch, "0.5");
  testsupport::ScopedVariable otherHangover(Manager::kVadHangoverChunksSwitch, "7");
  EXPECT_EQ(Manager::vadRmsThreshold(), threshold);
  EXPECT_EQ(Manager::vadHangoverChunks(), hangover);
}

}  // namespace
}  // namespace tesselaudio
