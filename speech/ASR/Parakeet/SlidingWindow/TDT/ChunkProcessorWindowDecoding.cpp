// The window decoding of ChunkProcessor: a pool of recognisers sharing one model set, the task
// group that hands windows to free workers in window order, and the decode of one window.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <deque>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "platform/sys/CancellationError.h"
#include "platform/sys/TaskGroup.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/FinishedTaskResults.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtHypothesis.h"
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/AudioSampleSource.h"

namespace tesselaudio {
namespace {

constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;

// What a window's task hands back to the calling thread.
struct TaskResult {
  std::int64_t index = 0;
  std::vector<DecodedToken> tokens;
  std::int64_t workerIndex = 0;
};

// A window's audio as the recogniser takes it: `count` samples followed by zeros up to a whole
// model window, in one buffer written once.
struct WindowAudio {
  std::shared_ptr<float[]> samples;
  std::int64_t count = 0;
  std::int64_t paddedLength = 0;
};

// The window's audio, [start − max(warmup, context), audioEnd); samples the source lacks read as 0.
WindowAudio windowSamples(const AudioSampleSource& source, const ChunkProcessor::PlannedWindow& window) {
  const std::int64_t from = window.start - std::max(window.warmupSamples, window.contextSamples);
  WindowAudio audio;
  audio.count = std::max<std::int64_t>(window.audioEnd - from, 0);
  if (audio.count == 0) return audio;
  audio.paddedLength = std::max<std::int64_t>(audio.count, ASRConstants::maxModelSamples);
  audio.samples = std::make_shared_for_overwrite<float[]>(static_cast<std::size_t>(audio.paddedLength));
  const std::int64_t available = std::clamp<std::int64_t>(source.sampleCount() - from, 0, audio.count);
  if (available > 0) source.copySamples(audio.samples.get(), from, available);
  std::fill(audio.samples.get() + available, audio.samples.get() + audio.paddedLength, 0.0F);
  return audio;
}

double progressAfter(const ChunkProcessor::PlannedWindow& window, std::int64_t totalSamples) {
  const double fraction = static_cast<double>(window.chunkEnd) / static_cast<double>(totalSamples);
  if (std::isnan(fraction)) return 0;
  return std::min(std::max(fraction, 0.0), 1.0);
}

// Decodes one window on its worker from a fresh decoder state.
std::vector<DecodedToken> decodeWindow(const AsrManager& worker, const ChunkProcessor::WindowTask& task,
                                       const WindowAudio& audio, std::int64_t decoderLayers,
                                       std::optional<Language> language, const std::stop_token& stop) {
  if (task.originalLength == 0) return {};
  // The allocation error of a state is thrown like any window failure, so the run fails and the
  // process goes on.
  TdtDecoderState state = TdtDecoderState::make(decoderLayers);
  const std::span<const float> samples(audio.samples.get(), static_cast<std::size_t>(task.paddedLength));
  const AsrManager::InferenceResult result = worker.executeMLInferenceWithTimings(
      samples, task.originalLength, task.actualAudioFrames, state, task.contextFrameAdjustment, task.isLastChunk,
      task.globalFrameOffset, language, task.emitTokensAfterGlobalFrame, task.initialTimeIndexOverride, stop);
  return ChunkProcessor::decodedTokens(result.hypothesis, result.encoderSequenceLength);
}

// The bookkeeping of one decodePlannedWindows call, all on the calling thread: free workers,
// windows in flight and result slots.
class WindowDispatch {
 public:
  WindowDispatch(const ChunkProcessor::WindowPlan& plan, const ChunkProcessor::WorkerPool& pool,
                 const ChunkProcessor::WindowDecodingObserver& observer, std::stop_token stop)
      : plan_(plan), pool_(pool), observer_(observer), group_(std::move(stop)), slots_(plan.windows.size()) {
    for (std::size_t worker = 0; worker < pool.size(); ++worker) free_.push_back(static_cast<std::int64_t>(worker));
  }

  bool mustCollect() const { return free_.empty() && inFlight_ > 0; }
  bool hasInFlight() const { return inFlight_ > 0; }

  // Hands `samples` of window `index` to the first free worker (worker 0 when none is free).
  void dispatch(std::size_t index, WindowAudio audio, std::int64_t decoderLayers,
                std::optional<Language> language) {
    std::int64_t worker = 0;
    if (!free_.empty()) {
      worker = free_.front();
      free_.pop_front();
    }
    const ChunkProcessor::WindowTask task =
        ChunkProcessor::windowTask(plan_.windows[index], audio.count, worker);
    const AsrManager& recogniser = pool_[static_cast<std::size_t>(worker)];
    group_.add([this, &recogniser, task, audio = std::move(audio), decoderLayers,
                language](std::stop_token stop) {
      if (observer_.started) observer_.started(task);
      std::vector<DecodedToken> tokens =
          decodeWindow(recogniser, task, audio, decoderLayers, language, stop);
      finished_.add({task.index, std::move(tokens), task.workerIndex});
    });
    ++inFlight_;
    if (observer_.dispatched) observer_.dispatched(task);
  }

