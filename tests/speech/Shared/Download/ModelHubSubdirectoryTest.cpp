/*
 * Tests ModelHub::download of a single repository subdirectory into a base folder, against a hub
 * fake that can hold, fail or stall individual file requests. Helpers pull the file paths and
 * listing requests out of the fake's request log. ProgressLog gathers reports from the download's
 * worker threads so the test thread can wait for a given fraction. The cases cover the concurrency
 * window, skipped folders, progress and log counts, an unmarked older folder, offline mode,
 * failure and cancellation with their staged partial files, and paths that would leave the base
 * folder.
 */
#include "speech/Shared/Download/ModelHub.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sys/CancellationError.h"
#include "platform/sys/FileIO.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/support/HubFake.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HubFake;

// The repository name under which files are published; the downloads of Repo::sortformer must
// request files from it.
constexpr const char* kSubdirectoryRepo = "TesselInference/diar-streaming-sortformer-coreml";
// A revision name used only to pin the repository in OlderUnmarkedFolderIsTakenAsItIs.
constexpr const char* kPinned = "0123456789abcdef0123456789abcdef01234567";
// A guard for waits on the other side of a loopback connection; reached only when a test fails.
constexpr auto kGuard = 20s;

// Content that depends on both position and seed, so a swapped or truncated file fails the
// comparison; byte 61 repeats byte 0, and files with different seeds differ at every position.
std::string bytesOf(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i % 61));
  return bytes;
}

// The paths of the file requests the fake saw, in arrival order.
std::vector<std::string> fileRequests(const HubFake& hub) {
  std::vector<std::string> paths;
  for (const auto& request : hub.requests()) {
    const auto at = request.target.find("/resolve/");
    if (at == std::string::npos) continue;
    // 9 is the length of "/resolve/". What follows is the revision, and the path comes after its
    // slash, so ".../resolve/main/sub/f00.bin" gives "sub/f00.bin".
    const std::string rest = request.target.substr(at + 9);
    paths.push_back(rest.substr(rest.find('/') + 1));
  }
  return paths;
}

// Listing requests, recognised by "/tree/" in the target; used to prove that a skipped or rejected
// folder was never listed.
std::vector<std::string> treeRequests(const HubFake& hub) {
  std::vector<std::string> targets;
  for (const auto& request : hub.requests()) {
    if (request.target.find("/tree/") != std::string::npos) targets.push_back(request.target);
  }
  return targets;
}

// Every report a download made, safe to fill from its file tasks.
class ProgressLog {
 public:
  // The handler captures this, so the ProgressLog must outlive the download. Each report is
  // appended under the lock and wakes any waiter.
  ProgressHandler handler() {
    return [this](const DownloadProgress& progress) {
      std::scoped_lock lock(mutex_);
      reports_.push_back(progress);
      changed_.notify_all();
    };
  }
  std::vector<DownloadProgress> reports() const {
    std::scoped_lock lock(mutex_);
    return reports_;
  }
  // True once the latest report is in the downloading phase with at least `fraction` done; false
  // after kGuard. Only the last report is checked, at each notification.
  bool waitUntil(double fraction) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] {
      return !reports_.empty() && reports_.back().phase.kind == DownloadPhase::Kind::downloading &&
             reports_.back().fractionCompleted >= fraction;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DownloadProgress> reports_;
};

