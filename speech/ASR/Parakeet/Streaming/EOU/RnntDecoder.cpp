/*
 * Runs the RNN-T decoder's per-frame loop. decodeWithEOU validates the encoder output and builds
 * one StepInputs for the call. For each frame it copies the frame into the encoder-step input and
 * runs up to maxSymbolsPerStep steps. A step is either the decoder model, a slice of its last
 * output step and the joint model, or one fused evaluation; collectStep turns the outputs into a
 * token and new state arrays. StepInputs holds two StepFeatures providers whose entries are
 * overwritten in place, so an emitted token and its state feed the next step without rebuilding
 * the inputs.
 */
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoder.h"

#include <algorithm>
#include <cassert>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoderError.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// The value goes to element 0 only; the callers pass shapes of a single element ([1, 1] and [1]).
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(array->dataPointer()) = value;
  return array;
}

// A provider over a few fixed names whose values change between steps without a new provider.
class StepFeatures final : public platform::MLFeatureProvider {
 public:
  // A known name gets its value replaced rather than a duplicate entry, so featureValue always
  // finds the latest array; a new name is appended. Each call wraps the array in a new feature
  // value.
  void set(const std::string& name, std::shared_ptr<MLMultiArray> array) {
    auto value = std::make_shared<const platform::MLFeatureValue>(std::move(array));
    for (auto& [known, held] : values_) {
      if (known == name) {
        held = std::move(value);
        return;
      }
    }
    values_.emplace_back(name, std::move(value));
  }

  std::set<std::string> featureNames() const override {
    std::set<std::string> names;
    for (const auto& entry : values_) names.insert(entry.first);
    return names;
  }

  // Unknown names answer nullptr. The list is searched linearly and holds at most five names
  // (targets, target_length, h_in, c_in, encoder_step).
  std::shared_ptr<const platform::MLFeatureValue> featureValue(const std::string& featureName) const override {
    for (const auto& [name, value] : values_) {
      if (name == featureName) return value;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const platform::MLFeatureValue>>> values_;
};

// An absent feature and a feature that is not a multi-array both throw missingOutput with the
// name.
std::shared_ptr<MLMultiArray> requireOutput(const platform::MLFeatureProvider& output, const std::string& name) {
  auto value = output.featureValue(name);
  std::shared_ptr<MLMultiArray> array = value ? value->multiArrayValue() : nullptr;
  if (!array) throw RnntDecoderError::missingOutput(name);
  return array;
}

constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;

// The decoder only reads [1, D, T] float32 through its strides; anything else is refused before a
// single element is read.
// Returns the axes it is read through.
OutputAxes checkEncoderOutput(const MLMultiArray& encoderOutput, std::int64_t skipFrames) {
  // Shape and type are checked before skipFrames, so a malformed output is reported even when
  // skipFrames is also negative.
  auto axes = checkOutputShape(encoderOutput, "encoded_output", {MLMultiArrayDataType::float32}, OutputRead::strided,
                               {1, 0, 0}, kFail);
  if (skipFrames < 0) {
    throw ASRError::processingFailed(fmt::format("RNNT skipFrames must not be negative, got {}", skipFrames));
  }
  return axes;
}

}  // namespace

// The models copy their inputs before they run, so the token and encoder-step arrays are rewritten
// in place; the state arrays are only swapped for the new ones of an emitted token.
class RnntDecoder::StepInputs {
 public:
  // lastToken seeds the single targets element; h and c are held by pointer, not copied.
  StepInputs(bool fused, std::int64_t encoderFeatures, std::int32_t lastToken, const std::shared_ptr<MLMultiArray>& h,
             const std::shared_ptr<MLMultiArray>& c, std::stop_token stopToken)
      : targets_(int32Array({1, 1}, lastToken)),
        encoderStep_(std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, encoderFeatures, 1},
                                                    MLMultiArrayDataType::float32)) {
    // The decoder's inputs; the fused model takes them without "target_length" and with the step.
    stateInputs_.set("targets", targets_);
    // Only the separate decoder model takes target_length, a constant 1.
    if (!fused) stateInputs_.set("target_length", int32Array({1}, 1));
    setState(h, c);
    (fused ? stateInputs_ : jointInputs_).set("encoder_step", encoderStep_);
    options_.stopToken = std::move(stopToken);
  }

  const platform::MLPredictionOptions& options() const { return options_; }

  MLMultiArray& encoderStep() { return *encoderStep_; }

  // The state and token of an emitted token, fed to the next step.
  void setToken(std::int32_t token, const std::shared_ptr<MLMultiArray>& h, const std::shared_ptr<MLMultiArray>& c) {
    *static_cast<std::int32_t*>(targets_->dataPointer()) = token;
    setState(h, c);
  }

  const platform::MLFeatureProvider& stateInputs() const { return stateInputs_; }
  // decoder_step is replaced on every call, since each reference step produces a new decoder
  // output.
  const platform::MLFeatureProvider& jointInputs(const std::shared_ptr<MLMultiArray>& decoderStep) {
    jointInputs_.set("decoder_step", decoderStep);
    return jointInputs_;
  }

 private:
  void setState(const std::shared_ptr<MLMultiArray>& h, const std::shared_ptr<MLMultiArray>& c) {
    stateInputs_.set("h_in", h);
    stateInputs_.set("c_in", c);
  }

  std::shared_ptr<MLMultiArray> targets_;
  std::shared_ptr<MLMultiArray> encoderStep_;
  StepFeatures stateInputs_;
  StepFeatures jointInputs_;
  platform::MLPredictionOptions options_;
};

