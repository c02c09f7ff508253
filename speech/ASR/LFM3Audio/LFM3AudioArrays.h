#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class MLMultiArray;
struct MLModelDescription;
}  // namespace platform

// Builders of the arrays every LFM3 audio model is driven with: inputs allocated once, zero-filled
// from the model's own description and refilled in place, and outputs written by the model into
// preallocated backings, so that no prediction allocates. Arrays are shared by reference. Stateless;
// safe from any thread.
namespace tesselaudio::LFM3AudioArrays {

// Arrays by feature name.
using Table = std::map<std::string, std::shared_ptr<platform::MLMultiArray>>;

// A new half-float array of `shape`, every element the half nearest to `fill`.
// Throws the runtime's MLModelError for a shape it cannot make.
std::shared_ptr<platform::MLMultiArray> float16(const std::vector<std::int64_t>& shape, float fill);

// A new 32-bit integer array of `shape`, every element `fill`.
// Throws the runtime's MLModelError for a shape it cannot make.
std::shared_ptr<platform::MLMultiArray> int32(const std::vector<std::int64_t>& shape, std::int32_t fill);

// One zero-filled array per multi-array input of `description`: int32 for an int32 input, half
// float for every other element type. Inputs without a multi-array constraint (states among them)
// are left out; an input of empty shape gets the runtime's array of empty shape.
// Throws what the builders throw.
Table zeroInputs(const platform::MLModelDescription& description);

// One zero-filled array per multi-array output, typed as zeroInputs() types them.
// Throws LFM3AudioError::invalidModel("output <name> has no static shape") for an output of empty
// shape, and what the builders throw.
Table outputBackings(const platform::MLModelDescription& description);

// The array under `name`. Throws LFM3AudioError::invalidModel("missing tensor <name>") when absent.
const std::shared_ptr<platform::MLMultiArray>& require(const Table& table, const std::string& name);

}  // namespace tesselaudio::LFM3AudioArrays
