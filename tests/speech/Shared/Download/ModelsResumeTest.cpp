// A download resumed, or a recovery lent the set in place, places the export the hub lists now and
// never a mix of two; a resume under the same listing fetches only what is missing and reads no
// kept file. Only the runtime's refusal of a set's content is remembered, for this version. A full
// disk says how much the set takes; a set folder that can never be replaced fails before anything
// is fetched. Two loads of one set make one listing and one recovery.

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/FileError.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "tests/speech/Shared/Download/FileSystemFaults.h"
#include "tests/speech/Shared/Download/ModelHubFixture.h"
#include "tests/speech/Shared/Download/CacheFaults.h"
#include "tests/support/FileSizeLimit.h"

namespace tesselaudio {
namespace {

using namespace tesselaudio::hubtest;

// Watches files for being opened or read, through the kernel (inotify), not through our code.
class ReadWatch {
 public:
  ReadWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~ReadWatch() { ::close(fd_); }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  void watch(const fs::path& file) {
    const int wd = ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS);
    EXPECT_GE(wd, 0) << file;
    watched_[wd] = file.filename().string();
  }

  // The watched files opened or read since the watches began, by name.
  std::multiset<std::string> seen() const {
    std::multiset<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & (IN_OPEN | IN_ACCESS)) != 0) names.insert(watched_.at(event->wd));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
  std::map<int, std::string> watched_;
};

class ModelsResumeTest : public ModelHubFixture {
 protected:
  void TearDown() override {
    filesystemfaults::setRenameError(0);
    cachefaults::setRenameatError(0);
    cachefaults::setOpenError(nullptr, 0);
    ModelHubFixture::TearDown();
  }

  std::map<std::string, int> fileRequestCounts() const {
    std::map<std::string, int> counts;
    for (const std::string& target : fileRequests()) ++counts[target.substr(target.find("/resolve/main/") + 14)];
    return counts;
  }

  // Listings of the repository's top folder: one per download.
  int listings() const {
    const std::string top = fmt::format("/api/models/{}/tree/main", kSortformer);
    int count = 0;
    for (const auto& request : hub_.requests()) {
      const std::string path = request.target.substr(0, request.target.find('?'));
      count += path == top ? 1 : 0;
    }
    return count;
  }

  // A download stopped once all files but the last one are fetched: they stay in staging.
  void cutShortBeforeTheLastFile() {
    std::stop_source stop;
    const ProgressHandler cut = [&stop](const DownloadProgress& progress) {
      const DownloadPhase& phase = progress.phase;
      if (phase.kind == DownloadPhase::Kind::downloading && phase.totalFiles > 1 &&
          phase.completedFiles == phase.totalFiles - 1) {
        stop.request_stop();
      }
    };
    try {
      ModelHub::download(Repo::sortformer, root(), std::string(kModel), {}, DownloadConfig::default_(), cut,
                         stop.get_token());
      ADD_FAILURE() << "the download was not cut short";
    } catch (...) {
      EXPECT_TRUE(RetryPolicy::isCancellation(std::current_exception()))
          << platform::Error::messageOf(std::current_exception());
    }
    ASSERT_FALSE(fs::exists(sortformerFolder()));
  }

  fs::path staged() const { return ModelCache::stagingFolder(root(), "sortformer"); }

  // The set in place holds exactly `files`, byte for byte, and its record lists them.
  void expectPlaced(const Export& files) {
    std::map<std::string, std::string> expected;
    std::map<std::string, int64_t> sizes;
    for (const auto& [path, bytes] : files) {
      expected[path] = bytes;
      sizes[path] = static_cast<int64_t>(bytes.size());
    }
    EXPECT_EQ(contentsBelow(sortformerFolder()), withBookkeeping(expected));
    const auto record = ModelCache::readDownloadRecord(sortformerFolder());
    ASSERT_TRUE(record && record->files);
    EXPECT_EQ(*record->files, sizes);
    EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
  }

