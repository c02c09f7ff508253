#pragma once

#include <memory>
#include <set>
#include <string>

#include "platform/ml/MLFeatureProvider.h"

namespace platform {
class MLMultiArray;
}

namespace tesselaudio {

// The inputs of a unified prediction network: "targets" int32 [1, 1], "target_length" int32 [1],
// "h_in" and "c_in" float32 [layers, 1, hidden]. Shares the arrays it is given (no copy).
// Immutable; safe from any thread.
class UnifiedDecoderFeatureProvider final : public platform::MLFeatureProvider {
 public:
  // REQUIRES: no array null.
  UnifiedDecoderFeatureProvider(std::shared_ptr<platform::MLMultiArray> hIn,
                                std::shared_ptr<platform::MLMultiArray> cIn,
                                std::shared_ptr<platform::MLMultiArray> targets,
                                std::shared_ptr<platform::MLMultiArray> targetLength);

  // {"targets", "target_length", "h_in", "c_in"}.
  std::set<std::string> featureNames() const override;
  // The value of one of those whole names; null for any other name.
  std::shared_ptr<const platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  std::shared_ptr<const platform::MLFeatureValue> hIn_;
  std::shared_ptr<const platform::MLFeatureValue> cIn_;
  std::shared_ptr<const platform::MLFeatureValue> targets_;
  std::shared_ptr<const platform::MLFeatureValue> targetLength_;
};

}  // namespace tesselaudio
