/*
 * Finds, downloads, checks and loads the models a Parakeet version needs: a preprocessor, an
 * encoder unless the version fuses it, a decoder, a joint model, a vocabulary, and for some
 * versions a CTC head and a ladder of encoder functions. download chooses the files and the
 * compute units for each one, returns early when the revision marker and the cache are both
 * current, fetches each file through the hub and then fetches the vocabulary on its own. load
 * reads the same files back through the hub under one cache-check scope and throws when a required
 * model is missing. loadLocal opens compiled models straight from a folder without the hub. Split
 * front ends run the preprocessor on the CPU, and the encoder's units come from
 * resolvedEncoderComputeUnits.
 */
#include "speech/ASR/Parakeet/AsrModels.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Environment.h"
#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/HostEnvironment.h"
#include "platform/text/DoubleText.h"
#include "platform/text/Graphemes.h"
#include "speech/ASR/Parakeet/AsrModelsError.h"
#include "speech/ASR/Parakeet/ParakeetModelFolder.h"
#include "speech/ASR/Parakeet/ParakeetModelLoader.h"
#include "speech/ASR/Parakeet/ParakeetVocabulary.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/CacheCheckScope.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

using platform::MLComputeUnits;
using platform::MLModelConfiguration;

// More specific folder names come before the names they contain.
constexpr std::array<AsrModelVersion, 10> kInferenceOrder = {
    AsrModelVersion::tdtCtc110m, AsrModelVersion::v2,       AsrModelVersion::v3,
    AsrModelVersion::redux,      AsrModelVersion::ultra,    AsrModelVersion::quillet25,
    AsrModelVersion::quillet2,   AsrModelVersion::thistle3Clean, AsrModelVersion::thistle3,
    AsrModelVersion::tdtJa};

// Hosts below this version reject versions that name a macOS 15 platform, and on them no encoder
// ladder is loaded.
constexpr platform::HostEnvironment::OperatingSystemVersion kCompressedEncoderSystem{15, 0, 0};

// Folds only ASCII A to Z; every other byte, including those of UTF-8 sequences, passes through,
// so the name comparisons below are ASCII case-insensitive.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

std::string cacheFolderName(AsrModelVersion version) { return lowercased(version.repo().folderName()); }

// A function-local static, built on first use and shared by every later call.
const AppLogger& logger() {
  static const AppLogger instance("AsrModels");
  return instance;
}

// A model file and the compute units it is loaded with.
struct ModelSpec {
  std::string fileName;
  MLComputeUnits computeUnits;
};

std::string computeUnitsName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly:
      return "cpuOnly";
    case MLComputeUnits::cpuAndGPU:
      return "cpuAndGPU";
    case MLComputeUnits::all:
      return "all";
    case MLComputeUnits::cpuAndNeuralEngine:
      return "cpuAndNeuralEngine";
  }
  // Reached only for a value outside the four enumerators; prints its integer value.
  return fmt::format("unknown({})", static_cast<int>(units));
}

// Where the hub keeps the version's files when `folder` is handed to it as a target folder.
fs::path repositoryFolder(const fs::path& folder, AsrModelVersion version) {
  // The sibling of the normalized folder, named after the version's repository. download,
  // modelsExist, isModelValid and vocabulary loading all resolve through it, so they agree on the
  // location.
  return ParakeetModelFolder::folderPath(folder).parent_path() / version.repo().folderName();
}

// The revision after the registry's mapping; both the marker check and the direct vocabulary fetch
// use this same value.
std::string expectedRevision(AsrModelVersion version) {
  const Repo repo = version.repo();
  return ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
}

// Empty or all-blank input gives an empty string; for example, " main\n" becomes "main".
std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

// Whether the repository folder's revision marker ties it to `revision`; without a readable
// marker only "main" is current.
bool markerIsCurrent(const fs::path& repository, const std::string& revision) {
  std::string marker;
  try {
    marker = platform::readFile(repository / ModelCache::kRevisionMarkerName);
  } catch (const platform::Error&) {
    // Any platform error while reading, including a missing marker, falls back to treating only
    // the "main" revision as current.
    return revision == "main";
  }
  // A marker that is not valid UTF-8 is never current, whatever the revision.
  if (!platform::text::isValidUtf8(marker)) return false;
  return trimmed(marker) == revision;
}

