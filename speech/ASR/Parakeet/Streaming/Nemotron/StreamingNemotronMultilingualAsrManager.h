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
#include <string_view>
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
class PcmBuffer;
}  // namespace platform

namespace tesselaudio {

class NemotronMultilingualTokenizer;
class NemotronVocabularyBias;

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
//   recogniser->process(samples);         // 16 kHz mono, any length; text through the callback
//   std::string text = recogniser->finish();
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
    // Touched only under the recogniser's lock; snapshots share the object.
    std::shared_ptr<NemotronVocabularyBias> vocabularyBias;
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
    // Set by a chunk that failed after a stateful encoder had advanced its state, or whose partial
    // callback threw after it was decoded: the chunk cannot be offered again, so its caller counts
    // it as consumed.
    bool failedChunkConsumed = false;
  };

  // Which processors a model may use, chosen per model role through the environment.
  static constexpr const char* kEncoderComputeUnits = "TESSELAUDIO_ENCODER_CU";
  static constexpr const char* kDecoderComputeUnits = "TESSELAUDIO_DECODER_CU";
  static constexpr const char* kJointComputeUnits = "TESSELAUDIO_JOINT_CU";
  static constexpr const char* kDecoderJointComputeUnits = "TESSELAUDIO_DECODERJOINT_CU";
  static constexpr const char* kJointBatchedComputeUnits = "TESSELAUDIO_JOINT_BATCHED_CU";
  // "0", "false" or "no" (any case) turn speculative-blank decoding off.
  static constexpr const char* kSmartSpeculativeSwitch = "TESSELAUDIO_ENABLE_SMART_SPECULATIVE";
  // Set to anything, the next chunk is no longer prepared while the current one decodes.
  static constexpr const char* kDisableTripleStageSwitch = "TESSELAUDIO_DISABLE_TRIPLE_STAGE";
  // The RMS gate, read once per process: a threshold strictly between 0 and 1 turns it on, and
  // the number of low chunks in a row from which on chunks are skipped.
  static constexpr const char* kVadRmsThresholdSwitch = "TESSELAUDIO_VAD_RMS_THRESHOLD";
  static constexpr const char* kVadHangoverChunksSwitch = "TESSELAUDIO_VAD_HANGOVER_CHUNKS";
  // Present with any value ("0" and "" too), the greedy decode makes new "token" and
  // "token_length" arrays for every model call instead of refilling the preallocated ones. Read
  // at every encoder frame.
  static constexpr const char* kDisableTokenPreallocSwitch = "TESSELAUDIO_DISABLE_TOKEN_PREALLOC";
  // Read once per process: absent, empty, "0" or "false" (any case) keep the trace of biased
  // picks on standard error off; anything else turns it on.
  static constexpr const char* kBiasLogSwitch = "TESSELAUDIO_BIAS_LOG";
  // Model calls the greedy decode makes at most on one encoder frame.
  static constexpr int kMaxSymbolsPerFrame = 10;
  // Why a chunk fails when the loaded set offers neither a fused nor a separate decoder and joint.
  static constexpr const char* kNoDecodePath =
      "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

  // What the last finish decoded.
  struct DecodeStats {
    std::int64_t tokenCount = 0;
    std::optional<std::string> detectedLanguage;
    std::int64_t processedChunks = 0;

    bool operator==(const DecodeStats&) const = default;
  };

  // The text of a finish and the timings of its tokens.
  struct FinishedText {
    std::string text;
    std::vector<TokenTiming> timings;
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
  // with lastToken = the tag. `stop` ends the prediction in flight. Throws the prediction's error
  // (CancellationError once stopped), changing nothing.
  void applyForcedPrefixIfNeeded(std::stop_token stop = {});

  // The text of the tokens so far ("" without a tokenizer); records the language it names when
  // none was detected yet.
  std::string getPartialTranscript();
  // The timings of the tokens since the last finish or reset.
  std::vector<TokenTiming> getTokenTimings() const;
  // (0, none, 0) before the first finish.
  DecodeStats lastDecodeStats() const;

  // Converts a buffer of any format to 16 kHz mono and buffers the samples; decodes nothing and
  // needs no models. Throws the converter's error, appending nothing.
  void appendAudio(const platform::PcmBuffer& buffer);
  // The conversion of appendAudio(), then process() of the samples. Throws as both.
  std::string process(const platform::PcmBuffer& audioBuffer, std::stop_token stop = {});
  // Buffers 16 kHz mono samples and decodes every whole chunk of config().chunkSamples() in the
  // buffer, each with the whole chunk after it (when there is one) prepared while it decodes.
  // Returns "": text reaches the caller through the partial callback and getPartialTranscript().
  // Throws ASRError(notInitialized) before loading, after cleanup() or without a decode model,
  // buffering nothing; CancellationError before a chunk; a chunk's error. A chunk that fails or is
  // not reached stays buffered for the next call; the chunks before it are consumed.
  std::string process(const std::vector<float>& samples, std::stop_token stop = {});
  // Decodes every whole buffered chunk, then the rest padded with zeros to one chunk, and returns
  // the text of the tokens since the last finish or reset, tidied when appendTerminalPunctuation()
  // is on. Those tokens move into lastDecodeStats() and finishWithTokenTimings(); caches, decoder
  // state and counters carry on until reset(). Throws ASRError(notInitialized) as process() and
  // without a tokenizer, CancellationError, and a chunk's error, which leaves the tokens
  // accumulated and the audio not decoded buffered (the padding included).
  std::string finish(std::stop_token stop = {});
  // finish() with the timings of the tokens it returned. Throws as finish().
  FinishedText finishWithTokenTimings(std::stop_token stop = {});

  // Trimmed of Unicode white space, its first character upper-cased (full case mapping), and a
  // final "。" (languages beginning with "zh" or "ja") or "." appended unless it already ends in
  // one of . ! ? 。 ！ ？ …; a text of white space only comes back unchanged.
  static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

  // Internal steps of process() and finish(), public for the span tracker and tests.
  //
  // One chunk through processChunk(); with blank-span rescue active, also the span tracking of its
  // whole 1280-sample windows, any rescue a closing span needs, and one publication afterwards.
  // Errors of the chunk, the tracking and a rescue pass through; the publication hold is lifted on
  // every path. An error after the chunk was decoded (of a rescue, a stop within it, or the
  // publication) sets State::failedChunkConsumed. Whenever the chunk counts as consumed, its whole
  // windows count in the frame cursor, also when processChunk() failed past a stateful encoder
  // (whose chunk adds no span tracking).
  void processChunkTracked(const std::vector<float>& chunk, std::optional<std::vector<float>> nextChunkSamples,
                           const std::stop_token& stop = {});

  // Blank-span rescue (see StreamingNemotronMultilingualAsrManagerBlankRescue.cpp).
  //
  // Read once per process. Rescue is active when the switch is unset or, lower-cased (ASCII), is
  // "0", "false" or "no", and the threshold (the whole value a number, else 0.0025) is above 0.
  static constexpr const char* kDisableBlankRescueSwitch = "TESSELAUDIO_DISABLE_BLANK_RESCUE";
  static constexpr const char* kRescueRmsThresholdSwitch = "TESSELAUDIO_RESCUE_RMS_THRESHOLD";
  static float rescueRmsThreshold();
  static bool blankRescueEnabled();
  static bool blankRescueActive();

  // The open span as the publication filter sees it.
  struct OpenSpan {
    std::int64_t startFrame = 0;
    std::int64_t lastSpeechFrame = 0;
    std::int64_t preRollFrames = 0;
    bool overflowed = false;
  };
  // Some scalar of `text` is a letter, mark or number.
  static bool containsLexicalContent(std::string_view text);
  // Some timing with a lexical token starts within [(startFrame - 1) * 0.08, (lastSpeechFrame + 5) * 0.08].
  static bool spanEmittedLexicalToken(const std::vector<TokenTiming>& timings, std::int64_t startFrame,
                                      std::int64_t lastSpeechFrame);
  // The prefix of `liveIds` that may be published while a later rescue could still insert tokens.
  static std::vector<std::int64_t> partialPublicationTokenIds(const std::vector<std::int64_t>& liveIds,
                                                              const std::vector<TokenTiming>& liveTimings,
                                                              const std::set<std::int64_t>& langTagTokenIds,
                                                              const std::optional<OpenSpan>& openSpan,
                                                              std::int64_t nextSpanStartFrame);
  // The text of the publishable ids (all of them when `isFinal` or rescue is inactive) to
  // `callback`, called without the lock; with rescue active only when the text changed. Does
  // nothing while a tracked chunk or a rescue holds publication. Passes on what the callback throws.
  void publishPartialTranscript(const PartialCallback& callback, bool isFinal);
  // The span tracker over the chunk's whole windows, the first being frame `chunkStartFrame`;
  // closes (and may rescue) a span at its second quiet window in a row.
  void updateRescueSpans(const std::vector<float>& chunk, std::int64_t chunkStartFrame,
                         const std::stop_token& stop = {});
  // Closes the open span; a blank one (2+ loud windows, no overflow, no lexical token) is counted
  // and rescued.
  void closeSpanAndMaybeRescue(const std::stop_token& stop = {});
  // Decodes `span` again from fresh state and splices its lexical tokens in at their time; all
  // live stream state is put back afterwards, also when it throws. When a slice fails or a stop
  // comes between slices, the ids and timings of the slices finished before stay at the end of the
  // token lists.
  void rescueDecode(const std::vector<float>& span, std::int64_t spanStartFrame, std::int64_t spanEndFrame,
                    const std::stop_token& stop = {});
  // One chunk: readiness, the RMS gate, mel with the carried mel cache, one encoder step, the
  // greedy decode of its frames, the commit of the decoder state, one partial transcript to the
  // callback when the chunk emitted ids, and the take-over of the next chunk's encoding, which was
  // computed while this chunk decoded when `nextChunkSamples` were given. The next call takes that
  // encoding without comparing samples: pass only the samples the next call will carry.
  //
  // Each encoder frame is decoded symbol by symbol (at most kMaxSymbolsPerFrame model calls) until
  // the blank; the model of every call is chosen afresh: decoder_joint_noencproj when the chunk
  // has an encoder projection, else decoder_joint_argmax (unless a vocabulary bias prefers logits),
  // else decoder_joint, else the bare decoder and joint (two calls per step). Emitted ids go to
  // the tokens with their timings and the bias's match state; the first language tag since the
  // reset names the language. When the chunk has an encoder projection, the batched joint and the
  // bare decoder are loaded and kSmartSpeculativeSwitch does not turn it off,
  // runSpeculativeBlankDecodeV2() decodes the chunk instead, with the errors it names.
  //
  // Throws ASRError(notInitialized) without models or state (changing nothing),
  // ASRError(processingFailed) "Encoder failed to produce output" or for an "encoded" that is no
  // float32 array of rank 3 or more, for an "encoder_proj" of fewer frames than "encoded" that the
  // projected step would read, "No decode path: ..." without a decode model for frames,
  // "B3+B1 fused decoder_joint_noencproj failed", "Triple-fused decoder_joint_argmax failed",
  // "Fused decoder_joint failed", "Decoder failed" or "Joint failed" for a decode model output
  // that is missing, logits shorter than the blank id + 1, and the errors of the mel front end, the
  // models and array creation. After a failure the caches, the mel cache, the pending encoding,
  // the decoder state, the tokens, their timings, the bias's match state and the detected language
  // are those of before the chunk, so the chunk can be offered again; with a stateful encoder that
  // had already run they cannot be, and State::failedChunkConsumed is set. An exception of the
  // partial callback is passed on after the chunk is complete, also with State::failedChunkConsumed
  // set.
  void processChunk(const std::vector<float>& chunk, std::optional<std::vector<float>> nextChunkSamples,
                    std::stop_token stop = {});

  // The chunk's frames through the batched joint, jointNoEncProjBatchedK at a time: the decoder runs
  // once on the committed state and the batched joint judges the window's projected frames against
  // it. A window of blanks is skipped whole; at its first non-blank frame that symbol is emitted
  // with the speculative step's state and the frame drained through decoder_joint_noencproj, else
  // decoder_joint_argmax (unless a vocabulary bias prefers logits), else decoder_joint, else the
  // bare decoder and joint, at most kMaxSymbolsPerFrame symbols in all; the next window starts at
  // the frame after. Emissions go to `newTokens`, the tokens, their timings, the bias's match state
  // and the detected language as in the greedy decode; every window counts in specWindowsTotal and
  // in specWindowsAllBlank or specWindowsHitNonBlank. The in-out token and states hold those of the
  // last emission.
  // Throws ASRError(processingFailed) for a projection that is not [1, >= T, 640], batched logits
  // of rank below 4 or narrower than the blank id + 1, "Speculative decoder failed", "Speculative
  // joint_noencproj_batched failed", "Drain B3+B1 failed", "Drain B2 failed", "Drain B1 failed",
  // "Drain decoder failed", "Drain joint failed" for a missing output, "No decode path: ..." when
  // a frame needs draining and no drain model is loaded, and the models' errors. Emissions before a
  // failure stay; the caller rolls back.
  // REQUIRES: `mutex` guards `state` and is not held; `encoded` holds at least T frames.
  static void runSpeculativeBlankDecodeV2(State& state, std::mutex& mutex, const platform::MLMultiArray& encoded,
                                          const platform::MLMultiArray& encoderProj, std::int64_t numEncoderFrames,
                                          std::shared_ptr<const platform::MLModel> decoder,
                                          std::shared_ptr<const platform::MLModel> jointBatched,
                                          std::shared_ptr<platform::MLMultiArray>& currentH,
                                          std::shared_ptr<platform::MLMultiArray>& currentC, std::int32_t& currentToken,
                                          std::vector<std::int64_t>& newTokens,
                                          const NemotronMultilingualTokenizer& tokenizer,
                                          std::stop_token stop = {});
  // Whether TESSELAUDIO_ENABLE_SMART_SPECULATIVE leaves the speculative decode on: unset, or any
  // value but "0", "false" and "no" (any case). Read on every call.
  static bool smartSpeculativeEnabled();

  // The id with the largest of the logits' values (read in row-major order), the lowest of equal
  // ones. With a vocabulary bias, a candidate whose boosted score beats that value strictly wins
  // (the first such in ascending id order on a tie), and the flip is traced when the trace is on.
  // Throws ASRError(processingFailed) for logits with fewer values than config().blankIdx + 1, for a
  // row whose largest value lies past the blank or holds no number, and with a bias for logits that
  // are not float32 in one contiguous run.
  std::int64_t selectToken(const platform::MLMultiArray& logits) const;
  // selectToken() on `state`. REQUIRES: the recogniser's lock held when `state` is its own.
  static std::int64_t selectToken(const State& state, const platform::MLMultiArray& logits);

  // Replaces the custom vocabulary and rebuilds the bias; an empty list turns biasing off. May be
  // called before loading: loadModels() builds the bias once the tokenizer is read. Never throws.
  void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
  // The bias from the terms and the loaded tokenizer, or none. With only the argmax step model to
  // decode with, first loads "decoder_joint" from the model folder; without it biasing stays off
  // (logged). Never throws: failures are logged.
  void rebuildVocabularyBias();
  // True while a bias is set and a step model that gives logits is loaded (decoder_joint, or the
  // bare decoder and joint): the argmax step model is then passed over.
  bool vocabularyBiasPrefersLogits() const;
  static bool vocabularyBiasPrefersLogits(const State& state);
  // Whether TESSELAUDIO_BIAS_LOG turned the trace on; read once per process.
  static bool biasLogEnabled();
  // The trace line of a biased pick, "bias-flip: '<plain>'(<logit>) -> '<picked>'(<logit>)".
  static std::string biasFlipLine(const State& state, std::int64_t plain, std::int64_t picked, float plainLogit,
                                  float pickedLogit);
  // Records an emitted id in `state`: unless it is a language-tag id, its TokenTiming with the
  // tokenizer's raw text of the id ("" for an id without one), frames absoluteFrameBase + frameInChunk to
  // one frame later (80 ms each) and confidence 1. Never throws.
  // REQUIRES: the recogniser's lock held when `state` is its own.
  static void appendTokenTiming(State& state, std::int64_t tokenId, std::int64_t frameInChunk,
                                const NemotronMultilingualTokenizer& tokenizer);
  // An emitted id on every decode path: appended to the tokens, its timing recorded as
  // appendTokenTiming() does, and a language tag's code kept as the detected language when none
  // was detected yet. Never throws.
  // REQUIRES: the recogniser's lock held when `state` is its own.
  static void recordEmission(State& state, std::int64_t tokenId, std::int64_t frameInChunk,
                             const NemotronMultilingualTokenizer& tokenizer);
  // "<code>" for an id that decodes as a language tag; else the id's decoded text, nothing when
  // that is empty. Never throws.
  static std::optional<std::string> tokenizerPiece(std::int64_t forId, const NemotronMultilingualTokenizer& tokenizer);

  // Mel and step arrays. Every array is float32 of rank 3, read through its own strides; new ones
  // are dense. Throw ASRError(processingFailed) for a source of another type or rank, and the
  // error of an array that cannot be made.
  //
  // The encoder's "mel" [1, melFeatures, totalMelFrames]: the mel cache from frame 0 (zeros
  // without one), then from frame preEncodeCache the chunk's first frames, cut or zero-padded.
  std::shared_ptr<platform::MLMultiArray> prependMelCache(const platform::MLMultiArray& to) const;
  // The last min(T, preEncodeCache) frames of a mel [1, melFeatures, T]: the next mel cache.
  std::shared_ptr<platform::MLMultiArray> extractMelCache(const platform::MLMultiArray& from) const;
  // The same two on values passed in; they touch no recogniser.
  static std::shared_ptr<platform::MLMultiArray> prependMelCachePure(
      const std::shared_ptr<const platform::MLMultiArray>& melCache, const platform::MLMultiArray& chunkMel,
      std::int64_t totalMelFrames, std::int64_t melFeatures, std::int64_t preEncodeCache);
  static std::shared_ptr<platform::MLMultiArray> extractMelCachePure(const platform::MLMultiArray& chunkMel,
                                                                     std::int64_t melFeatures,
                                                                     std::int64_t preEncodeCache);
  // Step 0 of a decoder output [1, H, T'] as [1, H, 1].
  static std::shared_ptr<platform::MLMultiArray> sliceDecoderOutput(const platform::MLMultiArray& decoderOutput);
  // Frame t of an encoder output [1, D, T], written densely into the first D elements of `into`,
  // or as a new [1, D, 1]. The fill also throws ASRError(processingFailed) when `into` is not a
  // float32 array of at least D elements.
  // REQUIRES: 0 <= timeIndex < T.
  static void fillEncoderStep(platform::MLMultiArray& into, const platform::MLMultiArray& from, std::int64_t timeIndex);
  static std::shared_ptr<platform::MLMultiArray> extractEncoderStep(const platform::MLMultiArray& from,
                                                                    std::int64_t timeIndex);
  // Frame t of an encoder projection [1, T, P], float32 or float16 (widened), as above into P
  // elements or a new [1, 1, P]; another element type or rank throws ASRError(processingFailed).
  // REQUIRES: 0 <= timeIndex < T.
  static void fillEncoderProjStep(platform::MLMultiArray& into, const platform::MLMultiArray& from,
                                  std::int64_t timeIndex);
  static std::shared_ptr<platform::MLMultiArray> extractEncoderProjStep(const platform::MLMultiArray& from,
                                                                        std::int64_t timeIndex);
  // The step input of frame t for the decode loops: `reusable` refilled when it is a dense float32
  // array of exactly the step's shape, else a new array (a model of another width never writes
  // past the preallocated buffer).
  static std::shared_ptr<platform::MLMultiArray> encoderStepInput(
      const std::shared_ptr<platform::MLMultiArray>& reusable, const platform::MLMultiArray& encoded,
      std::int64_t timeIndex);
  static std::shared_ptr<platform::MLMultiArray> encoderProjStepInput(
      const std::shared_ptr<platform::MLMultiArray>& reusable, const platform::MLMultiArray& encoderProj,
      std::int64_t timeIndex);

  // The RMS gate's settings, read from the environment on first use and fixed for the process:
  // the threshold when the whole value is a number strictly between 0 and 1, else 0 (gate off);
  // the hangover when it is a whole decimal number above 0 (a "+" allowed), else 2.
  static float vadRmsThreshold();
  static std::int64_t vadHangoverChunks();

  // Loads a model folder (see above): metadata, two mel front ends, the encoder and the step models
  // the folder holds, the batch width K of the batched joint, the tokenizer; then a fresh streaming
  // state, prediction options with preallocated outputs, the reusable step inputs and one warm-up
  // pass. Sets the prompt id to the metadata's default; keeps the language, the forced-prefix
  // setting, the vocabulary and the callback, and seeds nothing. Models and options of an earlier
  // load are dropped first; the tokenizer is replaced only once the new one has been read.
  // Throws ASRError(processingFailed) for a folder without "metadata.json" or without an encoder,
  // the metadata reader's errors, the compiler's and the runtime's error of any asset present (an
  // optional one too), the tokenizer reader's errors, the error of resetStates(), and
  // CancellationError once `stop` is requested while a model compiles, loads or warms up. What was
  // loaded before the failure stays.
  void loadModels(const std::filesystem::path& from, std::stop_token stop = {});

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
  // the compiler's error unchanged; CancellationError once `stop` is requested while it compiles.
  std::filesystem::path locateModelBundle(const std::filesystem::path& in, const std::string& compiled,
                                          const std::string& uncompiled, std::stop_token stop = {}) const;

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
  // no state of the recogniser. Throws only CancellationError, once `stop` is requested.
  void warmupModels(std::stop_token stop = {});

  // For loading, the shared-model path and tests: a copy of the whole state, and a change applied
  // under the lock. `change` must not call back into the recogniser.
  State stateSnapshot() const;
  void updateState(const std::function<void(State&)>& change);

 private:
  // REQUIRES: mutex_ held.
  void resetStatesLocked();
  void resetRescueState();
  // Fresh caches, encoder state and decoder state for a rescue. REQUIRES: mutex_ held.
  void resetStatesForRescueLocked();
  // Logs a seeding failure instead of throwing it.
  void seedForcedPrefixLogged();
  // Steps of loading and installing.
  void clearLoadedAssets();
  void installMelExtractors(std::int64_t melFeatures);
  void loadStepModels(const std::filesystem::path& folder, const std::stop_token& stop);
  void readBatchWidth(bool logIt);
  void reportSmartSpeculative() const;
  // Loads decoder_joint from the model folder when it is missing; failures are logged.
  void loadLogitsStepDecoderForVocabulary();
  void makeAllPredictionOptions();
  void prepareStepBuffers();
  // Steps of process() and finish().
  void processPendingChunks(const std::stop_token& stop);
  // Moves past one chunk; drops the consumed samples once more than 16 chunks lie behind.
  // REQUIRES: mutex_ held.
  void consumeChunkLocked();

  const AppLogger logger_;
  const AudioConverter audioConverter_;

  mutable std::mutex mutex_;
  State state_;  // guarded by mutex_
};

}  // namespace tesselaudio