RnntDecoder::RnntDecoder(std::shared_ptr<const platform::MLModel> decoderModel,
                         std::shared_ptr<const platform::MLModel> jointModel,
                         std::shared_ptr<const platform::MLModel> fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), fusedModel_(std::move(fusedModel)) {
  assert(decoderModel_ && jointModel_);
  resetState();
}

void RnntDecoder::resetState() {
  // Fresh arrays rather than zeroing the old ones, so a State taken earlier keeps its values.
  hState_ = makeZeroState(layers, hiddenSize);
  cState_ = makeZeroState(layers, hiddenSize);
  lastToken_ = blankId;
}

void RnntDecoder::restoreState(State state) {
  assert(state.hState && state.cState);
  hState_ = std::move(state.hState);
  cState_ = std::move(state.cState);
  lastToken_ = state.lastToken;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, std::int64_t /*timeOffset*/,
                                                     std::int64_t skipFrames,
                                                     std::optional<std::int64_t> validOutLen,
                                                     std::stop_token stopToken) {
  const auto axes = checkEncoderOutput(encoderOutput, skipFrames);
  // Axes are [1, D, T]: shape[2] is the frame count and shape[1] the width of each encoder step.
  const std::int64_t frames = axes.shape[2];
  const std::int64_t hiddenDim = axes.shape[1];
  // validOutLen only shortens the range. For example, T = 10, validOutLen 8 and skipFrames 2
  // decode frames 2 to 7; a bound above T is clamped to T.
  const std::int64_t endFrame = validOutLen ? std::min(frames, *validOutLen) : frames;

  DecodeResult result;
  // Returning before StepInputs is built means an empty range evaluates and allocates nothing; a
  // negative validOutLen also ends here.
  if (endFrame <= skipFrames) return result;
  StepInputs inputs(fusedModel_ != nullptr, hiddenDim, lastToken_, hState_, cState_, std::move(stopToken));
  for (std::int64_t t = skipFrames; t < endFrame; ++t) {
    copyEncoderStep(encoderOutput, axes, t, inputs.encoderStep());
    // After maxSymbolsPerStep tokens at one frame, the loop moves on to the next frame without
    // waiting for a blank.
    for (int attempt = 0; attempt < maxSymbolsPerStep; ++attempt) {
      StepResult step = fusedModel_ ? runFusedStep(*fusedModel_, inputs) : runReferenceStep(inputs);
      // The end-of-utterance token returns the tokens found so far and keeps the state the last
      // emitted token left.
      if (step.tokenId == eouId) {
        result.eouDetected = true;
        return result;
      }
      if (step.tokenId == blankId) break;
      result.tokenIds.push_back(step.tokenId);
      result.tokenFrames.push_back(t);
      // Members are updated before inputs.setToken, so a throw at a later step still leaves this
      // token's state in the decoder.
      lastToken_ = step.tokenId;
      hState_ = std::move(step.hState);
      cState_ = std::move(step.cState);
      inputs.setToken(lastToken_, hState_, cState_);
    }
  }
  return result;
}

