#pragma once

#include <memory>
#include <set>
#include <string>

#include "platform/ml/MLFeatureProvider.h"

namespace platform {
class MLMultiArray;
}

namespace tesselaudio {

// The inputs of a unified encoder: "mel" float32 [1, nMels, frames], "mel_length" int32 [1] and,
// for the multilingual family, "prompt_id" int32 [1]. Shares the arrays it is given (no copy).
// Immutable; safe from any thread.
class UnifiedEncoderFeatureProvider final : public platform::MLFeatureProvider {
 public:
  // REQUIRES: mel and melLength not null.
  UnifiedEncoderFeatureProvider(std::shared_ptr<platform::MLMultiArray> mel,
                                std::shared_ptr<platform::MLMultiArray> melLength,
                                std::shared_ptr<platform::MLMultiArray> promptId);

  // {"mel", "mel_length"}, with "prompt_id" when a prompt id was given.
  std::set<std::string> featureNames() const override;
  // The value of one of those whole names; null for any other name.
  std::shared_ptr<const platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  std::shared_ptr<const platform::MLFeatureValue> mel_;
  std::shared_ptr<const platform::MLFeatureValue> melLength_;
  std::shared_ptr<const platform::MLFeatureValue> promptId_;
};

}  // namespace tesselaudio
