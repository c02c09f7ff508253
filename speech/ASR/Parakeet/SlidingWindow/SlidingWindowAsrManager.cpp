/*
 * Runs streaming speech recognition over overlapping windows of audio. Callers push buffers into a
 * channel; one reader thread resamples them into a shared sample buffer and cuts windows of left
 * context, centre chunk and right context. Each window is decoded against a copy of the decoder
 * state and the token history so far, then folded into a confirmed and a volatile transcript,
 * published on the transcription-update stream, and sent as a revision to the single token
 * subscriber when there is one. Shared state sits behind mutex_, and channel sends, finishes and
 * fails that can run termination callbacks happen outside it. A reset bumps a generation counter
 * so that windows cut before it are dropped.
 */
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
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClasses.h"
#include "platform/text/Scalars.h"
#include "platform/text/Whitespace.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowDecoder.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"
#include "speech/Shared/ParakeetEncoderPrecision.h"

namespace tesselaudio {
namespace {

// Turns a stream sample index into an encoder frame offset by integer division; a window starting
// at sample 3840 starts at frame 3.
constexpr int64_t kSamplesPerEncoderFrame = 1280;

// A piece with this text is passed over when looking for the first real piece of a window.
constexpr std::string_view kUnknownPiece = "<unk>";

std::string seconds(double value) { return platform::text::shortestDouble(value); }

// Joins with a single space between non-empty parts, so an empty side adds no stray space.
std::string joined(const std::string& first, const std::string& second) {
  return SlidingWindowAsrManager::appendingVolatile(first, second);
}

// Decodes UTF-8 into scalars. If decoding fails it tries again on a repaired copy, and yields an
// empty string if that also fails.
std::u32string scalarsOf(std::string_view text) {
  if (auto scalars = platform::text::unicodeScalars(text)) return *scalars;
  return platform::text::unicodeScalars(platform::text::repairedUtf8(text)).value_or(std::u32string());
}

bool isPunctuationOrSymbol(char32_t c) { return platform::text::isPunctuation(c) || platform::text::isSymbol(c); }

// `text` lower-cased, without the characters at either end that `trimmed` picks.
template <typename Predicate>
std::string normalisedWord(std::string_view text, Predicate trimmed) {
  const std::u32string scalars = scalarsOf(platform::text::lowercased(text));
  const auto first = std::find_if_not(scalars.begin(), scalars.end(), trimmed);
  // The reverse search stops at `first`, so text made only of trimmed characters gives an empty
  // range rather than a crossed one. For example, "Hello," with punctuation trimmed gives "hello".
  const auto last = std::find_if_not(scalars.rbegin(), std::make_reverse_iterator(first), trimmed).base();
  return platform::text::utf8(std::u32string(first, last));
}

// The first run of characters up to a space, leading spaces skipped, and what follows it with
// its leading spaces skipped. Only " " counts as a space.
std::pair<std::string, std::string> splitFirstFragment(const std::string& text) {
  // Each index is clamped to the size, so npos never reaches substr. "  ab  cd ef" gives begin 2,
  // end 4, rest 6, so the result is {"ab", "cd ef"}. Text made only of spaces gives {"", ""}.
  const size_t begin = std::min(text.find_first_not_of(' '), text.size());
  const size_t end = std::min(text.find(' ', begin), text.size());
  const size_t rest = std::min(text.find_first_not_of(' ', end), text.size());
  return {text.substr(begin, end - begin), text.substr(rest)};
}

// The last non-empty piece of `text` split on " "; none when there is none.
std::optional<std::string> lastWordOf(const std::string& text) {
  // "a b  " has its last non-space at 2 and a space at 1, so begin is 2 and the result is "b".
  const size_t end = text.find_last_not_of(' ');
  if (end == std::string::npos) return std::nullopt;
  const size_t space = text.rfind(' ', end);
  const size_t begin = space == std::string::npos ? 0 : space + 1;
  return text.substr(begin, end + 1 - begin);
}

// Whether the core's word rule makes `piece` begin a word; asked one piece at a time.
bool isWordBoundaryPiece(const std::string& piece) {
  // The piece follows an empty first entry, so a found index can only point at this piece.
  return AsrManager::trailingWordStartIndex({std::string(), piece}).has_value();
}

// The index of the last word start of `kept` followed by `appended`, 0 when there is none or it
// is the first token. Scans back from the end, so only the last word's pieces are looked up.
int64_t trailingWordStart(const SlidingWindowDecoder& decoder, std::span<const int64_t> kept,
                          std::span<const int64_t> appended) {
  const auto keptCount = static_cast<int64_t>(kept.size());
  // Treats kept and appended as one sequence indexed from the end. With 5 kept and 3 appended, i
  // starts at 7, and i 6 reads appended[1]. An id with no piece counts as an empty piece.
  for (int64_t i = keptCount + static_cast<int64_t>(appended.size()); i-- > 0;) {
    const int64_t id = i < keptCount ? kept[static_cast<size_t>(i)] : appended[static_cast<size_t>(i - keptCount)];
    if (isWordBoundaryPiece(decoder.piece(id).value_or(std::string()))) return i;
  }
  return 0;
}

// Tells cancellation apart from other errors by rethrowing and catching by type. It expects a
// non-null pointer; every call site passes one from current_exception.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// One reader thread and a latch that any number of callers can wait on. The thread is joined
// when the last holder lets go, which is never the thread itself.
struct SlidingWindowAsrManager::Reader {
  // Guards only `done`; the condition variable waits on it.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // guarded by mutex
  std::jthread thread;

