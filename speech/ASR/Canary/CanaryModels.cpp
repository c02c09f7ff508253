/*
 * Downloads and loads the Canary model set. download uses modelsExist as its test for a complete
 * cache folder and otherwise fetches the files of one precision through ModelHub. load picks each
 * model's file name and compute units from the precision, then reads the vocabulary from the same
 * folder. downloadAndLoad chains the two, so both work on the folder cacheDirectory names.
 */
#include "speech/ASR/Canary/CanaryModels.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/ml/MLComputeUnits.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Shared/ModelFolder.h"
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
namespace Names = ModelNames::Canary;
using platform::MLComputeUnits;

// Created on the first call and shared by every later one; the language makes that first
// initialisation thread-safe.
const AppLogger& logger() {
  static const AppLogger instance("CanaryModels");
  return instance;
}

fs::path modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

platform::MLModelConfiguration configurationFor(MLComputeUnits units) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = units;
  return configuration;
}

std::shared_ptr<const platform::MLModel> loadModel(std::string_view name, const fs::path& from, MLComputeUnits units) {
  return ModelFolder::load(name, from, configurationFor(units), "Canary");
}

// Every case returns, so the trailing return only serves a precision no case matches, which falls
// back to the fp16 name.
std::string_view encoderName(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::int4:
      return Names::encoderInt4;
    case CanaryPrecision::fp16:
      return Names::encoder;
    case CanaryPrecision::int8:
      return Names::encoderInt8;
  }
  return Names::encoder;
}

std::string_view decoderName(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::int4:
      return Names::decoderInt4;
    case CanaryPrecision::fp16:
      return Names::decoder;
    case CanaryPrecision::int8:
      return Names::decoderInt8;
  }
  return Names::decoder;
}

}  // namespace

fs::path CanaryModels::download(CanaryPrecision precision, bool force, const ProgressHandler& progressHandler,
                                std::stop_token stop) {
  const fs::path folder = cacheDirectory();
  // Captures `folder` and `precision` by reference, so it is valid only during this call, where
  // ModelHub::skipsDownload may use it.
  const auto present = [&] { return modelsExist(folder, precision); };
  if (ModelHub::skipsDownload(folder, force, present, "Canary", logger(), stop)) return folder;
  logger().info("Downloading Canary models (" + std::string(precision.rawValue()) + ") from HuggingFace...");
  // Into the models root: the hub client puts the repository's files into its own folder there.
  ModelHub::download(Repo::canary1bV2, modelsRootDirectory(), std::string(precision.rawValue()), {},
                     DownloadConfig::default_(), progressHandler, std::move(stop));
  logger().info("Successfully downloaded Canary models");
  return folder;
}

CanaryModels CanaryModels::load(const fs::path& from, CanaryPrecision precision) {
  // For example, int8 gives cpuOnly for both encoder and decoder, while int4 and fp16 give
  // cpuAndNeuralEngine.
  const MLComputeUnits heavyUnits =
      precision == CanaryPrecision::int8 ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
  auto preprocessor = loadModel(Names::preprocessor, from, MLComputeUnits::cpuOnly);
  auto encoder = loadModel(encoderName(precision), from, heavyUnits);
  auto decoder = loadModel(decoderName(precision), from, heavyUnits);
  auto projection = loadModel(Names::projection, from, MLComputeUnits::cpuAndNeuralEngine);
  // The models load first and the Tokenizer last. A throw at any step releases the models already
  // loaded, because nothing else holds their shared_ptrs.
  CanaryModels models{std::move(preprocessor), std::move(encoder), std::move(decoder), std::move(projection),
                      Tokenizer(from / Names::vocabularyFile)};
  logger().info("Loaded Canary (encoder/decoder: " + std::string(precision.rawValue()) + ")");
  return models;
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, const ProgressHandler& progressHandler,
                                           std::stop_token stop) {
  // The folder download returns, whether it fetched files or skipped, is the folder load reads
  // from.
  return load(download(precision, false, progressHandler, std::move(stop)), precision);
}

bool CanaryModels::modelsExist(const fs::path& at, CanaryPrecision precision) {
  return ModelCache::isCacheComplete(at, Names::requiredModels(precision));
}

// The same folder download checks and returns, so the models root must not change between the two
// calls.
fs::path CanaryModels::cacheDirectory() { return modelsRootDirectory() / Repo(Repo::canary1bV2).folderName(); }

}  // namespace tesselaudio
