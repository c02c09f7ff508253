/*
 * Runs the LFM3 audio encoder's compiled functions over planned calls and carries the conv, k and
 * v state from each call to the next. Each call copies the planner's mel and masks into the
 * function's fixed input arrays and points the current provider at the state. It then predicts
 * into one of two output sets. That set's state outputs become the next call's inputs and the
 * other set is used next, so a prediction never writes the arrays it reads. The real embedding
 * rows are appended as half floats. encode() resets the state, picks a function size and plans the
 * whole recording in one final push.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioCoreMLEncoder.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLPredictionOptions.h"
#include "speech/ASR/LFM3Audio/LFM3AudioEncoderPlanner.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioInputs.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {

namespace {

// The live streaming size. encode() passes over it whenever any other function exists.
constexpr int kLiveTokensPerCall = 12;

// Dense, so that fillZeros() may clear it in one go.
std::shared_ptr<platform::MLMultiArray> zerosLike(const platform::MLMultiArray& array) {
  return LFM3AudioArrays::float16(array.shape(), 0.0f);
}

void fillZeros(platform::MLMultiArray& array) {
  // Clears count × element size bytes from the data pointer. This is correct only for arrays
  // without gaps, such as those made by zerosLike.
  std::memset(array.dataPointer(), 0, static_cast<size_t>(array.count()) * platform::elementSize(array.dataType()));
}

// Stores `values` in `array` as half floats (or the array's own type when it is not half).
void copy(const std::vector<float>& values, platform::MLMultiArray& array) {
  // Sizes must match exactly, so a call planned for a different tokensPerCall fails here before
  // any prediction runs.
  if (static_cast<int64_t>(values.size()) != array.count())
    throw LFM3AudioError::processingFailed(fmt::format("encoder input size {} != {}", values.size(), array.count()));
  // Contiguous half floats are converted in one pass. Any other type or layout is set element by
  // element through its linear index.
  if (array.dataType() == platform::MLMultiArrayDataType::float16 && array.isContiguous()) {
    platform::convertFloatToFloat16(values.data(), static_cast<std::uint16_t*>(array.dataPointer()), values.size());
    return;
  }
  for (size_t i = 0; i < values.size(); ++i) array.set(static_cast<int64_t>(i), static_cast<double>(values[i]));
}

void appendRows(const platform::MLMultiArray& emb, int outputRows, std::vector<std::uint16_t>& rows) {
  // For example, 12 rows need 12 × 2,048 = 24,576 half floats.
  const int64_t needed = static_cast<int64_t>(outputRows) * LFM3AudioCoreMLEncoder::kRowWidth;
  // Rows are read by linear index, row r from r × kRowWidth.
  constexpr OutputFailure kFail = outputFailure<&LFM3AudioError::processingFailed>;
  // The shape check yields the first extent, which is the number of rows the output holds.
  const std::int64_t held = checkOutputShape(emb, "emb", kFloatOutputTypes, OutputRead::linear,
                                             {kAnyExtent, LFM3AudioCoreMLEncoder::kRowWidth}, kFail)
                                .shape[0];
  // The model may produce more rows than are real. Only outputRows are copied, so a final call
  // with 5 real rows out of 12 copies 5 × 2,048 values.
  if (held < outputRows) kFail(fmt::format("Model output \"emb\" holds {} rows; {} are read", held, outputRows));
  // Contiguous half floats are copied bit for bit. Otherwise each element is read as a float and
  // converted back to half.
  if (emb.dataType() == platform::MLMultiArrayDataType::float16 && emb.isContiguous()) {
    const auto* first = static_cast<const std::uint16_t*>(emb.dataPointer());
    rows.insert(rows.end(), first, first + needed);
    return;
  }
  for (int64_t i = 0; i < needed; ++i) rows.push_back(platform::float16FromFloat(emb[i].floatValue()));
}

}  // namespace

// One compiled variant with its input arrays and the two output sets used in turn.
struct LFM3AudioCoreMLEncoder::Function {
  std::shared_ptr<platform::MLModel> model;
  LFM3AudioArrays::Table inputs;
  // Indexed by the encoder's flip_. A prediction writes into outputs[flip_] while it reads state
  // that lives in the other set or in the zero arrays.
  std::array<LFM3AudioArrays::Table, 2> outputs;
  // Both providers wrap the same input arrays. With one provider per set, provider[s] receives the
  // other set's outputs in steady state, so its set() calls find the same arrays and rebuild
  // nothing.
  std::array<std::unique_ptr<LFM3AudioInputs>, 2> providers;
  std::array<platform::MLPredictionOptions, 2> options;

  explicit Function(std::shared_ptr<platform::MLModel> compiled) : model(std::move(compiled)) {
    const auto& description = model->modelDescription();
    inputs = LFM3AudioArrays::zeroInputs(description);
    for (int set = 0; set < 2; ++set) {
      outputs[set] = LFM3AudioArrays::outputBackings(description);
      // Points the predictions made with options[set] at outputs[set] as their output arrays.
      options[set].outputBackings = {outputs[set].begin(), outputs[set].end()};
      providers[set] = std::make_unique<LFM3AudioInputs>(inputs);
    }
  }
};

LFM3AudioCoreMLEncoder::LFM3AudioCoreMLEncoder(const std::map<int, std::shared_ptr<platform::MLModel>>& models) {
  if (models.empty()) throw LFM3AudioError::modelNotFound("AudioEncoder functions");
  // Keys are tokens per call, and the map keeps them in ascending order.
  for (const auto& [key, model] : models) functions_.emplace(key, std::make_unique<Function>(model));
  // Every function of the pack declares the same state shapes.
  const auto& inputs = functions_.begin()->second->inputs;
  // The state shapes come from the function with the smallest key.
  zeroConv_ = zerosLike(*LFM3AudioArrays::require(inputs, "conv"));
  zeroK_ = zerosLike(*LFM3AudioArrays::require(inputs, "k"));
  zeroV_ = zerosLike(*LFM3AudioArrays::require(inputs, "v"));
  // The state refers to the zero arrays themselves, not to copies.
  conv_ = zeroConv_;
  k_ = zeroK_;
  v_ = zeroV_;
}

LFM3AudioCoreMLEncoder::~LFM3AudioCoreMLEncoder() = default;

void LFM3AudioCoreMLEncoder::resetState() {
  // Re-clears the zero arrays in place and then points the state back at them. flip_ is left as it
  // is, so the next call may write either output set.
  for (auto* zeros : {&zeroConv_, &zeroK_, &zeroV_}) fillZeros(**zeros);
  conv_ = zeroConv_;
  k_ = zeroK_;
  v_ = zeroV_;
}

void LFM3AudioCoreMLEncoder::run(const std::vector<LFM3AudioEncoderCall>& calls, int tokensPerCall,
                                 std::vector<std::uint16_t>& rows) {
  const auto found = functions_.find(tokensPerCall);
  if (found == functions_.end())
    throw LFM3AudioError::modelNotFound(fmt::format("AudioEncoder function n{}", tokensPerCall));
  Function& function = *found->second;
  for (const auto& call : calls) {
    // The same input arrays are overwritten on every call. The previous call's values do not
    // survive.
    copy(call.mel, *LFM3AudioArrays::require(function.inputs, "mel"));
    copy(call.m1, *LFM3AudioArrays::require(function.inputs, "m1"));
    copy(call.m2, *LFM3AudioArrays::require(function.inputs, "m2"));
    copy(call.mask, *LFM3AudioArrays::require(function.inputs, "mask"));
    auto& provider = *function.providers[flip_];
    provider.set(conv_, "conv");
    provider.set(k_, "k");
    provider.set(v_, "v");
    // The result is read from the output backings of options[flip_], not from the return value.
    function.model->prediction(provider, function.options[flip_]);
    // The next call reads what this one wrote and writes into the other set.
    const auto& written = function.outputs[flip_];
    // The state now refers to this set's arrays. The next call writes the other set, so these
    // arrays stay intact while they are read.
    conv_ = LFM3AudioArrays::require(written, "conv_out");
    k_ = LFM3AudioArrays::require(written, "k_out");
    v_ = LFM3AudioArrays::require(written, "v_out");
    // Flips before the rows are read. If appendRows throws, the state and flip_ have already
    // advanced.
    flip_ ^= 1;
    appendRows(*LFM3AudioArrays::require(written, "emb"), call.outputRows, rows);
  }
}

std::vector<std::uint16_t> LFM3AudioCoreMLEncoder::encode(const LFM3AudioMelBuffer& mel) {
  resetState();
  // Whole tokens needed, rounded up. For example, 700 frames need 88 tokens.
  const int needed = (mel.frames + LFM3AudioEncoderPlanner::kFramesPerToken - 1) / LFM3AudioEncoderPlanner::kFramesPerToken;
  std::vector<int> sizes;
  for (int key : tokensPerCallKeys())
    if (key != kLiveTokensPerCall) sizes.push_back(key);
  if (sizes.empty()) sizes = tokensPerCallKeys();
  if (sizes.empty()) throw LFM3AudioError::modelNotFound("AudioEncoder");
  // With functions {12, 96, 375}, sizes is {96, 375}. 88 tokens pick 96, and 400 tokens pick 375,
  // which then takes several calls. With only {12}, 12 is used.
  const auto covering = std::find_if(sizes.begin(), sizes.end(), [&](int size) { return size >= needed; });
  const int tokensPerCall = covering != sizes.end() ? *covering : sizes.back();

  LFM3AudioEncoderPlanner planner;
  planner.tokensPerCall = tokensPerCall;
  // These values must match the model's mask width of 31 + n columns.
  planner.fifo = 31;
  planner.window = 32;
  std::vector<std::uint16_t> rows;
  // One final push plans every call of the recording at once.
  run(planner.push(mel, true), tokensPerCall, rows);
  return rows;
}

// Ascending, in the map's key order.
std::vector<int> LFM3AudioCoreMLEncoder::tokensPerCallKeys() const {
  std::vector<int> keys;
  for (const auto& entry : functions_) keys.push_back(entry.first);
  return keys;
}

}  // namespace tesselaudio
