#pragma once

#include "platform/ml/MLComputeUnits.h"

namespace tesselaudio {

// The compute units each part of the LFM3 audio model set is loaded with. Stored and passed on as
// chosen; this build runs every model on the CPU whatever they say. A value.
struct LFM3AudioComputeUnits {
  // Every backbone stage function and the head.
  platform::MLComputeUnits languageModel = platform::MLComputeUnits::cpuAndGPU;
  // The encoder functions for 96 and 375 tokens per call.
  platform::MLComputeUnits offlineEncoder = platform::MLComputeUnits::cpuAndGPU;
  // The encoder function for 12 tokens per call.
  platform::MLComputeUnits liveEncoder = platform::MLComputeUnits::cpuAndNeuralEngine;
  // Speech-generation parts that recognition never loads (the low-disk warning still reads depthDecoder).
  platform::MLComputeUnits depthDecoder = platform::MLComputeUnits::cpuAndGPU;
  platform::MLComputeUnits codec = platform::MLComputeUnits::cpuAndNeuralEngine;

  // The defaults above.
  static LFM3AudioComputeUnits default_();

  bool operator==(const LFM3AudioComputeUnits&) const = default;
};

}  // namespace tesselaudio
