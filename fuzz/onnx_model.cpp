// Downloaded models: any bytes as a bundle's model.onnx. A file is refused with MLModelError or
// loads; mutations change the network's structure (ModelMutator) as often as its bytes, since byte
// changes rarely get a file past the parser to the kernels; a loaded network runs one prediction on
// zero inputs of the shapes it describes. The load and the prediction are each stopped
// (CancellationError) once they run longer than a deadline well inside the fuzzer's own timeout, so
// that a network that loops is not reported while one that ignores its stop still is, and both keep
// to the memory budget the operator sweep gives its networks.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "fuzz/FuzzFolder.h"
#include "fuzz/ModelMutator.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLState.h"
#include "platform/sys/CancellationError.h"
#include "tests/support/WallClockStop.h"

namespace {

using namespace platform;

// Well inside run-fuzzers.sh's -timeout=2 together: libFuzzer may run an input twice within one unit
// (its leak check), on a machine with other work on it.
constexpr auto kLoadDeadline = std::chrono::milliseconds(500);
constexpr auto kDeadline = std::chrono::milliseconds(250);

// As the operator sweep's: a network that makes (or declares) a gigabyte is refused at once instead
// of filling it under the sanitizers past the timeout.
constexpr std::int64_t kMemoryBudgetBytes = std::int64_t{64} << 20;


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
  const testsupport::WallClockStop deadline(kDeadline);
  MLPredictionOptions options;
  options.stopToken = deadline.token();
  if (model.modelDescription().stateDescriptionsByName.empty()) {
    model.prediction(provider, options);
  } else {
    auto state = model.makeState();
    model.prediction(provider, *state, options);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bundle = fuzzsupport::scratchFolder() / "Model.mlmodelc";
  std::filesystem::create_directories(bundle);
  fuzzsupport::writeFile(bundle / "model.onnx", {data, size});
  try {
    MLModelConfiguration configuration;
    configuration.predictionMemoryBudgetBytes = kMemoryBudgetBytes;
    const MLModel model = [&] {
      const testsupport::WallClockStop deadline(kLoadDeadline);
      return MLModel(bundle, configuration, deadline.token());
    }();
    predictOnce(model);
  } catch (const MLModelError&) {
  } catch (const CancellationError&) {
  }
  return 0;
}

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned int seed) {
  onnx::ModelProto model;
  if (seed % 2 == 0 || !model.ParseFromArray(data, static_cast<int>(size))) return LLVMFuzzerMutate(data, size, maxSize);
  fuzzsupport::ModelMutator(seed).mutate(model);
  const std::string bytes = model.SerializeAsString();
  if (bytes.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::copy(bytes.begin(), bytes.end(), data);
  return bytes.size();
}
