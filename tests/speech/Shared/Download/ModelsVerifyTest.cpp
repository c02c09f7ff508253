// A set is placed only when every file holds the bytes its listing names: a hub that publishes
// another export under the same revision during a download, or a resume that appends to bytes of
// the old export, leads to one export placed whole or to nothing placed, never to a mix. A models
// folder linked to another disk is replaced like any other. A load whose lock was taken over while
// it was paused changes nothing of its successor's.

#include <errno.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "tests/speech/Shared/Download/CacheFaults.h"
#include "tests/speech/Shared/Download/FileSystemFaults.h"
#include "tests/speech/Shared/Download/ModelHubFixture.h"

namespace tesselaudio {
namespace {

using namespace tesselaudio::hubtest;

class ModelsVerifyTest : public ModelHubFixture {
 protected:
  void SetUp() override {
    ModelHubFixture::SetUp();
    testsupport::ModelBuilder builder("Model");
    builder.input("x", testsupport::ElementType::float32, {1, 2})
        .output("y", testsupport::ElementType::float32, {1, 2})
        .node("Neg", {"x"}, {"y"});
    otherBundle_ = builder.writeBundle(scratch_.path() / "other");
  }

  void TearDown() override {
    cachefaults::setOtherMount({});
    cachefaults::setOpenHook(nullptr, nullptr);
    filesystemfaults::setLockError(0);
    hub_.setValidator(HubFake::Validator::strongETag);
    ModelHubFixture::TearDown();
  }

  // An export with the first or the other network.
  Export exportOf(bool firstNetwork, char fill, std::size_t weightBytes) const {
    return ModelHubFixture::exportOf(firstNetwork ? bundle_ : otherBundle_, fill, weightBytes, 64);
  }

  // The set in place holds exactly `files`, byte for byte.
  void expectPlaced(const Export& files) const {
    std::map<std::string, std::string> placed = contentsBelow(sortformerFolder());
    placed.erase(ModelCache::kDownloadRecordName);
    placed.erase(ModelCache::kListingNoteName);
    EXPECT_EQ(placed, files);
  }