  // What contentsBelow reads of a set holding `files`, its bookkeeping added.
  std::map<std::string, std::string> withBookkeeping(std::map<std::string, std::string> files) const {
    for (const char* bookkeeping : {ModelCache::kDownloadRecordName, ModelCache::kListingNoteName}) {
      const fs::path path = sortformerFolder() / bookkeeping;
      if (fs::exists(path)) files[bookkeeping] = testsupport::fileBytes(path);
    }
    return files;
  }
};

// A download cut short and resumed after the hub published another export under the same
// revision, with other sizes or with the same sizes and other content ids: the set placed is the
// new export, byte for byte, and its record lists it.
TEST_F(ModelsResumeTest, ResumedDownloadPlacesTheExportListedNow) {
  struct Case {
    const char* name;
    Export before;
    Export after;
  };
  const Case cases[] = {
      {"other sizes", exportOf('a', 4096, 64), exportOf('b', 5000, 80)},
      {"same sizes, other content ids", exportOf('a', 4096, 64), exportOf('b', 4096, 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    publish(c.before);
    cutShortBeforeTheLastFile();
    publish(c.after);
    EXPECT_NO_THROW(downloadSortformer({}));
    expectPlaced(c.after);
  }
}

// The recovery of a damaged set lends the staging what the set in place holds: a lent file the hub
// now lists otherwise is fetched again, whether the set notes what it was fetched under or (an
// earlier version's download) not.
TEST_F(ModelsResumeTest, RecoveryLendsOnlyWhatTheHubStillLists) {
  for (const bool noted : {true, false}) {
    SCOPED_TRACE(noted ? "set with its listing noted" : "set without a note");
    fs::remove_all(root());
    const Export before = exportOf('a', 4096, 64);
    const Export after = exportOf('b', 4096, 64);
    publish(before);
    downloadSortformer({});
    if (!noted) fs::remove(sortformerFolder() / ModelCache::kListingNoteName);
    testsupport::writeBytes(sortformerFolder() / kModel / "model.onnx", "damaged");
    publish(after);
    hub_.clearRequests();
    EXPECT_EQ(loadSortformer({kModel}).size(), 1u);
    expectPlaced(after);
    EXPECT_EQ(fileRequestCounts().count(kConfig), 1u);
  }
}

// A resume under the listing it started from fetches only the file that is missing and opens or
// reads none of the files kept in staging.
TEST_F(ModelsResumeTest, ResumeUnderTheSameListingFetchesOnlyWhatIsMissing) {
  const Export files = exportOf('a', 4096, 64);
  publish(files);
  cutShortBeforeTheLastFile();
  ReadWatch reads;
  std::set<std::string> kept;
  for (const auto& [path, bytes] : files) {
    if (!fs::exists(staged() / path)) continue;
    kept.insert(path);
    // The runtime opens the network when the set opens; every other kept file is only moved.
    if (!path.starts_with(std::string(kModel) + "/model.onnx") && !path.ends_with("metadata.json")) {
      reads.watch(staged() / path);
    }
  }
  ASSERT_EQ(kept.size(), files.size() - 1);
  hub_.clearRequests();
  downloadSortformer({});
  // Before anything here reads the set placed.
  EXPECT_THAT(reads.seen(), ::testing::IsEmpty());
  expectPlaced(files);
  std::map<std::string, int> expected;
  for (const auto& [path, bytes] : files) {
    if (!kept.contains(path)) expected[path] = 1;
  }
  EXPECT_EQ(fileRequestCounts(), expected);
}

// Failures while a fetched set opens: only the runtime's refusal of its content is remembered. After
// a passing failure the next start places the set from what was fetched; after a refusal the next
// start of the same version is refused before fetching, and another version fetches it again.
TEST_F(ModelsResumeTest, OnlyTheRuntimesRefusalIsRemembered) {
  struct Case {
    const char* name;
    int openError;       // fopen of model.onnx fails so
    bool stops;          // the stop is asked once the files are fetched
    bool refusedContent;  // the hub serves a model.onnx that is no network
  };
  const Case cases[] = {
      {"too many open files", EMFILE, false, false},
      {"input/output error", EIO, false, false},
      {"no memory", ENOMEM, false, false},
      {"a stop", 0, true, false},
      {"a network the runtime refuses", 0, false, true},
  };
  const fs::path note = ModelCache::unopenableNotePath(sortformerFolder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    Export files = exportOf('a', 4096, 64);
    if (c.refusedContent) files[std::string(kModel) + "/model.onnx"] = "not a network";
    publish(files);
    std::stop_source stop;
    const ProgressHandler stopWhenFetched = [&](const DownloadProgress& progress) {
      if (c.stops && progress.phase.kind == DownloadPhase::Kind::downloading &&
          progress.phase.completedFiles == progress.phase.totalFiles && progress.phase.totalFiles > 0) {
        stop.request_stop();
      }
    };
    cachefaults::setOpenError("/model.onnx", c.openError);
    EXPECT_ANY_THROW(ModelHub::download(Repo::sortformer, root(), std::string(kModel), {}, DownloadConfig::default_(),
                                        stopWhenFetched, stop.get_token()));
    cachefaults::setOpenError(nullptr, 0);
    EXPECT_FALSE(fs::exists(sortformerFolder()));
    EXPECT_EQ(fs::exists(note), c.refusedContent);

    hub_.clearRequests();
    if (!c.refusedContent) {
      EXPECT_NO_THROW(downloadSortformer({}));
      expectPlaced(files);
      EXPECT_FALSE(fs::exists(note));
      continue;
    }
    try {
      downloadSortformer({});
      ADD_FAILURE() << "a refused set was placed";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.errorCase(), DownloadError::Case::doesNotOpen);
    }
    EXPECT_THAT(fileRequests(), ::testing::IsEmpty());

    // The note of another version refuses nothing: this one tries the set once more.
    std::string text = testsupport::fileBytes(note);
    const std::string version = fmt::format("version {}\n", ModelCache::buildVersion());
    ASSERT_NE(text.find(version), std::string::npos);
    text.replace(text.find(version), version.size(), "version 0.0.1-earlier\n");
    testsupport::writeBytes(note, text);
    EXPECT_ANY_THROW(downloadSortformer({}));
    EXPECT_EQ(fileRequestCounts().count(std::string(kModel) + "/model.onnx"), 1u);
    EXPECT_NE(testsupport::fileBytes(note).find(version), std::string::npos);
  }
}

// A download that fills the disk fails with how much the whole set takes, and no recovery fetches
// it again.
TEST_F(ModelsResumeTest, FullDiskSaysHowMuchTheSetTakes) {
  const Export files = exportOf('a', 4096, 64);
  publish(files);
  int64_t total = 0;
  for (const auto& [path, bytes] : files) total += static_cast<int64_t>(bytes.size());
  {
    const testsupport::FileSizeLimit limit(1024);
    try {
      loadSortformer({kModel});
      ADD_FAILURE() << "the load succeeded";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.errorCase(), DownloadError::Case::diskFull);
      EXPECT_EQ(error.neededBytes(), total);
      EXPECT_EQ(error.localizedDescription(),
                "モデルをダウンロードできませんでした。ディスクの空き容量が足りません。モデルの保存に約 " +
                    DownloadError::sizeText(total) + " の空きが必要です。");
    }
  }
  EXPECT_EQ(countStartingWith("Downloading sortformer from"), 1u);
  EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
}

