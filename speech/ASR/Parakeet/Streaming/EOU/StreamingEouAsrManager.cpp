/*
 * Turns converted, buffered audio into tokens, timestamps and end-of-utterance events, one window
 * at a time. processCompleteWindows copies a window out of the buffer. processChunkAndDecode
 * builds mel features, runs the streaming encoder with the carried caches, then runs the RNN-T
 * decoder, all without mutex_ held. commitWindow then stores every result at once under mutex_ and
 * returns the callbacks to invoke once the lock is gone. processingMutex_ is always taken before
 * mutex_, and mutex_ is a plain std::mutex, so no method may take it twice. Any window needs
 * loadModels(path) to have succeeded first.
 */
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Environment.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/InvalidArgumentError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoder.h"
#include "speech/ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrUtils.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/MLModelExtensions.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

// Copied by value at the start of each window; copying copies the shared_ptrs, so both copies
// share the arrays until the encoder's outputs replace them.
struct StreamingEouAsrManager::Caches {
  ArrayPtr preCache;
  ArrayPtr cacheLastChannel;
  ArrayPtr cacheLastTime;
  ArrayPtr cacheLastChannelLen;
};

// What a stored window hands to its callbacks, which run after the lock is released.
struct StreamingEouAsrManager::WindowOutcome {
  PartialTranscriptCallback partialCallback;
  std::optional<std::string> partialTranscript;
  EouCallback eouCallback;
  std::optional<std::string> eouTranscript;
};

namespace {

// Appended to the default models directory when loadModels gets no `to`.
constexpr const char* kModelFolderName = "parakeet-eou-streaming";
// The shapes of the zeroed caches built by resetStates; they are passed to the encoder as its
// cache inputs.
const std::vector<std::int64_t> kChannelShape{17, 1, 70, 512};
const std::vector<std::int64_t> kTimeShape{17, 1, 512, 8};
const std::vector<std::int64_t> kLengthShape{1};
// Second dimension of both the mel input and the pre-cache arrays.
constexpr std::int64_t kMelBins = 128;

// Called once, in the constructor's initialiser list; the same processor then serves every window
// under processingMutex_.
AudioMelSpectrogram makeMelProcessor() {
  return AudioMelSpectrogram(16000, 128, 512, 160, 400, AudioMelSpectrogram::defaultPreemph, 1, 0x1p-24f,
                             AudioMelSpectrogram::LogFloorMode::additive, false);
}

// Rounded half away from zero in single precision: 40, 80, 80 ms.
std::int64_t frameDurationMs(StreamingChunkSize size) {
  // Milliseconds per encoder output frame: one window's advance divided by its valid output
  // frames. For instance, 2560 samples over 4 frames gives 2560·1000/(4·16000) = 40.
  const auto rate = static_cast<float>(StreamingEouAsrManager::kSampleRate);
  const float ms = static_cast<float>(size.shiftSamples()) * 1000.0f / (static_cast<float>(size.validOutputLen()) * rate);
  return static_cast<std::int64_t>(std::lround(ms));
}

// The copy length comes from mel.size(), so mel must hold exactly kMelBins × numFrames floats in
// the array's layout.
ArrayPtr melInput(const AudioMelSpectrogram::FlatResult& features) {
  auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, kMelBins, features.numFrames},
                                              MLMultiArrayDataType::float32);
  std::memcpy(array->dataPointer(), features.mel.data(), features.mel.size() * sizeof(float));
  return array;
}

// Wraps the mel length as the encoder's one-element int32 "audio_length" input.
ArrayPtr int32Scalar(std::int32_t value) {
  auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(array->dataPointer()) = value;
  return array;
}

// A missing new_* output leaves the previous cache in place, so the encoder may return only some
// of its caches.
void replaceWhenPresent(ArrayPtr& cache, const platform::MLFeatureProvider& output, const std::string& name) {
  if (auto array = optionalOutputArray(output, name)) cache = std::move(array);
}

}  // namespace

