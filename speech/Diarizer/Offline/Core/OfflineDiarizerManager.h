#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/Diarizer/Core/DiarizationResult.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "speech/Diarizer/Offline/Core/PreparedDiarization.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSampleSource.h"

namespace tesselaudio {

// Called with (chunks completed, estimated chunk total) from the segmentation worker's thread.
using OfflineProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

// The entry object of the offline (whole-recording) diarization: owns the configuration and, once
// loaded or given, the models; diarizes in two stages, prepare (segmentation and embeddings side by
// side) and cluster (clustering, assignment, segments), which process() chains. Logs under
// "OfflineDiarizer". Serves one caller at a time, except that embedSpans() calls may overlap each
// other; prepareModels() and initialize() must not overlap any other call.
//
//   OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
//   manager.prepareModels();                               // downloads on first use
//   auto result = manager.process("meeting.m4a");          // result.segments: "S1", "S2", ...
//
//   auto prepared = manager.prepare(samples);               // or cluster one recording twice
//   auto strict = manager.cluster(prepared);
class OfflineDiarizerManager {
 public:
  // A manager without models; nothing is validated or loaded.
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config);
  ~OfflineDiarizerManager();
  OfflineDiarizerManager(const OfflineDiarizerManager&) = delete;
  OfflineDiarizerManager& operator=(const OfflineDiarizerManager&) = delete;

  const OfflineDiarizerConfig& config() const { return config_; }
  // Null until initialize() or prepareModels(); never cleared afterwards.
  const std::shared_ptr<const OfflineDiarizerModels>& models() const { return models_; }

  // Replaces the models, and the span embedder with a fresh one over them (its extractor is made
  // by the next embedSpans()).
  void initialize(OfflineDiarizerModels models);

  // Loads the models from `directory` (the models root when none is given), downloading what is
  // missing, initialises the manager with them and runs one throw-away prediction through the
  // segmentation model and the embedding stack (a failure there is logged at debug level only).
  // Does nothing but log when models are present and `forceRedownload` is false; a forced load
  // first removes the folder "speaker-diarization" below `directory`. A failed load is retried once
  // after removing that folder, unless its error keeps the model cache (a bundle this build cannot
  // run, say): that error is thrown at once.
  // Throws the retry's error (the first one is dropped), the cache-keeping error, or
  // CancellationError; the models stay as they were on every failure.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                     bool forceRedownload = false, std::stop_token stop = {});

  // Segments `audioSource` (mono samples at config().segmentation.sampleRate) and embeds its local
  // speakers at the same time: the segmentation worker hands each finished window to the embedding
  // worker over a stream, and calls `progressCallback` (optional) with (chunk index + 1, estimated
  // chunk count) before handing it over. Prepares the default models first when there are none.
  // Both workers have ended before this returns or throws.
  // Returns the prepared diarization; never a partial one.
  // Throws the configuration's validation error before any work; the model preparation's error;
  // OfflineDiarizationError::modelNotLoaded ("offline-diarizer") when models are still missing; the
  // first worker error (segmentation, extraction, the source's read error) unchanged;
  // CancellationError once `stop` is requested.
  PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const OfflineProgressCallback& progressCallback = {}, std::stop_token stop = {});
  // The same for samples in memory, with loading seconds 0.
  PreparedDiarization prepare(std::vector<float> audio, const OfflineProgressCallback& progressCallback = {},
                              std::stop_token stop = {});

  // Turns a prepared diarization into speaker segments "S1", "S2", ...: clusters the finite
  // embeddings (agglomerative, then VBx within the configured speaker counts), assigns every
  // embedding to a centroid, rebuilds the timeline, writes the export file when the configuration
  // names one and fills the timings. Runs on the caller's thread; `prepared` is not changed and can
  // be clustered again. Never loads models.
  // Throws OfflineDiarizationError::modelNotLoaded ("offline-diarizer") without models,
  // noSpeechDetected without embeddings, and the export's JsonCodingError or FileError; no result
  // is returned then.
  DiarizationResult cluster(const PreparedDiarization& prepared) const;

  // prepare() then cluster(), for samples in memory (no copy is made).
  DiarizationResult process(std::vector<float> audio, const OfflineProgressCallback& progressCallback = {},
                            std::stop_token stop = {});
  // prepare() then cluster(), for any source.
  DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                            const OfflineProgressCallback& progressCallback = {}, std::stop_token stop = {});
  // prepare() then cluster() over the audio file at `url`, read through a disk-backed source at the
  // configured rate; a converted temporary copy in $TMPDIR is deleted afterwards on every path.
  // Throws the audio source factory's error unchanged, then as the two stages.
  DiarizationResult process(const std::filesystem::path& url, const OfflineProgressCallback& progressCallback = {},
                            std::stop_token stop = {});

  // One embedding per span of `audioSource`, as the embedding model gives it (no PLDA projection);
  // see OfflineEmbeddingExtractor::embedSpans. Prepares the default models first when there are
  // none. Requests on one manager run one at a time and share one extractor, made by the first.
  // Throws the configuration's validation error before any model work; the model preparation's
  // error; OfflineDiarizationError::modelNotLoaded ("offline-diarizer") when models are still
  // missing; the extractor's errors unchanged.
  std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                             const std::vector<OfflineEmbeddingExtractor::Span>& spans,
                                             std::stop_token stop = {});

  // max(1, ⌈sampleCount / samplesPerStep⌉): the second number of every progress call.
  static std::int64_t estimatedChunkCount(std::int64_t sampleCount, std::int64_t samplesPerStep);

 private:
  class OfflineSpanEmbedder;

  // Loads and takes the models once, as prepareModels() describes.
  OfflineDiarizerModels loadModels(const std::filesystem::path& folder,
                                   const std::optional<platform::MLModelConfiguration>& configuration,
                                   std::stop_token stop) const;
  void adoptModels(OfflineDiarizerModels models);
  // Never fails.
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  void prewarmSegmentationModel(const platform::MLModel& model) const;
  void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
  // Removes `at`/speaker-diarization when it was downloaded here (ModelCache::removeDownloadedSet);
  // the user's set stays. Throws CancellationError when `stop` ends the wait for the set's lock.
  static void purgeDiarizerRepo(const std::filesystem::path& at, std::stop_token stop);

  AppLogger logger_;
  OfflineDiarizerConfig config_;
  std::shared_ptr<const OfflineDiarizerModels> models_;
  std::shared_ptr<OfflineSpanEmbedder> spanEmbedder_;
};

}  // namespace tesselaudio
