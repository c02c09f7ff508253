/*
 * Streaming Sortformer diarization. Audio comes in through addAudio or process and is turned bit
 * by bit into log-mel frames in featureBuffer_. Those frames are cut into chunks with left and
 * right context and run through the model together with the speaker cache and FIFO kept in state_;
 * the confirmed predictions are passed to the one shared timeline_. A single mutex guards
 * everything: public methods take it and call the *Locked helpers. finalizeSession pads the tail,
 * runs the remaining chunks and finalizes the timeline. processComplete runs a whole recording
 * through SortformerFeatureLoader and rebuilds the timeline. enrollSpeaker runs a sample as a
 * stream of its own and names the slot it falls into. resetBuffersLocked must run before each new
 * stream so that counters and padding start again from zero.
 */
#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/sys/CancellationError.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioConverterError.h"

namespace tesselaudio {
namespace {

// The timeline always takes the model's speaker count, whatever the given timeline config says.
DiarizerTimelineConfig withSpeakers(DiarizerTimelineConfig config, std::int64_t numSpeakers) {
  config.numSpeakers = numSpeakers;
  return config;
}

std::string who(const std::optional<std::string>& named) {
  return named ? "named '" + *named + "'" : "(no name)";
}

void append(std::vector<float>& to, const std::vector<float>& values) {
  to.insert(to.end(), values.begin(), values.end());
}

}  // namespace

SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config,
                                       const DiarizerTimelineConfig& timelineConfig)
    : config_(config),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config),
      timeline_(std::make_shared<DiarizerTimeline>(withSpeakers(timelineConfig, config.numSpeakers))),
      state_(config),
      // The models were trained on this front end, so it stays fixed whatever the configuration says.
      melSpectrogram_(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f,
                      AudioMelSpectrogram::LogFloorMode::additive, false) {
  // Fills the audio buffer with nFFT/2 leading zeros, so the first mel frame is centred on sample
  // 0.
  resetMelStreamLocked();
}

// Set-up

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::MLComputeUnits> computeUnits,
                                    std::stop_token stop) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  // Loaded before the lock is taken, so compiling does not block other calls on this diarizer.
  const auto models = SortformerModels::load(config_, mainModelPath, computeUnits, stop);
  // A mismatch is only logged; the models are stored anyway.
  validateConfigMatch(models);
  {
    std::scoped_lock lock(mutex_);
    storeModels(models);
  }
  logger_.info(fmt::format("Sortformer initialized in {:.2f}s", models.compilationDuration));
}

