/*
 * Drives live recognition. appendAudio converts incoming buffers and appends them to a retained
 * sample tail under the short buffer lock, while processing passes under the processing lock ask
 * the windower for each ready window, encode it, decode only its new frames and then trim audio no
 * window can still read. Decoded tokens become timings and text: without vocabulary boosting they
 * go straight into a plain transcript cache, and with it they gather with their audio until a
 * segment is cut, rescored and committed. processingMutex_ guards the models and planning, and
 * mutex_ guards buffers and text; mutex_ is always taken second. Partial callbacks are copied
 * under mutex_ and invoked after it is released.
 */
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"

#include <algorithm>
#include <set>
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
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/MLModelExtensions.h"

namespace tesselaudio {

using platform::MLMultiArray;

namespace {

// Pending boosted audio is rescored once it reaches this length, e.g. 15 s × 16000 Hz = 240000
// samples at a 16 kHz rate.
constexpr double kVocabSegmentSeconds = 15.0;
// After a commit, rescoring audio is kept from this long before the first pending token.
constexpr double kVocabPreRollSeconds = 1.0;

// Length of the space or tab (ASCII, U+00A0 or a Unicode space separator) that starts or ends
// `text` at `at`; 0 for none. Line breaks are not trimmed.
std::size_t spaceAt(std::string_view text, std::size_t at) {
  // Entries are compared bytewise, so a match returns the separator's byte length, at most 3 in
  // UTF-8.
  static constexpr std::string_view kSpaces[] = {
      " ", "\t", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
  for (const auto space : kSpaces) {
    // substr clamps at the end of text, so a separator cut off by the end never matches.
    if (text.substr(at, space.size()) == space) return space.size();
  }
  return 0;
}

std::string trimmedSpaces(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = spaceAt(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t length = 0;
    // Scanning backwards is ambiguous in UTF-8, so each suffix length from 1 to 3 is tried, and
    // the longest that is exactly one separator wins. For example, text ending in a 3-byte
    // separator gives length 3.
    for (std::size_t back = 1; back <= 3 && back <= end - begin; ++back) {
      if (spaceAt(text, end - back) == back) length = back;
    }
    if (length == 0) break;
    end -= length;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<platform::MLModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : logger_("UnifiedStreaming"),
      config_(std::move(config)),
      encoderPrecision_(encoderPrecision),
      windower_(config_),
      mlConfiguration_(configuration ? *configuration : unified::defaultConfiguration()) {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

platform::MLModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
  std::scoped_lock lock(mutex_);
  return mlConfiguration_;
}

std::shared_ptr<const platform::MLModel> StreamingUnifiedAsrManager::encoder() const {
  // Models live under processingMutex_, so these getters wait until a running pass or load ends.
  std::scoped_lock lock(processingMutex_);
  return models_.encoder;
}

std::shared_ptr<const Tokenizer> StreamingUnifiedAsrManager::tokenizer() const {
  std::scoped_lock lock(processingMutex_);
  return models_.tokenizer;
}

std::shared_ptr<const MLMultiArray> StreamingUnifiedAsrManager::promptIdArray() const {
  std::scoped_lock lock(processingMutex_);
  return promptIdArray_;
}

UnifiedStreamingWindower StreamingUnifiedAsrManager::windower() const {
  std::scoped_lock lock(processingMutex_);
  return windower_;
}

std::int64_t StreamingUnifiedAsrManager::retainedSampleCount() const {
  std::scoped_lock lock(mutex_);
  return static_cast<std::int64_t>(samples_.size());
}

std::int64_t StreamingUnifiedAsrManager::samplesGlobalStart() const {
  std::scoped_lock lock(mutex_);
  return samplesGlobalStart_;
}

std::size_t StreamingUnifiedAsrManager::pendingTokenTimingsCapacity() const {
  std::scoped_lock lock(mutex_);
  return pendingTokenTimings_.capacity();
}

void StreamingUnifiedAsrManager::setDecodingObserver(DecodingObserver observer) {
  std::scoped_lock lock(processingMutex_);
  observer_ = std::move(observer);
}

void StreamingUnifiedAsrManager::dropRetainedSamples(std::int64_t count) {
  std::scoped_lock lock(mutex_);
  // Clamped, so a negative count drops nothing and a large one drops every retained sample. The
  // global start moves by the same amount, which keeps plan indices aligned.
  const auto drop = std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(samples_.size()));
  samples_.erase(samples_.begin(), samples_.begin() + drop);
  samplesGlobalStart_ += drop;
}

std::string StreamingUnifiedAsrManager::displayName() const {
  return fmt::format("{} ({}ms)", config_.family.displayName(), config_.latencyMs());
}

void StreamingUnifiedAsrManager::loadModels(std::stop_token stopToken) {
  // Passes an empty progress handler. The stored configuration stays because none is given.
  loadModels(std::nullopt, std::nullopt, {}, std::move(stopToken));
}

void StreamingUnifiedAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                            const std::optional<platform::MLModelConfiguration>& configuration,
                                            const ProgressHandler& progressHandler, std::stop_token stopToken) {
  // Stored before loading, so the folder load, which reads mlConfiguration(), picks it up.
  if (configuration) {
    std::scoped_lock lock(mutex_);
    mlConfiguration_ = *configuration;
  }
  const std::filesystem::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
  const UnifiedModelFamily& family = config_.family;
  const Repo repo = family.repo();
  const std::filesystem::path folder = base / repo.folderName();
  // The files the folder must hold: the streaming encoder for this precision and context, the
  // decoder, the joint and the vocabulary.
  const std::set<std::string> requiredFiles{family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
                                            family.decoderFile(), family.jointDecisionFile(), family.vocab()};
  // fp16 encoders request the "fp16" variant; int8 passes none.
  const std::optional<std::string> variant =
      encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
  ModelHub::loadWithRecovery(repo, base, requiredFiles, variant, DownloadConfig::default_(), progressHandler,
                             [&] { loadModels(folder); }, std::move(stopToken));
}

void StreamingUnifiedAsrManager::loadModels(const std::filesystem::path& from) {
  // Held for the whole load, so no pass runs against a half-loaded set. mutex_ is taken only
  // briefly inside mlConfiguration(), keeping the lock order.
  std::scoped_lock processing(processingMutex_);
  const UnifiedModelFamily& family = config_.family;
  logger_.info(fmt::format("Loading {} CoreML models from {}...", family.displayName(), from.string()));
  models_.load(logger_, from, family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
               encoderPrecision_, mlConfiguration(), config_, config_.windowSamples());
  // Rebuilt from the family on each load.
  promptIdArray_ = unified::promptIdArray(family);
  logger_.info(fmt::format("{} models loaded (latency {}ms).", family.displayName(), config_.latencyMs()));
}

void StreamingUnifiedAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
  // Converted before the lock, so that the audio thread waits only for the append.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::scoped_lock lock(mutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  // While boosting, the same samples are also kept for rescoring, indexed from
  // vocabAudioGlobalStart_.
  if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), samples.begin(), samples.end());
}

