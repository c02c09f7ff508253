/*
 * Streams audio through an LS-EEND model chunk by chunk and turns its per-frame speaker
 * probabilities into a DiarizerTimeline. A constructor taking a model, or initialize, must adopt a
 * model and a feature-provider session first; until then, audio calls throw notInitialized, and
 * cleanup returns to that state. Audio is queued in the session, then flush pulls each ready
 * chunk, marks the first convDelay frames fed to the model as warm-up, predicts, and hands the
 * probabilities to the timeline. Enrollment runs a clip through the same recurrent state without
 * recording frames, picks the speaker slot the clip lit most, and rolls everything back if no
 * speaker results.
 */
#include "speech/Diarizer/LS-EEND/LSEENDDiarizer.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "platform/sys/CancellationError.h"
#include "speech/Diarizer/LS-EEND/LSEENDError.h"
#include "speech/Diarizer/LS-EEND/LSEENDFeatureProvider.h"
#include "speech/Diarizer/LS-EEND/LSEENDInput.h"
#include "speech/Diarizer/LS-EEND/LSEENDModel.h"

namespace tesselaudio {
namespace {

// The model's speaker count and frame duration override whatever the caller's config held.
DiarizerTimelineConfig forModel(DiarizerTimelineConfig config, const LSEENDMetadata& metadata) {
  config.numSpeakers = metadata.maxSpeakers;
  config.frameDurationSeconds = metadata.frameDurationSeconds;
  return config;
}

std::int64_t samplesPerChunk(const LSEENDMetadata& metadata) {
  // Audio samples consumed per model chunk. Example: hopLength 2, subsampling 3 and chunkSize 4
  // give 24 samples.
  return metadata.hopLength * metadata.subsampling * metadata.chunkSize;
}

// Slots already taken: with a name only named speakers count, without one every speaker does.
std::set<std::int64_t> occupiedSlots(const DiarizerTimeline& timeline, bool named) {
  std::set<std::int64_t> occupied;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    // With named set, unnamed speakers leave their slot free for a named enrollment.
    if (!named || speaker->name()) occupied.insert(slot);
  }
  return occupied;
}

std::map<std::int64_t, float> scoreSlots(const DiarizerTimelineUpdate& update) {
  std::map<std::int64_t, float> scores;
  auto add = [&](const std::vector<DiarizerSegment>& segments) {
    for (const auto& segment : segments) {
      // A slot's score is activity times frame length, summed over finalized and tentative
      // segments. Example: activity 0.5 over frames 10 to 30 adds 10.
      scores[segment.speakerIndex] +=
          segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
    }
  };
  add(update.finalizedSegments);
  add(update.tentativeSegments);
  return scores;
}

// A free slot beats an occupied one whatever the scores; otherwise the higher score wins and ties
// keep the lower slot.
std::int64_t bestSlot(const std::map<std::int64_t, float>& scores, const std::set<std::int64_t>& occupied) {
  // scores must be non-empty; the only caller passes an update with finalized segments, so at
  // least one slot is present.
  auto best = scores.begin();
  for (auto candidate = std::next(scores.begin()); candidate != scores.end(); ++candidate) {
    const bool bestTaken = occupied.contains(best->first);
    const bool candidateTaken = occupied.contains(candidate->first);
    // When only one of the two is taken, the test yields bestTaken, so a free candidate replaces a
    // taken best and never the reverse. Example: {0: 5.0 taken, 2: 1.0 free} picks 2. The map
    // iterates slots in ascending order, and the strict > keeps the lower slot on a tie.
    if (bestTaken == candidateTaken ? candidate->second > best->second : bestTaken) best = candidate;
  }
  return best->first;
}

}  // namespace

DiarizerTimelineConfig LSEENDDiarizer::defaultTimelineConfig() {
  return DiarizerTimelineConfig::default_(1, 0.1f);
}

