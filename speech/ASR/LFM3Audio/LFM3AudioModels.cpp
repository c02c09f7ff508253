/*
 * Downloads and loads the recognition model set. downloadAndLoad rejects Core AI, then lets
 * ModelHub run a loader over the model folder with recovery, turning out-of-space failures into
 * lowDiskSpace when free disk is short. load reads the pack config, maps the embedding table,
 * checks the tokenizer, and loads the backbone stages of every call plan, some on first use. It
 * then loads the head and the encoder variants. loadModel prefers a compiled model and otherwise
 * compiles the package.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioModels.h"

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/sys/FileError.h"
#include "platform/sys/MappedFile.h"
#include "speech/ASR/LFM3Audio/LFM3AudioConfig.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTables.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/Repo.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::LFM3Audio;

const AppLogger& logger() {
  static const AppLogger instance("LFM3AudioModels");
  return instance;
}

// "LFM3-A.mlpackage" → "LFM3-A".
std::string baseName(const std::string& package) { return fs::path(package).stem().string(); }

// Only these two settings count as using the GPU.
bool usesGPU(platform::MLComputeUnits units) {
  return units == platform::MLComputeUnits::cpuAndGPU || units == platform::MLComputeUnits::all;
}

// gather() copies `hidden` values into rows of hidden_size: any other width overruns or
// under-fills every row.
LFM3AudioEmbeddingTable mapEmbedding(const fs::path& folder, const LFM3AudioPackConfig& config) {
  const auto& shape = config.embedding.shape;
  // The table must be exactly two-dimensional, with a positive row count and a row width equal to
  // hiddenSize.
  if (shape.size() != 2 || shape[0] <= 0 || shape[1] != config.hiddenSize || shape[1] <= 0)
    throw LFM3AudioError::invalidModel("embedding shape");
  const std::int64_t vocab = shape[0];
  const std::int64_t hidden = shape[1];
  // Dividing the maximum first checks that the byte count vocab·hidden·2 fits in 64 bits without
  // overflowing while checking.
  if (vocab > std::numeric_limits<std::int64_t>::max() / hidden / 2) throw LFM3AudioError::invalidModel("embedding shape");
  const auto file = LFM3AudioTables::mapped(folder / Names::embeddingFile, vocab * hidden * 2);
  // The aliasing shared_ptr points at the mapped bytes but shares ownership of the mapping, which
  // stays mapped while the table lives.
  return {shape[0], shape[1], std::shared_ptr<const std::byte>(file, file->data())};
}

}  // namespace

// includeSpeech is ignored, and the loader always loads the recognition-only set.
LFM3AudioModels LFM3AudioModels::downloadAndLoad(LFM3AudioBackend backend, bool /*includeSpeech*/,
                                                 const LFM3AudioComputeUnits& computeUnits,
                                                 const ProgressHandler& progressHandler, std::stop_token stop) {
  return downloadAndLoad(backend, progressHandler, std::move(stop), [backend, computeUnits](const fs::path& folder) {
    return load(folder, backend, coreAIDirectory(), false, computeUnits);
  });
}

LFM3AudioModels LFM3AudioModels::downloadAndLoad(LFM3AudioBackend backend, const ProgressHandler& progressHandler,
                                                 std::stop_token stop, const Loader& loader) {
  if (backend == LFM3AudioBackend::coreAI) throw LFM3AudioError::unsupportedPlatform(kCoreAIMessage);
  const fs::path folder = modelDirectory();
  const auto required = Names::requiredModels("recognition");
  return ModelHub::loadWithRecovery<LFM3AudioModels>(
      Repo::lfm3Audio, modelsRootDirectory(), required,
      std::string("recognition"), DownloadConfig::default_(), progressHandler,
      [&] {
        // A failure is rethrown unchanged unless free space is known, below kLowDiskBytes and an
        // out-of-space error.
        try {
          return loader(folder);
        } catch (...) {
          // Only a lack of space is the disk's fault; anything else may be a damaged download,
          // which recovery repairs.
          const auto error = std::current_exception();
          const auto free = LFM3AudioConfig::freeDiskBytes();
          if (free && *free < kLowDiskBytes && isOutOfSpace(error))
            throw LFM3AudioError::lowDiskSpace(*free, platform::Error::messageOf(error));
          throw;
        }
      },
      std::move(stop));
}

