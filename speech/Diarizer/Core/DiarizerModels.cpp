/*
 * Finds or fetches the diarizer's segmentation and embedding models and opens them under a compute
 * configuration, timing the work. `download` resolves the cache folder, asks ModelHub for every
 * required model name, and picks out the two it needs, throwing when either is missing.
 * `downloadIfNeeded` and the folder-based `load` pass straight through to `download`. The
 * path-based `load` instead opens two compiled models directly. Each result carries the seconds
 * elapsed since its own start.
 */
#include "speech/Diarizer/Core/DiarizerModels.h"

#include <chrono>
#include <utility>
#include <vector>

#include "platform/sys/CancellationError.h"
#include "speech/Diarizer/Core/DiarizerError.h"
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
using Clock = std::chrono::steady_clock;

// A function-local static, so the logger is built on first use and every later call shares it.
const AppLogger& logger() {
  static const AppLogger instance("DiarizerModels");
  return instance;
}

// Uses the steady clock, so the elapsed time is unaffected by wall-clock changes.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

std::set<std::string> DiarizerModels::requiredModelNames() {
  return ModelNames::Diarizer::requiredModels();
}

fs::path DiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::diarizer));
}

platform::MLModelConfiguration DiarizerModels::defaultConfiguration() {
  return MLModelConfigurationUtils::environmentDefaultConfiguration();
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& to,
                                        const std::optional<platform::MLModelConfiguration>& configuration,
                                        const ProgressHandler& progressHandler, std::stop_token stop) {
  logger().info("Checking for diarizer models...");
  const auto start = Clock::now();
  // "<root>/speaker-diarization/" names the same folder as without its separator.
  const fs::path directory = ModelCache::folderPath(to.value_or(defaultModelsDirectory()));
  // Only the compute units of the configuration reach model delivery.
  const auto units = configuration.value_or(defaultConfiguration()).computeUnits;
  const auto names = requiredModelNames();
  // The set's ascending order carries over into the vector of names.
  const std::vector<std::string> modelNames(names.begin(), names.end());

  // A warm cache costs model delivery no step at which it would look at the stop.
  platform::CancellationError::throwIfRequested(stop);
  // Model delivery places the repository's folder under the models root itself.
  const auto models = ModelHub::loadModels(Repo::diarizer, modelNames, directory.parent_path(), units, std::nullopt,
                                           DownloadConfig::default_(), progressHandler, stop);
  // A stop that arrives during delivery ends the call with a cancellation error, even if the
  // models loaded.
  platform::CancellationError::throwIfRequested(stop);

  const auto segmentation = models.find(std::string(ModelNames::Diarizer::segmentationFile));
  const auto embedding = models.find(std::string(ModelNames::Diarizer::embeddingFile));
  // A name absent from the result and a name mapped to a null model both count as a failed
  // download.
  if (segmentation == models.end() || !segmentation->second || embedding == models.end() || !embedding->second) {
    throw DiarizerError::modelDownloadFailed();
  }
  // The elapsed time covers folder resolution and model delivery, not the logging before it.
  return DiarizerModels{segmentation->second, embedding->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& to,
                                                const std::optional<platform::MLModelConfiguration>& configuration,
                                                const ProgressHandler& progressHandler, std::stop_token stop) {
  return download(to, configuration, progressHandler, std::move(stop));
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& from,
                                    const std::optional<platform::MLModelConfiguration>& configuration,
                                    const ProgressHandler& progressHandler, std::stop_token stop) {
  // The default folder is chosen here, so `download` always receives a path from this overload.
  return download(from.value_or(defaultModelsDirectory()), configuration, progressHandler, std::move(stop));
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<platform::MLModelConfiguration>& configuration) {
  logger().info("Loading predownloaded models");
  // Unlike `download`, the whole chosen configuration is handed to each model, not just its
  // compute units.
  const auto chosen = configuration.value_or(defaultConfiguration());
  const auto start = Clock::now();
  std::shared_ptr<const platform::MLModel> segmentation = ModelHub::openCompiledModel(localSegmentationModel, chosen);
  std::shared_ptr<const platform::MLModel> embedding = ModelHub::openCompiledModel(localEmbeddingModel, chosen);
  return DiarizerModels{std::move(segmentation), std::move(embedding), secondsSince(start)};
}

}  // namespace tesselaudio
