/*
 * Finds, downloads and loads the SenseVoice model set: a preprocessor, one encoder of the chosen
 * precision and a vocabulary file, all in one cache folder under the default models directory.
 * requiredFiles names that set for a precision, and both the completeness check (modelsExist) and
 * downloadAndLoad use it, so a folder holding only another precision's encoder counts as
 * incomplete. downloadAndLoad hands the model hub the set, the precision as the variant, and a
 * closure that runs load on the cache folder. load builds each part in turn and returns the set
 * only once all three are in.
 */
#include "speech/ASR/SenseVoice/SenseVoiceModels.h"

#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLComputeUnits.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Shared/ModelFolder.h"
#include "speech/ASR/Shared/PieceVocabulary.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/Repo.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::SenseVoice;

const AppLogger& logger() {
  static const AppLogger instance("SenseVoiceModels");
  return instance;
}

fs::path modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::string bundle(std::string_view name) { return ModelFolder::bundleName(name); }

std::shared_ptr<const platform::MLModel> loadModel(std::string_view name, const fs::path& from,
                                                   const platform::MLModelConfiguration& configuration) {
  return ModelFolder::load(name, from, configuration, "SenseVoice");
}

}  // namespace

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const ProgressHandler& progressHandler, std::stop_token stop) {
  // The loader closure below captures `folder` by reference; it is a local of this frame, so it
  // lives for the whole of the hub's call.
  const fs::path folder = cacheDirectory();
  // The precision as the variant: the catalogue's set then holds only this precision's encoder.
  return ModelHub::loadWithRecovery<SenseVoiceModels>(
      Repo::senseVoiceSmall, modelsRootDirectory(), requiredFiles(precision), std::string(precision.rawValue()),
      DownloadConfig::default_(), progressHandler, [&] { return load(folder, precision); }, std::move(stop));
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const ProgressHandler& progressHandler, std::stop_token stop) {
  const fs::path folder = cacheDirectory();
  // Checks the full file set of this precision, so another precision's encoder in the same folder
  // does not count as present.
  const auto present = [&] { return modelsExist(folder, precision); };
  // The same folder is returned whether or not the files are fetched, so callers need not know
  // which happened.
  if (ModelHub::skipsDownload(folder, force, present, "SenseVoice", logger(), stop)) return folder;
  logger().info("Downloading SenseVoice models from HuggingFace...");
  ModelHub::download(Repo::senseVoiceSmall, modelsRootDirectory(), std::string(precision.rawValue()), {},
                     DownloadConfig::default_(), progressHandler, std::move(stop));
  logger().info("Successfully downloaded SenseVoice models");
  return folder;
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& from, SenseVoiceEncoderPrecision precision) {
  // The preprocessor always runs on the CPU only.
  platform::MLModelConfiguration cpuOnly;
  cpuOnly.computeUnits = platform::MLComputeUnits::cpuOnly;
  platform::MLModelConfiguration encoderConfiguration;
  // Only the fp32 encoder may use every compute unit; every other precision is held to the CPU and
  // the neural engine.
  encoderConfiguration.computeUnits = precision == SenseVoiceEncoderPrecision::fp32
                                          ? platform::MLComputeUnits::all
                                          : platform::MLComputeUnits::cpuAndNeuralEngine;

  SenseVoiceModels models;
  models.preprocessor = loadModel(Names::preprocessor, from, cpuOnly);
  models.encoder = loadModel(precision.encoderName(), from, encoderConfiguration);
  // The vocabulary load throws for an unreadable file or one of the wrong shape, so no partly
  // loaded set is returned.
  models.vocabulary = PieceVocabulary::load(from / Names::vocabularyFile);
  logger().info(fmt::format("Loaded SenseVoice (encoder: {}, vocab: {})", precision.rawValue(),
                            models.vocabulary.size()));
  return models;
}

bool SenseVoiceModels::modelsExist(const fs::path& at, SenseVoiceEncoderPrecision precision) {
  return ModelCache::isCacheComplete(at, requiredFiles(precision));
}

std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
  // A set, so identical names would collapse; the encoder entry is the bundle name of this
  // precision's encoder only.
  return {std::string(Names::preprocessorFile), bundle(precision.encoderName()), std::string(Names::vocabularyFile)};
}

fs::path SenseVoiceModels::cacheDirectory() {
  // The folder depends on the repository alone, so every precision shares one cache folder.
  return modelsRootDirectory() / Repo(Repo::senseVoiceSmall).folderName();
}

}  // namespace tesselaudio
