/*
 * Runs offline transcription for the unified model set: the batch layout cuts the audio into
 * windows, and each window is zero-padded, turned into mel features, encoded once and decoded by
 * the RNNT decoder from a reset state. The windows' tokens are merged at their seams, sorted by
 * frame and cleared of seam duplicates, then become text through the tokenizer and timings through
 * tokenTimings(). A configured vocabulary session can then rescore that text against the same
 * samples. processingMutex_ serialises loading, transcription, finish, reset and cleanup and
 * guards the models, while mutex_ guards the compute configuration, collected audio, last
 * transcript and callback. Wherever both are held, processingMutex_ is taken first. The streaming
 * interface only collects audio in appendAudio() and transcribes all of it in finish().
 */
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/ASR/Parakeet/Unified/UnifiedEncoderFeatureProvider.h"
#include "speech/ASR/Parakeet/Unified/UnifiedMelExtractor.h"
#include "speech/ASR/Parakeet/Unified/UnifiedShared.h"
#include "speech/ASR/Parakeet/Unified/UnifiedRnntDecoder.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/MLModelExtensions.h"

namespace tesselaudio {

using platform::MLMultiArray;

// What one transcription gives before it becomes a result.
struct UnifiedAsrManager::Transcription {
  // Tokens of all windows after merging, sorting by timestamp and collapsing seam duplicates; the
  // confidence is computed from these.
  std::vector<DecodedToken> merged;
  // The tokenizer's text before any vocabulary rescoring.
  std::string text;
  std::vector<TokenTiming> tokenTimings;
};

namespace {

// Sets both the length of the zero-padded window buffer and the sample count passed to the models
// at load; at 16 kHz that is 240 000 samples.
constexpr std::int64_t kWindowSeconds = 15;

// ChunkProcessor keys its vocabulary by int, so ids outside int's range are dropped rather than
// truncated by the cast; an id of 2^31, for example, is skipped.
ChunkProcessor::Vocabulary mergeVocabulary(const std::map<std::int64_t, std::string>& idToToken) {
  ChunkProcessor::Vocabulary vocabulary;
  for (const auto& [id, text] : idToToken) {
    if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max()) {
      vocabulary.emplace(static_cast<int>(id), text);
    }
  }
  return vocabulary;
}

// Hands the token ids to the tokenizer in merged order, so the text follows the time-sorted
// tokens.
std::string textOf(const std::vector<DecodedToken>& tokens, const Tokenizer& tokenizer) {
  std::vector<std::int64_t> ids;
  ids.reserve(tokens.size());
  for (const auto& token : tokens) ids.push_back(token.token);
  return tokenizer.decode(ids);
}

bool isBlankText(const std::string& text) {
  // Matches the C-locale whitespace characters; an empty string counts as blank because all_of
  // over an empty range is true.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// 0.1 for no text, 0.5 without tokens, else the mean probability held to [0.1, 1].
float confidenceOf(const std::string& text, const std::vector<DecodedToken>& merged) {
  if (isBlankText(text)) return 0.1f;
  if (merged.empty()) return 0.5f;
  float sum = 0;
  for (const auto& token : merged) sum += token.confidence;
  // Example: two tokens with confidences 0.02 and 0.04 give a mean of 0.03, which is raised to
  // 0.1.
  return std::max(0.1f, std::min(1.0f, sum / static_cast<float>(merged.size())));
}

}  // namespace

UnifiedAsrManager::UnifiedAsrManager(std::optional<platform::MLModelConfiguration> configuration,
                                     UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : logger_("UnifiedOffline"),
      config_(std::move(config)),
      encoderPrecision_(encoderPrecision),
      layout_{config_},
      mlConfiguration_(configuration ? *configuration : unified::defaultConfiguration()) {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

platform::MLModelConfiguration UnifiedAsrManager::mlConfiguration() const {
  std::scoped_lock lock(mutex_);
  return mlConfiguration_;
}

void UnifiedAsrManager::setMlConfiguration(platform::MLModelConfiguration configuration) {
  std::scoped_lock lock(mutex_);
  mlConfiguration_ = std::move(configuration);
}

std::shared_ptr<const platform::MLModel> UnifiedAsrManager::encoder() const {
  std::scoped_lock lock(processingMutex_);
  return models_.encoder;
}

std::shared_ptr<const platform::MLModel> UnifiedAsrManager::decoder() const {
  std::scoped_lock lock(processingMutex_);
  return models_.decoder;
}

std::shared_ptr<const platform::MLModel> UnifiedAsrManager::jointDecision() const {
  std::scoped_lock lock(processingMutex_);
  return models_.jointDecision;
}

std::shared_ptr<const Tokenizer> UnifiedAsrManager::tokenizer() const {
  std::scoped_lock lock(processingMutex_);
  return models_.tokenizer;
}

bool UnifiedAsrManager::hasRnntDecoder() const {
  std::scoped_lock lock(processingMutex_);
  return models_.rnntDecoder != nullptr;
}

bool UnifiedAsrManager::hasMelExtractor() const {
  std::scoped_lock lock(processingMutex_);
  return models_.swiftMel != nullptr;
}

std::shared_ptr<const MLMultiArray> UnifiedAsrManager::promptIdArray() const {
  std::scoped_lock lock(processingMutex_);
  return promptIdArray_;
}

// Takes only mutex_, so it returns a copy while a transcription holds processingMutex_.
std::vector<float> UnifiedAsrManager::bufferedSamples() const {
  std::scoped_lock lock(mutex_);
  return bufferedSamples_;
}

void UnifiedAsrManager::setDecodingObserver(DecodingObserver observer) {
  std::scoped_lock lock(processingMutex_);
  observer_ = std::move(observer);
}

std::string UnifiedAsrManager::displayName() const { return config_.family.displayName() + " (offline 15s batch)"; }

void UnifiedAsrManager::loadModels(std::stop_token stopToken) {
  loadModels(std::nullopt, std::nullopt, {}, std::move(stopToken));
}

void UnifiedAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                   const std::optional<platform::MLModelConfiguration>& configuration,
                                   const ProgressHandler& progressHandler, std::stop_token stopToken) {
  // The replacement is stored before any download, so the load that follows reads it through
  // mlConfiguration().
  if (configuration) setMlConfiguration(*configuration);
  const std::filesystem::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
  const UnifiedModelFamily& family = config_.family;
  const Repo repo = family.repo();
  const std::filesystem::path folder = base / repo.folderName();
  // ModelHub uses this set to decide whether a fetch is needed; the encoder file name depends on
  // the precision.
  const std::set<std::string> requiredFiles{family.offlineEncoderFile(encoderPrecision_), family.decoderFile(),
                                            family.jointDecisionFile(), family.vocab()};
  const std::string variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
  // The lambda calls the path-only overload, which loads from the repository folder under `base`;
  // ModelHub may call it again after purging and fetching.
  ModelHub::loadWithRecovery(repo, base, requiredFiles, variant, DownloadConfig::default_(), progressHandler,
                             [&] { loadModels(folder); }, std::move(stopToken));
}

void UnifiedAsrManager::loadModels(const std::filesystem::path& from) {
  // Held for the whole load so no transcription sees a half-replaced model set; mlConfiguration()
  // below then takes mutex_, which keeps the lock order.
  std::scoped_lock processing(processingMutex_);
  const UnifiedModelFamily& family = config_.family;
  logger_.info(fmt::format("Loading {} offline CoreML models from {}...", family.displayName(), from.string()));
  models_.load(logger_, from, family.offlineEncoderFile(encoderPrecision_), encoderPrecision_, mlConfiguration(),
               config_, config_.sampleRate * kWindowSeconds);
  // Set only after models_.load returns, so a failing load leaves the previous prompt id array.
  promptIdArray_ = unified::promptIdArray(family);
  logger_.info(family.displayName() + " offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                    const CtcModels& ctcModels,
                                                    const std::optional<VocabularyRescorerConfig>& config,
                                                    const VocabularyBoostingSession::Thresholds& thresholds) {
  std::scoped_lock processing(processingMutex_);
  // The new session is fully built before the assignment, so a throwing constructor leaves
  // vocabularyBoosting_ as it was.
  vocabularyBoosting_ = std::make_shared<const VocabularyBoostingSession>(
      vocabulary, ctcModels, config ? *config : VocabularyBoostingSession::itnDefaultConfig(), thresholds);
  logger_.info(fmt::format("Vocabulary boosting configured with {} terms", vocabulary.terms.size()));
}

bool UnifiedAsrManager::hasVocabularyBoosting() const {
  std::scoped_lock processing(processingMutex_);
  return vocabularyBoosting_ != nullptr;
}

std::optional<VocabularyRescorer::RescoreOutput> UnifiedAsrManager::rescoreIfConfigured(
    const Transcription& transcription, const std::vector<float>& samples, std::stop_token stopToken) const {
  // After cleanup() the session stays but the tokenizer is gone, so no rescoring is attempted.
  if (!vocabularyBoosting_ || !models_.tokenizer) return std::nullopt;
  return vocabularyBoosting_->rescore(transcription.text, transcription.tokenTimings, samples, std::move(stopToken));
}

// detectedTerms is always copied; only replacements with shouldReplace set are kept, and a kept
// one without a replacementWord adds to ctcReplacements but not to ctcAppliedTerms.
ASRResult UnifiedAsrManager::applying(const VocabularyRescorer::RescoreOutput& output, ASRResult result) {
  result.text = output.text;
  result.ctcDetectedTerms = output.detectedTerms;
  std::vector<RescoringResult> applied;
  std::vector<std::string> words;
  for (const auto& replacement : output.replacements) {
    if (!replacement.shouldReplace) continue;
    applied.push_back(replacement);
    if (replacement.replacementWord) words.push_back(*replacement.replacementWord);
  }
  // Empty lists become nullopt rather than empty vectors.
  result.ctcReplacements = applied.empty() ? std::nullopt : std::optional(std::move(applied));
  result.ctcAppliedTerms = words.empty() ? std::nullopt : std::optional(std::move(words));
  return result;
}

std::string UnifiedAsrManager::transcribe(const std::vector<float>& samples, std::stop_token stopToken) {
  std::scoped_lock processing(processingMutex_);
  Transcription transcription = transcribeLocked(samples, stopToken);
  // The rescorer is given the whole input, not the individual windows.
  if (auto output = rescoreIfConfigured(transcription, samples, std::move(stopToken))) return std::move(output->text);
  return std::move(transcription.text);
}

std::string UnifiedAsrManager::transcribe(const platform::PcmBuffer& buffer, std::stop_token stopToken) {
  // The conversion runs before transcribe() takes processingMutex_, so it does not hold up other
  // calls.
  return transcribe(audioConverter_.resampleBuffer(buffer), std::move(stopToken));
}

ASRResult UnifiedAsrManager::transcribeDetailed(const std::vector<float>& samples, std::stop_token stopToken) {
  std::scoped_lock processing(processingMutex_);
  // Taken after the lock is acquired, so time spent waiting for another call is not counted; the
  // measurement ends after rescoring.
  const auto start = std::chrono::steady_clock::now();
  Transcription transcription = transcribeLocked(samples, stopToken);
  const auto output = rescoreIfConfigured(transcription, samples, std::move(stopToken));
  ASRResult result;
  // Computed before applying(), so the confidence describes the unrescored text and tokens.
  result.confidence = confidenceOf(transcription.text, transcription.merged);
  result.text = std::move(transcription.text);
  // Example: 240 000 samples at 16 000 Hz give 15.0 s.
  result.duration = static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate);
  result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.tokenTimings = std::move(transcription.tokenTimings);
  return output ? applying(*output, std::move(result)) : result;
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(const std::vector<float>& samples,
                                                                                     std::stop_token stopToken) {
  std::scoped_lock processing(processingMutex_);
  Transcription transcription = transcribeLocked(samples, stopToken);
  if (auto output = rescoreIfConfigured(transcription, samples, std::move(stopToken))) {
    transcription.text = std::move(output->text);
  }
  return {std::move(transcription.text), std::move(transcription.tokenTimings)};
}

UnifiedAsrManager::Transcription UnifiedAsrManager::transcribeLocked(const std::vector<float>& samples,
                                                                     std::stop_token stopToken) {
  // Checked first so that nothing is decoded without a vocabulary; transcribeWindow() checks the
  // other parts.
  if (!models_.tokenizer) throw ASRError::notInitialized();
  // Held for the call, so that the vocabulary cannot change under it.
  const std::shared_ptr<const Tokenizer> tokenizer = models_.tokenizer;
  Transcription transcription;
  transcription.merged = decodedTokens(samples, *tokenizer, std::move(stopToken));
  transcription.text = textOf(transcription.merged, *tokenizer);
  const double rate = static_cast<double>(config_.sampleRate);
  // Seconds per frame is frameSamples divided by the sample rate; the clip duration stops the last
  // timing from running past the end of the input.
  transcription.tokenTimings = tokenTimings(transcription.merged, static_cast<double>(config_.frameSamples) / rate,
                                            tokenizer->vocabulary(), static_cast<double>(samples.size()) / rate);
  return transcription;
}

std::vector<DecodedToken> UnifiedAsrManager::decodedTokens(const std::vector<float>& samples,
                                                           const Tokenizer& tokenizer, std::stop_token stopToken) {
  // Made only for its merge helpers, which read overlapSeconds (2 s by default).
  const ArrayAudioSampleSource source(samples);
  const ChunkProcessor processor(source);
  // Derived once per transcription and reused at every seam.
  const ChunkProcessor::Vocabulary vocabulary = mergeVocabulary(tokenizer.vocabulary());
  const auto spliceSafeTokenIds = ChunkProcessor::spliceSafeTokenIds(vocabulary);
  const auto caseVariantIds = ChunkProcessor::caseVariantCanonicalIds(vocabulary);

  const auto total = static_cast<std::int64_t>(samples.size());
  const std::int64_t window = layout_.windowSamples();
  std::vector<DecodedToken> merged;
  std::optional<ChunkProcessor::WindowFrames> previousFrames;
  for (const std::int64_t start : layout_.chunkStarts(total)) {
    platform::CancellationError::throwIfRequested(stopToken);
    // The last window ends at the input's end and may be shorter than the full window.
    const std::int64_t end = std::min(total, start + window);
    std::vector<DecodedToken> tokens = transcribeWindow(samples, start, end, stopToken);
    // Integer division, so a sample offset that is not a multiple of frameSamples maps to the
    // frame it falls in.
    const ChunkProcessor::WindowFrames frames{start / config_.frameSamples, end / config_.frameSamples};
    // Also taken when every earlier window produced no tokens: the next window's tokens are then
    // used as they are, without a merge.
    if (merged.empty()) {
      merged = std::move(tokens);
    } else {
      std::optional<ChunkProcessor::SeamWindows> seam;
      // Seam windows are passed only when realignment is enabled; otherwise mergeChunks gets
      // nullopt.
      if (config_.seamTimingRealignment && previousFrames) seam = ChunkProcessor::SeamWindows{*previousFrames, frames};
      if (observer_.merging) observer_.merging(seam);
      merged = processor.mergeChunks(std::move(merged), tokens, spliceSafeTokenIds, caseVariantIds, seam);
    }
    // Remembered so that the next seam can name both neighbouring windows.
    previousFrames = frames;
  }
  // A stable sort, so tokens with equal timestamps keep their merged order; tokenTimings() relies
  // on this time order to trim overlaps.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const DecodedToken& a, const DecodedToken& b) { return a.timestamp < b.timestamp; });
  return processor.collapseSeamWordDuplicates(std::move(merged), vocabulary);
}

std::vector<DecodedToken> UnifiedAsrManager::transcribeWindow(const std::vector<float>& samples,
                                                              std::int64_t chunkStart, std::int64_t chunkEnd,
                                                              const std::stop_token& stopToken) {
  if (!models_.swiftMel || !models_.encoder || !models_.rnntDecoder) throw ASRError::notInitialized();
  if (observer_.windowStarted) observer_.windowStarted(chunkStart, chunkEnd);
  // Fixed-length buffer filled with zeros; a short last window is padded. For a 5 s tail at 16
  // kHz, 80 000 real samples are followed by 160 000 zeros.
  std::vector<float> window(static_cast<std::size_t>(config_.sampleRate * kWindowSeconds), 0.0f);
  std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, window.begin());
  // The true sample count is passed so the features can mark how much of the padded buffer is
  // audio.
  const auto features = models_.swiftMel->features(window, chunkEnd - chunkStart);

  // promptIdArray_ is null for the English family and is passed as it is.
  const UnifiedEncoderFeatureProvider inputs(features.mel, features.length, promptIdArray_);
  const auto output = compatPrediction(*models_.encoder, inputs, {}, stopToken);
  const auto [encoded, validFrames] = unified::readEncoderOutput(*output);

  // Reset before each window so no decoder state carries from one window to the next.
  models_.rnntDecoder->reset();
  const auto emissions =
      models_.rnntDecoder->decode(*encoded, 0, validFrames, chunkStart / config_.frameSamples, stopToken);
  std::vector<DecodedToken> tokens;
  tokens.reserve(emissions.size());
  for (const auto& emission : emissions) tokens.push_back({emission.token, emission.frame, emission.prob, 0});
  return tokens;
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const std::vector<DecodedToken>& from,
                                                         double secondsPerFrame,
                                                         const std::map<std::int64_t, std::string>& vocabulary,
                                                         std::optional<double> clipDuration) {
  std::vector<TokenTiming> timings;
  for (const auto& token : from) {
    const auto entry = vocabulary.find(token.token);
    if (entry == vocabulary.end()) continue;
    const double start = secondsPerFrame * static_cast<double>(token.timestamp);
    // Example at 0.08 s per frame: two tokens both at frame 10 give 0.80–0.88 first; the second
    // starts at 0.80, so the first entry is cut to 0.80–0.80, never ending before its own start.
    if (!timings.empty() && timings.back().endTime > start) {
      timings.back().endTime = std::max(start, timings.back().startTime);
    }
    timings.push_back({unified::spacedToken(entry->second), token.token, start, start + secondsPerFrame, token.confidence});
  }
  // Example: a 2.0 s clip whose last token starts at 1.96 s and lasts 0.08 s ends at 2.0 s instead
  // of 2.04 s.
  if (clipDuration && !timings.empty() && timings.back().endTime > *clipDuration) {
    timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
  }
  return timings;
}

void UnifiedAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
  // Converted before the lock, so that a running finish() does not hold up the audio thread.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::scoped_lock lock(mutex_);
  // Appends only at the end, which finish() relies on when it erases the prefix it transcribed.
  bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

// Nothing to do: all decoding happens in finish().
void UnifiedAsrManager::processBufferedAudio(std::stop_token /*stopToken*/) {}

std::string UnifiedAsrManager::finish(std::stop_token stopToken) {
  // A unique_lock, so it can be released before the callback runs.
  std::unique_lock processing(processingMutex_);
  // Copied under mutex_ while processingMutex_ is held, which keeps the lock order; appendAudio()
  // can still add samples after this copy.
  std::vector<float> samples = bufferedSamples();
  Transcription transcription = transcribeLocked(samples, stopToken);
  const auto output = rescoreIfConfigured(transcription, samples, std::move(stopToken));
  // The rescored text is copied because the output is const; the plain text is moved.
  std::string text = output ? output->text : std::move(transcription.text);
  PartialTranscriptCallback callback;
  {
    std::scoped_lock lock(mutex_);
    // Only what was transcribed leaves: audio appended meanwhile waits for the next finish().
    bufferedSamples_.erase(bufferedSamples_.begin(),
                           bufferedSamples_.begin() + static_cast<std::ptrdiff_t>(samples.size()));
    lastTranscript_ = text;
    callback = partialCallback_;
  }
  // Released first so that a callback which calls back into the engine does not block on the
  // non-recursive mutex.
  processing.unlock();
  if (callback) callback(text);
  return text;
}

void UnifiedAsrManager::reset(std::stop_token /*stopToken*/) {
  std::scoped_lock processing(processingMutex_);
  resetLocked();
}

// Clears the audio and text under mutex_, then resets the decoder outside it; callers already hold
// processingMutex_.
void UnifiedAsrManager::resetLocked() {
  {
    std::scoped_lock lock(mutex_);
    bufferedSamples_.clear();
    lastTranscript_.clear();
  }
  if (models_.rnntDecoder) models_.rnntDecoder->reset();
}

void UnifiedAsrManager::cleanup(std::stop_token /*stopToken*/) noexcept {
  std::scoped_lock processing(processingMutex_);
  // cleanup() is noexcept, so a std::exception from the reset is swallowed here to let the models
  // still be released.
  try {
    resetLocked();
  } catch (const std::exception&) {
    // The models go all the same.
  }
  // Drops this object's references; callers that still hold pointers from encoder() and the other
  // getters keep those models alive.
  models_ = {};
  logger_.info("UnifiedAsrManager resources cleaned up");
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  std::scoped_lock lock(mutex_);
  partialCallback_ = std::move(callback);
}

// Returns a copy under mutex_, so it can be read while finish() is transcribing.
std::string UnifiedAsrManager::getPartialTranscript() const {
  std::scoped_lock lock(mutex_);
  return lastTranscript_;
}

}  // namespace tesselaudio
