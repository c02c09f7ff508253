#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/RescoringResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorerConfig.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "speech/ASR/Parakeet/TokenTiming.h"
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"
#include "speech/ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "speech/ASR/Parakeet/Unified/UnifiedShared.h"
#include "speech/ASR/Parakeet/Unified/UnifiedStreamingWindower.h"
#include "speech/ASR/Parakeet/WordTiming.h"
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

// Live transcription with a unified model set: a full-context encoder runs again and again on a
// window sliding over the stream (leftFrames of history, chunkFrames of new audio, rightFrames of
// look-ahead), and one greedy RNN-T decoder, whose state carries over, decodes only the frames of
// each window not decoded before. So every encoder frame is decoded exactly once, in order, and
// the windows need no merging. Only the last window span of audio (and what is not planned yet)
// is retained.
//
// Safe from any thread. Loading, processing passes, reset() and cleanup() run one at a time;
// appendAudio() and the getters take only a short lock on the buffers, so a producer never waits
// for a window being encoded. The partial callback runs on the processing thread with no buffer
// lock held (it may call getPartialTranscript()).
//
//   StreamingUnifiedAsrManager asr(std::nullopt, config, UnifiedEncoderPrecision::int8);
//   asr.loadModels(stop);
//   for (auto& buffer : buffers) { asr.appendAudio(*buffer); asr.processBufferedAudio(stop); }
//   std::string text = asr.finish(stop);
//
// Model folder: <prefix>_encoder_streaming_<L>_<C>_<R>_int8.mlmodelc (".mlmodelc" for fp16),
// <prefix>_decoder.mlmodelc, <prefix>_joint_decision_single_step.mlmodelc and vocab.json. Encoder:
// "mel" float32 [1, 128, windowSamples ÷ 160 + 1], "mel_length" int32 [1] (and "prompt_id" int32
// [1] for the multilingual family) → "encoder" float32 [1, H, T], "encoder_length" [1].
class StreamingUnifiedAsrManager : public StreamingAsrManager {
 public:
  // Hooks for tests. Runs on the processing thread with only the processing lock held.
  struct DecodingObserver {
    // Before a planned window is processed.
    std::function<void(const UnifiedStreamingWindower::Plan& plan)> windowPlanned;
  };

  // No models. A configuration of none gives compute units cpuAndNeuralEngine with low-precision
  // accumulation allowed.
  StreamingUnifiedAsrManager(std::optional<platform::MLModelConfiguration> configuration, UnifiedConfig config,
                             UnifiedEncoderPrecision encoderPrecision);
  ~StreamingUnifiedAsrManager() override;
  StreamingUnifiedAsrManager(const StreamingUnifiedAsrManager&) = delete;
  StreamingUnifiedAsrManager& operator=(const StreamingUnifiedAsrManager&) = delete;

  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  platform::MLModelConfiguration mlConfiguration() const;

  std::shared_ptr<const platform::MLModel> encoder() const;
  std::shared_ptr<const Tokenizer> tokenizer() const;
  // int32 [1] holding the family's prompt id; null for the English family or before loading.
  std::shared_ptr<const platform::MLMultiArray> promptIdArray() const;
  // The planning state (a copy).
  UnifiedStreamingWindower windower() const;
  // The retained tail of the stream: its size and the global index of its first sample.
  std::int64_t retainedSampleCount() const;
  std::int64_t samplesGlobalStart() const;
  std::size_t pendingTokenTimingsCapacity() const;

  void setDecodingObserver(DecodingObserver observer);
  // Drops the oldest `count` retained samples (at most all of them), so that a test can leave a
  // planned window without its audio.
  void dropRetainedSamples(std::int64_t count);

  // "<family display name> (<latency>ms)", e.g. "Parakeet Unified 0.6B (2080ms)".
  std::string displayName() const override;

