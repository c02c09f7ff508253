/*
 * Loads the keyword spotter's two models, a mel-spectrogram model run on the CPU and an audio
 * encoder run on the CPU and Neural Engine, together with the token vocabulary that maps ids to
 * text. The hub path (download, load, downloadAndLoad) fetches both bundles into <root>/<folder
 * name>, where root is the parent of the caller's folder, and then fetches vocab.json if it is
 * absent. loadDirect instead opens both models and the vocabulary from one folder, compiling a
 * model that will not open as it is. Any stop_token passed in is handed to every hub call.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ml/MLComputeUnits.h"
#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/FileIO.h"
#include "speech/ASR/Parakeet/AsrModelsError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelNames.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::CTC;

// Built on first use and shared by every free function and static member below.
const AppLogger& logger() {
  static const AppLogger instance("CtcModels");
  return instance;
}

// Each configuration made here allows low-precision GPU accumulation, whichever compute units it
// names.
platform::MLModelConfiguration configurationFor(platform::MLComputeUnits computeUnits) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

// Used only for logging; a value outside the four listed cases logs as "unknown".
std::string_view computeUnitsName(platform::MLComputeUnits units) {
  switch (units) {
    case platform::MLComputeUnits::cpuOnly:
      return "cpuOnly";
    case platform::MLComputeUnits::cpuAndGPU:
      return "cpuAndGPU";
    case platform::MLComputeUnits::all:
      return "all";
    case platform::MLComputeUnits::cpuAndNeuralEngine:
      return "cpuAndNeuralEngine";
  }
  return "unknown";
}

// One model through the hub, with its one recovery; the hub places it in <root>/<folder name>.
std::shared_ptr<const platform::MLModel> fetchModel(CtcModelVariant variant, std::string_view name,
                                                    const fs::path& modelsRoot, platform::MLComputeUnits units,
                                                    std::stop_token stop) {
  ModelHub::ModelMap models = ModelHub::loadModels(variant.repo(), {std::string(name)}, modelsRoot, units,
                                                   std::nullopt, DownloadConfig::default_(), {}, std::move(stop));
  auto found = models.find(std::string(name));
  if (found == models.end() || !found->second) {
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  }
  return found->second;
}

// The hub's completeness check covers the two bundles only: without this a lost "vocab.json" would
// never come back, and every load would fail on it.
void fetchMissingVocabulary(CtcModelVariant variant, const fs::path& modelsRoot, std::stop_token stop) {
  // In offline mode nothing is fetched, so a missing file surfaces later as modelNotFound from
  // loadVocabulary.
  if (ModelHub::offlineMode() || fs::exists(modelsRoot / variant.repo().folderName() / Names::vocabularyPath)) return;
  ModelHub::download(variant.repo(), modelsRoot, std::nullopt, {std::string(Names::vocabularyPath)},
                     DownloadConfig::default_(), {}, std::move(stop));
}

// A missing path fails before any open is tried. Cancellation passes straight through. Any other
// open error leads to one compile-then-open attempt, whose errors propagate and which skips the
// success log.
std::shared_ptr<const platform::MLModel> loadDirectModel(std::string_view name, const fs::path& at,
                                                         const platform::MLModelConfiguration& configuration) {
  if (!fs::exists(at)) throw AsrModelsError::modelNotFound(std::string(name), at);
  std::shared_ptr<const platform::MLModel> model;
  try {
    model = ModelHub::openCompiledModel(at, configuration);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception&) {
    logger().info("Direct load failed, attempting compilation...");
    return ModelHub::openCompiledModel(platform::MLModel::compileModel(at), configuration);
  }
  logger().info(fmt::format("Loaded {} directly from: {}", name, at.string()));
  return model;
}

// "+7" and "-1" read (one sign at most); anything with other characters or beyond 64 bits does not.
std::optional<std::int64_t> decimalKey(std::string_view key) {
  // Only a leading '+' is stripped, because std::from_chars rejects it. "+7" becomes "7" and
  // parses to 7. "-1" keeps its sign for from_chars and checks only "1" as digits. "+-1" leaves
  // "-1" in digits, which fails the digit check.
  const bool plus = !key.empty() && key.front() == '+';
  if (plus) key.remove_prefix(1);
  const std::string_view digits = !plus && !key.empty() && key.front() == '-' ? key.substr(1) : key;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  // Overflow shows up here as result_out_of_range, so a key such as "99999999999999999999" yields
  // nullopt.
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

}  // namespace

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant for_) {
  fs::path folder = MLModelConfigurationUtils::defaultModelsDirectory(for_.repo());
  // A relative default folder is treated as the platform's support directory being unavailable.
  if (!folder.is_absolute()) throw CtcTokenizer::Error::applicationSupportNotFound();
  return folder;
}

platform::MLModelConfiguration CtcModels::defaultConfiguration() {
  return configurationFor(platform::MLComputeUnits::cpuAndNeuralEngine);
}

platform::MLModelConfiguration CtcModels::melSpectrogramConfiguration() {
  return configurationFor(platform::MLComputeUnits::cpuOnly);
}

// Checks only that the files exist, not that they load, so a damaged bundle still counts as
// present.
bool CtcModels::modelsExist(const fs::path& at) {
  for (const std::string& name : Names::requiredModels()) {
    if (!fs::exists(at / name)) return false;
  }
  return fs::exists(at / Names::vocabularyPath);
}

fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force,
                             std::stop_token stop) {
  // Both the existence check and the returned path use target itself, while the hub works from its
  // parent.
  const fs::path target = to ? *to : defaultCacheDirectory(variant);
  logger().info(fmt::format("Preparing CTC models ({}) at: {}", variant.displayName(), target.string()));
  const fs::path modelsRoot = target.parent_path();
  if (force) {
    // The hub refills <root>/<folder name>; removing the target itself could delete an unrelated
    // folder that merely sits where the caller pointed.
    ModelHub::clearCache(variant.repo(), modelsRoot, stop);
  } else if (modelsExist(target)) {
    logger().info("CTC models already present at: " + target.string());
    return target;
  }
  // The loaded models are discarded; these calls serve to place the bundles on disk and to prove
  // they open with the units that load will use.
  fetchModel(variant, Names::melSpectrogramPath, modelsRoot, melSpectrogramConfiguration().computeUnits, stop);
  fetchModel(variant, Names::audioEncoderPath, modelsRoot, defaultConfiguration().computeUnits, stop);
  fetchMissingVocabulary(variant, modelsRoot, std::move(stop));
  logger().info(fmt::format("Successfully downloaded CTC models ({})", variant.displayName()));
  return target;
}

CtcModels CtcModels::load(const fs::path& from, CtcModelVariant variant, std::stop_token stop) {
  logger().info(fmt::format("Loading CTC models ({}) from: {}", variant.displayName(), from.string()));
  const fs::path modelsRoot = from.parent_path();
  CtcModels models;
  models.configuration = defaultConfiguration();
  models.variant = variant;
  models.melSpectrogram =
      fetchModel(variant, Names::melSpectrogramPath, modelsRoot, melSpectrogramConfiguration().computeUnits, stop);
  models.encoder = fetchModel(variant, Names::audioEncoderPath, modelsRoot, models.configuration.computeUnits, stop);
  fetchMissingVocabulary(variant, modelsRoot, std::move(stop));
  // The vocabulary must belong to the models just loaded, wherever the caller pointed.
  models.vocabulary = loadVocabulary(modelsRoot / variant.repo().folderName());
  logger().info(fmt::format("Successfully loaded CTC models ({}) and vocabulary", variant.displayName()));
  return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& to, CtcModelVariant variant,
                                     std::stop_token stop) {
  // force is false, so a complete folder already at the target is reused without touching the hub.
  const fs::path folder = download(to, variant, false, stop);
  return load(folder, variant, std::move(stop));
}

CtcModels CtcModels::loadDirect(const fs::path& from, CtcModelVariant variant, std::stop_token stop) {
  logger().info("Loading CTC models directly from: " + from.string());
  CtcModels models;
  models.configuration = defaultConfiguration();
  models.variant = variant;
  models.melSpectrogram =
      loadDirectModel(Names::melSpectrogram, from / Names::melSpectrogramPath, melSpectrogramConfiguration());
  // Cancellation is checked only between the two loads; a single load runs to the end once
  // started.
  platform::CancellationError::throwIfRequested(stop);
  models.encoder = loadDirectModel(Names::audioEncoder, from / Names::audioEncoderPath, models.configuration);
  platform::CancellationError::throwIfRequested(stop);
  logger().info(fmt::format("CTC encoder loaded with computeUnits: {} (MelSpectrogram: cpuOnly)",
                            computeUnitsName(models.configuration.computeUnits)));
  // Unlike load, the vocabulary is read from the caller's folder itself.
  models.vocabulary = loadVocabulary(from);
  logger().info(fmt::format("Successfully loaded CTC models directly ({} vocab tokens)", models.vocabulary.size()));
  return models;
}

std::map<std::int64_t, std::string> CtcModels::loadVocabulary(const fs::path& from) {
  const fs::path file = from / Names::vocabularyPath;
  if (!fs::exists(file)) throw AsrModelsError::modelNotFound(std::string(Names::vocabularyPath), file);
  const std::string text = platform::readFile(file);
  const auto invalid = [&] { return AsrModelsError::loadingFailed("Invalid CTC vocabulary: " + file.string()); };
  // Without entries the spotter would take id 0 for the blank, so an unusable file is an error.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) throw invalid();
  std::map<std::int64_t, std::string> vocabulary;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) throw invalid();
    // Keys that are not decimal are skipped, but any non-string value fails the whole file.
    // Objects iterate in sorted key order, so if both "+7" and "7" are present, "7" comes later
    // and its token wins.
    if (std::optional<std::int64_t> id = decimalKey(key)) vocabulary[*id] = value.get<std::string>();
  }
  // A file whose keys are all non-decimal counts as unusable, just like an empty object.
  if (vocabulary.empty()) throw invalid();
  logger().info(fmt::format("Loaded CTC vocabulary with {} tokens from {}", vocabulary.size(), file.string()));
  return vocabulary;
}

}  // namespace tesselaudio