void StreamingUnifiedAsrManager::requireModels(bool withTokenizer) const {
  // Only finish() demands the tokenizer. Without one, processing passes still decode but emit no
  // text.
  if (!models_.swiftMel || !models_.encoder || !models_.decoder || !models_.jointDecision ||
      (withTokenizer && !models_.tokenizer)) {
    throw ASRError::notInitialized();
  }
}

void StreamingUnifiedAsrManager::processBufferedAudio(std::stop_token stopToken) {
  std::scoped_lock processing(processingMutex_);
  requireModels(false);
  // Checked after the lock is won, so a cancellation that arrives during the wait skips the pass.
  platform::CancellationError::throwIfRequested(stopToken);
  runPasses(false, stopToken);
}

std::string StreamingUnifiedAsrManager::finish(std::stop_token stopToken) {
  std::scoped_lock processing(processingMutex_);
  requireModels(true);
  platform::CancellationError::throwIfRequested(stopToken);
  runPasses(true, stopToken);
  // Taken while processingMutex_ is still held, which keeps the processing-then-buffer lock order.
  std::scoped_lock lock(mutex_);
  return currentTranscript();
}

void StreamingUnifiedAsrManager::runPasses(bool isFinal, const std::stop_token& stopToken) {
  while (true) {
    platform::CancellationError::throwIfRequested(stopToken);
    std::int64_t total = 0;
    {
      std::scoped_lock lock(mutex_);
      total = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
    }
    const auto plan = windower_.nextWindow(total, isFinal);
    // No window is ready. Only then is pending boosted text considered for rescoring, with force
    // set on finish().
    if (!plan) {
      maybeRescoreSegment(isFinal);
      return;
    }
    if (observer_.windowPlanned) observer_.windowPlanned(*plan);
    processWindow(*plan, stopToken);
    // Trimming after each window keeps only one window span behind consumedSamples.
    trimSamples();
  }
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::Plan& plan,
                                               const std::stop_token& stopToken) {
  // Checked again because rnntDecoder is used here but is not tested by requireModels().
  if (!models_.swiftMel || !models_.encoder || !models_.rnntDecoder) throw ASRError::notInitialized();
  // Zero-filled to full width, so a shorter final window is padded with silence and its true
  // length is passed to the mel front end.
  std::vector<float> window(static_cast<std::size_t>(config_.windowSamples()), 0.0f);
  {
    std::scoped_lock lock(mutex_);
    // Plan positions are global sample indices; subtracting samplesGlobalStart_ turns them into
    // indices into samples_. For example, start 48000 with a global start of 32000 reads from
    // samples_[16000].
    const std::int64_t first = plan.startSample - samplesGlobalStart_;
    const std::int64_t last = plan.endSample - samplesGlobalStart_;
    if (first < 0 || static_cast<std::int64_t>(samples_.size()) < last ||
        last - first > static_cast<std::int64_t>(window.size())) {
      throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    }
    std::copy(samples_.begin() + first, samples_.begin() + last, window.begin());
  }
  const auto features = models_.swiftMel->features(window, plan.endSample - plan.startSample);

  const UnifiedEncoderFeatureProvider inputs(features.mel, features.length, promptIdArray_);
  const auto output = compatPrediction(*models_.encoder, inputs, {}, stopToken);
  // Only the time dimension is read here, but the decoder reads the rest: it is checked here too.
  const auto [encoded, valid] = unified::readEncoderOutput(*output);
  // Frames decoded in an earlier window are skipped: with decodedFrames 100 and startFrame 60,
  // decoding starts at local frame 40. The right-context frames are excluded from end and left for
  // a later window.
  const std::int64_t first = windower_.decodedFrames - plan.startFrame;
  const std::int64_t end = valid - plan.rightContextFrames;
  // Nothing new in this window, so decodedFrames stays as it was.
  if (first < 0 || end <= first) return;
  // Advanced before decoding: a decoder failure skips these frames rather than retrying them.
  windower_.decodedFrames = plan.startFrame + end;
  // plan.startFrame is passed so that emission frames come back as frames from the stream's start,
  // which the timing below turns into seconds.
  const auto emissions = models_.rnntDecoder->decode(*encoded, first, end, plan.startFrame, stopToken);

  // Without a tokenizer this empty map makes every emission miss at the find below, so no text is
  // produced.
  static const std::map<std::int64_t, std::string> kNoVocabulary;
  const std::map<std::int64_t, std::string>& vocabulary =
      models_.tokenizer ? models_.tokenizer->vocabulary() : kNoVocabulary;
  // Each encoder frame covers frameSamples of audio, e.g. 1280 / 16000 = 0.08 s. This is also each
  // token's nominal duration.
  const double frameSeconds = static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
  PartialTranscriptCallback callback;
  std::string transcript;
  {
    std::scoped_lock lock(mutex_);
    for (const auto& emission : emissions) {
      const auto entry = vocabulary.find(emission.token);
      if (entry == vocabulary.end()) continue;
      const double start = static_cast<double>(emission.frame) * frameSeconds;
      // A token that starts before the previous one ends shortens that one to this start, but
      // never below the previous token's own start.
      if (!pendingTokenTimings_.empty() && pendingTokenTimings_.back().endTime > start) {
        pendingTokenTimings_.back().endTime = std::max(start, pendingTokenTimings_.back().startTime);
      }
      const TokenTiming timing{unified::spacedToken(entry->second), emission.token, start, start + frameSeconds, emission.prob};
      pendingTokenTimings_.push_back(timing);
      if (vocabularyBoosting_) {
        if (!vocabTimings_.empty() && vocabTimings_.back().endTime > start) {
          vocabTimings_.back().endTime = std::max(start, vocabTimings_.back().startTime);
        }
        vocabTimings_.push_back(timing);
      } else {
        // Without boosting, text goes straight into the plain cache. With boosting, it waits in
        // vocabTimings_ for rescoring.
        transcriptCache_ += timing.token;
      }
    }
    // No callback when nothing was emitted. The scoped lock releases mutex_ on return.
    if (emissions.empty() || !partialCallback_) return;
    callback = partialCallback_;
    transcript = currentTranscript();
  }
  // Invoked after the lock is released, so the callback may call getPartialTranscript() without
  // deadlock.
  callback(transcript);
}

