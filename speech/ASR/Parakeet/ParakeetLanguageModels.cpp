/*
 * Finds, downloads and loads a per-language Parakeet model set described by a ParakeetLanguageSet.
 * download and load both resolve the folder through ParakeetModelFolder::folderPath and hand file
 * names, with the folder's parent, to ParakeetModelLoader::loadModels. download returns early when
 * modelsExist finds the set complete, unless forced, in which case the folder is removed first.
 * load picks the returned models by file name and insists on the preprocessor, encoder, decoder
 * and any joint. It reads the vocabulary last, so a bad vocabulary fails only after every model
 * has loaded.
 */
#include "speech/ASR/Parakeet/ParakeetLanguageModels.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/FileIO.h"
#include "speech/ASR/Parakeet/AsrModelsError.h"
#include "speech/ASR/Parakeet/ParakeetModelFolder.h"
#include "speech/ASR/Parakeet/ParakeetModelLoader.h"
#include "speech/ASR/Parakeet/ParakeetVocabulary.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tesselaudio::detail {
namespace {

namespace fs = std::filesystem;

// The encoder `useInt8Encoder` asks for: the int8 encoder, or the full-precision one when the set
// has it.
std::string chosenEncoder(const ParakeetLanguageSet& set, bool useInt8Encoder) {
  // A set without int8 support has one encoder, encoderFile. Otherwise encoderFile is taken when
  // int8 is asked for and fp32EncoderFile when not; with no fp32 file the request falls back to
  // encoderFile.
  if (!set.supportsInt8Encoder || useInt8Encoder) return set.encoderFile;
  return set.fp32EncoderFile.value_or(set.encoderFile);
}

// True when the set offers both an int8 and a full-precision encoder.
bool hasTwoEncoders(const ParakeetLanguageSet& set) { return set.supportsInt8Encoder && set.fp32EncoderFile; }

std::map<int, std::string> loadVocabulary(const ParakeetLanguageSet& set, const AppLogger& logger,
                                          const fs::path& from) {
  const fs::path file = from / set.vocabularyFile;
  if (!ParakeetModelFolder::exists(file)) throw AsrModelsError::modelNotFound("vocab.json", file);
  const std::string text = platform::readFile(file);
  // fromJson may throw or return nothing; both end here as an empty optional, so one loadingFailed
  // error covers every file that does not parse.
  std::optional<std::map<int, std::string>> vocabulary;
  try {
    vocabulary = ParakeetVocabulary::fromJson(text);
  } catch (const std::exception&) {
    vocabulary.reset();
  }
  if (!vocabulary) {
    throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
  }
  logger.info(fmt::format("Loaded {} vocabulary with {} tokens from {}", set.displayName, vocabulary->size(),
                          file.string()));
  return std::move(*vocabulary);
}

}  // namespace

fs::path defaultCacheDirectory(const ParakeetLanguageSet& set) {
  return MLModelConfigurationUtils::defaultModelsDirectory(set.repo);
}

// All compute units, unlike AsrModels' cpuAndNeuralEngine default, with low-precision GPU
// accumulation allowed.
platform::MLModelConfiguration defaultLanguageConfiguration() {
  platform::MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = platform::MLComputeUnits::all;
  return configuration;
}

bool modelsExist(const ParakeetLanguageSet& set, const fs::path& at) {
  std::vector<std::string> required = {set.preprocessorFile, set.decoderFile};
  // With two encoders either one is enough: a folder holding only the fp32 encoder counts as
  // complete even though a later int8 load names the other file.
  if (hasTwoEncoders(set)) {
    if (!ParakeetModelFolder::exists(at / set.encoderFile) && !ParakeetModelFolder::exists(at / *set.fp32EncoderFile)) {
      return false;
    }
  } else {
    required.push_back(set.encoderFile);
  }
  if (set.jointFile) required.push_back(*set.jointFile);
  // The vocabulary is required as well, so a folder with every model but no vocabulary does not
  // count as present.
  required.push_back(set.vocabularyFile);
  for (const std::string& file : required) {
    if (!ParakeetModelFolder::exists(at / file)) return false;
  }
  return true;
}

