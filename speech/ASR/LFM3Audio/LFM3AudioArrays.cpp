/*
 * Builds the zero-filled and constant arrays that model calls read from and write into, taking
 * each table's names, shapes and element types from the model description. Input and output tables
 * share one builder that differs only in whether an empty shape is refused, and require looks a
 * table entry up by name.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioArrays.h"

#include <algorithm>

#include "platform/ml/Float16.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"

namespace tesselaudio::LFM3AudioArrays {
namespace {

using platform::MLFeatureDescription;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Only int32 keeps its type; every other element type becomes half float, and the zero fill lets
// both builders skip their fill pass.
std::shared_ptr<MLMultiArray> zeroArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
  return dataType == MLMultiArrayDataType::int32 ? int32(shape, 0) : float16(shape, 0);
}

Table zeroArrays(const std::map<std::string, MLFeatureDescription>& features, bool requireShape) {
  Table table;
  for (const auto& [name, feature] : features) {
    // Features without a multi-array constraint get no entry.
    if (!feature.multiArrayConstraint) continue;
    const auto& constraint = *feature.multiArrayConstraint;
    if (requireShape && constraint.shape.empty()) {
      throw LFM3AudioError::invalidModel("output " + name + " has no static shape");
    }
    table.emplace(name, zeroArray(constraint.shape, constraint.dataType));
  }
  return table;
}

}  // namespace

std::shared_ptr<MLMultiArray> float16(const std::vector<std::int64_t>& shape, float fill) {
  auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float16);
  const std::uint16_t bits = platform::float16FromFloat(fill);
  // New arrays are dense and zeroed already.
  if (bits != 0) std::fill_n(static_cast<std::uint16_t*>(array->dataPointer()), array->count(), bits);
  return array;
}

std::shared_ptr<MLMultiArray> int32(const std::vector<std::int64_t>& shape, std::int32_t fill) {
  auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::int32);
  if (fill != 0) std::fill_n(static_cast<std::int32_t*>(array->dataPointer()), array->count(), fill);
  return array;
}

Table zeroInputs(const platform::MLModelDescription& description) {
  return zeroArrays(description.inputDescriptionsByName, false);
}

Table outputBackings(const platform::MLModelDescription& description) {
  return zeroArrays(description.outputDescriptionsByName, true);
}

const std::shared_ptr<MLMultiArray>& require(const Table& table, const std::string& name) {
  const auto it = table.find(name);
  if (it == table.end()) throw LFM3AudioError::invalidModel("missing tensor " + name);
  // The returned reference points into the table and stays valid while that entry remains.
  return it->second;
}

}  // namespace tesselaudio::LFM3AudioArrays
