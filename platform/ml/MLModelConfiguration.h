#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ml/MLComputeUnits.h"

namespace platform {

// Settings for loading a model. Compute units and GPU accumulation are kept for callers and logs;
// the CPU executor computes in float32 (float64 for float64 graphs) whatever they say.
struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  // The named function of a bundle to load; none loads the bundle's default function.
  std::optional<std::string> functionName;
  // The most bytes the tensors one prediction makes may hold at once (the network's weights do not
  // count); a node that would pass it fails the prediction with MLModelError naming the node and the
  // sizes. The weights are held to it on their own: a network whose weights declare more in all is
  // refused at load before any is read. 0 means the default: the smaller of 4 GiB and half the
  // machine's physical memory.
  int64_t predictionMemoryBudgetBytes = 0;

  bool operator==(const MLModelConfiguration&) const = default;
};

}  // namespace platform
