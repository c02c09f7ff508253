/*
 * Helpers for offline clustering of speaker embeddings: choosing training rows, building
 * centroids, assigning each embedding to its most cosine-similar centroid, laying assignments out
 * per chunk and speaker, and exporting and reading embeddings as JSON. computeCentroids prefers
 * adjusted VBx centroids, then gamma-weighted means of active VBx speakers, then plain per-label
 * means; assignEmbeddings then picks among the resulting centroids by cosine score. Export writes
 * one JSON array atomically. Reading refuses duplicate keys, checks each record's keys, types and
 * lengths, and rewraps platform and JSON errors as export failures.
 */
#include "speech/Diarizer/Offline/Core/OfflineClustering.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/sys/FileIO.h"
#include "platform/sys/JsonCodingError.h"
#include "platform/sys/JsonFields.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace tesselaudio::detail::OfflineClustering {
namespace {

// Any NaN or infinite entry makes this false; an empty span counts as finite.
bool allFinite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// sum += weight · row.
void addScaled(std::vector<double>& sum, const std::vector<double>& row, double weight) {
  // Only the shorter length is summed, and extra entries of either vector are ignored.
  const std::size_t n = std::min(sum.size(), row.size());
  for (std::size_t i = 0; i < n; ++i) sum[i] += weight * row[i];
}

void scale(std::vector<double>& row, double factor) {
  for (double& v : row) v *= factor;
}

double squaredLength(const std::vector<double>& row) {
  double sum = 0;
  for (double v : row) sum += v * v;
  return sum;
}

// `row` at unit length; one whose squared length is not positive (zeros, NaN) as it is.
std::vector<double> unitLength(std::vector<double> row) {
  // For example, (3,4) has squared length 25 and is scaled by 1/5 to (0.6,0.8).
  const double squared = squaredLength(row);
  if (squared > 0) scale(row, 1.0 / std::sqrt(squared));
  return row;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  // Reads b at every index of a, so b must be at least as long as a; centroidScores checks that
  // the sizes are equal before calling this.
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// The VBx speakers whose prior counts, ascending.
std::vector<std::size_t> activeSpeakers(const std::vector<double>& pi) {
  std::vector<std::size_t> active;
  for (std::size_t k = 0; k < pi.size(); ++k) {
    // The comparison is strict, so a prior equal to activeClusterEpsilon is dropped.
    if (pi[k] > VBxOutput::activeClusterEpsilon) active.push_back(k);
  }
  return active;
}

// The gamma-weighted mean of the training embeddings for VBx speaker `k`.
std::vector<double> weightedCentroid(const Rows& trainingEmbeddings, const Rows& gamma, std::size_t k) {
  // front() needs a non-empty list, which computeCentroids guarantees by returning early. For
  // example, weights 0.5 on row (2,0) and 1.5 on row (0,4) sum to (1,6) with weight 2, giving
  // (0.5,3).
  std::vector<double> sum(trainingEmbeddings.front().size(), 0.0);
  double weight = 0;
  const std::size_t rows = std::min(trainingEmbeddings.size(), gamma.size());
  for (std::size_t i = 0; i < rows; ++i) {
    // Rows without column k, or with a gamma that is non-positive or NaN, add nothing.
    if (k >= gamma[i].size() || !(gamma[i][k] > 0)) continue;
    addScaled(sum, trainingEmbeddings[i], gamma[i][k]);
    weight += gamma[i][k];
  }
  // A speaker with no positive weight gets a zero vector, so there is still one centroid per
  // active speaker.
  if (!(weight > 0)) return std::vector<double>(sum.size(), 0.0);
  scale(sum, 1.0 / weight);
  return sum;
}

nlohmann::json toJson(const ExportPayload& payload) {
  using namespace platform::json;
  nlohmann::json record = nlohmann::json::object();
  record["chunkIndex"] = payload.chunkIndex;
  record["speakerIndex"] = payload.speakerIndex;
  record["startFrame"] = payload.startFrame;
  record["endFrame"] = payload.endFrame;
  record["startTime"] = writeDouble(payload.startTime, "startTime");
  record["endTime"] = writeDouble(payload.endTime, "endTime");
  record["embedding256"] = writeFloats(payload.embedding256, "embedding256");
  record["rho128"] = writeDoubles(payload.rho128, "rho128");
  record["cluster"] = payload.cluster;
  return record;
}

// The writer's values per record: the 256 of an embedding and the 128 of its PLDA feature.
constexpr std::size_t kEmbeddingValues = 256;
constexpr std::size_t kRhoValues = 128;
// The only keys a record may carry, and exactly those toJson writes; payloadFromJson refuses any
// other key.
constexpr std::array<std::string_view, 9> kExportKeys{"chunkIndex", "speakerIndex", "startFrame", "endFrame",
                                                      "startTime",  "endTime",      "embedding256", "rho128",
                                                      "cluster"};

// An integer as the writer writes one: 1.0 is refused.
std::int64_t readInteger(const nlohmann::json& record, const char* name) {
  const nlohmann::json& value = platform::json::requiredMember(record, name);
  if (!value.is_number_integer()) throw platform::JsonCodingError::typeMismatch(name, "an integer");
  return platform::json::readInt64(value, name);
}

template <class Values>
Values ofLength(Values values, std::size_t length, const char* name) {
  // A wrong count throws with both numbers, for example "255 values instead of 256".
  if (values.size() != length) {
    throw platform::JsonCodingError::invalidValue(name, fmt::format("{} values instead of {}", values.size(), length));
  }
  return values;
}

// Throws platform::JsonCodingError for a missing, unknown or null key, a value of another type, an
// embedding of other than 256 values or a PLDA feature of other than 128.
ExportPayload payloadFromJson(const nlohmann::json& record) {
  using namespace platform::json;
  requireObject(record, "ExportPayload");
  // Unknown keys are refused before any field is read, so an extra key fails a record even when
  // every required field is valid.
  for (const auto& item : record.items()) {
    if (std::find(kExportKeys.begin(), kExportKeys.end(), item.key()) == kExportKeys.end()) {
      throw platform::JsonCodingError::dataCorrupted(fmt::format("unknown key \"{}\" in an embedding record", item.key()));
    }
  }
  ExportPayload payload;
  payload.chunkIndex = readInteger(record, "chunkIndex");
  payload.speakerIndex = readInteger(record, "speakerIndex");
  payload.startFrame = readInteger(record, "startFrame");
  payload.endFrame = readInteger(record, "endFrame");
  payload.startTime = readDouble(requiredMember(record, "startTime"), "startTime");
  payload.endTime = readDouble(requiredMember(record, "endTime"), "endTime");
  payload.embedding256 =
      ofLength(readFloats(requiredMember(record, "embedding256"), "embedding256"), kEmbeddingValues, "embedding256");
  payload.rho128 = ofLength(readDoubles(requiredMember(record, "rho128"), "rho128"), kRhoValues, "rho128");
  payload.cluster = readInteger(record, "cluster");
  return payload;
}

// `text` as JSON, refusing a key that appears twice in one object, which a plain parse would
// settle silently for the last one.
nlohmann::json parsedWithoutDuplicateKeys(const std::string& text) {
  // One key set per object currently open, so the same key in sibling or nested objects is
  // allowed; only a repeat inside one object counts.
  std::vector<std::set<std::string>> openObjects;
  std::optional<std::string> duplicate;
  nlohmann::json parsed = nlohmann::json::parse(
      text, [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
          openObjects.emplace_back();
        } else if (event == Event::object_end && !openObjects.empty()) {
          openObjects.pop_back();
        } else if (event == Event::key && !openObjects.empty() && !duplicate &&
                   !openObjects.back().insert(value.get<std::string>()).second) {
          duplicate = value.get<std::string>();
        }
        return true;
      });
  if (duplicate) throw platform::JsonCodingError::dataCorrupted(fmt::format("the key \"{}\" appears twice", *duplicate));
  return parsed;
}

ExportPayload payloadOf(const TimedEmbedding& embedding, std::int64_t cluster) {
  // Brace initialisation is positional, so this order must follow ExportPayload's member order.
  return {embedding.chunkIndex, embedding.speakerIndex, embedding.startFrame, embedding.endFrame, embedding.startTime,
          embedding.endTime,    embedding.embedding256, embedding.rho128,     cluster};
}

}  // namespace

