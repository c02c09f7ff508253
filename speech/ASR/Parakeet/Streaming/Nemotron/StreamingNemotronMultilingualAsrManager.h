#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLPredictionOptions.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.h"
#include "speech/ASR/Parakeet/TokenTiming.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
class MLMultiArray;
class MLState;
}  // namespace platform

namespace tesselaudio {

class NemotronMultilingualTokenizer;

// The streaming recogniser of the multilingual Nemotron model: 16 kHz audio is cut into chunks of
// config().chunkSamples(), each chunk's mel goes through the cache-aware encoder with the current
// language prompt id and then through greedy RNN-T decoding; the model may emit language-tag tokens
// that name the language it hears. Hold it in a std::shared_ptr.
//
//   auto recogniser = std::make_shared<StreamingNemotronMultilingualAsrManager>();
//   recogniser->loadModels(folder);       // or, for several streams on one model set:
//                                         // recogniser->loadFromShared(Manager::preloadShared(folder));
//   recogniser->setLanguage("pt-BR");     // prompt id of the language; seeds the tag when the
//   recogniser->setForcedPrefix(true);    // forced prefix is on and models are loaded
//
// A model folder holds "metadata.json", "tokenizer.json", the encoder and any of the step models
// below, each as "<stem>.mlmodelc" or as a package "<stem>.mlpackage" (compiled on first use and
// kept beside it as "<stem>.mlmodelc"):
//
//   encoder                  cache-aware encoder with a prompt id input (required)
//   decoder, joint           the bare prediction and joint networks
//   decoder_joint_argmax     fused step returning the best token     } at most one of the three is
//   decoder_joint_noencproj  fused step on a projected encoder frame } loaded, in this order of
//   decoder_joint            fused step returning logits             } priority
//   joint_noencproj_batched  joint over K projected frames (speculative-blank decoding)
//
// Safe from any thread: the state sits behind one mutex, which is never held while a model
// predicts or a callback runs, so other calls may go through while the forced prefix is seeded.
class StreamingNemotronMultilingualAsrManager {
 public:
  using PartialCallback = std::function<void(const std::string&)>;

  // Everything the recogniser holds, with its value on creation.
  struct State {
    std::optional<NemotronMelExtractor> melExtractor;
    std::optional<NemotronMelExtractor> prefetchMelExtractor;
    std::shared_ptr<const platform::MLModel> encoder;
    std::shared_ptr<const platform::MLModel> decoder;
    std::shared_ptr<const platform::MLModel> joint;
    std::shared_ptr<const platform::MLModel> decoderJoint;
    std::shared_ptr<const platform::MLModel> decoderJointArgmax;
    std::shared_ptr<const platform::MLModel> decoderJointNoEncProj;
    std::shared_ptr<const platform::MLModel> jointNoEncProjBatched;
    std::int64_t jointNoEncProjBatchedK = 8;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    NemotronMultilingualStreamingConfig config;

    bool appendTerminalPunctuation = false;
    std::vector<float> audioBuffer;
    std::int64_t audioBufferOffset = 0;
    std::vector<std::int64_t> accumulatedTokenIds;
    std::vector<CustomVocabularyTerm> vocabularyTerms;
    std::optional<std::filesystem::path> modelDirectory;
    std::vector<TokenTiming> accumulatedTokenTimings;
    std::int64_t absoluteFrameBase = 0;
    std::vector<TokenTiming> lastFinishTokenTimings;
    std::optional<std::string> firstDetectedLanguage;

    std::shared_ptr<platform::MLMultiArray> cacheChannel;
    std::shared_ptr<platform::MLMultiArray> cacheTime;
    std::shared_ptr<platform::MLMultiArray> cacheLen;
    std::shared_ptr<platform::MLState> encoderState;
    std::shared_ptr<platform::MLMultiArray> melCache;
    std::shared_ptr<platform::MLMultiArray> prefetchedMel;
    std::optional<platform::MLPredictionOptions> encoderPredictionOptions;
    std::optional<platform::MLPredictionOptions> decoderPredictionOptions;
    std::optional<platform::MLPredictionOptions> jointPredictionOptions;
    std::optional<platform::MLPredictionOptions> decoderJointPredictionOptions;
    std::optional<platform::MLPredictionOptions> decoderJointArgmaxPredictionOptions;
    std::optional<platform::MLPredictionOptions> decoderJointNoEncProjPredictionOptions;
    std::optional<platform::MLPredictionOptions> jointNoEncProjBatchedPredictionOptions;
    std::shared_ptr<platform::MLMultiArray> encoderStepBuf;
    std::shared_ptr<platform::MLMultiArray> encoderProjStepBuf;
    std::shared_ptr<platform::MLMultiArray> encProjReusable;
    std::shared_ptr<platform::MLMultiArray> encProjBatchReusable;
    std::shared_ptr<platform::MLMultiArray> tokenInputBuf;
    std::shared_ptr<platform::MLMultiArray> tokenLenBuf;
    std::shared_ptr<platform::MLMultiArray> prefetchedEncoded;
    std::shared_ptr<platform::MLMultiArray> prefetchedEncoderProj;
    std::shared_ptr<platform::MLMultiArray> prefetchedCacheChannel;
    std::shared_ptr<platform::MLMultiArray> prefetchedCacheTime;
    std::shared_ptr<platform::MLMultiArray> prefetchedCacheLen;

