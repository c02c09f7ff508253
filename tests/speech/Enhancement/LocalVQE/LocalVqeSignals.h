#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Enhancement/LocalVQE/LocalVqeConfig.h"

// Signals and checks shared by the LocalVQE tests, which run the delay-line stand-in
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

}  // namespace tesselaudio::localvqetest