// Fused versions get three files, all on CPU and Neural Engine. Split versions get four: the
// preprocessor on the CPU only, the encoder with resolved units, and the decoder and joint on the
// default units. For split versions the encoder file for the precision is dereferenced without a
// check.
std::vector<ModelSpec> downloadList(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                    std::optional<MLComputeUnits> encoderComputeUnits) {
  constexpr MLComputeUnits kDefaultUnits = MLComputeUnits::cpuAndNeuralEngine;
  if (version.hasFusedEncoder()) {
    return {{std::string(version.preprocessorFile()), kDefaultUnits},
            {std::string(version.decoderFile()), kDefaultUnits},
            {std::string(version.jointFile()), kDefaultUnits}};
  }
  const MLComputeUnits encoderUnits =
      AsrModels::resolvedEncoderComputeUnits(version, kDefaultUnits, encoderComputeUnits);
  return {{std::string(version.preprocessorFile()), MLComputeUnits::cpuOnly},
          {std::string(*version.encoderFile(encoderPrecision)), encoderUnits},
          {std::string(version.decoderFile()), kDefaultUnits},
          {std::string(version.jointFile()), kDefaultUnits}};
}

// The hub's file list leaves a repository's top-level vocabulary out when the models sit in a
// sub-folder of it, so the vocabulary is fetched on its own.
void ensureVocabularyDownloaded(AsrModelVersion version, const fs::path& targetDir, std::stop_token stop) {
  const std::string name(version.vocabularyFile());
  const fs::path location = repositoryFolder(targetDir, version) / name;
  // Returns when the vocabulary is already present, so this costs only an existence check in the
  // usual case.
  if (ParakeetModelFolder::exists(location)) return;
  logger().info("Vocabulary " + name + " missing after model download; fetching directly");
  const platform::Url url = ModelRegistry::resolveModel(version.repo().remotePath(), name, expectedRevision(version));
  const std::string bytes = ModelHub::fetchFile(url, name, 4, 1.0, stop);
  // Into a set downloaded here only; the user's set lacking it fails when the vocabulary is read.
  if (!ModelCache::writeIntoDownloadedSet(location.parent_path(), name, bytes, std::move(stop))) return;
  // The size is reported in whole kilobytes, truncated; for example, 2047 bytes shows as 1 KB.
  logger().info(fmt::format("Downloaded vocabulary {} ({} KB)", name, bytes.size() / 1024));
}