// No model is adopted here, so session_ stays empty and audio calls throw until initialize runs.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("LSEENDDiarizer"),
      timelineConfig_(timelineConfig.value_or(defaultTimelineConfig())),
      timeline_(std::make_shared<DiarizerTimeline>(timelineConfig_)) {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<const LSEENDModel> model,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("LSEENDDiarizer"),
      timelineConfig_(forModel(timelineConfig.value_or(defaultTimelineConfig()), model->metadata())) {
  // The session is sized from the model's metadata before the model is moved into adoptModel.
  auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
  timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
  adoptModel(std::move(model), std::move(session));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig, std::stop_token stop)
    : LSEENDDiarizer(std::shared_ptr<const LSEENDModel>(LSEENDModel::loadFromHuggingFace(
                         variant, stepSize, std::nullopt, platform::MLComputeUnits::cpuOnly, {}, stop)),
                     std::move(timelineConfig)) {}

LSEENDDiarizer::~LSEENDDiarizer() = default;

void LSEENDDiarizer::initialize(std::shared_ptr<const LSEENDModel> model) {
  auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
  // The stored config is reshaped to the model. A fresh timeline then replaces any earlier one,
  // including one set by setTimeline, so its speakers and segments are gone.
  timelineConfig_ = forModel(timelineConfig_, model->metadata());
  timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
  adoptModel(std::move(model), std::move(session));
  session_->reset();
  // Restarting the count makes the first chunks of the new session carry warm-up frames again.
  framesFedToModel_ = 0;
  finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::MLComputeUnits computeUnits, const ProgressHandler& progressHandler,
                                std::stop_token stop) {
  initialize(std::shared_ptr<const LSEENDModel>(
      LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler, stop)));
}

void LSEENDDiarizer::adoptModel(std::shared_ptr<const LSEENDModel> model,
                                std::unique_ptr<LSEENDFeatureProvider> session) {
  const LSEENDMetadata& metadata = model->metadata();
  targetSampleRate_ = metadata.sampleRate;
  // Example: 0.1 s frames give 10 Hz.
  modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
  numSpeakers_ = metadata.maxSpeakers;
  model_ = std::move(model);
  session_ = std::move(session);
  isAvailable_ = true;
}

// Counts frames the timeline has finalized, not frames fed to the model.
std::int64_t LSEENDDiarizer::numFramesProcessed() const { return timeline_->numFinalizedFrames(); }

