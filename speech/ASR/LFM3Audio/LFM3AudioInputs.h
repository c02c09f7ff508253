#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/ml/MLFeatureProvider.h"
#include "speech/ASR/LFM3Audio/LFM3AudioArrays.h"

namespace tesselaudio {

// The named inputs of one LFM3 audio model function, handed to every prediction of it. Entries
// can be pointed at other arrays without rebuilding the provider; pointing an entry at the array
// it already holds costs nothing. Not locked: one owner at a time.
class LFM3AudioInputs : public platform::MLFeatureProvider {
 public:
  // Wraps each array in a feature value; the names become the fixed featureNames().
  explicit LFM3AudioInputs(const LFM3AudioArrays::Table& arrays);

  // The names known at creation, fixed for the provider's life.
  std::set<std::string> featureNames() const override { return featureNames_; }
  // The value under `featureName`, or null.
  std::shared_ptr<const platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

  // Makes `name` refer to `array`. The stored value stays the very same object when it already
  // wraps `array`; a name not known yet is added to the values but not to featureNames().
  void set(const std::shared_ptr<platform::MLMultiArray>& array, const std::string& name);

  const std::map<std::string, std::shared_ptr<const platform::MLFeatureValue>>& values() const { return values_; }

 private:
  std::map<std::string, std::shared_ptr<const platform::MLFeatureValue>> values_;
  std::set<std::string> featureNames_;
};

}  // namespace tesselaudio