  // Setting and notifying under the lock means a waiter that checks `done` cannot miss the
  // wake-up.
  void markDone() {
    std::scoped_lock lock(mutex);
    done = true;
    ended.notify_all();
  }
  // The predicate covers spurious wake-ups and a `done` that was set before the wait began.
  void waitUntilDone() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done; });
  }
};

struct SlidingWindowAsrManager::Window {
  // An absolute index in the stream since the last reset, not an index into sampleBuffer_.
  int64_t startSample = 0;
  // A copy of the samples, so the window stays valid after the buffer is trimmed.
  std::vector<float> samples;
  bool isLastChunk = false;
  // generation_ at the time the window was cut; results are committed only while it still matches.
  uint64_t generation = 0;
};

// The manager must live in a shared_ptr because its stream termination callbacks hold it through
// weak_from_this.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::make(SlidingWindowAsrConfig config) {
  return std::shared_ptr<SlidingWindowAsrManager>(new SlidingWindowAsrManager(std::move(config)));
}

// Makes a fresh input channel. Its sender becomes inputBuilder_ for streamAudio, and its receiver
// becomes inputSequence_, which the reader thread drains.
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

// Finishing the input ends a blocked receive, and the stop request covers the rest. Waiting until
// the reader is done keeps the thread from touching members while they are destroyed.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  inputBuilder_.finish();
  if (recognizerTask_) {
    recognizerTask_->thread.request_stop();
    recognizerTask_->waitUntilDone();
  }
}

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          const std::optional<VocabularyRescorerConfig>& config,
                                                          const VocabularyBoostingSession::Thresholds& thresholds,
                                                          std::stop_token stop) {
  // The session is built outside the lock. Windows already in flight keep the session they copied.
  auto session = std::make_shared<const VocabularyBoostingSession>(vocabulary, ctcModels, config, thresholds,
                                                                   std::move(stop));
  {
    std::scoped_lock lock(mutex_);
    vocabularyBoosting_ = std::move(session);
  }
  const size_t terms = vocabulary.terms.size();
  // The flag in the log is true for more than 10 terms.
  logger_.info(fmt::format("Vocabulary boosting configured with {} terms (isLargeVocab: {})", terms, terms > 10));
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const ProgressHandler& progressHandler, std::stop_token stop) {
  logger_.info("Loading ASR models...");
  constexpr auto units = platform::MLComputeUnits::cpuAndNeuralEngine;
  // Fetches the v3 int8 models into `to` and loads them for CPU and Neural Engine. `stop` and the
  // progress handler pass through to both steps.
  const auto folder = AsrModels::download(to, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, units,
                                          progressHandler, stop);
  const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                           units, progressHandler, stop);
  loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
  logger_.info("Loading SlidingWindowAsrManager with provided models");
  // The core manager is built from this config and loaded before it is wrapped in the decoder, so
  // a decoder is installed only after loading succeeds.
  auto manager = std::make_shared<AsrManager>(config_.asrConfig(), std::nullopt);
  manager->loadModels(models);
  loadModels(std::make_shared<SlidingWindowDecoder>(std::move(manager)));
  logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::loadModels(std::shared_ptr<SlidingWindowDecoder> decoder) {
  std::shared_ptr<SlidingWindowDecoder> replaced;
  {
    std::scoped_lock lock(mutex_);
    // A window in flight keeps the decoder it copied; only later windows see the new one.
    replaced = std::exchange(asrManager_, std::move(decoder));
  }
  replaced.reset();  // may wait for its background work; outside the lock
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
  // Serialises starts so that two callers cannot both stop, replace and launch readers.
  std::scoped_lock start(startMutex_);
  // A bad config throws here, before any state changes.
  config_.validate();
  std::shared_ptr<SlidingWindowDecoder> asr;
  {
    std::scoped_lock lock(mutex_);
    asr = asrManager_;
  }
  if (!asr) throw ASRError::notInitialized();
  logger_.info(fmt::format("Starting sliding-window ASR engine for source: {}...", caseName(source)));
  // A start after an earlier one fails the current token subscriber, because its lineage does not
  // carry over to the new run.
  if (hasStartedStreaming()) {
    failTokenStream(std::make_exception_ptr(SlidingWindowTokenStreamError::unavailableJob()));
  }

  // One reader at a time reads the input: an earlier one is stopped and joined first.
  if (auto earlier = currentReader()) {
    earlier->thread.request_stop();
    earlier->waitUntilDone();
  }

  // Building the state outside the lock keeps the decoder call off mutex_.
  TdtDecoderState state(asr->decoderLayerCount());
  auto reader = std::make_shared<Reader>();
  std::shared_ptr<Reader> replaced;
  {
    std::scoped_lock lock(mutex_);
    // Clears the per-run decoding state only. The sample buffer, the window schedule, the
    // transcripts and processedChunks_ are left as they are; reset clears those.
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
    // The thread captures a raw pointer, not the shared_ptr, so it never holds its own Reader and
    // is never the last holder to join itself. It starts while mutex_ is held, so read blocks on
    // its first locked step until the lock is released.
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
    // Set even for an empty buffer. After this, tokenUpdates refuses any new subscriber.
    hasAcceptedAudio_ = true;
  }
  if (buffer) inputBuilder_.send(std::move(buffer));
}

// Each call replaces the earlier update stream. The counter tags the new stream so that only it
// can clear the stored sender later.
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

