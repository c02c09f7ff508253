// The blank-span rescue's read-once settings. Each process of this test is started with one value
// of one variable (see multilingual_rescue.cmake); the tables say what every such value must yield.

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualBlankRescueFixture.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/ReadOnceSettings.h"
#include "tests/support/ScopedVariable.h"

namespace tesselaudio::multilingualtest {
namespace {

// Only "0", "false" and "no", in any case and nothing around them, leave rescue on.
const std::map<std::string, bool> kSwitches{
    {"0", true}, {"FALSE", true}, {"No", true}, {"1", false}, {"yes", false}, {" 0", false}, {"", false},
};
// The whole value must be a number.
const std::map<std::string, float> kThresholds{
    {"abc", 0.0025f}, {"0", 0.0f}, {"-1", -1.0f}, {"0.01", 0.01f}, {" 0.01", 0.0025f}, {"0.01x", 0.0025f},
};

TEST(MultilingualRescueSettingsTest, ReadsEachSettingOnceForTheProcess) {
  const bool enabled = expectedSetting(Manager::kDisableBlankRescueSwitch, kSwitches, true);
  const float threshold = expectedSetting(Manager::kRescueRmsThresholdSwitch, kThresholds, 0.0025f);
  EXPECT_EQ(Manager::blankRescueEnabled(), enabled);
  EXPECT_EQ(Manager::rescueRmsThreshold(), threshold);
  EXPECT_EQ(Manager::blankRescueActive(), enabled && threshold > 0);

  testsupport::ScopedVariable otherSwitch(Manager::kDisableBlankRescueSwitch, enabled ? "1" : "0");
  testsupport::ScopedVariable otherThreshold(Manager::kRescueRmsThresholdSwitch, "0.5");
  EXPECT_EQ(Manager::blankRescueEnabled(), enabled);
  EXPECT_EQ(Manager::rescueRmsThreshold(), threshold);
}

// Whatever turned it off: no tracking, and every publication delivers the whole text.
TEST_F(MultilingualRescueTest, WithRescueOffChunksGoUntrackedAndEveryPublicationIsDelivered) {
  if (Manager::blankRescueActive()) GTEST_SKIP() << "rescue is on in this process";
  const auto manager = rescuer();
  manager->processChunkTracked(windowsOf({kLoud, kLoud, kQuiet, kQuiet}), std::nullopt);
  auto s = manager->stateSnapshot();
  EXPECT_EQ(s.rescueFrameCursor, 0);
  EXPECT_FALSE(s.rescueSpanOpen);
  EXPECT_TRUE(published_.empty());

  manager->updateState([](Manager::State& state) {
    state.accumulatedTokenIds = {0, 1};
    state.accumulatedTokenTimings = {{"▁hello", 0, 0.0, 0.08, 1}, {"▁world", 1, 0.08, 0.16, 1}};
  });
  const auto callback = [this](const std::string& text) { published_.push_back(text); };
  manager->publishPartialTranscript(callback, false);
  manager->publishPartialTranscript(callback, false);
  EXPECT_EQ(published_, (std::vector<std::string>{"hello world", "hello world"}));
  EXPECT_FALSE(manager->stateSnapshot().lastDeliveredPartialText);
}

// Only with the RMS gate on: speech too faint for the gate is still speech for the span tracker.
TEST_F(MultilingualRescueTest, AChunkTheGateSkipsIsStillTracked) {
  if (Manager::vadRmsThreshold() <= 0 || !Manager::blankRescueActive()) GTEST_SKIP() << "needs the gate and rescue on";
  const float faint = Manager::vadRmsThreshold() / 2;
  ASSERT_GE(faint, Manager::rescueRmsThreshold());
  const auto manager = rescuer();
  manager->processChunkTracked(windowsOf({faint, faint}), std::nullopt);
  manager->processChunkTracked(windowsOf({faint, faint}), std::nullopt);
  auto s = manager->stateSnapshot();
  EXPECT_EQ(s.vadSkipCount, 1);
  EXPECT_EQ(s.rescueFrameCursor, 4);
  EXPECT_EQ(s.rescueSpanSpeechWindows, 4);

  manager->processChunkTracked(windowsOf({kQuiet, kQuiet}), std::nullopt);
  s = manager->stateSnapshot();
  EXPECT_EQ(s.detectedBlankSpanCount, 1);
  EXPECT_FALSE(s.rescueSpanOpen);
  // The rescue's chunks went through the gate too.
  EXPECT_GT(s.vadSkipCount, 2);
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
