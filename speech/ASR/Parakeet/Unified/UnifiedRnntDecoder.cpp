/*
 * Greedy RNN-T decoding over a range of encoder frames. decode copies the stored state and last
 * token into locals, then runs the decoder model once on that token. For each frame it copies out
 * one encoder column and asks the joint model for tokens until it answers blank or
 * maxSymbolsPerFrame tokens are taken. Each non-blank token is recorded and fed back through the
 * decoder. The locals are written back to the members only after the whole range is done, so an
 * exception leaves hState_, cState_ and lastToken_ untouched.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedRnntDecoder.h"

#include <cassert>
#include <cstring>

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Unified/UnifiedDecoderFeatureProvider.h"
#include "speech/ASR/Parakeet/Unified/UnifiedJointDecisionFeatureProvider.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

// Outputs of one decoder prediction. hOut and cOut are the state after the token was consumed;
// they become the next input state only when a non-blank token follows.
struct UnifiedRnntDecoder::DecoderStep {
  ArrayPtr decoder;  // handed to the joint model unchanged
  ArrayPtr hOut;
  ArrayPtr cOut;
};

namespace {

// Sets element 0 only; the callers pass the single-element shapes [1, 1] and [1].
ArrayPtr int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(array->dataPointer()) = value;
  return array;
}

// Failure policy for the shape and token checks, so their errors are thrown as
// ASRError::processingFailed.
constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;

}  // namespace

// lastToken_ starts as blankIdx, so the first decode primes the prediction network with the blank
// token from zero state.
UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<const platform::MLModel> decoderModel,
                                       std::shared_ptr<const platform::MLModel> jointDecisionModel,
                                       UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(std::move(config)),
      lastToken_(static_cast<std::int32_t>(config_.blankIdx)) {
  // Checked only in builds without NDEBUG.
  assert(decoderModel_ && jointDecisionModel_ && config_.maxSymbolsPerFrame >= 0);
  hState_ = zeroState();
  cState_ = zeroState();
}

UnifiedRnntDecoder::~UnifiedRnntDecoder() = default;

// Restores the construction state. This is needed before an unrelated stream, because decode
// always continues from the stored state.
void UnifiedRnntDecoder::reset() {
  hState_ = zeroState();
  cState_ = zeroState();
  lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

// Each call makes a new array, so h and c never share storage.
ArrayPtr UnifiedRnntDecoder::zeroState() const {
  // MLMultiArray zero-fills its own storage.
  return std::make_shared<MLMultiArray>(std::vector<std::int64_t>{config_.decoderLayers, 1, config_.decoderHidden},
                                        MLMultiArrayDataType::float32);
}

// One prediction-network step: the token goes in as "targets" [1, 1] with "target_length" 1. It is
// const and never touches the stored state; the caller decides whether to keep hOut and cOut.
UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token, const ArrayPtr& h,
                                                               const ArrayPtr& c,
                                                               const platform::MLPredictionOptions& options) const {
  const UnifiedDecoderFeatureProvider inputs(h, c, int32Array({1, 1}, token), int32Array({1}, 1));
  const auto output = decoderModel_->prediction(inputs, options);
  DecoderStep step{optionalOutputArray(*output, "decoder"), optionalOutputArray(*output, "h_out"), optionalOutputArray(*output, "c_out")};
  if (!step.decoder || !step.hOut || !step.cOut) throw ASRError::processingFailed("Unified decoder failed");
  return step;
}

// Copies frame timeIndex of a strided [1, H, T] array into a dense [1, H, 1] array. The shape
// check requires at least timeIndex + 1 frames. For example, with H = 3, T = 4 and strides {12, 4,
// 1}, frame 2 reads elements 2, 6 and 10.
ArrayPtr UnifiedRnntDecoder::extractEncoderStep(const MLMultiArray& from, std::int64_t timeIndex) {
  assert(timeIndex >= 0);
  const auto axes =
      checkOutputShape(from, "encoder", {MLMultiArrayDataType::float32}, OutputRead::strided, {1, 0, timeIndex + 1}, kFail);
  const std::int64_t features = axes.shape[1];
  const std::int64_t featureStride = axes.strides[1];
  const auto* source = static_cast<const float*>(from.dataPointer()) + timeIndex * axes.strides[2];
  auto step = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, features, 1}, MLMultiArrayDataType::float32);
  auto* target = static_cast<float*>(step->dataPointer());
  for (std::int64_t h = 0; h < features; ++h) target[h] = source[h * featureStride];
  return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoded,
                                                                     std::int64_t frameBegin, std::int64_t frameEnd,
                                                                     std::int64_t globalFrameOffset,
                                                                     std::stop_token stopToken) {
  // Rank and type are checked first, before any strides are trusted.
  if (encoded.dataType() != MLMultiArrayDataType::float32 || encoded.shape().size() != 3) {
    throw ASRError::processingFailed("Unified encoder output is not a float32 [1, H, T] array");
  }
  assert(0 <= frameBegin && frameBegin <= frameEnd);
  // Each step's read below checks the frame it takes.
  (void)checkOutputShape(encoded, "encoder", {MLMultiArrayDataType::float32}, OutputRead::strided, {1, 0, frameEnd},
                         kFail);
  const auto blank = static_cast<std::int32_t>(config_.blankIdx);

  // Everything runs on locals, so that a failure leaves the stored state as it was.
  ArrayPtr h = hState_;
  ArrayPtr c = cState_;
  // k is the token that `current` was computed from; it becomes lastToken_ on success.
  std::int32_t k = lastToken_;
  platform::MLPredictionOptions options;
  options.stopToken = std::move(stopToken);
  // The joint model always combines the encoder column with current.decoder, which is the
  // decoder's answer for k under (h, c).
  DecoderStep current = runDecoder(k, h, c, options);
  std::vector<Emission> emissions;
  for (std::int64_t t = frameBegin; t < frameEnd; ++t) {
    const ArrayPtr encoderStep = extractEncoderStep(encoded, t);
    // With maxSymbolsPerFrame 0 no joint call runs and nothing is emitted.
    for (std::int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
      const UnifiedJointDecisionFeatureProvider inputs(encoderStep, current.decoder);
      const auto output = jointDecisionModel_->prediction(inputs, options);
      const ArrayPtr tokenId = optionalOutputArray(*output, "token_id");
      if (!tokenId) throw ASRError::processingFailed("Unified joint decision missing token_id");
      // Element 0 of "token_id", checked by checkedTokenIdAt against blankIdx + 1 ids.
      const std::int32_t token = checkedTokenIdAt(*tokenId, 0, config_.blankIdx + 1, "token_id", kFail);
      // A blank ends the frame without advancing the decoder, so the next frame reuses the same
      // current.decoder.
      if (token == blank) break;
      const ArrayPtr tokenProb = optionalOutputArray(*output, "token_prob");
      // A missing or empty "token_prob" gives probability 0.
      const float prob = tokenProb && tokenProb->count() > 0 ? (*tokenProb)[0].floatValue() : 0.0f;
      emissions.push_back({token, t + globalFrameOffset, prob});
      // The state after consuming the previous token becomes the input state for the new one. This
      // keeps (h, c) as the state before k was consumed.
      h = current.hOut;
      c = current.cOut;
      current = runDecoder(token, h, c, options);
      k = token;
    }
  }
  // Reached only when every frame was processed; a throw or cancellation above skips these writes.
  lastToken_ = k;
  hState_ = std::move(h);
  cState_ = std::move(c);
  return emissions;
}

}  // namespace tesselaudio
