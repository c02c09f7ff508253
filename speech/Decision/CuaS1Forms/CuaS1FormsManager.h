#pragma once

// The decision model, "cua_s1_forms_fp16_options32.mlmodelc" of the repository Repo::cuaS1Forms
// (cache folder "cua-s1-forms"), has exactly these inputs (see CuaS1FormsInput.h for the ids):
//   "context_ids"  int32 [1, 224]
//   "option_ids"   int32 [1, 32, 96]
//   "option_mask"  int32 [1, 32]
// and at least these outputs, one value per option slot (others are ignored):
//   "logits"         float32 [1, 32]
//   "probabilities"  float32 [1, 32]  0 for every padding slot

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLComputeUnits.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsResult.h"
#include "speech/Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}  // namespace platform

namespace tesselaudio {

// A small classifier, "CUA-S1-FORMS", that chooses between 2 and 32 text options given a context:
// each option gets a probability, and the most probable one is selected. The model's interface is
// checked when a manager is made, and every output before it is used.
//
// Safe from any thread: scores on one manager run one at a time; separate managers run in
// parallel. Keeps nothing between calls.
//
//   auto manager = CuaS1FormsManager::load(std::nullopt, platform::MLComputeUnits::cpuOnly);
//   auto result = manager->score("Which button submits the form?", {"Cancel", "Send"});
//   // result.selectedOption, result.probabilities
class CuaS1FormsManager {
 public:
  static constexpr std::size_t contextByteLimit = 224;
  static constexpr std::size_t optionByteLimit = 96;
  static constexpr std::size_t maximumOptions = 32;

  // Takes a model loaded elsewhere.
  // Throws CuaS1FormsError::invalidModel when its interface is not the one above: "Unexpected input
  // names" unless the inputs are exactly the three, "Unexpected shape or type for <name>" for an
  // input or for "logits" or "probabilities" of another element type or shape, or missing.
  // REQUIRES: model is not null.
  explicit CuaS1FormsManager(std::shared_ptr<const platform::MLModel> model);
  ~CuaS1FormsManager();
  CuaS1FormsManager(const CuaS1FormsManager&) = delete;
  CuaS1FormsManager& operator=(const CuaS1FormsManager&) = delete;

  // Loads the model from `cacheDirectory`/cua-s1-forms (the default models root when none is
  // given), downloading it first when missing, with the model hub's one purge-and-retry after a
  // failed load (ModelHub::loadModels). Logs nothing of its own.
  // Throws the hub's download or load error unchanged (CancellationError when `stop` is requested);
  // CuaS1FormsError::invalidModel when the model is not among those loaded or breaks the interface
  // (no recovery for the latter).
  static std::unique_ptr<CuaS1FormsManager> load(const std::optional<std::filesystem::path>& cacheDirectory,
                                                 platform::MLComputeUnits computeUnits,
                                                 const ProgressHandler& progressHandler = {},
                                                 std::stop_token stop = {});

  // Loads a local model: `from` is a path or a "file://" URL of a "Name.mlmodelc" folder, or of a
  // "Name.mlpackage" folder, which is prepared (CuaS1FormsPackage::prepare) and compiled first; the
  // copy prepare() may make is removed as soon as compiling has ended.
  // Throws CuaS1FormsError::invalidModel "A local file URL is required" for a URL of another scheme,
  // "Expected a .mlpackage or .mlmodelc URL" for another extension (letter case counts), and the
  // interface errors of the constructor; what prepare() throws; the runtime's compile and load
  // errors (platform::MLModelError) unchanged.
  static std::unique_ptr<CuaS1FormsManager> loadFrom(std::string_view from, platform::MLComputeUnits computeUnits);

  // Scores `options` against `context`: checks `stop` once at the start, encodes the texts
  // (CuaS1FormsInput), runs the model once and checks its outputs (CuaS1FormsOutput).
  // Throws CancellationError; the encoding's CuaS1FormsError (before any model work);
  // CuaS1FormsError::invalidOutput "<name> is missing", or naming its shape for an output short of
  // float32 [1, 32], and the output checks' errors; the runtime's prediction error unchanged.
  CuaS1FormsResult score(std::string_view context, const std::vector<std::string>& options,
                         std::stop_token stop = {});

 private:
  // Constant after construction.
  const std::shared_ptr<const platform::MLModel> model_;
  // Held for the whole of each score.
  std::mutex mutex_;
};

}  // namespace tesselaudio
