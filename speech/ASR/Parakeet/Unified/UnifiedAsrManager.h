#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorerConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/DecodedToken.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "speech/ASR/Parakeet/TokenTiming.h"
#include "speech/ASR/Parakeet/Unified/UnifiedBatchLayout.h"
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"
#include "speech/ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "speech/ASR/Parakeet/Unified/UnifiedShared.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
class MLMultiArray;
class PcmBuffer;
}  // namespace platform

namespace tesselaudio {

class Tokenizer;

// Transcribes whole recordings with a unified model set: the audio is cut into 15 s windows that
// share 2 s, each window is encoded once and decoded from a fresh decoder state, and the windows'
// tokens are merged at their seams into text, token timings and a result. As a streaming engine
// it only collects audio while it arrives and transcribes the collection in finish().
//
// Safe from any thread. Loading, transcriptions, finish(), reset() and cleanup() run one at a
// time; appendAudio() and the getters go through while a transcription runs. The partial
// callback runs on the thread of finish() without the engine's lock held.
//
//   UnifiedAsrManager asr(std::nullopt, UnifiedConfig(), UnifiedEncoderPrecision::int8);
//   asr.loadModels(stop);
//   ASRResult result = asr.transcribeDetailed(samples, stop);
//
// Model folder (<base>/<repository folder>): <prefix>_encoder_int8.mlmodelc (or _encoder.mlmodelc
// for fp16), <prefix>_decoder.mlmodelc, <prefix>_joint_decision_single_step.mlmodelc and
// vocab.json. Encoder: "mel" float32 [1, 128, 1501], "mel_length" int32 [1], and "prompt_id"
// int32 [1] for the multilingual family → "encoder" float32 [1, H, T], "encoder_length" [1].
class UnifiedAsrManager : public StreamingAsrManager {
 public:
  struct TranscriptionWithTimings {
    std::string text;
    std::vector<TokenTiming> tokenTimings;

    bool operator==(const TranscriptionWithTimings&) const = default;
  };

  // Hooks into a transcription that tests use to watch it; each may be empty. Both run on the
  // transcribing thread with the engine's processing lock held (appendAudio() still goes through).
  struct DecodingObserver {
    // Before a window [chunkStart, chunkEnd) of the input is encoded.
    std::function<void(std::int64_t chunkStart, std::int64_t chunkEnd)> windowStarted;
    // Before a window's tokens are merged into those of the windows before it.
    std::function<void(const std::optional<ChunkProcessor::SeamWindows>& seam)> merging;
  };

  // No models. A configuration of none gives compute units cpuAndNeuralEngine with low-precision
  // accumulation allowed (kept for callers; the CPU executor runs every model).
  UnifiedAsrManager(std::optional<platform::MLModelConfiguration> configuration, UnifiedConfig config,
                    UnifiedEncoderPrecision encoderPrecision);
  ~UnifiedAsrManager() override;
  UnifiedAsrManager(const UnifiedAsrManager&) = delete;
  UnifiedAsrManager& operator=(const UnifiedAsrManager&) = delete;

  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  const UnifiedBatchLayout& layout() const { return layout_; }
  // The encoder's compute configuration.
  platform::MLModelConfiguration mlConfiguration() const;
  void setMlConfiguration(platform::MLModelConfiguration configuration);

  // The loaded parts; null before loading and after cleanup().
  std::shared_ptr<const platform::MLModel> encoder() const;
  std::shared_ptr<const platform::MLModel> decoder() const;
  std::shared_ptr<const platform::MLModel> jointDecision() const;
  std::shared_ptr<const Tokenizer> tokenizer() const;
  bool hasRnntDecoder() const;
  bool hasMelExtractor() const;
  // int32 [1] holding the family's prompt id; null for the English family or before loading.
  std::shared_ptr<const platform::MLMultiArray> promptIdArray() const;
  // The audio collected for finish() (a copy).
  std::vector<float> bufferedSamples() const;

  void setDecodingObserver(DecodingObserver observer);

  // "<family display name> (offline 15s batch)".
  std::string displayName() const override;

  // loadModels(to, configuration, progressHandler, stop) with the default folder, the stored
  // configuration and no progress handler.
  void loadModels(std::stop_token stopToken) override;
  // Fetches the family's repository into `to` (default: the models root) when files of the
  // offline set are missing ("offline", or "offline-fp16" for the fp16 encoder) and loads the
  // model folder through model delivery, which purges and fetches once more when the load fails
  // for a reason other than a cache-preserving one. A given configuration replaces the stored one
  // first. Throws the download errors of model delivery, the load errors below, or
  // platform::CancellationError.
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const std::optional<platform::MLModelConfiguration>& configuration,
                  const ProgressHandler& progressHandler, std::stop_token stopToken);
  // Loads encoder, decoder and joint (those two on the CPU only), the vocabulary, the prompt id,
  // the decoder and the mel front end from a folder that holds them. Each is kept the moment
  // it is made, so a failure leaves the earlier ones. Throws UnsupportedModelFormatError for a
  // bundle without model.onnx, platform::MLModelError for any other model that does not load (an
  // int8 encoder's failure is logged at error level first), or the Tokenizer's errors.
  void loadModels(const std::filesystem::path& from);

