#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "speech/ASR/Parakeet/Unified/UnifiedModelFamily.h"

namespace platform {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace platform

namespace tesselaudio {

class AppLogger;
class Tokenizer;
class UnifiedMelExtractor;
class UnifiedRnntDecoder;
struct UnifiedConfig;

// What the offline and the streaming unified recognisers share in loading and reading their models.
namespace unified {

// Compute units cpuAndNeuralEngine with low-precision accumulation allowed.
platform::MLModelConfiguration defaultConfiguration();
platform::MLModelConfiguration cpuOnlyConfiguration();

// Opens the encoder at `file`; int8 weights get CPU and Neural Engine when `configuration` asks
// for all units. An int8 encoder's load failure is logged at error level before it is thrown on.
std::shared_ptr<const platform::MLModel> openEncoder(const AppLogger& logger, const std::filesystem::path& file,
                                                     UnifiedEncoderPrecision precision,
                                                     platform::MLModelConfiguration configuration);

// The loaded parts of a unified recogniser.
struct LoadedModels {
  LoadedModels();
  LoadedModels(LoadedModels&&) noexcept;
  LoadedModels& operator=(LoadedModels&&) noexcept;
  ~LoadedModels();

  // Opens the encoder `encoderFile` (as openEncoder does) and the family's decoder, joint and
  // vocabulary in `from`, and makes their decoder and a mel front end of `melWindowSamples`, in that
  // order; the parts loaded before a failure stay.
  void load(const AppLogger& logger, const std::filesystem::path& from,
            const std::filesystem::path& encoderFile, UnifiedEncoderPrecision precision,
            const platform::MLModelConfiguration& configuration, const UnifiedConfig& config,
            std::int64_t melWindowSamples);

  std::shared_ptr<const platform::MLModel> encoder;
  std::shared_ptr<const platform::MLModel> decoder;
  std::shared_ptr<const platform::MLModel> jointDecision;
  std::unique_ptr<UnifiedRnntDecoder> rnntDecoder;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::unique_ptr<UnifiedMelExtractor> swiftMel;
};

// int32 [1] holding the family's prompt id; null for a family without one.
std::shared_ptr<platform::MLMultiArray> promptIdArray(const UnifiedModelFamily& family);

struct EncoderOutput {
  std::shared_ptr<platform::MLMultiArray> encoded;  // float32 [1, H, T]
  std::int64_t validFrames = 0;                      // "encoder_length" held to [0, T]
};

// Reads "encoder" and "encoder_length". Throws ASRError::processingFailed when either is missing
// or "encoder" is not a float32 array of rank 3 (nothing is read from it then).
EncoderOutput readEncoderOutput(const platform::MLFeatureProvider& output);

// `token` with every word mark "▁" made a space.
std::string spacedToken(std::string_view token);

}  // namespace unified
}  // namespace tesselaudio
