#pragma once

// Cache layout, below the models root (MLModelConfigurationUtils::defaultModelsDirectory()):
//
//   nemotron-3.5-transcribe-lite/
//     coreml/lite_encoder_w48.mlmodelc    "mel" f32 [1, 128, 4800], "enc_len" i32 [1] →
//                                         "states" f16 or f32 [1, 1280, 600]
//     coreml/lite_ctc_head_w48.mlmodelc   "states" f32 [1, 1280, 600], "enc_len" i32 [1] →
//                                         "token_ids" i32, 1200 positions on the last axis
//     assets/vocab.json                   a JSON array of 23862 tokens in token-id order
//     assets/mel_window.bin               400 little-endian float32, no header
//     assets/mel_filterbank.bin           32896 little-endian float32: 128 rows of 257 bins
//
// A model found only as ".mlpackage" is compiled into $TMPDIR on every load and not kept.

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/MLComputeUnits.h"
#include "speech/Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace tesselaudio {

// One loaded Transcribe Lite model set: the two networks, shared by reference between copies, the
// vocabulary and the two mel tables. Never changes once loaded; any number of recognisers on any
// threads may share it. The static loaders keep no state and may run on any thread.
//
//   auto models = NemotronTranscribeLiteModels::downloadAndLoad(platform::MLComputeUnits::all);
//   NemotronTranscribeLiteManager recogniser(models);
struct NemotronTranscribeLiteModels {
  std::shared_ptr<const platform::MLModel> encoder;
  std::shared_ptr<const platform::MLModel> ctcHead;
  // 23862 tokens; the index is the token id.
  std::vector<std::string> vocabulary;
  // 400 analysis-window weights.
  std::vector<float> melWindow;
  // 128 × 257 mel filter weights, mel-major.
  std::vector<float> melFilterbank;

  // Makes sure the repository is complete in the models root, downloading what is missing, then
  // loads it with load(); a failed load deletes the cache, downloads and loads once more.
  // Throws what ModelHub::loadWithRecovery rethrows: a download error or load()'s error.
  static NemotronTranscribeLiteModels downloadAndLoad(platform::MLComputeUnits computeUnits,
                                                      const ProgressHandler& progressHandler = {},
                                                      std::stop_token stop = {});

  // Loads the set from the repository folder `from`. Nothing is downloaded.
  // Throws ASRError::processingFailed for a missing model ("Nemotron 3.5 Transcribe Lite model not
  // found: <path>"), a vocabulary that is no array of strings, a table whose size is no multiple of
  // 4 bytes, tables or a vocabulary of the wrong size; FileError for an unreadable file;
  // JsonCodingError for a vocabulary that is not JSON; the runtime's compile or load error.
  static NemotronTranscribeLiteModels load(const std::filesystem::path& from, platform::MLComputeUnits computeUnits);
};

}  // namespace tesselaudio
