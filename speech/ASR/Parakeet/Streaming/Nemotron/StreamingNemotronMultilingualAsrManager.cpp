/*
 * Keeps the multilingual streaming recogniser's state in one `State` record behind `mutex_`, with
 * getters, setters, reset and cleanup that each take that lock for their whole read or write.
 * Language selection picks an encoder prompt id and can seed the decoder with a language-tag token
 * (the "forced prefix"). Seeding copies shared pointers under the lock, runs the decoder
 * prediction without it, then writes the new LSTM state back under the lock. Because `mutex_` is a
 * plain, non-recursive `std::mutex`, every method that seeds first releases its own lock, records
 * whether to seed, and only then calls `seedForcedPrefixLogged()`.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLState.h"
#include "platform/sys/InvalidArgumentError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualArrays.h"
#include "speech/ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"

namespace tesselaudio {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

using detail::int32Array;
using detail::outputArray;

namespace {

// Used by the constructor when no configuration is given: CPU and Neural Engine, with
// low-precision accumulation allowed on the GPU.
platform::MLModelConfiguration defaultConfiguration() {
  platform::MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

// Both bounds are inclusive: 2147483647 passes and 2147483648 fails.
bool fitsInt32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<platform::MLModelConfiguration> configuration)
    : logger_("NemotronMultilingualStreaming") {
  // `lastToken` starts as the config's blank index and the prompt as the config's default prompt
  // id, both narrowed to `int32`.
  state_.mlConfiguration = configuration ? std::move(*configuration) : defaultConfiguration();
  state_.lastToken = static_cast<std::int32_t>(state_.config.blankIdx);
  state_.currentPromptId = static_cast<std::int32_t>(state_.config.defaultPromptId);
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// Each getter below takes `mutex_` and returns a copy, so a value is consistent with itself but
// not with a value from another call.
NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
  std::scoped_lock lock(mutex_);
  return state_.config;
}

platform::MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
  std::scoped_lock lock(mutex_);
  return state_.mlConfiguration;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
  std::scoped_lock lock(mutex_);
  return state_.appendTerminalPunctuation;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool on) {
  std::scoped_lock lock(mutex_);
  state_.appendTerminalPunctuation = on;
}

std::uint64_t StreamingNemotronMultilingualAsrManager::prepNanos() const {
  std::scoped_lock lock(mutex_);
  return state_.prepNanos;
}

std::uint64_t StreamingNemotronMultilingualAsrManager::encNanos() const {
  std::scoped_lock lock(mutex_);
  return state_.encNanos;
}

std::uint64_t StreamingNemotronMultilingualAsrManager::decNanos() const {
  std::scoped_lock lock(mutex_);
  return state_.decNanos;
}

std::int64_t StreamingNemotronMultilingualAsrManager::chunkCount() const {
  std::scoped_lock lock(mutex_);
  return state_.chunkCount;
}

std::int64_t StreamingNemotronMultilingualAsrManager::vadSkipCount() const {
  std::scoped_lock lock(mutex_);
  return state_.vadSkipCount;
}

std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsTotal() const {
  std::scoped_lock lock(mutex_);
  return state_.specWindowsTotal;
}

std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsAllBlank() const {
  std::scoped_lock lock(mutex_);
  return state_.specWindowsAllBlank;
}

std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsHitNonBlank() const {
  std::scoped_lock lock(mutex_);
  return state_.specWindowsHitNonBlank;
}

std::int64_t StreamingNemotronMultilingualAsrManager::detectedBlankSpanCount() const {
  std::scoped_lock lock(mutex_);
  return state_.detectedBlankSpanCount;
}

std::int64_t StreamingNemotronMultilingualAsrManager::blankRescueCount() const {
  std::scoped_lock lock(mutex_);
  return state_.blankRescueCount;
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
  std::scoped_lock lock(mutex_);
  state_.partialCallback = std::move(callback);
}

// `promptId(language)` resolves the language (`nullopt` is logged as "auto") and the code is kept
// for later seeding. Logging and seeding run after the lock is released, because
// `applyForcedPrefixIfNeeded()` locks `mutex_` itself.
void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
  std::int64_t id = 0;
  bool seed = false;
  {
    std::scoped_lock lock(mutex_);
    id = state_.config.promptId(language);
    state_.currentPromptId = static_cast<std::int32_t>(id);
    state_.currentLanguageCode = language;
    seed = state_.useForcedPrefix;
  }
  logger_.info(fmt::format("Prompt id set to {} for language {}", id, language.value_or("auto")));
  if (seed) seedForcedPrefixLogged();
}

// Enabling seeds at once with the current language. Disabling leaves any seed already applied to
// `hState`/`cState` in place.
void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
  {
    std::scoped_lock lock(mutex_);
    state_.useForcedPrefix = enabled;
  }
  logger_.info(enabled ? "Forced prefix enabled" : "Forced prefix disabled");
  if (enabled) seedForcedPrefixLogged();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
  std::scoped_lock lock(mutex_);
  return state_.useForcedPrefix;
}

// The range check runs before locking, so a rejected id leaves the current prompt untouched.
void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t id) {
  // The encoder takes the prompt as an int32 input.
  if (!fitsInt32(id)) throw platform::InvalidArgumentError("prompt id", fmt::format("{} does not fit in 32 bits", id));
  std::scoped_lock lock(mutex_);
  state_.currentPromptId = static_cast<std::int32_t>(id);
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
  std::scoped_lock lock(mutex_);
  return state_.currentPromptId;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
  std::scoped_lock lock(mutex_);
  return state_.firstDetectedLanguage;
}

// Clears the utterance's buffers, counters, timings and detected language. Language code, prompt
// id and the forced-prefix flag are left as they are here. A failure in `resetStatesLocked()` is
// caught and logged after unlocking, so that failure does not leave `reset()` as an exception. The
// decoder is then re-seeded when the forced prefix is on.
void StreamingNemotronMultilingualAsrManager::reset() {
  std::optional<std::string> failure;
  bool seed = false;
  {
    std::scoped_lock lock(mutex_);
    state_.lastDeliveredPartialText.reset();
    state_.audioBuffer.clear();
    state_.accumulatedTokenIds.clear();
    state_.processedChunks = 0;
    state_.accumulatedTokenTimings.clear();
    state_.absoluteFrameBase = 0;
    state_.lastFinishTokenTimings.clear();
    state_.audioBufferOffset = 0;
    state_.firstDetectedLanguage.reset();
    if (state_.vocabularyBias) state_.vocabularyBias->resetMatchState();
    try {
      resetStatesLocked();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    seed = state_.useForcedPrefix;
  }
  if (failure) logger_.error("Failed to reset states: " + *failure);
  if (seed) seedForcedPrefixLogged();
}

// `reset()` runs first, while the models are still loaded, so its re-seed can still use the
// decoder. Once the tokenizer, decoder and state arrays are null, `applyForcedPrefixIfNeeded()`
// returns early.
void StreamingNemotronMultilingualAsrManager::cleanup() {
  reset();
  {
    std::scoped_lock lock(mutex_);
    state_.melExtractor.reset();
    state_.prefetchMelExtractor.reset();
    state_.encoder.reset();
    state_.decoder.reset();
    state_.joint.reset();
    state_.tokenizer.reset();
    state_.cacheChannel.reset();
    state_.cacheTime.reset();
    state_.cacheLen.reset();
    state_.melCache.reset();
    state_.hState.reset();
    state_.cState.reset();
  }
  logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

void StreamingNemotronMultilingualAsrManager::resetStates() {
  std::scoped_lock lock(mutex_);
  resetStatesLocked();
}

// Caller holds `mutex_`. Clears the last delivered partial, then the per-stream states, then the
// rescue state, including the two rescue counters.
void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
  State& s = state_;
  s.lastDeliveredPartialText.reset();
  resetStatesForRescueLocked();
  resetRescueState();
}

// The blank-span rescue state and its two counters, back to their values on creation.
void StreamingNemotronMultilingualAsrManager::resetRescueState() {
  State& s = state_;
  s.rescueFrameCursor = 0;
  s.rescueSpanOpen = false;
  s.rescueSpanStartFrame = 0;
  s.rescueSpanLastSpeechFrame = 0;
  s.rescueSpanSpeechWindows = 0;
  s.rescueSpanPreRollFrames = 0;
  s.rescueSilentWindowRun = 0;
  s.rescueSpanAudio.clear();
  s.rescueSpanOverflowed = false;
  s.rescuePreRollTail.clear();
  s.inBlankRescue = false;
  s.detectedBlankSpanCount = 0;
  s.blankRescueCount = 0;
}

// Returns silently when the forced prefix is off, no language code is set, or the tokenizer,
// decoder, `hState` or `cState` is missing. Copying the shared pointers lets the prediction run
// without holding `mutex_`, so getters are not blocked while it runs.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded(std::stop_token stop) {
  std::string code;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  std::shared_ptr<const platform::MLModel> decoder;
  ArrayPtr hState;
  ArrayPtr cState;
  {
    std::scoped_lock lock(mutex_);
    if (!state_.useForcedPrefix || !state_.currentLanguageCode || !state_.tokenizer || !state_.decoder ||
        !state_.hState || !state_.cState) {
      return;
    }
    code = *state_.currentLanguageCode;
    tokenizer = state_.tokenizer;
    decoder = state_.decoder;
    hState = state_.hState;
    cState = state_.cState;
  }
  // A language the tokenizer has no tag for is only logged. An id outside `int32` throws
  // `processingFailed`, since the decoder's `"token"` input is `int32`.
  const auto tagId = tokenizer->langTagTokenId(code);
  if (!tagId) {
    logger_.info(fmt::format("Forced prefix: no lang-tag token for {}; skipping seed", code));
    return;
  }
  if (!fitsInt32(*tagId)) {
    throw ASRError::processingFailed(fmt::format("language-tag token id {} does not fit in 32 bits", *tagId));
  }
  const auto tag = static_cast<std::int32_t>(*tagId);
  // The stop token goes into the prediction options, so a stop during this single decoder step
  // ends the prediction itself.
  platform::MLPredictionOptions options;
  options.stopToken = std::move(stop);
  // One step of the prediction network: the tag as a [1, 1] token of length 1, fed with the
  // current LSTM state.
  const auto output = decoder->prediction(platform::MLDictionaryFeatureProvider(std::map<std::string, ArrayPtr>{
                                              {"token", int32Array({1, 1}, tag)},
                                              {"token_length", int32Array({1}, 1)},
                                              {"h_in", hState},
                                              {"c_in", cState},
                                          }),
                                          options);
  auto hOut = outputArray(*output, "h_out");
  auto cOut = outputArray(*output, "c_out");
  // Without both outputs nothing is written, so `hState`, `cState` and `lastToken` stay as they
  // were.
  if (!hOut || !cOut) {
    logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
    return;
  }
  {
    std::scoped_lock lock(mutex_);
    // On success, decoding continues from the state after the tag, with `lastToken` set to the
    // tag. The seeded language becomes the detected language only when none has been detected yet.
    state_.hState = std::move(hOut);
    state_.cState = std::move(cOut);
    state_.lastToken = tag;
    if (!state_.firstDetectedLanguage) state_.firstDetectedLanguage = code;
  }
  logger_.info(fmt::format("Forced prefix: seeded decoder with lang-tag token id {} for {}", tag, code));
}

// Runs the seed with a default (never-stopping) stop token. Any `std::exception` is logged and
// swallowed, so `setLanguage`, `setForcedPrefix` and `reset` do not throw because of seeding.
void StreamingNemotronMultilingualAsrManager::seedForcedPrefixLogged() {
  try {
    applyForcedPrefixIfNeeded();
  } catch (const std::exception& error) {
    logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
  }
}

// Returns "" before a tokenizer is loaded. The token ids are copied under the lock and decoded
// outside it. The language the decode reports is stored only if none is set yet, so the first
// detection sticks until `reset()`.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  std::vector<std::int64_t> ids;
  {
    std::scoped_lock lock(mutex_);
    if (!state_.tokenizer) return "";
    tokenizer = state_.tokenizer;
    ids = state_.accumulatedTokenIds;
  }
  auto decoded = tokenizer->decode(ids);
  {
    std::scoped_lock lock(mutex_);
    if (!state_.firstDetectedLanguage) state_.firstDetectedLanguage = std::move(decoded.detectedLanguage);
  }
  return decoded.text;
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
  std::scoped_lock lock(mutex_);
  return state_.accumulatedTokenTimings;
}

// The three last-finish fields are read under one lock, so they come from the same finish.
StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
  std::scoped_lock lock(mutex_);
  return {state_.lastFinishTokenCount, state_.lastFinishDetectedLanguage, state_.lastFinishProcessedChunks};
}

// Copies the whole `State` under the lock. Its `shared_ptr` members share their arrays and models
// with the live state; those objects are not duplicated.
StreamingNemotronMultilingualAsrManager::State StreamingNemotronMultilingualAsrManager::stateSnapshot() const {
  std::scoped_lock lock(mutex_);
  return state_;
}

// `change` runs while `mutex_` is held, so it must not call any method here that locks `mutex_`;
// with a non-recursive mutex that would deadlock.
void StreamingNemotronMultilingualAsrManager::updateState(const std::function<void(State&)>& change) {
  std::scoped_lock lock(mutex_);
  change(state_);
}

}  // namespace tesselaudio