// A stale stream that terminates after a newer subscription finds a different counter and leaves
// the stored sender alone. `dropped` is declared before the lock, so it is destroyed after the
// lock is released.
void SlidingWindowAsrManager::clearUpdateContinuation(uint64_t subscription) {
  std::optional<platform::Channel<SlidingWindowTranscriptionUpdate>::Sender> dropped;
  std::scoped_lock lock(mutex_);
  if (updateSubscription_ == subscription) dropped = std::exchange(updateContinuation_, std::nullopt);
  // `dropped` has terminated already, so letting it go here runs no callback.
}

// Only one token subscriber is ever allowed. A second one gets multipleSubscribers; a subscriber
// after closing or after any audio gets unavailableJob.
SlidingWindowAsrManager::TokenStream SlidingWindowAsrManager::tokenUpdates() {
  auto [sender, receiver] = platform::Channel<SlidingWindowTokenUpdate>::make();
  std::optional<SlidingWindowTokenStreamError> refusal;
  platform::Uuid subscriber = platform::Uuid::random();
  {
    std::scoped_lock lock(mutex_);
    if (tokenSubscriberID_) {
      refusal = SlidingWindowTokenStreamError::multipleSubscribers();
    } else if (tokenSubscriptionClosed_ || hasAcceptedAudio_) {
      refusal = SlidingWindowTokenStreamError::unavailableJob();
    } else {
      tokenSubscriberID_ = subscriber;
      tokenContinuation_ = sender;
    }
  }
  if (refusal) {
    // The refused stream is failed outside the lock and returned, so the caller sees the error on
    // its first read.
    sender.fail(std::make_exception_ptr(*refusal));
    return std::move(receiver);
  }
  sender.onTermination([weak = weak_from_this(), subscriber] {
    if (auto self = weak.lock()) self->clearTokenSubscriber(subscriber);
  });
  return std::move(receiver);
}

void SlidingWindowAsrManager::clearTokenSubscriber(const platform::Uuid& subscriber) {
  std::optional<platform::Channel<SlidingWindowTokenUpdate>::Sender> dropped;
  std::scoped_lock lock(mutex_);
  // Leaves tokenSubscriberID_ set, so a later tokenUpdates call is refused as a second subscriber.
  if (tokenSubscriberID_ != subscriber) return;
  dropped = std::exchange(tokenContinuation_, std::nullopt);
  tokenSubscriptionClosed_ = true;
  // `dropped` has terminated already, so letting it go here runs no callback.
}

std::string SlidingWindowAsrManager::finish() {
  logger_.info("Finishing sliding-window ASR...");
  // Finishing the input makes the reader leave its loop and flush the remaining samples. Waiting
  // for it means the snapshot below includes every last window.
  inputBuilder_.finish();
  if (auto reader = currentReader()) reader->waitUntilDone();

  int64_t processed = 0, failed = 0;
  std::optional<SlidingWindowAsrError> lastError;
  std::vector<int64_t> tokens;
  std::shared_ptr<SlidingWindowDecoder> asr;
  std::string confirmed, volatileText;
  bool boosted = false;
  {
    std::scoped_lock lock(mutex_);
    boosted = vocabularyBoosting_ != nullptr;
    processed = processedChunks_;
    failed = failedWindowCount_;
    lastError = lastWindowError_;
    tokens = accumulatedTokens_;
    asr = asrManager_;
    confirmed = confirmedTranscript_;
    volatileText = volatileTranscript_;
  }
  // Throws only when no window succeeded and at least one failed. With no windows and no error it
  // returns the empty transcripts.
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
      // The transcripts carry the vocabulary's replacements; the raw tokens do not.
      (!boosted && !tokens.empty() && asr) ? asr->convertTokensToText(tokens) : joined(confirmed, volatileText);
  // This can throw invalidLineage after the text has been built, and then the text is not
  // returned.
  closeTokenStreamWithTerminalRevision();
  logger_.info(fmt::format("Final transcription: {} characters", platform::text::graphemeCount(text)));
  return text;
}

void SlidingWindowAsrManager::closeTokenStreamWithTerminalRevision() {
  std::optional<platform::Channel<SlidingWindowTokenUpdate>::Sender> continuation;
  bool refused = false;
  {
    std::scoped_lock lock(mutex_);
    if (tokenContinuation_) {
      // Works on a copy, so a cursor that refuses to finish leaves tokenCursor_ untouched. On
      // refusal the closed flag is set by failTokenStream instead.
      SlidingWindowTokenCursor cursor = tokenCursor_;
      try {
        SlidingWindowTokenUpdate terminal = cursor.finish();
        tokenCursor_ = cursor;
        tokenContinuation_->send(std::move(terminal));
        continuation = std::exchange(tokenContinuation_, std::nullopt);
      } catch (const SlidingWindowTokenStreamError&) {
        refused = true;
      }
    }
    if (!refused) tokenSubscriptionClosed_ = true;
  }
  if (refused) {
    const auto error = SlidingWindowTokenStreamError::invalidLineage();
    failTokenStream(std::make_exception_ptr(error));
    throw error;
  }
  // Finishing outside the lock lets the termination callback take mutex_.
  if (continuation) continuation->finish();  // its callback takes the lock
}

