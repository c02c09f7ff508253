#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "speech/Diarizer/Core/ChunkEmbedding.h"
#include "speech/Diarizer/Offline/Clustering/VBxOutput.h"
#include "speech/Diarizer/Offline/Core/SegmentationOutput.h"
#include "speech/Diarizer/Offline/Extraction/TimedEmbedding.h"
#include "speech/Shared/AppLogger.h"

// The steps of OfflineDiarizerManager::cluster that work on plain lists: choosing the training
// embeddings, centroids, scores, assignments, the per-window table and the embedding export.
// Stateless; safe from any thread.
//
// Export file: one compact JSON array with an object per timed embedding, keys "chunkIndex",
// "speakerIndex", "startFrame", "endFrame" and "cluster" (integers), "startTime" and "endTime"
// (numbers, seconds), "embedding256" and "rho128" (arrays of 256 and 128 numbers). Readers must
// not depend on the key order; readExportedEmbeddings reads it back.
namespace tesselaudio::detail::OfflineClustering {

using Rows = std::vector<std::vector<double>>;

// Centroids in embedding space, and the cluster label each one stands for → its index.
struct Centroids {
  Rows centroids;
  std::map<std::int64_t, std::int64_t> indexByLabel;

  bool operator==(const Centroids&) const = default;
};

// The positions of the embeddings whose 256 values are all finite, ascending; all positions when
// none is.
std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);

// The mean of each label's embeddings, labels ascending; none when the lists are empty or differ
// in length.
// REQUIRES: the embeddings share one length.
Centroids computeCentroidsFromClusters(const Rows& embeddings, const std::vector<std::int64_t>& clusters);

// The centroids of a clustering: none without training embeddings; a re-clustering's own
// centroids; else one per VBx speaker whose prior exceeds 1e-7 (ascending), the gamma-weighted mean
// of the training embeddings (zeros when no weight is positive); else the label means of
// `initialClusters`.
// REQUIRES: the training embeddings share one length.
Centroids computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
                           const std::vector<std::int64_t>& initialClusters);

// One centroid, the mean of all embeddings; none for no embeddings.
// REQUIRES: the embeddings share one length.
Rows computeFallbackCentroids(const Rows& from);

// Per embedding, its cosine similarity with each centroid: a vector whose squared length is not
// positive is taken as it is, and a pair of different or zero lengths scores 0.
Rows centroidScores(const Rows& embeddingFeatures, const Rows& centroids);

// Per embedding, the index of the most similar centroid (the lowest on ties, 0 when every score
// is NaN or there is no centroid); empty without embeddings.
std::vector<std::int64_t> assignEmbeddings(const Rows& embeddingFeatures, const Rows& centroids);

// Per window and local speaker, the centroid its embedding went to, or -2: an embedding outside
// the segmentation's windows and speakers or with an assignment outside 0 ..< clusterCount leaves
// its entry alone; a later embedding of one window and speaker wins.
std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                             const std::vector<TimedEmbedding>& timedEmbeddings,
                                                             const std::vector<std::int64_t>& assignments,
                                                             std::int64_t clusterCount);

// The timed embeddings paired with their assignments by position, labelled "S" + (assignment + 1).
std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<std::int64_t>& assignments);

// One record of the export file: a timed embedding without its frame weights, and its cluster.
struct ExportPayload {
  std::int64_t chunkIndex = 0;
  std::int64_t speakerIndex = 0;
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
  // The embedding's assignment; -1 when it had none.
  std::int64_t cluster = -1;

  bool operator==(const ExportPayload&) const = default;
};

// The export file's text for the timed embeddings, "cluster" -1 past the end of `assignments`.
// Throws platform::JsonCodingError (valueNotFinite) for a value that is not finite.
std::string exportText(const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::int64_t>& assignments);

// Replaces the file at `path` (relative to the working folder unless absolute) by the export, as a
// whole: on failure an earlier file stays as it was. Logs "Exported <n> embeddings to <path>" at
// info level.
// Throws as exportText, and platform::FileError when the file cannot be written.
void exportEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::int64_t>& assignments,
                      const std::string& path, const AppLogger& logger);

// The records of the export file at `path` (relative to the working folder unless absolute), in
// file order. Throws OfflineDiarizationError(exportFailed) naming the path when the file cannot
// be read, is not JSON, is not an array, or a record holds what the writer never writes: a key
// missing, unknown or twice in one object, a value of another type (an integer written as 1.0
// included), an embedding of other than 256 values or a PLDA feature of other than 128; no records
// are returned then.
std::vector<ExportPayload> readExportedEmbeddings(const std::string& path);

}  // namespace tesselaudio::detail::OfflineClustering
