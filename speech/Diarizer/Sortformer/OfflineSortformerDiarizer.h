#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/ml/MLComputeUnits.h"
#include "speech/Diarizer/DiarizerTimeline.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"
#include "speech/Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "speech/Diarizer/Sortformer/OfflineSortformerModels.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "speech/Shared/Download/DownloadProgress.h"

namespace tesselaudio {

// Labels a whole recording with up to four speakers in one batch call. The log-mel features of
// the recording are computed once; the model runs over windows of windowOutputFrames output
// frames (30.72 s) that overlap by overlapOutputFrames; each window's speaker slots are matched
// to those already in use over the overlap (SortformerSpeakerStitcher) and its probabilities
// merged into one matrix, which becomes a finished DiarizerTimeline. Unlike the streaming
// diarizer it keeps no speaker cache: continuity comes from the overlap alone.
//
// Safe from any thread: one mutex guards the models and is held for a whole run, so runs and
// model replacement take turns.
//
//   OfflineSortformerDiarizer diarizer(OfflineSortformerConfig::offlineV2_1());
//   diarizer.initializeFromHuggingFace(platform::MLComputeUnits::all, {}, stop);
//   auto timeline = diarizer.processComplete("meeting.m4a", stop);
//   for (const auto& [slot, speaker] : timeline->speakers()) use(speaker->finalizedSegments());
class OfflineSortformerDiarizer {
 public:
  // No models yet. Without `timelineConfig` the timeline takes DiarizerTimelineConfig::default_()
  // with the model's speakers and frame duration. Cannot fail.
  explicit OfflineSortformerDiarizer(
      const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1(),
      const std::optional<DiarizerTimelineConfig>& timelineConfig = std::nullopt);

  OfflineSortformerDiarizer(const OfflineSortformerDiarizer&) = delete;
  OfflineSortformerDiarizer& operator=(const OfflineSortformerDiarizer&) = delete;

  const OfflineSortformerConfig& config() const { return config_; }
  const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }

  // Loads the model at `modelPath` (OfflineSortformerModels::load, outside the lock) and stores
  // it in place of any earlier one. Throws what the load throws; the stored models stay then.
  void initialize(const std::filesystem::path& modelPath,
                  platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all, std::stop_token stop = {});
  // The same from the model hub into the library's models folder
  // (OfflineSortformerModels::loadFromHuggingFace).
  void initializeFromHuggingFace(platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
                                 const ProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // Stores `models` (shared with the caller: no one else may run them while the diarizer does).
  void initialize(const OfflineSortformerModels& models);

  // Whether models are stored.
  bool isAvailable() const;

  // Diarizes `samples` as one recording, resampled first when `sourceSampleRate` is present and
  // not 16 kHz, and returns a new finished timeline (empty for audio without a mel frame).
  // Throws SortformerError::notInitialized without models; SortformerError::configurationError
  // when the timeline's speaker count is not the model's; the converter's error for a source rate
  // that is not positive and finite or fails to convert; the model's error, or
  // SortformerError::inferenceFailed / insufficientPredsLength for an output that is missing or
  // too short; CancellationError when `stop` is requested (checked before every window).
  // Nothing is returned after an error, and the stored models stay as they were.
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::stop_token stop = {});
  // The same for the whole audio of a file, read and converted to 16 kHz mono before the lock is
  // taken. Throws the audio reader's errors besides those above.
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                    std::stop_token stop = {});

 private:
  // Merged probabilities of a run, frame-major, with the number of windows that made them.
  struct Merged {
    std::vector<float> global;
    std::int64_t windows = 0;
  };

  void storeModels(const OfflineSortformerModels& models);
  // The samples at 16 kHz, or nothing when they are at that rate already and used as given.
  std::optional<std::vector<float>> normalizeSamples(std::span<const float> samples,
                                                     std::optional<double> sourceSampleRate) const;
  void verifyTimelineSpeakers() const;
  // The window loop over `mel` (frame-major, melFeatures per frame, `frames` frames); mutex_ held.
  Merged mergeWindowsLocked(const OfflineSortformerModels& models, std::span<const float> mel,
                            std::int64_t frames, std::stop_token stop) const;

  // Constant after construction.
  const OfflineSortformerConfig config_;
  const DiarizerTimelineConfig timelineConfig_;
  const AppLogger logger_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::optional<OfflineSortformerModels> models_;
  AudioMelSpectrogram melSpectrogram_;
};

}  // namespace tesselaudio