    std::uint64_t prepNanos = 0;
    std::uint64_t encNanos = 0;
    std::uint64_t decNanos = 0;
    std::int64_t chunkCount = 0;
    std::int64_t vadSkipCount = 0;
    std::int64_t specWindowsTotal = 0;
    std::int64_t specWindowsAllBlank = 0;
    std::int64_t specWindowsHitNonBlank = 0;
    std::int64_t vadConsecutiveLowChunks = 0;

    std::int64_t rescueFrameCursor = 0;
    bool rescueSpanOpen = false;
    std::int64_t rescueSpanStartFrame = 0;
    std::int64_t rescueSpanLastSpeechFrame = 0;
    std::int64_t rescueSpanSpeechWindows = 0;
    std::int64_t rescueSpanPreRollFrames = 0;
    std::int64_t rescueSilentWindowRun = 0;
    std::vector<float> rescueSpanAudio;
    bool rescueSpanOverflowed = false;
    std::vector<float> rescuePreRollTail;
    bool inBlankRescue = false;
    std::int64_t detectedBlankSpanCount = 0;
    std::int64_t blankRescueCount = 0;

    std::shared_ptr<platform::MLMultiArray> hState;
    std::shared_ptr<platform::MLMultiArray> cState;
    std::int32_t lastToken = 13087;
    std::int32_t currentPromptId = 101;
    std::optional<std::string> currentLanguageCode;
    bool useForcedPrefix = false;
    PartialCallback partialCallback;
    std::int64_t partialPublicationSuppressionDepth = 0;
    std::optional<std::string> lastDeliveredPartialText;
    std::int64_t processedChunks = 0;
    std::int64_t lastFinishTokenCount = 0;
    std::optional<std::string> lastFinishDetectedLanguage;
    std::int64_t lastFinishProcessedChunks = 0;
    platform::MLModelConfiguration mlConfiguration;
  };

  // Which processors a model may use, chosen per model role through the environment.
  static constexpr const char* kEncoderComputeUnits = "TESSELAUDIO_ENCODER_CU";
  static constexpr const char* kDecoderComputeUnits = "TESSELAUDIO_DECODER_CU";
  static constexpr const char* kJointComputeUnits = "TESSELAUDIO_JOINT_CU";
  static constexpr const char* kDecoderJointComputeUnits = "TESSELAUDIO_DECODERJOINT_CU";
  static constexpr const char* kJointBatchedComputeUnits = "TESSELAUDIO_JOINT_BATCHED_CU";
  // "0", "false" or "no" (any case) turn speculative-blank decoding off.
  static constexpr const char* kSmartSpeculativeSwitch = "TESSELAUDIO_ENABLE_SMART_SPECULATIVE";

  // What the last finish decoded.
  struct DecodeStats {
    std::int64_t tokenCount = 0;
    std::optional<std::string> detectedLanguage;
    std::int64_t processedChunks = 0;

    bool operator==(const DecodeStats&) const = default;
  };

  // Loads nothing and logs nothing. Without a configuration, models go to CPU and Neural Engine
  // with low-precision GPU accumulation allowed; a given one is kept as it is.
  explicit StreamingNemotronMultilingualAsrManager(
      std::optional<platform::MLModelConfiguration> configuration = std::nullopt);
  ~StreamingNemotronMultilingualAsrManager();
  StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
  StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

