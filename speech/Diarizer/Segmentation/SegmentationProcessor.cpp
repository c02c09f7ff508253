/*
 * Runs a segmentation model on one chunk of audio and turns its per-frame powerset class scores
 * into per-frame activity for three local speakers. getSegments copies the chunk into an aligned
 * [1, 1, chunkSize] input, runs the model, reads its "segments" output into one batch of frames of
 * scores, and converts them. Conversion picks each frame's best class and writes that class's
 * speaker row from kPowerset. The optimized path stages rows in an aligned buffer from
 * memoryOptimizer_ and falls back to plain vectors when that buffer can't be had; both paths check
 * the score shape first.
 */
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/ml/MLFeatureValue.h"
#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Shared/ANEMemoryError.h"
#include "speech/Shared/MLModelExtensions.h"
#include "speech/Shared/ModelOutputReads.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace tesselaudio {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

constexpr std::size_t kLocalSpeakers = 3;
// The number of rows in kPowerset: no speaker, each single speaker, and each pair of speakers.
constexpr std::size_t kClasses = 7;

// The local speakers of each powerset class.
constexpr std::array<std::array<float, kLocalSpeakers>, kClasses> kPowerset{{
    {0, 0, 0},
    {1, 0, 0},
    {0, 1, 0},
    {0, 0, 1},
    {1, 1, 0},
    {1, 0, 1},
    {0, 1, 1},
}};

// The failure passed to the shared output readers, so their errors come out as
// DiarizerError::processingFailed.
constexpr OutputFailure kFail = outputFailure<&DiarizerError::processingFailed>;

// The class of the best score (the lowest on ties, NaN below every number); nothing for a frame
// without scores. Throws processingFailed for a frame whose scores hold no number.
std::optional<std::size_t> bestClass(const std::vector<float>& frame) {
  // An empty frame gives no class, so callers leave its activity row unwritten rather than
  // indexing kPowerset.
  if (frame.empty()) return std::nullopt;
  return checkedArgmax(frame.data(), frame.size(), "segments", kFail);
}

// Throws processingFailed unless the scores fit the powerset; returns the frame count.
std::size_t checkScores(const SegmentationProcessor::Scores& scores) {
  if (scores.empty()) throw DiarizerError::processingFailed("Segmentation scores hold no batch");
  // The frame count comes from the first batch and every other batch must match it, so the
  // activity can be built as a rectangular grid.
  const std::size_t frames = scores.front().size();
  for (const auto& batch : scores) {
    if (batch.size() != frames) {
      throw DiarizerError::processingFailed("Segmentation batches differ in frame count");
    }
    for (const auto& frame : batch) {
      // Fewer than 7 scores is accepted because the argmax then only reaches the first rows of
      // kPowerset; more would index past the table.
      if (frame.size() > kClasses) {
        throw DiarizerError::processingFailed("Segmentation frame has " +
                                              std::to_string(frame.size()) +
                                              " class scores, at most 7 are known");
      }
    }
  }
  return frames;
}

// Reads "segments" as one batch of frames of class scores.
SegmentationProcessor::Scores readScores(const MLMultiArray& array) {
  // [1, frames, classes] with axes of 1 dropped, read through the strides: no frame, no class or
  // values on the batch axis are refused before a stride is used.
  const OutputAxes axes = checkOutputShape(array, "segments", kFloatOutputTypes, OutputRead::strided, {1, 1, 1}, kFail);
  const std::int64_t frames = axes.shape[1];
  const std::int64_t classes = axes.shape[2];
  // Class indices from the argmax index kPowerset directly, so any class beyond its 7 rows is
  // refused here.
  if (classes > static_cast<std::int64_t>(kClasses)) {
    throw DiarizerError::processingFailed("Segmentation output has " + std::to_string(classes) +
                                          " classes, at most 7 are known");
  }
  std::vector<std::vector<float>> batch(static_cast<std::size_t>(frames),
                                        std::vector<float>(static_cast<std::size_t>(classes)));
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t c = 0; c < classes; ++c) {
      // Each score is read through the output's own strides; for example, with a frame stride of 8
      // and a class stride of 1, frame 2 class 3 comes from offset 19.
      batch[static_cast<std::size_t>(f)][static_cast<std::size_t>(c)] =
          floatAtOffset(array, f * axes.strides[1] + c * axes.strides[2]);
    }
  }
  // The output holds a single batch, so the scores are one outer element.
  return {std::move(batch)};
}

}  // namespace