void StreamingUnifiedAsrManager::trimSamples() {
  std::scoped_lock lock(mutex_);
  // Keeps one window span before consumedSamples, the oldest audio a later window can still read.
  // For example, 80000 consumed with a 40000-sample window keeps audio from sample 40000.
  const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
  const std::int64_t drop = keepFrom - samplesGlobalStart_;
  // Nothing is erased when there is nothing to drop or when fewer samples are retained than the
  // drop asks for.
  if (drop <= 0 || static_cast<std::int64_t>(samples_.size()) < drop) return;
  samples_.erase(samples_.begin(), samples_.begin() + drop);
  samplesGlobalStart_ = keepFrom;
}

std::string StreamingUnifiedAsrManager::currentTranscript() const {
  // Boosted output is the committed text followed by the still pending tokens. transcriptCache_
  // was moved into the committed text when boosting began.
  if (!vocabularyBoosting_) return trimmedSpaces(transcriptCache_);
  std::string text = rescoredTranscript_;
  for (const auto& timing : vocabTimings_) text += timing.token;
  return trimmedSpaces(text);
}

void StreamingUnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                             const CtcModels& ctcModels,
                                                             const std::optional<VocabularyRescorerConfig>& config,
                                                             const VocabularyBoostingSession::Thresholds& thresholds) {
  std::scoped_lock processing(processingMutex_);
  // Built before mutex_ is taken, so a throwing constructor leaves the previous session and
  // buffers untouched.
  auto session = std::make_shared<const VocabularyBoostingSession>(
      vocabulary, ctcModels, config ? *config : VocabularyBoostingSession::itnDefaultConfig(), thresholds);
  {
    std::scoped_lock lock(mutex_);
    vocabularyBoosting_ = std::move(session);
    vocabAudio_.clear();
    // Rescoring audio starts at the current stream end, so text decoded earlier is never matched
    // against audio.
    vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
    // The text so far is committed as it is and the plain cache is emptied, since
    // currentTranscript() now reads rescoredTranscript_.
    rescoredTranscript_ += transcriptCache_;
    transcriptCache_.clear();
  }
  logger_.info(fmt::format("Vocabulary boosting configured with {} terms", vocabulary.terms.size()));
}

