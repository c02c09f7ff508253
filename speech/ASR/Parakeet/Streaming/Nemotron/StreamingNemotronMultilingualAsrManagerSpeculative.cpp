// The speculative blank decode of StreamingNemotronMultilingualAsrManager: while only blank is
// emitted the prediction network's output stays the same, so one decoder call and one batched
// joint call judge a whole window of frames; a frame with speech is then drained step by step.

#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/Environment.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualArrays.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {

using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Manager = StreamingNemotronMultilingualAsrManager;
using State = Manager::State;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

using detail::int32Array;
using detail::outputArray;

namespace {

// Width of one projected encoder frame, fixed by the batched joint's contract.
constexpr std::int64_t kProjectionWidth = 640;
// Symbols the drain adds to the one the window scan found (10 per frame in all).
constexpr int kMaxDrainSymbols = Manager::kMaxSymbolsPerFrame - 1;

constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;
// Projections and logits of any element type are read as floats, float16 widened.
constexpr std::initializer_list<MLMultiArrayDataType> kNumberTypes = {
    MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64,
    MLMultiArrayDataType::int32};

// The row's pick before and after the boosts, with their logits.
struct RowPick {
  std::int64_t plain = 0;
  float plainLogit = 0;
  std::int64_t picked = 0;
  float pickedLogit = 0;
};

// A symbol and the state after it.
struct Emission {
  std::int64_t id = 0;
  ArrayPtr h;
  ArrayPtr c;
};

// One call of the speculative decode. The recogniser's mutex is held only between model calls.
class SpeculativeDecode {
 public:
  // Keeps references to the caller's state, token and token list, which emit() updates in place,
  // so results are visible to the caller as they are made. Tokens emitted before a throw stay in
  // newTokens. The object lives only as a temporary inside runSpeculativeBlankDecodeV2, so every
  // reference outlives it.
  SpeculativeDecode(State& state, std::mutex& mutex, const MLMultiArray& encoded, const MLMultiArray& encoderProj,
                    std::shared_ptr<const MLModel> decoder, std::shared_ptr<const MLModel> jointBatched,
                    ArrayPtr& currentH, ArrayPtr& currentC, std::int32_t& currentToken,
                    std::vector<std::int64_t>& newTokens, const NemotronMultilingualTokenizer& tokenizer, std::stop_token stop)
      : s_(state),
        mutex_(mutex),
        encoded_(encoded),
        projection_(encoderProj),
        decoder_(std::move(decoder)),
        jointBatched_(std::move(jointBatched)),
        h_(currentH),
        c_(currentC),
        token_(currentToken),
        newTokens_(newTokens),
        tokenizer_(tokenizer),
        stop_(std::move(stop)) {}

  // prepare() runs even for zero frames, so the batch buffer and projection shape are checked on
  // every call. Each window returns a start beyond its own: for example, with K=4 and 10 frames,
  // an all-blank window 0–3 moves to 4, and a hit at row 1 of window 4–7 moves to 6.
  void run(std::int64_t frames) {
    prepare(frames);
    if (frames < 1) return;
    std::int64_t t = 0;
    while (t < frames) t = decodeWindow(t, std::min(k_, frames - t));
  }

 private:
  // Reads K and the blank id once under the lock, so they stay fixed for the whole call.
  void prepare(std::int64_t frames) {
    {
      std::scoped_lock lock(mutex_);
      // A stored K below 1 is raised to 1, so every window covers at least one frame and run()
      // always advances.
      k_ = std::max<std::int64_t>(1, s_.jointNoEncProjBatchedK);
      blank_ = s_.config.blankIdx;
      const ArrayPtr& kept = s_.encProjBatchReusable;
      const bool fits = kept && kept->dataType() == MLMultiArrayDataType::float32 && kept->isContiguous() &&
                        kept->shape() == std::vector<std::int64_t>{1, k_, kProjectionWidth};
      // The shared batch buffer is reused only when it is exactly float32, contiguous and [1, K,
      // 640]. A change of K between calls replaces it, and fillBatch relies on this dense layout
      // when it writes rows.
      if (!fits) s_.encProjBatchReusable = std::make_shared<MLMultiArray>(
                     std::vector<std::int64_t>{1, k_, kProjectionWidth}, MLMultiArrayDataType::float32);
      batch_ = s_.encProjBatchReusable;
    }
    // A placement is taken on any float-like or int32 projection read with strides. Its strides
    // drive fillBatch and the drain's per-frame inputs.
    const auto axes = outputPlacement(projection_, kNumberTypes, OutputRead::strided, {{1, 0, kProjectionWidth}});
    // A narrower projection would be read past its end, a wider one cut short.
    if (!axes || axes->shape[2] != kProjectionWidth) {
      throw ASRError::processingFailed(fmt::format(
          "Speculative decode needs an encoder projection [1, T, 640], got [{}]", fmt::join(projection_.shape(), ", ")));
    }
    projectionAxes_ = *axes;
    const auto& shape = projectionAxes_.shape;
    // fillBatch reads frames up to frames − 1, so the projection must hold at least that many.
    if (shape[1] < frames) {
      throw ASRError::processingFailed("Speculative decode: encoder projection holds " + std::to_string(shape[1]) +
                                       " frames, fewer than " + std::to_string(frames));
    }
  }