void SlidingWindowAsrManager::reset() {
  // A reset ends the token lineage, so a subscriber sees cancellation before any state is cleared.
  failTokenStream(std::make_exception_ptr(platform::CancellationError()));
  std::shared_ptr<SlidingWindowDecoder> asr;
  {
    std::scoped_lock lock(mutex_);
    asr = asrManager_;
  }
  std::optional<TdtDecoderState> fresh;
  // Without a loaded decoder the old decoder state is kept.
  if (asr) fresh.emplace(asr->decoderLayerCount());
  AudioSource source = AudioSource::microphone;
  {
    std::scoped_lock lock(mutex_);
    // Windows already cut carry the old generation, so their results are dropped and they do not
    // advance the schedule. Sample indices start again from zero.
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
    // The audio source, the token cursor and the started flag are kept; only the source is read
    // back for the log.
    source = audioSource_;
  }
  logger_.info(fmt::format("SlidingWindowAsrManager reset for source: {}", caseName(source)));
}

void SlidingWindowAsrManager::cancel() {
  // Order matters. The token stream is failed first, the input is finished so that a blocked
  // receive returns, and the reader is asked to stop. The update stream is finished through a copy
  // taken under the lock, and only then does the wait begin.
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
  // asrManager() yields the decoder's core manager, so cleanup runs on that. The decoder is then
  // dropped; `released` outlives the inner lock scope, so the release runs after the lock is let
  // go.
  if (const auto asr = asrManager()) {
    asr->cleanup();
    std::shared_ptr<SlidingWindowDecoder> released;
    {
      std::scoped_lock lock(mutex_);
      released = std::exchange(asrManager_, nullptr);
    }
  }
  logger_.info("SlidingWindowAsrManager resources cleaned up");
}

void SlidingWindowAsrManager::setWindowObserver(WindowObserver observer) {
  std::scoped_lock lock(mutex_);
  // Read once per window, so a change applies from the next window on.
  windowObserver_ = std::move(observer);
}

// Reader thread.

