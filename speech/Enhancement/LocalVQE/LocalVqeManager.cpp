/*
 * Obtains one LocalVQE model in one of three ways: hub download and load, a compiled file in a
 * given directory, or a model handed in. Each whole-signal process() call makes a fresh stream,
 * enhances everything and flushes, so it starts from zero states and returns exactly as many
 * samples as it was given. The file overload resamples both files, then fits the reference to the
 * microphone's length. The path and the one-signal overload both end in the two-span overload.
 */
#include "speech/Enhancement/LocalVQE/LocalVqeManager.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/Enhancement/LocalVQE/LocalVqeError.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/Repo.h"

namespace tesselaudio {
namespace {

using Clock = std::chrono::steady_clock;

// A steady clock keeps the load time unaffected by wall-clock changes; the result is in seconds as
// a double for the "{:.2f}" log field.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

LocalVqeManager::LocalVqeManager(const LocalVqeConfig& config, const ProgressHandler& progressHandler,
                                 std::stop_token stop)
    : config_(config) {
  const auto start = Clock::now();
  const std::string modelFile = ModelNames::LocalVQE::modelFile(config_.variant, config_.chunk);
  const std::string variantKey = ModelNames::LocalVQE::variantKey(config_.variant, config_.chunk);
  auto models = ModelHub::loadModels(Repo::localVqe, {modelFile}, MLModelConfigurationUtils::defaultModelsDirectory(),
                                     config_.computeUnits, variantKey, DownloadConfig::default_(), progressHandler,
                                     std::move(stop));
  // The hub returns models keyed by file name; the requested file may be absent from that map or
  // mapped to null, and both cases count as a failed load.
  const auto loaded = models.find(modelFile);
  if (loaded == models.end() || loaded->second == nullptr) {
    throw LocalVqeError::modelLoadingFailed(modelFile + " missing after download");
  }
  // The model leaves the hub's map here; the manager keeps sole reference from this point.
  model_ = std::move(loaded->second);
  logger_.info(fmt::format("LocalVQE {}/{} loaded in {:.2f}s", config_.variant.rawValue(), config_.chunk.rawValue(),
                           secondsSince(start)));
}

LocalVqeManager::LocalVqeManager(const LocalVqeConfig& config, const std::filesystem::path& modelDirectory)
    : config_(config) {
  // Uses the same file name the hub path asks for, so both constructors pick the model the same
  // way from variant and chunk.
  const auto url = modelDirectory / ModelNames::LocalVQE::modelFile(config_.variant, config_.chunk);
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = config_.computeUnits;
  try {
    model_ = ModelHub::openCompiledModel(url, configuration);
  } catch (const std::exception& error) {
    throw LocalVqeError::modelLoadingFailed(url.string() + ": " + error.what());
  }
}

// A null model is accepted here and only rejected when makeStream() runs.
LocalVqeManager::LocalVqeManager(const LocalVqeConfig& config, std::shared_ptr<const platform::MLModel> model)
    : config_(config), model_(std::move(model)) {}

LocalVqeManager::~LocalVqeManager() = default;

std::unique_ptr<LocalVqeStream> LocalVqeManager::makeStream() const {
  // Every process() overload reaches this check before touching audio, so a manager without a
  // model fails the same way everywhere.
  if (model_ == nullptr) throw LocalVqeError::notInitialized();
  // Plain new because the stream's constructor is private and only this friend class may call it.
  return std::unique_ptr<LocalVqeStream>(new LocalVqeStream(model_, config_.chunk.samplesPerCall()));
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic, std::span<const float> reference,
                                            std::stop_token stop) const {
  // A stream per call keeps no state in the manager, which lets parallel calls share model_.
  auto stream = makeStream();
  auto output = stream->enhance(mic, reference, stop);
  // Example with 256 samples per call and n = 1000: enhance runs 3 calls and returns 768 − 256 =
  // 512 samples with 232 buffered; flush pads 232 + 256 = 488 up to 512, runs 2 calls and trims to
  // the 488 still owed. That gives 1000 samples from 5 predictions.
  const auto rest = stream->flush(stop);
  output.insert(output.end(), rest.begin(), rest.end());
  return output;
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic, std::stop_token stop) const {
  // A silent reference of the same length can never trigger lengthMismatch.
  const std::vector<float> silence(mic.size(), 0.0f);
  return process(mic, silence, std::move(stop));
}

std::vector<float> LocalVqeManager::process(const std::filesystem::path& micURL,
                                            const std::optional<std::filesystem::path>& referenceURL,
                                            std::stop_token stop) const {
  const auto mic = audioConverter_.resampleAudioFile(micURL);
  std::vector<float> reference;
  if (referenceURL) reference = audioConverter_.resampleAudioFile(*referenceURL);
  // Cuts a longer reference, zero-pads a shorter one, and turns an absent (empty) reference into
  // all silence.
  reference.resize(mic.size(), 0.0f);
  return process(mic, reference, std::move(stop));
}

}  // namespace tesselaudio
