/*
 * Wraps the encoder-step and decoder-step arrays of one joint call in feature values at
 * construction and returns them by exact input name.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedJointDecisionFeatureProvider.h"

#include <cassert>

#include "platform/ml/MLFeatureValue.h"

namespace tesselaudio {

UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(
    std::shared_ptr<platform::MLMultiArray> encoderStep, std::shared_ptr<platform::MLMultiArray> decoderStep) {
  assert(encoderStep && decoderStep);
  encoderStep_ = std::make_shared<platform::MLFeatureValue>(std::move(encoderStep));
  decoderStep_ = std::make_shared<platform::MLFeatureValue>(std::move(decoderStep));
}

// std::set sorts the names, so decoder_step comes before encoder_step.
std::set<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const {
  return {"encoder_step", "decoder_step"};
}

std::shared_ptr<const platform::MLFeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(
    const std::string& featureName) const {
  if (featureName == "encoder_step") return encoderStep_;
  if (featureName == "decoder_step") return decoderStep_;
  // Any other name, including a prefix or a different letter case, gets null.
  return nullptr;
}

}  // namespace tesselaudio