// caches_ and the models stay null here, so isLoaded() is false and any window throws
// notInitialized until loadModels(path) succeeds.
StreamingEouAsrManager::StreamingEouAsrManager(platform::MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, std::int64_t eouDebounceMs,
                                               bool debugFeatures)
    : logger_("StreamingEOU"),
      chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      melProcessor_(makeMelProcessor()),
      configuration_(std::move(configuration)),
      eouDebounceMs_(eouDebounceMs) {
  logger_.info(fmt::format("Initialized with chunk size: {}ms, EOU debounce: {}ms", chunkSize_.durationMs(),
                           eouDebounceMs_));
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

// Returns a copy taken under the lock, which loadModels(path) reads before taking mutex_ itself.
platform::MLModelConfiguration StreamingEouAsrManager::configuration() const {
  std::scoped_lock lock(mutex_);
  return configuration_;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
  std::scoped_lock lock(mutex_);
  return eouDebounceMs_;
}

// Read by updateEouDebounce under the same lock, so the new value applies from the next commit.
void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
  std::scoped_lock lock(mutex_);
  eouDebounceMs_ = milliseconds;
}

bool StreamingEouAsrManager::eouDetected() const {
  std::scoped_lock lock(mutex_);
  return eouDetected_;
}

std::int64_t StreamingEouAsrManager::processedChunks() const {
  std::scoped_lock lock(mutex_);
  return processedChunks_;
}

std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
  std::scoped_lock lock(mutex_);
  return totalSamplesProcessed_;
}

std::vector<float> StreamingEouAsrManager::audioBuffer() const {
  std::scoped_lock lock(mutex_);
  return audioBuffer_;
}

std::vector<std::int64_t> StreamingEouAsrManager::accumulatedTokenIds() const {
  std::scoped_lock lock(mutex_);
  return accumulatedTokenIds_;
}

// The tokenizer is not required; without one, windows still decode and only text output is
// skipped.
bool StreamingEouAsrManager::isLoaded() const {
  std::scoped_lock lock(mutex_);
  return streamingEncoder_ && rnntDecoder_ && caches_;
}

// The pointer to member picks which Caches field to return; null when caches_ has not been built
// or was dropped.
std::shared_ptr<const MLMultiArray> StreamingEouAsrManager::cache(ArrayPtr Caches::*member) const {
  std::scoped_lock lock(mutex_);
  return caches_ ? (*caches_).*member : nullptr;
}

std::shared_ptr<const MLMultiArray> StreamingEouAsrManager::preCache() const { return cache(&Caches::preCache); }

std::shared_ptr<const MLMultiArray> StreamingEouAsrManager::cacheLastChannel() const {
  return cache(&Caches::cacheLastChannel);
}

std::shared_ptr<const MLMultiArray> StreamingEouAsrManager::cacheLastTime() const {
  return cache(&Caches::cacheLastTime);
}

std::shared_ptr<const MLMultiArray> StreamingEouAsrManager::cacheLastChannelLen() const {
  return cache(&Caches::cacheLastChannelLen);
}

std::shared_ptr<const RnntDecoder> StreamingEouAsrManager::rnntDecoder() const {
  std::scoped_lock lock(mutex_);
  return rnntDecoder_;
}

std::shared_ptr<const Tokenizer> StreamingEouAsrManager::tokenizer() const {
  std::scoped_lock lock(mutex_);
  return tokenizer_;
}

void StreamingEouAsrManager::setTokenizer(std::shared_ptr<const Tokenizer> tokenizer) {
  std::scoped_lock lock(mutex_);
  tokenizer_ = std::move(tokenizer);
}

void StreamingEouAsrManager::setEouCallback(EouCallback callback) {
  std::scoped_lock lock(mutex_);
  eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
  std::scoped_lock lock(mutex_);
  partialCallback_ = std::move(callback);
}

// The provider interface's name for setPartialCallback.
void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  setPartialCallback(std::move(callback));
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
  std::scoped_lock lock(mutex_);
  return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
  std::scoped_lock lock(mutex_);
  return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
  std::scoped_lock lock(mutex_);
  return accumulatedEouTimestampsMs_;
}

std::string StreamingEouAsrManager::displayName() const {
  return fmt::format("Parakeet EOU 120M ({}ms)", chunkSize_.durationMs());
}

// Uses the default folder, keeps the stored configuration and passes an empty progress handler.
void StreamingEouAsrManager::loadModels(std::stop_token stopToken) {
  loadModels(std::nullopt, std::nullopt, {}, std::move(stopToken));
}

void StreamingEouAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                        const std::optional<platform::MLModelConfiguration>& configuration,
                                        const ProgressHandler& progressHandler, std::stop_token stopToken) {
  // Stored first, because loadModels(path) reads the configuration through configuration().
  if (configuration) {
    std::scoped_lock lock(mutex_);
    configuration_ = *configuration;
  }
  const std::filesystem::path base =
      to ? *to : MLModelConfigurationUtils::defaultModelsDirectory() / kModelFolderName;
  // The chunk size picks the repository, so each chunk size loads from its own subfolder of base.
  const Repo repo = chunkSize_.repo();
  const std::filesystem::path folder = base / repo.folderName();
  // The lambda captures folder by reference and runs inside this call. Only loadModels(path) takes
  // processingMutex_, so a download does not block window processing.
  ModelHub::loadWithRecovery(repo, base, ModelNames::ParakeetEOU::requiredModels(), std::nullopt,
                             DownloadConfig::default_(), progressHandler, [&] { loadModels(folder); },
                             std::move(stopToken));
}

void StreamingEouAsrManager::loadModels(const std::filesystem::path& from) {
  std::scoped_lock processing(processingMutex_);
  logger_.info(fmt::format("Loading CoreML models from {}...", from.string()));
  // Read before mutex_ is taken, since configuration() locks mutex_ itself.
  const auto configuration = this->configuration();
  // Each model is kept the moment it loads, so that a later failure leaves the earlier ones.
  auto load = [&](std::string_view file, std::shared_ptr<const platform::MLModel>& into) {
    auto model = ModelHub::openCompiledModel(from / file, configuration);
    std::scoped_lock lock(mutex_);
    into = std::move(model);
    return into;
  };
  load(ModelNames::ParakeetEOU::encoderFile, streamingEncoder_);
  // Decoder and joint are also kept as locals because the RnntDecoder below is built from them.
  const auto decoder = load(ModelNames::ParakeetEOU::decoderFile, decoder_);
  const auto joint = load(ModelNames::ParakeetEOU::jointFile, joint_);
  auto tokenizer = std::make_shared<const Tokenizer>(from / ModelNames::ParakeetEOU::vocab);
  {
    std::scoped_lock lock(mutex_);
    tokenizer_ = std::move(tokenizer);
  }

  std::shared_ptr<const platform::MLModel> fused;
  // Only the exact value "1" enables the fused model; a missing file falls back with a warning and
  // fused stays null.
  if (platform::Environment::value("TESSEL_EOU_FUSED") == "1") {
    if (std::filesystem::exists(from / kFusedModelFile)) {
      fused = ModelHub::openCompiledModel(from / kFusedModelFile, configuration);
      logger_.info("TESSEL_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
    } else {
      logger_.warning(fmt::format("TESSEL_EOU_FUSED=1 set but {} not found in {}; using reference decoder+joint path",
                                  kFusedModelFile, from.string()));
    }
  }
  auto rnntDecoder = std::make_shared<RnntDecoder>(decoder, joint, fused);

  // The decoder swap and the cache reset share one lock, so getters see both change together.
  std::scoped_lock lock(mutex_);
  rnntDecoder_ = std::move(rnntDecoder);
  // Satisfies resetStates' need for mutex_; tokens, timestamps, counters and the debounce state
  // stay untouched.
  resetStates();
  audioBuffer_.clear();
  logger_.info("Models loaded successfully.");
}

// The new Caches is built completely before it is assigned, so a throw from either factory leaves
// caches_ as it was, which resetLocked relies on.
void StreamingEouAsrManager::resetStates() {
  auto caches = std::make_unique<Caches>();
  caches->preCache = EncoderCacheManager::createZeroArray({1, kMelBins, chunkSize_.preCacheSize()},
                                                          MLMultiArrayDataType::float32);
  auto initial = EncoderCacheManager::createInitialCaches({kChannelShape, kTimeShape, kLengthShape});
  caches->cacheLastChannel = std::move(initial.channel);
  caches->cacheLastTime = std::move(initial.time);
  caches->cacheLastChannelLen = std::move(initial.len);
  caches_ = std::move(caches);
}

void StreamingEouAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
  // Converted before the lock, so that a window being decoded does not hold up the audio thread.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::scoped_lock lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

// Taking processingMutex_ here keeps windows from two callers from interleaving over the same
// buffer front.
void StreamingEouAsrManager::processBufferedAudio(std::stop_token stopToken) {
  std::scoped_lock processing(processingMutex_);
  processCompleteWindows(std::move(stopToken));
}

std::string StreamingEouAsrManager::process(const platform::PcmBuffer& audioBuffer, std::stop_token stopToken) {
  // Runs before processingMutex_ is taken, so the samples are buffered even while another thread
  // is decoding.
  appendAudio(audioBuffer);
  std::scoped_lock processing(processingMutex_);
  platform::CancellationError::throwIfRequested(stopToken);
  processCompleteWindows(std::move(stopToken));
  return "";
}

// Only commitWindow removes samples, by `shift` per window, so successive windows overlap by chunk
// − shift samples. The loop ends once fewer than `chunk` samples remain; a throwing window leaves
// the loop with its samples still buffered.
void StreamingEouAsrManager::processCompleteWindows(std::stop_token stopToken) {
  const auto chunk = static_cast<std::size_t>(chunkSize_.chunkSamples());
  const auto shift = static_cast<std::size_t>(chunkSize_.shiftSamples());
  for (;;) {
    std::vector<float> window;
    {
      std::scoped_lock lock(mutex_);
      if (audioBuffer_.size() < chunk) return;
      window.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
    // Checked before every window; the token also reaches the encoder and decoder calls.
    platform::CancellationError::throwIfRequested(stopToken);
    processChunkAndDecode(window, shift, stopToken);
  }
}

std::string StreamingEouAsrManager::finish(std::stop_token stopToken) {
  std::scoped_lock processing(processingMutex_);
  platform::CancellationError::throwIfRequested(stopToken);
  // Every complete window first: audio appended without processBufferedAudio() is decoded, not dropped.
  processCompleteWindows(stopToken);
  const auto chunk = static_cast<std::size_t>(chunkSize_.chunkSamples());
  std::vector<float> window;
  {
    std::scoped_lock lock(mutex_);
    if (!audioBuffer_.empty()) {
      // Pads with zeros to one full window, e.g. 1000 leftover samples with a 4000-sample chunk
      // gain 3000 zeros. std::max keeps samples that appendAudio added in the meantime.
      audioBuffer_.resize(std::max(audioBuffer_.size(), chunk), 0.0f);
      window.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
  }
  // Consumes the whole padded window rather than one shift, so no tail audio is decoded twice.
  if (!window.empty()) processChunkAndDecode(window, chunk, stopToken);

  std::scoped_lock lock(mutex_);
  // Without a vocabulary the accumulated results are kept rather than cleared.
  if (!tokenizer_) return "";
  std::string transcript = StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_);
  accumulatedTokenIds_.clear();
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  return transcript;
}

void StreamingEouAsrManager::reset(std::stop_token /*stopToken*/) {
  std::scoped_lock processing(processingMutex_);
  resetLocked();
}

// Callers hold processingMutex_; this takes mutex_ itself and holds it through the decoder reset.
void StreamingEouAsrManager::resetLocked() {
  std::scoped_lock lock(mutex_);
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  debugFeatureBuffer_.clear();
  processedChunks_ = 0;
  eouDetected_ = false;
  eouFirstDetectedAt_.reset();
  totalSamplesProcessed_ = 0;
  // Caught so reset and the noexcept cleanup never throw; the fields above are already cleared.
  try {
    resetStates();
  } catch (const std::exception& error) {
    // The caches keep their previous values; the next window still has context to run with.
    logger_.warning(fmt::format("Could not reset the encoder caches: {}", error.what()));
  }
  // rnntDecoder_ is null before loading and after cleanup, hence the check.
  if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::cleanup(std::stop_token /*stopToken*/) noexcept {
  std::scoped_lock processing(processingMutex_);
  resetLocked();
  {
    std::scoped_lock lock(mutex_);
    // resetLocked has just rebuilt the caches; they are dropped here along with everything else.
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    caches_.reset();
  }
  logger_.info("StreamingEouAsrManager resources cleaned up");
}

// Decodes the whole segment's tokens each call; "" without a vocabulary.
std::string StreamingEouAsrManager::getPartialTranscript() const {
  std::scoped_lock lock(mutex_);
  return tokenizer_ ? StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_) : std::string();
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  // The negated comparison form also rejects NaN, since NaN fails `seconds < 0`.
  if (!std::isfinite(seconds) || seconds < 0) {
    throw platform::InvalidArgumentError("seconds",
                                         fmt::format("must be a finite duration of 0 or more, got {}", seconds));
  }
  // Truncated toward zero: 0.5 s gives 8000 zeros, and 0.00005 s gives 0.8, hence none.
  const double samples = std::trunc(seconds * static_cast<double>(kSampleRate));
  // Caps the count below INT32_MAX samples, about 134217 s at 16000 Hz.
  if (samples >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    throw platform::InvalidArgumentError("seconds",
                                         fmt::format("{} s of silence is more than the buffer can hold", seconds));
  }
  std::scoped_lock lock(mutex_);
  audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(samples), 0.0f);
}

// The JSON is built under the lock and written after it is released, so file I/O does not stall
// windows or appendAudio.
void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& to) const {
  nlohmann::ordered_json json;
  {
    std::scoped_lock lock(mutex_);
    json["mel_features"] = debugFeatureBuffer_;
    json["count"] = debugFeatureBuffer_.size();
  }
  // Read back from the JSON, because the buffer may change once the lock is gone.
  const std::size_t count = json["count"].get<std::size_t>();
  platform::writeFileAtomically(to, json.dump(2));
  logger_.info(fmt::format("Dumped {} features to {}", count, to.string()));
}

