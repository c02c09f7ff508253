/*
 * Turns fixed-length float embeddings into PLDA feature rows ("rho") by running a model, and
 * scores two such rows by cosine similarity. transform checks every embedding's length, runs a
 * zero-filled one-row warmup prediction, then cuts the input into batches of at most maxBatchSize
 * for transformBatch. transformBatch copies the rows into an aligned float32 array, predicts,
 * checks the shape of the "rho" output and reads it back as doubles. The stop token is checked
 * after warmup and between batches, and is also passed into each prediction.
 */
#include "speech/Diarizer/Offline/Clustering/PLDATransform.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Error.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Shared/MLModelExtensions.h"
#include "speech/Shared/ModelOutputReads.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Wraps the array as the model's only input, named "embeddings", and returns compatPrediction's
// provider; the stop token is handed on.
std::unique_ptr<platform::MLFeatureProvider> predict(const platform::MLModel& model,
                                                     const std::shared_ptr<MLMultiArray>& embeddings,
                                                     std::stop_token stop) {
  const ZeroCopyDiarizerFeatureProvider features(
      {{"embeddings", std::make_shared<const platform::MLFeatureValue>(embeddings)}});
  return compatPrediction(model, features, {}, std::move(stop));
}

}  // namespace

// Each instance owns its memory optimizer, which supplies both the batch input arrays and the
// pooled warmup buffer.
PLDATransform::PLDATransform(std::shared_ptr<const platform::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {
  // Every prediction dereferences the model, so it must be non-null; the assert checks this only
  // in builds that keep asserts.
  assert(pldaRhoModel_);
}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
  // Empty input returns an empty result with no warmup and no prediction.
  if (embeddings.empty()) return {};
  // All lengths are checked before any model call, so one bad row fails the whole call before any
  // work is done.
  for (const auto& embedding : embeddings) {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
      throw OfflineDiarizationError::invalidConfiguration(
          fmt::format("Expected {}-dim embeddings, got {}", embeddingDimension, embedding.size()));
    }
  }
  // A warmup failure is only logged at debug level, because transform can still run without it;
  // cancellation is rethrown so that a stop request ends the call.
  try {
    performWarmup(stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
    logger_.debug("PLDA warmup skipped due to error: " + platform::Error::messageOf(std::current_exception()));
  }
  // A stop requested during warmup is honoured here, before the first batch.
  platform::CancellationError::throwIfRequested(stop);

  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  const std::span<const std::vector<float>> all(embeddings);
  // For a limit of 32, 70 embeddings would become batches of 32, 32 and 6, appended in input
  // order.
  for (std::size_t start = 0; start < all.size(); start += maxBatchSize) {
    // The first batch skips this check because the check after warmup has just run.
    if (start > 0) platform::CancellationError::throwIfRequested(stop);
    const std::size_t count = std::min<std::size_t>(maxBatchSize, all.size() - start);
    auto batch = transformBatch(all.subspan(start, count), stop);
    std::move(batch.begin(), batch.end(), std::back_inserter(rows));
  }
  return rows;
}

// Checks the length itself so the error message names a single embedding, then runs the list path
// with one row.
std::vector<double> PLDATransform::transform(std::span<const float> embedding, std::stop_token stop) const {
  if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
    throw OfflineDiarizationError::invalidConfiguration(
        fmt::format("Expected {}-dim embedding, got {}", embeddingDimension, embedding.size()));
  }
  auto rows = transform(std::vector<std::vector<float>>{{embedding.begin(), embedding.end()}}, std::move(stop));
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

// Cosine similarity; returns 0 when a is not rhoDimension long, the lengths differ, or either norm
// is zero or NaN. For example, (1,0,…) and (2,0,…) give 2/(1·2) = 1.
double PLDATransform::score(std::span<const double> a, std::span<const double> b) {
  if (static_cast<std::int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0;
  double dot = 0, normA = 0, normB = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    normA += a[i] * a[i];
    normB += b[i] * b[i];
  }
  const double denominator = std::sqrt(normA) * std::sqrt(normB);
  return denominator > 0 ? dot / denominator : 0;
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> batch,
                                                               std::stop_token stop) const {
  if (batch.empty()) return {};
  const auto count = static_cast<std::int64_t>(batch.size());
  // transform never passes more than maxBatchSize rows, so only direct callers can reach this
  // throw.
  if (count > maxBatchSize) {
    throw OfflineDiarizationError::invalidBatchSize(
        fmt::format("PldaRho batch size must be <= {}, got {}", maxBatchSize, count));
  }
  auto input = memoryOptimizer_->createAlignedArray({count, embeddingDimension}, MLMultiArrayDataType::float32);
  auto* rowsIn = static_cast<float*>(input->dataPointer());
  // Alignment may pad rows, so row i starts at i·rowStride elements rather than at
  // i·embeddingDimension.
  const std::int64_t rowStride = input->strides()[0];
  for (std::int64_t i = 0; i < count; ++i) {
    std::copy(batch[static_cast<std::size_t>(i)].begin(), batch[static_cast<std::size_t>(i)].end(),
              rowsIn + i * rowStride);
  }

  const auto outputs = predict(*pldaRhoModel_, input, std::move(stop));
  const auto value = outputs->featureValue("rho");
  // A missing "rho" feature, or one that is not a multi-array, is a processing failure.
  if (!value || !value->multiArrayValue()) {
    throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  }
  const MLMultiArray& rho = *value->multiArrayValue();
  // Rows are read by linear index: row i from i × rhoDimension.
  checkOutputShape(rho, "rho", kFloatOutputTypes, OutputRead::linear, {count, rhoDimension},
                   outputFailure<&OfflineDiarizationError::processingFailed>);
  // The fast path reads raw floats only when the array is float32 and contiguous. Any other
  // accepted type or layout goes through per-element doubleValue at the same linear index; for
  // example, i=2, j=5 reads 2·rhoDimension+5.
  const bool dense = rho.dataType() == MLMultiArrayDataType::float32 && rho.isContiguous();
  const auto* values = static_cast<const float*>(rho.dataPointer());
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(count), std::vector<double>(rhoDimension));
  for (std::int64_t i = 0; i < count; ++i) {
    auto& row = rows[static_cast<std::size_t>(i)];
    for (std::int64_t j = 0; j < rhoDimension; ++j) {
      const std::int64_t at = i * rhoDimension + j;
      row[static_cast<std::size_t>(j)] = dense ? values[at] : rho[at].doubleValue();
    }
  }
  return rows;
}

void PLDATransform::performWarmup(std::stop_token stop) const {
  // The pooled buffer is keyed by dimension, so repeated warmups reuse one array; it is
  // zero-filled on each use so the input never depends on what the buffer held before.
  auto input = memoryOptimizer_->getPooledBuffer(fmt::format("offline_plda_warmup_embedding_{}", embeddingDimension),
                                                 {1, embeddingDimension}, MLMultiArrayDataType::float32);
  std::fill_n(static_cast<float*>(input->dataPointer()), embeddingDimension, 0.0f);
  // The output is discarded; only running the model matters here.
  predict(*pldaRhoModel_, input, std::move(stop));
}

}  // namespace tesselaudio