void SortformerDiarizer::initialize(const SortformerModels& models) {
  validateConfigMatch(models);
  std::scoped_lock lock(mutex_);
  storeModels(models);
  logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::storeModels(const SortformerModels& models) {
  // Replacing the models also clears the streaming state, the buffers and the timeline's speakers,
  // because the old cache and FIFO belong to the previous models.
  models_ = models;
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
}

void SortformerDiarizer::validateConfigMatch(const SortformerModels& models) const {
  const auto embedded = models.embeddedConfig();
  // Models that carry no embedded config are accepted without a check.
  if (!embedded) return;
  const SortformerModels::EmbeddedConfig own{config_.chunkLen, config_.chunkLeftContext,
                                             config_.chunkRightContext, config_.fifoLen,
                                             config_.spkcacheLen};
  if (own == *embedded) return;
  logger_.error(fmt::format(
      "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This "
      "produces incorrect and much slower diarization. diarizer(chunkLen={}, leftCtx={}, "
      "rightCtx={}, fifoLen={}, spkcacheLen={}) vs model(chunkLen={}, leftCtx={}, rightCtx={}, "
      "fifoLen={}, spkcacheLen={}). Construct SortformerDiarizer with the SortformerConfig "
      "matching the model variant.",
      own.chunkLen, own.chunkLeftContext, own.chunkRightContext, own.fifoLen, own.spkcacheLen,
      embedded->chunkLen, embedded->chunkLeftContext, embedded->chunkRightContext,
      embedded->fifoLen, embedded->spkcacheLen));
}

void SortformerDiarizer::reset() {
  std::scoped_lock lock(mutex_);
  // A fresh state drops the speaker cache, and with it any enrolled voice. The timeline reset is
  // passed false, as in storeModels.
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
  std::scoped_lock lock(mutex_);
  // Afterwards isAvailable is false and every processing call throws notInitialized.
  models_.reset();
  state_.cleanup();
  resetBuffersLocked(false);
  logger_.info("Sortformer resources cleaned up");
}

// Properties

SortformerStreamingState SortformerDiarizer::state() const {
  std::scoped_lock lock(mutex_);
  // Returns a copy taken under the lock, so a chunk running on another thread cannot change it
  // while the caller reads it.
  return state_;
}

bool SortformerDiarizer::isAvailable() const {
  std::scoped_lock lock(mutex_);
  return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
  std::scoped_lock lock(mutex_);
  return numFramesProcessed_;
}

std::optional<double> SortformerDiarizer::modelFrameHz() const {
  // The frame duration is a single-precision value, so the rate is not exactly 12.5.
  const float seconds = static_cast<float>(config_.subsamplingFactor) *
                        static_cast<float>(config_.melStride) /
                        static_cast<float>(config_.sampleRate);
  // For example, a frame of 0.08 s held as a float gives a rate slightly off 12.5.
  return 1.0 / static_cast<double>(seconds);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
  // Never replaced, so readers need not wait for a chunk that is running.
  return timeline_;
}

// Streaming

std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
  const auto target = static_cast<double>(config_.sampleRate);
  // With no rate, or with the model's rate already, the samples are copied unchanged.
  if (!sourceSampleRate || *sourceSampleRate == target) return {samples.begin(), samples.end()};
  // The platform converter has no meaning for such rates; refuse them before it divides by one.
  if (!std::isfinite(*sourceSampleRate) || *sourceSampleRate <= 0) {
    throw AudioConverterError::failedToCreateSourceFormat();
  }
  const AudioConverter converter(target, false);
  return converter.resample({samples.begin(), samples.end()}, *sourceSampleRate);
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
  std::scoped_lock lock(mutex_);
  appendAudioLocked(samples);
}