// A missing file raises modelNotFound with the file name. A parse that returns nothing raises a
// format error. AsrModelsError is rethrown as it is, so that message is not replaced, while any
// other standard exception is logged and mapped to a generic parsing failure.
TokenVocabulary parseVocabulary(const fs::path& at) {
  if (!ParakeetModelFolder::exists(at)) {
    logger().warning("Vocabulary file not found at " + at.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(at.filename().string(), at);
  }
  try {
    auto vocabulary = ParakeetVocabulary::fromFile(at);
    if (!vocabulary) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    logger().info(fmt::format("Loaded vocabulary with {} tokens from {}", vocabulary->size(), at.string()));
    return std::move(*vocabulary);
  } catch (const AsrModelsError&) {
    throw;
  } catch (const std::exception&) {
    logger().error("Failed to load or parse vocabulary file at " + at.string() + ": " +
                   platform::Error::messageOf(std::current_exception()));
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
}

TokenVocabulary loadVocabulary(const fs::path& from, AsrModelVersion version) {
  return parseVocabulary(repositoryFolder(from, version) / std::string(version.vocabularyFile()));
}

// The one model of `fileName` through the hub, or null when the hub produced none.
std::shared_ptr<const platform::MLModel> loadThroughHub(Repo repo, const std::string& fileName, const fs::path& root,
                                                        MLComputeUnits units, const std::optional<std::string>& variant,
                                                        const ProgressHandler& progressHandler, std::stop_token stop) {
  // Asks the loader for a one-file list and looks the result up by that file name; a model stored
  // under any other key counts as not produced.
  auto models = ParakeetModelLoader::loadModels(repo, {fileName}, root, units, variant, DownloadConfig::default_(),
                                                progressHandler, std::move(stop));
  const auto found = models.find(fileName);
  return found == models.end() ? nullptr : found->second;
}

// The front end: the preprocessor on the CPU and the encoder for a split front end, the
// preprocessor alone with the configuration's units for the fused one.
std::vector<ModelSpec> frontEndList(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                    MLComputeUnits configured, std::optional<MLComputeUnits> encoderComputeUnits) {
  // The preprocessor is always at index 0 and, for split versions, the encoder at index 1; load
  // indexes the result by that order.
  if (version.hasFusedEncoder()) return {{std::string(version.preprocessorFile()), configured}};
  return {{std::string(version.preprocessorFile()), MLComputeUnits::cpuOnly},
          {std::string(*version.encoderFile(encoderPrecision)),
           AsrModels::resolvedEncoderComputeUnits(version, configured, encoderComputeUnits)}};
}

std::shared_ptr<const platform::MLModel> loadCtcHead(const fs::path& root, const MLModelConfiguration& configuration,
                                                     const ProgressHandler& progressHandler, std::stop_token stop) {
  const std::string file(ModelNames::ASR::ctcHeadFile);
  // The local copy is looked for under the tdtCtc110m repository folder inside root, whatever
  // version is being loaded.
  const fs::path local = root / AsrModelVersion(AsrModelVersion::tdtCtc110m).repo().folderName() / file;
  if (ParakeetModelFolder::exists(local)) {
    try {
      MLModelConfiguration headConfiguration;
      // Only the compute units are copied from the configuration; the other settings keep their
      // defaults.
      headConfiguration.computeUnits = configuration.computeUnits;
      auto head = ModelHub::openCompiledModel(local, headConfiguration, stop);
      logger().info("[Beta] Loaded CTC head model from local directory");
      return head;
    } catch (const platform::CancellationError&) {
      // Cancellation passes through; any other failure of the local copy falls back to fetching
      // through the hub.
      throw;
    } catch (const std::exception&) {
      logger().warning("CTC head model found but failed to load: " + local.string());
    }
  }
  try {
    auto head = loadThroughHub(Repo::parakeetCtc110m, file, root, configuration.computeUnits, std::nullopt,
                               progressHandler, std::move(stop));
    if (head) logger().info("[Beta] Loaded CTC head model from HF repo");
    return head;
  } catch (...) {
    // The head is optional, but a stop the caller asked for still ends the load.
    const std::exception_ptr error = std::current_exception();
    if (RetryPolicy::isCancellation(error)) throw;
    logger().warning("CTC head model not available: " + platform::Error::messageOf(error));
    return nullptr;
  }
}

// The milliseconds of a ladder function's name "enc_<ms>ms"; none for any other name.
std::optional<int64_t> ladderMilliseconds(std::string_view name) {
  // Needs more than six characters, so at least one lies between "enc_" and "ms"; for example,
  // "enc_2500ms" gives the digits "2500" and the value 2500.
  if (name.size() <= 6 || !name.starts_with("enc_") || !name.ends_with("ms")) return std::nullopt;
  std::string_view digits = name.substr(4, name.size() - 6);
  // One leading plus sign is removed because from_chars does not accept it; a second one is
  // refused below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('+')) return std::nullopt;
  int64_t ms = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  // Trailing characters that are not digits, as in "enc_25xms", stop the parse early and are
  // refused, because the parse must consume the whole digit span.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return ms;
}

// Marks an unknown frame count; melFrames only ever yields values of 1 or more, so this never
// equals a real count.
constexpr int64_t kUnknownFrames = -1;

// The last dimension of the model's "mel" input, when it declares one (an open one reads 0).
std::optional<int64_t> melFrames(const platform::MLModel& model) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  const auto mel = inputs.find("mel");
  if (mel == inputs.end() || !mel->second.multiArrayConstraint) return std::nullopt;
  const auto& shape = mel->second.multiArrayConstraint->shape;
  // An open dimension reads 0 and an empty shape has no last dimension; both give no value.
  if (shape.empty() || shape.back() < 1) return std::nullopt;
  return shape.back();
}

void logLadder(const std::vector<EncoderLadderFunction>& ladder) {
  std::string line = "Encoder ladder: ";
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    if (i > 0) line += ", ";
    // Each entry is written in the shortest decimal form, giving a line such as "Encoder ladder:
    // 2.5 s, 5 s".
    line += platform::text::shortestDouble(ladder[i].seconds) + " s";
  }
  logger().info(line);
}

}  // namespace

