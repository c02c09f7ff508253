/*
 * Shared loading and output-reading helpers for the unified recognisers. They provide the compute
 * configurations and an encoder opener that moves int8 weights off the GPU and logs their load
 * failures. LoadedModels::load opens the encoder, decoder, joint model and vocabulary, then builds
 * the RNN-T decoder and the mel front end from them. The decoder and joint models are always
 * opened CPU-only, whatever configuration the caller passes. Output helpers read "encoder" and
 * "encoder_length" into a valid frame count, build the prompt-id input and turn word marks into
 * spaces.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedShared.h"

#include <algorithm>
#include <exception>

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"
#include "speech/ASR/Parakeet/Unified/UnifiedMelExtractor.h"
#include "speech/ASR/Parakeet/Unified/UnifiedRnntDecoder.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio::unified {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

}  // namespace

platform::MLModelConfiguration defaultConfiguration() {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

// Used in load for the decoder and joint models.
platform::MLModelConfiguration cpuOnlyConfiguration() {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  return configuration;
}

// The configuration is taken by value, so the override below never changes the caller's copy.
std::shared_ptr<const platform::MLModel> openEncoder(const AppLogger& logger, const std::filesystem::path& file,
                                                     UnifiedEncoderPrecision precision,
                                                     platform::MLModelConfiguration configuration) {
  // int8 weights are kept off the GPU: the encoder gets CPU and Neural Engine when "all" was asked.
  if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == platform::MLComputeUnits::all) {
    // The configuration is rebuilt from defaults, so any other fields the caller set are dropped
    // along with "all".
    configuration = platform::MLModelConfiguration{};
    configuration.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  }
  try {
    return ModelHub::openCompiledModel(file, configuration);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    // Only int8 failures are logged; other precisions are rethrown silently.
    if (precision == UnifiedEncoderPrecision::int8) {
      logger.error(std::string("int8 unified encoder failed to load. On some machines it cannot build an execution "
                               "plan on any compute unit even from an intact download \u2014 retry with "
                               "encoderPrecision: .fp16") +
                   ". Underlying error: " + error.what());
    }
    // A bare throw rethrows the original exception object, keeping its type.
    throw;
  }
}

// The special members are defaulted here, where UnifiedRnntDecoder and UnifiedMelExtractor are
// complete, because unique_ptr needs the full type to destroy them.
LoadedModels::LoadedModels() = default;
LoadedModels::LoadedModels(LoadedModels&&) noexcept = default;
LoadedModels& LoadedModels::operator=(LoadedModels&&) noexcept = default;
LoadedModels::~LoadedModels() = default;

void LoadedModels::load(const AppLogger& logger, const std::filesystem::path& from,
                        const std::filesystem::path& encoderFile, UnifiedEncoderPrecision precision,
                        const platform::MLModelConfiguration& configuration, const UnifiedConfig& config,
                        std::int64_t melWindowSamples) {
  const UnifiedModelFamily& family = config.family;
  // Each member is assigned as soon as it opens. A throw from a later step leaves the earlier
  // members set.
  encoder = openEncoder(logger, from / encoderFile, precision, configuration);
  decoder = ModelHub::openCompiledModel(from / family.decoderFile(), cpuOnlyConfiguration());
  jointDecision = ModelHub::openCompiledModel(from / family.jointDecisionFile(), cpuOnlyConfiguration());
  tokenizer = std::make_shared<const Tokenizer>(from / family.vocab());
  // The decoder and joint models must already be open, since the RNN-T decoder keeps these same
  // pointers.
  rnntDecoder = std::make_unique<UnifiedRnntDecoder>(decoder, jointDecision, config);
  swiftMel = std::make_unique<UnifiedMelExtractor>(config.melFeatures, melWindowSamples);
}

// An empty optional from the family gives null, so callers can skip the prompt input.
std::shared_ptr<MLMultiArray> promptIdArray(const UnifiedModelFamily& family) {
  const auto promptId = family.promptId();
  if (!promptId) return nullptr;
  auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(array->dataPointer()) = *promptId;
  return array;
}

EncoderOutput readEncoderOutput(const platform::MLFeatureProvider& output) {
  auto encoded = optionalOutputArray(output, "encoder");
  const auto encodedLength = optionalOutputArray(output, "encoder_length");
  if (!encoded || !encodedLength) throw ASRError::processingFailed("Unified encoder failed to produce output");
  constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;
  // Ensures "encoder_length" has an element before [0] is read below.
  checkOutputFirstElement(*encodedLength, "encoder_length", kFail);
  if (encoded->dataType() != MLMultiArrayDataType::float32 || encoded->shape().size() != 3) {
    throw ASRError::processingFailed("Unified encoder output is not a float32 [1, H, T] array");
  }
  const auto axes =
      checkOutputShape(*encoded, "encoder", {MLMultiArrayDataType::float32}, OutputRead::strided, {1, 0, 0}, kFail);
  // The reported length is held to the frame axis. For example, 130 with T = 125 gives 125, and a
  // negative length gives 0.
  const std::int64_t valid = std::clamp<std::int64_t>((*encodedLength)[0].int64Value(), 0, axes.shape[2]);
  return {std::move(encoded), valid};
}

// Scans byte by byte. Each occurrence of the multi-byte UTF-8 "▁" becomes one space and every
// other byte is copied, so "▁the" gives " the", keeping the leading space.
std::string spacedToken(std::string_view token) {
  constexpr std::string_view kWordMark = "\u2581";
  std::string text;
  text.reserve(token.size());
  for (std::size_t at = 0; at < token.size();) {
    if (token.substr(at, kWordMark.size()) == kWordMark) {
      text += ' ';
      at += kWordMark.size();
    } else {
      text += token[at++];
    }
  }
  return text;
}

}  // namespace tesselaudio::unified
