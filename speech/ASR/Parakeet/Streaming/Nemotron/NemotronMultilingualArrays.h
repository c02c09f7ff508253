#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class MLFeatureProvider;
class MLMultiArray;
}  // namespace platform

// Small arrays of model calls, shared by the source files of StreamingNemotronMultilingualAsrManager.
namespace tesselaudio::detail {

// A new int32 array of `shape` whose first element is `value` (the others 0). Throws the error of
// an array that cannot be made.
std::shared_ptr<platform::MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value);

// The multi-array value of the output `name`; null when it is missing or holds no multi-array.
std::shared_ptr<platform::MLMultiArray> outputArray(const platform::MLFeatureProvider& output, const std::string& name);

}  // namespace tesselaudio::detail