  // Returns where the next window starts.
  std::int64_t decodeWindow(std::int64_t t, std::int64_t n) {
    // One decoder call per window, fed the last emitted token and the current state. Its h and c
    // are committed only if the window finds a symbol. On an all-blank window the caller's state
    // stays as it was, because a blank does not advance the prediction network.
    const platform::MLDictionaryFeatureProvider decoderInputs(std::map<std::string, ArrayPtr>{
        {"token", tokenInput()},
        {"token_length", tokenLengthInput()},
        {"h_in", h_},
        {"c_in", c_},
    });
    // The options are copied from State under the lock and carry this call's stop token.
    const auto decoded = decoder_->prediction(decoderInputs, options(&State::decoderPredictionOptions));
    const ArrayPtr decoderOut = outputArray(*decoded, "decoder_out");
    ArrayPtr h = outputArray(*decoded, "h_out");
    ArrayPtr c = outputArray(*decoded, "c_out");
    if (!decoderOut || !h || !c) throw ASRError::processingFailed("Speculative decoder failed");
    const ArrayPtr sliced = Manager::sliceDecoderOutput(*decoderOut);

    // Rows t..t+n−1 of the projection become batch rows 0..n−1. The remaining K−n rows are zeroed.
    fillBatch(t, n);
    const platform::MLDictionaryFeatureProvider jointInputs(std::map<std::string, ArrayPtr>{
        {"encoder_proj", batch_},
        {"decoder", sliced},
    });
    const auto joined = jointBatched_->prediction(jointInputs, options(&State::jointNoEncProjBatchedPredictionOptions));
    const ArrayPtr logits = outputArray(*joined, "logits");
    if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
    const OutputAxes rows = checkLogits(*logits, n);

    // picked keeps the last row's pick. It is used only when hit is set, and then it is the first
    // non-blank pick.
    std::int64_t hit = -1;
    std::int64_t picked = 0;
    {
      // Held across the scan because pickRow reads the vocabulary bias and the shared row_
      // scratch.
      std::scoped_lock lock(mutex_);
      // The scan stops at the first non-blank row. Later rows were scored against the decoder
      // state from before that symbol, so they are discarded and rescanned from frame + 1.
      for (std::int64_t i = 0; i < n; ++i) {
        picked = pickRow(*logits, rows, i);
        if (picked != blank_) {
          hit = i;
          break;
        }
      }
      // Every window counts once in the total, and once in exactly one of the all-blank or hit
      // counters.
      s_.specWindowsTotal += 1;
      if (hit < 0) {
        s_.specWindowsAllBlank += 1;
      } else {
        s_.specWindowsHitNonBlank += 1;
      }
    }
    if (hit < 0) return t + n;
    const std::int64_t frame = t + hit;
    // The symbol is committed with the h and c the window's decoder call produced, before the
    // drain steps continue from them.
    emit({picked, std::move(h), std::move(c)}, frame);
    drain(frame);
    return frame + 1;
  }

  // Writes into the state's shared buffer through batch_. Offsets come from the strides found in
  // prepare(), so a transposed or padded projection is read correctly.
  void fillBatch(std::int64_t t, std::int64_t n) {
    auto* rows = static_cast<float*>(batch_->dataPointer());
    const auto& strides = projectionAxes_.strides;
    const std::int64_t frameStride = strides[1];
    const std::int64_t valueStride = strides[2];
    // Only a float32 projection with unit value stride can be copied row-wise. Other layouts go
    // value by value through floatAtOffset, which widens to float.
    const bool dense = projection_.dataType() == MLMultiArrayDataType::float32 && valueStride == 1;
    for (std::int64_t i = 0; i < n; ++i) {
      float* row = rows + i * kProjectionWidth;
      const std::int64_t base = (t + i) * frameStride;
      if (dense) {
        std::memcpy(row, static_cast<const float*>(projection_.dataPointer()) + base, kProjectionWidth * sizeof(float));
        continue;
      }
      for (std::int64_t j = 0; j < kProjectionWidth; ++j) row[j] = floatAtOffset(projection_, base + j * valueStride);
    }
    // The padding rows keep the joint's input at a fixed [1, K, 640]. The scan never reads their
    // logits, because it stops at n. For example, with n=3 and K=8, floats 1920 to 5119 are
    // zeroed.
    std::fill(rows + n * kProjectionWidth, rows + k_ * kProjectionWidth, 0.0f);
  }

