/*
 * Computes one speaker embedding per activity mask over a single audio window by running the
 * embedding model once per mask. The waveform is written once into an aligned 3 × 160000 array,
 * with a short clip repeated until it fills row 0. The feature provider is built once over that
 * array and a mask array. Before each prediction, the current mask is cut to the frames real audio
 * covers, tiled with repeatPrefix, and written into row 0 of the mask array. Masks whose total
 * activity is below the threshold get an all-zero embedding without a prediction.
 */
#include "speech/Diarizer/Extraction/EmbeddingExtractor.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>

#include "platform/ml/MLFeatureValue.h"
#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Shared/MLModelExtensions.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace tesselaudio {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

constexpr std::int64_t kWindowSamples = 160000;
constexpr std::int64_t kWaveformRows = 3;

// Repeats the first `filled` values of `row` until `length` are filled, doubling the copied
// prefix each time, so the row reads the prefix, the prefix again, ... with the last copy cut.
void repeatPrefix(float* row, std::int64_t filled, std::int64_t length) {
  // With nothing filled, n would be zero and the loop would never end. Example: filled 3, length
  // 10 copies 3 values (to 6), then 4 (to 10), giving abcabcabca.
  if (filled < 1) return;
  while (filled < length) {
    const std::int64_t n = std::min(length - filled, filled);
    std::memcpy(row + filled, row, static_cast<std::size_t>(n) * sizeof(float));
    filled += n;
  }
}

// The mask frames that real audio covers, rounded to the nearest frame with halves upwards.
std::int64_t coveredFrames(std::int64_t maskFrames, std::int64_t samples) {
  if (samples >= kWindowSamples) return maskFrames;
  // Adds half a window before dividing, to round. Example: 589 mask frames and 80000 samples give
  // (47120000 + 80000) / 160000 = 295 frames.
  return std::min(maskFrames, (maskFrames * samples + kWindowSamples / 2) / kWindowSamples);
}

void checkMaskLengths(const std::vector<std::vector<float>>& masks) {
  // front() needs at least one mask; getEmbeddings returns early on an empty list before calling
  // this.
  const std::size_t frames = masks.front().size();
  for (std::size_t i = 1; i < masks.size(); ++i) {
    if (masks[i].size() != frames) {
      throw DiarizerError::processingFailed(
          "Embedding mask " + std::to_string(i) + " has " + std::to_string(masks[i].size()) +
          " frames where the first has " + std::to_string(frames));
    }
  }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<const platform::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
  // The non-null check is an assert, so it holds only in builds that keep asserts.
  assert(wespeakerModel_);
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold) {
  if (masks.empty()) return {};
  checkMaskLengths(masks);
  const auto maskFrames = static_cast<std::int64_t>(masks.front().size());

  // Both arrays are created anew on every call; the mask width follows the first mask's length.
  auto waveform = memoryOptimizer_.createAlignedArray({kWaveformRows, kWindowSamples},
                                                      MLMultiArrayDataType::float32);
  auto maskInput =
      memoryOptimizer_.createAlignedArray({kWaveformRows, maskFrames}, MLMultiArrayDataType::float32);
  fillWaveformBuffer(audio, *waveform);
  // Computed once from the whole clip length, so every mask is cut at the same frame.
  const std::int64_t covered = coveredFrames(maskFrames, static_cast<std::int64_t>(audio.size()));

  const ZeroCopyDiarizerFeatureProvider features(
      {{"waveform", std::make_shared<const platform::MLFeatureValue>(waveform)},
       {"mask", std::make_shared<const platform::MLFeatureValue>(maskInput)}});
  // Row 0 of an aligned array is contiguous whatever the padding of its rows.
  float* maskRow = static_cast<float*>(maskInput->dataPointer());

  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(masks.size());
  for (const auto& mask : masks) {
    // A mask's activity is the plain sum of its frame values. Example: a threshold of 1.0 and a
    // sum of 0.5 give a zero embedding; a sum equal to the threshold still runs the model.
    const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
    if (minActivityThreshold > activity) {
      embeddings.emplace_back(kEmbeddingSize, 0.0f);
      continue;
    }
    // Clearing first matters when covered is 0, as for empty audio: repeatPrefix then copies
    // nothing, and the row stays zero rather than holding the previous mask.
    std::fill(maskRow, maskRow + maskFrames, 0.0f);
    std::copy_n(mask.begin(), covered, maskRow);
    repeatPrefix(maskRow, covered, maskFrames);
    auto outputs = compatPrediction(*wespeakerModel_, features, {}, {});
    // Embeddings stay in mask order, including the zero ones, so index i answers mask i.
    embeddings.push_back(extractEmbeddingOptimized(*outputs));
  }
  return embeddings;
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio,
                                            MLMultiArray& waveform) const {
  const std::size_t capacity = static_cast<std::size_t>(kWaveformRows * kWindowSamples);
  // Audio past the three rows' capacity is dropped.
  memoryOptimizer_.optimizedCopy(audio.first(std::min(audio.size(), capacity)), waveform, 0, false);
  // Only audio shorter than one row is repeated, and only within row 0. Empty audio leaves the row
  // as the copy left it, because repeatPrefix does nothing from 0.
  if (static_cast<std::int64_t>(audio.size()) < kWindowSamples) {
    repeatPrefix(static_cast<float*>(waveform.dataPointer()),
                 static_cast<std::int64_t>(audio.size()), kWindowSamples);
  }
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(
    const platform::MLFeatureProvider& outputs) const {
  // Starts at zero, so a missing or non-array output yields a zero embedding rather than an error.
  std::vector<float> embedding(kEmbeddingSize, 0.0f);
  const auto value = outputs.featureValue("embedding");
  if (!value || !value->multiArrayValue()) return embedding;
  const MLMultiArray& array = *value->multiArrayValue();
  // The view reads a whole embedding: only an output that holds one may lend its memory.
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous() && array.count() >= kEmbeddingSize) {
    try {
      const auto view = memoryOptimizer_.createZeroCopyView(array, {kEmbeddingSize}, 0);
      const auto* data = static_cast<const float*>(view->dataPointer());
      std::copy_n(data, kEmbeddingSize, embedding.begin());
      return embedding;
    } catch (const platform::Error& error) {
      // A failed view is not fatal: it is logged at debug level, and the element loop below does
      // the read.
      logger_.debug(std::string("Reading embedding by element: ") + error.description());
    }
  }
  // A short output fills what it has; the rest stays zero.
  const std::int64_t n = std::min<std::int64_t>(array.count(), kEmbeddingSize);
  // Reads through the array's subscript one element at a time, converting each to float.
  for (std::int64_t i = 0; i < n; ++i) embedding[static_cast<std::size_t>(i)] = array[i].floatValue();
  return embedding;
}

}  // namespace tesselaudio
