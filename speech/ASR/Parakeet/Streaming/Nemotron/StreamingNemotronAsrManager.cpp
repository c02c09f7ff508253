/*
 * Streams English speech recognition through a cache-carrying encoder and a greedy token loop. The
 * loop uses a decoder with h and c states plus a joint model, or a fused decoder_joint when one is
 * present. loadModels reads metadata.json and the models (through ModelHub when given a
 * directory), probes the encoder, and resets the stream. Audio is resampled into audioBuffer_ and
 * cut into fixed chunks. decodeChunk turns each chunk into mel frames, runs the encoder with the
 * carried caches, and emits tokens per encoder frame, and finish pads and decodes the remainder.
 * mutex_ guards the fields and is held only briefly. processingMutex_ serialises loading,
 * decoding, reset and cleanup, which lets decodeChunk run its models without mutex_ and commit its
 * results at the end.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

// Holds everything one utterance carries from chunk to chunk. decodeChunk copies it whole and
// writes it back only when the chunk succeeds. resetStates replaces lastToken's initial value with
// config_.blankIdx.
struct StreamingNemotronAsrManager::Stream {
  ArrayPtr cacheChannel;
  ArrayPtr cacheTime;
  ArrayPtr cacheLen;
  ArrayPtr melCache;
  ArrayPtr hState;
  ArrayPtr cState;
  std::int32_t lastToken = 1024;
};

namespace {

namespace Names = ModelNames::NemotronStreaming;

// At most this many non-blank tokens are emitted per encoder frame before the loop moves on, so a
// model that never predicts blank cannot loop forever.
constexpr int kMaxSymbolsPerFrame = 10;
// This is the seconds per encoder frame used for token timings. A token at absolute frame 14
// starts at 1.12 s and ends at 1.2 s.
constexpr double kFrameSeconds = 0.08;
// This message is thrown by loadModels when the probe finds every element of the encoder's output
// zero.
constexpr const char* kProbeFailure =
    "Nemotron int8 encoder returned all-zero output on a load-time probe — the ANE program did not instantiate "
    "(see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start failure; "
    "re-download or update the encoder model.";

// This configuration applies when the caller gives none: CPU plus Neural Engine, with
// low-precision GPU accumulation allowed.
platform::MLModelConfiguration defaultConfiguration() {
  platform::MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

// Only the first element is written. For the shapes used here, [1] and [1, 1], that element is the
// whole array.
ArrayPtr int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(array->dataPointer()) = value;
  return array;
}

// "encoded" and "decoder_out" are read at batch 0 through their strides, up to `positions` along
// their last axis. Returns the axes they are read through.
OutputAxes requireFloatRank3(const MLMultiArray& array, const char* name, std::int64_t positions = 0) {
  // Any failure is raised as ASRError::processingFailed.
  return checkOutputShape(array, name, {MLMultiArrayDataType::float32}, OutputRead::strided, {1, 0, positions},
                          outputFailure<&ASRError::processingFailed>);
}

// Reads element (i, j, k) through the array's own strides, so strided model outputs are read
// correctly. The array must have at least three strides.
float at3(const MLMultiArray& array, std::int64_t i, std::int64_t j, std::int64_t k) {
  const auto& strides = array.strides();
  return static_cast<const float*>(array.dataPointer())[i * strides[0] + j * strides[1] + k * strides[2]];
}

float& at3(MLMultiArray& array, std::int64_t i, std::int64_t j, std::int64_t k) {
  const auto& strides = array.strides();
  return static_cast<float*>(array.dataPointer())[i * strides[0] + j * strides[1] + k * strides[2]];
}

// The encoder's "mel": the cached frames, then the chunk's first totalMelFrames - preEncodeCache.
ArrayPtr melInputWithCache(const NemotronStreamingConfig& config, const ArrayPtr& melCache, const MLMultiArray& mel) {
  // The input starts zeroed, so positions with no frame to copy stay 0. After resetStates,
  // melCache is null, so the first chunk's first preEncodeCache positions are zeros.
  auto input = EncoderCacheManager::createZeroArray({1, config.melFeatures, config.totalMelFrames},
                                                    MLMultiArrayDataType::float32);
  // Band counts are clamped to both arrays, so a mel with fewer bands leaves the upper bands at 0.
  const std::int64_t bands = std::min(config.melFeatures, mel.shape()[1]);
  if (melCache) {
    const std::int64_t cached = std::min(melCache->shape()[2], config.totalMelFrames);
    const std::int64_t cachedBands = std::min(config.melFeatures, melCache->shape()[1]);
    for (std::int64_t b = 0; b < cachedBands; ++b) {
      for (std::int64_t f = 0; f < cached; ++f) at3(*input, 0, b, f) = at3(*melCache, 0, b, f);
    }
  }
  // With the defaults (121 total, 9 cached), up to 112 chunk frames fill positions 9 to 120. A mel
  // of 113 frames therefore loses its last frame here.
  const std::int64_t n = std::min(config.totalMelFrames - config.preEncodeCache, mel.shape()[2]);
  for (std::int64_t b = 0; b < bands; ++b) {
    for (std::int64_t f = 0; f < n; ++f) at3(*input, 0, b, config.preEncodeCache + f) = at3(mel, 0, b, f);
  }
  return input;
}

// The chunk's last preEncodeCache frames; the last one never reached this chunk's encoder input.
ArrayPtr melCacheOf(const NemotronStreamingConfig& config, const MLMultiArray& mel) {
  const std::int64_t frames = mel.shape()[2];
  // Example: for a 113-frame mel and preEncodeCache 9, frames 104 to 112 are kept. A mel shorter
  // than preEncodeCache is kept whole.
  const std::int64_t kept = std::min(frames, config.preEncodeCache);
  const std::int64_t bands = std::min(config.melFeatures, mel.shape()[1]);
  auto cache = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, config.melFeatures, kept},
                                              MLMultiArrayDataType::float32);
  for (std::int64_t b = 0; b < bands; ++b) {
    for (std::int64_t f = 0; f < kept; ++f) at3(*cache, 0, b, f) = at3(mel, 0, b, frames - kept + f);
  }
  return cache;
}

// Column `index` of dimension 2 of float32 output `array`, read through `axes`, as [1, D, 1].
ArrayPtr column(const MLMultiArray& array, const OutputAxes& axes, std::int64_t index) {
  // D comes from the output's second axis. The read starts at batch 0, column `index`, and steps
  // through strides[1] for each element.
  const std::int64_t width = axes.shape[1];
  auto step = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, width, 1}, MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(step->dataPointer());
  const auto* in = static_cast<const float*>(array.dataPointer()) + index * axes.strides[2];
  for (std::int64_t d = 0; d < width; ++d) out[d] = in[d * axes.strides[1]];
  return step;
}

// The highest-ranking of the `ids` logits, one per token and the blank, in order.
std::int64_t argmax(const MLMultiArray& logits, std::int64_t ids) {
  constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;
  checkOutputElements(logits, "logits", ids, kFail);
  // int32 logits are rejected outright rather than converted.
  if (logits.dataType() == MLMultiArrayDataType::int32) kFail("Model output \"logits\" is int32; the read needs floats");
  const auto count = static_cast<std::size_t>(ids);
  // Contiguous float32 logits are scanned in place. Any other float layout or type falls back to
  // reading each element through floatValue into a temporary vector.
  if (logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous()) {
    return static_cast<std::int64_t>(checkedArgmax(static_cast<const float*>(logits.dataPointer()), count, "logits", kFail));
  }
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = logits[static_cast<std::int64_t>(i)].floatValue();
  return static_cast<std::int64_t>(checkedArgmax(values.data(), count, "logits", kFail));
}

}  // namespace

// requestedChunkSize_ only chooses which repository the directory overload of loadModels fetches.
// The chunk length actually used comes from the loaded metadata.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<platform::MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : logger_("NemotronStreaming"),
      requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration ? std::move(*configuration) : defaultConfiguration()) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

// This getter and the ones below copy their value under mutex_, so callers on other threads get a
// consistent snapshot while a chunk is decoding.
NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
  std::scoped_lock lock(mutex_);
  return config_;
}

platform::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
  std::scoped_lock lock(mutex_);
  return mlConfiguration_;
}

std::int64_t StreamingNemotronAsrManager::processedChunks() const {
  std::scoped_lock lock(mutex_);
  return processedChunks_;
}

std::int64_t StreamingNemotronAsrManager::absoluteFrameBase() const {
  std::scoped_lock lock(mutex_);
  return absoluteFrameBase_;
}

std::vector<float> StreamingNemotronAsrManager::audioBuffer() const {
  std::scoped_lock lock(mutex_);
  return audioBuffer_;
}

std::vector<std::int64_t> StreamingNemotronAsrManager::accumulatedTokenIds() const {
  std::scoped_lock lock(mutex_);
  return accumulatedTokenIds_;
}

bool StreamingNemotronAsrManager::hasFusedDecoderJoint() const {
  std::scoped_lock lock(mutex_);
  return decoderJoint_ != nullptr;
}

// The pointer-to-member picks one Stream field. The result is null before the first load or after
// cleanup.
std::shared_ptr<const MLMultiArray> StreamingNemotronAsrManager::streamArray(ArrayPtr Stream::*member) const {
  std::scoped_lock lock(mutex_);
  return stream_ ? (*stream_).*member : nullptr;
}

std::shared_ptr<const MLMultiArray> StreamingNemotronAsrManager::cacheChannel() const {
  return streamArray(&Stream::cacheChannel);
}
std::shared_ptr<const MLMultiArray> StreamingNemotronAsrManager::cacheTime() const { return streamArray(&Stream::cacheTime); }
std::shared_ptr<const MLMultiArray> StreamingNemotronAsrManager::cacheLen() const { return streamArray(&Stream::cacheLen); }
std::shared_ptr<const MLMultiArray> StreamingNemotronAsrManager::melCache() const { return streamArray(&Stream::melCache); }
std::shared_ptr<const MLMultiArray> StreamingNemotronAsrManager::hState() const { return streamArray(&Stream::hState); }
std::shared_ptr<const MLMultiArray> StreamingNemotronAsrManager::cState() const { return streamArray(&Stream::cState); }

std::int32_t StreamingNemotronAsrManager::lastToken() const {
  std::scoped_lock lock(mutex_);
  // Without a stream, this reports the same blank id that resetStates would start from.
  return stream_ ? stream_->lastToken : static_cast<std::int32_t>(config_.blankIdx);
}

void StreamingNemotronAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
  std::scoped_lock lock(mutex_);
  partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  setPartialCallback(std::move(callback));
}

std::string StreamingNemotronAsrManager::displayName() const {
  std::scoped_lock lock(mutex_);
  return fmt::format("Nemotron 0.6B ({}ms)", config_.chunkMs);
}

// Loads from the default models directory with the current configuration and no progress handler.
void StreamingNemotronAsrManager::loadModels(std::stop_token stopToken) {
  loadModels(std::nullopt, std::nullopt, {}, std::move(stopToken));
}

void StreamingNemotronAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                             const std::optional<platform::MLModelConfiguration>& configuration,
                                             const ProgressHandler& progressHandler, std::stop_token stopToken) {
  // The override is stored before loading so that the folder overload picks it up through
  // mlConfiguration().
  if (configuration) {
    std::scoped_lock lock(mutex_);
    mlConfiguration_ = *configuration;
  }
  const std::filesystem::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
  // With no requested size, the 2240 ms repository is used.
  const Repo repo = requestedChunkSize_.value_or(NemotronChunkSize::ms2240).repo();
  const std::filesystem::path folder = base / repo.folderName();
  // Only these files are required. The metadata and the fused decoder_joint are optional and are
  // checked with exists() when loading from the folder.
  const std::set<std::string> required{std::string(Names::encoderInt8File), std::string(Names::decoderFile),
                                       std::string(Names::jointFile), std::string(Names::tokenizer)};
  ModelHub::loadWithRecovery(repo, base, required, std::nullopt, DownloadConfig::default_(), progressHandler,
                             [&, stop = stopToken] { loadModels(folder, stop); }, stopToken);
}

void StreamingNemotronAsrManager::loadModels(const std::filesystem::path& from, std::stop_token stopToken) {
  // processingMutex_ is held for the whole load, so no chunk decodes against a half-loaded set.
  // mutex_ is taken only around each field write.
  std::scoped_lock processing(processingMutex_);
  logger_.info(fmt::format("Loading Nemotron CoreML models from {}...", from.string()));
  // Without metadata.json, config_ keeps the values it already held.
  if (std::filesystem::exists(from / Names::metadata)) {
    const NemotronStreamingConfig loaded(from / Names::metadata);
    {
      std::scoped_lock lock(mutex_);
      config_ = loaded;
    }
    logger_.info(fmt::format("Loaded config: {}ms chunks, {} mel frames", loaded.chunkMs, loaded.chunkMelFrames));
  }
  const auto configuration = mlConfiguration();
  {
    std::scoped_lock lock(mutex_);
    // The extractor is built from config_.melFeatures, so it must come after the metadata is read.
    melExtractor_ = NemotronMelExtractor::english(config_.melFeatures);
  }
  // Each model is kept the moment it loads, so that a later failure leaves the earlier ones.
  auto load = [&](std::string_view file, std::shared_ptr<const platform::MLModel>& into) {
    auto model = ModelHub::openCompiledModel(from / file, configuration, stopToken);
    std::scoped_lock lock(mutex_);
    into = std::move(model);
  };
  load(Names::encoderInt8File, encoder_);
  load(Names::decoderFile, decoder_);
  load(Names::jointFile, joint_);
  // When the fused model is present, decodeChunk uses it instead of the separate decoder and
  // joint. Those two are still loaded and still required.
  if (std::filesystem::exists(from / Names::decoderJointFile)) {
    load(Names::decoderJointFile, decoderJoint_);
    logger_.info("Loaded fused decoder_joint (B1) — merged inner-loop path enabled");
  }
  auto tokenizer = std::make_shared<const Tokenizer>(from / Names::tokenizer);
  {
    std::scoped_lock lock(mutex_);
    tokenizer_ = std::move(tokenizer);
    // The probe reads its caches from stream_, so the stream has to exist first. resetStates also
    // needs mutex_ held because it replaces stream_.
    resetStates();
  }
  // A failed probe throws, and the models loaded so far stay loaded.
  if (!encoderProducesNonZeroOutput(std::move(stopToken))) throw ASRError::encoderInstantiationFailed(kProbeFailure);
  std::int64_t chunkMs = 0;
  {
    std::scoped_lock lock(mutex_);
    // The stream is reset again so decoding starts from freshly built initial caches.
    resetStates();
    chunkMs = config_.chunkMs;
  }
  logger_.info(fmt::format("Nemotron models loaded successfully ({}ms chunks).", chunkMs));
}

// The caller must hold mutex_. The whole new Stream is built before stream_ is replaced, so a
// throwing createZeroArray leaves the old stream in place. With the default config, the h and c
// states have shape [2, 1, 640].
void StreamingNemotronAsrManager::resetStates() {
  auto stream = std::make_unique<Stream>();
  auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
  stream->cacheChannel = std::move(caches.channel);
  stream->cacheTime = std::move(caches.time);
  stream->cacheLen = std::move(caches.len);
  *static_cast<std::int32_t*>(stream->cacheLen->dataPointer()) = 1;
  const std::vector<std::int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
  stream->hState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
  stream->cState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
  stream->lastToken = static_cast<std::int32_t>(config_.blankIdx);
  stream_ = std::move(stream);
}

void StreamingNemotronAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
  // Resampling happens before the lock, so only the append holds mutex_.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::scoped_lock lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingNemotronAsrManager::processBufferedAudio(std::stop_token stopToken) {
  std::scoped_lock processing(processingMutex_);
  processCompleteChunks(std::move(stopToken));
}

// Always returns an empty string. Text reaches the caller through the partial callback,
// getPartialTranscript() or finish().
std::string StreamingNemotronAsrManager::process(const platform::PcmBuffer& audioBuffer, std::stop_token stopToken) {
  {
    std::scoped_lock lock(mutex_);
    // The check runs before appending, so audio is not buffered when the models are not loaded.
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
  }
  appendAudio(audioBuffer);
  std::scoped_lock processing(processingMutex_);
  processCompleteChunks(std::move(stopToken));
  return "";
}

// The caller must hold processingMutex_.
void StreamingNemotronAsrManager::processCompleteChunks(std::stop_token stopToken) {
  std::size_t chunk = 0;
  {
    std::scoped_lock lock(mutex_);
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
    chunk = static_cast<std::size_t>(config_.chunkSamples());
  }
  for (;;) {
    std::vector<float> samples;
    {
      std::scoped_lock lock(mutex_);
      // decodeChunk erases one chunk from the front of the buffer each time, so the loop ends once
      // less than a whole chunk remains.
      if (audioBuffer_.size() < chunk) return;
      samples.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
    // Cancellation is checked between chunks. The stop token is also passed to each model
    // prediction.
    platform::CancellationError::throwIfRequested(stopToken);
    decodeChunk(samples, chunk, stopToken);
  }
}

std::string StreamingNemotronAsrManager::finish(std::stop_token stopToken) {
  std::scoped_lock processing(processingMutex_);
  platform::CancellationError::throwIfRequested(stopToken);
  {
    std::scoped_lock lock(mutex_);
    if (!tokenizer_ || !melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
  }
  // Every whole chunk first, so that audio appended without processBufferedAudio() is not dropped.
  processCompleteChunks(stopToken);
  std::vector<float> samples;
  {
    std::scoped_lock lock(mutex_);
    if (!audioBuffer_.empty()) {
      const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
      // The remainder is padded with zeros up to one chunk. With a 17920-sample chunk, for
      // example, 5000 leftover samples get 12920 zeros.
      audioBuffer_.resize(std::max(audioBuffer_.size(), chunk), 0.0f);
      samples.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
  }
  // The consumed count is the padded chunk size, so the buffer is emptied.
  if (!samples.empty()) decodeChunk(samples, samples.size(), stopToken);

  std::scoped_lock lock(mutex_);
  // The text and timings are handed over and the accumulators cleared. The encoder caches and
  // decoder states are left alone, so only reset() returns the stream to its initial state.
  std::string text = tokenizer_->decode(accumulatedTokenIds_);
  lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
  accumulatedTokenTimings_.clear();
  accumulatedTokenIds_.clear();
  return text;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings(
    std::stop_token stopToken) {
  std::string text = finish(std::move(stopToken));
  return {std::move(text), lastFinishTokenTimings()};
}

std::vector<TokenTiming> StreamingNemotronAsrManager::lastFinishTokenTimings() const {
  std::scoped_lock lock(mutex_);
  return lastFinishTokenTimings_;
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
  std::scoped_lock lock(mutex_);
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
  std::scoped_lock lock(mutex_);
  return accumulatedTokenTimings_;
}

// The stop token is ignored and the reset always runs.
void StreamingNemotronAsrManager::reset(std::stop_token /*stopToken*/) { reset(); }

