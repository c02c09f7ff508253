#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLComputeUnits.h"
#include "platform/sys/CancellationError.h"
#include "platform/text/DoubleText.h"
#include "platform/text/Graphemes.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/AsrModelVersion.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"
#include "speech/Shared/ParakeetEncoderPrecision.h"

namespace tesselaudio {
namespace {

constexpr int64_t kSamplesPerEncoderFrame = 1280;

std::string seconds(double value) { return platform::text::shortestDouble(value); }

// The two texts with empty ones left out, joined by one space.
std::string joined(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + " " + second;
}

bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Window frames moved onto the stream's frame line.
std::vector<int64_t> applyGlobalFrameOffset(std::vector<int64_t> frames, int64_t windowStartSample) {
  const int64_t offset = windowStartSample / kSamplesPerEncoderFrame;
  if (offset == 0) return frames;
  for (auto& frame : frames) frame += offset;
  return frames;
}

}  // namespace

// One reader thread and a latch that any number of callers can wait on. The thread is joined
// when the last holder lets go, which is never the thread itself.
struct SlidingWindowAsrManager::Reader {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // guarded by mutex
  std::jthread thread;

  void markDone() {
    std::scoped_lock lock(mutex);
    done = true;
    ended.notify_all();
  }
  void waitUntilDone() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done; });
  }
};

struct SlidingWindowAsrManager::Window {
  int64_t startSample = 0;
  std::vector<float> samples;
  bool isLastChunk = false;
  uint64_t generation = 0;
};

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::make(SlidingWindowAsrConfig config) {
  return std::shared_ptr<SlidingWindowAsrManager>(new SlidingWindowAsrManager(std::move(config)));
}

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : SlidingWindowAsrManager(std::move(config), platform::Channel<Buffer>::make()) {}

SlidingWindowAsrManager::SlidingWindowAsrManager(
    SlidingWindowAsrConfig config,
    std::pair<platform::Channel<Buffer>::Sender, platform::Channel<Buffer>::Receiver> input)
    : config_(std::move(config)), inputBuilder_(std::move(input.first)), inputSequence_(std::move(input.second)) {
  logger_.info(fmt::format("Initialized SlidingWindowAsrManager with config: chunk={}s left={}s right={}s",
                           seconds(config_.chunkSeconds), seconds(config_.leftContextSeconds),
                           seconds(config_.rightContextSeconds)));
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  inputBuilder_.finish();
  if (recognizerTask_) {
    recognizerTask_->thread.request_stop();
    recognizerTask_->waitUntilDone();
  }
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const ProgressHandler& progressHandler, std::stop_token stop) {
  logger_.info("Loading ASR models...");
  constexpr auto units = platform::MLComputeUnits::cpuAndNeuralEngine;
  const auto folder = AsrModels::download(to, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, units,
                                          progressHandler, stop);
  const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                           units, progressHandler, stop);
  loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
  logger_.info("Loading SlidingWindowAsrManager with provided models");
  auto manager = std::make_shared<AsrManager>(config_.asrConfig(), std::nullopt);
  std::shared_ptr<AsrManager> replaced;
  {
    std::scoped_lock lock(mutex_);
    replaced = std::exchange(asrManager_, manager);
  }
  replaced.reset();  // may wait for its background work; outside the lock
  manager->loadModels(models);
  logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
  std::scoped_lock start(startMutex_);
  config_.validate();
  std::shared_ptr<AsrManager> asr = asrManager();
  if (!asr) throw ASRError::notInitialized();
  logger_.info(fmt::format("Starting sliding-window ASR engine for source: {}...", caseName(source)));
  if (hasStartedStreaming()) {
    failTokenStream(std::make_exception_ptr(SlidingWindowTokenStreamError::unavailableJob()));
  }

  // One reader at a time reads the input: an earlier one is stopped and joined first.
  if (auto earlier = currentReader()) {
    earlier->thread.request_stop();
    earlier->waitUntilDone();
  }

  TdtDecoderState state(asr->decoderLayerCount());
  auto reader = std::make_shared<Reader>();
  std::shared_ptr<Reader> replaced;
  {
    std::scoped_lock lock(mutex_);
    hasStartedStreaming_ = true;
    audioSource_ = source;
    decoderState_ = std::move(state);
    tokenCursor_ = SlidingWindowTokenCursor{};
    publishedStableTokenCount_ = 0;
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    startTime_ = std::chrono::system_clock::now();
    Reader* raw = reader.get();
    reader->thread = std::jthread([this, raw](std::stop_token stop) {
      read(stop);
      raw->markDone();
    });
    replaced = std::exchange(recognizerTask_, reader);
  }
  replaced.reset();  // already done; joins outside the lock
  logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(Buffer buffer) {
  {
    std::scoped_lock lock(mutex_);
    hasAcceptedAudio_ = true;
  }
  if (buffer) inputBuilder_.send(std::move(buffer));
}