const ModelNames::NameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

std::filesystem::path AsrModels::defaultCacheDirectory(AsrModelVersion for_) {
  return MLModelConfigurationUtils::defaultModelsDirectory(for_.repo());
}

// Versions with no macOS 15 platform name pass on any host; the others throw on hosts below the
// compressed-encoder version.
void AsrModels::checkPlatformSupport(AsrModelVersion for_) {
  const auto platformName = for_.macOS15PlatformName();
  if (!platformName) return;
  if (platform::HostEnvironment::current()->operatingSystemVersion() >= kCompressedEncoderSystem) return;
  throw AsrModelsError::loadingFailed(
      std::string(*platformName) +
      " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). "
      "Use AsrModelVersion.ultra on iOS 17 / macOS 14.");
}

ModelNames::NameSet AsrModels::getRequiredModels(AsrModelVersion version,
                                                 ParakeetEncoderPrecision encoderPrecision) {
  switch (version) {
    case AsrModelVersion::v2:
      return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3:
      return ModelNames::ASR::requiredModelsV3(encoderPrecision);
    case AsrModelVersion::tdtCtc110m:
      return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa:
      return ModelNames::TDTJa::requiredModels();
    // Every other version uses the v3 list at int8 precision, whatever precision was asked for.
    default:
      return ModelNames::ASR::requiredModelsV3(ParakeetEncoderPrecision::int8);
  }
}

// First looks for an exact match of the normalized folder's lowercased name. Failing that, it
// looks for any repository folder name inside the full lowercased path, where the order of
// kInferenceOrder decides which of several contained names wins.
std::optional<AsrModelVersion> AsrModels::inferredVersion(const std::filesystem::path& from) {
  const std::string name = lowercased(ParakeetModelFolder::folderPath(from).filename().string());
  for (AsrModelVersion version : kInferenceOrder) {
    if (cacheFolderName(version) == name) return version;
  }
  const std::string path = lowercased(from.string());
  for (AsrModelVersion version : kInferenceOrder) {
    if (path.find(cacheFolderName(version)) != std::string::npos) return version;
  }
  return std::nullopt;
}

// For versions other than quillet25, the request wins over the configuration. For quillet25 the
// default is CPU only when the configuration is CPU only and CPU with GPU otherwise, and a request
// for all units or the Neural Engine throws. For example, a configuration of cpuAndNeuralEngine
// with no request gives cpuAndGPU.
MLComputeUnits AsrModels::resolvedEncoderComputeUnits(AsrModelVersion for_, MLComputeUnits configuration,
                                                      std::optional<MLComputeUnits> requested) {
  if (for_ != AsrModelVersion::quillet25) return requested.value_or(configuration);
  const MLComputeUnits candidate = requested.value_or(
      configuration == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndGPU);
  if (candidate == MLComputeUnits::cpuOnly || candidate == MLComputeUnits::cpuAndGPU) return candidate;
  throw AsrModelsError::loadingFailed(
      "Quillet-2.5 supports the GPU encoder or CPU-only diagnostics; ANE encoder parity is not "
      "validated. Use encoderComputeUnits: .cpuAndGPU.");
}

fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision,
                             std::optional<MLComputeUnits> encoderComputeUnits, const ProgressHandler& progressHandler,
                             std::stop_token stop) {
  checkPlatformSupport(version);
  const fs::path target = ParakeetModelFolder::folderPath(to.value_or(defaultCacheDirectory(version)));
  logger().info("Downloading ASR models to: " + target.string());
  // Read before a forced download removes the folder, though only the non-forced branch uses it.
  const bool current = markerIsCurrent(repositoryFolder(target, version), expectedRevision(version));

  std::vector<ModelSpec> entries;
  // Force builds the list first and then removes the existing repository folder. Without force, a
  // current marker and a complete cache return early; otherwise everything is fetched again.
  if (force) {
    entries = downloadList(version, encoderPrecision, encoderComputeUnits);
    ParakeetModelFolder::removeForForcedDownload(target, version.repo().folderName(), stop);
  } else if (current && modelsExist(target, version, encoderPrecision)) {
    logger().info("ASR models already present at: " + target.string());
    return target;
  } else {
    entries = downloadList(version, encoderPrecision, encoderComputeUnits);
  }

  const auto variant = version.hubVariant(encoderPrecision);
  // Each file is loaded on its own so that it gets its own compute units; the hub is given the
  // parent of the target folder.
  for (const ModelSpec& entry : entries) {
    ParakeetModelLoader::loadModels(version.repo(), {entry.fileName}, target.parent_path(), entry.computeUnits, variant,
                                    DownloadConfig::default_(), progressHandler, stop);
  }
  // Runs after the model files because the hub's list can leave the vocabulary out.
  ensureVocabularyDownloaded(version, target, stop);
  logger().info("Successfully downloaded ASR models");
  return target;
}

bool AsrModels::modelsExist(const fs::path& at, AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
  auto required = getRequiredModels(version, encoderPrecision);
  // getRequiredModels lists models only, so the vocabulary is added before the cache is checked
  // for completeness.
  required.insert(std::string(version.vocabularyFile()));
  return ModelCache::isCacheComplete(repositoryFolder(at, version), required);
}

bool AsrModels::modelsExist(const fs::path& at) {
  // Falls back to v3 when the path names no known version, and always checks the int8 encoder.
  return modelsExist(at, inferredVersion(at).value_or(AsrModelVersion::v3), ParakeetEncoderPrecision::int8);
}

// Checks only the default cache directory. Each compiled model is opened on the CPU only; the
// first one that fails is logged and gives false. Versions with no encoder file for the precision
// skip the encoder.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
  const fs::path folder = defaultCacheDirectory(version);
  if (!modelsExist(folder, version, encoderPrecision)) {
    logger().info("Model validation failed: model files not found");
    return false;
  }
  const fs::path repository = repositoryFolder(folder, version);
  MLModelConfiguration configuration;
  configuration.computeUnits = MLComputeUnits::cpuOnly;
  std::vector<std::pair<std::string, std::string>> models = {{"Preprocessor", std::string(version.preprocessorFile())}};
  if (const auto encoder = version.encoderFile(encoderPrecision)) models.emplace_back("Encoder", std::string(*encoder));
  models.emplace_back("Decoder", std::string(version.decoderFile()));
  models.emplace_back("Joint", std::string(version.jointFile()));
  for (const auto& [label, file] : models) {
    try {
      ModelHub::openCompiledModel(repository / file, configuration);
    } catch (...) {
      logger().error("Model validation failed: " + label + " - " + platform::Error::messageOf(std::current_exception()));
      return false;
    }
  }
  return true;
}

MLModelConfiguration AsrModels::defaultConfiguration() {
  MLModelConfiguration configuration;
  configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
  MLModelConfiguration configuration;
  configuration.computeUnits =
      platform::Environment::value("CI") ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
  return configuration;
}

platform::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

