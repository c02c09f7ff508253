/*
 * Diarizes a whole recording with the offline Sortformer model by slicing its mel features into
 * overlapping windows and stitching their speaker outputs into one global frame grid. Models are
 * loaded or handed in through initialize and stored under mutex_; processComplete holds the same
 * mutex for its whole run, so runs and model swaps never interleave. Audio is resampled when
 * another rate is given, turned into mel features, merged window by window in mergeWindowsLocked,
 * and written into a fresh DiarizerTimeline. Over each overlap, a later window's speaker columns
 * are permuted to match the grid before its values are averaged in.
 */
#include "speech/Diarizer/Sortformer/OfflineSortformerDiarizer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/sys/CancellationError.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerSpeakerStitcher.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioConverterError.h"

namespace tesselaudio {
namespace {

DiarizerTimelineConfig timelineConfigFor(const OfflineSortformerConfig& config,
                                         const std::optional<DiarizerTimelineConfig>& given) {
  // The default timeline takes the model's speaker count and its 0.08 s frame, so
  // verifyTimelineSpeakers passes unless the caller supplies another width.
  return given.value_or(DiarizerTimelineConfig::default_(config.numSpeakers, config.frameDurationSeconds()));
}

}  // namespace

OfflineSortformerDiarizer::OfflineSortformerDiarizer(const OfflineSortformerConfig& config,
                                                     const std::optional<DiarizerTimelineConfig>& timelineConfig)
    : config_(config),
      timelineConfig_(timelineConfigFor(config, timelineConfig)),
      logger_("OfflineSortformerDiarizer"),
      // The model was trained on this front end, so it stays fixed whatever the configuration says.
      melSpectrogram_(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive,
                      false) {}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath,
                                           platform::MLComputeUnits computeUnits, std::stop_token stop) {
  // storeModels runs only once loading has returned, so a failed or stopped load leaves any
  // earlier models in place.
  storeModels(OfflineSortformerModels::load(config_, modelPath, computeUnits, stop));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(platform::MLComputeUnits computeUnits,
                                                          const ProgressHandler& progressHandler,
                                                          std::stop_token stop) {
  storeModels(OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, progressHandler, stop));
}

void OfflineSortformerDiarizer::initialize(const OfflineSortformerModels& models) { storeModels(models); }

void OfflineSortformerDiarizer::storeModels(const OfflineSortformerModels& models) {
  // Swapping models under mutex_ waits for a running processComplete to finish with the old ones.
  std::scoped_lock lock(mutex_);
  models_ = models;
}

bool OfflineSortformerDiarizer::isAvailable() const {
  std::scoped_lock lock(mutex_);
  return models_.has_value();
}

std::optional<std::vector<float>> OfflineSortformerDiarizer::normalizeSamples(
    std::span<const float> samples, std::optional<double> sourceSampleRate) const {
  const auto target = static_cast<double>(config_.sampleRate);
  // Nothing is returned when no rate is given or it already matches, so the caller uses the input
  // span unchanged.
  if (!sourceSampleRate || *sourceSampleRate == target) return std::nullopt;
  // The converter has no meaning for such rates; refuse them before it divides by one.
  if (!std::isfinite(*sourceSampleRate) || *sourceSampleRate <= 0) {
    throw AudioConverterError::failedToCreateSourceFormat();
  }
  const AudioConverter converter(target, false);
  return converter.resample({samples.begin(), samples.end()}, *sourceSampleRate);
}

void OfflineSortformerDiarizer::verifyTimelineSpeakers() const {
  // Another width would read the model's rows as other frames and slots without any error.
  if (timelineConfig_.numSpeakers == config_.numSpeakers) return;
  throw SortformerError::configurationError(
      fmt::format("the timeline has {} speaker slots but the offline Sortformer model gives {}",
                  timelineConfig_.numSpeakers, config_.numSpeakers));
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    const std::filesystem::path& audioFileURL, std::stop_token stop) {
  // The file is converted to the configured rate here, which is why the span overload receives no
  // source rate.
  const AudioConverter converter(static_cast<double>(config_.sampleRate), false);
  const auto samples = converter.resampleAudioFile(audioFileURL);
  return processComplete(samples, std::nullopt, stop);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate, std::stop_token stop) {
  std::scoped_lock lock(mutex_);
  if (!models_) throw SortformerError::notInitialized();
  verifyTimelineSpeakers();
  const auto resampled = normalizeSamples(samples, sourceSampleRate);
  // The span points into resampled, which lives until this function returns.
  const std::span<const float> audio = resampled ? std::span<const float>(*resampled) : samples;
  auto timeline = std::make_shared<DiarizerTimeline>(timelineConfig_);
  // Empty audio yields an empty timeline without touching the front end.
  if (audio.empty()) return timeline;

  platform::CancellationError::throwIfRequested(stop);
  const auto features = melSpectrogram_.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  // The frame count is clamped to what the mel buffer really holds: numFrames 500 with 128 × 499
  // values gives 499.
  const auto frames = std::min<std::int64_t>(features.numFrames,
                                             static_cast<std::int64_t>(features.mel.size()) / config_.melFeatures);
  if (frames < 1) return timeline;

  const auto merged = mergeWindowsLocked(*models_, features.mel, frames, stop);
  const auto outputFrames = static_cast<std::int64_t>(merged.global.size()) / config_.numSpeakers;
  logger_.info(fmt::format("Offline diarization: {} window(s), {} frames", merged.windows, outputFrames));
  timeline->rebuild(merged.global, {}, false, true);
  return timeline;
}