  // The rows scanned, [1, K, 1, V] with axes of 1 dropped: the K candidates are an axis of their
  // own. They must exist and each must hold a score for every id, the blank's too.
  OutputAxes checkLogits(const MLMultiArray& logits, std::int64_t n) const {
    return checkScoreRows(logits, "logits", kNumberTypes, OutputRead::strided, {{1, n, 1, kScoreRow}}, blank_ + 1,
                          kFail);
  }

  // REQUIRES: mutex_ held.
  std::int64_t pickRow(const MLMultiArray& logits, const OutputAxes& rows, std::int64_t row) const {
    // Axis 1 selects the candidate row and axis 3 the vocabulary id. Both use strides, so the
    // logits need not be contiguous.
    const std::int64_t width = rows.shape[3];
    const std::int64_t base = row * rows.strides[1];
    const std::int64_t step = rows.strides[3];
    RowPick pick;
    // Half floats and strided rows are read as floats first, so that they rank as float32 ones do.
    const float* values = static_cast<const float*>(logits.dataPointer()) + base;
    if (logits.dataType() != MLMultiArrayDataType::float32 || step != 1) {
      row_.resize(static_cast<std::size_t>(width));
      for (std::int64_t v = 0; v < width; ++v) row_[static_cast<std::size_t>(v)] = floatAtOffset(logits, base + v * step);
      values = row_.data();
    }
    // The unboosted pick is the argmax over all width ids, validated before it indexes values.
    pick.plain = static_cast<std::int64_t>(checkedArgmax(values, static_cast<std::size_t>(width), "logits", kFail));
    pick.plain = checkedTokenId(pick.plain, blank_ + 1, "logits", kFail);
    pick.plainLogit = values[pick.plain];
    pick.picked = pick.plain;
    pick.pickedLogit = pick.plainLogit;
    if (!s_.vocabularyBias) return pick.picked;
    const auto& candidates = s_.vocabularyBias->candidates();
    // The running best starts at the plain argmax logit without any boost, and a candidate must
    // beat it strictly. For example, if plain id 12 has logit 5.0, then candidate 40 with logit
    // 3.5 and boost 2.0 scores 5.5 and is picked, with pickedLogit 3.5. Ties keep the plain pick.
    float best = pick.plainLogit;
    for (const auto& candidate : candidates) {
      // Candidate ids outside the row are skipped rather than read past its end.
      if (candidate.tokenId < 0 || candidate.tokenId >= width) continue;
      // Reads straight from the logits array through strides and widening, not from row_, so it
      // works on both the dense and the copied paths.
      const float logit = floatAtOffset(logits, base + candidate.tokenId * step);
      // A NaN boost or logit is never greater: the candidate is passed over.
      const float score = candidate.boost + logit;
      if (score > best) {
        best = score;
        pick.picked = candidate.tokenId;
        pick.pickedLogit = logit;
      }
    }
    // Logged only when a boost changed the symbol. A boosted candidate equal to the plain id flips
    // nothing.
    if (pick.picked != pick.plain && Manager::biasLogEnabled()) {
      const std::string line = Manager::biasFlipLine(s_, pick.plain, pick.picked, pick.plainLogit, pick.pickedLogit);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return pick.picked;
  }

  // Further symbols at `frame`, one model step each, until the blank or the frame's limit.
  void drain(std::int64_t frame) {
    // The shared per-step buffers and the choice of projected model are snapshotted under the
    // lock. The frame's inputs are then built once and reused for every drain step.
    ArrayPtr stepBuffer;
    ArrayPtr projectionBuffer;
    bool projected = false;
    {
      std::scoped_lock lock(mutex_);
      stepBuffer = s_.encoderStepBuf;
      projectionBuffer = s_.encoderProjStepBuf;
      projected = s_.decoderJointNoEncProj != nullptr;
    }
    const ArrayPtr encoderStep = Manager::encoderStepInput(stepBuffer, encoded_, frame);
    const ArrayPtr projectionStep =
        projected ? Manager::encoderProjStepInput(projectionBuffer, projection_, frame) : nullptr;
    // The window scan already produced one symbol, so the frame yields at most kMaxSymbolsPerFrame
    // in all. A blank ends the drain, and its h and c are dropped, so the state stays at the last
    // real symbol.
    for (int symbols = 0; symbols < kMaxDrainSymbols; ++symbols) {
      auto next = drainStep(encoderStep, projectionStep);
      if (next.id == blank_) return;
      emit(std::move(next), frame);
    }
  }

  Emission drainStep(const ArrayPtr& encoderStep, const ArrayPtr& projectionStep) {
    enum class Kind { projected, argmax, logits, pair };
    // Paths are chosen in a fixed priority order: the projected joint, then the argmax model, then
    // the logits model, then the separate decoder and joint.
    Kind kind = Kind::pair;
    std::shared_ptr<const MLModel> model;
    std::shared_ptr<const MLModel> joint;
    platform::MLPredictionOptions stepOptions;
    {
      std::scoped_lock lock(mutex_);
      if (s_.decoderJointNoEncProj) {
        kind = Kind::projected;
        model = s_.decoderJointNoEncProj;
        stepOptions = s_.decoderJointNoEncProjPredictionOptions.value_or(platform::MLPredictionOptions{});
      } else if (s_.decoderJointArgmax && !Manager::vocabularyBiasPrefersLogits(s_)) {
        kind = Kind::argmax;
        model = s_.decoderJointArgmax;
        stepOptions = s_.decoderJointArgmaxPredictionOptions.value_or(platform::MLPredictionOptions{});
      } else if (s_.decoderJoint) {
        kind = Kind::logits;
        model = s_.decoderJoint;
        stepOptions = s_.decoderJointPredictionOptions.value_or(platform::MLPredictionOptions{});
      } else if (s_.joint) {
        joint = s_.joint;
      } else {
        // Batched joint and decoder alone: nothing can decode a second symbol at this frame.
        throw ASRError::processingFailed(Manager::kNoDecodePath);
      }
    }
    std::map<std::string, ArrayPtr> inputs{
        {"token", tokenInput()},
        {"token_length", tokenLengthInput()},
        {"h_in", h_},
        {"c_in", c_},
    };
    // The pair path needs two model calls, so it builds its own inputs from these shared decoder
    // inputs.
    if (kind == Kind::pair) return drainPair(inputs, encoderStep, *joint);
    if (kind == Kind::projected) {
      inputs["encoder_proj"] = projectionStep;
    } else {
      inputs["encoder"] = encoderStep;
    }
    const auto output = model->prediction(platform::MLDictionaryFeatureProvider(inputs), stepOptions);
    const char* idOutput = kind == Kind::argmax ? "token_id" : "logits";
    const char* failure = kind == Kind::projected ? "Drain B3+B1 failed"
                          : kind == Kind::argmax  ? "Drain B2 failed"
                                                  : "Drain B1 failed";
    const ArrayPtr picked = outputArray(*output, idOutput);
    ArrayPtr h = outputArray(*output, "h_out");
    ArrayPtr c = outputArray(*output, "c_out");
    if (!picked || !h || !c) throw ASRError::processingFailed(failure);
    // An argmax id is only range-checked. Logits go through selectToken under the lock, which
    // reads State.
    if (kind == Kind::argmax) {
      return {checkedTokenIdAt(*picked, 0, blank_ + 1, idOutput, kFail), std::move(h), std::move(c)};
    }
    std::scoped_lock lock(mutex_);
    return {Manager::selectToken(s_, *picked), std::move(h), std::move(c)};
  }

  // The separate decoder and joint, each with fresh default options.
  Emission drainPair(const std::map<std::string, ArrayPtr>& inputs, const ArrayPtr& encoderStep, const MLModel& joint) {
    // Uses the same decoder as the window scan, with default options plus the stop token.
    const auto decoded = decoder_->prediction(platform::MLDictionaryFeatureProvider(inputs), stopping());
    const ArrayPtr decoderOut = outputArray(*decoded, "decoder_out");
    ArrayPtr h = outputArray(*decoded, "h_out");
    ArrayPtr c = outputArray(*decoded, "c_out");
    if (!decoderOut || !h || !c) throw ASRError::processingFailed("Drain decoder failed");
    const platform::MLDictionaryFeatureProvider jointInputs(std::map<std::string, ArrayPtr>{
        {"encoder", encoderStep},
        {"decoder", Manager::sliceDecoderOutput(*decoderOut)},
    });
    const auto joined = joint.prediction(jointInputs, stopping());
    const ArrayPtr logits = outputArray(*joined, "logits");
    if (!logits) throw ASRError::processingFailed("Drain joint failed");
    std::scoped_lock lock(mutex_);
    return {Manager::selectToken(s_, *logits), std::move(h), std::move(c)};
  }

  // The caller-owned token, state and list are written without the lock. Only recordEmission
  // touches State.
  void emit(Emission symbol, std::int64_t frame) {
    newTokens_.push_back(symbol.id);
    token_ = static_cast<std::int32_t>(symbol.id);
    h_ = std::move(symbol.h);
    c_ = std::move(symbol.c);
    std::scoped_lock lock(mutex_);
    Manager::recordEmission(s_, symbol.id, frame, tokenizer_);
  }

  // The pointer-to-member picks which State options to copy. A missing entry becomes default
  // options. Either way the stop token is attached.
  platform::MLPredictionOptions options(std::optional<platform::MLPredictionOptions> State::*member) {
    std::scoped_lock lock(mutex_);
    platform::MLPredictionOptions own = (s_.*member).value_or(platform::MLPredictionOptions{});
    own.stopToken = stop_;
    return own;
  }

  // Fresh options that carry the stop.
  platform::MLPredictionOptions stopping() const {
    platform::MLPredictionOptions own;
    own.stopToken = stop_;
    return own;
  }

  // A one-element int32 array can be overwritten in place instead of allocating a new input.
  static bool reusableInt32(const ArrayPtr& array) {
    return array && array->dataType() == MLMultiArrayDataType::int32 && array->count() == 1;
  }

  ArrayPtr tokenInput() {
    std::scoped_lock lock(mutex_);
    // The shared buffer is refreshed with the current token on every call. Otherwise a fresh [1,
    // 1] array is built.
    if (!reusableInt32(s_.tokenInputBuf)) return int32Array({1, 1}, token_);
    s_.tokenInputBuf->set(0, token_);
    return s_.tokenInputBuf;
  }

  ArrayPtr tokenLengthInput() {
    std::scoped_lock lock(mutex_);
    // The length is 1 on both paths. The shared buffer is returned as it is, without being
    // written.
    return reusableInt32(s_.tokenLenBuf) ? s_.tokenLenBuf : int32Array({1}, 1);
  }

  State& s_;
  std::mutex& mutex_;
  const MLMultiArray& encoded_;
  const MLMultiArray& projection_;
  // The projection's axes on [1, frames, 640], set by prepare().
  OutputAxes projectionAxes_;
  const std::shared_ptr<const MLModel> decoder_;
  const std::shared_ptr<const MLModel> jointBatched_;
  ArrayPtr& h_;
  ArrayPtr& c_;
  std::int32_t& token_;
  std::vector<std::int64_t>& newTokens_;
  const NemotronMultilingualTokenizer& tokenizer_;
  // The window size, set by prepare() and at least 1. It is also the batch's row count.
  std::int64_t k_ = 1;
  std::int64_t blank_ = 0;
  mutable std::vector<float> row_;  // a logits row read as floats; guarded by mutex_
  std::stop_token stop_;
  // The same array as State's encProjBatchReusable, so the buffer is shared across calls.
  ArrayPtr batch_;
};

}  // namespace

// When the switch is unset, the decode is on. Otherwise the value is lowercased, and only "0",
// "false" or "no" turn it off. For example, "FALSE" disables it but "off" leaves it on.
bool Manager::smartSpeculativeEnabled() {
  const auto value = platform::Environment::value(kSmartSpeculativeSwitch);
  if (!value) return true;
  std::string lowered = *value;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  return lowered != "0" && lowered != "false" && lowered != "no";
}

void Manager::runSpeculativeBlankDecodeV2(State& state, std::mutex& mutex, const MLMultiArray& encoded,
                                          const MLMultiArray& encoderProj, std::int64_t numEncoderFrames,
                                          std::shared_ptr<const MLModel> decoder,
                                          std::shared_ptr<const MLModel> jointBatched, ArrayPtr& currentH,
                                          ArrayPtr& currentC, std::int32_t& currentToken,
                                          std::vector<std::int64_t>& newTokens,
                                          const NemotronMultilingualTokenizer& tokenizer, std::stop_token stop) {
  // Builds a one-use decode and runs it over numEncoderFrames. The caller's h, c, token and token
  // list hold the outcome once this returns or throws.
  SpeculativeDecode(state, mutex, encoded, encoderProj, std::move(decoder), std::move(jointBatched), currentH,
                    currentC, currentToken, newTokens, tokenizer, std::move(stop))
      .run(numEncoderFrames);
}

}  // namespace tesselaudio
