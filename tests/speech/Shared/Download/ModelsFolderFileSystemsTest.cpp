// The models folder on the file systems users have and under two loads at once: moves that never
// replace where renameat2 refuses RENAME_NOREPLACE (NFS, 9p, vboxsf, FUSE) or hard links; a set on
// a mount point or another file system; two loads of one set, threads or processes, with locks or
// without (NFS without a lock daemon), placing one complete set; a stop while waiting.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "platform/sys/FileError.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "tests/speech/Shared/Download/FileSystemFaults.h"
#include "tests/speech/Shared/Download/ModelHubFixture.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/SortformerModelBuilder.h"

extern char** environ;

namespace tesselaudio {
namespace {

using namespace tesselaudio::hubtest;

constexpr const char* kWeights = "Model.mlmodelc/weights/weight.bin";

// Each file of the set is what its record lists, and the record lists each file.
void expectSetMatchesItsRecord(const fs::path& set) {
  const auto record = ModelCache::readDownloadRecord(set);
  ASSERT_TRUE(record && record->files);
  std::map<std::string, int64_t> onDisk;
  for (const auto& entry : fs::recursive_directory_iterator(set)) {
    const std::string relative = entry.path().lexically_relative(set).generic_string();
    if (entry.is_regular_file() && relative != ModelCache::kDownloadRecordName &&
        relative != ModelCache::kListingNoteName) {
      onDisk[relative] = static_cast<int64_t>(entry.file_size());
    }
  }
  EXPECT_EQ(onDisk, *record->files);
  EXPECT_FALSE(ModelCache::isUsersSet(set));
}

class ModelsFolderFileSystemsTest : public ModelHubFixture {
 protected:
  void SetUp() override {
    ModelHubFixture::SetUp();
    weight_ = std::string(4096, 'w');
    publishSet();
  }

  void TearDown() override {
    filesystemfaults::setRenameError(0);
    filesystemfaults::setLinkError(0);
    filesystemfaults::setLockError(0);
    ModelHubFixture::TearDown();
  }

  // The built bundle with a weight file beside its network, as the hub serves it.
  void publishSet() {
    publishBundle(kSortformer, "main", kModel);
    hub_.putFile(kSortformer, "main", {kWeights, weight_, true});
  }

  // A set downloaded here whose network is damaged.
  void placeDamagedDownload() {
    cacheBundle(sortformerFolder(), kModel);
    testsupport::writeBytes(sortformerFolder() / kWeights, weight_);
    testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/model.onnx", "damaged");
    recordDownload();
  }

