// Downloaded models: any bytes as a bundle's model.onnx. A file is refused with MLModelError or
// loads; a loaded network runs one prediction on zero inputs of the shapes it describes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "fuzz/FuzzFolder.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLState.h"

namespace {

using namespace platform;

// The loader refuses declared shapes above its own cap; this keeps one fuzzing run small and quick.
constexpr std::int64_t kMaxInputElements = std::int64_t{1} << 20;

std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (const auto d : shape) {
    if (d < 0 || (d != 0 && count > kMaxInputElements / d)) return kMaxInputElements + 1;
    count *= d;
  }
  return count;
}

// Zero inputs of the described shapes, or none when they would be larger than a run may take.
std::optional<std::map<std::string, std::shared_ptr<MLMultiArray>>> zeroInputs(const MLModelDescription& description) {
  std::map<std::string, std::shared_ptr<MLMultiArray>> inputs;
  std::int64_t total = 0;
  for (const auto& [name, input] : description.inputDescriptionsByName) {
    if (!input.multiArrayConstraint) return std::nullopt;
    const auto& constraint = *input.multiArrayConstraint;
    total += elementCount(constraint.shape);
    if (total > kMaxInputElements) return std::nullopt;
    inputs[name] = std::make_shared<MLMultiArray>(constraint.shape, constraint.dataType);
  }
  return inputs;
}

void predictOnce(const MLModel& model) {
  const auto inputs = zeroInputs(model.modelDescription());
  if (!inputs) return;
  const MLDictionaryFeatureProvider provider(*inputs);
  if (model.modelDescription().stateDescriptionsByName.empty()) {
    model.prediction(provider);
  } else {
    auto state = model.makeState();
    model.prediction(provider, *state);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bundle = fuzzsupport::scratchFolder() / "Model.mlmodelc";
  std::filesystem::create_directories(bundle);
  fuzzsupport::writeFile(bundle / "model.onnx", {data, size});
  try {
    const MLModel model(bundle);
    predictOnce(model);
  } catch (const MLModelError&) {
  }
  return 0;
}
