/*
 * Builds the offline diarization settings, checks them and derives sample counts from them.
 * validate() runs four groups of checks in a fixed order: clustering, windowing, batch sizes, then
 * durations and thresholds. It throws at the first failure, so a configuration with several bad
 * values reports only the earliest. samplesPerWindow and samplesPerStep turn the window's seconds
 * into sample counts through a saturating truncation. The two withSpeakers overloads return copies
 * in which an exact speaker count and min/max bounds are never set together.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/text/DoubleText.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace tesselaudio {
namespace {

using platform::text::shortestDouble;
using platform::text::shortestFloat;

// 2^63 as a double: the first value past the signed 64-bit range.
constexpr double kInt64Limit = 9223372036854775808.0;

// `value` truncated toward zero, saturated at the 64-bit limits; 0 for not-a-number.
std::int64_t truncatedToInt64(double value) {
  // Not-a-number compares false with both limits below, so it needs its own branch; casting NaN to
  // an integer is undefined behaviour.
  if (std::isnan(value)) return 0;
  // The cast is defined only for values inside the range, so both ends saturate first. For
  // example, 1e19 gives the int64 maximum, and -2^63 itself lands on the minimum, which is exact
  // anyway.
  if (value >= kInt64Limit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kInt64Limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Far beyond any use (VBx settles within tens), and small enough to size its history up front.
constexpr std::int64_t kMostVBxIterations = 10000;

// Marked noreturn so each validator can call it from a bare if, with no else branch or return
// after it.
[[noreturn]] void refuse(const std::string& message) {
  throw OfflineDiarizationError::invalidConfiguration(message);
}

void validateClustering(const OfflineDiarizerConfig::Clustering& clustering) {
  // Written as a negated range test so that NaN, which fails every comparison, is refused as well.
  // For example, 0 and 2.5 fail and 2 passes; the same pattern guards every check below.
  if (!(clustering.threshold > 0 && clustering.threshold <= 2)) {
    refuse("clustering.threshold must be within (0, 2], got " + shortestDouble(clustering.threshold));
  }
  // Both warm-start factors share one check, and its message shows both values whichever one
  // failed.
  if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
    refuse("clustering warm-start Fa/Fb must be positive (Fa=" + shortestDouble(clustering.warmStartFa) +
           ", Fb=" + shortestDouble(clustering.warmStartFb) + ")");
  }
}

void validateWindowing(const OfflineDiarizerConfig::Segmentation& segmentation) {
  if (!(segmentation.windowDurationSeconds > 0)) {
    refuse("segmentation.windowDurationSeconds must be positive, got " +
           shortestDouble(segmentation.windowDurationSeconds));
  }
  if (!(segmentation.sampleRate >= 1)) refuse("sampleRate must be positive");
  // A ratio of 1 makes windows abut with no overlap; a ratio above 1 would make the hop longer
  // than the window and leave gaps.
  if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1)) {
    refuse("segmentation.stepRatio must be within (0, 1], got " + shortestDouble(segmentation.stepRatio));
  }
  // A window of no samples, or of more than a 64-bit count, would leave the pipeline no sound
  // window length to cut the recording by.
  const double samples = segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
  // Worked example: 10 s at 16000 Hz gives 160000 samples and passes, while 0.00005 s at 16000 Hz
  // gives 0.8 and is refused. An infinite or NaN product fails isfinite, and the upper bound keeps
  // samplesPerWindow from saturating.
  if (!(std::isfinite(samples) && samples >= 1 && samples < kInt64Limit)) {
    refuse("segmentation window must hold at least one sample, got " + shortestDouble(samples));
  }
}

void validateBatches(const OfflineDiarizerConfig& config) {
  const auto batch = config.segmentation.batchSize;
  // Batch sizes throw invalidBatchSize rather than invalidConfiguration, so callers can tell batch
  // errors apart from other settings.
  if (!(batch >= 1 && batch <= 32)) {
    throw OfflineDiarizationError::invalidBatchSize(
        "segmentation.batchSize must be within 1...32 (the segmentation model's batch range), got " +
        std::to_string(batch));
  }
  // The embedding batch gets two checks with separate messages, the lower bound first and then the
  // PLDA limit.
  if (!(config.embedding.batchSize >= 1)) {
    throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
  }
  if (!(config.embedding.batchSize <= 32)) {
    throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  }
}

void validateDurationsAndThresholds(const OfflineDiarizerConfig& config) {
  if (!(config.vbx.maxIterations >= 1)) {
    refuse("maxVBxIterations must be > 0, got " + std::to_string(config.vbx.maxIterations));
  }
  // VBx sizes its history by this count before it starts.
  if (!(config.vbx.maxIterations <= kMostVBxIterations)) {
    refuse("maxVBxIterations must be <= " + std::to_string(kMostVBxIterations) + ", got " +
           std::to_string(config.vbx.maxIterations));
  }
  if (!(config.vbx.convergenceTolerance > 0)) refuse("convergenceTolerance must be positive");
  if (!(config.embedding.minSegmentDurationSeconds >= 0)) refuse("embedding.minSegmentDuration must be >= 0");
  if (!(config.postProcessing.minGapDurationSeconds >= 0)) refuse("minGapDuration must be >= 0");
  if (!(config.zeroVoteReembed.minDurationSeconds >= 0)) {
    refuse("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
           shortestDouble(config.zeroVoteReembed.minDurationSeconds));
  }
  if (!(config.segmentation.minDurationOn >= 0)) refuse("segmentation.minDurationOn must be >= 0");
  if (!(config.segmentation.minDurationOff >= 0)) refuse("segmentation.minDurationOff must be >= 0");
  // Read as float to match the fields, so their messages use the float formatter.
  const float onset = config.segmentation.speechOnsetThreshold;
  const float offset = config.segmentation.speechOffsetThreshold;
  if (!(onset >= 0 && onset <= 1)) {
    refuse("speechOnsetThreshold must be within [0, 1], got " + shortestFloat(onset));
  }
  // The offset is checked after the onset, which is by then known to lie in [0, 1]. For example,
  // onset 0.5 allows an offset from 0 to 0.5, and 0.6 is refused.
  if (!(offset >= 0 && offset <= onset)) {
    refuse("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + shortestFloat(offset));
  }
}

}  // namespace

// Each group is taken by value and moved in; nothing is validated until validate() is called.
OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed,
                                             Export export_, bool exposeChunkEmbeddings)
    : segmentation(std::move(segmentation)),
      embedding(std::move(embedding)),
      clustering(std::move(clustering)),
      vbx(std::move(vbx)),
      postProcessing(std::move(postProcessing)),
      zeroVoteReembed(std::move(zeroVoteReembed)),
      export_(std::move(export_)),
      exposeChunkEmbeddings(exposeChunkEmbeddings) {}

// Aggregate initialisation follows each group's member order, so reordering a group's fields would
// shift values here without any compile error.
OfflineDiarizerConfig::OfflineDiarizerConfig(const Flat& flat)
    : segmentation{flat.windowDuration,
                   flat.sampleRate,
                   flat.segmentationMinDurationOn,
                   flat.segmentationMinDurationOff,
                   flat.segmentationStepRatio,
                   flat.speechOnsetThreshold,
                   flat.speechOffsetThreshold,
                   Segmentation::community().batchSize},
      embedding{flat.embeddingBatchSize, flat.embeddingExcludeOverlap, flat.minSegmentDuration,
                flat.embeddingSkipStrategy},
      clustering{flat.clusteringThreshold, flat.Fa, flat.Fb, std::nullopt, std::nullopt, std::nullopt, true},
      vbx{flat.maxVBxIterations, flat.convergenceTolerance},
      postProcessing{flat.minGapDuration, flat.exclusiveSegments},
      zeroVoteReembed(ZeroVoteReembed::disabled()),
      export_{flat.embeddingExportPath},
      exposeChunkEmbeddings(false) {}

// Example: 10 s × 16000 gives 160000. The product is formed in double, so a fractional result such
// as 160000.9 truncates to 160000.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  return truncatedToInt64(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

// Example: 160000 × 0.2 gives a hop of 32000 samples. A tiny window or ratio that truncates to 0
// is raised to 1, so the hop is never zero.
std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
  const auto step = truncatedToInt64(static_cast<double>(samplesPerWindow()) * segmentation.stepRatio);
  return step < 1 ? 1 : step;
}

// The order only decides which error surfaces: the first failing group throws, and later groups
// are not checked.
void OfflineDiarizerConfig::validate() const {
  validateClustering(clustering);
  validateWindowing(segmentation);
  validateBatches(*this);
  validateDurationsAndThresholds(*this);
}

// Clears any exact count set earlier, so the copy carries bounds only.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
  auto copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers = std::nullopt;
  return copy;
}

// The mirror of the bounds overload: min and max are cleared, so only the exact count remains.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
  auto copy = *this;
  copy.clustering.minSpeakers = std::nullopt;
  copy.clustering.maxSpeakers = std::nullopt;
  copy.clustering.numSpeakers = exactly;
  return copy;
}

}  // namespace tesselaudio