// Returns the indices whose embeddings are all finite; if none are, it returns every index, so the
// result is empty only for empty input.
std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
    if (allFinite(timedEmbeddings[i].embedding256)) indices.push_back(i);
  }
  if (!indices.empty()) return indices;
  indices.resize(timedEmbeddings.size());
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  return indices;
}

Centroids computeCentroidsFromClusters(const Rows& embeddings, const std::vector<std::int64_t>& clusters) {
  // Empty input or mismatched lengths give no centroids.
  if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
  // The map orders labels ascending, which fixes the centroid order. For example, labels {5,2,5}
  // give label 2 at index 0 and label 5 at index 1, the mean of rows 0 and 2.
  std::map<std::int64_t, std::pair<std::vector<double>, std::size_t>> sums;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    // A label's sum takes its width from the first row carrying that label.
    auto& [sum, count] = sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0).first->second;
    addScaled(sum, embeddings[i], 1.0);
    ++count;
  }
  Centroids result;
  for (auto& [label, entry] : sums) {
    scale(entry.first, 1.0 / static_cast<double>(entry.second));
    result.indexByLabel[label] = static_cast<std::int64_t>(result.centroids.size());
    result.centroids.push_back(std::move(entry.first));
  }
  return result;
}

Centroids computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
                           const std::vector<std::int64_t>& initialClusters) {
  if (trainingEmbeddings.empty()) return {};
  // Adjusted VBx centroids are used as they are, with label i at index i.
  if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
    Centroids result{vbxOutput.centroids, {}};
    for (std::size_t i = 0; i < result.centroids.size(); ++i) {
      result.indexByLabel[static_cast<std::int64_t>(i)] = static_cast<std::int64_t>(i);
    }
    return result;
  }
  // Labels here are VBx speaker indices; for example, active speakers {0,3} give indexByLabel
  // {0→0, 3→1}.
  if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
    const auto active = activeSpeakers(vbxOutput.pi);
    if (!active.empty()) {
      Centroids result;
      for (std::size_t k : active) {
        result.indexByLabel[static_cast<std::int64_t>(k)] = static_cast<std::int64_t>(result.centroids.size());
        result.centroids.push_back(weightedCentroid(trainingEmbeddings, vbxOutput.gamma, k));
      }
      return result;
    }
  }
  // Used when neither VBx path applies or no speaker is active.
  return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