// The new timeline is used as given; its config is not reshaped to the model.
void LSEENDDiarizer::setTimeline(std::shared_ptr<DiarizerTimeline> timeline) { timeline_ = std::move(timeline); }

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Empty input returns before the initialization check, so it never throws.
  if (samples.empty()) return;
  if (!session_) throw LSEENDError::notInitialized();
  session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::stop_token stop) {
  return flush(true, {}, stop);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::stop_token stop) {
  addAudio(samples, sourceSampleRate);
  return process(stop);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession(std::stop_token stop) {
  // A second finalization returns nothing. restartSession, reset, initialize and
  // processCompleteWith clear the flag.
  if (finalized_) return std::nullopt;
  if (!session_) throw LSEENDError::notInitialized();
  // Pads the pending right context with silence, so the last real frames form chunks that flush
  // can run.
  session_->drainRightContextWithSilence(true);
  auto update = flush(true, {}, stop);
  timeline_->finalize();
  finalized_ = true;
  return update;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion, ProgressCallback progressCallback,
    std::stop_token stop) {
  return processCompleteWith([&] { addAudio(samples, sourceSampleRate); }, keepingEnrolledSpeakers,
                             finalizeOnCompletion, progressCallback, stop);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  ProgressCallback progressCallback,
                                                                  std::stop_token stop) {
  return processCompleteWith([&] { session_->enqueueAudioFile(audioFileURL); }, keepingEnrolledSpeakers,
                             finalizeOnCompletion, progressCallback, stop);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processCompleteWith(const std::function<void()>& enqueue,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback,
                                                                      std::stop_token stop) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  // By default, enrolled speakers are kept only when the timeline has no segments yet.
  const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
  session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  timeline_->reset(keep);
  // The enqueue callback runs after the checks above, so the file variant's use of session_ never
  // meets an empty session.
  enqueue();
  if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
  // The update is discarded; the caller reads results from the returned timeline.
  flush(true, progressCallback, stop);
  if (finalizeOnCompletion) {
    timeline_->finalize();
    finalized_ = true;
  }
  return timeline_;
}

// Keeps the model and the timeline, restarting only the queued audio and warm-up count.
void LSEENDDiarizer::restartSession() {
  if (session_) session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
}

void LSEENDDiarizer::reset() {
  restartSession();
  // Passes false where processCompleteWith passes its keep choice.
  timeline_->reset(false);
}

// The timeline is left in place, but every audio call throws notInitialized until initialize
// adopts a model again.
void LSEENDDiarizer::cleanup() {
  restartSession();
  model_.reset();
  session_.reset();
  modelFrameHz_.reset();
  numSpeakers_.reset();
  targetSampleRate_.reset();
  isAvailable_ = false;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName,
                                                               std::stop_token stop) {
  if (!session_) throw LSEENDError::notInitialized();
  // Session, timeline and frame count are saved before anything moves, so a clip that yields no
  // speaker restores all three.
  auto savedSession = session_->takeSnapshot();
  const auto savedTimeline = timeline_->takeSnapshot();
  const std::int64_t savedFramesFed = framesFedToModel_;
  if (timeline_->hasSegments()) {
    logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
  }

  // Finish and record the audio already queued, so that the clip starts on its own.
  session_->drainRightContextWithSilence(true);
  flush(true, {}, stop);
  // Taken after the queued audio is flushed, so speakers found in it count as occupied.
  const auto occupied = occupiedSlots(*timeline_, named.has_value());

  const auto update = flushEnrollmentClip(withAudio, sourceSampleRate, stop);

  std::shared_ptr<DiarizerSpeaker> speaker;
  // Only finalized segments allow a choice, though tentative ones add to the scores.
  if (update && !update->finalizedSegments.empty()) {
    const std::int64_t slot = bestSlot(scoreSlots(*update), occupied);
    // An unnamed enrollment always proceeds. A named one reaches an occupied slot only when
    // overwriting is allowed.
    if (!named || overwritingAssignedSpeakerName || !occupied.contains(slot)) {
      speaker = timeline_->upsertSpeaker(named, slot);
    }
  }
  if (!speaker) {
    session_->rollback(std::move(savedSession), false);
    timeline_->rollback(savedTimeline, false);
    framesFedToModel_ = savedFramesFed;
    return nullptr;
  }
  // The recurrent state keeps the voice; only the timeline and the warm-up start again.
  timeline_->reset(true);
  framesFedToModel_ = 0;
  return speaker;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flushEnrollmentClip(std::span<const float> withAudio,
                                                                          std::optional<double> sourceSampleRate,
                                                                          const std::stop_token& stop) {
  // Saved separately from enrollSpeaker's snapshot, so a throwing clip is undone without undoing
  // the flush that ran before it.
  auto beforeClip = session_->takeSnapshot();
  try {
    session_->enqueueAudio(withAudio, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    // false keeps the clip off the timeline and leaves the warm-up count alone.
    return flush(false, {}, stop);
  } catch (...) {
    // A clip that did not finish must not reach the stream: what it left unread goes, while the
    // recurrent state it moved stays, as after any failed flush.
    session_->rollback(std::move(beforeClip), true);
    throw;
  }
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(bool recordFrames, const ProgressCallback& progressCallback,
                                                            std::stop_token stop) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  const LSEENDMetadata& metadata = model_->metadata();
  const std::int64_t perChunk = samplesPerChunk(metadata);
  // Counted before the loop, so progress reports against the chunks ready at the start.
  const std::int64_t expected = session_->readyChunks() * perChunk;
  std::vector<float> predictions;
  predictions.reserve(static_cast<std::size_t>(session_->readyChunks() * metadata.chunkSize * metadata.maxSpeakers));
  std::int64_t count = 0;
  while (true) {
    // Checked before a chunk leaves the provider, so a stop consumes nothing.
    if (stop.stop_requested()) {
      // Predictions already made reach the timeline before the stop is thrown, so finished chunks
      // are kept.
      if (recordFrames) handOver(predictions);
      platform::CancellationError::throwIfRequested(stop);
    }
    LSEENDInput* chunk = session_->emitNextChunk();
    if (!chunk) break;
    if (recordFrames) {
      // Warm-up frames are what remains of convDelay, capped at one chunk and floored at zero.
      // Example: convDelay 12 with chunkSize 5 gives 5, 5, 2, then 0.
      chunk->setWarmupFrames(std::max<std::int64_t>(0, std::min(metadata.chunkSize, metadata.convDelay - framesFedToModel_)));
      framesFedToModel_ += metadata.chunkSize;
    }
    try {
      const auto probs = model_->predict(*chunk);
      predictions.insert(predictions.end(), probs.begin(), probs.end());
    } catch (...) {
      // An enrollment clip never reaches the timeline.
      if (!recordFrames) throw;
      // The chunk has left the provider and moved the recurrent state: its frames count as
      // silence, so that every later frame keeps its place in time.
      const std::int64_t frames = std::max<std::int64_t>(0, metadata.chunkSize - chunk->warmupFrames());
      // One zero per speaker for each non-warm-up frame of the failed chunk.
      predictions.insert(predictions.end(), static_cast<std::size_t>(frames * metadata.maxSpeakers), 0.0f);
      handOver(predictions);
      throw;
    }
    count += 1;
    // Reports samples done, samples expected and chunks done.
    if (progressCallback) progressCallback(count * perChunk, expected, count);
  }
  return handOver(predictions);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::handOver(const std::vector<float>& predictions) {
  // An empty batch, such as a flush with no ready chunk, leaves the timeline untouched and returns
  // nothing.
  if (predictions.empty()) return std::nullopt;
  return timeline_->addPredictions(predictions, {});
}

}  // namespace tesselaudio