  void expectPublishedSetInPlace() {
    expectSetMatchesItsRecord(sortformerFolder());
    EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / "Model.mlmodelc/model.onnx"),
              testsupport::fileBytes(bundle_ / "model.onnx"));
    EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / kWeights), weight_);
  }

  // Waits until the log holds `count` records starting with `prefix` (the test's deadline ends a
  // wait that never comes).
  void waitForLog(const std::string& prefix, std::size_t count = 1) {
    while (countStartingWith(prefix) < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  std::string weight_;
};

// renameat2 refusing RENAME_NOREPLACE, alone and with hard links refused too: a first download, the
// recovery of a damaged download and a whole replacement land, leaving nothing beside the set.
TEST_F(ModelsFolderFileSystemsTest, DownloadsLandWhereRenameNoReplaceIsMissing) {
  struct Road {
    const char* name;
    bool damagedFirst;
    std::function<void()> run;
  };
  const Road roads[] = {
      {"first download", false, [this] { loadSortformer({kModel}); }},
      {"recovery of a damaged download", true, [this] { loadSortformer({kModel}); }},
      {"whole replacement", true,
       [this] {
         ModelHub::replaceThroughStaging(Repo::sortformer, root(), std::string(kModel), {}, {}, false,
                                         DownloadConfig::default_(), {}, ModelCache::setIdentity(sortformerFolder()),
                                         {});
       }},
  };
  for (const int renameError : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    for (const int linkError : {0, EPERM}) {
      for (const auto& road : roads) {
        SCOPED_TRACE(fmt::format("{}, renameat2 errno {}, link errno {}", road.name, renameError, linkError));
        filesystemfaults::setRenameError(0);
        fs::remove_all(root());
        if (road.damagedFirst) placeDamagedDownload();
        filesystemfaults::setRenameError(renameError);
        filesystemfaults::setLinkError(linkError);
        EXPECT_NO_THROW(road.run());
        expectPublishedSetInPlace();
        EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
      }
    }
  }
}

// On those file systems a user's set, file or link put where the download lands, during the
// download, is never replaced; the download is discarded and nothing stays in staging.
TEST_F(ModelsFolderFileSystemsTest, WhatTheUserPutsAtTheTargetIsNeverReplaced) {
  struct Placed {
    const char* name;
    std::function<void(const fs::path& folder)> place;
  };
  const Placed placed[] = {
      {"a set", [](const fs::path& folder) { testsupport::writeBytes(folder / "Model.mlmodelc/model.onnx", "mine"); }},
      {"a file", [](const fs::path& folder) { testsupport::writeBytes(folder, "my file"); }},
      {"a link", [this](const fs::path& folder) { fs::create_directory_symlink(scratch_.path(), folder); }},
  };
  for (const int linkError : {0, EPERM}) {
    for (const bool damagedFirst : {false, true}) {
      for (const auto& item : placed) {
        SCOPED_TRACE(fmt::format("{}, {}, link errno {}", item.name, damagedFirst ? "replacement" : "first download",
                                 linkError));
        filesystemfaults::setRenameError(0);
        fs::remove_all(root());
        if (damagedFirst) placeDamagedDownload();
        filesystemfaults::setRenameError(EINVAL);
        filesystemfaults::setLinkError(linkError);
        const std::string held = std::string(kModel) + "/model.onnx";
        hub_.holdFile(kSortformer, held);
        hub_.clearRequests();
        std::thread load([this] {
          try {
            loadSortformer({kModel});
          } catch (const std::exception&) {
            // The user's item decides how the load ends; the item is what is checked.
          }
        });
        ASSERT_TRUE(waitForRequestOf(held));
        fs::remove_all(sortformerFolder());
        item.place(sortformerFolder());
        const fs::file_status before = fs::symlink_status(sortformerFolder());
        const auto contents = fs::is_directory(before) ? contentsBelow(sortformerFolder())
                                                       : std::map<std::string, std::string>{};
        hub_.releaseFile(kSortformer, held);
        load.join();
        EXPECT_EQ(fs::symlink_status(sortformerFolder()).type(), before.type());
        if (fs::is_regular_file(before)) {
          EXPECT_EQ(testsupport::fileBytes(sortformerFolder()), "my file");
        } else if (fs::is_directory(before)) {
          EXPECT_EQ(contentsBelow(sortformerFolder()), contents);
        }
        EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
      }
    }
  }
}

// A file moved into a downloaded set where neither RENAME_NOREPLACE nor hard links exist: it lands,
// listed in the record; onto a file already there it fails and replaces nothing.
TEST_F(ModelsFolderFileSystemsTest, FileMovedIntoASetNeverReplacesWhatIsThere) {
  for (const int linkError : {0, EPERM}) {
    SCOPED_TRACE(fmt::format("link errno {}", linkError));
    filesystemfaults::setRenameError(0);
    filesystemfaults::setLinkError(0);
    fs::remove_all(root());
    cacheBundle(sortformerFolder(), kModel);
    recordDownload();
    filesystemfaults::setRenameError(EINVAL);
    filesystemfaults::setLinkError(linkError);
    testsupport::writeBytes(scratch_.path() / "compiled.bin", "compiled");
    EXPECT_TRUE(ModelCache::moveIntoDownloadedSet(scratch_.path() / "compiled.bin", sortformerFolder() / "compiled.bin", {}));
    EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / "compiled.bin"), "compiled");
    EXPECT_FALSE(fs::exists(scratch_.path() / "compiled.bin"));
    expectSetMatchesItsRecord(sortformerFolder());

    testsupport::writeBytes(scratch_.path() / "compiled.bin", "another");
    EXPECT_THROW(ModelCache::moveIntoDownloadedSet(scratch_.path() / "compiled.bin", sortformerFolder() / "compiled.bin", {}),
                 platform::FileError);
    EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / "compiled.bin"), "compiled");
    EXPECT_EQ(testsupport::fileBytes(scratch_.path() / "compiled.bin"), "another");
  }
}