void SlidingWindowAsrManager::read(std::stop_token stop) {
  logger_.info("Recognition task started, waiting for audio...");
  try {
    while (true) {
      std::optional<Buffer> buffer;
      try {
        // A cancelled receive ends the thread without flushing.
        buffer = inputSequence_.receive(stop);
      } catch (const platform::CancellationError&) {
        return;
      }
      // No buffer means the input was finished: leave the loop and flush what remains.
      if (!buffer) break;
      if (stop.stop_requested()) return;
      std::vector<float> samples;
      try {
        // A failed conversion drops only this buffer. Cancellation or a stop request ends the
        // thread instead, and any other error fails the token stream and moves on to the next
        // buffer.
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
    // A stopped reader skips the flush, so samples still in the buffer are not decoded.
    if (stop.stop_requested()) return;
    flushRemaining(stop);
    logger_.info("Recognition task completed");
  } catch (...) {
    // Nothing may leave the thread; a failure here is one the steps above do not expect.
    logger_.error("Recognition task failed: " + platform::Error::messageOf(std::current_exception()));
  }
}

void SlidingWindowAsrManager::appendSamplesAndProcess(std::vector<float> samples, const std::stop_token& stop) {
  // A full window needs its right context. With chunk 16000, left 32000 and right 8000, a centre
  // at 48000 gives the window [16000, 72000), and it waits until 72000 samples have arrived.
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
    // Decoding runs without the lock, so streamAudio and the getters are not held up.
    processWindow(*window, stop);
    std::scoped_lock lock(mutex_);
    // After a reset, `continue` checks again against the new schedule, which starts from 0.
    if (generation_ != window->generation) continue;  // reset meanwhile: the new audio has its own schedule
    // The schedule moves on even when the window was skipped by the observer or failed, so no
    // window is tried twice.
    nextWindowCenterStart_ += chunk;
    trimLocked();
  }
}

// Drains what is left after the input ends. Centres take up to one chunk each, and these windows
// have no right context.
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
      // Example: with total 100000, centre 96000, chunk 16000 and left 32000, take is 4000 and
      // this is the last window. Its start moves from 64000 back to 52000, giving [52000, 100000).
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
  // A start that has already been trimmed is clamped to the buffer's first sample. There is no
  // window when the end has not yet arrived or the range is empty.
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

// Keeps left context plus one chunk before the next centre, which is exactly how far the last
// flush window reaches back. With centre 96000, left 32000 and chunk 16000, samples before 48000
// are dropped.
void SlidingWindowAsrManager::trimLocked() {
  const int64_t keepFrom =
      std::max<int64_t>(0, nextWindowCenterStart_ - config_.leftContextSamples() - config_.chunkSamples());
  const int64_t drop = keepFrom - bufferStartIndex_;
  // Nothing is dropped when the buffer holds fewer samples than the drop.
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
    // A skipped window changes no state and publishes nothing.
    if (observer(observation, stop) == WindowAction::skip) return;
  }

  const auto began = std::chrono::steady_clock::now();
  std::optional<TdtDecoderState> state;
  std::shared_ptr<SlidingWindowDecoder> asr;
  std::shared_ptr<const VocabularyBoostingSession> boosting;
  std::vector<int64_t> history, historyFrames;
  int64_t stableTokenFloor = 0;
  {
    std::scoped_lock lock(mutex_);
    // Snapshots are taken under one lock, so the decoder sees a consistent state and history while
    // decoding runs unlocked.
    state = decoderState_;
    asr = asrManager_;
    boosting = vocabularyBoosting_;
    history = accumulatedTokens_;
    historyFrames = accumulatedTokenTimestamps_;
    // The decoder must not take back what a subscriber was told is final.
    if (tokenContinuation_) stableTokenFloor = publishedStableTokenCount_;
  }
  if (!state) {
    // Either check failing ends the token lineage, since there is nothing to revise from.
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
                                   stableTokenFloor, stop);
    state = std::move(working);
  } catch (...) {
    handleWindowError(std::current_exception(), stop);
    return;
  }

  // The decoder may take back the history's last word to decode it again with more context.
  const auto previousCount = static_cast<int64_t>(history.size());
  const int64_t withdrawn = decoded.droppedPreviousTokens;
  // A take-back counts only when it leaves some history. With 10 history tokens and 3 withdrawn, 7
  // are kept and withdrawnText renders the last 3. withdrawTokensLocked uses the same rule.
  const bool takesBack = withdrawn > 0 && withdrawn < previousCount;
  const int64_t keptCount = takesBack ? previousCount - withdrawn : previousCount;
  const std::string withdrawnText =
      takesBack ? asr->convertTokensToText({history.begin() + keptCount, history.end()}) : std::string();

  // Frames become stream-wide. A window starting at sample 6400 adds 5 to each frame.
  const std::vector<int64_t> frames = applyGlobalFrameOffset(decoded.timestamps, window.startSample);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // Unknown tokens are left out of the text, confidence and timings only. The history below still
  // receives every decoded token.
  const auto known = asr->droppingUnknownTokens(decoded.tokens, frames, decoded.confidences);
  ASRResult result;
  result.text = asr->convertTokensToText(known.tokenIds);
  result.confidence = asr->calculateConfidence(static_cast<int64_t>(known.tokenIds.size()),
                                               platform::text::trimWhitespaceAndNewlines(result.text).empty(),
                                               known.confidences);
  result.duration = static_cast<double>(window.samples.size()) / static_cast<double>(asr->sampleRate());
  result.processingTime = elapsed;
  result.tokenTimings = asr->createTokenTimings(known.tokenIds, known.timestamps, known.confidences);
  // The text before rescoring, used for mid-word matching and for the last rendered word.
  const std::string rawText = result.text;
  Rescored rescored;
  try {
    // A rescoring failure is handled as a window failure, and nothing is committed, not even the
    // decoder state.
    rescored = rescoreWindow(boosting.get(), result, window, stop);
  } catch (...) {
    handleWindowError(std::current_exception(), stop);
    return;
  }
  const std::string& windowText = rescored.text;
  const std::vector<RescoringResult>& applied = rescored.applied;
  result.text = windowText;
  if (boosting) {
    result.ctcDetectedTerms = rescored.detected;
    std::vector<std::string> appliedTerms;
    for (const RescoringResult& replacement : applied) {
      if (replacement.replacementWord) appliedTerms.push_back(*replacement.replacementWord);
    }
    if (!appliedTerms.empty()) result.ctcAppliedTerms = std::move(appliedTerms);
    if (!applied.empty()) result.ctcReplacements = applied;
  }

  const std::span<const int64_t> kept(history.data(), static_cast<size_t>(keptCount));
  // Set only when the window starts inside the kept history's last word.
  const std::optional<std::string> previousRawWord = midWordPreviousWord(*asr, kept, decoded.tokens);

  int64_t totalReceived = 0, processed = 0;
  bool confirm = false;
  bool hasTokenStream = false;
  std::string transcriptLine;
  {
    std::scoped_lock lock(mutex_);
    // A reset during decoding drops the whole result.
    if (generation_ != window.generation) return;
    decoderState_ = std::move(state);
    withdrawTokensLocked(withdrawn);
    // Tokens are withdrawn before text, and both happen before the new tokens are appended.
    if (!withdrawnText.empty()) takeBackTextLocked(withdrawnText);
    const size_t count = decoded.tokens.size();
    accumulatedTokens_.insert(accumulatedTokens_.end(), decoded.tokens.begin(), decoded.tokens.end());
    // A token with no frame gets -1, so the two histories stay the same length.
    for (size_t i = 0; i < count; ++i) accumulatedTokenTimestamps_.push_back(i < frames.size() ? frames[i] : -1);
    int64_t largest = 0;
    for (const int64_t frame : frames) largest = std::max(largest, frame);
    lastProcessedFrame_ = std::max(lastProcessedFrame_, largest);
    ++segmentIndex_;
    processed = ++processedChunks_;
    totalReceived = totalReceivedLocked();

    const double receivedSeconds =
        static_cast<double>(totalReceived) / static_cast<double>(SlidingWindowAsrConfig::kSampleRate);
    // Confirmation needs both enough audio and enough confidence. With 3 s received, a 2 s minimum
    // and a confidence of 0.9 against a threshold of 0.8, the window is confirmed.
    confirm = config_.minContextForConfirmation <= receivedSeconds &&
              config_.confirmationThreshold <= static_cast<double>(result.confidence);
    const std::string text =
        previousRawWord ? joinMidWordWindowLocked(windowText, rawText, *previousRawWord) : windowText;
    transcriptLine = updateTranscriptionStateLocked(result, text, confirm, totalReceived);
    // Remembered so that a later take-back can also remove the word as it was rendered.
    lastWindowRenderedLastWord_ = renderedLastWord(rawText, windowText, applied);
    hasTokenStream = tokenContinuation_.has_value();
  }
  logger_.debug(fmt::format("Chunk {}: '{}', time: {:.3f}s)", processed, rawText, elapsed));
  logger_.debug(transcriptLine);

  SlidingWindowTranscriptionUpdate update;
  // Carries this window's own text, not the text with the mid-word join applied.
  update.text = windowText;
  update.isConfirmed = confirm;
  update.confidence = result.confidence;
  update.timestamp = std::chrono::system_clock::now();
  update.tokenIds = decoded.tokens;
  update.tokenTimings = result.tokenTimings.value_or(std::vector<TokenTiming>{});
  update.ctcDetectedTerms = result.ctcDetectedTerms;
  update.ctcAppliedTerms = result.ctcAppliedTerms;
  update.ctcReplacements = result.ctcReplacements;
  // Without a token subscriber only the update stream is told.
  if (!hasTokenStream) {
    publish(update);
    return;
  }
  try {
    publishTokenRevision({kept, previousCount, decoded.tokens, frames, decoded.confidences, window.startSample,
                          static_cast<int64_t>(window.samples.size()), confirm});
  } catch (...) {
    // The window stays in the transcripts and the history; its update is not published.
    handleWindowError(std::current_exception(), stop);
    return;
  }
  publish(update);
}

