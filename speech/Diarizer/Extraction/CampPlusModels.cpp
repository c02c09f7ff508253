/*
 * Finds, fetches and opens the two CAM++ speaker-embedding models: a preprocessor and the
 * embedding model. download resolves the model folder under the default models directory. It skips
 * fetching when ModelHub decides to, given the force flag and a check that both model files are
 * present; otherwise it pulls the repo into that directory. load opens each model from its
 * compiled .mlmodelc or, failing that, compiles the .mlpackage first. downloadAndLoad runs
 * download and then load, checking for cancellation between them.
 */
#include "speech/Diarizer/Extraction/CampPlusModels.h"

#include <string>
#include <utility>

#include "platform/ml/MLComputeUnits.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/Repo.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
  static const AppLogger instance("CampPlusModels");
  return instance;
}

// Tries the compiled .mlmodelc first and the .mlpackage second. If neither exists under the
// folder, it throws processingFailed with the model's name, so a half-downloaded folder fails at
// load.
std::shared_ptr<const platform::MLModel> loadModel(const fs::path& folder, std::string_view name,
                                                   platform::MLComputeUnits computeUnits) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  const fs::path compiled = folder / (std::string(name) + ".mlmodelc");
  if (fs::exists(compiled)) return ModelHub::openCompiledModel(compiled, configuration);
  const fs::path package = folder / (std::string(name) + ".mlpackage");
  if (fs::exists(package)) {
    // The compiled copy lives in the temporary folder and goes away with the model.
    return ModelHub::openCompiledModel(platform::MLModel::compileModel(package), configuration);
  }
  throw ASRError::processingFailed("CAM++ model not found: " + std::string(name));
}

}  // namespace

CampPlusModels::CampPlusModels(std::shared_ptr<const platform::MLModel> preprocessor,
                               std::shared_ptr<const platform::MLModel> model)
    : preprocessor(std::move(preprocessor)), model(std::move(model)) {}

fs::path CampPlusModels::download(bool force, const ProgressHandler& progressHandler, std::stop_token stop) {
  const fs::path root = MLModelConfigurationUtils::defaultModelsDirectory();
  const fs::path folder = root / Repo(Repo::campPlus).folderName();
  // Passed as a callback, so ModelHub runs the existence check itself when it weighs whether to
  // skip.
  const auto present = [&] { return modelsExist(folder); };
  if (ModelHub::skipsDownload(folder, force, present, "CAM++", logger(), stop)) return folder;
  logger().info("Downloading CAM++ models from HuggingFace...");
  ModelHub::download(Repo::campPlus, root, std::nullopt, {}, DownloadConfig::default_(), progressHandler,
                     std::move(stop));
  // The folder is returned whether or not anything was fetched, so load always reads the same
  // place.
  return folder;
}

CampPlusModels CampPlusModels::load(const fs::path& from) {
  // The preprocessor is opened for the CPU only, while the embedding model may also use the GPU.
  auto preprocessor = loadModel(from, ModelNames::CampPlus::preprocessor, platform::MLComputeUnits::cpuOnly);
  auto model = loadModel(from, ModelNames::CampPlus::model, platform::MLComputeUnits::cpuAndGPU);
  logger().info("Loaded CAM++ speaker-embedding models");
  return CampPlusModels(std::move(preprocessor), std::move(model));
}

CampPlusModels CampPlusModels::downloadAndLoad(const ProgressHandler& progressHandler, std::stop_token stop) {
  const fs::path folder = download(false, progressHandler, stop);
  // A download that ends early or is skipped still passes this check, so a stop requested
  // meanwhile never goes on to open models.
  platform::CancellationError::throwIfRequested(stop);
  return load(folder);
}

bool CampPlusModels::modelsExist(const fs::path& at) {
  // Both files must exist; one without the other counts as absent, so download fetches again.
  return fs::exists(at / ModelNames::CampPlus::preprocessorFile) && fs::exists(at / ModelNames::CampPlus::modelFile);
}

}  // namespace tesselaudio