OfflineSortformerDiarizer::Merged OfflineSortformerDiarizer::mergeWindowsLocked(const OfflineSortformerModels& models,
                                                                                std::span<const float> mel,
                                                                                std::int64_t frames,
                                                                                std::stop_token stop) const {
  const std::int64_t W = config_.windowOutputFrames;
  const std::int64_t S = config_.subsamplingFactor;
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t M = config_.melFeatures;
  const std::int64_t windowMel = W * S;
  // With W 384, S 8 and overlap 100, each window spans 3072 mel frames and starts 284 × 8 = 2272
  // after the last. ovRaw keeps its sign so that stitching can later be skipped when there is no
  // overlap.
  const std::int64_t ovRaw = std::min(W - 1, config_.overlapOutputFrames);
  const std::int64_t ov = std::max<std::int64_t>(ovRaw, 0);
  const std::int64_t hopMel = (W - ov) * S;
  // Output frames round up: 5000 mel frames give 625.
  const std::int64_t T = (frames + S - 1) / S;

  Merged merged;
  merged.global.assign(static_cast<std::size_t>(T * n), 0.0f);
  // written marks grid frames that already hold a window's value, deciding between storing and
  // averaging.
  std::vector<bool> written(static_cast<std::size_t>(T), false);
  std::vector<std::int64_t> identity(static_cast<std::size_t>(n));
  for (std::int64_t s = 0; s < n; ++s) identity[static_cast<std::size_t>(s)] = s;

  // v always advances by a multiple of S, so g0 below is an exact output frame.
  for (std::int64_t v = 0; v < frames; v += hopMel) {
    platform::CancellationError::throwIfRequested(stop);
    const std::int64_t remaining = frames - v;
    const std::int64_t D = std::min(remaining, windowMel);
    // For 5000 mel frames the second window starts at 2272 with D 2728, so valid is 341, g0 is 284
    // and rows is min(341, 625 − 284) = 341.
    const std::int64_t valid = std::min((D + S - 1) / S, W);
    const std::int64_t g0 = v / S;
    const std::int64_t rows = std::min(valid, T - g0);
    // A model that gives fewer rows than its window holds would be read past its end.
    const auto preds =
        models.runOffline(mel.subspan(static_cast<std::size_t>(v * M), static_cast<std::size_t>(D * M)), D, rows * n);

    auto perm = identity;
    // The first window and zero overlap keep the identity order; later windows are aligned on the
    // m rows they share with the grid, 100 in the example above.
    if (merged.windows > 0 && ovRaw >= 1) {
      const std::int64_t m = std::min({T - g0, valid, ov});
      if (m > 0) {
        perm = SortformerSpeakerStitcher::alignment(
            std::span<const float>(merged.global).subspan(static_cast<std::size_t>(g0 * n), static_cast<std::size_t>(m * n)),
            std::span<const float>(preds).first(static_cast<std::size_t>(m * n)), m, n);
      }
    }
    for (std::int64_t i = 0; i < rows; ++i) {
      const auto frame = static_cast<std::size_t>(g0 + i);
      float* target = merged.global.data() + frame * static_cast<std::size_t>(n);
      for (std::int64_t s = 0; s < n; ++s) {
        const float x = preds[static_cast<std::size_t>(i * n + s)];
        // perm sends the window's slot s to grid column perm[s].
        float& slot = target[perm[static_cast<std::size_t>(s)]];
        // An overlapped frame takes the mean of the stored and new values: 0.6 and 0.2 give 0.4.
        slot = written[frame] ? (slot + x) * 0.5f : x;
      }
      written[frame] = true;
    }
    ++merged.windows;
    // A window that reached the end of the features is the last, so no trailing window starts
    // inside it.
    if (remaining < windowMel) break;
  }
  return merged;
}

}  // namespace tesselaudio
