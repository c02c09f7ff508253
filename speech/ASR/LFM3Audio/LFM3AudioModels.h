#pragma once

// Model folder, below the models root (MLModelConfigurationUtils::defaultModelsDirectory()):
//
//   lfm3-audio-2b/
//     assets/config.json                 the pack description (LFM3AudioPackConfig)
//     assets/embed_tokens.f16.bin        vocab × hidden half floats, memory-mapped
//     assets/tokenizer.json              read by the manager
//     coreml/<name>.mlmodelc             every stage, the head and "AudioEncoder-fp16"
//
// A model found only as "coreml/<name>.mlpackage" is compiled into $TMPDIR for that load.
// "lfm3-audio-2b-coreai" is named for the Core AI back end, which this build refuses; it is never
// read or created.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "platform/ml/MLComputeUnits.h"
#include "speech/ASR/LFM3Audio/LFM3AudioBackend.h"
#include "speech/ASR/LFM3Audio/LFM3AudioComputeUnits.h"
#include "speech/ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"
#include "speech/ASR/LFM3Audio/LFM3AudioPackConfig.h"
#include "speech/ASR/LFM3Audio/LFM3AudioStageModel.h"
#include "speech/Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace tesselaudio {

// The loaded recognition models of the LFM3 audio recogniser: pack description, mapped embedding
// table, tokenizer location, backbone stage functions (those of 13 and 16 rows loaded on first
// use) with the head, and the encoder functions. A value; copies share the models. The static
// operations keep no state and may run on any thread; those that download block their caller.
//
//   auto models = LFM3AudioModels::downloadAndLoad();
//   LFM3AudioManager recogniser(models);
struct LFM3AudioModels {
  // The refusal of the Core AI back end.
  static constexpr const char* kCoreAIMessage =
      "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML";
  // Below this many free bytes a load failure for lack of space keeps the cache.
  static constexpr std::int64_t kLowDiskBytes = 30'000'000'000;

  struct CoreMLLanguageModel {
    // Keyed "<stage index>:<function name>".
    std::map<std::string, LFM3AudioStageModel> stages;
    std::shared_ptr<platform::MLModel> head;
  };
  // Never built: the Core AI back end is refused.
  struct CoreAILanguageModel {
    std::filesystem::path bundle;
  };
  using LanguageModel = std::variant<CoreMLLanguageModel, CoreAILanguageModel>;

  LFM3AudioBackend backend = LFM3AudioBackend::coreML;
  bool includesSpeech = false;
  LFM3AudioPackConfig config;
  LFM3AudioEmbeddingTable embedding;
  std::filesystem::path tokenizerURL;
  LanguageModel languageModel;
  // Encoder functions by tokens per call: 12, 96, 375.
  std::map<int, std::shared_ptr<platform::MLModel>> encoder;

  // Builds the set from a complete model folder, in the model folder's place.
  using Loader = std::function<LFM3AudioModels(const std::filesystem::path& folder)>;

  // Fetches what "lfm3-audio-2b" lacks of the recognition file set and loads it; a load that fails
  // is retried once after a fresh download, unless the disk is below 30 GB and the failure is one
  // of running out of space (then lowDiskSpace, which keeps the cache). `includeSpeech` is
  // accepted and not used.
  // Throws LFM3AudioError::unsupportedPlatform for coreAI before touching disk or network;
  // lowDiskSpace as above; otherwise what ModelHub::loadWithRecovery rethrows.
  static LFM3AudioModels downloadAndLoad(LFM3AudioBackend backend = LFM3AudioBackend::coreML,
                                         bool includeSpeech = false,
                                         const LFM3AudioComputeUnits& computeUnits = LFM3AudioComputeUnits::default_(),
                                         const ProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // downloadAndLoad() with `loader` in place of load() (tests put failures in it).
  static LFM3AudioModels downloadAndLoad(LFM3AudioBackend backend, const ProgressHandler& progressHandler,
                                         std::stop_token stop, const Loader& loader);

  // Builds the set from `from`, nothing downloaded. `coreAIDirectory` and `includeSpeech` are not used.
  // Throws LFM3AudioError: unsupportedPlatform for coreAI; the pack description's errors;
  // invalidModel("embedding shape") unless the shape is [n > 0, hidden_size] with a byte count that
  // fits 64 bits; the embedding file's errors (LFM3AudioTables::mapped); modelNotFound
  // ("assets/tokenizer.json"); invalidModel("stage <k>") for a call list longer than the stages;
  // modelNotFound("coreml/<name>.mlmodelc"); UnsupportedModelFormatError for a bundle without
  // model.onnx; the runtime's compile or load error unchanged.
  static LFM3AudioModels load(const std::filesystem::path& from, LFM3AudioBackend backend = LFM3AudioBackend::coreML,
                              const std::optional<std::filesystem::path>& coreAIDirectory = std::nullopt,
                              bool includeSpeech = false,
                              const LFM3AudioComputeUnits& computeUnits = LFM3AudioComputeUnits::default_());

  // Nothing to clear: there is no Core AI cache here. Never throws.
  static void clearCoreAICache(const std::optional<std::filesystem::path>& coreAIDirectory = std::nullopt);

  // The model `name` of `folder`'s "coreml/", compiled when only its package is there.
  static std::shared_ptr<platform::MLModel> loadModel(const std::string& name, const std::filesystem::path& folder,
                                                      const std::optional<std::string>& function,
                                                      platform::MLComputeUnits units);
  // Logs one warning when a GPU-bound part is chosen and less than 30 GB are free.
  static void warnIfLowDisk(const LFM3AudioComputeUnits& computeUnits);
  // Whether `error`, or an error it wraps, is a lack of space: a platform::FileError in the POSIX
  // domain with ENOSPC, or a std::system_error of std::errc::no_space_on_device.
  static bool isOutOfSpace(const std::exception_ptr& error);

  static std::filesystem::path modelsRootDirectory();
  // <models root>/lfm3-audio-2b and <models root>/lfm3-audio-2b-coreai.
  static std::filesystem::path modelDirectory();
  static std::filesystem::path coreAIDirectory();
};

}  // namespace tesselaudio
