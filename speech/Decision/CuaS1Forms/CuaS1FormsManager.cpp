/*
 * Loads the decision model, either through the model hub into a cache folder or from a local
 * compiled or package folder, checks that its inputs and outputs match fixed shapes, and scores
 * options with it. score encodes the texts with CuaS1FormsInput, copies the three id lists into
 * int32 arrays, runs one prediction, reads the 32 values of "logits" and "probabilities", and
 * hands them to CuaS1FormsOutput, whose checked values become the result. The shape constants
 * below serve validation, array building and output reading alike, so the three agree. The
 * manager's mutex makes concurrent scores on one manager run one after another.
 */
#include "speech/Decision/CuaS1Forms/CuaS1FormsManager.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <utility>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/net/Url.h"
#include "platform/sys/CancellationError.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsError.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsInput.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsOutput.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsPackage.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/ModelOutputReads.h"
#include "speech/Shared/Repo.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::MLFeatureDescription;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// 32 option slots; the shapes below are [1, 224], [1, 32, 96] and [1, 32], each with a leading
// batch dimension of 1.
constexpr auto kSlots = static_cast<std::int64_t>(CuaS1FormsManager::maximumOptions);
const std::vector<std::int64_t> kContextShape = {1, static_cast<std::int64_t>(CuaS1FormsManager::contextByteLimit)};
const std::vector<std::int64_t> kOptionShape = {1, kSlots,
                                                static_cast<std::int64_t>(CuaS1FormsManager::optionByteLimit)};
const std::vector<std::int64_t> kSlotShape = {1, kSlots};

// True only when `name` is present, is a multi-array, and has exactly `dataType` and `shape`; a
// model declaring [224] without the batch dimension fails.
bool isMultiArray(const std::map<std::string, MLFeatureDescription>& features, const std::string& name,
                  MLMultiArrayDataType dataType, const std::vector<std::int64_t>& shape) {
  const auto found = features.find(name);
  if (found == features.end() || !found->second.multiArrayConstraint) return false;
  const auto& constraint = *found->second.multiArrayConstraint;
  return constraint.dataType == dataType && constraint.shape == shape;
}

void validateModel(const platform::MLModel& model) {
  const auto& description = model.modelDescription();
  std::set<std::string> inputNames;
  for (const auto& [name, feature] : description.inputDescriptionsByName) inputNames.insert(name);
  // Compared as sets, so one extra input and one missing input fail alike, whatever the order of
  // declaration.
  if (inputNames != std::set<std::string>{"context_ids", "option_ids", "option_mask"}) {
    throw CuaS1FormsError::invalidModel("Unexpected input names");
  }
  const std::array<std::pair<const char*, const std::vector<std::int64_t>*>, 3> inputs = {
      {{"context_ids", &kContextShape}, {"option_ids", &kOptionShape}, {"option_mask", &kSlotShape}}};
  for (const auto& [name, shape] : inputs) {
    if (!isMultiArray(description.inputDescriptionsByName, name, MLMultiArrayDataType::int32, *shape)) {
      throw CuaS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + name);
    }
  }
  // Outputs are only looked up by name, so a model may declare more outputs than these two.
  for (const char* name : {"logits", "probabilities"}) {
    if (!isMultiArray(description.outputDescriptionsByName, name, MLMultiArrayDataType::float32, kSlotShape)) {
      throw CuaS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + name);
    }
  }
}

// A new int32 array of `shape` holding `values` in order.
std::shared_ptr<MLMultiArray> makeArray(const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape) {
  // The byte copy puts the values in the array's memory order; for option ids that is 32 × 96 =
  // 3072 values, slot 0's 96 ids first.
  auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::int32);
  // CuaS1FormsInput fills exactly 224, 3072 and 32 values, matching the three shapes; the assert
  // is compiled out under NDEBUG.
  assert(array->count() == static_cast<std::int64_t>(values.size()));
  std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(std::int32_t));
  return array;
}

// The 32 values of output `name`, which must be a float32 multi-array of at least [1, 32].
std::vector<float> readOutput(const std::string& name, const platform::MLFeatureProvider& from) {
  const auto value = from.featureValue(name);
  // A missing feature and a feature that is not a multi-array end in the same "is missing" error.
  const auto array = value ? value->multiArrayValue() : nullptr;
  if (!array) throw CuaS1FormsError::invalidOutput(name + " is missing");
  (void)checkOutputShape(*array, name, {MLMultiArrayDataType::float32}, OutputRead::linear, {1, kSlots},
                         outputFailure<&CuaS1FormsError::invalidOutput>);
  std::vector<float> values(static_cast<std::size_t>(kSlots));
  // A contiguous array's first 32 floats are copied in one go; otherwise each element is read by
  // its linear index.
  if (array->isContiguous()) {
    std::memcpy(values.data(), array->dataPointer(), values.size() * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < kSlots; ++i) values[static_cast<std::size_t>(i)] = (*array)[i].floatValue();
  }
  return values;
}

// The local path that `from` names: the text itself, or the path of a "file://" URL. A text is a URL
// when it starts with a scheme and "://". Throws CuaS1FormsError::invalidModel for a URL that is not
// a file URL (another scheme, a remote host) or that does not parse.
fs::path localPath(std::string_view from) {
  static const std::regex urlStart(R"(^[A-Za-z][A-Za-z0-9+.\-]*://)");
  const std::string text(from);
  if (!std::regex_search(text, urlStart)) return text;
  const auto url = platform::Url::parse(text);
  if (!url || url->scheme() != "file" || !url->host().empty()) {
    throw CuaS1FormsError::invalidModel("A local file URL is required");
  }
  return url->path();
}

