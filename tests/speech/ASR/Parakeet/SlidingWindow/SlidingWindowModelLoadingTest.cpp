#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLComputeUnits.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "tests/speech/ASR/Parakeet/ParakeetModelsFixture.h"
#include "tests/support/AudioFixtures.h"

namespace tesselaudio {
namespace {

constexpr int kHelloId = 100;

// The v3 stand-in set on the loopback hub, with the window stand-ins whose joint speaks ▁Hello for
// an 80 ms block held at level sqrt(1/1000).
class SlidingWindowModelLoadingTest : public ParakeetModelsFixture {
 protected:
  void publishWindowSet() {
    auto set = standIn(AsrModelVersion::v3);
    set.vocabulary = testsupport::parakeetVocabulary(8192, {{kHelloId, "\u2581Hello"}});
    testsupport::ParakeetWindowScript window;
    window.tokenIds = {8192, kHelloId};
    window.probabilities = {1.0f, 0.9f};
    set.window = window;
    publish(AsrModelVersion::v3, set);
  }

  // 13 s of 16 kHz mono silence with ▁Hello at blocks 10 and 20, in 100 ms buffers.
  static std::vector<SlidingWindowAsrManager::Buffer> speech() {
    std::vector<float> samples(208000, 0.0f);
    for (const size_t block : {10u, 20u}) {
      std::fill(samples.begin() + static_cast<int64_t>(block * 1280), samples.begin() + static_cast<int64_t>((block + 1) * 1280),
                std::sqrt(1.0f / 1000.0f));
    }
    std::vector<SlidingWindowAsrManager::Buffer> out;
    for (size_t start = 0; start < samples.size(); start += 1600) {
      out.push_back(testsupport::floatBuffer(16000, {{samples.begin() + static_cast<int64_t>(start),
                                                      samples.begin() + static_cast<int64_t>(start + 1600)}}));
    }
    return out;
  }
};

TEST_F(SlidingWindowModelLoadingTest, DownloadsAndLoadsTheV3SetFromTheHub) {
  publishWindowSet();
  recordHubCalls();
  std::atomic<int> progress = 0;
  const auto recogniser = SlidingWindowAsrManager::make();

  recogniser->loadModels(std::nullopt, [&](const DownloadProgress&) { ++progress; });

  ASSERT_NE(recogniser->asrManager(), nullptr);
  EXPECT_EQ(recogniser->asrManager()->modelVersion(), AsrModelVersion::v3);
  EXPECT_TRUE(recogniser->asrManager()->isAvailable());
  EXPECT_GT(requestCount(), 0u);
  EXPECT_GT(progress.load(), 0);
  bool encoderOnNeuralEngine = false;
  for (const auto& call : hubCalls()) {
    if (call.modelNames == std::vector<std::string>{"Encoder.mlmodelc"}) {
      encoderOnNeuralEngine = call.computeUnits == platform::MLComputeUnits::cpuAndNeuralEngine;
    }
  }
  EXPECT_TRUE(encoderOnNeuralEngine);
  const auto lines = messages("SlidingWindowASR");
  EXPECT_EQ(lines, (std::vector<std::string>{"Initialized SlidingWindowAsrManager with config: chunk=11.0s left=2.0s right=2.0s",
                                             "Loading ASR models...",
                                             "Loading SlidingWindowAsrManager with provided models",
                                             "SlidingWindowAsrManager loaded successfully"}));

  recogniser->startStreaming();
  for (const auto& buffer : speech()) recogniser->streamAudio(buffer);
  EXPECT_EQ(recogniser->finish(), "Hello Hello");
}

TEST_F(SlidingWindowModelLoadingTest, HubFailureLeavesTheManagerWithoutModels) {
  const auto recogniser = SlidingWindowAsrManager::make();
  EXPECT_ANY_THROW(recogniser->loadModels(std::nullopt));
  EXPECT_EQ(recogniser->asrManager(), nullptr);
}

}  // namespace
}  // namespace tesselaudio