// Example: baseFrame 8, frames {0, 2}, 80 ms per frame gives {640, 800}.
std::vector<std::int64_t> StreamingEouAsrManager::computeTokenTimestampsMs(std::int64_t baseFrame,
                                                                          const std::vector<std::int64_t>& tokenFrames,
                                                                          std::int64_t frameDurationMs) {
  std::vector<std::int64_t> times;
  times.reserve(tokenFrames.size());
  for (std::int64_t frame : tokenFrames) times.push_back((baseFrame + frame) * frameDurationMs);
  return times;
}

void StreamingEouAsrManager::processChunkAndDecode(const std::vector<float>& window, std::size_t consumedSamples,
                                                   const std::stop_token& stopToken) {
  // Everything the models need is copied out under mutex_, so encoding and decoding run with
  // mutex_ free.
  std::shared_ptr<const platform::MLModel> encoder;
  std::shared_ptr<RnntDecoder> rnntDecoder;
  Caches caches;
  {
    std::scoped_lock lock(mutex_);
    // Checked under the lock, since cleanup may have dropped any of these.
    if (!streamingEncoder_ || !caches_ || !rnntDecoder_) throw ASRError::notInitialized();
    encoder = streamingEncoder_;
    rnntDecoder = rnntDecoder_;
    caches = *caches_;
  }

  // Safe without mutex_ because melProcessor_ is used only under processingMutex_, which every
  // caller holds.
  auto features = melProcessor_.computeFlat(window, 0.0f);
  const platform::MLDictionaryFeatureProvider inputs(std::map<std::string, ArrayPtr>{
      {"audio_signal", melInput(features)},
      {"audio_length", int32Scalar(features.melLength)},
      {"pre_cache", caches.preCache},
      {"cache_last_channel", caches.cacheLastChannel},
      {"cache_last_time", caches.cacheLastTime},
      {"cache_last_channel_len", caches.cacheLastChannelLen},
  });
  // Runs without mutex_; a throw here leaves both the buffer and the stored caches untouched.
  const auto output = compatPrediction(*encoder, inputs, {}, stopToken);
  // The new caches stay local until the window succeeds, so a failure leaves the old ones in place.
  replaceWhenPresent(caches.preCache, *output, "new_pre_cache");
  replaceWhenPresent(caches.cacheLastChannel, *output, "new_cache_last_channel");
  replaceWhenPresent(caches.cacheLastTime, *output, "new_cache_last_time");
  replaceWhenPresent(caches.cacheLastChannelLen, *output, "new_cache_last_channel_len");
  const auto encoded = optionalOutputArray(*output, "encoded_output");
  // Thrown after the cache copies were updated, but those are local and are discarded with the
  // throw.
  if (!encoded) throw ASRError::processingFailed("Missing encoder output");

  // Snapshot so a failed or cancelled decode rewinds the decoder, letting a retry decode the same
  // window from the same state.
  const RnntDecoder::State before = rnntDecoder->state();
  RnntDecoder::DecodeResult decoded;
  try {
    decoded = rnntDecoder->decodeWithEOU(*encoded, 0, 0, chunkSize_.validOutputLen(), stopToken);
  } catch (...) {
    rnntDecoder->restoreState(before);
    throw;
  }

  // Stored under one lock so getters never see a half-committed window.
  WindowOutcome outcome;
  {
    std::scoped_lock lock(mutex_);
    outcome = commitWindow(std::move(caches), decoded.tokenIds, decoded.tokenFrames, decoded.eouDetected,
                           debugFeatures_ ? std::move(features.mel) : std::vector<float>(), consumedSamples);
  }
  // Each transcript is set only together with a copy of its callback, so a concurrent setter
  // cannot change the call once decided.
  if (outcome.partialTranscript) outcome.partialCallback(*outcome.partialTranscript);
  if (outcome.eouTranscript) outcome.eouCallback(*outcome.eouTranscript);
}