void SortformerDiarizer::addAudio(std::span<const float> samples,
                                  std::optional<double> sourceSampleRate) {
  // Resampling happens before the lock is taken, so it does not hold up other callers.
  const auto audio = normalizeSamples(samples, sourceSampleRate);
  std::scoped_lock lock(mutex_);
  appendAudioLocked(audio);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::stop_token stop) {
  std::scoped_lock lock(mutex_);
  return processLocked(stop);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(
    std::span<const float> samples, std::optional<double> sourceSampleRate, std::stop_token stop) {
  const auto audio = normalizeSamples(samples, sourceSampleRate);
  std::scoped_lock lock(mutex_);
  // After finalizeSession the audio is dropped and no chunk runs, so the result is nullopt.
  if (!appendAudioLocked(audio)) return std::nullopt;
  return processLocked(stop);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession(std::stop_token stop) {
  std::scoped_lock lock(mutex_);
  if (!models_) throw SortformerError::notInitialized();
  // A second call changes nothing and returns nullopt.
  if (finalized_) return std::nullopt;
  // Emits the last mel frames with padding and marks the input exhausted, so appendAudioLocked
  // refuses any later audio.
  padAndEmitRemainingMelLocked();

  const std::int64_t n = config_.numSpeakers;
  std::vector<float> all;
  std::optional<std::vector<float>> tentative;
  // Runs final chunks, which need no full right context, until a pass finalizes nothing.
  for (;;) {
    ChunkPredictions run;
    try {
      makeStreamingChunkLocked(true, run, stop);
    } catch (...) {
      // What ran stays in the timeline, so that frames keep their place if the caller goes on.
      append(all, run.finalized);
      numFramesProcessed_ += run.finalizedFrames;
      if (!all.empty()) timeline_->addPredictions(all, {});
      throw;
    }
    // An empty pass means featureBuffer_ holds no more chunk cores.
    if (run.finalized.empty()) break;
    append(all, run.finalized);
    numFramesProcessed_ += run.finalizedFrames;
    // Only the last pass's tentative values are kept, because each pass replaces the one before
    // and the last is the tail beyond the final core.
    tentative = std::move(run.tentative);
  }
  // Without a chunk here, the tail is the right context of the last chunk that ran while
  // streaming.
  if (!tentative) tentative = timeline_->tentativePredictions();
  append(all, *tentative);
  // Frames are counted as values divided by the speaker count; for example, 40 values with 4
  // speakers is 10 frames.
  numFramesProcessed_ += static_cast<std::int64_t>(tentative->size()) / n;

  std::optional<DiarizerTimelineUpdate> update;
  // All remaining frames go to the timeline in one call, and then the timeline is finalized.
  if (!all.empty()) update = timeline_->addPredictions(all, {});
  timeline_->finalize();
  finalized_ = true;
  return update;
}

// Whole recordings

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    ProgressCallback progressCallback, std::stop_token stop) {
  // Audio already at the model's rate is read where it lies: a recording of hours is not copied.
  std::vector<float> resampled;
  // When no resampling is needed, the caller's span is passed on directly instead of a copy.
  const bool resampling = sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate);
  if (resampling) resampled = normalizeSamples(samples, sourceSampleRate);
  std::scoped_lock lock(mutex_);
  return processCompleteLocked(resampling ? std::span<const float>(resampled) : samples, keepingEnrolledSpeakers,
                               finalizeOnCompletion, progressCallback, stop);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    const std::filesystem::path& audioFileURL, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, ProgressCallback progressCallback, std::stop_token stop) {
  const AudioConverter converter(static_cast<double>(config_.sampleRate), false);
  // The file is read and converted before the lock is taken.
  const auto audio = converter.resampleAudioFile(audioFileURL);
  std::scoped_lock lock(mutex_);
  return processCompleteLocked(audio, keepingEnrolledSpeakers, finalizeOnCompletion,
                               progressCallback, stop);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteLocked(
    std::span<const float> audio, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, const ProgressCallback& progressCallback, std::stop_token stop) {
  if (!models_) throw SortformerError::notInitialized();
  // An enrolled voice lives in the streaming state; keep it unless the session has moved on.
  const bool keep =
      keepingEnrolledSpeakers.value_or(realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0);
  if (!keep) state_ = SortformerStreamingState(config_);
  // Clears the buffers and counters; the timeline keeps its speakers only when `keep` is true.
  resetBuffersLocked(keep);

  SortformerFeatureLoader loader(config_, audio);
  const auto total = static_cast<std::int64_t>(audio.size());
  // Audio covered by one chunk core. For example, chunkLen 6 × subsampling 8 × melStride 160 gives
  // 7680 samples.
  const std::int64_t samplesPerChunk = config_.chunkLen * config_.subsamplingFactor * config_.melStride;
  ChunkPredictions run;
  while (auto chunk = loader.next()) {
    platform::CancellationError::throwIfRequested(stop);
    runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, chunk->leftOffset, chunk->rightOffset,
                   run, stop);
    if (progressCallback) {
      // The sample count is capped at `total`, because the last chunk can reach past the end of
      // the audio.
      progressCallback(std::min(total, diarizerChunkIndex_ * samplesPerChunk), total,
                       diarizerChunkIndex_);
    }
  }

  // The frame count includes the tentative tail, since rebuild receives both parts.
  const auto values = static_cast<std::int64_t>(run.finalized.size() + run.tentative.size());
  numFramesProcessed_ = values / config_.numSpeakers;
  if (config_.debugMode) {
    fmt::print(stdout, "[DEBUG] Phase 2 complete: diarizerChunks={}, totalProbs={}, totalFrames={}\n",
               diarizerChunkIndex_, values, numFramesProcessed_);
    std::fflush(stdout);
  }
  timeline_->rebuild(run.finalized, run.tentative, keep, finalizeOnCompletion);
  return timeline_;
}