TEST(DownloadErrorSizeTextTest, SaysSizesAsAPersonReadsThem) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1 KB"}, {999, "1 KB"}, {64'000, "64 KB"}, {350'000'000, "350 MB"}, {1'240'000'000, "1.2 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(DownloadError::sizeText(bytes), text) << bytes;
}

// A set folder that is a mount point, or on another file system than its staging, fails before
// anything is fetched, naming the folder; the set in place stays and nothing is left beside it.
TEST_F(ModelsResumeTest, FolderThatCannotBeReplacedIsNotFetched) {
  publish(exportOf('a', 4096, 64));
  for (const int error : {EXDEV, EBUSY}) {
    for (const bool damagedFirst : {false, true}) {
      SCOPED_TRACE(fmt::format("errno {}, {}", error, damagedFirst ? "damaged download" : "missing set"));
      filesystemfaults::setRenameError(0);
      cachefaults::setRenameatError(0);
      fs::remove_all(root());
      if (damagedFirst) {
        downloadSortformer({});
        testsupport::writeBytes(sortformerFolder() / kModel / "model.onnx", "damaged");
      }
      const auto before = contentsBelow(sortformerFolder());
      hub_.clearRequests();
      // Every move of the set's folder fails so, the cache's trial as much as the swap.
      filesystemfaults::setRenameError(error);
      cachefaults::setRenameatError(error);
      expectLoadFailsNamingTheFolder(error);
      EXPECT_THAT(fileRequests(), ::testing::IsEmpty());
      EXPECT_EQ(contentsBelow(sortformerFolder()), before);
      EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
    }
  }
}

