/*
 * Wraps a table of named arrays as a feature provider whose entries can be repointed between
 * predictions.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioInputs.h"

#include "platform/ml/MLFeatureValue.h"

namespace tesselaudio {

LFM3AudioInputs::LFM3AudioInputs(const LFM3AudioArrays::Table& arrays) {
  for (const auto& [name, array] : arrays) {
    // One feature value per array, under the array's name.
    values_.emplace(name, std::make_shared<const platform::MLFeatureValue>(array));
    featureNames_.insert(name);
  }
}

std::shared_ptr<const platform::MLFeatureValue> LFM3AudioInputs::featureValue(const std::string& featureName) const {
  const auto it = values_.find(featureName);
  // An unknown name gives null.
  return it == values_.end() ? nullptr : it->second;
}

void LFM3AudioInputs::set(const std::shared_ptr<platform::MLMultiArray>& array, const std::string& name) {
  // operator[] adds an empty entry for a name not seen before.
  auto& value = values_[name];
  // The test compares the wrapped array pointer. A different array gets a newly made value.
  if (value && value->multiArrayValue() == array) return;
  value = std::make_shared<const platform::MLFeatureValue>(array);
}

}  // namespace tesselaudio
