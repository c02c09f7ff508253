/*
 * Tests that a SlidingWindowAsrManager given no models downloads the v3 set from the loopback hub
 * and loads it. The encoder must go to the CPU and neural engine, the log sequence is fixed, and
 * the loaded manager must transcribe. A hub with nothing published makes loading throw and leaves
 * no inner manager.
 */
#include <atomic>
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

// The v3 stand-in set on the loopback hub.
class SlidingWindowModelLoadingTest : public ParakeetModelsFixture {};

TEST_F(SlidingWindowModelLoadingTest, DownloadsAndLoadsTheV3SetFromTheHub) {
  publishHelloWindowSet();
  recordHubCalls();
  std::atomic<int> progress = 0;
  const auto recogniser = SlidingWindowAsrManager::make();

  // Passing nullopt gives no models, so the manager fetches them from the hub. The atomic counts
  // progress calls from whichever thread makes them.
  recogniser->loadModels(std::nullopt, [&](const DownloadProgress&) { ++progress; });

  ASSERT_NE(recogniser->asrManager(), nullptr);
  EXPECT_EQ(recogniser->asrManager()->modelVersion(), AsrModelVersion::v3);
  EXPECT_TRUE(recogniser->asrManager()->isAvailable());
  EXPECT_GT(requestCount(), 0u);
  EXPECT_GT(progress.load(), 0);
  bool encoderOnNeuralEngine = false;
  // The last hub call whose model list is exactly the encoder decides the result.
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
  for (const auto& buffer : helloSpeech()) recogniser->streamAudio(buffer);
  EXPECT_EQ(recogniser->finish(), "Hello Hello");
}

TEST_F(SlidingWindowModelLoadingTest, HubFailureLeavesTheManagerWithoutModels) {
  const auto recogniser = SlidingWindowAsrManager::make();
  // Nothing is published here, so the download fails.
  EXPECT_ANY_THROW(recogniser->loadModels(std::nullopt));
  EXPECT_EQ(recogniser->asrManager(), nullptr);
}

}  // namespace
}  // namespace tesselaudio