// A real mount point is found by its mount, before any trial.
TEST_F(ModelsResumeTest, MountPointIsFoundBeforeAnyTrial) {
  const fs::path proc = "/proc";
  ASSERT_TRUE(fs::is_directory(proc));
  try {
    ModelCache::checkReplaceable(scratch_.path() / ".proc.incoming" / "proc", proc);
    ADD_FAILURE() << "/proc was taken for replaceable";
  } catch (const platform::FileError& thrown) {
    EXPECT_EQ(thrown.code(), EBUSY);
    EXPECT_EQ(thrown.filePath(), proc);
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / ".proc.incoming"));
  EXPECT_NO_THROW(ModelCache::checkReplaceable(staged(), sortformerFolder()));
  EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
}

// Two loads of one missing or damaged set, the second reaching the set's lock while the first holds
// it and lists the hub: one listing, each file fetched once, one download, and both loads succeed.
// The second finds what the first placed by looking again once it holds the lock.
TEST_F(ModelsResumeTest, TwoLoadsOfOneSetMakeOneListingAndOneFetchOfEachFile) {
  hub_.putFile(kSortformer, "main", {kWeights, std::string(4096, 'w'), true});
  publishBundle(kSortformer, "main", kModel);
  for (const bool damagedFirst : {false, true}) {
    SCOPED_TRACE(damagedFirst ? "damaged set: one recovery" : "missing set");
    fs::remove_all(root());
    if (damagedFirst) {
      downloadSortformer({});
      testsupport::writeBytes(sortformerFolder() / kModel / "model.onnx", "damaged");
    }
    hub_.clearRequests();
    const std::size_t waitsBefore = countStartingWith("Waiting for another load of");
    const std::size_t downloadsBefore = countStartingWith("Downloading sortformer from");
    hub_.holdListing(kSortformer, "");
    std::exception_ptr failures[2];
    const auto load = [&](int i) {
      return std::thread([&, i] {
        try {
          loadSortformer({kModel});
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    };
    std::thread first = load(0);
    while (listings() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::thread second = load(1);
    while (countStartingWith("Waiting for another load of") == waitsBefore) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    hub_.releaseListing(kSortformer, "");
    first.join();
    second.join();
    for (const auto& failure : failures) EXPECT_FALSE(failure) << platform::Error::messageOf(failure);
    EXPECT_EQ(listings(), 1);
    EXPECT_EQ(countStartingWith("Downloading sortformer from"), downloadsBefore + 1);
    const auto counts = fileRequestCounts();
    EXPECT_FALSE(counts.empty());
    for (const auto& [path, count] : counts) EXPECT_EQ(count, 1) << path;
    EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace tesselaudio
