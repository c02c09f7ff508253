#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys/Channel.h"
#include "platform/sys/Uuid.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/RescoringResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorerConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenCursor.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenUpdate.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioSource.h"
#include "speech/Shared/Download/DownloadProgress.h"

namespace platform {
class PcmBuffer;
}

namespace tesselaudio {

class AsrManager;
class SlidingWindowDecoder;
struct ASRResult;

// Live transcription of one audio source with the Parakeet TDT recogniser over overlapping
// windows of at most 15 s: each window holds left context, a centre of chunkSeconds and right
// context, and the next window's centre starts where this one's ended. A window is decoded once
// its right context has arrived, continuing the decoder state and token history of the window
// before; finish() decodes what is left. Each decoded window updates a confirmed and a volatile
// transcript and is published on the update stream. One subscriber may follow the token list
// itself on the token stream, as a validated chain of revisions ending in a terminal one.
//
// Made as a std::shared_ptr and safe from any thread. streamAudio() only queues the buffer; one
// reader thread converts buffers to 16 kHz mono and decodes the windows one at a time, in order.
// No lock is held while a model runs or a stream's callback is called, so getters, reset(),
// cancel() and the streams go through while a window is decoded.
//
//   auto recogniser = SlidingWindowAsrManager::make();
//   recogniser->loadModels(std::nullopt);  // or loadModels(models) with a set already loaded
//   auto updates = recogniser->transcriptionUpdates();
//   recogniser->startStreaming(AudioSource::microphone);
//   for (auto& buffer : buffers) recogniser->streamAudio(buffer);
//   std::string text = recogniser->finish();
//   recogniser->cleanup();
//
// Samples are addressed from the first one the reader appended after construction or the last
// reset(); the buffer holds [bufferStartIndex, bufferStartIndex + its size).
class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
 public:
  using Buffer = std::shared_ptr<const platform::PcmBuffer>;
  using UpdateStream = platform::Channel<SlidingWindowTranscriptionUpdate>::Receiver;
  using TokenStream = platform::Channel<SlidingWindowTokenUpdate>::Receiver;

  // A window as the reader hands it to decoding: absolute first sample, sample count, and whether
  // it is the stream's last.
  struct WindowObservation {
    int64_t startSample = 0;
    int64_t sampleCount = 0;
    bool isLastChunk = false;

    bool operator==(const WindowObservation&) const = default;
  };
  enum class WindowAction { decode, skip };
  // Library-internal hook for tests and benchmarks: called on the reader thread before each
  // window with no lock held; skip leaves the window undecoded while the schedule moves on. It
  // may block, and should then return once `stop` is requested.
  using WindowObserver = std::function<WindowAction(const WindowObservation&, std::stop_token stop)>;