std::shared_ptr<MLMultiArray> RnntDecoder::makeZeroState(std::int64_t layers, std::int64_t hiddenSize) {
  // New arrays start zero-filled.
  return std::make_shared<MLMultiArray>(std::vector<std::int64_t>{layers, 1, hiddenSize},
                                        MLMultiArrayDataType::float32);
}

void RnntDecoder::copyEncoderStep(const MLMultiArray& from, const OutputAxes& axes, std::int64_t timeIndex,
                                  MLMultiArray& step) {
  const auto* source = static_cast<const float*>(from.dataPointer());
  auto* target = static_cast<float*>(step.dataPointer());
  // The width comes from the step array, which was built with the encoder output's D, so d stays
  // inside both arrays.
  const std::int64_t features = step.shape()[1];
  const std::int64_t frameStride = axes.strides[2];
  const std::int64_t featureStride = axes.strides[1];
  // Frame t, feature d sits at t * frameStride + d * featureStride; batch 0 adds no offset.
  for (std::int64_t d = 0; d < features; ++d) target[d] = source[timeIndex * frameStride + d * featureStride];
}

std::shared_ptr<MLMultiArray> RnntDecoder::sliceDecoderStep(const std::shared_ptr<MLMultiArray>& decoderOutput) {
  const auto& shape = decoderOutput->shape();
  // An output of another rank or with a single step goes to the joint as it is; only U > 1 is
  // sliced.
  if (shape.size() != 3 || shape[2] < 2) return decoderOutput;
  // Batch entry 0 is read by strides below.
  checkOutputShape(*decoderOutput, "decoder",
                   {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64,
                    MLMultiArrayDataType::int32}, OutputRead::strided,
                   {1, 0, 2}, kFail);
  const std::int64_t hidden = shape[1];
  // The last step is taken, e.g. U = 3 reads step 2.
  const std::int64_t last = shape[2] - 1;
  auto step = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, hidden, 1}, MLMultiArrayDataType::float32);
  auto* target = static_cast<float*>(step->dataPointer());
  if (decoderOutput->dataType() == MLMultiArrayDataType::float32) {
    const auto* source = static_cast<const float*>(decoderOutput->dataPointer());
    const auto& strides = decoderOutput->strides();
    for (std::int64_t h = 0; h < hidden; ++h) target[h] = source[last * strides[2] + h * strides[1]];
  } else {
    // Another element type is converted element by element rather than misread as float32.
    for (std::int64_t h = 0; h < hidden; ++h) target[h] = (*decoderOutput)[{0, h, last}].floatValue();
  }
  return step;
}

RnntDecoder::StepResult RnntDecoder::collectStep(const platform::MLFeatureProvider& tokenOutput,
                                                 const platform::MLFeatureProvider& stateOutput) {
  const auto tokenId = requireOutput(tokenOutput, "token_id");
  StepResult step;
  step.hState = requireOutput(stateOutput, "h_out");
  step.cState = requireOutput(stateOutput, "c_out");
  // The vocabulary, the end of utterance and the blank.
  step.tokenId = checkedTokenIdAt(*tokenId, 0, blankId + 1, "token_id", kFail);
  return step;
}

RnntDecoder::StepResult RnntDecoder::runReferenceStep(StepInputs& inputs) const {
  const auto decoded = decoderModel_->prediction(inputs.stateInputs(), inputs.options());
  const auto decoderStep = sliceDecoderStep(requireOutput(*decoded, "decoder"));
  // The token comes from the joint output and the new state from the decoder output, which is why
  // collectStep takes two providers.
  const auto joined = jointModel_->prediction(inputs.jointInputs(decoderStep), inputs.options());
  return collectStep(*joined, *decoded);
}

RnntDecoder::StepResult RnntDecoder::runFusedStep(const platform::MLModel& fused, StepInputs& inputs) const {
  const auto output = fused.prediction(inputs.stateInputs(), inputs.options());
  // One fused output carries both the token and the new state.
  return collectStep(*output, *output);
}

}  // namespace tesselaudio
