// What listing the recording store costs:
//   BM_RecordingsList            recordings() over 10,000 recordings of 20 segments each.
//   BM_RecordingsList_Baseline   the same SELECT with plain SQLite, every payload parsed into an
//                                nlohmann::json value and nothing more.
// The store's file lives in a temporary folder.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "VoiceCore/VoiceStore.h"
#include "tests/support/TemporaryFolder.h"

namespace {

constexpr int kRecordings = 10000;
constexpr int kSegments = 20;

testsupport::TemporaryFolder& scratch() {
  static testsupport::TemporaryFolder folder;
  return folder;
}

void require(bool ok, sqlite3* db, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Made once per process. The store makes its tables and saves the first recording; the rest go in
// through plain SQLite in one transaction, with the payload and id text save() writes: 10,000
// separate saves, each its own synced transaction, took minutes and are no part of the figure.
std::filesystem::path filledStore() {
  static const std::filesystem::path path = [] {
    const auto file = scratch() / "store.sqlite";
    std::vector<voicecore::VoiceSegment> segments;
    for (int s = 0; s < kSegments; ++s) {
      segments.push_back({"今日の議題について確認します。", s * 3.0, s * 3.0 + 2.5});
    }
    auto recordingAt = [&](int i) {
      auto recording = voicecore::VoiceRecording::make(platform::Uuid::random(), "定例会議",
                                                       "meeting.m4a", 1800.0, "done", segments);
      recording.importedAt = 750000000.0 + i;
      return recording;
    };
    voicecore::VoiceStore(file).save(recordingAt(0));
    sqlite3* db = nullptr;
    require(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, db, "open");
    require(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, db, "begin");
    sqlite3_stmt* insert = nullptr;
    require(sqlite3_prepare_v2(db, "INSERT INTO recordings(id,payload) VALUES(?,?)", -1, &insert,
                               nullptr) == SQLITE_OK, db, "prepare");
    for (int i = 1; i < kRecordings; ++i) {
      const auto recording = recordingAt(i);
      const std::string id = recording.id.toString();
      const std::string payload = recording.toJson().dump();
      sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
      require(sqlite3_step(insert) == SQLITE_DONE, db, "insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    require(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, db, "commit");
    sqlite3_close(db);
    // The store reads back every row it would have saved itself.
    if (voicecore::VoiceStore(file).recordings().size() != kRecordings) {
      throw std::runtime_error("the filled store does not list every recording");
    }
    return file;
  }();
  return path;
}

void BM_RecordingsList(benchmark::State& state) {
  voicecore::VoiceStore store(filledStore());
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.recordings());
  }
  state.SetItemsProcessed(state.iterations() * kRecordings);
}
BENCHMARK(BM_RecordingsList)->Unit(benchmark::kMillisecond);

void BM_RecordingsList_Baseline(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(filledStore().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT payload FROM recordings", -1, &statement, nullptr);
    std::vector<nlohmann::json> payloads;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
      payloads.push_back(
          nlohmann::json::parse(bytes, bytes + sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(payloads);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRecordings);
}
BENCHMARK(BM_RecordingsList_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