SlidingWindowAsrManager::UpdateStream SlidingWindowAsrManager::transcriptionUpdates() {
  auto [sender, receiver] = platform::Channel<SlidingWindowTranscriptionUpdate>::make();
  std::optional<platform::Channel<SlidingWindowTranscriptionUpdate>::Sender> replaced;
  uint64_t subscription = 0;
  {
    std::scoped_lock lock(mutex_);
    subscription = ++updateSubscription_;
    replaced = std::exchange(updateContinuation_, sender);
  }
  // Only the stream that is still the stored one may clear it when it terminates.
  sender.onTermination([weak = weak_from_this(), subscription] {
    if (auto self = weak.lock()) self->clearUpdateContinuation(subscription);
  });
  replaced.reset();  // may end the replaced stream, whose callback takes the lock
  return std::move(receiver);
}

void SlidingWindowAsrManager::clearUpdateContinuation(uint64_t subscription) {
  std::optional<platform::Channel<SlidingWindowTranscriptionUpdate>::Sender> dropped;
  std::scoped_lock lock(mutex_);
  if (updateSubscription_ == subscription) dropped = std::exchange(updateContinuation_, std::nullopt);
  // `dropped` has terminated already, so letting it go here runs no callback.
}

std::string SlidingWindowAsrManager::finish() {
  logger_.info("Finishing sliding-window ASR...");
  inputBuilder_.finish();
  if (auto reader = currentReader()) reader->waitUntilDone();

  int64_t processed = 0, failed = 0;
  std::optional<SlidingWindowAsrError> lastError;
  std::vector<int64_t> tokens;
  std::shared_ptr<AsrManager> asr;
  std::string confirmed, volatileText;
  {
    std::scoped_lock lock(mutex_);
    processed = processedChunks_;
    failed = failedWindowCount_;
    lastError = lastWindowError_;
    tokens = accumulatedTokens_;
    asr = asrManager_;
    confirmed = confirmedTranscript_;
    volatileText = volatileTranscript_;
  }
  if (processed == 0 && lastError) {
    logger_.error(fmt::format(
        "All {} window(s) failed to process; throwing last error instead of returning an empty transcript", failed));
    failTokenStream(std::make_exception_ptr(*lastError));
    throw *lastError;
  }
  if (failed > 0) {
    logger_.warning(fmt::format("{} window(s) failed during streaming; transcript may be missing segments", failed));
  }
  const std::string text =
      (!tokens.empty() && asr) ? asr->convertTokensToText(tokens) : joined(confirmed, volatileText);
  {
    std::scoped_lock lock(mutex_);
    tokenSubscriptionClosed_ = true;
  }
  logger_.info(fmt::format("Final transcription: {} characters", platform::text::graphemeCount(text)));
  return text;
}

void SlidingWindowAsrManager::reset() {
  failTokenStream(std::make_exception_ptr(platform::CancellationError()));
  const std::shared_ptr<AsrManager> asr = asrManager();
  std::optional<TdtDecoderState> fresh;
  if (asr) fresh.emplace(asr->decoderLayerCount());
  AudioSource source = AudioSource::microphone;
  {
    std::scoped_lock lock(mutex_);
    ++generation_;
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    startTime_ = std::chrono::system_clock::now();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (fresh) decoderState_ = std::move(fresh);
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
    source = audioSource_;
  }
  logger_.info(fmt::format("SlidingWindowAsrManager reset for source: {}", caseName(source)));
}