// Enrollment

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(
    std::span<const float> withAudio, std::optional<double> sourceSampleRate,
    std::optional<std::string> named, bool overwritingAssignedSpeakerName, std::stop_token stop) {
  // Empty input is rejected before any resampling or locking.
  if (withAudio.empty()) {
    logger_.warning("Failed to enroll speaker " + who(named) + " because no speech detected");
    return nullptr;
  }
  auto audio = normalizeSamples(withAudio, sourceSampleRate);
  std::scoped_lock lock(mutex_);
  return enrollLocked(std::move(audio), named, overwritingAssignedSpeakerName, stop);
}

// Runs the sample as a stream of its own, names the slot that holds most of it, and leaves the
// buffers and counters ready for a new stream while the streaming state keeps the voice.
std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollLocked(
    std::vector<float> audio, const std::optional<std::string>& named,
    bool overwritingAssignedSpeakerName, std::stop_token stop) {
  if (!models_) throw SortformerError::notInitialized();
  if (timeline_->hasSegments()) {
    logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  }
  // Keeps the speakers while dropping their segments, and records the speakers' indices in `kept`.
  // keepEarlierSpeakers can then remove any speaker the enrollment run creates, except the one
  // enrolled.
  timeline_->reset(true);
  std::set<std::int64_t> kept;
  for (const auto& [slot, speaker] : timeline_->speakers()) kept.insert(speaker->index());
  const auto keepEarlierSpeakers = [&] {
    timeline_->reset([&](const DiarizerSpeaker& speaker) { return kept.contains(speaker.index()); });
  };

  const auto sampleCount = static_cast<std::int64_t>(audio.size());
  // Restarts the mel stream, then sets the sample count directly and appends the whole sample.
  // Padding then emits every frame at once, and the input is marked exhausted.
  resetMelStreamLocked();
  diarizerChunkIndex_ = 0;
  realSamplesReceived_ = sampleCount;
  append(audioBuffer_, audio);
  padAndEmitRemainingMelLocked();

  // Leaves state_ untouched; that is how the enrolled voice stays in the speaker cache for the
  // next stream.
  const auto readyForNewStream = [&] {
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
  };
  std::vector<std::int64_t> frames(static_cast<std::size_t>(config_.numSpeakers), 0);
  bool anyUpdate = false;
  try {
    std::vector<DiarizerSegment> lastTentative;
    // processLocked runs non-final chunks, so a chunk without its full right context does not run.
    // Its share is counted from the last tentative segments below.
    while (auto update = processLocked(stop)) {
      anyUpdate = true;
      for (const auto& segment : update->finalizedSegments) {
        frames[static_cast<std::size_t>(segment.speakerIndex)] += segment.length();
      }
      // Each update's tentative segments replace the previous ones, so only the last set is added.
      lastTentative = std::move(update->tentativeSegments);
    }
    for (const auto& segment : lastTentative) {
      frames[static_cast<std::size_t>(segment.speakerIndex)] += segment.length();
    }
  } catch (...) {
    readyForNewStream();
    throw;
  }

  std::shared_ptr<DiarizerSpeaker> enrolled;
  // No chunk ran: the sample was shorter than one chunk core plus its right context.
  if (!anyUpdate) {
    // Required length is the output frame duration times (chunkLen + chunkRightContext) output
    // frames.
    const float seconds = static_cast<float>(config_.subsamplingFactor) *
                          static_cast<float>(config_.melStride) /
                          static_cast<float>(config_.sampleRate) *
                          static_cast<float>(config_.chunkLen + config_.chunkRightContext);
    logger_.warning(fmt::format(
        "Failed to enroll speaker {}: not enough audio was provided. Please provide at least {:.2f} "
        "seconds of speech.",
        who(named), seconds));
    readyForNewStream();
    return nullptr;
  }

  // The slot holding most frames; the lowest slot wins a tie.
  std::int64_t best = -1;
  std::int64_t bestFrames = 0;
  // Strict > lets the lowest slot win a tie. A sample with no speech frames leaves best at -1.
  for (std::size_t slot = 0; slot < frames.size(); ++slot) {
    if (frames[slot] > bestFrames) {
      best = static_cast<std::int64_t>(slot);
      bestFrames = frames[slot];
    }
  }
  if (best < 0) {
    logger_.warning("Failed to enroll speaker " + who(named) + " because no speech detected");
    keepEarlierSpeakers();
    readyForNewStream();
    return nullptr;
  }

  const auto speakers = timeline_->speakers();
  // A slot that already holds a named speaker is renamed only when overwritingAssignedSpeakerName
  // is set.
  if (const auto existing = speakers.find(best); existing != speakers.end()) {
    if (const auto oldName = existing->second->name()) {
      if (!overwritingAssignedSpeakerName) {
        logger_.warning(fmt::format(
            "Failed to enroll speaker {}: diarizer matched existing speaker '{}' at index {} and "
            "overwritingAssignedSpeakerName=false",
            who(named), *oldName, best));
        keepEarlierSpeakers();
        readyForNewStream();
        return nullptr;
      }
      logger_.warning(fmt::format("Newly-enrolled speaker {} will overwrite the old one named {} at index {}",
                                  who(named), *oldName, best));
    }
  }

  enrolled = timeline_->upsertSpeaker(named, best);
  // upsertSpeaker may return null; only a speaker it returns is protected from
  // keepEarlierSpeakers.
  if (enrolled) kept.insert(best);
  keepEarlierSpeakers();
  if (enrolled) {
    logger_.info(fmt::format("Enrolled speaker {} with {} samples ({:.1f}s), spkcache={}, fifo={}",
                             who(named), sampleCount,
                             static_cast<double>(sampleCount) / static_cast<double>(config_.sampleRate),
                             state_.spkcacheLength, state_.fifoLength));
  }
  readyForNewStream();
  return enrolled;
}