// A hub fake holding one repository at "main", a base folder `to` inside the test's temporary
// folder, and a capture of the log.
class ModelHubSubdirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::setBaseURL(hub_.baseURL());
    // Revision overrides are process-wide and cleared at both ends, because one test pins the
    // repository.
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    AppLogger::setMirrorsToConsole(false);
  }

  void TearDown() override {
    ModelHub::setOfflineMode(false);
    ModelRegistry::setRevisionOverrides({});
    AppLogger::setMirrorsToConsole(true);
  }

  // The base folder; a download creates it only when it puts the finished result in place.
  fs::path to() const { return scratch_.path() / "mirror"; }
  // Where a download into to() lands before it takes to()'s place.
  fs::path staged() const { return ModelCache::stagingFolder(scratch_.path(), "mirror"); }

  void publish(const std::string& path, const std::string& bytes, const std::string& revision = "main") {
    hub_.putFile(kSubdirectoryRepo, revision, {path, bytes, false});
  }

  // Publishes sub/f00 ... as small files and returns their paths in listing order.
  std::vector<std::string> publishFiles(std::size_t count, std::size_t size = 100) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
      // Two-digit numbers keep the sorted listing in publish order, f00 through f11 for twelve
      // files; each file's seed is 'a' plus its index.
      paths.push_back(fmt::format("sub/f{:02}.bin", i));
      publish(paths.back(), bytesOf(size, static_cast<char>('a' + i)));
    }
    return paths;
  }

  void download(const std::string& subdirectory, std::int64_t maxConcurrentFiles,
                const ProgressHandler& progress = {}, const ModelHub::ShouldSkip& skip = {},
                std::stop_token stop = {}) {
    DownloadConfig config;
    // Only the window varies between tests; every other setting keeps its default.
    config.maxConcurrentFiles = maxConcurrentFiles;
    ModelHub::download(Repo::sortformer, subdirectory, to(), config, progress, skip, std::move(stop));
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.category == "DownloadUtils") out.push_back(record.message);
    }
    return out;
  }

  HubFake hub_{16};
  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;
};

TEST_F(ModelHubSubdirectoryTest, FilesOfAWindowAreInFlightTogether) {
  const auto paths = publishFiles(3);
  hub_.holdFileRequests(3, kGuard);

  download("sub", 4);

  // The fake holds file requests until three are open or kGuard runs out, so a timeout means the
  // window of 4 did not run all three together.
  EXPECT_FALSE(hub_.holdTimedOut()) << "the three requests never were in flight at once";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(platform::readFile(to() / paths[i]), bytesOf(100, static_cast<char>('a' + i)));
  }
}

TEST_F(ModelHubSubdirectoryTest, WindowBelowOneFetchesOneFileAtATime) {
  const auto paths = publishFiles(4);
  // Zero and negative windows are both expected to behave as a window of one.
  for (const std::int64_t window : {0, -3}) {
    SCOPED_TRACE(window);
    // Each pass starts without the base folder, so all four files are fetched again.
    fs::remove_all(to());
    hub_.clearRequests();
    // Read as a baseline rather than assumed to be zero after clearRequests.
    const std::size_t before = hub_.fileRequestCount();
    // At the k-th finished file the fake must have seen k file requests, never one more.
    std::vector<std::pair<std::int64_t, std::size_t>> seen;
    std::int64_t lastCompleted = 0;
    // Records a pair at each rise of completedFiles: k finished files must coincide with exactly k
    // requests, which shows that no request started before the previous file ended.
    download("sub", window, [&](const DownloadProgress& progress) {
      if (progress.phase.kind != DownloadPhase::Kind::downloading) return;
      if (progress.phase.completedFiles == lastCompleted) return;
      lastCompleted = progress.phase.completedFiles;
      seen.emplace_back(lastCompleted, hub_.fileRequestCount() - before);
    });

    EXPECT_EQ(fileRequests(hub_), paths);
    ASSERT_EQ(seen.size(), paths.size());
    for (const auto& [completed, requests] : seen) {
      EXPECT_EQ(requests, static_cast<std::size_t>(completed));
    }
  }
}

TEST_F(ModelHubSubdirectoryTest, EachFinishedFileStartsTheNextInListOrder) {
  const auto paths = publishFiles(4);
  // With a window of 2 and the first file held, only one slot is free; files 1, 2 and 3 must pass
  // through it in list order.
  hub_.holdFile(kSubdirectoryRepo, paths[0]);

  auto running = std::async(std::launch::async, [&] { download("sub", 2); });
  // With the first file held, the others pass one by one through the second slot.
  const bool allStarted = hub_.waitForFileRequests(4, kGuard);
  // Released only after all four requests arrived, which shows the other files did not wait for
  // it.
  hub_.releaseFile(kSubdirectoryRepo, paths[0]);
  running.get();

  EXPECT_TRUE(allStarted);
  // The held file's request may reach the hub after later ones: only the free slot's order is fixed.
  auto order = fileRequests(hub_);
  ASSERT_EQ(order.size(), 4u);
  const auto held = std::find(order.begin(), order.end(), paths[0]);
  ASSERT_NE(held, order.end());
  order.erase(held);
  EXPECT_EQ(order, std::vector<std::string>(paths.begin() + 1, paths.end()));
  EXPECT_TRUE(fs::exists(to() / paths[0]));
}