std::vector<RescoringResult> StreamingUnifiedAsrManager::consumeVocabularyReplacements() {
  std::scoped_lock lock(mutex_);
  std::vector<RescoringResult> replacements(pendingVocabReplacements_.begin(), pendingVocabReplacements_.end());
  pendingVocabReplacements_.clear();
  return replacements;
}

std::int64_t StreamingUnifiedAsrManager::vocabAudioCount() const {
  std::scoped_lock lock(mutex_);
  return static_cast<std::int64_t>(vocabAudio_.size());
}

void StreamingUnifiedAsrManager::maybeRescoreSegment(bool force) {
  std::shared_ptr<const VocabularyBoostingSession> session;
  std::size_t cut = 0;
  std::string segmentText;
  std::vector<TokenTiming> local;
  std::vector<float> audio;
  {
    std::scoped_lock lock(mutex_);
    if (!vocabularyBoosting_) return;
    const std::int64_t span = config_.windowSamples();
    const auto retained = static_cast<std::int64_t>(vocabAudio_.size());
    // Nothing is pending, so only the last window span of rescoring audio is kept and the rest is
    // dropped.
    if (vocabTimings_.empty()) {
      if (retained > span) dropVocabAudio(retained - span);
      return;
    }
    // Unless forced, waits until 15 s of audio has gathered, e.g. 240000 samples at 16000 Hz.
    if (!force && retained < static_cast<std::int64_t>(static_cast<double>(config_.sampleRate) * kVocabSegmentSeconds)) {
      return;
    }
    const auto found = vocabSegmentCut(vocabTimings_, force);
    if (!found) return;
    cut = *found;
    // The segment is the tokens before the cut; those from the cut on stay pending.
    for (std::size_t i = 0; i < cut; ++i) segmentText += vocabTimings_[i].token;
    // Token times become seconds relative to the first retained rescoring sample. For example, a
    // global start of 32000 at 16000 Hz gives an offset of 2.0 s.
    local = segmentLocalTimings(std::span(vocabTimings_).first(cut),
                                static_cast<double>(vocabAudioGlobalStart_) / static_cast<double>(config_.sampleRate));
    // Timings that start before the retained audio cannot be matched against it.
    if (local.size() == cut) {
      // A session is taken only when every token falls within the retained audio. Otherwise the
      // segment is committed unchanged.
      session = vocabularyBoosting_;
      // Copied, so rescoring reads it without the lock while appendAudio keeps extending
      // vocabAudio_.
      audio = vocabAudio_;
    }
  }

  // Rescored without the buffer lock, so that audio keeps arriving meanwhile.
  std::string newText = segmentText;
  std::vector<RescoringResult> applied;
  if (session) {
    if (const auto output = session->rescore(segmentText, local, audio)) {
      // Restores the segment's leading space in front of the rescored text.
      if (output->wasModified) newText = (segmentText.starts_with(' ') ? " " : "") + output->text;
      for (const auto& replacement : output->replacements) {
        // Only replacements the rescorer marked for use are kept for
        // consumeVocabularyReplacements().
        if (replacement.shouldReplace) applied.push_back(replacement);
      }
    }
  }

  PartialTranscriptCallback callback;
  std::string transcript;
  {
    std::scoped_lock lock(mutex_);
    rescoredTranscript_ += newText;
    pendingVocabReplacements_.insert(pendingVocabReplacements_.end(), applied.begin(), applied.end());
    // vocabTimings_ changes only under processingMutex_, which is held throughout, so its first
    // cut entries are still the segment.
    vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(cut));
    if (vocabTimings_.empty()) {
      dropVocabAudio(static_cast<std::int64_t>(vocabAudio_.size()));
    } else {
      // Keeps audio from 1 s before the first pending token. For example, a token at 20.5 s at
      // 16000 Hz keeps audio from global sample 312000.
      const auto keepFrom = static_cast<std::int64_t>((vocabTimings_.front().startTime - kVocabPreRollSeconds) *
                                                      static_cast<double>(config_.sampleRate));
      if (vocabAudioGlobalStart_ < keepFrom) {
        // Bounded by the retained size, so a keepFrom past the end drops all the audio and no
        // more.
        dropVocabAudio(std::min(static_cast<std::int64_t>(vocabAudio_.size()), keepFrom - vocabAudioGlobalStart_));
      }
    }
    // An unchanged commit leaves currentTranscript() as it was, so no callback is made.
    if (newText == segmentText || !partialCallback_) return;
    callback = partialCallback_;
    transcript = currentTranscript();
  }
  callback(transcript);
}

