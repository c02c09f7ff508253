// The chunk pipeline of StreamingNemotronMultilingualAsrManager: one chunk from samples to
// committed decoder state, with the next chunk's features and encoding prepared meanwhile.

#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLState.h"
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

// Samples of one encoder frame (80 ms at 16 kHz).
constexpr std::int64_t kSamplesPerEncoderFrame = 1280;

std::uint64_t nowNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Root mean square; NaN when a sample is NaN, which the gate then does not call low.
float rootMeanSquare(const std::vector<float>& samples) {
  double sum = 0;
  for (const float sample : samples) sum += static_cast<double>(sample) * sample;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

bool gateCallsLow(const std::vector<float>& samples, float threshold) {
  return samples.empty() || rootMeanSquare(samples) < threshold;
}

constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;

// "encoded" on the [1, D, T] axes the decode paths index through their strides, axes of 1 aside,
// or none: anything else is refused before a decode path reads it.
std::optional<OutputAxes> encodedAxes(const MLMultiArray& encoded) {
  return outputPlacement(encoded, {MLMultiArrayDataType::float32}, OutputRead::strided, {{1, 0, 0}});
}

bool usableEncoded(const MLMultiArray& encoded) { return encodedAxes(encoded).has_value(); }

// The frames of "encoded", counted on the axes the decode paths index.
std::int64_t encodedFrames(const MLMultiArray& encoded) {
  return checkOutputShape(encoded, "encoded", {MLMultiArrayDataType::float32}, OutputRead::strided, {1, 0, 0}, kFail)
      .shape[2];
}

void checkEncoded(const MLMultiArray& encoded) { (void)encodedFrames(encoded); }

// The decoder state a chunk's decode advances; the recogniser's own is written back at commit.
struct DecodeState {
  std::int32_t lastToken = 0;
  ArrayPtr hState;
  ArrayPtr cState;
};

struct EncodedChunk {
  ArrayPtr encoded;
  ArrayPtr encoderProj;
};

// A fused decode model: what it takes as the frame, what gives its id, and its failure text.
struct FusedModel {
  const char* frameInput;
  const char* idOutput;
  const char* failure;
  bool picksId;  // returns the chosen id itself, no logits
};

constexpr FusedModel kNoEncProj{"encoder_proj", "logits", "B3+B1 fused decoder_joint_noencproj failed", false};
constexpr FusedModel kArgmax{"encoder", "token_id", "Triple-fused decoder_joint_argmax failed", true};
constexpr FusedModel kFused{"encoder", "logits", "Fused decoder_joint failed", false};
// The bare prediction network and joint, two calls per step.
constexpr FusedModel kBarePair{"encoder", "logits", "Joint failed", false};

// The inputs of one model call, read from the recogniser in one go.
struct Step {
  const FusedModel* kind = nullptr;
  std::shared_ptr<const MLModel> model;
  platform::MLPredictionOptions options;
  std::shared_ptr<const MLModel> joint;  // with the bare pair, beside the decoder in `model`
  ArrayPtr token;
  ArrayPtr tokenLength;
};

// The frames of one chunk, decoded symbol by symbol through the fused decoder-joint models. The
// decode state and the chunk's ids are the caller's; the recogniser's mutex is held only between
// model calls, and models, options and buffers are read afresh for every call.
class GreedyFrameLoop {
 public:
  GreedyFrameLoop(State& state, std::mutex& mutex, const NemotronMultilingualTokenizer& tokenizer,
                  const EncodedChunk& encoded, DecodeState& decode, std::stop_token stop)
      : s_(state), mutex_(mutex), tokenizer_(tokenizer), encoded_(encoded), decode_(decode), stop_(std::move(stop)) {}

  // True when the chunk emitted an id.
  bool run(std::int64_t frames) {
    requireProjectedFrames(frames);
    for (std::int64_t t = 0; t < frames; ++t) decodeFrame(t);
    return emitted_;
  }

 private:
  struct Frame {
    std::int64_t index = 0;
    ArrayPtr encoderStep;
    ArrayPtr projectionStep;
    bool reuseTokens = true;
  };

  // The projected step reads the projection's frame for every frame of "encoded": a shorter one
  // is refused before any model runs.
  void requireProjectedFrames(std::int64_t frames) {
    {
      std::scoped_lock lock(mutex_);
      if (!encoded_.encoderProj || !s_.decoderJointNoEncProj) return;
    }
    // Counted on the axes the step fill reads.
    const std::int64_t held =
        checkOutputShape(*encoded_.encoderProj, "encoder_proj", {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16},
                         OutputRead::strided, {1, 0, 0}, kFail)
            .shape[1];
    if (held >= frames) return;
    throw ASRError::processingFailed(
        fmt::format("Encoder output \"encoder_proj\" holds {} frames, fewer than {}", held, frames));
  }

  void decodeFrame(std::int64_t t) {
    const Frame frame = frameInputs(t);
    for (int symbols = 0; symbols < Manager::kMaxSymbolsPerFrame; ++symbols) {
      if (!decodeSymbol(frame)) return;
    }
  }

  Frame frameInputs(std::int64_t t) {
    ArrayPtr stepBuffer;
    ArrayPtr projectionBuffer;
    bool projected = false;
    {
      std::scoped_lock lock(mutex_);
      stepBuffer = s_.encoderStepBuf;
      projectionBuffer = s_.encoderProjStepBuf;
      projected = encoded_.encoderProj && s_.decoderJointNoEncProj;
    }
    Frame frame{t, Manager::encoderStepInput(stepBuffer, *encoded_.encoded, t), nullptr, true};
    if (projected) frame.projectionStep = Manager::encoderProjStepInput(projectionBuffer, *encoded_.encoderProj, t);
    frame.reuseTokens = !platform::Environment::value(Manager::kDisableTokenPreallocSwitch);
    return frame;
  }

  // One model step; false when it gave the blank.
  bool decodeSymbol(const Frame& frame) {
    const Step step = nextStep(frame);
    if (step.kind == &kBarePair) return decodeBarePair(step, frame);
    const platform::MLDictionaryFeatureProvider inputs(std::map<std::string, ArrayPtr>{
        {"token", step.token},
        {"token_length", step.tokenLength},
        {"h_in", decode_.hState},
        {"c_in", decode_.cState},
        {step.kind->frameInput, step.kind == &kNoEncProj ? frame.projectionStep : frame.encoderStep},
    });
    const auto output = step.model->prediction(inputs, step.options);
    const ArrayPtr picked = outputArray(*output, step.kind->idOutput);
    ArrayPtr h = outputArray(*output, "h_out");
    ArrayPtr c = outputArray(*output, "c_out");
    if (!picked || !h || !c) throw ASRError::processingFailed(step.kind->failure);
    const std::int64_t id = step.kind->picksId ? firstId(*picked, step.kind->idOutput) : pick(*picked);
    return advance(id, frame.index, std::move(h), std::move(c));
  }

  // The prediction network, then the joint on its first output step and the frame.
  bool decodeBarePair(const Step& step, const Frame& frame) {
    const platform::MLDictionaryFeatureProvider decoderInputs(std::map<std::string, ArrayPtr>{
        {"token", step.token},
        {"token_length", step.tokenLength},
        {"h_in", decode_.hState},
        {"c_in", decode_.cState},
    });
    const auto decoded = step.model->prediction(decoderInputs, step.options);
    const ArrayPtr decoderOut = outputArray(*decoded, "decoder_out");
    ArrayPtr h = outputArray(*decoded, "h_out");
    ArrayPtr c = outputArray(*decoded, "c_out");
    if (!decoderOut || !h || !c) throw ASRError::processingFailed("Decoder failed");
    const platform::MLDictionaryFeatureProvider jointInputs(std::map<std::string, ArrayPtr>{
        {"encoder", frame.encoderStep},
        {"decoder", Manager::sliceDecoderOutput(*decoderOut)},
    });
    platform::MLPredictionOptions jointOptions;
    {
      std::scoped_lock lock(mutex_);
      jointOptions = s_.jointPredictionOptions.value_or(platform::MLPredictionOptions{});
    }
    jointOptions.stopToken = stop_;
    const auto joined = step.joint->prediction(jointInputs, jointOptions);
    const ArrayPtr logits = outputArray(*joined, "logits");
    if (!logits) throw ASRError::processingFailed("Joint failed");
    return advance(pick(*logits), frame.index, std::move(h), std::move(c));
  }

  std::int64_t firstId(const MLMultiArray& ids, const char* name) const {
    return checkedTokenIdAt(ids, 0, s_.config.blankIdx + 1, name, kFail);
  }

  std::int64_t pick(const MLMultiArray& logits) {
    std::scoped_lock lock(mutex_);
    return Manager::selectToken(s_, logits);
  }

  // The blank keeps the decode state; any other id is emitted and fed back.
  bool advance(std::int64_t id, std::int64_t frameInChunk, ArrayPtr h, ArrayPtr c) {
    if (id == blankIdx_) return false;
    emit(id, frameInChunk);
    decode_ = {static_cast<std::int32_t>(id), std::move(h), std::move(c)};
    return true;
  }

  // The model of this call (first that applies: the projected step, the argmax step unless a
  // vocabulary bias wants logits, the logits step, the bare pair) and its token inputs.
  Step nextStep(const Frame& frame) {
    std::scoped_lock lock(mutex_);
    Step step;
    const std::optional<platform::MLPredictionOptions>* options = nullptr;
    if (s_.decoderJointNoEncProj && frame.projectionStep) {
      step.kind = &kNoEncProj;
      step.model = s_.decoderJointNoEncProj;
      options = &s_.decoderJointNoEncProjPredictionOptions;
    } else if (s_.decoderJointArgmax && !Manager::vocabularyBiasPrefersLogits(s_)) {
      step.kind = &kArgmax;
      step.model = s_.decoderJointArgmax;
      options = &s_.decoderJointArgmaxPredictionOptions;
    } else if (s_.decoderJoint) {
      step.kind = &kFused;
      step.model = s_.decoderJoint;
      options = &s_.decoderJointPredictionOptions;
    } else if (s_.decoder && s_.joint) {
      step.kind = &kBarePair;
      step.model = s_.decoder;
      step.joint = s_.joint;
      options = &s_.decoderPredictionOptions;
    } else {
      throw ASRError::processingFailed(Manager::kNoDecodePath);
    }
    // Without stored options every call gets new default ones.
    step.options = options->value_or(platform::MLPredictionOptions{});
    step.options.stopToken = stop_;
    blankIdx_ = s_.config.blankIdx;
    if (frame.reuseTokens && reusableInt32(s_.tokenInputBuf)) {
      s_.tokenInputBuf->set(0, decode_.lastToken);
      step.token = s_.tokenInputBuf;
    } else {
      step.token = int32Array({1, 1}, decode_.lastToken);
    }
    step.tokenLength = frame.reuseTokens && reusableInt32(s_.tokenLenBuf) ? s_.tokenLenBuf : int32Array({1}, 1);
    return step;
  }

  static bool reusableInt32(const ArrayPtr& array) {
    return array && array->dataType() == MLMultiArrayDataType::int32 && array->count() == 1;
  }

  void emit(std::int64_t id, std::int64_t frameInChunk) {
    emitted_ = true;
    std::scoped_lock lock(mutex_);
    Manager::recordEmission(s_, id, frameInChunk, tokenizer_);
  }

  State& s_;
  std::mutex& mutex_;
  const NemotronMultilingualTokenizer& tokenizer_;
  const EncodedChunk& encoded_;
  DecodeState& decode_;
  std::stop_token stop_;  // ends the predictions in flight
  std::int64_t blankIdx_ = 0;
  bool emitted_ = false;
};

// Where the stream stood before a chunk: put back when the chunk fails, so that it can be
// offered again from the same place.
struct StreamMark {
  ArrayPtr cacheChannel;
  ArrayPtr cacheTime;
  ArrayPtr cacheLen;
  ArrayPtr melCache;
  ArrayPtr prefetchedMel;
  ArrayPtr prefetchedEncoded;
  ArrayPtr prefetchedEncoderProj;
  std::size_t tokenCount = 0;
  std::size_t timingCount = 0;
  std::optional<std::string> firstDetectedLanguage;
  // The ids a failed chunk leaves behind must not stay in the bias's match state either.
  std::shared_ptr<NemotronVocabularyBias> bias;
  std::u32string biasTail;
};

// Everything the next-chunk prefetch works from: values only, never the recogniser.
struct PrefetchInputs {
  std::vector<float> samples;
  ArrayPtr cacheChannel;
  ArrayPtr cacheTime;
  ArrayPtr cacheLen;
  NemotronMelExtractor melExtractor;
  ArrayPtr melCache;
  std::int32_t promptId = 0;
  std::int64_t totalMelFrames = 0;
  std::int64_t melFeatures = 0;
  std::int64_t preEncodeCache = 0;
  std::shared_ptr<const MLModel> encoder;
};

struct PrefetchResult {
  ArrayPtr encoded;
  ArrayPtr encoderProj;
  ArrayPtr cacheChannel;
  ArrayPtr cacheTime;
  ArrayPtr cacheLen;
  ArrayPtr newMelCache;
};

std::optional<PrefetchResult> encodeAhead(const PrefetchInputs& in, const std::stop_token& stop) {
  if (stop.stop_requested()) return std::nullopt;
  const auto mel = in.melExtractor.melSpectrogram(in.samples);
  const auto input = Manager::prependMelCachePure(in.melCache, *mel, in.totalMelFrames, in.melFeatures,
                                                  in.preEncodeCache);
  const platform::MLDictionaryFeatureProvider inputs(std::map<std::string, ArrayPtr>{
      {"mel", input},
      {"mel_length", int32Array({1}, static_cast<std::int32_t>(in.totalMelFrames))},
      {"cache_channel", in.cacheChannel},
      {"cache_time", in.cacheTime},
      {"cache_len", in.cacheLen},
      {"prompt_id", int32Array({1}, in.promptId)},
  });
  if (stop.stop_requested()) return std::nullopt;
  // Fresh options: the stored ones back the outputs of the recogniser's own encoder call.
  platform::MLPredictionOptions options;
  options.stopToken = stop;
  const auto output = in.encoder->prediction(inputs, options);
  PrefetchResult result{outputArray(*output, "encoded"),         outputArray(*output, "encoder_proj"),
                        outputArray(*output, "cache_channel_out"), outputArray(*output, "cache_time_out"),
                        outputArray(*output, "cache_len_out"),     nullptr};
  if (!result.encoded || !usableEncoded(*result.encoded) || !result.cacheChannel || !result.cacheTime ||
      !result.cacheLen) {
    return std::nullopt;
  }
  result.newMelCache = Manager::extractMelCachePure(*mel, in.melFeatures, in.preEncodeCache);
  return result;
}

// Threads for the next-chunk prefetch, kept between chunks. A thread started for every chunk waits
// behind the machine's other work before it first runs and starts on cold allocator and BLAS
// buffers: on a busy machine that cost more than the decode it was to overlap, where a kept thread,
// woken, runs at once. One runs one job at a time; an idle one ends after kIdleLife without work.
// Safe from any thread.
class PrefetchThreads {
 public:
  static constexpr std::chrono::seconds kIdleLife{10};

  struct Worker {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> job;  // guarded by mutex; set while pending or running
    bool busy = false;          // guarded by mutex
  };

  // Never destroyed: idle threads may still be waiting when static objects go.
  static PrefetchThreads& shared() {
    static auto* threads = new PrefetchThreads();
    return *threads;
  }

  // An idle worker, or a new one. Throws std::system_error when no thread can be made.
  std::shared_ptr<Worker> take() {
    {
      std::scoped_lock lock(mutex_);
      if (!idle_.empty()) {
        auto worker = std::move(idle_.back());
        idle_.pop_back();
        return worker;
      }
    }
    auto worker = std::make_shared<Worker>();
    std::thread([this, worker] { serve(*worker); }).detach();
    return worker;
  }

  // Runs `job` on `worker`. REQUIRES: `worker` from take(), its last job waited for.
  static void start(Worker& worker, std::function<void()> job) {
    {
      std::scoped_lock lock(worker.mutex);
      worker.job = std::move(job);
      worker.busy = true;
    }
    worker.changed.notify_all();
  }

  // Waits for the worker's job to end and makes the worker idle again.
  void finish(std::shared_ptr<Worker> worker) {
    {
      std::unique_lock lock(worker->mutex);
      worker->changed.wait(lock, [&] { return !worker->busy; });
    }
    try {
      std::scoped_lock lock(mutex_);
      idle_.push_back(std::move(worker));
    } catch (const std::bad_alloc&) {
      // Not kept: its thread ends after its idle life.
    }
  }

 private:
  void serve(Worker& worker) {
    std::unique_lock lock(worker.mutex);
    for (;;) {
      if (!worker.changed.wait_for(lock, kIdleLife, [&] { return worker.busy; })) {
        lock.unlock();
        if (retire(worker)) return;
        lock.lock();
        continue;
      }
      auto job = std::move(worker.job);
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      worker.job = nullptr;
      worker.busy = false;
      worker.changed.notify_all();
    }
  }

  // True when `worker` was idle and is now off the idle list; false when it was taken meanwhile.
  bool retire(const Worker& worker) {
    std::scoped_lock lock(mutex_);
    const auto at = std::find_if(idle_.begin(), idle_.end(), [&](const auto& held) { return held.get() == &worker; });
    if (at == idle_.end()) return false;
    idle_.erase(at);
    return true;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Worker>> idle_;  // guarded by mutex_
};

// The next chunk's features and encoder step on a kept thread. The caller's stop reaches it;
// destroying it before join() requests stop and waits; no prefetch outlives the chunk that started it.
class NextChunkPrefetch {
 public:
  NextChunkPrefetch(std::optional<PrefetchInputs> inputs, std::stop_token callerStop)
      : callerStop_(std::move(callerStop), RequestStop{stop_}) {
    if (!inputs) return;
    std::function<void()> job = [this, in = std::move(*inputs), stop = stop_.get_token()] {
      // A failed prefetch is only a missed chance: the next chunk then encodes itself.
      try {
        result_ = encodeAhead(in, stop);
      } catch (...) {
        result_.reset();
      }
    };
    try {
      worker_ = PrefetchThreads::shared().take();
    } catch (const std::system_error&) {
      return;
    }
    PrefetchThreads::start(*worker_, std::move(job));
  }

  ~NextChunkPrefetch() {
    stop_.request_stop();
    wait();
  }

  NextChunkPrefetch(const NextChunkPrefetch&) = delete;
  NextChunkPrefetch& operator=(const NextChunkPrefetch&) = delete;

  std::optional<PrefetchResult> join() {
    wait();
    return std::move(result_);
  }

 private:
  void wait() {
    if (worker_) PrefetchThreads::shared().finish(std::exchange(worker_, nullptr));
  }

  struct RequestStop {
    std::stop_source source;
    void operator()() const { source.request_stop(); }
  };

  std::stop_source stop_;
  std::stop_callback<RequestStop> callerStop_;
  std::optional<PrefetchResult> result_;  // written by the worker until wait() returns
  std::shared_ptr<PrefetchThreads::Worker> worker_;
};

// One call of processChunk(). The recogniser's mutex is held only between model calls.
class ChunkRun {
 public:
  ChunkRun(Manager& manager, State& state, std::mutex& mutex, std::stop_token stop)
      : manager_(manager), s_(state), mutex_(mutex), stop_(std::move(stop)) {}

  void run(const std::vector<float>& chunk, std::optional<std::vector<float>> next) {
    if (!admit(chunk)) return;
    std::exception_ptr callbackFailure;
    try {
      const EncodedChunk encoded = prepare(chunk);
      NextChunkPrefetch prefetch(prefetchInputs(std::move(next)), stop_);
      const std::uint64_t decodeStart = nowNanos();
      DecodeState decode = decode_;
      const std::int64_t frames = encodedFrames(*encoded.encoded);
      const bool emitted = decodeFrames(encoded, decode, frames);
      commit(decode, decodeStart);
      if (emitted) callbackFailure = publishPartialTranscript();
      handOver(prefetch.join());
      std::scoped_lock lock(mutex_);
      s_.absoluteFrameBase += frames;
      s_.processedChunks += 1;
    } catch (...) {
      rollBack(chunk.size());
      throw;
    }
    if (callbackFailure) {
      // The chunk is decoded and committed: its caller must not offer it again.
      {
        std::scoped_lock lock(mutex_);
        s_.failedChunkConsumed = true;
      }
      std::rethrow_exception(callbackFailure);
    }
  }

 private:
  // The speculative blank decode when the switch, the batched joint, the decoder and the
  // projection allow it, else the greedy frame loop. True when the chunk emitted an id.
  bool decodeFrames(const EncodedChunk& encoded, DecodeState& decode, std::int64_t frames) {
    std::shared_ptr<const MLModel> decoder;
    std::shared_ptr<const MLModel> batched;
    if (encoded.encoderProj && Manager::smartSpeculativeEnabled()) {
      std::scoped_lock lock(mutex_);
      decoder = s_.decoder;
      batched = s_.jointNoEncProjBatched;
    }
    if (decoder && batched) {
      std::vector<std::int64_t> chunkIds;
      Manager::runSpeculativeBlankDecodeV2(s_, mutex_, *encoded.encoded, *encoded.encoderProj, frames,
                                           std::move(decoder), std::move(batched), decode.hState, decode.cState,
                                           decode.lastToken, chunkIds, *tokenizer_, stop_);
      return !chunkIds.empty();
    }
    return frames > 0 && GreedyFrameLoop(s_, mutex_, *tokenizer_, encoded, decode, stop_).run(frames);
  }

  // Readiness, the decode state copies, the count and the RMS gate. False: skipped.
  bool admit(const std::vector<float>& chunk) {
    const float threshold = Manager::vadRmsThreshold();
    const bool low = threshold > 0 && gateCallsLow(chunk, threshold);
    std::scoped_lock lock(mutex_);
    s_.failedChunkConsumed = false;
    if (!s_.melExtractor || !s_.encoder || !s_.cacheChannel || !s_.cacheTime || !s_.cacheLen || !s_.hState ||
        !s_.cState || !s_.tokenizer) {
      throw ASRError::notInitialized();
    }
    decode_ = {s_.lastToken, s_.hState, s_.cState};
    tokenizer_ = s_.tokenizer;
    s_.chunkCount += 1;
    if (threshold > 0) {
      if (!low) {
        s_.vadConsecutiveLowChunks = 0;
      } else if (++s_.vadConsecutiveLowChunks >= Manager::vadHangoverChunks()) {
        s_.vadSkipCount += 1;
        s_.absoluteFrameBase += static_cast<std::int64_t>(chunk.size()) / kSamplesPerEncoderFrame;
        return false;
      }
    }
    mark_ = {s_.cacheChannel,
             s_.cacheTime,
             s_.cacheLen,
             s_.melCache,
             s_.prefetchedMel,
             s_.prefetchedEncoded,
             s_.prefetchedEncoderProj,
             s_.accumulatedTokenIds.size(),
             s_.accumulatedTokenTimings.size(),
             s_.firstDetectedLanguage,
             s_.vocabularyBias,
             s_.vocabularyBias ? s_.vocabularyBias->tail() : std::u32string{}};
    return true;
  }

  // Features and encoder step: the prepared ones when pending, else computed now.
  EncodedChunk prepare(const std::vector<float>& chunk) {
    const std::uint64_t start = nowNanos();
    {
      std::scoped_lock lock(mutex_);
      if (s_.prefetchedEncoded) {
        EncodedChunk taken{std::exchange(s_.prefetchedEncoded, nullptr), std::exchange(s_.prefetchedEncoderProj, nullptr)};
        s_.prefetchedMel.reset();
        s_.prepNanos += nowNanos() - start;
        return taken;
      }
    }
    return encode(chunk, start);
  }

  EncodedChunk encode(const std::vector<float>& chunk, std::uint64_t prepStart) {
    ArrayPtr features;
    std::optional<NemotronMelExtractor> extractor;
    {
      std::scoped_lock lock(mutex_);
      features = std::exchange(s_.prefetchedMel, nullptr);
      extractor = s_.melExtractor;
    }
    if (!features) features = extractor->melSpectrogram(chunk);
    const std::uint64_t encodeStart = nowNanos();

    std::map<std::string, ArrayPtr> inputs;
    std::shared_ptr<const MLModel> encoder;
    std::shared_ptr<platform::MLState> encoderState;
    platform::MLPredictionOptions options;
    NemotronMultilingualStreamingConfig config;
    ArrayPtr melCache;
    std::int32_t promptId = 0;
    {
      std::scoped_lock lock(mutex_);
      s_.prepNanos += encodeStart - prepStart;
      promptId = s_.currentPromptId;
      encoder = s_.encoder;
      encoderState = s_.encoderState;
      options = s_.encoderPredictionOptions.value_or(platform::MLPredictionOptions{});
      options.stopToken = stop_;
      config = s_.config;
      melCache = s_.melCache;
      inputs = {{"cache_len", s_.cacheLen}};
      if (!encoderState) {
        inputs["cache_channel"] = s_.cacheChannel;
        inputs["cache_time"] = s_.cacheTime;
      }
    }
    inputs["mel"] = Manager::prependMelCachePure(melCache, *features, config.totalMelFrames, config.melFeatures,
                                                 config.preEncodeCache);
    inputs["mel_length"] = int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames));
    inputs["prompt_id"] = int32Array({1}, promptId);
    const platform::MLDictionaryFeatureProvider provider(inputs);
    std::unique_ptr<platform::MLFeatureProvider> output;
    if (encoderState) {
      output = encoder->prediction(provider, *encoderState, options);
      // The state has moved on: this chunk cannot be encoded again.
      statefulRan_ = true;
    } else {
      output = encoder->prediction(provider, options);
    }
    storeCacheOutputs(*output, encoderState != nullptr);

    EncodedChunk encoded{outputArray(*output, "encoded"), outputArray(*output, "encoder_proj")};
    if (!encoded.encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    checkEncoded(*encoded.encoded);
    {
      std::scoped_lock lock(mutex_);
      s_.encNanos += nowNanos() - encodeStart;
    }
    auto nextMelCache = Manager::extractMelCachePure(*features, config.melFeatures, config.preEncodeCache);
    std::scoped_lock lock(mutex_);
    s_.melCache = std::move(nextMelCache);
    return encoded;
  }

  // A missing cache output keeps its cache.
  void storeCacheOutputs(const platform::MLFeatureProvider& output, bool stateful) {
    auto cacheLen = outputArray(output, "cache_len_out");
    ArrayPtr cacheChannel = stateful ? nullptr : outputArray(output, "cache_channel_out");
    ArrayPtr cacheTime = stateful ? nullptr : outputArray(output, "cache_time_out");
    std::scoped_lock lock(mutex_);
    if (cacheChannel) s_.cacheChannel = std::move(cacheChannel);
    if (cacheTime) s_.cacheTime = std::move(cacheTime);
    if (cacheLen) s_.cacheLen = std::move(cacheLen);
  }

  // What the prefetch of the next chunk starts from, or nothing when none is to run: switched
  // off, no next chunk, a stateful encoder (its state moves in stream order only), or a chunk the
  // gate could call low, which must reach the gate itself.
  std::optional<PrefetchInputs> prefetchInputs(std::optional<std::vector<float>> next) {
    if (!next || platform::Environment::value(Manager::kDisableTripleStageSwitch)) return std::nullopt;
    const float threshold = Manager::vadRmsThreshold();
    if (threshold > 0 && gateCallsLow(*next, threshold)) return std::nullopt;
    std::scoped_lock lock(mutex_);
    if (s_.encoderState || !s_.cacheChannel || !s_.cacheTime || !s_.cacheLen || !s_.prefetchMelExtractor ||
        !s_.encoder) {
      return std::nullopt;
    }
    return PrefetchInputs{std::move(*next),         s_.cacheChannel,          s_.cacheTime,
                          s_.cacheLen,              *s_.prefetchMelExtractor, s_.melCache,
                          s_.currentPromptId,       s_.config.totalMelFrames, s_.config.melFeatures,
                          s_.config.preEncodeCache, s_.encoder};
  }

  void commit(const DecodeState& decode, std::uint64_t decodeStart) {
    std::scoped_lock lock(mutex_);
    s_.decNanos += nowNanos() - decodeStart;
    s_.lastToken = decode.lastToken;
    s_.hState = decode.hState;
    s_.cState = decode.cState;
  }

  // The partial transcript to the callback. Returns what the callback threw.
  std::exception_ptr publishPartialTranscript() {
    Manager::PartialCallback callback;
    {
      std::scoped_lock lock(mutex_);
      callback = s_.partialCallback;
    }
    try {
      manager_.publishPartialTranscript(callback, false);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  void handOver(std::optional<PrefetchResult> result) {
    if (!result) return;
    std::scoped_lock lock(mutex_);
    s_.prefetchedEncoded = std::move(result->encoded);
    s_.prefetchedEncoderProj = std::move(result->encoderProj);
    s_.cacheChannel = std::move(result->cacheChannel);
    s_.cacheTime = std::move(result->cacheTime);
    s_.cacheLen = std::move(result->cacheLen);
    s_.melCache = std::move(result->newMelCache);
  }

  // After a failure: back to the mark, or, once a stateful encoder has run, on past the chunk
  // (its time counted as the gate counts a skipped chunk's) without its tokens.
  void rollBack(std::size_t samples) {
    std::scoped_lock lock(mutex_);
    s_.accumulatedTokenIds.resize(std::min(s_.accumulatedTokenIds.size(), mark_.tokenCount));
    s_.accumulatedTokenTimings.resize(std::min(s_.accumulatedTokenTimings.size(), mark_.timingCount));
    s_.firstDetectedLanguage = mark_.firstDetectedLanguage;
    if (mark_.bias && mark_.bias == s_.vocabularyBias) mark_.bias->restoreMatchState(mark_.biasTail);
    if (statefulRan_) {
      s_.failedChunkConsumed = true;
      s_.absoluteFrameBase += static_cast<std::int64_t>(samples) / kSamplesPerEncoderFrame;
      return;
    }
    s_.cacheChannel = mark_.cacheChannel;
    s_.cacheTime = mark_.cacheTime;
    s_.cacheLen = mark_.cacheLen;
    s_.melCache = mark_.melCache;
    s_.prefetchedMel = mark_.prefetchedMel;
    s_.prefetchedEncoded = mark_.prefetchedEncoded;
    s_.prefetchedEncoderProj = mark_.prefetchedEncoderProj;
  }

  Manager& manager_;
  State& s_;
  std::mutex& mutex_;
  std::stop_token stop_;  // ends the predictions in flight
  DecodeState decode_;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
  StreamMark mark_;
  bool statefulRan_ = false;
};

}  // namespace

void Manager::processChunk(const std::vector<float>& chunk, std::optional<std::vector<float>> nextChunkSamples,
                           std::stop_token stop) {
  ChunkRun(*this, state_, mutex_, std::move(stop)).run(chunk, std::move(nextChunkSamples));
}

}  // namespace tesselaudio