void StreamingNemotronAsrManager::reset() {
  std::scoped_lock processing(processingMutex_);
  resetLocked();
}

// The caller must hold processingMutex_. An error from resetStates is logged rather than thrown:
// the buffers and counters are cleared either way, and stream_ keeps its previous value.
void StreamingNemotronAsrManager::resetLocked() {
  std::scoped_lock lock(mutex_);
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  processedChunks_ = 0;
  accumulatedTokenTimings_.clear();
  absoluteFrameBase_ = 0;
  lastFinishTokenTimings_.clear();
  try {
    resetStates();
  } catch (const std::exception& error) {
    logger_.error(fmt::format("Failed to reset states: {}", error.what()));
  }
}

// After cleanup, every decode entry point throws notInitialized until loadModels runs again.
void StreamingNemotronAsrManager::cleanup(std::stop_token /*stopToken*/) noexcept {
  std::scoped_lock processing(processingMutex_);
  resetLocked();
  {
    std::scoped_lock lock(mutex_);
    melExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    tokenizer_.reset();
    stream_.reset();
  }
  logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// Decodes the given samples directly, without a cancellation check. It then erases consumedSamples
// from the front of audioBuffer_, capped at the buffer's size.
void StreamingNemotronAsrManager::processChunk(const std::vector<float>& samples, std::size_t consumedSamples) {
  std::scoped_lock processing(processingMutex_);
  decodeChunk(samples, consumedSamples, {});
}

// The caller must hold processingMutex_. A throw anywhere before the final block leaves the
// stream, the tokens and the audio buffer unchanged.
void StreamingNemotronAsrManager::decodeChunk(const std::vector<float>& samples, std::size_t consumedSamples,
                                              const std::stop_token& stopToken) {
  std::shared_ptr<const platform::MLModel> encoder;
  std::shared_ptr<const platform::MLModel> decoder;
  std::shared_ptr<const platform::MLModel> joint;
  std::shared_ptr<const platform::MLModel> fused;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::optional<NemotronMelExtractor> extractor;
  NemotronStreamingConfig config;
  std::int64_t frameBase = 0;
  Stream stream;
  {
    std::scoped_lock lock(mutex_);
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || !stream_) throw ASRError::notInitialized();
    encoder = encoder_;
    decoder = decoder_;
    joint = joint_;
    fused = decoderJoint_;
    tokenizer = tokenizer_;
    extractor = melExtractor_;
    config = config_;
    frameBase = absoluteFrameBase_;
    // Copying the Stream copies its shared_ptrs. The arrays are replaced by model outputs below
    // and are never written in place.
    stream = *stream_;
  }

  // Everything below works on copies; the stream changes only once the chunk has succeeded.
  const auto mel = extractor->melSpectrogram(samples);
  // mel_length is always totalMelFrames, even for the zero-padded last chunk from finish().
  const platform::MLDictionaryFeatureProvider encoderInputs(std::map<std::string, ArrayPtr>{
      {"mel", melInputWithCache(config, stream.melCache, *mel)},
      {"mel_length", int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames))},
      {"cache_channel", stream.cacheChannel},
      {"cache_time", stream.cacheTime},
      {"cache_len", stream.cacheLen},
  });
  platform::MLPredictionOptions options;
  options.stopToken = stopToken;
  const auto encoderOutput = encoder->prediction(encoderInputs, options);
  // A cache is advanced only when the encoder returns it. Otherwise the previous array is fed
  // again on the next chunk.
  if (auto next = optionalOutputArray(*encoderOutput, "cache_channel_out")) stream.cacheChannel = std::move(next);
  if (auto next = optionalOutputArray(*encoderOutput, "cache_time_out")) stream.cacheTime = std::move(next);
  if (auto next = optionalOutputArray(*encoderOutput, "cache_len_out")) stream.cacheLen = std::move(next);
  const auto encoded = optionalOutputArray(*encoderOutput, "encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
  const auto encodedAxes = requireFloatRank3(*encoded, "encoded");
  // The next chunk's mel cache comes from this chunk's own mel frames.
  stream.melCache = melCacheOf(config, *mel);

  std::vector<std::int64_t> ids;
  std::vector<TokenTiming> timings;
  // The encoder's last axis gives the number of frames to decode, and the frame base advances by
  // the same number at commit.
  const std::int64_t frames = encodedAxes.shape[2];
  for (std::int64_t t = 0; t < frames; ++t) {
    const auto step = column(*encoded, encodedAxes, t);
    // symbols counts emitted tokens only. A blank leaves the loop through break.
    for (int symbols = 0; symbols < kMaxSymbolsPerFrame;) {
      // The decoder is fed the last emitted token, which is blank at the start, and the current h
      // and c states.
      std::map<std::string, ArrayPtr> inputs{
          {"token", int32Array({1, 1}, stream.lastToken)},
          {"token_length", int32Array({1}, 1)},
          {"h_in", stream.hState},
          {"c_in", stream.cState},
      };
      ArrayPtr logits;
      ArrayPtr hOut;
      ArrayPtr cOut;
      if (fused) {
        inputs["encoder"] = step;
        const auto output = fused->prediction(platform::MLDictionaryFeatureProvider(inputs), options);
        logits = optionalOutputArray(*output, "logits");
        hOut = optionalOutputArray(*output, "h_out");
        cOut = optionalOutputArray(*output, "c_out");
        if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
      } else {
        const auto output = decoder->prediction(platform::MLDictionaryFeatureProvider(inputs), options);
        const auto decoderOut = optionalOutputArray(*output, "decoder_out");
        hOut = optionalOutputArray(*output, "h_out");
        cOut = optionalOutputArray(*output, "c_out");
        if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
        // Only position 0 of decoder_out's last axis is read and passed to the joint.
        const auto decoderAxes = requireFloatRank3(*decoderOut, "decoder_out", 1);
        const auto jointOutput = joint->prediction(platform::MLDictionaryFeatureProvider(
            std::map<std::string, ArrayPtr>{{"encoder", step}, {"decoder", column(*decoderOut, decoderAxes, 0)}}),
            options);
        logits = optionalOutputArray(*jointOutput, "logits");
        if (!logits) throw ASRError::processingFailed("Joint failed");
      }
      // blankIdx + 1 logits are read, covering ids 0 through blankIdx. With the defaults that is
      // 1025 logits, with the blank at 1024.
      const std::int64_t k = argmax(*logits, config.blankIdx + 1);
      // On a blank, this step's h_out and c_out are discarded, and the next frame reuses the last
      // token's states.
      if (k == config.blankIdx) break;
      ids.push_back(k);
      // The frame number is absolute across chunks, so timings keep increasing from one chunk to
      // the next.
      const double start = static_cast<double>(frameBase + t) * kFrameSeconds;
      // Each token's piece is looked up, or left empty when there is no tokenizer or no piece. The
      // confidence is fixed at 1.0.
      timings.push_back(TokenTiming{tokenizer ? tokenizer->piece(k).value_or("") : std::string(), k, start,
                                    start + kFrameSeconds, 1.0f});
      // The token and states advance only after a non-blank emission.
      stream.lastToken = static_cast<std::int32_t>(k);
      stream.hState = std::move(hOut);
      stream.cState = std::move(cOut);
      ++symbols;
    }
  }

  PartialTranscriptCallback callback;
  std::string text;
  {
    std::scoped_lock lock(mutex_);
    // A reset or cleanup cannot run meanwhile (processingMutex_), so the stream is still ours to replace.
    if (stream_) *stream_ = std::move(stream);
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), ids.begin(), ids.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), timings.begin(), timings.end());
    absoluteFrameBase_ += frames;
    processedChunks_ += 1;
    // The count is capped so that an oversized consumedSamples cannot erase past the end of the
    // buffer.
    const std::size_t consumed = std::min(consumedSamples, audioBuffer_.size());
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    // The callback fires only when this chunk emitted tokens. The text is decoded under the lock,
    // and the callback runs after mutex_ is released so it can call the getters.
    if (!ids.empty() && partialCallback_ && tokenizer_) {
      callback = partialCallback_;
      text = tokenizer_->decode(accumulatedTokenIds_);
    }
  }
  if (callback) callback(text);
}