// A set folder that is a mount point (EBUSY) or on another file system than its staging (EXDEV):
// the load fails with an error naming the folder, which stays as it was, and staging goes.
TEST_F(ModelsFolderFileSystemsTest, SetThatCannotBeSwappedIsNamedAndStagingGoes) {
  for (const int error : {EXDEV, EBUSY}) {
    for (const bool damagedFirst : {false, true}) {
      SCOPED_TRACE(fmt::format("errno {}, {}", error, damagedFirst ? "replacement" : "first download"));
      filesystemfaults::setRenameError(0);
      fs::remove_all(root());
      if (damagedFirst) placeDamagedDownload();
      const auto before = contentsBelow(sortformerFolder());
      filesystemfaults::setRenameError(error);
      expectLoadFailsNamingTheFolder(error);
      EXPECT_EQ(contentsBelow(sortformerFolder()), before);
      EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
      bool named = false;
      for (const auto& message : messages(Level::error)) {
        named = named || message.starts_with("The model set at " + sortformerFolder().string() + " cannot be replaced");
      }
      EXPECT_TRUE(named);
    }
  }
}

// Two loads of one missing or damaged set in one process, the first one's files held at the hub
// until the second waits for the set's lock: one complete set whose files match its record, and
// both loads succeed; with locks and on a file system that has none.
TEST_F(ModelsFolderFileSystemsTest, TwoThreadsLoadingOneSetPlaceOneCompleteSet) {
  const fs::path sortformerBundle = testsupport::sortformerBandOracleModel().writeBundle(scratch_.path() / "sf");
  const std::string bundle = "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc";
  hub_.putFolder(kSortformer, "main", bundle, sortformerBundle);
  hub_.putFile(kSortformer, "main", {bundle + "/weights/weight.bin", weight_, true});
  for (const int lockError : {0, ENOLCK}) {
    for (const bool damagedFirst : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, flock errno {}", damagedFirst ? "damaged set" : "missing set", lockError));
      fs::remove_all(root());
      if (damagedFirst) {
        fs::create_directories(sortformerFolder() / bundle);
        fs::copy(sortformerBundle, sortformerFolder() / bundle, fs::copy_options::recursive);
        testsupport::writeBytes(sortformerFolder() / bundle / "weights/weight.bin", weight_);
        testsupport::writeBytes(sortformerFolder() / bundle / "model.onnx", "damaged");
        recordDownload();
      }
      filesystemfaults::setLockError(lockError);
      const std::size_t waitsBefore = countStartingWith("Waiting for another load of");
      const std::string held = bundle + "/model.onnx";
      hub_.holdFile(kSortformer, held);
      hub_.clearRequests();
      std::exception_ptr failures[2];
      const auto load = [&](int i) {
        return std::thread([&, i] {
          try {
            SortformerModels::loadFromHuggingFace(SortformerConfig::balancedV2_1(), root(),
                                                  platform::MLComputeUnits::cpuOnly, {}, {});
          } catch (...) {
            failures[i] = std::current_exception();
          }
        });
      };
      std::thread first = load(0);
      ASSERT_TRUE(waitForRequestOf(held));
      std::thread second = load(1);
      waitForLog("Waiting for another load of", waitsBefore + 1);
      hub_.releaseFile(kSortformer, held);
      first.join();
      second.join();
      for (const auto& failure : failures) EXPECT_FALSE(failure) << platform::Error::messageOf(failure);
      expectSetMatchesItsRecord(sortformerFolder());
      EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / bundle / "weights/weight.bin"), weight_);
      EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / bundle / "model.onnx"),
                testsupport::fileBytes(sortformerBundle / "model.onnx"));
      EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
      filesystemfaults::setLockError(0);
    }
  }
}

