/*
 * Provides small helpers for the multilingual streaming recogniser: one builds int32 input arrays,
 * the other reads multi-array outputs that may be missing.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualArrays.h"

#include <utility>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio::detail {

// Only the first element is written. For the shapes [1] and [1, 1] that element is the whole
// array.
std::shared_ptr<platform::MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
  auto array = std::make_shared<platform::MLMultiArray>(std::move(shape), platform::MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(array->dataPointer()) = value;
  return array;
}

std::shared_ptr<platform::MLMultiArray> outputArray(const platform::MLFeatureProvider& output, const std::string& name) {
  return optionalOutputArray(output, name);
}

}  // namespace tesselaudio::detail
