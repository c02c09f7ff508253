#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "speech/Enhancement/LocalVQE/LocalVqeConfig.h"
#include "speech/Enhancement/LocalVQE/LocalVqeManager.h"
#include "tests/support/LocalVqeModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

// Signals, checks and a fixture shared by the LocalVQE tests, which run the delay-line stand-in
// (tests/support/LocalVqeModelBuilder.h): its aligned output is exactly mic − 0.5·ref.
namespace tesselaudio::localvqetest {

// `count` distinct samples starting at `from`: no two positions of one signal are alike, so a
// sample out of place shows.
inline std::vector<float> ramp(std::size_t count, float from, float step = 1.0f / 1024) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = from + step * static_cast<float>(i);
  return samples;
}

// What the stand-in makes of each position: mic − 0.5·ref.
inline std::vector<float> cleaned(std::span<const float> mic, std::span<const float> reference) {
  std::vector<float> out(mic.size());
  for (std::size_t i = 0; i < mic.size(); ++i) out[i] = mic[i] - 0.5f * reference[i];
  return out;
}

// The configuration whose chunk has `samplesPerCall` samples (256 or 4,096).
inline LocalVqeConfig configFor(std::int64_t samplesPerCall) {
  if (samplesPerCall == 4096) return {LocalVqeVariant::v13, LocalVqeChunk::batch256ms};
  return {LocalVqeVariant::v12, LocalVqeChunk::realtime16ms};
}

// Checks that `output` equals `expected` from `offset` on, sample for sample.
inline void expectSamples(std::span<const float> output, std::span<const float> expected, std::size_t offset = 0) {
  ASSERT_LE(offset + output.size(), expected.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    ASSERT_EQ(output[i], expected[offset + i]) << "at output sample " << i;
  }
}

// A stand-in model in a temporary folder and a manager around it; a new one each call.
class StandInTest : public testing::Test {
 protected:
  // The stand-in with `options` and a manager of the configuration with `samplesPerCall` around it.
  LocalVqeManager& manager(std::int64_t samplesPerCall, const testsupport::LocalVqeStandInOptions& options) {
    model_ = testsupport::loadLocalVqeStandIn(folder_.path() / std::to_string(++made_), options);
    manager_ = std::make_unique<LocalVqeManager>(configFor(samplesPerCall), model_);
    return *manager_;
  }
  // The plain stand-in of that call length.
  LocalVqeManager& manager(std::int64_t samplesPerCall = 256) { return manager(samplesPerCall, {.samples = samplesPerCall}); }

  // Predictions the latest stand-in has run.
  std::uint64_t predictions() const { return model_->predictionCount(); }

  testsupport::TemporaryFolder folder_;
  std::shared_ptr<platform::MLModel> model_;
  std::unique_ptr<LocalVqeManager> manager_;
  int made_ = 0;
};

}  // namespace tesselaudio::localvqetest
