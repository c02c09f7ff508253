/*
 * Runs one model prediction that a stop token can cancel. The token is checked once before
 * starting, and it is copied into the prediction options only when a stop is possible.
 */
#include "speech/Shared/MLModelExtensions.h"

#include "platform/sys/CancellationError.h"

namespace tesselaudio {

std::unique_ptr<platform::MLFeatureProvider> compatPrediction(const platform::MLModel& model,
                                                              const platform::MLFeatureProvider& from,
                                                              const platform::MLPredictionOptions& options,
                                                              std::stop_token stopToken) {
  platform::CancellationError::throwIfRequested(stopToken);
  // A token that can never stop leaves the caller's options as they are, with no copy.
  if (!stopToken.stop_possible()) return model.prediction(from, options);
  // Copied so the caller's options are not changed by adding the token.
  platform::MLPredictionOptions stoppable = options;
  stoppable.stopToken = std::move(stopToken);
  return model.prediction(from, stoppable);
}

}  // namespace tesselaudio