  NemotronMultilingualStreamingConfig config() const;
  platform::MLModelConfiguration mlConfiguration() const;
  bool appendTerminalPunctuation() const;
  void setAppendTerminalPunctuation(bool on);
  std::uint64_t prepNanos() const;
  std::uint64_t encNanos() const;
  std::uint64_t decNanos() const;
  std::int64_t chunkCount() const;
  std::int64_t vadSkipCount() const;
  std::int64_t specWindowsTotal() const;
  std::int64_t specWindowsAllBlank() const;
  std::int64_t specWindowsHitNonBlank() const;
  std::int64_t detectedBlankSpanCount() const;
  std::int64_t blankRescueCount() const;

  // Replaces any earlier callback; it receives partial transcripts on the decoding thread.
  void setPartialCallback(PartialCallback callback);
  // Chooses the prompt id of a language (the default one for none or an unknown code) and logs it;
  // with the forced prefix on, seeds the decoder with the language's tag. Never throws: a seeding
  // failure is logged.
  void setLanguage(const std::optional<std::string>& language);
  // Turns the forced language prefix on or off and logs it; turning it on seeds as setLanguage()
  // does. Turning it off keeps an earlier seed. Never throws.
  void setForcedPrefix(bool enabled);
  bool forcedPrefixEnabled() const;
  // Sets the prompt id given to the encoder; the language code stays. Throws
  // platform::InvalidArgumentError for an id outside int32, changing nothing.
  void setPromptId(std::int64_t id);
  std::int64_t promptId() const;
  // The first language of the stream: a decoded tag or the seeded prefix.
  std::optional<std::string> detectedLanguage() const;

  // Starts a new stream with the loaded models: clears audio, tokens, timings, counters and the
  // detected language, rebuilds the streaming state and seeds the prefix when it is on. Keeps the
  // settings, the callback, the models and what lastDecodeStats() reports. Never throws: failures
  // are logged.
  void reset();
  // reset(), then drops the mel front ends, encoder, decoder, joint, tokenizer, caches, mel cache
  // and decoder states. The fused and batched step models stay. Never throws.
  void cleanup();
  // Fresh streaming state from config(): zero caches (cacheLen[0] = 1), a new encoder state when
  // the encoder declares states, zero decoder states [decoderLayers, 1, decoderHidden], lastToken =
  // blank; drops the mel cache and the prefetched arrays and clears the rescue state. Throws the
  // error of an array that cannot be made, leaving the state partly rebuilt.
  void resetStates();
  // With the forced prefix on, a language set, the tokenizer, the separate decoder and both decoder
  // states present: runs the decoder once on the language's tag token and keeps its new states,
  // with lastToken = the tag. Throws the prediction's error, changing nothing.
  void applyForcedPrefixIfNeeded();

  // The text of the tokens so far ("" without a tokenizer); records the language it names when
  // none was detected yet.
  std::string getPartialTranscript();
  // The timings of the tokens since the last finish or reset.
  std::vector<TokenTiming> getTokenTimings() const;
  // (0, none, 0) before the first finish.
  DecodeStats lastDecodeStats() const;

  // Loads a model folder (see above): metadata, two mel front ends, the encoder and the step models
  // the folder holds, the batch width K of the batched joint, the tokenizer; then a fresh streaming
  // state, prediction options with preallocated outputs, the reusable step inputs and one warm-up
  // pass. Sets the prompt id to the metadata's default; keeps the language, the forced-prefix
  // setting, the vocabulary and the callback, and seeds nothing. Models and options of an earlier
  // load are dropped first; the tokenizer is replaced only once the new one has been read.
  // Throws ASRError(processingFailed) for a folder without "metadata.json" or without an encoder,
  // the metadata reader's errors, the compiler's and the runtime's error of any asset present (an
  // optional one too), the tokenizer reader's errors, and the error of resetStates(). What was
  // loaded before the failure stays.
  void loadModels(const std::filesystem::path& from);

  // Loads a model folder once for several recognisers: the models and the tokenizer, no per-stream
  // state. Packages are compiled on every call and nothing is written beside them. Without a
  // configuration, models go to CPU and Neural Engine with low-precision GPU accumulation allowed.
  // Throws ASRError(processingFailed) for a missing "metadata.json" or encoder, a folder with no
  // decode path (neither a fused step model nor both bare ones), and a batched joint without both
  // bare models; otherwise the reader's, compiler's or runtime's error. Safe from any thread.
  static SharedNemotronMultilingualModels preloadShared(
      const std::filesystem::path& from, std::optional<platform::MLModelConfiguration> configuration = std::nullopt);

  // Installs a preloaded model set instead of loadModels(): this recogniser shares the models and
  // the tokenizer and makes its own encoder state, mel front ends, caches, prediction options and
  // step inputs. Takes the record's configuration; no warm-up, no model folder. Throws the error of
  // resetStates(); what was installed before it stays.
  void loadFromShared(const SharedNemotronMultilingualModels& models);