// A single centroid, the plain mean of all rows, with its width taken from the first row.
Rows computeFallbackCentroids(const Rows& from) {
  if (from.empty()) return {};
  std::vector<double> mean(from.front().size(), 0.0);
  for (const auto& row : from) addScaled(mean, row, 1.0);
  scale(mean, 1.0 / static_cast<double>(from.size()));
  return {std::move(mean)};
}

Rows centroidScores(const Rows& embeddingFeatures, const Rows& centroids) {
  Rows normalizedCentroids;
  normalizedCentroids.reserve(centroids.size());
  // Centroids are normalised once, not once per embedding.
  for (const auto& centroid : centroids) normalizedCentroids.push_back(unitLength(centroid));

  Rows scores;
  scores.reserve(embeddingFeatures.size());
  for (const auto& embedding : embeddingFeatures) {
    const auto normalized = unitLength(embedding);
    std::vector<double> row(centroids.size(), 0.0);
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      const auto& centroid = normalizedCentroids[c];
      // Scores are cosines. An empty embedding or a width mismatch leaves 0, and so does a zero
      // vector, because unitLength leaves it at zero.
      if (!normalized.empty() && normalized.size() == centroid.size()) row[c] = dot(normalized, centroid);
    }
    scores.push_back(std::move(row));
  }
  return scores;
}

