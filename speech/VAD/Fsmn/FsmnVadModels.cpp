/*
 * Finds, fetches and loads the two FSMN-VAD models, a preprocessor and a scorer. downloadAndLoad
 * first calls download. download returns the models folder under the default models directory and
 * fetches the repo only when ModelHub::skipsDownload declines. If cancellation was not requested,
 * downloadAndLoad then calls load, which opens each model by name from that folder and wraps both
 * in an FsmnVadModels.
 */
#include "speech/VAD/Fsmn/FsmnVadModels.h"

#include <optional>
#include <string>
#include <string_view>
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
  static const AppLogger instance("FsmnVadModels");
  return instance;
}

// Prefers a compiled .mlmodelc in `from` over a .mlpackage, which is compiled before loading; with
// neither present it throws processingFailed naming the model.
std::shared_ptr<const platform::MLModel> loadModel(std::string_view named, const fs::path& from,
                                                   platform::MLComputeUnits computeUnits) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  const fs::path compiled = from / (std::string(named) + ".mlmodelc");
  if (fs::exists(compiled)) return ModelHub::openCompiledModel(compiled, configuration);
  const fs::path package = from / (std::string(named) + ".mlpackage");
  if (fs::exists(package)) return platform::MLModel::compileAndLoad(package, configuration);
  throw ASRError::processingFailed("FSMN-VAD model not found: " + std::string(named));
}

}  // namespace

FsmnVadModels::FsmnVadModels(std::shared_ptr<const platform::MLModel> preprocessor,
                             std::shared_ptr<const platform::MLModel> scorer)
    : preprocessor(std::move(preprocessor)), scorer(std::move(scorer)) {}

fs::path FsmnVadModels::download(bool force, const ProgressHandler& progressHandler, std::stop_token stop) {
  const fs::path root = MLModelConfigurationUtils::defaultModelsDirectory();
  const fs::path folder = root / Repo(Repo::fsmnVad).folderName();
  // The presence check handed to skipsDownload looks for both model files in the target folder.
  const auto present = [&] { return modelsExist(folder); };
  if (ModelHub::skipsDownload(folder, force, present, "FSMN-VAD", logger(), stop)) return folder;
  logger().info("Downloading FSMN-VAD models from HuggingFace...");
  ModelHub::download(Repo::fsmnVad, root, std::nullopt, {}, DownloadConfig::default_(), progressHandler,
                     std::move(stop));
  return folder;
}

FsmnVadModels FsmnVadModels::load(const fs::path& from) {
  // The preprocessor runs on the CPU alone, while the scorer may also use the Neural Engine.
  auto preprocessor = loadModel(ModelNames::FsmnVad::preprocessor, from, platform::MLComputeUnits::cpuOnly);
  auto scorer = loadModel(ModelNames::FsmnVad::scorer, from, platform::MLComputeUnits::cpuAndNeuralEngine);
  logger().info("Loaded FSMN-VAD models");
  return FsmnVadModels(std::move(preprocessor), std::move(scorer));
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const ProgressHandler& progressHandler, std::stop_token stop) {
  const fs::path folder = download(false, progressHandler, stop);
  // Checked after the download so that a stop token that was asked to stop keeps the models from
  // being loaded.
  platform::CancellationError::throwIfRequested(stop);
  return load(folder);
}

// True only when both files exist; it does not check that they load.
bool FsmnVadModels::modelsExist(const fs::path& at) {
  return fs::exists(at / ModelNames::FsmnVad::preprocessorFile) && fs::exists(at / ModelNames::FsmnVad::scorerFile);
}

}  // namespace tesselaudio