void SlidingWindowAsrManager::cancel() {
  failTokenStream(std::make_exception_ptr(platform::CancellationError()));
  inputBuilder_.finish();
  const std::shared_ptr<Reader> reader = currentReader();
  if (reader) reader->thread.request_stop();
  std::optional<platform::Channel<SlidingWindowTranscriptionUpdate>::Sender> updates;
  {
    std::scoped_lock lock(mutex_);
    updates = updateContinuation_;
  }
  if (updates) updates->finish();
  if (reader) reader->waitUntilDone();
  logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
  cancel();
  if (const auto asr = asrManager()) {
    asr->cleanup();
    std::shared_ptr<AsrManager> released;
    {
      std::scoped_lock lock(mutex_);
      released = std::exchange(asrManager_, nullptr);
    }
  }
  logger_.info("SlidingWindowAsrManager resources cleaned up");
}

void SlidingWindowAsrManager::setWindowObserver(WindowObserver observer) {
  std::scoped_lock lock(mutex_);
  windowObserver_ = std::move(observer);
}

// Reader thread.

void SlidingWindowAsrManager::read(std::stop_token stop) {
  logger_.info("Recognition task started, waiting for audio...");
  try {
    while (true) {
      std::optional<Buffer> buffer;
      try {
        buffer = inputSequence_.receive(stop);
      } catch (const platform::CancellationError&) {
        return;
      }
      if (!buffer) break;
      if (stop.stop_requested()) return;
      std::vector<float> samples;
      try {
        samples = audioConverter_.resampleBuffer(**buffer);
      } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (isCancellation(error) || stop.stop_requested()) {
          failTokenStream(std::make_exception_ptr(platform::CancellationError()));
          return;
        }
        failTokenStream(error);
        const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error);
        logger_.error("Audio buffer processing error: " + wrapped.description());
        attemptErrorRecovery(wrapped);
        continue;
      }
      appendSamplesAndProcess(std::move(samples), stop);
    }
    if (stop.stop_requested()) return;
    flushRemaining(stop);
    logger_.info("Recognition task completed");
  } catch (...) {
    // Nothing may leave the thread; a failure here is one the steps above do not expect.
    logger_.error("Recognition task failed: " + platform::Error::messageOf(std::current_exception()));
  }
}

void SlidingWindowAsrManager::appendSamplesAndProcess(std::vector<float> samples, const std::stop_token& stop) {
  const int64_t chunk = config_.chunkSamples(), left = config_.leftContextSamples(), right = config_.rightContextSamples();
  {
    std::scoped_lock lock(mutex_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  }
  while (!stop.stop_requested()) {
    std::optional<Window> window;
    {
      std::scoped_lock lock(mutex_);
      const int64_t center = nextWindowCenterStart_;
      if (totalReceivedLocked() < center + chunk + right) return;
      window = sliceLocked(std::max<int64_t>(0, center - left), center + chunk + right, false);
      if (!window) return;
    }
    processWindow(*window, stop);
    std::scoped_lock lock(mutex_);
    if (generation_ != window->generation) continue;  // reset meanwhile: the new audio has its own schedule
    nextWindowCenterStart_ += chunk;
    trimLocked();
  }
}

void SlidingWindowAsrManager::flushRemaining(const std::stop_token& stop) {
  const int64_t chunk = config_.chunkSamples(), left = config_.leftContextSamples();
  while (!stop.stop_requested()) {
    std::optional<Window> window;
    int64_t take = 0;
    {
      std::scoped_lock lock(mutex_);
      const int64_t total = totalReceivedLocked();
      const int64_t center = nextWindowCenterStart_;
      if (center >= total) return;
      take = std::min(total - center, chunk);
      const int64_t centerEnd = center + take;
      const bool last = centerEnd >= total;
      int64_t start = std::max<int64_t>(0, center - left);
      // The last window reaches back so that it holds up to a centre and its left context.
      if (last) start = std::min(start, std::max<int64_t>(0, centerEnd - chunk - left));
      window = sliceLocked(start, centerEnd, last);
      if (!window) return;
    }
    processWindow(*window, stop);
    std::scoped_lock lock(mutex_);
    if (generation_ != window->generation) continue;
    nextWindowCenterStart_ += take;
    trimLocked();
  }
}

std::optional<SlidingWindowAsrManager::Window> SlidingWindowAsrManager::sliceLocked(int64_t start, int64_t end,
                                                                                   bool isLastChunk) const {
  const int64_t localStart = std::max<int64_t>(0, start - bufferStartIndex_);
  const int64_t localEnd = end - bufferStartIndex_;
  if (static_cast<int64_t>(sampleBuffer_.size()) < localEnd || localStart >= localEnd) return std::nullopt;
  Window window;
  window.startSample = start;
  window.samples.assign(sampleBuffer_.begin() + localStart, sampleBuffer_.begin() + localEnd);
  window.isLastChunk = isLastChunk;
  window.generation = generation_;
  return window;
}

void SlidingWindowAsrManager::trimLocked() {
  const int64_t keepFrom =
      std::max<int64_t>(0, nextWindowCenterStart_ - config_.leftContextSamples() - config_.chunkSamples());
  const int64_t drop = keepFrom - bufferStartIndex_;
  if (drop > 0 && static_cast<int64_t>(sampleBuffer_.size()) >= drop) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    bufferStartIndex_ += drop;
  }
}