// Mel stream

void SortformerDiarizer::resetMelStreamLocked() {
  featureBuffer_.clear();
  // Clears the pending audio and every mel counter. The nFFT/2 zeros added afterwards are the
  // centre padding that PaddingMode::prePadded expects.
  audioBuffer_.clear();
  startFeat_ = 0;
  lastAudioSample_ = 0;
  melFramesEmitted_ = 0;
  melInputExhausted_ = false;
  warnedDroppedAudio_ = false;
  realSamplesReceived_ = 0;
  audioBuffer_.insert(audioBuffer_.end(), static_cast<std::size_t>(melSpectrogram_.nFFT() / 2), 0.0f);
}

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
  resetMelStreamLocked();
  diarizerChunkIndex_ = 0;
  numFramesProcessed_ = 0;
  finalized_ = false;
  // Passed through to the timeline, so that processComplete can keep enrolled speakers.
  timeline_->reset(keepingSpeakers);
  // One full chunk with its context plus one more core, so a session never reallocates.
  const std::int64_t melFrames =
      (config_.chunkLen + config_.chunkLeftContext + config_.chunkRightContext) * config_.subsamplingFactor +
      config_.chunkLen * config_.subsamplingFactor;
  featureBuffer_.reserve(static_cast<std::size_t>(melFrames * config_.melFeatures));
}

bool SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
  // Once padAndEmitRemainingMelLocked has run, audio is refused and the warning is logged only
  // once per stream.
  if (melInputExhausted_) {
    if (!warnedDroppedAudio_) {
      logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
      warnedDroppedAudio_ = true;
    }
    return false;
  }
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
  preprocessAudioToFeaturesLocked();
  return true;
}

void SortformerDiarizer::preprocessAudioToFeaturesLocked() {
  if (melInputExhausted_) return;
  // Mel frame i needs the real samples up to i × melStride + melWindow ÷ 2.
  const std::int64_t half = config_.melWindow / 2;
  // Until half a window of real samples has arrived, no frame is complete.
  if (realSamplesReceived_ < half) return;
  // For example, a half-window of 200, a stride of 160 and 1000 received samples give (800)/160 +
  // 1 = 6 frames available.
  const std::int64_t available = (realSamplesReceived_ - half) / config_.melStride + 1;
  const std::int64_t count = available - melFramesEmitted_;
  if (count >= 1) emitMelFramesLocked(count);
}