StreamingEouAsrManager::WindowOutcome StreamingEouAsrManager::commitWindow(
    Caches caches, const std::vector<std::int64_t>& tokenIds, const std::vector<std::int64_t>& tokenFrames,
    bool eouToken, std::vector<float> features, std::size_t consumedSamples) {
  // A reset or cleanup cannot run meanwhile (processingMutex_), so the caches are still ours to replace.
  *caches_ = std::move(caches);
  // Empty outside debug mode, so this appends nothing then.
  debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.begin(), features.end());
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), tokenIds.begin(), tokenIds.end());
  const bool hadTokens = !tokenIds.empty();
  // Unknown ids appear as "<id:N>". Without a vocabulary no strings are added, so raw strings can
  // be fewer than token ids.
  if (hadTokens && tokenizer_) {
    for (std::int64_t id : tokenIds) {
      accumulatedRawTokenStrings_.push_back(tokenizer_->piece(id).value_or(fmt::format("<id:{}>", id)));
    }
  }
  if (hadTokens) {
    // The base frame counts this window's predecessors, read before processedChunks_ is
    // incremented below. For instance, window index 2, 4 valid frames and token frame 1 at 80 ms
    // gives (8 + 1) · 80 = 720.
    const auto times = computeTokenTimestampsMs(processedChunks_ * chunkSize_.validOutputLen(), tokenFrames,
                                                frameDurationMs(chunkSize_));
    accumulatedTokenTimestampsMs_.insert(accumulatedTokenTimestampsMs_.end(), times.begin(), times.end());
  }

  WindowOutcome outcome;
  if (hadTokens && partialCallback_ && tokenizer_) {
    outcome.partialCallback = partialCallback_;
    outcome.partialTranscript = StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_);
  }
  // Incremented before the debounce, so the debounce and the EOU timestamp measure to the end of
  // this window.
  totalSamplesProcessed_ += chunkSize_.shiftSamples();
  if (updateEouDebounce(hadTokens, eouToken) && eouCallback_ && tokenizer_) {
    outcome.eouCallback = eouCallback_;
    outcome.eouTranscript = StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_);
  }
  // Incremented after the debounce, so its log names this window's zero-based index.
  processedChunks_ += 1;
  // Clamped to the buffer length before erasing the consumed front.
  const std::size_t consumed = std::min(consumedSamples, audioBuffer_.size());
  audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return outcome;
}