// `path` without trailing separators, so that its extension reads as the folder's.
fs::path withoutTrailingSeparators(fs::path path) {
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  // The loop above turns "m.mlpackage/" or "m.mlpackage//" into "m.mlpackage", whose extension is
  // then ".mlpackage"; it stops at a root such as "/".
  return path;
}

// Prepares and compiles a package, then loads the compiled model. A copy prepare() made goes once
// compiling has ended, whatever the outcome.
std::shared_ptr<platform::MLModel> compileAndLoad(const fs::path& package,
                                                  const platform::MLModelConfiguration& configuration) {
  // prepare() removes its own temporary folder when copying fails, so only a successful prepare
  // leaves a copy to remove here.
  const auto prepared = CuaS1FormsPackage::prepare(package);
  // Errors from the removal are dropped, so a failed cleanup never replaces the loaded model or
  // the compile error being rethrown.
  const auto removeCopy = [&] {
    std::error_code ignored;
    if (prepared.temporaryDirectory) fs::remove_all(*prepared.temporaryDirectory, ignored);
  };
  try {
    auto model = platform::MLModel::compileAndLoad(prepared.url, configuration);
    removeCopy();
    return model;
  } catch (...) {
    removeCopy();
    throw;
  }
}

}  // namespace

// The model is validated before the manager exists, so every constructed manager holds a model
// with the expected interface; the null assert is compiled out under NDEBUG.
CuaS1FormsManager::CuaS1FormsManager(std::shared_ptr<const platform::MLModel> model) : model_(std::move(model)) {
  assert(model_);
  validateModel(*model_);
}

CuaS1FormsManager::~CuaS1FormsManager() = default;

std::unique_ptr<CuaS1FormsManager> CuaS1FormsManager::load(const std::optional<fs::path>& cacheDirectory,
                                                           platform::MLComputeUnits computeUnits,
                                                           const ProgressHandler& progressHandler,
                                                           std::stop_token stop) {
  const auto root = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
  const std::string file(ModelNames::CuaS1Forms::modelFile);
  const auto models = ModelHub::loadModels(Repo::cuaS1Forms, {file}, root, computeUnits, std::nullopt,
                                           DownloadConfig::default_(), progressHandler, std::move(stop));
  // The hub's result is keyed by model file name; an absent entry and a null model are both
  // reported as missing.
  const auto model = models.find(file);
  if (model == models.end() || !model->second) {
    throw CuaS1FormsError::invalidModel("Downloaded model is missing " + file);
  }
  return std::make_unique<CuaS1FormsManager>(model->second);
}

std::unique_ptr<CuaS1FormsManager> CuaS1FormsManager::loadFrom(std::string_view from,
                                                               platform::MLComputeUnits computeUnits) {
  const auto path = withoutTrailingSeparators(localPath(from));
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  // Letter case counts: ".MLPACKAGE" is no package.
  const auto extension = path.extension();
  // A package is prepared, compiled and loaded; a compiled folder is loaded as it is.
  if (extension == ".mlpackage") return std::make_unique<CuaS1FormsManager>(compileAndLoad(path, configuration));
  if (extension == ".mlmodelc") {
    return std::make_unique<CuaS1FormsManager>(std::make_shared<platform::MLModel>(path, configuration));
  }
  throw CuaS1FormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
}

CuaS1FormsResult CuaS1FormsManager::score(std::string_view context, const std::vector<std::string>& options,
                                          std::stop_token stop) {
  // Checked before taking the lock, so a call cancelled in advance neither waits for another score
  // nor encodes anything.
  platform::CancellationError::throwIfRequested(stop);
  // Held through encoding, prediction and output reading, so one manager runs one prediction at a
  // time.
  std::scoped_lock lock(mutex_);
  // Throws for an empty context, a bad option count or an empty option before any array is built.
  const CuaS1FormsInput input(context, options);
  const platform::MLDictionaryFeatureProvider features(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"context_ids", makeArray(input.contextIds, kContextShape)},
      {"option_ids", makeArray(input.optionIds, kOptionShape)},
      {"option_mask", makeArray(input.optionMask, kSlotShape)},
  });
  platform::MLPredictionOptions stoppable;
  // The token is also handed to the prediction, the only other place it is used.
  stoppable.stopToken = stop;
  const auto outputs = model_->prediction(features, stoppable);
  // Read and checked in this order, so when both outputs are malformed the error names "logits".
  const auto logits = readOutput("logits", *outputs);
  const auto probabilities = readOutput("probabilities", *outputs);
  // Checks the outputs against options.size() and recomputes probabilities from the live logits;
  // the choice comes from those, not from the model's own probabilities.
  CuaS1FormsOutput output(logits, probabilities, options.size());

  CuaS1FormsResult result;
  result.selectedIndex = output.selectedIndex;
  // selectedIndex lies below options.size(), since the output kept only that many values.
  result.selectedOption = options[output.selectedIndex];
  result.probabilities = std::move(output.probabilities);
  result.rawProbabilities = std::move(output.rawProbabilities);
  result.logits = std::move(output.logits);
  // The truncation facts come from the encoding, not from the model.
  result.contextWasTruncated = input.contextWasTruncated;
  result.truncatedOptionIndices = input.truncatedOptionIndices;
  return result;
}

}  // namespace tesselaudio