void SortformerDiarizer::emitMelFramesLocked(std::int64_t count) {
  // The buffer already starts with the padding or with the next frame's window, so no padding is
  // added here.
  const auto result = melSpectrogram_.computeFlatTransposed(
      audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded,
      static_cast<int>(count));
  // At most `count` frames are kept, even if the computation returns more.
  const auto values = std::min<std::size_t>(result.mel.size(),
                                            static_cast<std::size_t>(count * config_.melFeatures));
  featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(),
                        result.mel.begin() + static_cast<std::ptrdiff_t>(values));
  // The buffer then starts at the next frame's window, and pre-emphasis runs on across calls.
  const auto consumed = std::min(audioBuffer_.size(), static_cast<std::size_t>(count * config_.melStride));
  // The last consumed sample becomes the pre-emphasis history for the next call.
  if (consumed > 0) lastAudioSample_ = audioBuffer_[consumed - 1];
  audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  melFramesEmitted_ += count;
}

void SortformerDiarizer::padAndEmitRemainingMelLocked() {
  if (melInputExhausted_) return;
  melInputExhausted_ = true;
  // With no real audio, no frames are emitted, but the input is still marked exhausted.
  if (realSamplesReceived_ <= 0) return;
  const std::int64_t nFFT = melSpectrogram_.nFFT();
  // The total frame count with centre padding at both ends. For example, 16000 samples, nFFT 512,
  // a window of 400 and a stride of 160 give 16112/160 + 1 = 101 frames.
  const std::int64_t total = (realSamplesReceived_ + nFFT - config_.melWindow) / config_.melStride + 1;
  const std::int64_t count = total - melFramesEmitted_;
  if (count <= 0) return;
  // A pad that decays as the pre-emphasis filter does leaves the filtered signal exactly 0.
  std::vector<float> pad(static_cast<std::size_t>(nFFT / 2), 0.0f);
  const float preemph = melSpectrogram_.preemph();
  // With no pre-emphasis, or an empty buffer, the pad stays all zeros.
  if (preemph != 0.0f && !audioBuffer_.empty()) {
    const float last = audioBuffer_.back();
    float factor = preemph;
    for (auto& value : pad) {
      value = factor * last;
      factor *= preemph;
    }
  }
  append(audioBuffer_, pad);
  emitMelFramesLocked(count);
}

// Chunks

std::optional<SortformerDiarizer::StreamingChunk> SortformerDiarizer::getNextChunkFeaturesLocked(
    bool isFinal) {
  const std::int64_t s = config_.subsamplingFactor;
  // All sizes here are in mel frames: output frames times the subsampling factor.
  const std::int64_t core = config_.chunkLen * s;
  const std::int64_t lc = config_.chunkLeftContext * s;
  const std::int64_t rc = config_.chunkRightContext * s;
  const std::int64_t width = config_.melFeatures;
  const auto available = static_cast<std::int64_t>(featureBuffer_.size()) / width;

  const std::int64_t end = std::min(available, startFeat_ + core);
  // Nothing is left past startFeat_ to form a chunk core.
  if (startFeat_ >= end) return std::nullopt;
  // While streaming a chunk waits for its whole right context.
  if (!isFinal && available < end + rc) return std::nullopt;

  StreamingChunk chunk;
  // Left context is limited to the frames kept in the buffer, so the first chunk has none.
  chunk.leftOffset = std::min(startFeat_, lc);
  // A final chunk takes whatever right context is left, which may be none.
  chunk.rightOffset = std::min(available - end, rc);
  const std::int64_t first = startFeat_ - chunk.leftOffset;
  const std::int64_t last = end + chunk.rightOffset;
  chunk.mel.assign(featureBuffer_.begin() + first * width, featureBuffer_.begin() + last * width);
  chunk.melLength = last - first;

  startFeat_ = end;
  // Keep exactly the frames the next chunk needs as left context.
  if (const std::int64_t drop = end - lc; drop > 0) {
    // For example, with left context 8 and a core ending at 56, 48 frames are dropped and
    // startFeat_ becomes 8.
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * width);
    startFeat_ -= drop;
  }
  return chunk;
}

