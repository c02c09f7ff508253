#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/ml/MLMultiArray.h"

namespace platform {

// Options of one prediction.
struct MLPredictionOptions {
  // Outputs written into caller arrays instead of new ones: output name -> array of the output's
  // shape. The array keeps its own strides and element type (float16 and float32 convert); the
  // prediction's output value is that very array.
  std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
  // Stops the prediction between two operators or two iterations of a loop: it then throws
  // CancellationError, and the model stays usable. A network may loop for as long as it likes
  // otherwise.
  std::stop_token stopToken;
};

}  // namespace platform