// One window.

void SlidingWindowAsrManager::processWindow(const Window& window, const std::stop_token& stop) {
  WindowObserver observer;
  {
    std::scoped_lock lock(mutex_);
    observer = windowObserver_;
  }
  if (observer) {
    const WindowObservation observation{window.startSample, static_cast<int64_t>(window.samples.size()),
                                        window.isLastChunk};
    if (observer(observation, stop) == WindowAction::skip) return;
  }

  const auto began = std::chrono::steady_clock::now();
  std::optional<TdtDecoderState> state;
  std::shared_ptr<AsrManager> asr;
  std::vector<int64_t> history, historyFrames;
  {
    std::scoped_lock lock(mutex_);
    state = decoderState_;
    asr = asrManager_;
    history = accumulatedTokens_;
    historyFrames = accumulatedTokenTimestamps_;
  }
  if (!state) {
    failTokenStream(std::make_exception_ptr(SlidingWindowTokenStreamError::invalidNativeUpdate()));
    logger_.error("Decoder state not initialized");
    return;
  }
  if (!asr) {
    failTokenStream(std::make_exception_ptr(SlidingWindowTokenStreamError::invalidNativeUpdate()));
    return;
  }

  AsrManager::StreamingWindowResult decoded;
  try {
    // The decoder advances its state in place; only a successful window hands it back.
    TdtDecoderState working = TdtDecoderState::deepCopy(*state);
    decoded = asr->transcribeChunk(window.samples, working, history, historyFrames,
                                   window.startSample / kSamplesPerEncoderFrame, window.isLastChunk, config_.language,
                                   0, stop);
    state = std::move(working);
  } catch (...) {
    handleWindowError(std::current_exception(), stop);
    return;
  }
  const std::vector<int64_t> frames = applyGlobalFrameOffset(decoded.timestamps, window.startSample);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  const auto known = asr->droppingUnknownTokens(decoded.tokens, frames, decoded.confidences, {});
  ASRResult result;
  result.text = asr->convertTokensToText(known.tokenIds);
  result.confidence = asr->calculateConfidence(static_cast<int64_t>(known.tokenIds.size()), isBlank(result.text),
                                               known.confidences);
  result.duration = static_cast<double>(window.samples.size()) / static_cast<double>(asr->config().sampleRate);
  result.processingTime = elapsed;
  result.tokenTimings = asr->createTokenTimings(known.tokenIds, known.timestamps, known.confidences, {});

  int64_t totalReceived = 0, processed = 0;
  {
    std::scoped_lock lock(mutex_);
    if (generation_ != window.generation) return;
    decoderState_ = std::move(state);
    withdrawTokensLocked(decoded.droppedPreviousTokens);
    const size_t count = decoded.tokens.size();
    accumulatedTokens_.insert(accumulatedTokens_.end(), decoded.tokens.begin(), decoded.tokens.end());
    for (size_t i = 0; i < count; ++i) accumulatedTokenTimestamps_.push_back(i < frames.size() ? frames[i] : -1);
    int64_t largest = 0;
    for (const int64_t frame : frames) largest = std::max(largest, frame);
    lastProcessedFrame_ = std::max(lastProcessedFrame_, largest);
    ++segmentIndex_;
    processed = ++processedChunks_;
    totalReceived = totalReceivedLocked();
  }
  logger_.debug(fmt::format("Chunk {}: '{}', time: {:.3f}s)", processed, result.text, elapsed));

  const double receivedSeconds =
      static_cast<double>(totalReceived) / static_cast<double>(SlidingWindowAsrConfig::kSampleRate);
  const bool confirm = config_.minContextForConfirmation <= receivedSeconds &&
                       config_.confirmationThreshold <= static_cast<double>(result.confidence);
  updateTranscriptionState(result, result.text, confirm, totalReceived);

  SlidingWindowTranscriptionUpdate update;
  update.text = result.text;
  update.isConfirmed = confirm;
  update.confidence = result.confidence;
  update.timestamp = std::chrono::system_clock::now();
  update.tokenIds = decoded.tokens;
  update.tokenTimings = result.tokenTimings.value_or(std::vector<TokenTiming>{});
  publish(update);
}

