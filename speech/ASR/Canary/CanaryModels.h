#pragma once

// Cache layout, below the models root (MLModelConfigurationUtils::defaultModelsDirectory()):
//
//   canary-1b-v2/
//     Preprocessor.mlmodelc        15 s of samples to mel features, loaded for the CPU only
//     EncoderInt4.mlmodelc         encoder of int4; "Encoder" for fp16, "EncoderInt8" for int8
//     DecoderInt4.mlmodelc         decoder of int4; "Decoder" for fp16, "DecoderInt8" for int8
//     Projection.mlmodelc          decoder state to vocabulary scores
//     vocab.json                   {"<id>": "<piece>", ...} (see Tokenizer.h)
//
// A model found only as "<name>.mlpackage" is compiled into $TMPDIR on every load and not kept.

#include <filesystem>
#include <memory>
#include <stop_token>

#include "speech/ASR/Canary/CanaryPrecision.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace tesselaudio {

// The loaded Canary model set: four models shared by reference and the output vocabulary. A value
// that any number of recognisers may share read-only. The static operations keep no state and may
// run on any thread; those that download block their caller while model delivery works.
//
//   auto models = std::make_shared<const CanaryModels>(CanaryModels::downloadAndLoad(CanaryPrecision::int8));
//   CanaryManager recogniser(models);
struct CanaryModels {
  std::shared_ptr<const platform::MLModel> preprocessor;
  std::shared_ptr<const platform::MLModel> encoder;
  std::shared_ptr<const platform::MLModel> decoder;
  std::shared_ptr<const platform::MLModel> projection;
  Tokenizer tokenizer;

  // Makes sure the cache folder holds the set of `precision`: without `force` a complete folder is
  // returned at once, without any request; otherwise the repository's files of that precision are
  // downloaded into it (with `force` the folder is deleted first, a failure to delete ignored).
  // Returns the cache folder. Throws the download's error unchanged (CancellationError on `stop`).
  static std::filesystem::path download(CanaryPrecision precision, bool force = false,
                                        const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

  // Loads the set of `precision` from `from`: the preprocessor for the CPU only, encoder and
  // decoder for the CPU only with int8 and for CPU and Neural Engine otherwise, the projection for
  // CPU and Neural Engine, then the vocabulary. Nothing is downloaded, deleted or retried.
  // Throws ASRError::processingFailed("Canary model not found: <name>") for a model that is
  // neither compiled nor packaged in the folder; UnsupportedModelFormatError for a bundle without
  // model.onnx; the runtime's compile or load error unchanged; the Tokenizer's errors.
  static CanaryModels load(const std::filesystem::path& from, CanaryPrecision precision);

  // download(precision) without force, then load() from its folder. Throws what those throw.
  static CanaryModels downloadAndLoad(CanaryPrecision precision, const ProgressHandler& progressHandler = {},
                                      std::stop_token stop = {});

  // Whether every file of ModelNames::Canary::requiredModels(precision) is usable in `at`.
  static bool modelsExist(const std::filesystem::path& at, CanaryPrecision precision);

  // The models root folder / "canary-1b-v2".
  static std::filesystem::path cacheDirectory();
};

}  // namespace tesselaudio
