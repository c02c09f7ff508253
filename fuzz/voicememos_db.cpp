// The Voice Memos library database: any bytes as CloudRecordings.db. SQLite refuses them or
// answers, and every query copes with what the columns hold.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stop_token>

#include "fuzz/FuzzFolder.h"
#include "platform/sys/CancellationError.h"
#include "voicememos/Database.h"
#include "voicememos/VoiceMemosError.h"

namespace {

using voicememos::Database;
using voicememos::Recording;
using voicememos::VoiceMemosError;

// Well below the fuzzer's time-out: a query that runs long is interrupted, which is an answer.
constexpr std::chrono::duration<double> kTimeLimit{0.5};
constexpr int kMaxPages = 4;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "voicememos_db: %s\n", what);
  std::abort();
}

// Pages through one search; returns the first recording's id when there is one.
std::optional<Recording::ID> search(Database& database, Recording::FetchRequest request) {
  std::optional<Recording::ID> first;
  for (int page = 0; page < kMaxPages; ++page) {
    const auto result = database.search(request, {});
    if (static_cast<std::int64_t>(result.recordings.size()) > request.limit) fail("a page above its limit");
    if (!first && !result.recordings.empty()) first = result.recordings.front().id;
    if (!result.next) break;
    if (request.cursor == result.next) fail("a page points back to itself");
    request.cursor = result.next;
  }
  return first;
}

void query(Database& database) {
  database.folders({});
  Recording::FetchRequest request;
  request.limit = 2;
  const auto first = search(database, request);
  request.scope = Recording::FetchRequest::Scope::recentlyDeleted;
  search(database, request);
  request.scope = Recording::FetchRequest::Scope::library;
  request.query = "会議";
  request.folder = voicememos::Folder::ID{1};
  request.startDate = 0;
  request.endDate = 1e9;
  search(database, request);
  if (first) database.recording(*first, {});
  database.recording(Recording::ID{-1}, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzzsupport::scratchFolder();
  fuzzsupport::emptyFolder(root);
  fuzzsupport::writeFile(root / "CloudRecordings.db", {data, size});
  try {
    Database database(root, kTimeLimit, {});
    query(database);
  } catch (const VoiceMemosError&) {
  }
  return 0;
}