  // From now on every transcription is rescored for the vocabulary's terms against its audio with
  // the session's CTC model. A `config` of none is the inverse-text-normalising preset. Throws the
  // session's errors, and then the earlier session stays.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorerConfig>& config,
                                   const VocabularyBoostingSession::Thresholds& thresholds);
  bool hasVocabularyBoosting() const;

  // `result` with the rescoring's text, its detected terms (also when none), and the replacements
  // it applied with their words (each none when empty); every other field as it was.
  static ASRResult applying(const VocabularyRescorer::RescoreOutput& output, ASRResult result);

  // The text of `samples` (16 kHz mono), rescored when a vocabulary session is configured. Throws ASRError::notInitialized before loading,
  // ASRError::processingFailed for a missing or malformed model output, prediction errors, or
  // platform::CancellationError (checked before each window). Nothing partial is returned.
  std::string transcribe(const std::vector<float>& samples, std::stop_token stopToken = {});
  // As transcribe(), of `buffer` converted to 16 kHz mono first (its conversion error is thrown).
  std::string transcribe(const platform::PcmBuffer& buffer, std::stop_token stopToken = {});
  // Text (rescored, see applying()), confidence of the plain text (0.1 for no text, 0.5 without tokens, else the tokens' mean probability held
  // to [0.1, 1]), duration, processing time and token timings. Throws as transcribe().
  ASRResult transcribeDetailed(const std::vector<float>& samples, std::stop_token stopToken = {});
  // Text (rescored) and the token timings as decoded. Throws as transcribe().
  TranscriptionWithTimings transcribeWithTimings(const std::vector<float>& samples, std::stop_token stopToken = {});

  // Converts `buffer` and appends the samples; decodes nothing. Throws the conversion error, and
  // then nothing is appended.
  void appendAudio(const platform::PcmBuffer& buffer) override;
  // Returns at once: nothing is decoded while audio arrives.
  void processBufferedAudio(std::stop_token stopToken) override;
  // Transcribes the collected audio, removes exactly those samples from the collection (audio
  // appended meanwhile stays for the next finish()), keeps the text for getPartialTranscript(),
  // calls the partial callback once with it and returns it. Throws as transcribe(); then the
  // collection, the kept text and the callback are untouched.
  std::string finish(std::stop_token stopToken) override;
  // Empties the collected audio and the kept text, then resets the decoder when loaded (its error
  // is thrown).
  void reset(std::stop_token stopToken) override;
  // reset() (a failure is ignored), then drops the models, decoder, mel front end and vocabulary,
  // and logs. The configuration, prompt id array and callback stay.
  void cleanup(std::stop_token stopToken) noexcept override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  // The text of the last finish(); empty before it.
  std::string getPartialTranscript() const override;

  // Timings of the tokens whose id the vocabulary holds (others are skipped), each starting at timestamp ×
  // secondsPerFrame and lasting one frame, "▁" made a space. An entry whose end passes the next
  // one's start ends at that start (never before its own); with `clipDuration` the last entry's
  // end is cut back to it (never before its own start).
  static std::vector<TokenTiming> tokenTimings(const std::vector<DecodedToken>& from, double secondsPerFrame,
                                               const std::map<std::int64_t, std::string>& vocabulary,
                                               std::optional<double> clipDuration);

 private:
  struct Transcription;

  // Steps of the transcriptions. REQUIRES: processingMutex_ held.
  Transcription transcribeLocked(const std::vector<float>& samples, std::stop_token stopToken);
  std::optional<VocabularyRescorer::RescoreOutput> rescoreIfConfigured(const Transcription& transcription,
                                                                       const std::vector<float>& samples,
                                                                       std::stop_token stopToken) const;
  std::vector<DecodedToken> decodedTokens(const std::vector<float>& samples, const Tokenizer& tokenizer,
                                          std::stop_token stopToken);
  std::vector<DecodedToken> transcribeWindow(const std::vector<float>& samples, std::int64_t chunkStart,
                                             std::int64_t chunkEnd, const std::stop_token& stopToken);
  void resetLocked();

  // Constant after construction.
  const AppLogger logger_;
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;
  const UnifiedBatchLayout layout_;
  const AudioConverter audioConverter_;

  // Serialises loading, transcriptions, finish, reset and cleanup; taken before mutex_.
  mutable std::mutex processingMutex_;
  // Guarded by processingMutex_.
  unified::LoadedModels models_;
  std::shared_ptr<platform::MLMultiArray> promptIdArray_;
  std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
  DecodingObserver observer_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  platform::MLModelConfiguration mlConfiguration_;
  std::vector<float> bufferedSamples_;
  std::string lastTranscript_;
  PartialTranscriptCallback partialCallback_;
};

}  // namespace tesselaudio
