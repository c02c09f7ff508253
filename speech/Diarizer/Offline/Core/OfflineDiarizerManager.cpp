/*
 * Runs offline diarization in two stages over shared, read-only models. prepare validates the
 * configuration and loads models on first use. It then runs segmentation and embedding extraction
 * as two concurrent tasks joined by a channel: the segmenter sends each window as it is made and
 * the embedder consumes it. On error, each side fails or closes the stream so the other stops.
 * cluster turns the timed embeddings into AHC labels, refines them with VBx under speaker-count
 * limits, derives centroids, assigns each embedding and rebuilds segments and a speaker database.
 * prepareModels loads cached models and, unless the error shows the cache is sound, purges the
 * cache and retries once.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Channel.h"
#include "platform/sys/Signposter.h"
#include "platform/sys/TaskGroup.h"
#include "platform/text/DoubleText.h"
#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"
#include "speech/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.h"
#include "speech/Diarizer/Offline/Clustering/PLDATransform.h"
#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"
#include "speech/Diarizer/Offline/Core/OfflineClustering.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Reconstruction/OfflineReconstruction.h"
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/AudioSourceFactory.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelCachePreservingError.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace tesselaudio {
namespace {

using Clock = std::chrono::steady_clock;
using ChunkStream = platform::Channel<SegmentationChunk>;

// Uses the steady clock, so measured durations are unaffected by changes to the system time.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What each worker hands back: its output and how long it ran.
struct SegmentationResult {
  SegmentationOutput output;
  double seconds = 0;
};

struct EmbeddingsResult {
  std::vector<TimedEmbedding> embeddings;
  double seconds = 0;
};

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;
using platform::text::shortestDouble;

// The subfolder of the models folder that holds the downloaded diarizer set; purging removes only
// this subfolder.
constexpr const char* kDiarizerRepoFolder = "speaker-diarization";

std::string describe(const std::exception_ptr& error) { return platform::Error::messageOf(error); }

// True for an error after which the cached model files are known to be sound.
bool preservesModelCache(const std::exception_ptr& error) {
  // Rethrowing is how the dynamic type behind an exception_ptr is inspected here; the first
  // matching handler decides the answer.
  try {
    std::rethrow_exception(error);
  } catch (const ModelCachePreservingError& preserving) {
    return preserving.preservesModelCache();
  } catch (const DownloadError& download) {
    // The hub offers the set in no form this build runs; asking again brings the same answer.
    return download.errorCase() == DownloadError::Case::notRunnableHere;
  } catch (...) {
    // Any other error, including one of unknown type, counts as a possibly broken cache, which
    // lets prepareModels purge it and load again.
    return false;
  }
}

PLDATransform makePLDATransform(const OfflineDiarizerModels& models) {
  // Without the rho model no transform can be built, so this throws instead of returning an empty
  // one.
  if (!models.pldaRhoModel) throw OfflineDiarizationError::modelNotLoaded("PLDA transform");
  return PLDATransform(models.pldaRhoModel, models.pldaPsi);
}

OfflineEmbeddingExtractor makeExtractor(const OfflineDiarizerModels& models, std::optional<PLDATransform> plda,
                                        const OfflineDiarizerConfig& config) {
  auto extractor = OfflineEmbeddingExtractor::make(models.fbankModel, models.embeddingModel, std::move(plda), config);
  // make returns an empty optional when the models cannot form an extractor, and that becomes a
  // modelNotLoaded error.
  if (!extractor) throw OfflineDiarizationError::modelNotLoaded("offline embedding extractor");
  return std::move(*extractor);
}

// The working lists of one clustering: every embedding widened to double precision, and the rows
// that learn the clusters.
struct ClusteringInput {
  // These lists run in parallel by position: entry i of embeddingFeatures, rhoFeatures and
  // chunkIndices all describe timed embedding i.
  Rows embeddingFeatures;
  Rows rhoFeatures;
  // These are copies of the selected positions in ascending order, so trainingEmbeddings[k] and
  // trainingRho[k] describe the same embedding.
  Rows trainingEmbeddings;
  Rows trainingRho;
  std::vector<std::int64_t> chunkIndices;
};

ClusteringInput clusteringInput(const std::vector<TimedEmbedding>& timedEmbeddings) {
  ClusteringInput input;
  for (const TimedEmbedding& timed : timedEmbeddings) {
    // The float embeddings are widened to double here, so every later step works in one precision.
    input.embeddingFeatures.emplace_back(timed.embedding256.begin(), timed.embedding256.end());
    input.rhoFeatures.push_back(timed.rho128);
    input.chunkIndices.push_back(timed.chunkIndex);
  }
  // When no embedding is fully finite, the selection returns every position, so training rows
  // exist whenever embeddings do.
  for (std::size_t i : detail::OfflineClustering::selectTrainingEmbeddings(timedEmbeddings)) {
    input.trainingEmbeddings.push_back(input.embeddingFeatures[i]);
    input.trainingRho.push_back(input.rhoFeatures[i]);
  }
  return input;
}

std::vector<std::int64_t> initialClusters(const Rows& trainingEmbeddings, double threshold) {
  // AHC needs at least two rows. A single row forms cluster 0 on its own, and no rows give no
  // labels.
  if (trainingEmbeddings.size() >= 2) {
    const AHCClustering ahc(AppLogger("OfflineAHC"),
                            platform::Signposter("tessel-audio.diarization", platform::Signposter::pointsOfInterest));
    return ahc.cluster(trainingEmbeddings, threshold);
  }
  if (trainingEmbeddings.size() == 1) return {0};
  return {};
}

// VBx over the training rows within the configured speaker counts; an empty, unadjusted output when
// there is nothing to refine.
VBxOutput refineClusters(const ClusteringInput& input, const std::vector<std::int64_t>& initial,
                         const OfflineDiarizerConfig& config, const PLDATransform& plda) {
  // With nothing to refine, a default output is returned and VBx is never built.
  if (input.trainingRho.empty() || initial.empty()) return {};
  const auto& clustering = config.clustering;
  std::optional<SpeakerCountConstraints> constraints;
  // Constraints are resolved only when some count was set, and they are resolved against the
  // number of training rows; otherwise applyConstraints gets an empty optional.
  if (clustering.numSpeakers || clustering.minSpeakers || clustering.maxSpeakers) {
    constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(input.trainingRho.size()),
                                                   clustering.numSpeakers, clustering.minSpeakers,
                                                   clustering.maxSpeakers);
  }
  const VBxClustering vbx(config, plda, AppLogger("OfflineVBx"),
                          platform::Signposter("tessel-audio.diarization", platform::Signposter::pointsOfInterest));
  // VBx refines the AHC labels on the PLDA features, while the constraint step is given the raw
  // training embeddings.
  return VBxClustering::applyConstraints(vbx.refine(input.trainingRho, initial), input.trainingEmbeddings,
                                         constraints);
}

std::vector<std::int64_t> assignToCentroids(const ClusteringInput& input, const Rows& centroids,
                                            const VBxOutput& clustering, bool constrained) {
  namespace steps = detail::OfflineClustering;
  // Two local speakers of one window never share a centroid, unless the counts were forced.
  if (constrained && !clustering.wasAdjusted && centroids.size() >= 2) {
    return ConstrainedClusterAssignment::assign(steps::centroidScores(input.embeddingFeatures, centroids),
                                                input.chunkIndices);
  }
  return steps::assignEmbeddings(input.embeddingFeatures, centroids);
}

// Counts per centroid in ascending index order for the debug log. For example, assignments {1, 0,
// 1} give "[0: 1, 1: 2]".
std::string assignmentHistogram(const std::vector<std::int64_t>& assignments) {
  std::map<std::int64_t, std::int64_t> counts;
  for (std::int64_t a : assignments) ++counts[a];
  std::string text;
  for (const auto& [index, count] : counts) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{}: {}", index, count);
  }
  return "[" + text + "]";
}

// Re-embeds the stretches no cluster voted for from the prepared audio; a span that fails gets no
// embedding.
OfflineReconstruction::SpanEmbedder zeroVoteEmbedder(const PreparedDiarization& prepared,
                                                     const OfflineDiarizerModels& models, const PLDATransform& plda,
                                                     const OfflineDiarizerConfig& config, const Rows& centroids) {
  // Returns an empty function when the feature is off, when there are no centroids, or when no
  // extractor can be made.
  if (!config.zeroVoteReembed.enabled || centroids.empty()) return {};
  auto extractor = OfflineEmbeddingExtractor::make(models.fbankModel, models.embeddingModel, plda, config);
  if (!extractor) return {};
  // The lambda owns its extractor and holds a shared pointer to the audio, so it stays usable
  // after this function returns.
  return [extractor = std::move(*extractor), source = prepared.audioSource](
             double start, double end) -> std::optional<std::vector<float>> {
    try {
      // This extractor carries the PLDA transform, unlike the one the span embedder makes for
      // embedSpans.
      return extractor.embedSpan(*source, start, end);
    } catch (...) {
      return std::nullopt;
    }
  };
}

PipelineTimings clusteringTimings(const PreparedDiarization& prepared, double compilationSeconds,
                                  double clusteringSeconds, double stageSeconds) {
  // Post-processing time is whatever remains: prepare's wall time plus this stage's time, minus
  // segmentation, embedding and clustering. Segmentation and embedding ran concurrently, so their
  // sum can exceed prepare's wall time. For example, 5 + 2 − 4 − 3 − 1 = −1 is clamped to 0.
  const double postProcessing = prepared.prepareWallSeconds + stageSeconds - prepared.segmentationSeconds -
                                prepared.embeddingExtractionSeconds - clusteringSeconds;
  return PipelineTimings(compilationSeconds, prepared.audioLoadingSeconds, prepared.segmentationSeconds,
                         prepared.embeddingExtractionSeconds, clusteringSeconds,
                         postProcessing > 0 ? postProcessing : 0.0);
}

// Segments the whole source and hands each window to the stream; ends the stream normally after
// the last window, or with the error that stopped it.
SegmentationResult runSegmentationWorker(const AudioSampleSource& source, const OfflineDiarizerModels& models,
                                         const OfflineDiarizerConfig& config,
                                         const OfflineProgressCallback& progressCallback, std::int64_t estimate,
                                         const ChunkStream::Sender& stream, std::stop_token stop) {
  try {
    OfflineSegmentationProcessor processor;
    const auto started = Clock::now();
    auto output = processor.process(
        source, *models.segmentationModel, config,
        [&](const SegmentationChunk& chunk) {
          // Progress is reported per window as (index + 1, estimate). The estimate comes from
          // estimatedChunkCount and can differ from the real window count.
          if (progressCallback) progressCallback(chunk.chunkIndex + 1, estimate);
          // A consumer that is gone wants no more windows.
          return stream.send(chunk) ? SegmentationChunkContinuation::proceed : SegmentationChunkContinuation::stop;
        },
        stop);
    // The stream is finished only after process returns, so the consumer sees the end of input
    // once every window has been sent.
    stream.finish();
    return {std::move(output), secondsSince(started)};
  } catch (...) {
    // Failing the stream hands this error to the embedding side instead of leaving it waiting; the
    // exception is then rethrown to the task group.
    stream.fail(std::current_exception());
    throw;
  }
}

// Embeds the local speakers of every window read from the stream.
EmbeddingsResult runEmbeddingWorker(const OfflineDiarizerModels& models, const OfflineDiarizerConfig& config,
                                    const AudioSampleSource& source, ChunkStream::Receiver& stream,
                                    std::stop_token stop) {
  std::optional<PLDATransform> plda;
  // PLDA is optional here: without the rho model, extraction runs with no projection.
  if (models.pldaRhoModel) plda.emplace(models.pldaRhoModel, models.pldaPsi);
  const auto extractor = makeExtractor(models, std::move(plda), config);
  const auto started = Clock::now();
  auto embeddings = extractor.extractEmbeddings(source, stream, stop);
  return {std::move(embeddings), secondsSince(started)};
}

}  // namespace

// Span requests run one at a time here and share the extractor made by the first.
class OfflineDiarizerManager::OfflineSpanEmbedder {
 public:
  OfflineSpanEmbedder(std::shared_ptr<const OfflineDiarizerModels> models, OfflineDiarizerConfig config)
      : models_(std::move(models)), config_(std::move(config)) {}

  std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                             const std::vector<OfflineEmbeddingExtractor::Span>& spans,
                                             std::stop_token stop) {
    // The lock serialises calls, so the lazy creation below happens once and two calls never use
    // the extractor at the same time.
    std::scoped_lock lock(mutex_);
    // Plain embedding-model outputs: no PLDA projection.
    if (!extractor_) extractor_.emplace(makeExtractor(*models_, std::nullopt, config_));
    return extractor_->embedSpans(audioSource, spans, std::move(stop));
  }

 private:
  // Constant after construction.
  const std::shared_ptr<const OfflineDiarizerModels> models_;
  const OfflineDiarizerConfig config_;

  std::mutex mutex_;
  std::optional<OfflineEmbeddingExtractor> extractor_;  // guarded by mutex_
};

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

OfflineDiarizerManager::~OfflineDiarizerManager() = default;

// Replaces any earlier models and span embedder. A stage that already copied models_ keeps the old
// set until it finishes.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::make_shared<const OfflineDiarizerModels>(std::move(models));
  // A new span embedder is built alongside the models, so its lazily made extractor uses this set.
  spanEmbedder_ = std::make_shared<OfflineSpanEmbedder>(models_, config_);
  logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<platform::MLModelConfiguration>& configuration,
                                           bool forceRedownload, std::stop_token stop) {
  // Models already loaded are reused unless a redownload is forced.
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  const fs::path folder = ModelCache::folderPath(directory.value_or(OfflineDiarizerModels::defaultModelsDirectory()));
  // A forced reload purges the cached set first. A failed purge is only logged and loading still
  // goes ahead, but a cancellation propagates.
  if (forceRedownload) {
    try {
      purgeDiarizerRepo(folder, stop);
    } catch (...) {
      if (RetryPolicy::isCancellation(std::current_exception())) throw;
      logger_.warning("Failed to purge diarizer cache during forced reload: " + describe(std::current_exception()));
    }
  }

  std::exception_ptr firstError;
  try {
    // adoptModels installs and prewarms the models; on success the function ends here.
    adoptModels(loadModels(folder, configuration, stop));
    logger_.info("Offline diarizer models loaded from " + folder.string());
    return;
  } catch (...) {
    firstError = std::current_exception();
  }
  // A cancellation is rethrown untouched, with no logging and no retry.
  if (RetryPolicy::isCancellation(firstError)) std::rethrow_exception(firstError);
  logger_.error("Initial offline diarizer model load failed: " + describe(firstError));
  // Downloading the same files again would bring back what this build cannot run.
  if (preservesModelCache(firstError)) std::rethrow_exception(firstError);

  logger_.info("Attempting fallback download and compilation");
  try {
    // The fallback purges the cached set before loading once more.
    purgeDiarizerRepo(folder, stop);
  } catch (...) {
    if (RetryPolicy::isCancellation(std::current_exception())) throw;
    logger_.warning("Failed to remove cached diarizer repo before fallback: " + describe(std::current_exception()));
  }
  try {
    adoptModels(loadModels(folder, configuration, stop));
  } catch (...) {
    // A second failure is final: it is logged unless it is a cancellation, then rethrown as it is.
    const auto secondError = std::current_exception();
    if (!RetryPolicy::isCancellation(secondError)) {
      logger_.error("Fallback offline diarizer model load failed: " + describe(secondError));
    }
    throw;
  }
  // models_ has been set by adoptModels at this point, so reading its compilation time here is
  // valid.
  logger_.info(fmt::format("Fallback download + compile completed in {:.2f}s at {}", models_->compilationDuration,
                           folder.string()));
}

OfflineDiarizerModels OfflineDiarizerManager::loadModels(
    const fs::path& folder, const std::optional<platform::MLModelConfiguration>& configuration,
    std::stop_token stop) const {
  return OfflineDiarizerModels::load(folder, configuration, {}, std::move(stop));
}

void OfflineDiarizerManager::adoptModels(OfflineDiarizerModels models) {
  initialize(std::move(models));
  // Prewarming runs after initialize, so it works on the newly installed models.
  prewarmModelsIfNeeded(*models_);
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& at, std::stop_token stop) {
  ModelCache::removeDownloadedSet(at / kDiarizerRepoFolder, std::move(stop));
}

// Each prewarm is timed and attempted on its own. A failure is logged at debug level and stops
// neither the other prewarm nor the load.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  auto started = Clock::now();
  try {
    prewarmSegmentationModel(*models.segmentationModel);
    logger_.debug(fmt::format("Segmentation model prewarmed in {:.3f}s", secondsSince(started)));
  } catch (...) {
    logger_.debug("Segmentation prewarm skipped: " + describe(std::current_exception()));
  }
  started = Clock::now();
  try {
    prewarmEmbeddingStack(models);
    logger_.debug(fmt::format("Embedding stack prewarmed in {:.3f}s", secondsSince(started)));
  } catch (...) {
    logger_.debug("Embedding prewarm skipped: " + describe(std::current_exception()));
  }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const platform::MLModel& model) const {
  // The input is shaped 1 × 1 × samplesPerWindow, one window of the size later calls use; the
  // prediction's output is discarded.
  const auto samples = config_.samplesPerWindow();
  auto audio = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, 1, samples},
                                                        platform::MLMultiArrayDataType::float32);
  const ZeroCopyDiarizerFeatureProvider features({{"audio", std::make_shared<const platform::MLFeatureValue>(audio)}});
  model.prediction(features);
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
  // Unlike the embedding worker, this requires the PLDA model. Without it the throw is caught in
  // prewarmModelsIfNeeded, and the embedding prewarm is skipped.
  const auto extractor = makeExtractor(models, makePLDATransform(models), config_);
  SegmentationOutput oneWindow;
  // A synthetic segmentation of one chunk with one frame and one speaker at full weight.
  oneWindow.logProbs = {{{0.0f}}};
  oneWindow.speakerWeights = {{{1.0f}}};
  oneWindow.numChunks = 1;
  oneWindow.numFrames = 1;
  oneWindow.numSpeakers = 1;
  oneWindow.chunkOffsets = {0.0};
  // The single frame spans the whole window, and the 1 ms floor keeps the frame duration positive
  // even for a zero window length.
  oneWindow.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
  // The audio is one window of silence: samplesPerWindow zeros.
  extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(config_.samplesPerWindow()), 0.0f),
                              oneWindow);
}

// Ceiling division with at least one chunk. For example, 100000 samples at a 32000 step give 3 + 1
// = 4, and 0 samples give 1. Steps below 1 are raised to 1 first, so the division never divides by
// zero.
std::int64_t OfflineDiarizerManager::estimatedChunkCount(std::int64_t sampleCount, std::int64_t samplesPerStep) {
  const std::int64_t step = std::max<std::int64_t>(1, samplesPerStep);
  const std::int64_t samples = std::max<std::int64_t>(0, sampleCount);
  return std::max<std::int64_t>(1, samples / step + (samples % step != 0 ? 1 : 0));
}

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio,
                                                    const OfflineProgressCallback& progressCallback,
                                                    std::stop_token stop) {
  return prepare(std::make_shared<const ArrayAudioSampleSource>(std::move(audio)), 0, progressCallback,
                 std::move(stop));
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds,
                                                    const OfflineProgressCallback& progressCallback,
                                                    std::stop_token stop) {
  // Validation comes before any model work, so a bad configuration fails before anything loads.
  config_.validate();
  // Models load lazily, on first use.
  if (!models_) prepareModels(std::nullopt, std::nullopt, false, stop);
  // The local copy pins these models for the whole run, even if models_ is replaced in the
  // meantime.
  const auto models = models_;
  if (!models || !models->segmentationModel || !models->fbankModel || !models->embeddingModel) {
    throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  }
  const auto started = Clock::now();
  const std::int64_t estimate = estimatedChunkCount(audioSource->sampleCount(), config_.samplesPerStep());
  // The sender goes to the segmentation task. The receiver is shared so that the embedding task's
  // catch can close it.
  auto [sender, receiver] = ChunkStream::make();
  auto stream = std::make_shared<ChunkStream::Receiver>(std::move(receiver));

  std::optional<SegmentationResult> segmentation;
  std::optional<EmbeddingsResult> embeddings;
  {
    platform::TaskGroup group(stop);
    try {
      // The sender is captured by value, so the worker holds its own handle to the stream.
      group.add([&, sender](std::stop_token token) {
        segmentation = runSegmentationWorker(*audioSource, *models, config_, progressCallback, estimate, sender, token);
      });
      group.add([&](std::stop_token token) {
        try {
          embeddings = runEmbeddingWorker(*models, config_, *audioSource, *stream, token);
        } catch (...) {
          // The segmentation need not deliver any more windows.
          stream->close();
          throw;
        }
      });
      while (group.next()) {
      }
    } catch (...) {
      // Failing the sender ends the stream for any side still waiting on it before the error
      // leaves this scope.
      sender.fail(std::current_exception());
      throw;
    }
  }
  // Both optionals are set only when both workers returned normally; anything else is reported as
  // processingFailed.
  if (!segmentation || !embeddings) {
    throw OfflineDiarizationError::processingFailed("Offline preparation workers ended without complete results");
  }
  logger_.debug(fmt::format("Segmentation completed in {}s (async)", segmentation->seconds));
  logger_.debug(fmt::format("Embedding extraction produced {} vectors in {}s (async)",
                            embeddings->embeddings.size(), embeddings->seconds));

  PreparedDiarization prepared;
  prepared.audioSource = std::move(audioSource);
  prepared.segmentation = std::move(segmentation->output);
  prepared.timedEmbeddings = std::move(embeddings->embeddings);
  prepared.audioLoadingSeconds = audioLoadingSeconds;
  prepared.segmentationSeconds = segmentation->seconds;
  prepared.embeddingExtractionSeconds = embeddings->seconds;
  // This is the wall time of the whole concurrent stage, which can be less than segmentation plus
  // embedding time.
  prepared.prepareWallSeconds = secondsSince(started);
  return prepared;
}

DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
  namespace steps = detail::OfflineClustering;
  // Copied once, so one set of models serves the whole clustering.
  const auto models = models_;
  if (!models) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  const auto started = Clock::now();
  const PLDATransform plda = makePLDATransform(*models);
  const auto& timedEmbeddings = prepared.timedEmbeddings;
  // No timed embeddings means no speaker was found; this is reported before any clustering starts.
  if (timedEmbeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

  const ClusteringInput input = clusteringInput(timedEmbeddings);
  const auto clusteringStarted = Clock::now();
  logger_.debug(fmt::format("Clustering will use {}/{} embeddings (NaN filtered)", input.trainingEmbeddings.size(),
                            timedEmbeddings.size()));
  // AHC on the training embeddings gives the starting labels, which VBx then refines on the PLDA
  // features.
  const auto initial = initialClusters(input.trainingEmbeddings, config_.clustering.threshold);
  const VBxOutput clustering = refineClusters(input, initial, config_, plda);
  Rows centroids = steps::computeCentroids(input.trainingEmbeddings, clustering, initial).centroids;
  // timedEmbeddings is not empty here, so the fallback gives one centroid: the mean of every
  // embedding, non-finite ones included.
  if (centroids.empty()) centroids = steps::computeFallbackCentroids(input.embeddingFeatures);
  const auto assignments =
      assignToCentroids(input, centroids, clustering, config_.clustering.constrainedAssignment);
  // The centroid count is the valid assignment range; entries outside it stay at -2.
  const auto chunkAssignments = steps::buildChunkAssignments(prepared.segmentation, timedEmbeddings, assignments,
                                                             static_cast<std::int64_t>(centroids.size()));
  const double clusteringSeconds = secondsSince(clusteringStarted);
  logger_.debug(fmt::format("Clustering completed in {}s with {} centroids (assignment histogram: {})",
                            shortestDouble(clusteringSeconds), centroids.size(), assignmentHistogram(assignments)));

  const OfflineReconstruction reconstruction{config_};
  // The zero-vote embedder gets the final centroids, the same ones reconstruction receives.
  auto segments = reconstruction.buildSegments(prepared.segmentation, chunkAssignments, centroids,
                                               zeroVoteEmbedder(prepared, *models, plda, config_, centroids));
  auto speakerDatabase = reconstruction.buildSpeakerDatabase(segments);
  // The export runs after reconstruction, and a write failure throws out of cluster with no result
  // returned.
  if (const auto& path = config_.export_.embeddingsPath) {
    steps::exportEmbeddings(timedEmbeddings, assignments, *path, logger_);
  }

  DiarizationResult result;
  result.segments = std::move(segments);
  result.speakerDatabase = std::move(speakerDatabase);
  if (config_.exposeChunkEmbeddings) {
    result.chunkEmbeddings = steps::buildPublicChunkEmbeddings(timedEmbeddings, assignments);
  }
  // The stage time runs from the start of cluster, so it includes the PLDA setup that
  // clusteringSeconds leaves out.
  result.timings = clusteringTimings(prepared, models->compilationDuration, clusteringSeconds, secondsSince(started));
  return result;
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio,
                                                  const OfflineProgressCallback& progressCallback,
                                                  std::stop_token stop) {
  return cluster(prepare(std::move(audio), progressCallback, std::move(stop)));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds,
                                                  const OfflineProgressCallback& progressCallback,
                                                  std::stop_token stop) {
  return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback, std::move(stop)));
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& url, const OfflineProgressCallback& progressCallback,
                                                  std::stop_token stop) {
  // The audio is opened at the configuration's sample rate.
  auto [source, loadDuration] = AudioSourceFactory().makeDiskBackedSource(url, config_.segmentation.sampleRate);
  // Shared, so the prepared result can keep the source alive.
  const auto shared = std::make_shared<const DiskBackedAudioSampleSource>(std::move(source));
  // The converted copy goes on every path; the mapping stays readable until the last copy goes.
  struct Cleanup {
    const DiskBackedAudioSampleSource& source;
    ~Cleanup() { source.cleanup(); }
  } cleanup{*shared};
  return process(shared, loadDuration, progressCallback, std::move(stop));
}

std::vector<std::vector<float>> OfflineDiarizerManager::embedSpans(
    const AudioSampleSource& audioSource, const std::vector<OfflineEmbeddingExtractor::Span>& spans,
    std::stop_token stop) {
  // These are the same entry checks as in prepare: validate, then load models on first use.
  config_.validate();
  if (!models_) prepareModels(std::nullopt, std::nullopt, false, stop);
  // Copied locally, so a concurrent initialize cannot release the embedder during this call.
  const auto spanEmbedder = spanEmbedder_;
  if (!spanEmbedder) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  return spanEmbedder->embedSpans(audioSource, spans, std::move(stop));
}

}  // namespace tesselaudio
