#include <algorithm>
#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/speech/ASR/Parakeet/AsrManagerFixture.h"

namespace tesselaudio {
namespace {

// ChunkProcessor::process on its own over an in-memory source, decoding on stand-in window models.
class ChunkProcessorProcessTest : public AsrManagerFixture {
 protected:
  // `count` samples of silence with block k at the level of classes[k] for every k in `blocks`.
  static std::vector<float> input(int64_t count, const std::vector<std::pair<int64_t, int>>& blocks) {
    std::vector<float> samples(static_cast<size_t>(count), 0.0f);
    for (const auto& [block, cls] : blocks) {
      const auto begin = samples.begin() + block * kBlock;
      std::fill(begin, begin + kBlock, std::sqrt(static_cast<float>(cls) / 1000.0f));
    }
    return samples;
  }

  ASRResult process(const std::vector<float>& samples, const ChunkProcessor::ProgressHandler& progress = {},
                    std::stop_token stop = {}) {
    const ArrayAudioSampleSource source(samples);
    const ChunkProcessor processor(source);
    return processor.process(*recogniser_, std::chrono::steady_clock::now(), progress, std::nullopt, stop);
  }

  void SetUp() override {
    AsrManagerFixture::SetUp();
    recogniser_ = manager(load());
    recogniser_->setWindowHandler([this](const AsrManager::WindowProgress& window) { windows_.push_back(window); });
  }

  std::shared_ptr<AsrManager> recogniser_;
  std::vector<AsrManager::WindowProgress> windows_;
};

// Windows start at 0 and 207,360 (frame 162); their overlap ends at 240,000 and is cut at frame 174.
TEST_F(ChunkProcessorProcessTest, OverlapIsCutAtItsMiddleFrame) {
  const ASRResult result = process(input(300000, {{10, kHello}, {170, kComma}, {180, kComma}, {200, kHello}}));
  EXPECT_EQ(result.text, "Hello,, Hello");
  ASSERT_EQ(result.tokenTimings->size(), 4u);
  // Starts lag one frame behind the token's frame.
  const std::vector<double> starts = {0.72, 13.52, 14.32, 15.92};
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR((*result.tokenTimings)[i].startTime, starts[i], 1e-9);
  ASSERT_EQ(windows_.size(), 2u);
  EXPECT_EQ(windows_[0].text, "Hello,");
  EXPECT_EQ(windows_[1].text, ", Hello");
}

TEST_F(ChunkProcessorProcessTest, WindowsAndProgress) {
  std::vector<double> progress;
  const ASRResult result = process(input(500000, {}), [&](double p) { progress.push_back(p); });
  EXPECT_EQ(result.text, "");
  EXPECT_DOUBLE_EQ(result.duration, 500000.0 / 16000.0);
  const std::vector<AsrManager::WindowProgress> expected = {
      {0, 3, 0.0, 188 * 0.08, ""}, {1, 3, 162 * 0.08, 350 * 0.08, ""}, {2, 3, 324 * 0.08, 391 * 0.08, ""}};
  ASSERT_EQ(windows_.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(windows_[i].index, expected[i].index);
    EXPECT_EQ(windows_[i].windowCount, expected[i].windowCount);
    EXPECT_NEAR(windows_[i].startSeconds, expected[i].startSeconds, 1e-9);
    EXPECT_NEAR(windows_[i].endSeconds, expected[i].endSeconds, 1e-9);
  }
  EXPECT_EQ(progress, (std::vector<double>{0.48, 447360.0 / 500000.0}));
}

TEST_F(ChunkProcessorProcessTest, StopBetweenWindows) {
  std::stop_source stop;
  EXPECT_THROW(process(input(500000, {}), [&](double) { stop.request_stop(); }, stop.get_token()),
               platform::CancellationError);
  EXPECT_EQ(windows_.size(), 1u);
}

TEST_F(ChunkProcessorProcessTest, EmptyAndShortInput) {
  const ASRResult empty = process({});
  EXPECT_EQ(empty.text, "");
  EXPECT_FLOAT_EQ(empty.confidence, 0.1f);
  ASSERT_TRUE(empty.tokenTimings.has_value());
  EXPECT_TRUE(empty.tokenTimings->empty());
  EXPECT_TRUE(windows_.empty());

  const ASRResult oneWindow = process(input(16000, {{2, kHello}}));
  EXPECT_EQ(oneWindow.text, "Hello");
  EXPECT_EQ(windows_.size(), 1u);
}

}  // namespace
}  // namespace tesselaudio