  // A manager without models. Logs "Initialized SlidingWindowAsrManager with config: chunk=11.0s
  // left=2.0s right=2.0s".
  static std::shared_ptr<SlidingWindowAsrManager> make(
      SlidingWindowAsrConfig config = SlidingWindowAsrConfig::default_());
  // Stops and joins the reader; queued audio is dropped.
  ~SlidingWindowAsrManager();

  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  // Rescores every window decoded from now on against `vocabulary`, spotted in the window's audio
  // with `ctcModels`; replaces an earlier vocabulary. Logs "Vocabulary boosting configured with N
  // terms (isLargeVocab: true|false)", large meaning more than 10 terms.
  // Throws what VocabularyBoostingSession's constructor throws; the earlier vocabulary stays then.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorerConfig>& config,
                                   const VocabularyBoostingSession::Thresholds& thresholds,
                                   std::stop_token stop = {});

  // Fetches the v3 model set (int8 encoder, CPU and Neural Engine) into `to` (the default cache
  // folder when none) when files are missing, loads it and installs it as loadModels(models) does.
  // Throws the errors of AsrModels::download and AsrModels::load unchanged, and
  // platform::CancellationError.
  void loadModels(const std::optional<std::filesystem::path>& to, const ProgressHandler& progressHandler = {},
                  std::stop_token stop = {});
  // Replaces the Parakeet recogniser with a new one over `models`. Never throws.
  void loadModels(const AsrModels& models);
  // Library-internal: decodes the windows with `decoder` in place of a Parakeet recogniser of its
  // own (tests script decoders this way). Never throws.
  void loadModels(std::shared_ptr<SlidingWindowDecoder> decoder);

  // Starts a reader for `source` with a fresh decoder state and token job; the sample buffer,
  // window position, transcripts and processedChunks stay. A reader already running is stopped
  // and joined first, so only one ever reads the input.
  // Throws SlidingWindowAsrError::invalidConfiguration (config().validate()) or
  // ASRError::notInitialized without models; nothing has changed then.
  void startStreaming(AudioSource source = AudioSource::microphone);

  // Queues `buffer` (any PCM format) without waiting. Buffers queue without bound and in order; a
  // buffer after finish() or cancel(), and a null one, is dropped.
  void streamAudio(Buffer buffer);

  // A new update stream, which from now on receives one update per decoded window; a stream read
  // earlier receives no more. Dropping the stream (or the manager finishing it) forgets it.
  UpdateStream transcriptionUpdates();

  // The token stream: one revision per decoded window, then the terminal revision at finish(). A
  // manager admits one subscriber in its lifetime, before its first audio buffer. Otherwise the
  // stream ends at once with SlidingWindowTokenStreamError::multipleSubscribers (a subscriber was
  // registered before) or unavailableJob (audio was accepted or the subscription was closed).
  // The stream ends with an error when a window or the lineage fails, with CancellationError at
  // cancel() and reset(), and with unavailableJob at a second startStreaming(). Dropping it closes
  // the subscription.
  TokenStream tokenUpdates();

  // Closes the input, waits while the reader decodes what is left, and returns the final text:
  // the accumulated tokens' text, or with vocabulary boosting (or without tokens) the confirmed
  // and volatile transcripts joined by a space.
  // The update stream stays open; the token stream receives its terminal revision and ends.
  // Throws the last window's SlidingWindowAsrError::modelProcessingFailed when windows failed and
  // none succeeded, and SlidingWindowTokenStreamError::invalidLineage when the terminal revision
  // is refused; the token stream ends with that error.
  std::string finish();

  // Starts over between utterances: empties the transcripts, counters, sample buffer and window
  // position, gives the decoder a fresh state and an empty history. Models, streams, the reader
  // and the token job stay; audio queued before the reset is appended after it. A window being
  // decoded meanwhile is discarded. Never throws.
  void reset();

  // Closes the input, stops the reader, finishes the update stream and waits for the reader.
  void cancel();
  // cancel(), then releases the Parakeet recogniser.
  void cleanup();

  void setWindowObserver(WindowObserver observer);

  // Library-internal: logs and acts on a failure as the reader does after a dropped buffer or a
  // failed window. A model failure (or an error of another type) gives the decoder a fresh state.
  void attemptErrorRecovery(const SlidingWindowAsrError& error);
  void attemptErrorRecovery(std::exception_ptr error);

  // One window's new tokens as the token stream publishes them: "<unk>" included, frames global.
  struct WindowRevision {
    // The list's tokens kept from earlier windows (its first retained count).
    std::span<const int64_t> keptTokens;
    // The list's length before the window, tokens taken back included.
    int64_t previousTokenCount = 0;
    std::vector<int64_t> tokenIds;
    std::vector<int64_t> frames;
    std::vector<float> confidences;
    int64_t windowStartSample = 0;
    int64_t windowSampleCount = 0;
    bool isConfirmed = false;
  };
  // Library-internal (window decoding, benchmarks): publishes `revision` on the token stream and
  // sets publishedStableTokenCount to its stable count, which it returns; with the stream gone
  // meanwhile it only sets the count. Only the pieces of the list's last word are looked up.
  // Throws SlidingWindowTokenStreamError::invalidNativeUpdate when the decoder's timings do not
  // match the tokens one for one, or without a decoder, and invalidLineage when the revision does
  // not continue the last one; nothing changes then.
  int64_t publishTokenRevision(const WindowRevision& revision);

  // Window frames moved onto the stream's frame line: + windowStartSample / 1,280.
  static std::vector<int64_t> applyGlobalFrameOffset(std::vector<int64_t> to, int64_t windowStartSample);
  struct MidWordJoin {
    std::string previous;
    std::string rest;

    bool operator==(const MidWordJoin&) const = default;
  };
  // Glues the window text's first fragment (up to its first space) onto `previous` and returns the
  // rest. Nothing is glued when the fragment is empty or rescoring changed it (it differs from the
  // raw text's); when previous's last word is not `previousRawWord` as decoded (compared without
  // case and outer punctuation or symbols), only the fragment's trailing punctuation is glued.
  static MidWordJoin joiningMidWordStart(const std::string& previous, const std::string& windowText,
                                         const std::string& rawWindowText, const std::string& previousRawWord);
  struct Transcripts {
    std::string volatileTranscript;
    std::string confirmedTranscript;

    bool operator==(const Transcripts&) const = default;
  };
  // The transcripts with the first candidate that one of them ends with (as its whole text or
  // after a space) taken off; the volatile transcript is tried before the confirmed one.
  static Transcripts takingBack(Transcripts transcripts, const std::vector<std::string>& candidates);
  // The two texts with empty ones left out, joined by one space.
  static std::string appendingVolatile(const std::string& first, const std::string& second);
  // The window's last word as the transcript shows it: the whole replacement when an applied one
  // replaced the raw last word, else the rendered text's last word; none for an empty raw text.
  static std::optional<std::string> renderedLastWord(const std::string& rawText, const std::string& renderedText,
                                                     const std::vector<RescoringResult>& replacements);

  // State, read under the lock (copies).
  const AppLogger& logger() const { return logger_; }
  const AudioConverter& audioConverter() const { return audioConverter_; }
  const SlidingWindowAsrConfig& config() const { return config_; }
  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;
  bool hasUpdateContinuation() const;
  bool hasTokenContinuation() const;
  std::optional<platform::Uuid> tokenSubscriberID() const;
  SlidingWindowTokenCursor tokenCursor() const;
  int64_t publishedStableTokenCount() const;
  bool tokenSubscriptionClosed() const;
  bool hasAcceptedAudio() const;
  bool hasStartedStreaming() const;
  std::shared_ptr<AsrManager> asrManager() const;
  bool hasRecognizerTask() const;
  // A copy sharing the state's arrays.
  std::optional<TdtDecoderState> decoderState() const;
  int64_t segmentIndex() const;
  int64_t lastProcessedFrame() const;
  std::vector<int64_t> accumulatedTokens() const;
  std::vector<int64_t> accumulatedTokenTimestamps() const;
  std::optional<std::string> lastWindowRenderedLastWord() const;
  std::vector<float> sampleBuffer() const;
  int64_t sampleBufferCount() const;
  int64_t bufferStartIndex() const;
  int64_t nextWindowCenterStart() const;
  std::optional<std::chrono::system_clock::time_point> startTime() const;
  int64_t processedChunks() const;
  int64_t failedWindowCount() const;
  std::optional<SlidingWindowAsrError> lastWindowError() const;
  std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting() const;

 private:
  struct Reader;
  struct Window;

  explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config);
  SlidingWindowAsrManager(SlidingWindowAsrConfig config,
                          std::pair<platform::Channel<Buffer>::Sender, platform::Channel<Buffer>::Receiver> input);

  // The reader thread's body and its steps.
  void read(std::stop_token stop);
  void appendSamplesAndProcess(std::vector<float> samples, const std::stop_token& stop);
  void flushRemaining(const std::stop_token& stop);
  // The samples [start, end) of the buffer; none when they are not all there.
  // REQUIRES: mutex_ held.
  std::optional<Window> sliceLocked(int64_t start, int64_t end, bool isLastChunk) const;
  // Drops the samples before the start of the window just decoded. REQUIRES: mutex_ held.
  void trimLocked();
  int64_t totalReceivedLocked() const { return bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size()); }

  // Decoding one window and its bookkeeping.
  void processWindow(const Window& window, const std::stop_token& stop);
  // Removes the last `count` tokens of the history, which the decoder took back to decode them
  // again, and returns them; nothing unless 0 < count < the history's length.
  // REQUIRES: mutex_ held.
  std::vector<int64_t> withdrawTokensLocked(int64_t count);
  // Takes the text of withdrawn tokens off the end of the volatile, else the confirmed transcript.
  // REQUIRES: mutex_ held.
  void takeBackTextLocked(const std::string& withdrawnText);
  // Glues the window's first fragment onto the transcript shown last and returns the rest.
  // REQUIRES: mutex_ held.
  std::string joinMidWordWindowLocked(const std::string& windowText, const std::string& rawWindowText,
                                      const std::string& previousRawWord);
  // The previous raw word to join the window onto when the window starts inside a word: the text
  // of the kept tokens from their last word start on. None when nothing is kept or the window's
  // first known piece begins a word.
  static std::optional<std::string> midWordPreviousWord(const SlidingWindowDecoder& decoder,
                                                        std::span<const int64_t> kept,
                                                        const std::vector<int64_t>& tokenIds);
  void handleWindowError(std::exception_ptr error, const std::stop_token& stop);
  // The window's text, replacements and heard terms after rescoring `result` against the window's
  // audio; the raw text and no vocabulary fields without boosting.
  struct Rescored {
    std::string text;
    std::vector<RescoringResult> applied;
    std::optional<std::vector<std::string>> detected;
  };
  static Rescored rescoreWindow(const VocabularyBoostingSession* boosting, const ASRResult& result,
                                const Window& window, const std::stop_token& stop);
  // Updates the transcripts and returns the line to log once the lock is released.
  // REQUIRES: mutex_ held.
  std::string updateTranscriptionStateLocked(const ASRResult& result, const std::string& text, bool shouldConfirm,
                                             int64_t totalReceived);
  void publish(const SlidingWindowTranscriptionUpdate& update);

  void resetDecoderForRecovery();

  // Ends the token stream, when one is open, with `error` and closes the subscription.
  void failTokenStream(std::exception_ptr error);
  // Yields the terminal revision on the token stream, when one is open, and ends it; closes the
  // subscription. Throws SlidingWindowTokenStreamError::invalidLineage, ending the stream with
  // it, when the cursor refuses the terminal revision.
  void closeTokenStreamWithTerminalRevision();
  // Forgets the token stream whose consumer left or that ended, when `subscriber` registered it.
  void clearTokenSubscriber(const platform::Uuid& subscriber);
  void clearUpdateContinuation(uint64_t subscription);
  std::shared_ptr<Reader> currentReader() const;

  // Constant after construction.
  const AppLogger logger_{"SlidingWindowASR"};
  const AudioConverter audioConverter_;
  const SlidingWindowAsrConfig config_;
  const platform::Channel<Buffer>::Sender inputBuilder_;
  // Read by the one running reader only.
  platform::Channel<Buffer>::Receiver inputSequence_;

  // Serialises startStreaming() so that two starts cannot both leave a reader running.
  std::mutex startMutex_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<platform::Channel<SlidingWindowTranscriptionUpdate>::Sender> updateContinuation_;
  uint64_t updateSubscription_ = 0;
  std::optional<platform::Channel<SlidingWindowTokenUpdate>::Sender> tokenContinuation_;
  std::optional<platform::Uuid> tokenSubscriberID_;
  SlidingWindowTokenCursor tokenCursor_;
  int64_t publishedStableTokenCount_ = 0;
  bool tokenSubscriptionClosed_ = false;
  bool hasAcceptedAudio_ = false;
  bool hasStartedStreaming_ = false;
  // Reaches the Parakeet recogniser; null until models are installed.
  std::shared_ptr<SlidingWindowDecoder> asrManager_;
  std::shared_ptr<Reader> recognizerTask_;
  AudioSource audioSource_ = AudioSource::microphone;
  std::optional<TdtDecoderState> decoderState_;
  int64_t segmentIndex_ = 0;
  int64_t lastProcessedFrame_ = 0;
  std::vector<int64_t> accumulatedTokens_;
  std::vector<int64_t> accumulatedTokenTimestamps_;
  std::optional<std::string> lastWindowRenderedLastWord_;
  std::vector<float> sampleBuffer_;
  int64_t bufferStartIndex_ = 0;
  int64_t nextWindowCenterStart_ = 0;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  std::optional<std::chrono::system_clock::time_point> startTime_;
  int64_t processedChunks_ = 0;
  int64_t failedWindowCount_ = 0;
  std::optional<SlidingWindowAsrError> lastWindowError_;
  std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
  // Bumped by reset(), so that a window decoded across a reset is discarded.
  uint64_t generation_ = 0;
  WindowObserver windowObserver_;
};

}  // namespace tesselaudio
