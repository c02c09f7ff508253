/*
 * Runs OfflineDiarizerManager::cluster over one prepared diarization of two alternating voices,
 * made by the fixture's models in SetUp before each test. Tests edit prepared_ or the
 * configuration, then check speaker ids, exposed chunk embeddings, log lines, timings and the
 * embeddings export. They also cover the errors for missing models, no embeddings and failing
 * exports. Clustering the same prepared input twice must give the same segments.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sys/FileError.h"
#include "platform/sys/JsonCodingError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "tests/speech/Diarizer/Offline/Core/OfflineDiarizerManagerFixture.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// 36 s of the two voices prepared once with the stand-ins: 17 windows, 32 timed embeddings, the
// positive voice's local speaker first in each window that holds both.
class OfflineDiarizerClusterTest : public OfflineDiarizerManagerFixture {
 protected:
  // prepared_ is rebuilt for each test, so edits one test makes never reach another.
  void SetUp() override { prepared_ = manager()->prepare(twoVoices(36)); }

  // The speaker ids that the chunk embeddings of window `chunk` got, in speaker order.
  static std::vector<std::string> idsOfWindow(const DiarizationResult& result, std::int64_t chunk) {
    // This dereferences chunkEmbeddings, so the result must come from a configuration with
    // exposeChunkEmbeddings set.
    std::vector<std::string> ids;
    for (const auto& e : *result.chunkEmbeddings) {
      if (e.chunkIndex == chunk) ids.push_back(e.speakerId);
    }
    return ids;
  }

  // Makes window 0's negative speaker sound like the positive one, so that both of its local
  // speakers are nearest to the same centroid.
  void makeWindowZeroAgree() {
    // Index 1 is window 0's second local speaker, the negative voice; the asserts catch any change
    // in that order.
    auto& second = prepared_.timedEmbeddings.at(1);
    ASSERT_EQ(second.chunkIndex, 0);
    ASSERT_EQ(second.speakerIndex, 1);
    // Absolute values make every component non-negative, turning the vector toward the positive
    // voice.
    for (auto& v : second.embedding256) v = std::fabs(v) * 0.6f;
    for (auto& v : second.rho128) v = std::fabs(v) * 0.6;
  }

  std::string clusteringLine(const std::string& prefix) const {
    for (const auto& m : messages("OfflineDiarizer")) {
      if (m.starts_with(prefix)) return m;
    }
    // Returns an empty string when no line matches, so an equality check fails while showing the
    // expected line.
    return "";
  }

  PreparedDiarization prepared_;
};

TEST_F(OfflineDiarizerClusterTest, PreparedVoicesBecomeTwoSpeakers) {
  ASSERT_EQ(prepared_.embeddingCount(), 32);
  auto config = OfflineDiarizerConfig::default_();
  config.exposeChunkEmbeddings = true;
  const auto result = manager(config)->cluster(prepared_);

  std::set<std::string> speakers;
  for (const auto& s : result.segments) speakers.insert(s.speakerId);
  EXPECT_EQ(speakers, (std::set<std::string>{"S1", "S2"}));
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->size(), 2u);

  ASSERT_TRUE(result.chunkEmbeddings);
  ASSERT_EQ(result.chunkEmbeddings->size(), prepared_.timedEmbeddings.size());
  // Exposed embeddings line up index for index with the timed ones. A positive first component
  // marks the voice that becomes S1, and the histogram counts 17 embeddings on centroid 0 and 15
  // on centroid 1.
  for (std::size_t i = 0; i < prepared_.timedEmbeddings.size(); ++i) {
    const auto& timed = prepared_.timedEmbeddings[i];
    const auto& exposed = (*result.chunkEmbeddings)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(exposed.speakerId, timed.embedding256[0] > 0 ? "S1" : "S2");
    EXPECT_EQ(exposed, (ChunkEmbedding{exposed.speakerId, timed.chunkIndex, timed.speakerIndex, timed.startTime,
                                       timed.endTime, timed.embedding256, timed.rho128}));
  }
  EXPECT_EQ(clusteringLine("Clustering will use "), "Clustering will use 32/32 embeddings (NaN filtered)");
  const auto done = clusteringLine("Clustering completed in ");
  EXPECT_TRUE(done.ends_with("s with 2 centroids (assignment histogram: [0: 17, 1: 15])")) << done;
}

TEST_F(OfflineDiarizerClusterTest, ChunkEmbeddingsOnlyWhenAskedFor) {
  const auto result = manager()->cluster(prepared_);
  EXPECT_FALSE(result.chunkEmbeddings.has_value());
}

TEST_F(OfflineDiarizerClusterTest, NothingToClusterWith) {
  // This manager was never initialized. cluster refuses to run and leaves it without models,
  // rather than loading any itself.
  OfflineDiarizerManager withoutModels(OfflineDiarizerConfig::default_());
  EXPECT_EQ(testsupport::thrownDescription<OfflineDiarizationError>([&] { withoutModels.cluster(prepared_); }),
            "Model not loaded: offline-diarizer");
  EXPECT_FALSE(withoutModels.models());

  // With no timed embeddings left, clustering reports that no speech was detected.
  prepared_.timedEmbeddings.clear();
  try {
    manager()->cluster(prepared_);
    FAIL() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.errorCode(), OfflineDiarizationError::Code::noSpeechDetected);
  }
}

TEST_F(OfflineDiarizerClusterTest, NaNEmbeddingIsAssignedWithoutTraining) {
  // Window 0's negative speaker would be "S2"; with every score NaN, arg-max gives centroid 0.
  prepared_.timedEmbeddings.at(1).embedding256[7] = kNaN;
  auto config = OfflineDiarizerConfig::default_();
  config.exposeChunkEmbeddings = true;
  config.clustering.constrainedAssignment = false;
  const auto result = manager(config)->cluster(prepared_);

  EXPECT_EQ(clusteringLine("Clustering will use "), "Clustering will use 31/32 embeddings (NaN filtered)");
  EXPECT_EQ(idsOfWindow(result, 0), (std::vector<std::string>{"S1", "S1"}));
  EXPECT_EQ(idsOfWindow(result, 1), (std::vector<std::string>{"S1", "S2"}));
}

TEST_F(OfflineDiarizerClusterTest, AllEmbeddingsNonFiniteAllTrain) {
  // With every embedding non-finite, none is left out and all 32 train, yet clustering still
  // finishes with centroids.
  for (auto& timed : prepared_.timedEmbeddings) timed.embedding256[3] = kNaN;
  const auto result = manager()->cluster(prepared_);
  EXPECT_EQ(clusteringLine("Clustering will use "), "Clustering will use 32/32 embeddings (NaN filtered)");
  EXPECT_TRUE(clusteringLine("Clustering completed in ").find(" centroids ") != std::string::npos);
  ASSERT_TRUE(result.timings);
}

TEST_F(OfflineDiarizerClusterTest, OneEmbeddingStillRunsVBx) {
  // A single embedding still goes through VBx, whose warm start holds one cluster, and every
  // segment gets S1.
  prepared_.timedEmbeddings.resize(1);
  const auto result = manager()->cluster(prepared_);
  EXPECT_EQ(clusteringLine("Clustering will use "), "Clustering will use 1/1 embeddings (NaN filtered)");
  EXPECT_TRUE(logged("OfflineVBx", "VBx warm start clusters: 1 histogram: [0: 1]"));
  ASSERT_FALSE(result.segments.empty());
  for (const auto& s : result.segments) EXPECT_EQ(s.speakerId, "S1");
}

TEST_F(OfflineDiarizerClusterTest, AssignmentKeepsWindowSpeakersApartOnlyWhenItMay) {
  struct Case {
    const char* name;
    bool constrained;
    double threshold;
    std::optional<std::int64_t> numSpeakers;
    bool apart;  // window 0's two speakers got different centroids
  };
  // Only constrained assignment with two centroids separates the agreeing pair. A 2.0 threshold
  // leaves one centroid, and forcing three speakers reclusters, after which arg-max applies; the
  // log line checked after the loop confirms the recluster.
  const Case cases[] = {
      {"constrainedWithTwoCentroids", true, 0.6, std::nullopt, true},
      {"argMaxWhenNotConstrained", false, 0.6, std::nullopt, false},
      {"argMaxWithOneCentroid", true, 2.0, std::nullopt, false},
      {"argMaxAfterTheCountWasForced", true, 0.6, 3, false},
  };
  // The edit is applied once, so every case clusters the same edited embeddings.
  makeWindowZeroAgree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = OfflineDiarizerConfig::default_();
    config.exposeChunkEmbeddings = true;
    config.clustering.constrainedAssignment = c.constrained;
    config.clustering.threshold = c.threshold;
    config.clustering.numSpeakers = c.numSpeakers;
    const auto ids = idsOfWindow(manager(config)->cluster(prepared_), 0);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0] != ids[1], c.apart) << ids[0] << " " << ids[1];
  }
  EXPECT_TRUE(logged("OfflineVBx", "Speaker count 2 outside bounds [3, 3]; re-clustering to 3"));
}

TEST_F(OfflineDiarizerClusterTest, TimingsOfBothStages) {
  prepared_.audioLoadingSeconds = 0.25;
  auto run = manager();
  const auto result = run->cluster(prepared_);
  ASSERT_TRUE(result.timings);
  const auto& t = *result.timings;
  EXPECT_EQ(t.modelCompilationSeconds, run->models()->compilationDuration);
  EXPECT_EQ(t.audioLoadingSeconds, 0.25);
  EXPECT_EQ(t.segmentationSeconds, prepared_.segmentationSeconds);
  EXPECT_EQ(t.embeddingExtractionSeconds, prepared_.embeddingExtractionSeconds);
  EXPECT_GT(t.speakerClusteringSeconds, 0);
  EXPECT_GE(t.postProcessingSeconds, 0);
  // Inference time sums the three model stages; processing time adds loading, compilation and
  // post-processing.
  EXPECT_DOUBLE_EQ(t.totalInferenceSeconds,
                   t.speakerClusteringSeconds + t.segmentationSeconds + t.embeddingExtractionSeconds);
  EXPECT_DOUBLE_EQ(t.totalProcessingSeconds, t.audioLoadingSeconds + t.modelCompilationSeconds +
                                                 t.segmentationSeconds + t.embeddingExtractionSeconds +
                                                 t.speakerClusteringSeconds + t.postProcessingSeconds);

  // Workers that overlapped more than the stage took, or times that are not numbers: never negative.
  for (double wall : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(wall);
    // A copy leaves prepared_ untouched, and the same manager clusters it. 100 s of segmentation
    // against a wall time of 0 or NaN stands for workers that overlapped.
    auto overlapped = prepared_;
    overlapped.prepareWallSeconds = wall;
    overlapped.segmentationSeconds = 100;
    const auto timings = *run->cluster(overlapped).timings;
    EXPECT_EQ(timings.postProcessingSeconds, 0.0);
  }
}

TEST_F(OfflineDiarizerClusterTest, ExportsEveryEmbeddingWithItsCluster) {
  auto config = OfflineDiarizerConfig::default_();
  config.export_.embeddingsPath = (folder_ / "embeddings.json").string();
  config.exposeChunkEmbeddings = true;
  const auto result = manager(config)->cluster(prepared_);

  std::ifstream in(folder_ / "embeddings.json");
  const auto json = nlohmann::json::parse(in);
  ASSERT_EQ(json.size(), 32u);
  for (std::size_t i = 0; i < json.size(); ++i) {
    SCOPED_TRACE(i);
    // Cluster index n in the file corresponds to speaker id S(n+1). Each object carries the full
    // 256- and 128-dimension vectors.
    EXPECT_EQ("S" + std::to_string(json[i].at("cluster").get<int>() + 1), (*result.chunkEmbeddings)[i].speakerId);
    EXPECT_EQ(json[i].at("embedding256").size(), 256u);
    EXPECT_EQ(json[i].at("rho128").size(), 128u);
  }
  EXPECT_TRUE(logged("OfflineDiarizer", "Exported 32 embeddings to " + (folder_ / "embeddings.json").string()));
}

TEST_F(OfflineDiarizerClusterTest, FailedExportReturnsNoResult) {
  auto config = OfflineDiarizerConfig::default_();
  config.export_.embeddingsPath = (folder_ / "missing" / "embeddings.json").string();
  // Export errors propagate out of cluster, so no result comes back.
  EXPECT_THROW(manager(config)->cluster(prepared_), platform::FileError);

  config.export_.embeddingsPath = (folder_ / "embeddings.json").string();
  prepared_.timedEmbeddings.at(4).embedding256[0] = std::numeric_limits<float>::infinity();
  EXPECT_THROW(manager(config)->cluster(prepared_), platform::JsonCodingError);
  // The infinite value fails encoding before the file is created.
  EXPECT_FALSE(fs::exists(folder_ / "embeddings.json"));
}

TEST_F(OfflineDiarizerClusterTest, ClusteringTwiceGivesTheSameSegments) {
  auto run = manager();
  const auto first = run->cluster(prepared_);
  const auto second = run->cluster(prepared_);
  EXPECT_EQ(segmentTexts(first.segments), segmentTexts(second.segments));
  // Segment ids are new on every run, while speakers and times repeat.
  EXPECT_NE(first.segments.front().id, second.segments.front().id);
}

}  // namespace
}  // namespace tesselaudio