SlidingWindowAsrManager::Rescored SlidingWindowAsrManager::rescoreWindow(const VocabularyBoostingSession* boosting,
                                                                        const ASRResult& result, const Window& window,
                                                                        const std::stop_token& stop) {
  // Without a session the text passes through unchanged and detected terms stay absent. With a
  // session that gives no output, detected terms become an empty list.
  if (!boosting) return {result.text, {}, std::nullopt};
  // The timings count from the stream's first sample, the spotter from the window's: move them
  // onto the window's audio, by the whole frames the decoder's offset added.
  const double offset = static_cast<double>(window.startSample / kSamplesPerEncoderFrame * kSamplesPerEncoderFrame) /
                        static_cast<double>(SlidingWindowAsrConfig::kSampleRate);
  std::vector<TokenTiming> timings = result.tokenTimings.value_or(std::vector<TokenTiming>{});
  for (TokenTiming& timing : timings) {
    timing.startTime -= offset;
    timing.endTime -= offset;
  }
  const auto output = boosting->rescore(result.text, timings, window.samples, stop);
  if (!output) return {result.text, {}, std::vector<std::string>{}};
  Rescored rescored{output->text, {}, output->detectedTerms};
  for (const RescoringResult& replacement : output->replacements) {
    // Only replacements marked to apply are kept.
    if (replacement.shouldReplace) rescored.applied.push_back(replacement);
  }
  return rescored;
}

std::optional<std::string> SlidingWindowAsrManager::midWordPreviousWord(const SlidingWindowDecoder& decoder,
                                                                        std::span<const int64_t> kept,
                                                                        const std::vector<int64_t>& tokenIds) {
  if (kept.empty()) return std::nullopt;
  std::optional<std::string> first;
  // The first piece with real text decides whether the window starts a new word.
  for (const int64_t id : tokenIds) {
    std::optional<std::string> piece = decoder.piece(id);
    if (piece && !piece->empty() && *piece != kUnknownPiece) {
      first = std::move(piece);
      break;
    }
  }
  // A leading word-start marker or a space means the window begins a new word, so there is nothing
  // to join.
  if (!first || first->starts_with("\u2581") || first->starts_with(' ')) return std::nullopt;
  const std::vector<int64_t> keptTokens(kept.begin(), kept.end());
  // The kept tokens after the decoder's stable count are rendered as the word that was cut off.
  const int64_t wordStart = decoder.stableStreamingTokenCount(keptTokens);
  return decoder.convertTokensToText({keptTokens.begin() + wordStart, keptTokens.end()});
}

int64_t SlidingWindowAsrManager::publishTokenRevision(const WindowRevision& revision) {
  std::shared_ptr<SlidingWindowDecoder> asr;
  {
    std::scoped_lock lock(mutex_);
    asr = asrManager_;
  }
  if (!asr) throw SlidingWindowTokenStreamError::invalidNativeUpdate();
  std::vector<TokenTiming> timings = asr->createTokenTimings(revision.tokenIds, revision.frames, revision.confidences);
  // The timings must match the ids one to one, or the revision is refused with
  // invalidNativeUpdate.
  bool matches = timings.size() == revision.tokenIds.size();
  for (size_t i = 0; matches && i < timings.size(); ++i) matches = timings[i].tokenId == revision.tokenIds[i];
  if (!matches) throw SlidingWindowTokenStreamError::invalidNativeUpdate();

  const int64_t wordStart = trailingWordStart(*asr, revision.keptTokens, revision.tokenIds);
  const int64_t start = revision.windowStartSample;
  const int64_t end = start + revision.windowSampleCount;

  std::scoped_lock lock(mutex_);
  // The stable count never goes down, so tokens a subscriber was told are final stay final.
  const int64_t stable = std::max(wordStart, publishedStableTokenCount_);
  if (tokenContinuation_) {
    // The schedule has not moved yet, so this is still this window's centre. The centre range is
    // capped at the window's end for the shorter flush windows.
    const int64_t center = nextWindowCenterStart_;
    // A revise that throws leaves tokenCursor_ as it was, because it works on a copy.
    SlidingWindowTokenCursor cursor = tokenCursor_;
    SlidingWindowTokenUpdate update = cursor.revise(
        revision.previousTokenCount, static_cast<int64_t>(revision.keptTokens.size()), stable, {start, end},
        {center, std::min(center + config_.chunkSamples(), end)}, std::move(timings), revision.isConfirmed);
    tokenCursor_ = cursor;
    tokenContinuation_->send(std::move(update));
  }
  // Recorded even without a subscriber.
  publishedStableTokenCount_ = stable;
  return stable;
}