  // Waits for the next window to finish and files its result.
  void collect() {
    group_.next();
    TaskResult result = finished_.take();
    const auto index = static_cast<std::size_t>(result.index);
    free_.push_back(result.workerIndex);
    --inFlight_;
    if (observer_.collected) observer_.collected(result.index, result.workerIndex);
    std::vector<std::int64_t> ids;
    ids.reserve(result.tokens.size());
    for (const DecodedToken& token : result.tokens) ids.push_back(token.token);
    const ChunkProcessor::WindowFrames& frames = plan_.frames[index];
    pool_[0].reportWindow(result.index, static_cast<std::int64_t>(plan_.windows.size()), frames.decodeStart,
                          frames.end, ids);
    slots_[index] = std::move(result.tokens);
  }

  // Every window's list; windows never collected give empty lists.
  std::vector<std::vector<DecodedToken>> results() {
    std::vector<std::vector<DecodedToken>> lists;
    lists.reserve(slots_.size());
    for (auto& slot : slots_) lists.push_back(slot ? std::move(*slot) : std::vector<DecodedToken>{});
    return lists;
  }

 private:
  const ChunkProcessor::WindowPlan& plan_;
  const ChunkProcessor::WorkerPool& pool_;
  const ChunkProcessor::WindowDecodingObserver& observer_;
  detail::FinishedTaskResults<TaskResult> finished_;
  // Declared after what its tasks use, so that its destructor stops and joins them first.
  platform::TaskGroup group_;
  std::deque<std::int64_t> free_;
  std::int64_t inFlight_ = 0;
  std::vector<std::optional<std::vector<DecodedToken>>> slots_;
};

}  // namespace

void ChunkProcessor::WorkerPool::add(std::shared_ptr<const AsrManager> clone) {
  workers_.push_back(clone.get());
  clones_.push_back(std::move(clone));
}

std::optional<ChunkProcessor::WorkerPool> ChunkProcessor::makeWorkerPool(const AsrManager& using_,
                                                                         std::int64_t count) const {
  if (count < 1) return std::nullopt;
  WorkerPool pool(using_);
  if (count == 1) return pool;
  for (std::int64_t worker = 1; worker < count; ++worker) {
    auto clone = using_.makeWorkerClone();
    if (!clone) return std::nullopt;
    pool.add(std::move(clone));
  }
  logger.debug(fmt::format("ChunkProcessor using worker pool of size {}", pool.size()));
  return pool;
}

ChunkProcessor::WindowTask ChunkProcessor::windowTask(const PlannedWindow& window, std::int64_t sampleCount,
                                                      std::int64_t workerIndex) {
  WindowTask task;
  task.index = window.index;
  task.workerIndex = workerIndex;
  task.originalLength = sampleCount;
  task.paddedLength = std::max<std::int64_t>(sampleCount, ASRConstants::maxModelSamples);
  task.actualAudioFrames = static_cast<std::int64_t>(
      std::ceil(static_cast<double>(sampleCount - window.contextSamples) / static_cast<double>(kFrame)));
  task.contextFrameAdjustment = window.contextSamples / kFrame;
  task.isLastChunk = window.isLastChunk;
  if (window.warmupSamples >= 1) {
    task.globalFrameOffset = (window.start - std::max(window.warmupSamples, window.contextSamples)) / kFrame;
    task.emitTokensAfterGlobalFrame = window.start / kFrame;
    task.initialTimeIndexOverride = 0;
  } else {
    // The decoder counts frames from the first sample it is given, the mel context's; starting
    // the count at the window's start would put every token one context frame late.
    task.globalFrameOffset = (window.start - window.contextSamples) / kFrame;
  }
  return task;
}

std::vector<std::vector<DecodedToken>> ChunkProcessor::decodePlannedWindows(
    const WindowPlan& plan, const WorkerPool& pool, std::int64_t decoderLayers, std::optional<Language> language,
    const ProgressHandler& progressHandler, std::stop_token stop,
    const WindowDecodingObserver& observer) const {
  assert(plan.frames.size() == plan.windows.size());
  WindowDispatch dispatch(plan, pool, observer, stop);
  for (std::size_t index = 0; index < plan.windows.size(); ++index) {
    platform::CancellationError::throwIfRequested(stop);
    const PlannedWindow& window = plan.windows[index];
    WindowAudio audio = windowSamples(sampleSource, window);
    if (dispatch.mustCollect()) dispatch.collect();
    dispatch.dispatch(index, std::move(audio), decoderLayers, language);
    if (progressHandler && !window.isLastChunk) progressHandler(progressAfter(window, totalSamples));
    if (dispatch.mustCollect()) dispatch.collect();
  }
  while (dispatch.hasInFlight()) {
    platform::CancellationError::throwIfRequested(stop);
    dispatch.collect();
  }
  return dispatch.results();
}

std::vector<DecodedToken> ChunkProcessor::decodedTokens(const TdtHypothesis& hypothesis,
                                                        std::int64_t encoderSequenceLength) {
  const std::size_t count = hypothesis.ySequence.size();
  if (count == 0 || encoderSequenceLength == 0) return {};
  if (hypothesis.timestamps.size() != count || hypothesis.tokenConfidences.size() != count) {
    throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
  }
  const bool withDurations = hypothesis.tokenDurations.size() == count;
  std::vector<DecodedToken> tokens;
  tokens.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i],
                      withDurations ? hypothesis.tokenDurations[i] : 0});
  }
  return tokens;
}

}  // namespace tesselaudio
