/*
 * Wraps the four input arrays of one prediction-network step in feature values once, at
 * construction, and hands them out by exact input name to whichever model reads this provider.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedDecoderFeatureProvider.h"

#include <cassert>

#include "platform/ml/MLFeatureValue.h"

namespace tesselaudio {

UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(std::shared_ptr<platform::MLMultiArray> hIn,
                                                             std::shared_ptr<platform::MLMultiArray> cIn,
                                                             std::shared_ptr<platform::MLMultiArray> targets,
                                                             std::shared_ptr<platform::MLMultiArray> targetLength) {
  // The arguments come in the order h, c, targets, length, which differs from the names' order;
  // swapping two of them still compiles but feeds the wrong input.
  assert(hIn && cIn && targets && targetLength);
  hIn_ = std::make_shared<platform::MLFeatureValue>(std::move(hIn));
  cIn_ = std::make_shared<platform::MLFeatureValue>(std::move(cIn));
  targets_ = std::make_shared<platform::MLFeatureValue>(std::move(targets));
  targetLength_ = std::make_shared<platform::MLFeatureValue>(std::move(targetLength));
}

// A std::set iterates in sorted order, so callers see c_in, h_in, target_length, targets.
std::set<std::string> UnifiedDecoderFeatureProvider::featureNames() const {
  return {"targets", "target_length", "h_in", "c_in"};
}

std::shared_ptr<const platform::MLFeatureValue> UnifiedDecoderFeatureProvider::featureValue(
    const std::string& featureName) const {
  // Whole names: a model asking for anything else gets nothing rather than a look-alike input.
  if (featureName == "targets") return targets_;
  if (featureName == "target_length") return targetLength_;
  if (featureName == "h_in") return hIn_;
  if (featureName == "c_in") return cIn_;
  return nullptr;
}

}  // namespace tesselaudio