std::vector<int64_t> SlidingWindowAsrManager::withdrawTokensLocked(int64_t count) {
  const auto held = static_cast<int64_t>(accumulatedTokens_.size());
  // Withdraws nothing when the count is zero or below, or when it would empty the history. The
  // timestamps shrink by the same count, clamped to their own size.
  if (count <= 0 || count >= held) return {};
  std::vector<int64_t> withdrawn(accumulatedTokens_.end() - count, accumulatedTokens_.end());
  accumulatedTokens_.resize(static_cast<size_t>(held - count));
  const auto frames = static_cast<int64_t>(accumulatedTokenTimestamps_.size());
  accumulatedTokenTimestamps_.resize(static_cast<size_t>(frames - std::min(count, frames)));
  return withdrawn;
}

void SlidingWindowAsrManager::handleWindowError(std::exception_ptr error, const std::stop_token& stop) {
  // Cancellation is neither counted nor recovered from; it only ends the token lineage.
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
    // Kept so that finish can throw it when no window succeeded.
    lastWindowError_ = wrapped;
  }
  logger_.error(fmt::format("Model processing error (window failure #{}): {}", failures, wrapped.description()));
  // A model-processing error resets the decoder state, so the next window decodes from a blank
  // state.
  attemptErrorRecovery(wrapped);
}

void SlidingWindowAsrManager::takeBackTextLocked(const std::string& withdrawnText) {
  // The raw withdrawn text is tried first, then the word as the previous window rendered it.
  std::vector<std::string> candidates = {withdrawnText};
  if (lastWindowRenderedLastWord_) candidates.push_back(*lastWindowRenderedLastWord_);
  Transcripts taken =
      takingBack({std::move(volatileTranscript_), std::move(confirmedTranscript_)}, candidates);
  volatileTranscript_ = std::move(taken.volatileTranscript);
  confirmedTranscript_ = std::move(taken.confirmedTranscript);
}

SlidingWindowAsrManager::Transcripts SlidingWindowAsrManager::takingBack(Transcripts transcripts,
                                                                         const std::vector<std::string>& candidates) {
  // Removes the candidate only as the whole transcript or as its last space-separated part. For
  // example, volatile "the quick bro" with candidate "bro" becomes "the quick".
  const auto takeFrom = [](std::string& transcript, const std::string& candidate) {
    if (transcript == candidate) {
      transcript.clear();
      return true;
    }
    if (transcript.ends_with(" " + candidate)) {
      transcript.resize(transcript.size() - candidate.size() - 1);
      return true;
    }
    return false;
  };
  for (const std::string& candidate : candidates) {
    // Volatile is tried before confirmed for each candidate, and at most one removal happens.
    if (takeFrom(transcripts.volatileTranscript, candidate) || takeFrom(transcripts.confirmedTranscript, candidate)) {
      break;
    }
  }
  return transcripts;
}

std::string SlidingWindowAsrManager::joinMidWordWindowLocked(const std::string& windowText,
                                                             const std::string& rawWindowText,
                                                             const std::string& previousRawWord) {
  // The join targets the volatile transcript unless it is empty. If both transcripts are empty,
  // the window text stays whole.
  std::string& target = volatileTranscript_.empty() ? confirmedTranscript_ : volatileTranscript_;
  if (target.empty()) return windowText;
  MidWordJoin join = joiningMidWordStart(target, windowText, rawWindowText, previousRawWord);
  target = std::move(join.previous);
  return std::move(join.rest);
}

// Returns a log line, not the transcript.
std::string SlidingWindowAsrManager::updateTranscriptionStateLocked(const ASRResult& result, const std::string& text,
                                                                    bool shouldConfirm, int64_t totalReceived) {
  const double context = static_cast<double>(totalReceived) / static_cast<double>(SlidingWindowAsrConfig::kSampleRate);
  const std::string confidence = platform::text::shortestFloat(result.confidence);
  if (shouldConfirm) {
    // On confirmation the earlier volatile text moves into confirmed, and this window becomes the
    // new volatile text.
    if (!volatileTranscript_.empty()) confirmedTranscript_ = joined(confirmedTranscript_, volatileTranscript_);
    volatileTranscript_ = text;
    return fmt::format("CONFIRMED ({}, {:.1f}s context): promoted to confirmed; new volatile '{}'", confidence,
                       context, text);
  }
  volatileTranscript_ = joined(volatileTranscript_, text);
  const std::string reason = context >= config_.minContextForConfirmation
                                 ? std::string("low confidence")
                                 : fmt::format("insufficient context ({:.1f}s)", context);
  return fmt::format("VOLATILE ({}): {} - updated volatile '{}'", confidence, reason, text);
}

// Takes the vector by value and shifts it in place; an offset of zero returns it untouched.
std::vector<int64_t> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int64_t> to,
                                                                     int64_t windowStartSample) {
  const int64_t offset = windowStartSample / kSamplesPerEncoderFrame;
  if (offset == 0) return to;
  for (auto& frame : to) frame += offset;
  return to;
}