SegmentationProcessor::SegmentationProcessor() : logger_("Segmentation") {}

SegmentationProcessor::Output SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, const platform::MLModel& segmentationModel,
    std::int64_t chunkSize) {
  auto input = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
  // The copy is clamped to chunkSize, and to 0 when chunkSize is negative: 1000 samples into a
  // 160000 chunk copies 1000, and 200000 samples copies 160000.
  const std::size_t copied =
      std::min(audioChunk.size(), static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0)));
  memoryOptimizer_.optimizedCopy(audioChunk.first(copied), *input, 0, true);

  const ZeroCopyDiarizerFeatureProvider features(
      {{"audio", std::make_shared<const platform::MLFeatureValue>(input)}});
  auto outputs = compatPrediction(segmentationModel, features, {}, {});

  const auto segments = optionalOutputArray(*outputs, "segments");
  if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  const Scores scores = readScores(*segments);
  // readScores has already copied the scores into vectors; the model outputs are moved into the
  // result alongside the activity.
  return {powersetConversionOptimized(scores), std::move(outputs)};
}

SegmentationProcessor::Activity SegmentationProcessor::powersetConversionOptimized(
    const Scores& scores) const {
  // The shape is checked before any buffer is allocated, so bad scores fail the same way on both
  // paths.
  const std::size_t frames = checkScores(scores);
  const std::size_t batches = scores.size();
  std::shared_ptr<MLMultiArray> buffer;
  try {
    // The buffer is [batches, frames, 3].
    buffer = memoryOptimizer_.createAlignedArray(
        {static_cast<std::int64_t>(batches), static_cast<std::int64_t>(frames),
         static_cast<std::int64_t>(kLocalSpeakers)},
        MLMultiArrayDataType::float32);
  } catch (const ANEMemoryUtils::ANEMemoryError& error) {
    logger_.warning(std::string("Aligned powerset buffer unavailable, converting on lists: ") +
                    error.description());
    return powersetConversionFallback(scores);
  }
  // Padded strides: frames are 16 floats apart, batches stride(0) apart.
  auto* data = static_cast<float*>(buffer->dataPointer());
  // The strides are read from the buffer instead of assuming rows of three floats, because its
  // rows are padded.
  const std::int64_t batchStride = buffer->strides()[0];
  const std::int64_t frameStride = buffer->strides()[1];
  for (std::size_t b = 0; b < batches; ++b) {
    for (std::size_t f = 0; f < frames; ++f) {
      const auto best = bestClass(scores[b][f]);
      // A frame without scores gets no row written.
      if (!best) continue;
      float* out = data + static_cast<std::int64_t>(b) * batchStride +
                   static_cast<std::int64_t>(f) * frameStride;
      std::copy(kPowerset[*best].begin(), kPowerset[*best].end(), out);
    }
  }
  // A second pass copies the three speaker values of each row into vectors, leaving the padding
  // behind.
  Activity activity(batches, std::vector<std::vector<float>>(frames));
  for (std::size_t b = 0; b < batches; ++b) {
    for (std::size_t f = 0; f < frames; ++f) {
      const float* row = data + static_cast<std::int64_t>(b) * batchStride +
                         static_cast<std::int64_t>(f) * frameStride;
      activity[b][f].assign(row, row + kLocalSpeakers);
    }
  }
  return activity;
}

SegmentationProcessor::Activity SegmentationProcessor::powersetConversionFallback(
    const Scores& scores) const {
  const std::size_t frames = checkScores(scores);
  // Rows start at zero, so a frame without scores stays silent here.
  Activity activity(scores.size(), std::vector<std::vector<float>>(
                                       frames, std::vector<float>(kLocalSpeakers, 0.0f)));
  for (std::size_t b = 0; b < scores.size(); ++b) {
    for (std::size_t f = 0; f < frames; ++f) {
      if (const auto best = bestClass(scores[b][f])) {
        activity[b][f].assign(kPowerset[*best].begin(), kPowerset[*best].end());
      }
    }
  }
  return activity;
}

}  // namespace tesselaudio