bool StreamingEouAsrManager::updateEouDebounce(bool windowHadTokens, bool eouToken) {
  // Any window with tokens cancels a pending end of utterance, so speech restarts the debounce.
  if (windowHadTokens) {
    eouFirstDetectedAt_.reset();
    return false;
  }
  // Once a start is recorded, later token-free windows keep the timer running even without an EOU
  // token.
  if (!eouToken && !eouFirstDetectedAt_) return false;
  const std::int64_t total = totalSamplesProcessed_;
  // The first EOU window records the current total. With a 1280 ms debounce and 2560-sample
  // shifts, each later token-free window adds 160 ms, so confirmation comes 8 windows later; a
  // debounce of 0 confirms on the first one.
  const std::int64_t first = eouFirstDetectedAt_.value_or(total);
  eouFirstDetectedAt_ = first;
  // eouDetected_ is cleared only by resetLocked; finish keeps it, so this fires at most once
  // between resets.
  if (eouDetected_) return false;
  const std::int64_t elapsedMs = (total - first) * 1000 / kSampleRate;
  if (elapsedMs < eouDebounceMs_) return false;
  eouDetected_ = true;
  // Total samples converted to ms, e.g. 25600 samples gives 1600.
  const std::int64_t eouMs = total * 1000 / kSampleRate;
  logger_.info(fmt::format("EOU confirmed at chunk {} ({}ms)", processedChunks_, eouMs));
  accumulatedEouTimestampsMs_.push_back(eouMs);
  return true;
}

}  // namespace tesselaudio
