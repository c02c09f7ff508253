#pragma once

// The offline Sortformer model contract. The network takes one window of log-mel features:
//   "mel"         float32 [1, melFeatures, windowMelFrames]  band-major (band b, frame t at
//                                                          b × windowMelFrames + t), zeros after
//                                                          the valid frames
//   "mel_length"  int32 [1]                                valid mel frames, 1 ... windowMelFrames
// and gives
//   "speaker_preds"  float (any shape)  read flat as frame-major rows of numSpeakers probabilities,
//                                       one row per output frame from the window's first
// The file is "v3/<precision>/SortformerOffline_v2.1.mlmodelc" in the streaming Sortformer's hub
// repository.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/ml/MLComputeUnits.h"
#include "speech/Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "speech/Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
class MLMultiArray;
}  // namespace platform

namespace tesselaudio {

class ANEMemoryOptimizer;

// A loaded offline Sortformer model with its two input arrays, allocated once (64-byte aligned)
// and rewritten by every window. A value: copies share the model and the arrays. Loading is safe
// from any thread; windows run on one set (and its copies) must not overlap.
//
//   auto models = OfflineSortformerModels::load(config, "/models/SortformerOffline.mlpackage",
//                                               platform::MLComputeUnits::all, stop);
//   std::vector<float> preds = models.runOffline(windowMel, validFrames);
struct OfflineSortformerModels {
  std::shared_ptr<const platform::MLModel> mainModel;
  // Seconds from the start of the load call to the loaded model (compiling and downloading
  // included).
  double compilationDuration = 0;
  OfflineSortformerConfig config;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
  std::shared_ptr<platform::MLMultiArray> melArray;        // "mel"
  std::shared_ptr<platform::MLMultiArray> melLengthArray;  // "mel_length"

  // Builds the set around a loaded model. Throws ANEMemoryError when an array cannot be allocated.
  // REQUIRES: main is not null.
  OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<const platform::MLModel> main,
                          double compilationDuration);

  // Opens the compiled model at `modelPath` (a ".mlmodelc" folder), or compiles it first when it is
  // anything else (a ".mlpackage"), with `computeUnits`. Throws the hub's
  // UnsupportedModelFormatError for a bundle this build cannot run, the compiler's or loader's
  // MLModelError otherwise, ANEMemoryError for the arrays, CancellationError when `stop` is
  // requested before the model is ready.
  static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                      platform::MLComputeUnits computeUnits, std::stop_token stop = {});

  // Loads offlineBundle(config.precision) from the model hub into `cacheDirectory` (default: the
  // library's models folder), downloading what is missing, with the hub's one recovery. Throws
  // the hub's errors unchanged, SortformerError::modelLoadFailed when the hub yields no model of
  // that name, CancellationError when `stop` is requested.
  static OfflineSortformerModels loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                     const std::optional<std::filesystem::path>& cacheDirectory,
                                                     platform::MLComputeUnits computeUnits,
                                                     const ProgressHandler& progressHandler = {},
                                                     std::stop_token stop = {});

  // Runs one window: the first min(windowMelFrames, validMelFrames) frames of `melTimeMajor`
  // (frame-major, melFeatures values per frame) go into "mel", zeros after them, and their count
  // into "mel_length". Returns "speaker_preds" flat. Throws SortformerError::inferenceFailed
  // ("Missing speaker_preds") when the output is missing or not numeric,
  // SortformerError::insufficientPredsLength naming its shape when it holds fewer than
  // `neededValues`, the runtime's MLModelError when the prediction fails.
  // REQUIRES: melTimeMajor holds at least that many frames; no other window runs on this set.
  std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames,
                                std::int64_t neededValues = 0) const;
};

}  // namespace tesselaudio
