// A process() call keeps its results' states side by side in one block. The values callers read
// must be those of the chunk-by-chunk road, and must stay whole for as long as anyone holds a state.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Shared/AppLogger.h"
#include "speech/VAD/VadManager.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/VadModelBuilder.h"

namespace tesselaudio {
namespace {

// Every sample told apart, so that a state taken from the wrong chunk or place shows.
std::vector<float> audio(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>((i * 37) % 1000) * 0.001f;
  return samples;
}

class VadStateBlockTest : public testing::Test {
 protected:
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  std::unique_ptr<VadManager> manager() {
    return std::make_unique<VadManager>(VadConfig::default_(), testsupport::loadVadEchoModel(folder_.path()));
  }

  testsupport::TemporaryFolder folder_;
};

TEST_F(VadStateBlockTest, ProcessGivesTheValuesOfTheChunkByChunkRoad) {
  const std::size_t lengths[] = {100, 4096, 4097, 3 * 4096 + 1000, 10 * 4096};
  auto vad = manager();
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const auto samples = audio(length);
    const auto results = vad->process(samples);
    ASSERT_EQ(results.size(), (length + 4095) / 4096);
    std::optional<VadState> state;
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      const std::size_t end = std::min(length, (i + 1) * 4096);
      const auto expected = vad->processChunk(std::span(samples).subspan(i * 4096, end - i * 4096), state);
      EXPECT_EQ(results[i].probability, expected.probability);
      EXPECT_EQ(results[i].isVoiceActive, expected.isVoiceActive);
      ASSERT_EQ(results[i].outputState.hiddenState.size(), 128u);
      ASSERT_EQ(results[i].outputState.cellState.size(), 128u);
      ASSERT_EQ(results[i].outputState.context.size(), 64u);
      EXPECT_EQ(results[i].outputState, expected.outputState);
      state = expected.outputState;
    }
  }
}

TEST_F(VadStateBlockTest, AStateOutlivesItsCallTheOtherResultsAndTheManager) {
  auto vad = manager();
  const auto samples = audio(5 * 4096);
  const auto reference = vad->process(samples);
  VadState kept;
  {
    const auto results = vad->process(samples);
    kept = results[2].outputState;
  }
  vad.reset();
  // Freed memory written over by other allocations would show here (and to the sanitizers).
  std::vector<std::vector<float>> churn(64, std::vector<float>(5 * 320, -1.0f));
  EXPECT_EQ(kept, reference[2].outputState);
  EXPECT_EQ(kept.context.toVector(), std::vector<float>(samples.begin() + 3 * 4096 - 64, samples.begin() + 3 * 4096));
}

TEST_F(VadStateBlockTest, AStateMadeFromArraysKeepsItsOwnCopies) {
  std::vector<float> hidden(128, 1.0f);
  const VadState state{hidden, std::vector<float>(128, 2.0f), std::vector<float>(64, 3.0f)};
  hidden.assign(128, 9.0f);
  EXPECT_EQ(state.hiddenState, std::vector<float>(128, 1.0f));
  const VadState copy = state;
  EXPECT_EQ(copy, state);
  EXPECT_NE(copy, VadState::initial());
}

}  // namespace
}  // namespace tesselaudio
