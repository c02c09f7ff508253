/*
 * Wraps the encoder's mel and length arrays, plus an optional prompt id, in feature values at
 * construction and returns them by exact input name.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedEncoderFeatureProvider.h"

#include <cassert>

#include "platform/ml/MLFeatureValue.h"

namespace tesselaudio {

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(std::shared_ptr<platform::MLMultiArray> mel,
                                                             std::shared_ptr<platform::MLMultiArray> melLength,
                                                             std::shared_ptr<platform::MLMultiArray> promptId) {
  assert(mel && melLength);
  mel_ = std::make_shared<platform::MLFeatureValue>(std::move(mel));
  melLength_ = std::make_shared<platform::MLFeatureValue>(std::move(melLength));
  // With no prompt array, promptId_ stays null, and both the name list and the lookup then behave
  // as if that input did not exist.
  if (promptId) promptId_ = std::make_shared<platform::MLFeatureValue>(std::move(promptId));
}

std::set<std::string> UnifiedEncoderFeatureProvider::featureNames() const {
  if (promptId_) return {"mel", "mel_length", "prompt_id"};
  return {"mel", "mel_length"};
}

std::shared_ptr<const platform::MLFeatureValue> UnifiedEncoderFeatureProvider::featureValue(
    const std::string& featureName) const {
  if (featureName == "mel") return mel_;
  if (featureName == "mel_length") return melLength_;
  // Null when no prompt was given, the same answer as for an unknown name.
  if (featureName == "prompt_id") return promptId_;
  return nullptr;
}

}  // namespace tesselaudio