  // Downloads the set while the hub holds the weight file back; once the file is asked for,
  // `meanwhile` runs, and the hub lets the file go: at once, or with `releaseAfterTheEnd` only once
  // the download ended. Returns the download's failure, or null.
  std::exception_ptr downloadWhileWeightsHeld(const std::function<void()>& meanwhile, bool releaseAfterTheEnd = false) {
    hub_.holdFile(kSortformer, kWeights);
    std::exception_ptr failure;
    std::thread download([&] {
      try {
        downloadSortformer({});
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const bool asked = waitForRequestOf(kWeights);
    if (asked) meanwhile();
    if (releaseAfterTheEnd) download.join();
    hub_.releaseFile(kSortformer, kWeights);
    if (!releaseAfterTheEnd) download.join();
    EXPECT_TRUE(asked);
    return failure;
  }

  // Leaves the weight file in staging partly fetched, its validator beside it: the hub sends it in
  // small pieces, and the download is stopped once some have arrived.
  void stagePartOfTheWeights() {
    const fs::path partial = ModelCache::stagingFolder(root(), "sortformer") / (std::string(kWeights) + ".partial");
    hub_.failNextRequest(kSortformer, kWeights, HubFake::Fault::trickling(512, std::chrono::milliseconds(20)));
    std::stop_source stop;
    std::thread download([&] {
      EXPECT_ANY_THROW(ModelHub::download(Repo::sortformer, root(), std::string(kModel), {}, DownloadConfig::default_(),
                                          {}, stop.get_token()));
    });
    std::error_code error;
    while (!(fs::exists(partial) && fs::file_size(partial, error) >= 1024)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.request_stop();
    download.join();
    ASSERT_TRUE(fs::exists(partial));
    ASSERT_LT(fs::file_size(partial), 4096u);
  }

  fs::path otherBundle_;
};

// The hub publishes another export under "main" while a download waits for the weight file: with
// the same sizes, with other sizes, and with part of the weights of the old export staged, resumed
// under a validator that changes with the file or one that does not. The download lists the hub
// again and places the new export whole; what arrived of the old one is not kept.
TEST_F(ModelsVerifyTest, ReExportDuringADownloadPlacesOneExportWhole) {
  struct Case {
    const char* name;
    std::size_t newWeightBytes;
    bool resumesStagedPart;
    HubFake::Validator validator;
  };
  const Case cases[] = {
      {"same sizes", 4096, false, HubFake::Validator::strongETag},
      {"other sizes", 5000, false, HubFake::Validator::strongETag},
      {"old part resumed, ETag", 4096, true, HubFake::Validator::strongETag},
      {"old part resumed, Last-Modified alone", 4096, true, HubFake::Validator::lastModifiedOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    hub_.setValidator(c.validator);
    const Export before = exportOf(true, 'a', 4096);
    const Export after = exportOf(false, 'b', c.newWeightBytes);
    publish(before);
    if (c.resumesStagedPart) stagePartOfTheWeights();
    const std::exception_ptr failure = downloadWhileWeightsHeld([&] { publish(after); });
    EXPECT_FALSE(failure) << platform::Error::messageOf(failure);
    expectPlaced(after);
    EXPECT_THAT(besideTheSets(root()), ::testing::IsEmpty());
  }
}

// Files that never come as a listing names them (a hub that keeps publishing, something on the way
// that changes the bytes): after one more listing the download fails as a failed download, and the
// set in place, or its absence, stays as it was.
TEST_F(ModelsVerifyTest, FilesThatNeverMatchTheListingPlaceNothing) {
  const Export files = exportOf(true, 'a', 4096);
  for (const bool setInPlace : {false, true}) {
    SCOPED_TRACE(setInPlace ? "recovery of a damaged set" : "first download");
    fs::remove_all(root());
    publish(files);
    if (setInPlace) {
      downloadSortformer({});
      testsupport::writeBytes(sortformerFolder() / kModel / "model.onnx", "damaged");
    }
    const auto before = contentsBelow(sortformerFolder());
    hub_.clearRequests();
    for (int fetch = 0; fetch < 2; ++fetch) {
      hub_.failNextRequest(kSortformer, kWeights, HubFake::Fault::servingBytes(std::string(4096, 'z')));
    }
    try {
      if (setInPlace) {
        loadSortformer({kModel});
      } else {
        downloadSortformer({});
      }
      ADD_FAILURE() << "a set was placed";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.errorCase(), DownloadError::Case::notAsListed) << error.description();
      EXPECT_EQ(error.localizedDescription(),
                "モデルをダウンロードできませんでした。届いたファイルが配布元の一覧と一致しません。"
                "しばらくしてからもう一度試してください。");
    }
    EXPECT_EQ(contentsBelow(sortformerFolder()), before);
    int weightFetches = 0;
    for (const std::string& target : fileRequests()) weightFetches += target.ends_with(kWeights) ? 1 : 0;
    EXPECT_EQ(weightFetches, 2);
  }
}

// A set lent to the staging of a recovery holds a file damaged after its download, its note still
// naming the listed file: the damaged bytes are fetched again, not placed again.
TEST_F(ModelsVerifyTest, LentFileIsCheckedByItsBytes) {
  const Export files = exportOf(true, 'a', 4096);
  publish(files);
  downloadSortformer({});
  ASSERT_TRUE(fs::exists(sortformerFolder() / ModelCache::kListingNoteName));
  // The same size, so that only the bytes tell.
  testsupport::writeBytes(sortformerFolder() / kConfig, std::string(64, 'x'));
  hub_.clearRequests();
  downloadSortformer({});
  expectPlaced(files);
  EXPECT_THAT(fileRequests(), ::testing::ElementsAre(::testing::EndsWith(kConfig)));
}

// The models folder is a link to a folder on a disk of its own: a damaged set there is recovered,
// and a download into the existing set is placed.
TEST_F(ModelsVerifyTest, ModelsFolderLinkedToAnotherDiskRecovers) {
  const fs::path disk = scratch_.path() / "disk";
  fs::create_directories(disk / "Models");
  fs::remove_all(root());
  fs::create_directory_symlink(disk / "Models", root());
  cachefaults::setOtherMount(disk);
  const Export files = exportOf(true, 'a', 4096);
  publish(files);
  downloadSortformer({});
  expectPlaced(files);

  testsupport::writeBytes(sortformerFolder() / kModel / "model.onnx", "damaged");
  EXPECT_EQ(loadSortformer({kModel}).size(), 1u);
  expectPlaced(files);

  const Export next = exportOf(false, 'b', 4096);
  publish(next);
  downloadSortformer({});
  expectPlaced(next);
  EXPECT_TRUE(fs::is_symlink(root()));
}

// The test, as another machine's load that found this one's lease run out, takes the lock over and
// moves the staging folder to a name of its own, as a load that takes over does.
const char* const kSuccessor = "far-host.example 4242 77 fedcba9876543210 0000000000000000\n";
const char* const kSuccessorsStaging = ".sortformer.held-fedcba9876543210.incoming";
fs::path heldFile;
std::map<std::string, std::string> stagingAtTakeover;

void takeOver() {
  if (testsupport::fileBytes(heldFile) == kSuccessor) return;
  fs::rename(heldFile, heldFile.string() + ".gone");
  fs::remove(heldFile.string() + ".gone");
  testsupport::writeBytes(heldFile, kSuccessor);
  const fs::path models = heldFile.parent_path();
  std::error_code error;
  for (fs::directory_iterator it(models, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".sortformer.held-") && name.ends_with(".incoming") && name != kSuccessorsStaging) {
      fs::rename(it->path(), models / kSuccessorsStaging, error);
      EXPECT_FALSE(error) << it->path() << ": " << error.message();
      break;
    }
  }
  EXPECT_TRUE(fs::is_directory(models / kSuccessorsStaging));
  stagingAtTakeover = contentsBelow(models / kSuccessorsStaging);
}

// On a file system without locks, a download paused past the lease wakes after another load took
// its lock over: mid-transfer (its next renewal finds out), with the transfer going on at once
// (before that renewal: what it writes, renames or creates by its paths misses its successor's
// staging), or with the set fetched, right before opening and placing it. It fails, places nothing,
// leaves the staging as the successor found it and the successor's lock in place; the set placed
// afterwards is the export, whole.
TEST_F(ModelsVerifyTest, HolderWokenAfterATakeoverChangesNothingOfItsSuccessor) {
  filesystemfaults::setLockError(ENOLCK);
  heldFile = ModelCache::detail::besideFolder(sortformerFolder(), ".held");
  const Export files = exportOf(true, 'a', 4096);
  publish(files);
  enum class Wakes { midTransfer, transferGoesOn, beforePlacing };
  for (const Wakes wakes : {Wakes::midTransfer, Wakes::transferGoesOn, Wakes::beforePlacing}) {
    SCOPED_TRACE(static_cast<int>(wakes));
    fs::remove_all(root());
    hub_.clearRequests();
    stagingAtTakeover.clear();
    std::exception_ptr failure;
    if (wakes != Wakes::beforePlacing) {
      // Held: the hub lets the file go only once the download ended, which it does on its own
      // renewal. Going on: the hub lets it go right after the takeover.
      failure = downloadWhileWeightsHeld(&takeOver, wakes == Wakes::midTransfer);
    } else {
      cachefaults::setOpenHook("/model.onnx", &takeOver);
      try {
        downloadSortformer({});
      } catch (...) {
        failure = std::current_exception();
      }
      cachefaults::setOpenHook(nullptr, nullptr);
    }
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const platform::FileError& error) {
      EXPECT_EQ(error.code(), ENOLCK) << error.description();
      EXPECT_EQ(error.filePath(), heldFile);
    } catch (...) {
      ADD_FAILURE() << platform::Error::messageOf(failure);
    }
    EXPECT_FALSE(fs::exists(sortformerFolder()));
    EXPECT_EQ(contentsBelow(root() / kSuccessorsStaging), stagingAtTakeover);
    EXPECT_EQ(testsupport::fileBytes(heldFile), kSuccessor);

    // The successor's turn: it takes over what it found and places the export whole.
    fs::remove(heldFile);
    downloadSortformer({});
    expectPlaced(files);
  }
}

// On a file system without locks each holder stages under its own name: a load stopped with part of
// the set staged leaves it for the next load, which resumes it (what arrived is not fetched again),
// while an older staging folder of another holder goes; no staging folder stays once the set is placed.
TEST_F(ModelsVerifyTest, StagingOfAHolderThatWentIsResumedByTheNext) {
  filesystemfaults::setLockError(ENOLCK);
  const Export files = exportOf(true, 'a', 4096);
  publish(files);
  // The weights arrive in small pieces; the load is stopped once some have.
  hub_.failNextRequest(kSortformer, kWeights, HubFake::Fault::trickling(512, std::chrono::milliseconds(20)));
  const auto staged = [this]() -> std::optional<fs::path> {
    std::error_code error;
    for (fs::directory_iterator it(root(), error); !error && it != fs::directory_iterator(); it.increment(error)) {
      const fs::path set = it->path() / "sortformer";
      const fs::path partial = set / (std::string(kWeights) + ".partial");
      if (it->path().filename().string().starts_with(".sortformer.held-") && fs::exists(partial, error) &&
          fs::file_size(partial, error) >= 1024) {
        return set;
      }
    }
    return std::nullopt;
  };
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::thread download([&] {
    EXPECT_ANY_THROW(ModelHub::download(Repo::sortformer, root(), std::string(kModel), {}, DownloadConfig::default_(),
                                        {}, stop.get_token()));
    ended = true;
  });
  while (!ended && !staged()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop.request_stop();
  download.join();
  ASSERT_TRUE(staged());
  std::vector<std::string> arrived;
  for (const auto& [path, bytes] : contentsBelow(*staged())) {
    if (files.contains(path)) arrived.push_back(path);
  }
  ASSERT_FALSE(arrived.empty());

  const fs::path stale = root() / ".sortformer.held-0123456789abcdef.incoming" / "sortformer";
  fs::create_directories(stale);
  testsupport::writeBytes(stale / kConfig, std::string(64, 'x'));
  fs::last_write_time(stale, fs::last_write_time(*staged()) - std::chrono::hours(1));
  hub_.clearRequests();
  downloadSortformer({});
  expectPlaced(files);
  for (const std::string& path : arrived) {
    EXPECT_THAT(fileRequests(), ::testing::Not(::testing::Contains(::testing::EndsWith(path))));
  }
  EXPECT_THAT(besideTheSets(root()), ::testing::Not(::testing::Contains(::testing::EndsWith(".incoming"))));
}

}  // namespace
}  // namespace tesselaudio