std::vector<std::int64_t> assignEmbeddings(const Rows& embeddingFeatures, const Rows& centroids) {
  // Without centroids, every embedding goes to cluster 0.
  if (centroids.empty()) return std::vector<std::int64_t>(embeddingFeatures.size(), 0);
  std::vector<std::int64_t> assignments;
  assignments.reserve(embeddingFeatures.size());
  for (const auto& row : centroidScores(embeddingFeatures, centroids)) {
    std::int64_t best = -1;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // NaN scores are skipped, and the strict comparison keeps the earlier centroid on a tie.
      if (std::isnan(row[c])) continue;
      if (best < 0 || row[c] > row[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(c);
    }
    // If every score is NaN, best stays -1 and is clamped to cluster 0.
    assignments.push_back(std::max<std::int64_t>(best, 0));
  }
  return assignments;
}

std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                             const std::vector<TimedEmbedding>& timedEmbeddings,
                                                             const std::vector<std::int64_t>& assignments,
                                                             std::int64_t clusterCount) {
  // A numChunks × numSpeakers table filled with -2 for slots with no assignment; negative counts
  // give empty dimensions.
  std::vector<std::vector<std::int64_t>> table(
      static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numChunks)),
      std::vector<std::int64_t>(static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers)), -2));
  const std::size_t count = std::min(timedEmbeddings.size(), assignments.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t chunk = timedEmbeddings[i].chunkIndex;
    const std::int64_t speaker = timedEmbeddings[i].speakerIndex;
    const std::int64_t assignment = assignments[i];
    // An entry with an out-of-range chunk, speaker or cluster is skipped, leaving its slot at -2;
    // a later embedding for the same slot overwrites an earlier one.
    if (chunk < 0 || chunk >= static_cast<std::int64_t>(table.size())) continue;
    auto& row = table[static_cast<std::size_t>(chunk)];
    if (speaker < 0 || speaker >= static_cast<std::int64_t>(row.size())) continue;
    if (assignment < 0 || assignment >= clusterCount) continue;
    row[static_cast<std::size_t>(speaker)] = assignment;
  }
  return table;
}

std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<std::int64_t>& assignments) {
  std::vector<ChunkEmbedding> embeddings;
  const std::size_t count = std::min(timedEmbeddings.size(), assignments.size());
  embeddings.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TimedEmbedding& timed = timedEmbeddings[i];
    // Speaker labels are one-based, so cluster 0 becomes "S1"; only the shorter of the two inputs
    // is used.
    embeddings.push_back({"S" + std::to_string(assignments[i] + 1), timed.chunkIndex, timed.speakerIndex,
                          timed.startTime, timed.endTime, timed.embedding256, timed.rho128});
  }
  return embeddings;
}

std::string exportText(const std::vector<TimedEmbedding>& timedEmbeddings,
                       const std::vector<std::int64_t>& assignments) {
  nlohmann::json records = nlohmann::json::array();
  for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
    // Embeddings beyond the end of assignments are exported with cluster -1.
    records.push_back(toJson(payloadOf(timedEmbeddings[i], i < assignments.size() ? assignments[i] : -1)));
  }
  return records.dump();
}

void exportEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::int64_t>& assignments,
                      const std::string& path, const AppLogger& logger) {
  // A failed or interrupted write must not cost an earlier export.
  platform::writeFileAtomically(std::filesystem::path(path), exportText(timedEmbeddings, assignments));
  // Logged only after the write has returned.
  logger.info(fmt::format("Exported {} embeddings to {}", timedEmbeddings.size(), path));
}

std::vector<ExportPayload> readExportedEmbeddings(const std::string& path) {
  try {
    // Duplicate keys are refused during parsing, before the top level is checked to be an array.
    const nlohmann::json records = parsedWithoutDuplicateKeys(platform::readFile(std::filesystem::path(path)));
    if (!records.is_array()) throw platform::JsonCodingError::typeMismatch("embeddings", "an array");
    std::vector<ExportPayload> payloads;
    payloads.reserve(records.size());
    for (const nlohmann::json& record : records) payloads.push_back(payloadFromJson(record));
    return payloads;
  } catch (const platform::Error& error) {
    throw OfflineDiarizationError::exportFailed(fmt::format("cannot read {}: {}", path, error.description()));
  } catch (const nlohmann::json::exception& error) {
    throw OfflineDiarizationError::exportFailed(fmt::format("cannot read {}: {}", path, error.what()));
  }
}

}  // namespace tesselaudio::detail::OfflineClustering