  // loadModels(to, configuration, progressHandler, stop) with the default folder, the stored
  // configuration and no progress handler.
  void loadModels(std::stop_token stopToken) override;
  // Fetches the family's repository into `to` (default: the models root) when files of the
  // streaming set are missing and loads the model folder through model delivery (which keeps the
  // cache for a bundle without model.onnx). A given configuration replaces the stored one first.
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const std::optional<platform::MLModelConfiguration>& configuration,
                  const ProgressHandler& progressHandler, std::stop_token stopToken);
  // Loads encoder, decoder, joint, vocabulary, prompt id, decoder and mel front end from a folder
  // that holds them; each is kept the moment it is made, so a failure leaves the earlier ones. An
  // int8 encoder's load failure is logged at error level before it is thrown on.
  void loadModels(const std::filesystem::path& from);

  // Converts `buffer` to 16 kHz mono and appends it. Throws the conversion error, and then nothing
  // is appended. Works before loading too.
  void appendAudio(const platform::PcmBuffer& buffer) override;
  // Decodes every window the audio so far completes. Throws ASRError::notInitialized before
  // loading; ASRError::processingFailed for a window whose audio is no longer retained or whose
  // encoder output is missing or malformed; decoder errors as they are. A failed window is not
  // planned again and its frames are not decoded again.
  void processBufferedAudio(std::stop_token stopToken) override;
  // Decodes the rest of the stream, the look-ahead frames included, and returns the transcript.
  // Later calls plan nothing until reset(). Throws as processBufferedAudio().
  std::string finish(std::stop_token stopToken) override;
  // A new, empty stream from global sample 0 with a reset decoder (its error is thrown after the
  // buffers are cleared). Models, vocabulary, prompt id and callback stay.
  void reset(std::stop_token stopToken) override;
  // reset() (a failure is ignored), then drops the models, decoder, mel front end and vocabulary.
  void cleanup(std::stop_token stopToken) noexcept override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  // The text so far, trimmed of spaces and tabs (line breaks stay).
  std::string getPartialTranscript() const override;

  // Corrects custom-vocabulary terms from now on: the text since the last commit is kept as token
  // timings with its audio, and once 15 s of that audio has gathered (or the stream finishes) it is
  // cut before its last word, rescored against the audio with the session's CTC model and
  // committed. The text so far is committed as it is; earlier audio is never rescored. A `config`
  // of none is the inverse-text-normalising preset. Throws the session's errors, and then the
  // earlier state, session included, stays. Blocks while a processing pass runs.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorerConfig>& config,
                                   const VocabularyBoostingSession::Thresholds& thresholds);
  // The replacements rescoring applied, not taken yet; taking them empties the list.
  std::vector<RescoringResult> consumeVocabularyReplacements();
  // The audio retained for rescoring.
  std::int64_t vocabAudioCount() const;

  // The token timings not taken yet; taking them empties the list (its capacity stays).
  std::vector<TokenTiming> consumeTokenTimings();
  // As consumeTokenTimings(), made into word timings.
  std::vector<WordTiming> consumeWordTimings();

 private:
  void requireModels(bool withTokenizer) const;
  void runPasses(bool isFinal, const std::stop_token& stopToken);
  void processWindow(const UnifiedStreamingWindower::Plan& plan, const std::stop_token& stopToken);
  void trimSamples();
  void maybeRescoreSegment(bool force);
  // REQUIRES: mutex_ held.
  void dropVocabAudio(std::int64_t count);
  // How many of `timings` the next segment takes; none when no word boundary allows a cut.
  static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
  // The timings that start at or after `segmentStartSeconds`, shifted to start there.
  static std::vector<TokenTiming> segmentLocalTimings(std::span<const TokenTiming> timings,
                                                      double segmentStartSeconds);
  void resetLocked();
  // REQUIRES: mutex_ held.
  std::string currentTranscript() const;

  // Constant after construction.
  const AppLogger logger_;
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;
  const AudioConverter audioConverter_;

  // Serialises loading, processing passes, reset and cleanup; taken before mutex_.
  mutable std::mutex processingMutex_;
  // Guarded by processingMutex_.
  unified::LoadedModels models_;
  std::shared_ptr<platform::MLMultiArray> promptIdArray_;
  UnifiedStreamingWindower windower_;
  DecodingObserver observer_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  platform::MLModelConfiguration mlConfiguration_;
  std::vector<float> samples_;          // samples_[0] is global sample samplesGlobalStart_
  std::int64_t samplesGlobalStart_ = 0;
  std::string transcriptCache_;
  std::vector<TokenTiming> pendingTokenTimings_;
  PartialTranscriptCallback partialCallback_;
  // Rescoring state: none of it is used until a session is configured.
  std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
  std::string rescoredTranscript_;           // committed text since boosting was configured
  std::vector<TokenTiming> vocabTimings_;    // pending text, seconds from the stream's start
  std::vector<float> vocabAudio_;            // vocabAudio_[0] is global sample vocabAudioGlobalStart_
  std::int64_t vocabAudioGlobalStart_ = 0;
  std::vector<RescoringResult> pendingVocabReplacements_;
};

}  // namespace tesselaudio