LFM3AudioModels LFM3AudioModels::load(const fs::path& from, LFM3AudioBackend backend,
                                      const std::optional<fs::path>& /*coreAIDirectory*/, bool /*includeSpeech*/,
                                      const LFM3AudioComputeUnits& computeUnits) {
  if (backend == LFM3AudioBackend::coreAI) throw LFM3AudioError::unsupportedPlatform(kCoreAIMessage);
  warnIfLowDisk(computeUnits);

  LFM3AudioModels models;
  models.backend = backend;
  models.config = LFM3AudioPackConfig::load(from / Names::packConfigFile);
  models.embedding = mapEmbedding(from, models.config);
  models.tokenizerURL = from / Names::tokenizerFile;
  if (!fs::exists(models.tokenizerURL)) throw LFM3AudioError::modelNotFound(std::string(Names::tokenizerFile));

  CoreMLLanguageModel language;
  // Plans whose row count is listed in deferredPrefillRows get their stages loaded on first use;
  // all others load now.
  const auto& deferredRows = LFM3AudioConfig::deferredPrefillRows();
  for (const auto& plan : models.config.callPlans()) {
    const bool deferred = deferredRows.count(plan.q) > 0;
    for (std::size_t k = 0; k < plan.calls.size(); ++k) {
      const std::string& name = plan.calls[k];
      // The key joins the stage index and the function name, so plans that share a stage call
      // share one model. The first plan to name a key decides whether it is deferred.
      const std::string key = std::to_string(k) + ":" + name;
      if (language.stages.count(key)) continue;
      // Each call index must name a stage that the config defines.
      if (k >= models.config.stages.size()) throw LFM3AudioError::invalidModel("stage " + std::to_string(k));
      const std::string base = baseName(models.config.stages[k].package);
      const auto units = computeUnits.languageModel;
      if (deferred) {
        // Everything is captured by value, because the loader runs after load has returned.
        language.stages[key] = LFM3AudioStageModel::deferred([base, from, name, units] {
          logger().info("Loading backbone " + base + " " + name + " on first use");
          return loadModel(base, from, name, units);
        });
      } else {
        language.stages[key] = LFM3AudioStageModel::loaded(loadModel(base, from, name, units));
      }
    }
  }
  // The head is loaded without a function name.
  language.head = loadModel(baseName(models.config.head.package), from, std::nullopt, computeUnits.languageModel);
  models.languageModel = std::move(language);

  const std::string encoder(Names::encoder);
  // Encoders are keyed by token count. The live encoder uses function n12 with the live compute
  // units, and each offline count gets its own function.
  models.encoder[12] = loadModel(encoder, from, "n12", computeUnits.liveEncoder);
  for (int tokens : LFM3AudioConfig::offlineEncoderTokens())
    models.encoder[tokens] = loadModel(encoder, from, "n" + std::to_string(tokens), computeUnits.offlineEncoder);

  logger().info("Loaded LFM3-Audio-2B (coreml, recognition only)");
  return models;
}

// This is a no-op.
void LFM3AudioModels::clearCoreAICache(const std::optional<fs::path>& /*coreAIDirectory*/) {}

std::shared_ptr<platform::MLModel> LFM3AudioModels::loadModel(const std::string& name, const fs::path& folder,
                                                              const std::optional<std::string>& function,
                                                              platform::MLComputeUnits units) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = units;
  configuration.functionName = function;
  const fs::path compiled = folder / Names::compiledModelFile(name);
  // A compiled model wins. Otherwise the .mlpackage next to it is compiled while loading, and with
  // neither present the error names the compiled file.
  if (fs::exists(compiled)) return ModelHub::openCompiledModel(compiled, configuration);
  const fs::path source = fs::path(compiled).replace_extension("mlpackage");
  if (fs::exists(source)) return platform::MLModel::compileAndLoad(source, configuration);
  throw LFM3AudioError::modelNotFound(Names::compiledModelFile(name));
}

void LFM3AudioModels::warnIfLowDisk(const LFM3AudioComputeUnits& computeUnits) {
  // The warning applies only when the language model, offline encoder or depth decoder may run on
  // the GPU.
  if (!usesGPU(computeUnits.languageModel) && !usesGPU(computeUnits.offlineEncoder) &&
      !usesGPU(computeUnits.depthDecoder))
    return;
  const auto free = LFM3AudioConfig::freeDiskBytes();
  // No warning is given when free space is unknown or at least kLowDiskBytes.
  if (!free || *free >= kLowDiskBytes) return;
  logger().warning(fmt::format(
      "Only {} GB free disk. A first LFM3-Audio load can need several GB of temporary space, and below {} GB free "
      "a load can run out of space (load errors). Free up disk space if that happens.",
      *free / 1'000'000'000, kLowDiskBytes / 1'000'000'000));
}

bool LFM3AudioModels::isOutOfSpace(const std::exception_ptr& error) {
  std::exception_ptr next = error;
  // A chain is finite, but a guard keeps a cyclic one from hanging the load.
  for (int depth = 0; next && depth < 64; ++depth) {
    try {
      std::rethrow_exception(next);
    } catch (const std::system_error& failure) {
      // A system_error is judged by its code alone, without following any chain.
      return failure.code() == std::errc::no_space_on_device;
    } catch (const platform::Error& failure) {
      // Only a POSIX-domain FileError with ENOSPC counts. Any other platform error passes the
      // question to its underlying exception, and the loop ends once that is null.
      if (dynamic_cast<const platform::FileError*>(&failure) && failure.domain() == platform::FileError::kPosixDomain &&
          failure.code() == ENOSPC)
        return true;
      next = failure.underlyingException();
    } catch (...) {
      // Any other exception type means the failure was not a lack of space.
      return false;
    }
  }
  return false;
}

fs::path LFM3AudioModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

fs::path LFM3AudioModels::modelDirectory() { return modelsRootDirectory() / Repo(Repo::lfm3Audio).folderName(); }

fs::path LFM3AudioModels::coreAIDirectory() {
  return modelsRootDirectory() / Repo(Repo::lfm3AudioCoreAI).folderName();
}

}  // namespace tesselaudio
