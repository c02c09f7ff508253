// The embedding export's reader refuses a record the writer never writes, whatever else in it
// would read.

#include "speech/Diarizer/Offline/Core/OfflineClustering.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio::detail::OfflineClustering {
namespace {

using Json = nlohmann::json;

// One record with fixed values; two copies make the export whose second record each row damages.
TimedEmbedding embedded() {
  TimedEmbedding e;
  e.chunkIndex = 2;
  e.speakerIndex = 1;
  e.startFrame = 20;
  e.endFrame = 25;
  e.startTime = 4.1;
  e.endTime = 5.4;
  e.embedding256.assign(256, 0.5f);
  e.rho128.assign(128, 0.75);
  return e;
}

TEST(OfflineClusteringExportRecordTest, RefusesWhatTheWriterNeverWrites) {
  testsupport::TemporaryFolder folder;
  const auto file = folder / "export.json";
  // Two records as written; each row damages the second.
  const std::string written = exportText({embedded(), embedded()}, {0, 3});
  // Parses the written export again for each row, changes only the second record and serializes
  // it, so the first record stays valid.
  const auto damaged = [&](const std::function<void(Json&)>& change) {
    Json records = Json::parse(written);
    change(records[1]);
    return records.dump();
  };
  const auto valueCount = [&](const char* key, std::size_t count) {
    // Replaces the list under key with count values of 0.5, so only its length is wrong.
    return damaged([=](Json& r) { r[key] = std::vector<double>(count, 0.5); });
  };
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"an embedding of one value", valueCount("embedding256", 1)},
      {"an embedding of 255 values", valueCount("embedding256", 255)},
      {"an embedding of 257 values", valueCount("embedding256", 257)},
      {"an empty embedding", valueCount("embedding256", 0)},
      {"a PLDA feature of 127 values", valueCount("rho128", 127)},
      {"a PLDA feature of 256 values", valueCount("rho128", 256)},
      {"an embedding value beyond a float", damaged([](Json& r) { r["embedding256"][7] = 1e39; })},
      {"a cluster of 1.0", damaged([](Json& r) { r["cluster"] = 1.0; })},
      {"a chunk index of 2.0", damaged([](Json& r) { r["chunkIndex"] = 2.0; })},
      {"a null cluster", damaged([](Json& r) { r["cluster"] = nullptr; })},
      {"a key of its own", damaged([](Json& r) { r["frameWeights"] = {1.0, 0.5}; })},
      // The same key twice: a plain parse keeps the last one and says nothing.
      {"a key twice", [&] {
         // An empty change leaves the export as written; second is the index of the second
         // record's opening brace, so inserting at second + 1 puts a duplicate cluster key at the
         // start of that record.
         std::string text = damaged([](Json&) {});
         const auto second = text.find("},{") + 2;
         return text.insert(second + 1, R"("cluster":7,)");
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row overwrites the same file, truncating it first, so no earlier text is left behind.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << row.text;
    try {
      const auto records = readExportedEmbeddings(file.string());
      ADD_FAILURE() << "read " << records.size() << " records";
    } catch (const OfflineDiarizationError& error) {
      // Every refusal carries the exportFailed code and a message that names the file.
      EXPECT_EQ(error.errorCode(), OfflineDiarizationError::Code::exportFailed);
      EXPECT_NE(error.message().find(file.string()), std::string::npos) << error.message();
    }
  }
  // The undamaged export still reads, so each refusal above came from its damage alone; cluster 3
  // is the second cluster passed to exportText.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << written;
  const auto records = readExportedEmbeddings(file.string());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].cluster, 3);
  EXPECT_EQ(records[1].embedding256, embedded().embedding256);
}

}  // namespace
}  // namespace tesselaudio::detail::OfflineClustering