  // "latin" for codes beginning (in any case) with en, es, fr, it, pt or de; "multilingual" for
  // anything else, the empty code included.
  static std::string languageDirectory(const std::string& forLanguage);

  // Returns the variant's folder, `to` (or the models root) / "nemotron-multilingual" /
  // <languageDirectory>/<chunkMs>ms, downloading its compiled models, "metadata.json" and
  // "tokenizer.json" from the hub (packages are skipped) unless the folder already holds
  // "metadata.json", "tokenizer.json" and an encoder. A cached "tokenizer.json" that names
  // "<blank>" under a second id is downloaded again; when that fails the cached copy is kept with a
  // warning. A cached variant makes no request and no progress report.
  // Throws the download's errors, platform::FileError when the cache folder cannot be made or the
  // damaged tokenizer cannot be moved aside, and CancellationError.
  static std::filesystem::path downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                               const std::optional<std::filesystem::path>& to = std::nullopt,
                                               const ProgressHandler& progressHandler = {},
                                               std::stop_token stop = {});

  // downloadVariant(), then preloadShared() of its folder. Throws the errors of either; downloaded
  // files stay when the preload fails.
  static SharedNemotronMultilingualModels downloadAndPreloadShared(
      const std::string& languageCode, std::int64_t chunkMs, const std::optional<std::filesystem::path>& to = std::nullopt,
      std::optional<platform::MLModelConfiguration> configuration = std::nullopt,
      const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

  // True when the tokenizer file maps "<blank>" under a decimal id other than the metadata's blank
  // id. False when either file cannot be read or is not of the expected form. Never throws.
  static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                            const std::filesystem::path& metadataPath);

  // The loaded bundle of one asset: `in`/`compiled` when it exists; otherwise compiles
  // `in`/`uncompiled` and moves the result to `in`/<stem of compiled>.mlmodelc, logging "Compiling
  // ...". When it cannot be moved there, logs a warning and returns the compiler's temporary
  // folder, which goes away with the model loaded from it.
  // Throws ASRError(processingFailed) "Could not find <compiled> or <uncompiled> in <folder>" and
  // the compiler's error unchanged.
  std::filesystem::path locateModelBundle(const std::filesystem::path& in, const std::string& compiled,
                                          const std::string& uncompiled) const;

  // The configuration a model role loads with: `base` when the variable `name` is unset or holds
  // an unknown value (warning), else a new default configuration with only the chosen compute
  // units (logged). Reads the environment on every call. Never throws.
  static platform::MLModelConfiguration computeUnitOverride(const std::string& name,
                                                            const platform::MLModelConfiguration& base,
                                                            const AppLogger& logger);

  // Options whose output backings preallocate every output of fixed shape (all dimensions 1 or
  // more) except the fed-back ones in loopbackOutputNames(); none without a model or without such
  // an output. Never throws.
  static std::optional<platform::MLPredictionOptions> makePredictionOptions(
      const std::shared_ptr<const platform::MLModel>& forModel);

  // The outputs that become inputs of the next call: decoder states, encoder caches, mel cache.
  static const std::set<std::string>& loopbackOutputNames();

  // One prediction per loaded model on zero inputs (encoder, then one decode model: the argmax
  // step, the merged step or the bare pair; then the batched joint), failures ignored; logs
  // "Model warm-up complete". Does nothing without an encoder, caches or decoder states. Changes
  // no state of the recogniser. Never throws.
  void warmupModels();

  // For loading, the shared-model path and tests: a copy of the whole state, and a change applied
  // under the lock. `change` must not call back into the recogniser.
  State stateSnapshot() const;
  void updateState(const std::function<void(State&)>& change);

 private:
  // REQUIRES: mutex_ held.
  void resetStatesLocked();
  void resetRescueState();
  // Logs a seeding failure instead of throwing it.
  void seedForcedPrefixLogged();
  // Steps of loading and installing.
  void clearLoadedAssets();
  void installMelExtractors(std::int64_t melFeatures);
  void loadStepModels(const std::filesystem::path& folder);
  void readBatchWidth(bool logIt);
  void reportSmartSpeculative() const;
  void makeAllPredictionOptions();
  void prepareStepBuffers();

  const AppLogger logger_;
  const AudioConverter audioConverter_;

  mutable std::mutex mutex_;
  State state_;  // guarded by mutex_
};

}  // namespace tesselaudio