void SortformerDiarizer::runChunkLocked(const std::vector<float>& mel, std::int64_t melLength,
                                        std::int64_t leftOffset, std::int64_t rightOffset,
                                        ChunkPredictions& into, const std::stop_token& stop) {
  const std::int64_t s = config_.subsamplingFactor;
  const auto output = models_->runMainModel(mel, melLength, state_.spkcache, state_.spkcacheLength,
                                            state_.fifo, state_.fifoLength, config_, stop);
  // Only this chunk's embeddings are passed on, limited to what the model actually returned.
  const auto embeddingValues = std::clamp<std::int64_t>(
      output.chunkLength * config_.preEncoderDims, 0,
      static_cast<std::int64_t>(output.chunkEmbeddings.size()));
  const auto embeddings = std::span(output.chunkEmbeddings).first(static_cast<std::size_t>(embeddingValues));
  // Mel offsets are turned into output frames: the left offset is rounded to the nearest frame and
  // the right offset rounded up. With subsampling 8, an offset of 3 gives 0 on the left and 1 on
  // the right.
  const std::int64_t leftContext = (leftOffset + s / 2) / s;
  const std::int64_t rightContext = (rightOffset + s - 1) / s;
  auto result = stateUpdater_.streamingUpdate(state_, embeddings, output.predictions, leftContext,
                                              rightContext);
  append(into.finalized, result.confirmed);
  into.finalizedFrames += result.confirmedFrameCount();
  // Tentative values are replaced, not appended; only the newest chunk's right context counts.
  into.tentative = std::move(result.tentative);
  // processComplete reads this counter for its progress reports, and processCompleteLocked uses it
  // to decide whether to keep speakers.
  diarizerChunkIndex_ += 1;
}

void SortformerDiarizer::makeStreamingChunkLocked(bool isFinal, ChunkPredictions& into,
                                                  std::stop_token stop) {
  if (!models_) throw SortformerError::notInitialized();
  while (auto chunk = getNextChunkFeaturesLocked(isFinal)) {
    try {
      platform::CancellationError::throwIfRequested(stop);
      runChunkLocked(chunk->mel, chunk->melLength, chunk->leftOffset, chunk->rightOffset, into, stop);
    } catch (...) {
      // The chunk's features are consumed either way: its frames count as silence, so that every
      // later frame keeps its place in time.
      const std::int64_t s = config_.subsamplingFactor;
      const std::int64_t coreMel = chunk->melLength - chunk->leftOffset - chunk->rightOffset;
      // Core frames rounded up to output frames; for example, 48 mel frames at subsampling 8 give
      // 6 silent frames.
      const std::int64_t frames = (coreMel + s - 1) / s;
      into.finalized.insert(into.finalized.end(),
                            static_cast<std::size_t>(frames * config_.numSpeakers), 0.0f);
      into.finalizedFrames += frames;
      into.tentative.clear();
      throw;
    }
  }
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked(std::stop_token stop) {
  ChunkPredictions run;
  try {
    makeStreamingChunkLocked(false, run, stop);
  } catch (...) {
    // Predictions from chunks that ran before the failure are still handed to the timeline before
    // the error is rethrown.
    handOverLocked(run);
    throw;
  }
  return handOverLocked(run);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::handOverLocked(
    const ChunkPredictions& predictions) {
  // With nothing finalized there is no update, even when tentative values exist.
  if (predictions.finalized.empty()) return std::nullopt;
  // The chunk starts at the frame count before this hand-over, which is why that count is raised
  // only afterwards.
  const DiarizerChunkResult chunk(numFramesProcessed_, predictions.finalized,
                                  predictions.finalizedFrames, predictions.tentative,
                                  static_cast<std::int64_t>(predictions.tentative.size()) /
                                      config_.numSpeakers);
  numFramesProcessed_ += predictions.finalizedFrames;
  return timeline_->addChunk(chunk);
}

}  // namespace tesselaudio