SlidingWindowAsrManager::MidWordJoin SlidingWindowAsrManager::joiningMidWordStart(const std::string& previous,
                                                                                  const std::string& windowText,
                                                                                  const std::string& rawWindowText,
                                                                                  const std::string& previousRawWord) {
  const auto [fragment, rest] = splitFirstFragment(windowText);
  // No join happens when the window has no first fragment or when rescoring changed that fragment.
  if (fragment.empty() || splitFirstFragment(rawWindowText).first != fragment) return {previous, windowText};
  const std::u32string scalars = scalarsOf(fragment);
  // A fragment that starts with punctuation is glued on whole. Otherwise, if the transcript's last
  // word differs from the raw previous word, only the part from the first punctuation or symbol is
  // glued on. For "wn," that is ",", and a fragment with no punctuation adds nothing.
  const auto wordEnd = std::find_if(scalars.begin(), scalars.end(), isPunctuationOrSymbol);
  std::string kept = fragment;
  if (wordEnd != scalars.begin()) {
    const std::string lastWord = lastWordOf(previous).value_or(std::string());
    if (normalisedWord(lastWord, isPunctuationOrSymbol) != normalisedWord(previousRawWord, isPunctuationOrSymbol)) {
      // The previous word was rendered otherwise (a vocabulary term): glue on only the punctuation.
      kept = platform::text::utf8(std::u32string(wordEnd, scalars.end()));
    }
  }
  // Example: previous "the quick bro", window and raw text "wn fox", previous raw word "bro". The
  // result is {"the quick brown", "fox"}.
  return {previous + kept, rest};
}

std::string SlidingWindowAsrManager::appendingVolatile(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + " " + second;
}

std::optional<std::string> SlidingWindowAsrManager::renderedLastWord(const std::string& rawText,
                                                                     const std::string& renderedText,
                                                                     const std::vector<RescoringResult>& replacements) {
  // No raw words means nothing to remember.
  const std::optional<std::string> rawLast = lastWordOf(rawText);
  if (!rawLast) return std::nullopt;
  const auto isEdge = [](char32_t c) { return platform::text::isPunctuation(c) || platform::text::isWhiteSpace(c); };
  const std::string rawCore = normalisedWord(*rawLast, isEdge);
  // The newest applied replacement of the raw last word wins, compared lower-cased with
  // punctuation and whitespace trimmed. A match with no replacement text falls back to the
  // rendered text's last word.
  for (auto replacement = replacements.rbegin(); replacement != replacements.rend(); ++replacement) {
    if (!replacement->shouldReplace || normalisedWord(replacement->originalWord, isEdge) != rawCore) continue;
    if (replacement->replacementWord && !replacement->replacementWord->empty()) return replacement->replacementWord;
    break;
  }
  return lastWordOf(renderedText);
}

void SlidingWindowAsrManager::publish(const SlidingWindowTranscriptionUpdate& update) {
  std::optional<platform::Channel<SlidingWindowTranscriptionUpdate>::Sender> updates;
  {
    std::scoped_lock lock(mutex_);
    // The sender is copied under the lock and used outside it, so a send that ends the stream can
    // take the lock in its callback.
    updates = updateContinuation_;
  }
  if (updates) updates->send(update);
}

// Error recovery.

void SlidingWindowAsrManager::attemptErrorRecovery(const SlidingWindowAsrError& error) {
  logger_.warning("Attempting error recovery for: " + error.description());
  using Case = SlidingWindowAsrError::Case;
  // Only a model-processing error changes state, by resetting the decoder; every other case just
  // logs.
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
    // Errors of another type always reset the decoder state.
    std::rethrow_exception(error);
  } catch (const SlidingWindowAsrError& known) {
    attemptErrorRecovery(known);
  } catch (...) {
    logger_.warning("Attempting error recovery for: " + platform::Error::messageOf(error));
    resetDecoderForRecovery();
  }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
  std::shared_ptr<SlidingWindowDecoder> asr;
  {
    std::scoped_lock lock(mutex_);
    asr = asrManager_;
  }
  // Without a decoder there is no layer count, so the state is left as it is.
  if (!asr) return;
  TdtDecoderState fresh(asr->decoderLayerCount());
  {
    std::scoped_lock lock(mutex_);
    decoderState_ = std::move(fresh);
  }
  logger_.info("Successfully reset decoder state during error recovery");
}

void SlidingWindowAsrManager::failTokenStream(std::exception_ptr error) {
  std::optional<platform::Channel<SlidingWindowTokenUpdate>::Sender> continuation;
  {
    std::scoped_lock lock(mutex_);
    // Marks the subscription closed even when there is no subscriber, so any later tokenUpdates
    // call is refused.
    tokenSubscriptionClosed_ = true;
    continuation = std::exchange(tokenContinuation_, std::nullopt);
  }
  if (continuation) continuation->fail(std::move(error));  // its callback takes the lock
}

// A snapshot lets callers wait on the reader without holding mutex_.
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

// Each accessor takes the lock and returns a copy. asrManager yields the decoder's core manager,
// or null when no decoder is loaded.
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
VELTO_LOCKED_GETTER(std::shared_ptr<AsrManager>, asrManager, asrManager_ ? asrManager_->asrManager() : nullptr)
VELTO_LOCKED_GETTER(bool, hasTokenContinuation, tokenContinuation_.has_value())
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
VELTO_LOCKED_GETTER(std::shared_ptr<const VocabularyBoostingSession>, vocabularyBoosting, vocabularyBoosting_)

#undef VELTO_LOCKED_GETTER

}  // namespace tesselaudio