std::vector<int64_t> SlidingWindowAsrManager::withdrawTokensLocked(int64_t count) {
  const auto held = static_cast<int64_t>(accumulatedTokens_.size());
  if (count <= 0 || count >= held) return {};
  std::vector<int64_t> withdrawn(accumulatedTokens_.end() - count, accumulatedTokens_.end());
  accumulatedTokens_.resize(static_cast<size_t>(held - count));
  const auto frames = static_cast<int64_t>(accumulatedTokenTimestamps_.size());
  accumulatedTokenTimestamps_.resize(static_cast<size_t>(frames - std::min(count, frames)));
  return withdrawn;
}

void SlidingWindowAsrManager::handleWindowError(std::exception_ptr error, const std::stop_token& stop) {
  if (isCancellation(error) || stop.stop_requested()) {
    failTokenStream(std::make_exception_ptr(platform::CancellationError()));
    return;
  }
  failTokenStream(error);
  const auto wrapped = SlidingWindowAsrError::modelProcessingFailed(error);
  int64_t failures = 0;
  {
    std::scoped_lock lock(mutex_);
    failures = ++failedWindowCount_;
    lastWindowError_ = wrapped;
  }
  logger_.error(fmt::format("Model processing error (window failure #{}): {}", failures, wrapped.description()));
  attemptErrorRecovery(wrapped);
}

void SlidingWindowAsrManager::updateTranscriptionState(const ASRResult& result, const std::string& text,
                                                       bool shouldConfirm, int64_t totalReceived) {
  const double context = static_cast<double>(totalReceived) / static_cast<double>(SlidingWindowAsrConfig::kSampleRate);
  const std::string confidence = platform::text::shortestFloat(result.confidence);
  if (shouldConfirm) {
    {
      std::scoped_lock lock(mutex_);
      if (!volatileTranscript_.empty()) confirmedTranscript_ = joined(confirmedTranscript_, volatileTranscript_);
      volatileTranscript_ = text;
    }
    logger_.debug(fmt::format("CONFIRMED ({}, {:.1f}s context): promoted to confirmed; new volatile '{}'", confidence,
                              context, text));
    return;
  }
  {
    std::scoped_lock lock(mutex_);
    volatileTranscript_ = joined(volatileTranscript_, text);
  }
  const std::string reason = context >= config_.minContextForConfirmation
                                 ? std::string("low confidence")
                                 : fmt::format("insufficient context ({:.1f}s)", context);
  logger_.debug(fmt::format("VOLATILE ({}): {} - updated volatile '{}'", confidence, reason, text));
}

void SlidingWindowAsrManager::publish(const SlidingWindowTranscriptionUpdate& update) {
  std::optional<platform::Channel<SlidingWindowTranscriptionUpdate>::Sender> updates;
  {
    std::scoped_lock lock(mutex_);
    updates = updateContinuation_;
  }
  if (updates) updates->send(update);
}

// Error recovery.

void SlidingWindowAsrManager::attemptErrorRecovery(const SlidingWindowAsrError& error) {
  logger_.warning("Attempting error recovery for: " + error.description());
  using Case = SlidingWindowAsrError::Case;
  switch (error.errorCase()) {
    case Case::streamAlreadyExists:
      logger_.error("Stream already exists - cannot recover automatically");
      return;
    case Case::audioBufferProcessingFailed:
      logger_.info("Recovering from audio buffer error");
      return;
    case Case::audioConversionFailed:
      logger_.info("Recovering from audio conversion error");
      return;
    case Case::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderForRecovery();
      return;
    case Case::invalidConfiguration:
      logger_.error("Configuration error cannot be recovered automatically");
      return;
    case Case::modelsNotLoaded:
      logger_.error("Models not loaded - cannot recover automatically");
      return;
    case Case::bufferOverflow:
      logger_.info("Buffer overflow handled automatically");
      return;
  }
}