TEST_F(ModelHubSubdirectoryTest, SkippedFolderIsNeitherListedNorFetched) {
  publish("sub/keep.bin", "keep");
  publish("sub/skip/x.bin", "x");
  publish("sub/skip/deeper/y.bin", "y");
  std::vector<std::string> asked;
  std::mutex mutex;

  // Asked with folder paths relative to the repository; true for sub/skip must keep the fake from
  // listing it or serving x.bin and deeper/y.bin.
  download("sub", 4, {}, [&](const std::string& path) {
    // The callback may run on several threads, so the list is guarded by the mutex.
    std::scoped_lock lock(mutex);
    asked.push_back(path);
    return path == "sub/skip";
  });

  EXPECT_EQ(fileRequests(hub_), std::vector<std::string>{"sub/keep.bin"});
  for (const auto& target : treeRequests(hub_)) EXPECT_EQ(target.find("skip"), std::string::npos) << target;
  EXPECT_TRUE(fs::exists(to() / "sub/keep.bin"));
  EXPECT_FALSE(fs::exists(to() / "sub/skip"));
  EXPECT_NE(std::find(asked.begin(), asked.end(), "sub/skip"), asked.end());
}

TEST_F(ModelHubSubdirectoryTest, ProgressCountsPresentAndEmptyFilesWithTheirListedSizes) {
  publish("sub/present.bin", bytesOf(1000, 'p'));
  publish("sub/empty.bin", "");
  publish("sub/one.bin", bytesOf(50'000, 'o'));
  publish("sub/two.bin", bytesOf(70'000, 't'));
  // Present as the hub lists it (one the hub lists otherwise would be fetched again).
  testsupport::writeBytes(to() / "sub/present.bin", bytesOf(1000, 'p'));
  // With the record present, present.bin, which matches the listing, is kept; only one.bin and
  // two.bin are fetched, yet the progress counts all four files, including the present and the
  // empty one.
  ModelCache::writeDownloadRecord(to(), "main");  // a download of this build, which lends what it holds
  ProgressLog progress;

  download("sub", 4, progress.handler());

  const auto reports = progress.reports();
  ASSERT_GE(reports.size(), 6u);
  EXPECT_EQ(reports[0], (DownloadProgress{0.0, DownloadPhase::listing()}));
  // A listing report at 0 comes first, then downloading with 0 of 4 files done, before any byte
  // arrives.
  EXPECT_EQ(reports[1], (DownloadProgress{0.0, DownloadPhase::downloading(0, 4)}));
  for (std::size_t i = 2; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].phase.kind, DownloadPhase::Kind::downloading);
    EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted) << "report " << i;
  }
  // The final report reaches exactly 1.0 with all four files counted.
  EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::downloading(4, 4)}));

  auto requested = fileRequests(hub_);
  std::sort(requested.begin(), requested.end());
  EXPECT_EQ(requested, (std::vector<std::string>{"sub/one.bin", "sub/two.bin"}));
  EXPECT_EQ(platform::readFile(to() / "sub/present.bin"), bytesOf(1000, 'p'));
  EXPECT_EQ(fs::file_size(to() / "sub/empty.bin"), 0u);
  EXPECT_EQ(platform::readFile(to() / "sub/two.bin"), bytesOf(70'000, 't'));
}

TEST_F(ModelHubSubdirectoryTest, EmptyFolderReportsDoneAtOnce) {
  publish("other/file.bin", "elsewhere");
  ProgressLog progress;

  download("sub", 4, progress.handler());

  EXPECT_EQ(progress.reports(), (std::vector<DownloadProgress>{{0.0, DownloadPhase::listing()},
                                                               {1.0, DownloadPhase::downloading(0, 0)}}));
  // A subdirectory with no files reports done directly after listing, logs a zero count, and
  // requests nothing.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Found 0 files in sub", "Downloaded sub from sortformer"}));
  EXPECT_TRUE(fileRequests(hub_).empty());
}

TEST_F(ModelHubSubdirectoryTest, LogsEveryFifthFileAndTheLast) {
  publishFiles(12);

  download("sub", 4);

  std::multiset<std::string> counted;
  for (const auto& message : messages()) {
    if (message.find("/12 sub files") != std::string::npos) counted.insert(message);
  }
  // With 12 files the count is logged at 5, at 10 and at the last file; the multiset catches a
  // duplicated line.
  EXPECT_EQ(counted, (std::multiset<std::string>{"Downloaded 5/12 sub files", "Downloaded 10/12 sub files",
                                                 "Downloaded 12/12 sub files"}));
  const auto all = messages();
  EXPECT_EQ(all.front(), "Found 12 files in sub");
  EXPECT_EQ(all.back(), "Downloaded sub from sortformer");
}

// An older folder without a download record is the user's: nothing is fetched into it or removed
// from it, and what it holds of the subdirectory is taken as it is.
TEST_F(ModelHubSubdirectoryTest, OlderUnmarkedFolderIsTakenAsItIs) {
  // Pinning changes the revision asked for; with no download record in the folder, not even the
  // listing is requested.
  ModelRegistry::setRevisionOverrides({{kSubdirectoryRepo, kPinned}});
  publish("sub/keep.bin", "same bytes", kPinned);
  publish("sub/new.bin", "new bytes", kPinned);
  testsupport::writeBytes(to() / "sub/keep.bin", "same bytes");
  testsupport::writeBytes(to() / "sub/stale.bin", "not listed any more");

  download("sub", 4);

  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(platform::readFile(to() / "sub/keep.bin"), "same bytes");
  EXPECT_EQ(platform::readFile(to() / "sub/stale.bin"), "not listed any more");
  EXPECT_FALSE(fs::exists(to() / "sub/new.bin"));
  // No staging folder is left behind either.
  EXPECT_FALSE(fs::exists(staged()));
}

TEST_F(ModelHubSubdirectoryTest, OfflineFailsBeforeAnyRequest) {
  publishFiles(2);
  ModelHub::setOfflineMode(true);

  try {
    download("sub", 4);
    FAIL() << "expected networkDisabled";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.errorCase(), DownloadError::Case::networkDisabled);
    // The mode is checked before the listing; the operation names the set and the subdirectory.
    EXPECT_EQ(error.operation(), "download(sortformer/sub)");
  }
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_FALSE(fs::exists(to()));
}