fs::path download(const ParakeetLanguageSet& set, const std::optional<fs::path>& to, bool useInt8Encoder,
                  bool downloadBothEncoders, bool force, const ProgressHandler& progressHandler,
                  std::stop_token stop) {
  const AppLogger logger(set.logCategory);
  const fs::path folder = ParakeetModelFolder::folderPath(to.value_or(defaultCacheDirectory(set)));
  logger.info("Preparing " + set.displayName + " models at: " + folder.string());
  // A forced download skips the presence check; removeForForcedDownload throws without touching
  // anything when the folder is not named after the repo.
  if (force) {
    ParakeetModelFolder::removeForForcedDownload(folder, set.repo.folderName(), stop);
  } else if (modelsExist(set, folder)) {
    logger.info(set.displayName + " models already present at: " + folder.string());
    return folder;
  }

  const std::string encoder = chosenEncoder(set, useInt8Encoder);
  std::vector<std::string> files = {set.preprocessorFile, set.decoderFile, encoder};
  // Example: an int8 request with both encoders wanted lists encoderFile, then adds
  // fp32EncoderFile; an fp32 request adds encoderFile instead.
  if (hasTwoEncoders(set) && downloadBothEncoders) {
    files.push_back(encoder == set.encoderFile ? *set.fp32EncoderFile : set.encoderFile);
  }
  if (set.jointFile) files.push_back(*set.jointFile);
  // The models are opened with all compute units here, whatever configuration a later load uses.
  ParakeetModelLoader::loadModels(set.repo, files, folder.parent_path(), platform::MLComputeUnits::all, std::nullopt,
                                  DownloadConfig::default_(), progressHandler, std::move(stop));
  logger.info("Successfully downloaded " + set.displayName + " models");
  return folder;
}

ParakeetLanguageModelsData load(const ParakeetLanguageSet& set, const fs::path& from, bool useInt8Encoder,
                               const std::optional<platform::MLModelConfiguration>& configuration,
                               const ProgressHandler& progressHandler, std::stop_token stop) {
  const AppLogger logger(set.logCategory);
  const fs::path folder = ParakeetModelFolder::folderPath(from);
  logger.info("Loading " + set.displayName + " models from: " + folder.string());
  ParakeetLanguageModelsData loaded;
  loaded.blankId = set.blankId;
  loaded.configuration = configuration.value_or(defaultLanguageConfiguration());

  const std::string encoder = chosenEncoder(set, useInt8Encoder);
  std::vector<std::string> names = {set.preprocessorFile, encoder, set.decoderFile};
  if (set.jointFile) names.push_back(*set.jointFile);
  // The loader opens each model with the configuration's compute units; stop is moved in, so it is
  // not used after this call.
  auto models = ParakeetModelLoader::loadModels(set.repo, names, folder.parent_path(),
                                                loaded.configuration.computeUnits, std::nullopt,
                                                DownloadConfig::default_(), progressHandler, std::move(stop));
  // A name the loader did not return yields null, which the checks below turn into loadingFailed.
  const auto take = [&models](const std::string& name) -> std::shared_ptr<const platform::MLModel> {
    const auto found = models.find(name);
    return found == models.end() ? nullptr : found->second;
  };
  loaded.preprocessor = take(set.preprocessorFile);
  loaded.encoder = take(encoder);
  loaded.decoder = take(set.decoderFile);
  if (!loaded.preprocessor || !loaded.encoder || !loaded.decoder) {
    throw AsrModelsError::loadingFailed("Failed to load " + set.displayName +
                                        " models (preprocessor, encoder, or decoder missing)");
  }
  if (set.jointFile) {
    loaded.joint = take(*set.jointFile);
    if (!loaded.joint) throw AsrModelsError::loadingFailed("Failed to load " + set.displayName + " joint model");
  }
  const std::string label = set.supportsInt8Encoder ? (useInt8Encoder ? "int8" : "fp32") : "default";
  logger.info("Loaded preprocessor, encoder (" + label + "), decoder" + (loaded.joint ? ", and joint" : ""));

  loaded.vocabulary = loadVocabulary(set, logger, folder);
  logger.info(fmt::format("Successfully loaded {} models with {} tokens", set.displayName, loaded.vocabulary.size()));
  return loaded;
}

}  // namespace tesselaudio::detail
