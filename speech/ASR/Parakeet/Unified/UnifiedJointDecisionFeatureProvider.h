#pragma once

#include <memory>
#include <set>
#include <string>

#include "platform/ml/MLFeatureProvider.h"

namespace platform {
class MLMultiArray;
}

namespace tesselaudio {

// The inputs of a unified single-step joint model: "encoder_step" float32 [1, H, 1] and
// "decoder_step" (the prediction network's "decoder" output, unchanged). Shares the arrays it is
// given (no copy). Immutable; safe from any thread.
class UnifiedJointDecisionFeatureProvider final : public platform::MLFeatureProvider {
 public:
  // REQUIRES: neither array null.
  UnifiedJointDecisionFeatureProvider(std::shared_ptr<platform::MLMultiArray> encoderStep,
                                      std::shared_ptr<platform::MLMultiArray> decoderStep);

  // {"encoder_step", "decoder_step"}.
  std::set<std::string> featureNames() const override;
  // The value of one of those whole names; null for any other name.
  std::shared_ptr<const platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  std::shared_ptr<const platform::MLFeatureValue> encoderStep_;
  std::shared_ptr<const platform::MLFeatureValue> decoderStep_;
};

}  // namespace tesselaudio