// The same with two processes (the application started twice), with locks and without.
TEST_F(ModelsFolderFileSystemsTest, TwoProcessesLoadingOneSetPlaceOneCompleteSet) {
  struct Child {
    pid_t pid = 0;
    int stderrRead = -1;
  };
  const auto spawn = [this](const std::string& faults) {
    int pipeEnds[2];
    EXPECT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    const std::vector<std::string> arguments = {MODELS_OWNER_CHILD, root().string(), hub_.baseURL(), "-1", faults};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, MODELS_OWNER_CHILD, &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    child.stderrRead = pipeEnds[0];
    return child;
  };
  // Reads the child's log until a line holds `text`; false when it ended first.
  const auto readUntil = [](const Child& child, const std::string& text) {
    std::string seen;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(child.stderrRead, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.find(text) != std::string::npos) return true;
    }
  };
  const auto finish = [](const Child& child) {
    char buffer[4096];
    while (::read(child.stderrRead, buffer, sizeof buffer) > 0) {
    }
    ::close(child.stderrRead);
    int status = 0;
    EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  for (const std::string faults : {"log", "log,enolck"}) {
    for (const bool damagedFirst : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", damagedFirst ? "damaged set" : "missing set", faults));
      fs::remove_all(root());
      if (damagedFirst) placeDamagedDownload();
      const std::string held = std::string(kModel) + "/model.onnx";
      hub_.holdFile(kSortformer, held);
      hub_.clearRequests();
      const Child first = spawn(faults);
      ASSERT_TRUE(waitForRequestOf(held));
      const Child second = spawn(faults);
      EXPECT_TRUE(readUntil(second, "Waiting for another load of"));
      hub_.releaseFile(kSortformer, held);
      finish(first);
      finish(second);
      expectPublishedSetInPlace();
      EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
    }
  }
}

// A stop while a load waits for the set's lock ends that load with a cancellation, and the set
// stays as the holder leaves it.
TEST_F(ModelsFolderFileSystemsTest, StopWhileWaitingForTheLockEndsTheLoad) {
  for (const int lockError : {0, ENOLCK}) {
    SCOPED_TRACE(fmt::format("flock errno {}", lockError));
    fs::remove_all(root());
    filesystemfaults::setLockError(lockError);
    const std::size_t waitsBefore = countStartingWith("Waiting for another load of");
    std::stop_source stop;
    std::exception_ptr failure;
    {
      const ModelCache::SetLock holder(sortformerFolder(), {});
      std::thread load([&] {
        try {
          loadSortformer({kModel}, {}, stop.get_token());
        } catch (...) {
          failure = std::current_exception();
        }
      });
      waitForLog("Waiting for another load of", waitsBefore + 1);
      stop.request_stop();
      load.join();
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(RetryPolicy::isCancellation(failure)) << platform::Error::messageOf(failure);
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_FALSE(fs::exists(sortformerFolder()));
    EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
  }
}

// A lock file whose holder is gone (a process killed while it held the lock, on a file system
// without locks) is taken over; one whose holder lives is waited for.
TEST_F(ModelsFolderFileSystemsTest, LockOfAProcessThatIsGoneIsTakenOver) {
  filesystemfaults::setLockError(ENOLCK);
  fs::create_directories(root());
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // A child that ended: its id names no process, or one started at another time.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  testsupport::writeBytes(root() / ".sortformer.held", fmt::format("{} {} 1 0123456789abcdef\n", host, gone));
  EXPECT_EQ(loadSortformer({kModel}).size(), 1u);
  expectPublishedSetInPlace();
  EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
}

// A download that fills the disk leaves no partial staging behind; nor does one cut short when
// the user then places a set of their own.
TEST_F(ModelsFolderFileSystemsTest, StagingNoDownloadWillResumeIsRemoved) {
  {
    const testsupport::FileSizeLimit limit(1024);
    EXPECT_ANY_THROW(loadSortformer({kModel}));
  }
  EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(sortformerFolder()));

  fs::remove_all(root());
  for (int i = 0; i < 2; ++i) hub_.failNextRequest(kSortformer, kWeights, HubFake::Fault::httpStatus(404));
  EXPECT_ANY_THROW(loadSortformer({kModel}));
  EXPECT_TRUE(fs::exists(ModelCache::stagingFolder(root(), "sortformer")));
  cacheBundle(sortformerFolder(), kModel);
  testsupport::writeBytes(sortformerFolder() / "my notes.txt", "mine");
  const auto placed = contentsBelow(sortformerFolder());
  EXPECT_EQ(loadSortformer({kModel}).size(), 1u);
  EXPECT_EQ(contentsBelow(sortformerFolder()), placed);
  EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tesselaudio
