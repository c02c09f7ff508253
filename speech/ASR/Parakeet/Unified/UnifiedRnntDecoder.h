#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "platform/ml/MLPredictionOptions.h"
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"

namespace platform {
class MLModel;
class MLMultiArray;
}  // namespace platform

namespace tesselaudio {

// The greedy RNN-T decoder of the unified models: walks a range of encoder frames, asks the
// single-step joint model for the best token at each step (at most maxSymbolsPerFrame tokens per
// frame) and keeps the prediction network's state from one call to the next. Not thread-safe: its
// owner calls it one call at a time; predictions run on the calling thread.
//
// Models: decoder "targets" int32 [1, 1], "target_length" int32 [1], "h_in", "c_in" float32
// [decoderLayers, 1, decoderHidden] → "decoder", "h_out", "c_out"; joint "encoder_step" float32
// [1, H, 1], "decoder_step" (the decoder's "decoder") → "token_id" (element 0, int32) and
// optionally "token_prob" (element 0, float).
//
//   UnifiedRnntDecoder decoder(decoderModel, jointModel, config);
//   auto emissions = decoder.decode(*encoded, 0, validFrames, windowStart / 1280);
class UnifiedRnntDecoder {
 public:
  struct Emission {
    std::int64_t token = 0;  // token id
    std::int64_t frame = 0;  // global encoder frame
    float prob = 0;          // the joint model's probability of the token; 0 when it gives none

    bool operator==(const Emission&) const = default;
  };

  // Zero states and the blank as the last token. Throws when a state array cannot be made.
  // REQUIRES: both models not null; blankIdx within 32 bits; maxSymbolsPerFrame ≥ 0.
  UnifiedRnntDecoder(std::shared_ptr<const platform::MLModel> decoderModel,
                     std::shared_ptr<const platform::MLModel> jointDecisionModel, UnifiedConfig config);
  ~UnifiedRnntDecoder();
  UnifiedRnntDecoder(const UnifiedRnntDecoder&) = delete;
  UnifiedRnntDecoder& operator=(const UnifiedRnntDecoder&) = delete;

  const UnifiedConfig& config() const { return config_; }
  // The prediction network's state before it consumed lastToken(); float32 [layers, 1, hidden].
  const std::shared_ptr<platform::MLMultiArray>& hState() const { return hState_; }
  const std::shared_ptr<platform::MLMultiArray>& cState() const { return cState_; }
  std::int32_t lastToken() const { return lastToken_; }

  // New zero states (hState first), lastToken = blankIdx. Throws when an array cannot be made.
  void reset();

  // Decodes local frames [frameBegin, frameEnd) of `encoded` (an encoder's "encoder" output)
  // continuing from the stored state; emission frames are local frame + globalFrameOffset. One
  // decoder prediction runs even for an empty range. On success the state after the last consumed
  // token is stored; on any failure nothing is stored.
  // Throws ASRError::processingFailed when `encoded` is not a float32 array [≥1, H, ≥frameEnd] (nothing
  // is read from it), "Unified decoder failed" when a decoder output is missing, "Unified joint
  // decision missing token_id" or a token_id without elements, and prediction errors as they are;
  // CancellationError once `stopToken` is stopped, also within a prediction.
  // REQUIRES: 0 ≤ frameBegin ≤ frameEnd.
  std::vector<Emission> decode(const platform::MLMultiArray& encoded, std::int64_t frameBegin,
                               std::int64_t frameEnd, std::int64_t globalFrameOffset, std::stop_token stopToken = {});

 private:
  struct DecoderStep;

  DecoderStep runDecoder(std::int32_t token, const std::shared_ptr<platform::MLMultiArray>& h,
                         const std::shared_ptr<platform::MLMultiArray>& c,
                         const platform::MLPredictionOptions& options) const;
  std::shared_ptr<platform::MLMultiArray> zeroState() const;
  static std::shared_ptr<platform::MLMultiArray> extractEncoderStep(const platform::MLMultiArray& from,
                                                                    std::int64_t timeIndex);

  // Constant after construction.
  const std::shared_ptr<const platform::MLModel> decoderModel_;
  const std::shared_ptr<const platform::MLModel> jointDecisionModel_;
  const UnifiedConfig config_;

  std::shared_ptr<platform::MLMultiArray> hState_;
  std::shared_ptr<platform::MLMultiArray> cState_;
  std::int32_t lastToken_;
};

}  // namespace tesselaudio
