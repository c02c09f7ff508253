/*
 * Checks the clustering helpers one at a time, each called directly with small hand-made inputs.
 * Centroids come from VBx responsibilities weighted over the training rows. Only speakers whose
 * prior passes a limit near 1e-7 keep a centroid; when none do, per-label means are used instead.
 * Cosine scores of embeddings against those centroids feed an arg-max assignment. The assignments
 * then fill a per-window table, public chunk embeddings with "S" ids, and a compact JSON export. A
 * failed export leaves the file and folder exactly as they were.
 */
#include "speech/Diarizer/Offline/Core/OfflineClustering.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sys/FileError.h"
#include "platform/sys/JsonCodingError.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio::detail::OfflineClustering {
namespace {

namespace fs = std::filesystem;

// kNaN is a double, for places where scores and times are doubles; kInfinity is a float, for
// embedding256 entries.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// These are orthogonal axes of lengths 3, 6 and 9, so every weighted mean of them is distinct.
// Their plain mean is {1, 2, 3}, which several expectations below use.
const std::vector<double> e1 = {3, 0, 0};
const std::vector<double> e2 = {0, 6, 0};
const std::vector<double> e3 = {0, 0, 9};

// (a·x + b·y) / (a + b), element by element.
std::vector<double> weighted(double a, const std::vector<double>& x, double b, const std::vector<double>& y) {
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = (a * x[i] + b * y[i]) / (a + b);
  return out;
}

// A VBx result over the three training rows e1, e2, e3: e1 with speaker 0, e3 with speaker 1, e2
// split between them.
VBxOutput splitPosterior(std::vector<double> pi) {
  VBxOutput output;
  // Row r holds the two speakers' responsibilities for training row r. pi is left to each case, so
  // the prior alone decides which speakers count.
  output.gamma = {{1, 0}, {0.5, 0.5}, {0, 1}};
  output.pi = std::move(pi);
  return output;
}

// Shapes are compared first, and an ASSERT failure here returns from this helper only. Values must
// agree within 1e-12.
void expectRowsNear(const Rows& actual, const Rows& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t r = 0; r < actual.size(); ++r) {
    ASSERT_EQ(actual[r].size(), expected[r].size()) << "row " << r;
    for (std::size_t c = 0; c < actual[r].size(); ++c) EXPECT_NEAR(actual[r][c], expected[r][c], 1e-12) << r << "," << c;
  }
}