AsrModels AsrModels::load(const fs::path& from, const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits, const ProgressHandler& progressHandler,
                          std::stop_token stop) {
  checkPlatformSupport(version);
  logger().info("Loading ASR models from: " + from.string());
  // The stages below load one model each; the hub checks the cache folder once for all of them.
  const ModelHub::CacheCheckScope cacheCheck;
  // The cache-check scope lives until load returns and covers every hub load below.
  const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
  const fs::path folder = ParakeetModelFolder::folderPath(from);
  const fs::path root = folder.parent_path();
  const Repo repo = version.repo();
  const auto variant = version.hubVariant(encoderPrecision);
  const auto frontEnd = frontEndList(version, encoderPrecision, config.computeUnits, encoderComputeUnits);

  std::vector<std::shared_ptr<const platform::MLModel>> frontEndModels;
  for (const ModelSpec& entry : frontEnd) {
    auto model = loadThroughHub(repo, entry.fileName, root, entry.computeUnits, variant, progressHandler, stop);
    if (model) logger().info("Loaded " + entry.fileName + " with compute units: " + computeUnitsName(entry.computeUnits));
    frontEndModels.push_back(std::move(model));
  }
  AsrModels models;
  models.version = version;
  models.configuration = config;
  // Index 0 always exists because frontEndList always returns the preprocessor first.
  models.preprocessor = frontEndModels[0];
  if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  if (!version.hasFusedEncoder()) {
    models.encoder = frontEndModels[1];
    if (!models.encoder) throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    // The ladder is read from the encoder's file with the encoder's units. The loaded encoder is
    // passed along so that a function whose mel length matches it reuses it instead of loading
    // again.
    models.encoderLadder = loadEncoderLadder(folder / frontEnd[1].fileName, frontEnd[1].computeUnits, models.encoder);
    if (!models.encoderLadder.empty()) logLadder(models.encoderLadder);
  }

  models.decoder = loadThroughHub(repo, std::string(version.decoderFile()), root, config.computeUnits, variant,
                                  progressHandler, stop);
  if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
  const std::string jointFile(version.jointFile());
  models.joint = loadThroughHub(repo, jointFile, root, config.computeUnits, variant, progressHandler, stop);
  if (!models.joint) {
    // The hint about deleting the models directory is added only for v3-family versions.
    const char* suffix =
        version.isV3Family() ? " (required for v3; delete the models directory to force a fresh download)" : "";
    throw AsrModelsError::loadingFailed("Failed to load joint model " + jointFile + suffix);
  }
  logger().info("Loaded " + jointFile);
  // The CTC head is optional: it is requested only for tdtCtc110m, and a null result is kept
  // without failing.
  if (version == AsrModelVersion::tdtCtc110m) models.ctcHead = loadCtcHead(root, config, progressHandler, stop);

  // Read last, so a missing vocabulary is reported only after all the models have loaded.
  models.vocabulary = loadVocabulary(folder, version);
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                     ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const ProgressHandler& progressHandler, std::stop_token stop) {
  checkPlatformSupport(version);
  // Resolved once and passed as the explicit request to both download and load, so both use the
  // same encoder units. An already resolved value comes back unchanged when load resolves it
  // again.
  const MLComputeUnits encoderUnits = resolvedEncoderComputeUnits(
      version, configuration.value_or(defaultConfiguration()).computeUnits, encoderComputeUnits);
  const fs::path folder = download(to, false, version, encoderPrecision, encoderUnits, progressHandler, stop);
  return load(folder, configuration, version, encoderPrecision, encoderUnits, progressHandler, std::move(stop));
}

AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits,
                                   const ProgressHandler& progressHandler, std::stop_token stop) {
  // Always uses the int8 encoder from the version's default cache folder.
  return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
              encoderComputeUnits, progressHandler, std::move(stop));
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& from,
                                          const std::optional<MLModelConfiguration>& configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const ProgressHandler& progressHandler, std::stop_token stop) {
  // Loads v3 at int8 from the given folder or from v3's default cache; no download or retry
  // happens here.
  return load(from.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration, AsrModelVersion::v3,
              ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler, std::move(stop));
}