void SlidingWindowAsrManager::attemptErrorRecovery(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SlidingWindowAsrError& known) {
    attemptErrorRecovery(known);
  } catch (...) {
    logger_.warning("Attempting error recovery for: " + platform::Error::messageOf(error));
    resetDecoderForRecovery();
  }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
  const std::shared_ptr<AsrManager> asr = asrManager();
  if (!asr) return;
  TdtDecoderState fresh(asr->decoderLayerCount());
  {
    std::scoped_lock lock(mutex_);
    decoderState_ = std::move(fresh);
  }
  logger_.info("Successfully reset decoder state during error recovery");
}

void SlidingWindowAsrManager::failTokenStream(std::exception_ptr) {
  std::scoped_lock lock(mutex_);
  tokenSubscriptionClosed_ = true;
}

std::shared_ptr<SlidingWindowAsrManager::Reader> SlidingWindowAsrManager::currentReader() const {
  std::scoped_lock lock(mutex_);
  return recognizerTask_;
}

// Accessors.

#define VELTO_LOCKED_GETTER(Type, name, expression) \
  Type SlidingWindowAsrManager::name() const {      \
    std::scoped_lock lock(mutex_);                  \
    return expression;                              \
  }

VELTO_LOCKED_GETTER(std::string, volatileTranscript, volatileTranscript_)
VELTO_LOCKED_GETTER(std::string, confirmedTranscript, confirmedTranscript_)
VELTO_LOCKED_GETTER(AudioSource, source, audioSource_)
VELTO_LOCKED_GETTER(bool, hasUpdateContinuation, updateContinuation_.has_value())
VELTO_LOCKED_GETTER(std::optional<platform::Uuid>, tokenSubscriberID, tokenSubscriberID_)
VELTO_LOCKED_GETTER(SlidingWindowTokenCursor, tokenCursor, tokenCursor_)
VELTO_LOCKED_GETTER(int64_t, publishedStableTokenCount, publishedStableTokenCount_)
VELTO_LOCKED_GETTER(bool, tokenSubscriptionClosed, tokenSubscriptionClosed_)
VELTO_LOCKED_GETTER(bool, hasAcceptedAudio, hasAcceptedAudio_)
VELTO_LOCKED_GETTER(bool, hasStartedStreaming, hasStartedStreaming_)
VELTO_LOCKED_GETTER(std::shared_ptr<AsrManager>, asrManager, asrManager_)
VELTO_LOCKED_GETTER(bool, hasRecognizerTask, recognizerTask_ != nullptr)
VELTO_LOCKED_GETTER(std::optional<TdtDecoderState>, decoderState, decoderState_)
VELTO_LOCKED_GETTER(int64_t, segmentIndex, segmentIndex_)
VELTO_LOCKED_GETTER(int64_t, lastProcessedFrame, lastProcessedFrame_)
VELTO_LOCKED_GETTER(std::vector<int64_t>, accumulatedTokens, accumulatedTokens_)
VELTO_LOCKED_GETTER(std::vector<int64_t>, accumulatedTokenTimestamps, accumulatedTokenTimestamps_)
VELTO_LOCKED_GETTER(std::optional<std::string>, lastWindowRenderedLastWord, lastWindowRenderedLastWord_)
VELTO_LOCKED_GETTER(std::vector<float>, sampleBuffer, sampleBuffer_)
VELTO_LOCKED_GETTER(int64_t, sampleBufferCount, static_cast<int64_t>(sampleBuffer_.size()))
VELTO_LOCKED_GETTER(int64_t, bufferStartIndex, bufferStartIndex_)
VELTO_LOCKED_GETTER(int64_t, nextWindowCenterStart, nextWindowCenterStart_)
VELTO_LOCKED_GETTER(std::optional<std::chrono::system_clock::time_point>, startTime, startTime_)
VELTO_LOCKED_GETTER(int64_t, processedChunks, processedChunks_)
VELTO_LOCKED_GETTER(int64_t, failedWindowCount, failedWindowCount_)
VELTO_LOCKED_GETTER(std::optional<SlidingWindowAsrError>, lastWindowError, lastWindowError_)

#undef VELTO_LOCKED_GETTER

}  // namespace tesselaudio