void StreamingUnifiedAsrManager::dropVocabAudio(std::int64_t count) {
  // The caller holds mutex_, and count must not exceed vocabAudio_.size().
  if (count <= 0) return;
  vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + count);
  vocabAudioGlobalStart_ += count;
}

std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(const std::vector<TokenTiming>& timings,
                                                                       bool force) {
  if (timings.empty()) return std::nullopt;
  // When forced, as on finish(), the whole pending text is one segment.
  if (force) return timings.size();
  // Up to the last word start: the last word may still be growing.
  for (std::size_t i = timings.size() - 1; i >= 1; --i) {
    // Index 0 is never a cut, so a segment is never empty. A cut at i commits the tokens before
    // the space-led token i; for example, [" he","llo"," wor","ld"] cuts at 2.
    if (timings[i].token.starts_with(' ')) return i;
  }
  // No word starts after the first token, so nothing is committed yet.
  return std::nullopt;
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(std::span<const TokenTiming> timings,
                                                                         double segmentStartSeconds) {
  std::vector<TokenTiming> local;
  for (const auto& timing : timings) {
    // Tokens before the segment start are left out, which the caller detects from a shorter
    // result.
    if (timing.startTime < segmentStartSeconds) continue;
    TokenTiming shifted = timing;
    shifted.startTime = timing.startTime - segmentStartSeconds;
    shifted.endTime = std::max(timing.endTime - segmentStartSeconds, 0.0);
    local.push_back(std::move(shifted));
  }
  return local;
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
  std::scoped_lock lock(mutex_);
  return currentTranscript();
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
  std::scoped_lock lock(mutex_);
  std::vector<TokenTiming> timings(pendingTokenTimings_.begin(), pendingTokenTimings_.end());
  // clear() keeps the capacity, so the buffer's storage is reused after each consume.
  pendingTokenTimings_.clear();
  return timings;
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() { return buildWordTimings(consumeTokenTimings()); }

void StreamingUnifiedAsrManager::reset(std::stop_token /*stopToken*/) {
  // Waits for a running pass to finish.
  std::scoped_lock processing(processingMutex_);
  resetLocked();
}

void StreamingUnifiedAsrManager::resetLocked() {
  {
    std::scoped_lock lock(mutex_);
    samples_.clear();
    samplesGlobalStart_ = 0;
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    rescoredTranscript_.clear();
    vocabTimings_.clear();
    vocabAudio_.clear();
    vocabAudioGlobalStart_ = 0;
    pendingVocabReplacements_.clear();
  }
  // Planning restarts from global sample 0, matching the cleared buffers.
  windower_.consumedSamples = 0;
  windower_.decodedFrames = 0;
  windower_.finalFlushEmitted = false;
  // Done last, so a throwing decoder reset still leaves an empty stream behind.
  if (models_.rnntDecoder) models_.rnntDecoder->reset();
}

void StreamingUnifiedAsrManager::cleanup(std::stop_token /*stopToken*/) noexcept {
  std::scoped_lock processing(processingMutex_);
  try {
    // Exceptions from the reset are caught so the function stays noexcept and still releases the
    // models.
    resetLocked();
  } catch (const std::exception&) {
    // The models go all the same.
  }
  // Replacing models_ with an empty set releases the loaded models, decoder, mel front end and
  // tokenizer.
  models_ = {};
  logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  std::scoped_lock lock(mutex_);
  // Stored under mutex_. Passes copy it under the same lock before invoking it.
  partialCallback_ = std::move(callback);
}

}  // namespace tesselaudio