// The four priors straddle the activity limit: 1e-7 and 1e-9 drop their speaker, while 2e-7 keeps
// it. indexByLabel maps each surviving speaker index to its centroid row, so when speaker 0 drops,
// speaker 1 takes row 0.
TEST(OfflineClusteringTest, CentroidsFromVBxResponsibilities) {
  struct Case {
    const char* name;
    std::vector<double> pi;
    Rows centroids;
    std::map<std::int64_t, std::int64_t> indexByLabel;
  };
  const Case cases[] = {
      {"bothActive", {0.5, 0.5}, {weighted(1, e1, 0.5, e2), weighted(0.5, e2, 1, e3)}, {{0, 0}, {1, 1}}},
      {"firstPriorAtTheLimit", {1e-7, 1 - 1e-7}, {weighted(0.5, e2, 1, e3)}, {{1, 0}}},
      {"secondPriorBelowIt", {1 - 1e-9, 1e-9}, {weighted(1, e1, 0.5, e2)}, {{0, 0}}},
      {"justAboveTheLimit", {2e-7, 1 - 2e-7}, {weighted(1, e1, 0.5, e2), weighted(0.5, e2, 1, e3)}, {{0, 0}, {1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets fresh centroids from the same three rows and labels; only pi differs.
    const Centroids result = computeCentroids({e1, e2, e3}, splitPosterior(c.pi), {0, 0, 1});
    expectRowsNear(result.centroids, c.centroids);
    EXPECT_EQ(result.indexByLabel, c.indexByLabel);
  }
}

TEST(OfflineClusteringTest, CentroidsWithoutUsableResponsibilities) {
  // No active speaker: the label means of the initial clusters, labels ascending.
  auto inactive = computeCentroids({e1, e2, e3}, splitPosterior({0, 1e-8}), {7, 2, 7});
  // Both priors are below the limit, so the result falls back to the means of labels {7, 2, 7}.
  // Label 2 holds e2 alone, label 7 averages e1 and e3 to {1.5, 0, 4.5}, and ascending order puts
  // label 2 first.
  expectRowsNear(inactive.centroids, {e2, weighted(1, e1, 1, e3)});
  EXPECT_EQ(inactive.indexByLabel, (std::map<std::int64_t, std::int64_t>{{2, 0}, {7, 1}}));

  // No responsibilities at all (VBx skipped): the same.
  EXPECT_EQ(computeCentroids({e1, e2, e3}, VBxOutput{}, {7, 2, 7}), inactive);

  // An active speaker that no row holds: a zero vector of the embedding dimension.
  VBxOutput unheld = splitPosterior({0.5, 0.5});
  // Every row goes wholly to speaker 0, whose centroid becomes the plain mean {1, 2, 3}. Speaker 1
  // stays active through its 0.5 prior, yet holds no weight.
  unheld.gamma = {{1, 0}, {1, 0}, {1, 0}};
  const auto zeros = computeCentroids({e1, e2, e3}, unheld, {0, 0, 0});
  expectRowsNear(zeros.centroids, {{1, 2, 3}, {0, 0, 0}});

  // Gamma shorter than the training rows: only its rows count.
  VBxOutput short_ = splitPosterior({0.5, 0.5});
  // Dropping e3's row leaves speaker 1 with only e2 at weight 0.5, so its centroid is 0.5·e2 / 0.5
  // = e2.
  short_.gamma.pop_back();
  expectRowsNear(computeCentroids({e1, e2, e3}, short_, {0, 0, 1}).centroids,
                 {weighted(1, e1, 0.5, e2), e2});
}

// A reclustered VBx result carries its own centroids. They are returned unchanged, with an
// identity index over their three rows, even though pi names only two speakers.
TEST(OfflineClusteringTest, CentroidsOfAReclustering) {
  VBxOutput adjusted = splitPosterior({0.5, 0.5});
  adjusted.wasAdjusted = true;
  adjusted.centroids = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  const auto result = computeCentroids({e1, e2, e3}, adjusted, {0, 0, 1});
  EXPECT_EQ(result.centroids, adjusted.centroids);
  EXPECT_EQ(result.indexByLabel, (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 1}, {2, 2}}));

  // Adjusted without centroids of its own: the responsibilities decide.
  adjusted.centroids.clear();
  expectRowsNear(computeCentroids({e1, e2, e3}, adjusted, {0, 0, 1}).centroids,
                 {weighted(1, e1, 0.5, e2), weighted(0.5, e2, 1, e3)});

  // With no training rows the centroids are empty, even though gamma still has three rows.
  EXPECT_EQ(computeCentroids({}, adjusted, {}), Centroids{});
}

TEST(OfflineClusteringTest, LabelMeansAndTheFallbackMean) {
  // Embeddings and labels of different lengths give empty centroids, as does empty input.
  EXPECT_EQ(computeCentroidsFromClusters({e1, e2}, {0}), Centroids{});
  EXPECT_EQ(computeCentroidsFromClusters({}, {}), Centroids{});
  // -1 is an ordinary label here: it averages e1 and e3 and sorts before 5, whose members are e2
  // and e1.
  const auto means = computeCentroidsFromClusters({e1, e2, e3, e1}, {-1, 5, -1, 5});
  expectRowsNear(means.centroids, {weighted(1, e1, 1, e3), weighted(1, e2, 1, e1)});
  EXPECT_EQ(means.indexByLabel, (std::map<std::int64_t, std::int64_t>{{-1, 0}, {5, 1}}));

  // The fallback is one row, the mean of all rows, or nothing when there are none.
  EXPECT_TRUE(computeFallbackCentroids({}).empty());
  expectRowsNear(computeFallbackCentroids({e1, e2, e3}), {{1, 2, 3}});
}

TEST(OfflineClusteringTest, ScoresAreCosines) {
  // The zero centroid and the three-dimensional one score 0 against every two-dimensional
  // embedding, and the zero embedding scores 0 against every centroid. For {-3, -3}: against {2,
  // 0} the cosine is -6 / (√18 · 2) = -√0.5, and against {1, 1} it is -6 / (√18 · √2) = -1.
  const Rows centroids = {{2, 0}, {1, 1}, {0, 0}, {1, 0, 0}};
  const Rows scores = centroidScores({{5, 0}, {0, 0}, {-3, -3}}, centroids);
  const double half = std::sqrt(0.5);
  expectRowsNear(scores, {{1, half, 0, 0}, {0, 0, 0, 0}, {-half, -1, 0, 0}});
  EXPECT_TRUE(centroidScores({}, centroids).empty());
  // Without centroids each embedding still gets a row, but an empty one.
  EXPECT_EQ(centroidScores({{1, 0}}, {}), Rows{{}});
}

TEST(OfflineClusteringTest, AssignmentTakesTheBestCentroid) {
  struct Case {
    const char* name;
    Rows embeddings;
    Rows centroids;
    std::vector<std::int64_t> assignments;
  };
  // A tie, or scores that are all NaN, fall to index 0. In negativeScoresStillRank, {-1, 0} scores
  // 0 against {0, 1} and -1 against {1, 0}, so the higher 0 wins. With no centroids every
  // embedding gets 0.
  const Case cases[] = {
      {"nearest", {{1, 0.1}, {0.1, 1}}, {{1, 0}, {0, 1}}, {0, 1}},
      {"tieGoesToTheLowestIndex", {{1, 1}}, {{1, 0}, {0, 1}}, {0}},
      {"allScoresNaN", {{kNaN, 1}}, {{1, 0}, {0, 1}}, {0}},
      {"zeroEmbeddingScoresZeroEverywhere", {{0, 0}}, {{-1, 0}, {1, 0}}, {0}},
      {"negativeScoresStillRank", {{-1, 0}}, {{0, 1}, {1, 0}}, {0}},
      {"noCentroids", {{1, 0}, {0, 1}}, {}, {0, 0}},
      {"noEmbeddings", {}, {{1, 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assignEmbeddings(c.embeddings, c.centroids), c.assignments);
  }
}

// Frames and times follow from chunk and speaker. For example, timed(0, 1) starts at frame 1 and
// ends at 6, and runs from 0.125 s to 1.625 s; the export test reads these values back.
TimedEmbedding timed(std::int64_t chunk, std::int64_t speaker, std::vector<float> embedding = {0.5f, -0.25f}) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = speaker;
  e.startFrame = 10 * chunk + speaker;
  e.endFrame = e.startFrame + 5;
  e.frameWeights = {1, 1};
  e.startTime = 2.0 * static_cast<double>(chunk) + 0.125;
  e.endTime = e.startTime + 1.5;
  e.embedding256 = std::move(embedding);
  e.rho128 = {0.75, -1.5};
  return e;
}

TEST(OfflineClusteringTest, TrainingLeavesOutNonFiniteEmbeddings) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Only finite embeddings train, so rows 1 and 2, which hold NaN and infinity, are left out. When
  // none is finite, as in the next call, every index is returned instead.
  EXPECT_EQ(selectTrainingEmbeddings({timed(0, 0), timed(0, 1, {1, nan}), timed(1, 0, {kInfinity, 0}), timed(1, 1)}),
            (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(selectTrainingEmbeddings({timed(0, 0, {nan}), timed(0, 1, {-kInfinity})}), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(selectTrainingEmbeddings({}).empty());
}

TEST(OfflineClusteringTest, ChunkAssignmentTable) {
  SegmentationOutput segmentation;
  segmentation.numChunks = 3;
  segmentation.numSpeakers = 3;
  const std::vector<TimedEmbedding> embeddings = {
      timed(0, 0), timed(0, 2),  // both assigned
      timed(1, 1),               // a negative assignment
      timed(2, 0),               // an assignment beyond the clusters
      timed(3, 0),               // a window beyond the segmentation
      timed(2, 3),               // a speaker beyond the window
      timed(-1, 0),              // no window
      timed(0, 2),               // a later embedding of the same speaker wins
      timed(2, 1),               // no assignment
  };
  // Traced with two clusters: embedding 0 puts window 0 speaker 0 on 0. Embedding 1 sets window 0
  // speaker 2 to 1, but embedding 7 overwrites it with 0. Assignment -2 (embedding 2) and 2
  // (embedding 3, not below 2) leave their entries at -2. Windows 3 and -1 and speaker 3 fall
  // outside the 3 × 3 table, and embedding 8 has no assignment. Every unset entry reads -2.
  const auto table = buildChunkAssignments(segmentation, embeddings, {0, 1, -2, 2, 0, 0, 0, 0}, 2);
  EXPECT_EQ(table, (std::vector<std::vector<std::int64_t>>{{0, -2, 0}, {-2, -2, -2}, {-2, -2, -2}}));

  segmentation.numChunks = 0;
  // With no windows the table has no rows, whatever the embeddings.
  EXPECT_TRUE(buildChunkAssignments(segmentation, embeddings, {0}, 2).empty());
}

TEST(OfflineClusteringTest, PublicChunkEmbeddingsCarryTheSpeakerLabel) {
  // Each id is "S" followed by the assignment plus one: 0 → S1, 11 → S12, -2 → S-1.
  const auto embeddings = buildPublicChunkEmbeddings({timed(0, 1), timed(4, 0), timed(5, 2)}, {0, 11, -2});
  ASSERT_EQ(embeddings.size(), 3u);
  EXPECT_EQ(embeddings[0].speakerId, "S1");
  EXPECT_EQ(embeddings[1].speakerId, "S12");
  EXPECT_EQ(embeddings[2].speakerId, "S-1");
  const TimedEmbedding source = timed(4, 0);
  EXPECT_EQ(embeddings[1], (ChunkEmbedding{"S12", 4, 0, source.startTime, source.endTime, source.embedding256,
                                           source.rho128}));
}

class OfflineClusteringExportTest : public testing::Test {
 protected:
  // Console mirroring is off during each test, so log lines go only to the capture. It is switched
  // back on when the fixture ends.
  OfflineClusteringExportTest() { AppLogger::setMirrorsToConsole(false); }
  ~OfflineClusteringExportTest() override { AppLogger::setMirrorsToConsole(true); }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> messages() const { return log_.messages("OfflineDiarizer"); }

  testsupport::TemporaryFolder folder_;
  testsupport::SystemLogCapture log_;
  // Its category matches the one messages() filters on.
  AppLogger logger_{"OfflineDiarizer"};
};

TEST_F(OfflineClusteringExportTest, OneObjectPerEmbedding) {
  const auto file = folder_ / "export.json";
  // The earlier file is longer than the new export. The export must replace it whole, since any
  // leftover tail would make the parse below fail.
  std::ofstream(file) << "an earlier export that is longer than the new one will be, by a good margin";
  exportEmbeddings({timed(0, 1), timed(3, 2)}, {4}, file.string(), logger_);

  const std::string text = read(file);
  // The JSON is written compact, without spaces or line breaks.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  const auto json = nlohmann::json::parse(text);
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  const auto& first = json[0];
  EXPECT_EQ(first.size(), 9u);
  EXPECT_EQ(first.at("chunkIndex"), 0);
  EXPECT_EQ(first.at("speakerIndex"), 1);
  EXPECT_EQ(first.at("startFrame"), 1);
  EXPECT_EQ(first.at("endFrame"), 6);
  EXPECT_EQ(first.at("startTime"), 0.125);
  EXPECT_EQ(first.at("endTime"), 1.625);
  EXPECT_EQ(first.at("embedding256"), nlohmann::json::array({0.5, -0.25}));
  EXPECT_EQ(first.at("rho128"), nlohmann::json::array({0.75, -1.5}));
  EXPECT_EQ(first.at("cluster"), 4);
  EXPECT_EQ(json[1].at("chunkIndex"), 3);
  // Assignments has only one entry, so the second embedding has no cluster and is written with -1.
  EXPECT_EQ(json[1].at("cluster"), -1);  // beyond the assignments
  EXPECT_EQ(messages(), (std::vector<std::string>{"Exported 2 embeddings to " + file.string()}));
}

TEST_F(OfflineClusteringExportTest, RelativePathIsTakenFromTheWorkingFolder) {
  const fs::path previous = fs::current_path();
  // The relative path is resolved against the working folder at call time. The folder is restored
  // before any assertion runs.
  fs::current_path(folder_.path());
  exportEmbeddings({timed(0, 0)}, {0}, "relative.json", logger_);
  fs::current_path(previous);
  EXPECT_EQ(nlohmann::json::parse(read(folder_ / "relative.json")).size(), 1u);
  // The log repeats the path as it was given, not resolved.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Exported 1 embeddings to relative.json"}));
}

TEST_F(OfflineClusteringExportTest, NonFiniteValueWritesNothing) {
  const auto file = folder_ / "export.json";
  auto infinite = timed(0, 0, {0.5f, kInfinity});
  auto startsNowhere = timed(1, 0);
  startsNowhere.startTime = kNaN;
  auto rhoInfinite = timed(2, 0);
  rhoInfinite.rho128[1] = -std::numeric_limits<double>::infinity();
  // Each bad embedding follows a good one, so the failure comes after something was already
  // encoded. ADD_FAILURE is used rather than FAIL so the remaining cases still run.
  for (const auto& bad : {infinite, startsNowhere, rhoInfinite}) {
    SCOPED_TRACE(bad.chunkIndex);
    try {
      exportEmbeddings({timed(0, 1), bad}, {0, 0}, file.string(), logger_);
      ADD_FAILURE() << "no error";
    } catch (const platform::JsonCodingError& error) {
      EXPECT_EQ(error.errorCase(), platform::JsonCodingError::Case::valueNotFinite);
    }
  }
  // Encoding fails before anything reaches the disk: there is no file, no partial file and no log
  // line.
  EXPECT_TRUE(testsupport::folderContents(folder_.path()).empty());
  EXPECT_TRUE(messages().empty());
}

TEST_F(OfflineClusteringExportTest, MissingFolderGivesTheWriteError) {
  const auto file = folder_ / "missing" / "export.json";
  try {
    exportEmbeddings({timed(0, 0)}, {0}, file.string(), logger_);
    FAIL() << "no error";
  } catch (const platform::FileError& error) {
    // The error carries the system's ENOENT.
    EXPECT_EQ(error.code(), ENOENT);
  }
  EXPECT_TRUE(testsupport::folderContents(folder_.path()).empty());
  EXPECT_TRUE(messages().empty());
}

TEST_F(OfflineClusteringExportTest, FailedWriteKeepsTheEarlierExport) {
  const auto file = folder_ / "export.json";
  exportEmbeddings({timed(0, 0)}, {0}, file.string(), logger_);
  const std::string earlier = read(file);
  // Forty embeddings of 256 floats encode to far more than the 4096-byte limit set below. Empty
  // assignments give every object cluster -1.
  std::vector<TimedEmbedding> many(40, timed(1, 1, std::vector<float>(256, 0.123456f)));
  try {
    // The limit exists only inside the try, so the reads below run without it.
    const testsupport::FileSizeLimit limit(4096);
    exportEmbeddings(many, {}, file.string(), logger_);
    FAIL() << "no error";
  } catch (const platform::FileError& error) {
    EXPECT_EQ(error.code(), EFBIG);
  }
  // The failed write leaves the earlier contents in place and no other file behind.
  EXPECT_EQ(read(file), earlier);
  EXPECT_EQ(testsupport::folderContents(folder_.path()), (std::set<std::string>{"export.json"}));
}

}  // namespace
}  // namespace tesselaudio::detail::OfflineClustering