// Builds the same encoder input as decodeChunk, using the current stream's mel cache, or none
// before load.
std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::prependMelCache(const MLMultiArray& mel) const {
  std::scoped_lock lock(mutex_);
  return melInputWithCache(config_, stream_ ? stream_->melCache : nullptr, mel);
}

std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::extractMelCache(const MLMultiArray& mel) const {
  std::scoped_lock lock(mutex_);
  return melCacheOf(config_, mel);
}

bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput(std::stop_token stopToken) {
  std::shared_ptr<const platform::MLModel> encoder;
  NemotronStreamingConfig config;
  Stream stream;
  {
    std::scoped_lock lock(mutex_);
    if (!encoder_ || !stream_) throw ASRError::notInitialized();
    encoder = encoder_;
    config = config_;
    // The probe works on copies, so stream_ is never changed by it.
    stream = *stream_;
  }
  auto mel = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, config.melFeatures, config.totalMelFrames},
                                            MLMultiArrayDataType::float32);
  auto* values = static_cast<float*>(mel->dataPointer());
  // Fills the mel with a fixed non-zero pattern, i % 17 * 0.01 + 0.1, which ranges from 0.1 to
  // 0.26.
  for (std::int64_t i = 0; i < mel->count(); ++i) values[i] = static_cast<float>(i % 17) * 0.01f + 0.1f;
  platform::MLPredictionOptions options;
  options.stopToken = std::move(stopToken);
  const auto output = encoder->prediction(platform::MLDictionaryFeatureProvider(std::map<std::string, ArrayPtr>{
                                              {"mel", mel},
                                              {"mel_length", int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames))},
                                              {"cache_channel", stream.cacheChannel},
                                              {"cache_time", stream.cacheTime},
                                              {"cache_len", stream.cacheLen},
                                          }),
                                          options);
  const auto encoded = optionalOutputArray(*output, "encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
  if (encoded->dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed("Encoder probe's `encoded` output is not float32");
  }
  // The same layout the chunks read, so that an empty output is not taken for a silent one.
  (void)requireFloatRank3(*encoded, "encoded");
  const auto* data = static_cast<const float*>(encoded->dataPointer());
  // Returns true when any element of the output is non-zero. An all-zero output makes loadModels
  // throw.
  return std::any_of(data, data + encoded->count(), [](float value) { return value != 0.0f; });
}

}  // namespace tesselaudio