AsrModels AsrModels::loadLocal(const fs::path& from, AsrModelVersion version,
                               const std::optional<MLModelConfiguration>& configuration,
                               ParakeetEncoderPrecision encoderPrecision,
                               std::optional<MLComputeUnits> encoderComputeUnits) {
  checkPlatformSupport(version);
  const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
  const MLComputeUnits encoderUnits = resolvedEncoderComputeUnits(version, config.computeUnits, encoderComputeUnits);

  AsrModels models;
  models.version = version;
  models.configuration = config;
  // Files are read straight from `from`, with no repository subfolder and no hub.
  models.vocabulary = parseVocabulary(from / std::string(version.vocabularyFile()));
  // Every token ID below the blank ID must be present; for example, a blank ID of 1024 requires
  // IDs 0 through 1023.
  for (int64_t id = 0; id < version.blankId(); ++id) {
    if (!models.vocabulary.contains(static_cast<int>(id))) {
      throw AsrModelsError::loadingFailed("Local vocabulary must contain every token before the blank ID");
    }
  }

  // Throws modelNotFound before trying to open a missing file. The low-precision flag is copied
  // from the configuration, and the units come from the caller.
  const auto component = [&](const std::string& fileName, MLComputeUnits units) {
    const fs::path location = from / fileName;
    if (!ParakeetModelFolder::exists(location)) throw AsrModelsError::modelNotFound(fileName, location);
    MLModelConfiguration componentConfiguration;
    componentConfiguration.computeUnits = units;
    componentConfiguration.allowLowPrecisionAccumulationOnGPU = config.allowLowPrecisionAccumulationOnGPU;
    return std::shared_ptr<const platform::MLModel>(ModelHub::openCompiledModel(location, componentConfiguration));
  };
  const bool split = !version.hasFusedEncoder();
  if (split) models.encoder = component(std::string(*version.encoderFile(encoderPrecision)), encoderUnits);
  const std::string ctcHeadFile(ModelNames::ASR::ctcHeadFile);
  // The CTC head is loaded only when its file exists in the folder, for any version.
  if (ParakeetModelFolder::exists(from / ctcHeadFile)) models.ctcHead = component(ctcHeadFile, config.computeUnits);
  // Split versions run the preprocessor on the CPU only, as download and load do; fused ones use
  // the configured units.
  models.preprocessor =
      component(std::string(version.preprocessorFile()), split ? MLComputeUnits::cpuOnly : config.computeUnits);
  models.decoder = component(std::string(version.decoderFile()), config.computeUnits);
  models.joint = component(std::string(version.jointFile()), config.computeUnits);
  return models;
}

std::vector<EncoderLadderFunction> AsrModels::loadEncoderLadder(
    const fs::path& at, MLComputeUnits computeUnits, const std::shared_ptr<const platform::MLModel>& defaultEncoder) {
  // Older hosts get an empty ladder. When the loaded encoder came from this same path, its
  // function names are reused; otherwise the names are read from the file, and a failed read gives
  // an empty ladder.
  if (platform::HostEnvironment::current()->operatingSystemVersion() < kCompressedEncoderSystem) return {};
  std::vector<std::string> functionNames;
  if (defaultEncoder && defaultEncoder->contentsOf() == at) {
    functionNames = defaultEncoder->folderFunctionNames();  // read with the encoder a moment ago
  } else {
    try {
      functionNames = platform::MLModel::functionNames(at);
    } catch (const std::exception&) {
      return {};
    }
  }
  const int64_t defaultMel = defaultEncoder ? melFrames(*defaultEncoder).value_or(kUnknownFrames) : kUnknownFrames;

  std::vector<EncoderLadderFunction> ladder;
  for (const std::string& name : functionNames) {
    const auto ms = ladderMilliseconds(name);
    if (!ms) continue;
    const double seconds = static_cast<double>(*ms) / 1000.0;
    // Truncates to hundredths of a second and adds one frame; for example, 2500 ms gives 2.5 s,
    // 250 frames, then 251.
    const auto expectedFrames = static_cast<int64_t>(seconds * 100.0) + 1;
    // A function whose expected frame count equals the default encoder's mel length shares that
    // encoder instead of being loaded again.
    if (defaultMel != kUnknownFrames && defaultMel == expectedFrames) {
      ladder.push_back({seconds, defaultMel, defaultEncoder});
      continue;
    }
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.functionName = name;
    const auto start = std::chrono::steady_clock::now();
    try {
      std::shared_ptr<const platform::MLModel> model = ModelHub::openCompiledModel(at, configuration);
      const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
      // Uses the loaded function's mel length when it declares one, and otherwise the expected
      // count.
      ladder.push_back({seconds, melFrames(*model).value_or(expectedFrames), model});
      logger().info(fmt::format("Loaded encoder function {} in {:.0f} ms", name, elapsed.count()));
    } catch (const std::exception&) {
      logger().warning("Encoder function " + name + " failed to load: " +
                       platform::Error::messageOf(std::current_exception()));
    }
  }
  // Ordered from shortest to longest window; the stable sort keeps the file's order for equal
  // durations.
  std::stable_sort(ladder.begin(), ladder.end(),
                   [](const EncoderLadderFunction& a, const EncoderLadderFunction& b) { return a.seconds < b.seconds; });
  return ladder;
}

}  // namespace tesselaudio
