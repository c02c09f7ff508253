/*
 * Round-trips TimedEmbedding records through exportEmbeddings and readExportedEmbeddings, then
 * checks that the reader refuses files that are missing, damaged or partial. timed() builds
 * distinct records and adds frame weights, so comparing with ExportPayload shows exactly which
 * fields the export carries. Every refusal must come as an exportFailed OfflineDiarizationError
 * whose message names the file. The fixture turns AppLogger console mirroring off for each test
 * and back on afterwards. It owns the temporary folder and the logger that each export receives.
 */
#include "speech/Diarizer/Offline/Core/OfflineClustering.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio::detail::OfflineClustering {
namespace {

namespace fs = std::filesystem;

// Values that survive the text unchanged, with frame weights the export leaves out.
TimedEmbedding timed(std::int64_t chunk, std::int64_t speaker) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = speaker;
  // For example, chunk 3 with speaker 2 gives frames 32 to 37, and startTime is 6.1 with endTime
  // 7.4.
  e.startFrame = 10 * chunk + speaker;
  e.endFrame = e.startFrame + 5;
  e.frameWeights = {1, 0.5f};
  e.startTime = 2.0 * static_cast<double>(chunk) + 0.1;
  e.endTime = e.startTime + 1.3;
  // 3.4e38 sits near the float maximum and -1e-300 near the smallest doubles, so the text must
  // keep the edges of both types.
  e.embedding256 = {0.1f, -1e-7f, 3.4e38f};
  e.embedding256.resize(256, 0.25f);
  e.rho128 = {0.3, -1e-300, 1.0 / 3};
  e.rho128.resize(128, -0.5);
  return e;
}

// A JSON array of `count` copies of `value`.
std::string repeated(const std::string& value, int count) {
  // value is written once before the loop, so a count of 0 or 1 still gives a list of one value.
  std::string text = "[" + value;
  for (int i = 1; i < count; ++i) text += "," + value;
  return text + "]";
}

class OfflineClusteringReadBackTest : public testing::Test {
 protected:
  OfflineClusteringReadBackTest() { AppLogger::setMirrorsToConsole(false); }
  ~OfflineClusteringReadBackTest() override { AppLogger::setMirrorsToConsole(true); }

  // Always writes export.json, the same path the tests read, overwriting what is there.
  fs::path write(const std::string& text) {
    const auto file = folder_ / "export.json";
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  testsupport::TemporaryFolder folder_;
  AppLogger logger_{"OfflineDiarizer"};
};

TEST_F(OfflineClusteringReadBackTest, ReadsBackWhatWasExported) {
  const auto file = folder_ / "export.json";
  const std::vector<TimedEmbedding> embeddings = {timed(0, 1), timed(3, 2), timed(4, 0)};
  // Three embeddings but only two clusters, so the third record reads back with cluster -1.
  exportEmbeddings(embeddings, {4, 0}, file.string(), logger_);

  const std::vector<ExportPayload> records = readExportedEmbeddings(file.string());

  ASSERT_EQ(records.size(), embeddings.size());
  const std::int64_t clusters[] = {4, 0, -1};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const TimedEmbedding& e = embeddings[i];
    EXPECT_EQ(records[i], (ExportPayload{e.chunkIndex, e.speakerIndex, e.startFrame, e.endFrame, e.startTime,
                                         e.endTime, e.embedding256, e.rho128, clusters[i]}));
  }

  // Exporting nothing gives a file that reads back as an empty list, not an error.
  exportEmbeddings({}, {}, file.string(), logger_);
  EXPECT_TRUE(readExportedEmbeddings(file.string()).empty());
}

TEST_F(OfflineClusteringReadBackTest, RefusesAMissingDamagedOrPartialFile) {
  const auto file = folder_ / "export.json";
  exportEmbeddings({timed(0, 1), timed(3, 2)}, {4, 0}, file.string(), logger_);
  std::string whole;
  {
    std::ifstream in(file, std::ios::binary);
    // The whole written export is the base text for the cut-short, damaged and duplicate-key
    // cases.
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string embedding = repeated("0.5", 256);
  // A valid record written by hand; bare, it is a JSON object instead of a list, and the text
  // edits below each break one field.
  const std::string record =
      R"({"chunkIndex":0,"speakerIndex":1,"startFrame":1,"endFrame":6,"startTime":0.1,"endTime":1.4,)"
      R"("embedding256":)" + embedding + R"(,"rho128":)" + repeated("0.75", 128) + R"(,"cluster":4})";
  // The export with its second record changed.
  const auto damaged = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json records = nlohmann::json::parse(whole);
    change(records[1]);
    return records.dump();
  };
  const auto withValues = [&](const char* key, std::size_t count) {
    // Replaces the list under key with count values of 0.5, leaving only its length wrong.
    return damaged([=](nlohmann::json& r) { r[key] = std::vector<double>(count, 0.5); });
  };
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
  };
  // What the writer never writes is refused too, though the rest of the file would read.
  const Case cases[] = {
      {"missing file", std::nullopt},
      {"empty file", ""},
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"not JSON", "embeddings"},
      {"an object, not a list", record},
      {"a record that is not an object", "[" + record + ",7]"},
      {"a record without its cluster", "[" + record.substr(0, record.find(",\"cluster\"")) + "}]"},
      {"a frame that is no integer", "[" + std::string(record).replace(record.find("\"startFrame\":1"), 14,
                                                                      "\"startFrame\":1.5") + "]"},
      {"an embedding that is no list",
       "[" + std::string(record).replace(record.find(embedding), embedding.size(), "0.5") + "]"},
      {"an embedding of one value", withValues("embedding256", 1)},
      {"an embedding of 255 values", withValues("embedding256", 255)},
      {"an embedding of 257 values", withValues("embedding256", 257)},
      {"an empty embedding", withValues("embedding256", 0)},
      {"a PLDA feature of 127 values", withValues("rho128", 127)},
      {"a PLDA feature of 256 values", withValues("rho128", 256)},
      {"an embedding value beyond a float", damaged([](nlohmann::json& r) { r["embedding256"][7] = 1e39; })},
      {"a cluster of 1.0", damaged([](nlohmann::json& r) { r["cluster"] = 1.0; })},
      {"a chunk index of 2.0", damaged([](nlohmann::json& r) { r["chunkIndex"] = 2.0; })},
      {"a key of its own", damaged([](nlohmann::json& r) { r["frameWeights"] = {1.0, 0.5}; })},
      // A plain parse keeps the last of the two and says nothing.
      {"a key twice", std::string(whole).insert(whole.find("},{") + 3, R"("cluster":7,)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first so that the missing-file case finds none, and every other case
    // writes its own text.
    fs::remove(file);
    if (c.text) write(*c.text);
    try {
      const auto records = readExportedEmbeddings(file.string());
      ADD_FAILURE() << "read " << records.size() << " records";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.errorCode(), OfflineDiarizationError::Code::exportFailed);
      EXPECT_NE(error.message().find(file.string()), std::string::npos) << error.message();
    }
  }
  // The record itself reads in a list, and the export as written.
  write("[" + record + "]");
  // The bare record, refused above as an object, reads once it sits in a list, and the unchanged
  // export still gives both records.
  EXPECT_EQ(readExportedEmbeddings(file.string()).size(), 1u);
  write(whole);
  EXPECT_EQ(readExportedEmbeddings(file.string()).size(), 2u);
}

}  // namespace
}  // namespace tesselaudio::detail::OfflineClustering