TEST_F(ModelHubSubdirectoryTest, FailedFileStopsTheOthersAndKeepsTheirPartialFiles) {
  publish("sub/a.bin", bytesOf(1000, 'a'));
  publish("sub/b.bin", bytesOf(100'000, 'b'));
  publish("sub/c.bin", bytesOf(100'000, 'c'));
  hub_.holdFile(kSubdirectoryRepo, "sub/a.bin");
  // a.bin is held and then answered with 404, while b.bin and c.bin stall after 40,000 bytes each.
  // The failure must end both and keep their partial files in staging.
  hub_.failNextRequest(kSubdirectoryRepo, "sub/a.bin", HubFake::Fault::httpStatus(404));
  hub_.failNextRequest(kSubdirectoryRepo, "sub/b.bin", HubFake::Fault::afterBytes(HubFake::Fault::Kind::stallAfter, 40'000));
  hub_.failNextRequest(kSubdirectoryRepo, "sub/c.bin", HubFake::Fault::afterBytes(HubFake::Fault::Kind::stallAfter, 40'000));
  ProgressLog progress;

  auto running = std::async(std::launch::async, [&] { download("sub", 4, progress.handler()); });
  // b and c have written their first bytes to disk; only then does a get its 404.
  const bool bothWrote = progress.waitUntil(80'000.0 / 201'000.0);
  hub_.releaseFile(kSubdirectoryRepo, "sub/a.bin");

  EXPECT_TRUE(bothWrote);
  try {
    running.get();
    FAIL() << "expected the failed file's error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.errorCase(), DownloadError::Case::downloadFailed);
    EXPECT_EQ(error.path(), "sub/a.bin");
  }
  for (const char* name : {"sub/b.bin.partial", "sub/c.bin.partial"}) {
    SCOPED_TRACE(name);
    // Partial files keep the .partial suffix under the staging folder, and the base folder is
    // never put in place.
    ASSERT_TRUE(fs::exists(staged() / name));
    EXPECT_EQ(fs::file_size(staged() / name), 40'000u);
  }
  EXPECT_FALSE(fs::exists(to()));
  EXPECT_EQ(fileRequests(hub_).size(), 3u);
}

TEST_F(ModelHubSubdirectoryTest, CallerStopEndsEveryFile) {
  publish("sub/a.bin", bytesOf(100'000, 'a'));
  publish("sub/b.bin", bytesOf(100'000, 'b'));
  // Both files stall after 10,000 bytes; a stop requested at 20,000 of 200,000 must end the
  // download with CancellationError.
  hub_.failNextRequest(kSubdirectoryRepo, "sub/a.bin", HubFake::Fault::afterBytes(HubFake::Fault::Kind::stallAfter, 10'000));
  hub_.failNextRequest(kSubdirectoryRepo, "sub/b.bin", HubFake::Fault::afterBytes(HubFake::Fault::Kind::stallAfter, 10'000));
  ProgressLog progress;
  std::stop_source stop;

  auto running = std::async(std::launch::async, [&] { download("sub", 4, progress.handler(), {}, stop.get_token()); });
  ASSERT_TRUE(progress.waitUntil(20'000.0 / 200'000.0));
  stop.request_stop();

  EXPECT_THROW(running.get(), platform::CancellationError);
  // The partial file stays in staging, and the base folder is not created.
  EXPECT_TRUE(fs::exists(staged() / "sub/a.bin.partial"));
  EXPECT_FALSE(fs::exists(to()));
}

// Nothing may be written or removed outside `to`, whatever the caller or the listing names.
TEST_F(ModelHubSubdirectoryTest, PathsOutsideTheBaseFailBeforeAnyFileWork) {
  struct Case {
    const char* name;
    const char* subdirectory;
    const char* rawEntry;  // an extra listing entry of "sub", or null
    bool listed;           // whether the listing is asked for at all
  };
  // The first three cases are rejected from the subdirectory name alone, before any listing; the
  // last three only after the listing of sub returns the bad entry.
  const Case cases[] = {
      {"parent subdirectory", "../outside", nullptr, false},
      {"absolute subdirectory", "/outside", nullptr, false},
      {"subdirectory climbing back out", "sub/../../outside", nullptr, false},
      {"entry climbing out", "sub", "sub/../../evil.bin", true},
      {"absolute entry", "sub", "/evil.bin", true},
      {"entry with an empty part", "sub", "sub//evil.bin", true},
  };
  publish("sub/fine.bin", "fine");
  testsupport::writeBytes(scratch_.path() / "outside/precious.bin", "precious");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps a raw entry from carrying into later cases; the registry is
    // repointed to it before the download.
    HubFake hub;
    hub.putFile(kSubdirectoryRepo, "main", {"sub/fine.bin", "fine", false});
    if (c.rawEntry != nullptr) {
      hub.addRawEntries(kSubdirectoryRepo, "sub", nlohmann::json::array({{{"type", "file"}, {"path", c.rawEntry}, {"size", 4}}}));
    }
    ModelRegistry::setBaseURL(hub.baseURL());
    try {
      download(c.subdirectory, 4);
      ADD_FAILURE() << "expected invalidResponse";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidResponse);
    }
    EXPECT_EQ(treeRequests(hub).empty(), !c.listed);
    EXPECT_TRUE(fileRequests(hub).empty());
    EXPECT_FALSE(fs::exists(to()));
    EXPECT_EQ(platform::readFile(scratch_.path() / "outside/precious.bin"), "precious");
    std::vector<std::string> top;
    // Only the outside folder made above may sit at the top of the scratch folder: neither the
    // base folder, a staging folder nor evil.bin was created.
    for (const auto& entry : fs::directory_iterator(scratch_.path())) top.push_back(entry.path().filename().string());
    EXPECT_EQ(top, std::vector<std::string>{"outside"});
  }
}

}  // namespace
}  // namespace tesselaudio
