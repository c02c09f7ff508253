/*
 * Checks how CuaS1FormsManager::load fetches the forms model from a loopback hub into a models
 * folder, reuses a copy already there, and either recovers from or refuses a bad one. Each test
 * publishes a bundle through publish, loads it, then judges the outcome from three things: the
 * file requests the hub recorded, the files left on disk, and the delivery log lines counted by
 * prefix. hub_.clearRequests separates a second load's requests from the first's.
 */
#include "speech/Decision/CuaS1Forms/CuaS1FormsManager.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsError.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "tests/support/CuaS1FormsModelBuilder.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

constexpr const char* kRepo = "TesselInference/cua-s1-forms-coreml";
constexpr const char* kBundle = "cua_s1_forms_fp16_options32.mlmodelc";

// The loopback hub fixture, with the stand-in published on demand.
class CuaS1FormsLoadingTest : public testsupport::LoopbackHubTest {
 protected:
  void publish(const testsupport::CuaS1FormsStandInOptions& options = {}) {
    // ++made_ gives each call its own scratch subfolder, so a second publish writes a fresh bundle
    // rather than overwriting the files of the one served before.
    const auto bundle = testsupport::cuaS1FormsStandIn(options).writeBundle(scratch_.path() / std::to_string(++made_));
    hub_.putFolder(kRepo, "main", kBundle, bundle);
  }

  // With the default empty suffix every request counts, since every string ends with the empty
  // string; with "/model.onnx" only network downloads count.
  std::size_t fileRequests(const std::string& suffix = "") const {
    const auto files = requestedFiles();
    return static_cast<std::size_t>(
        std::count_if(files.begin(), files.end(), [&](const std::string& f) { return f.ends_with(suffix); }));
  }

  // Log lines of categories other than model delivery's.
  std::vector<std::string> otherCategories() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      // Delivery lines are left out so that a test can assert the load logged nothing in any other
      // category.
      if (record.category != "DownloadUtils") out.push_back(record.category + ": " + record.message);
    }
    return out;
  }

  std::size_t deliveryLinesStartingWith(const std::string& prefix) const {
    const auto all = lines("DownloadUtils");
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
  }

  // Number of bundles written so far; it names the next scratch subfolder.
  int made_ = 0;
};

TEST_F(CuaS1FormsLoadingTest, DownloadsIntoTheDefaultRootAndLogsNothingOfItsOwn) {
  publish();
  // Guards that loading with no root really means the fixture's models root, so the file checks
  // below look in the right place.
  ASSERT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), modelsRoot());
  const auto manager = CuaS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly);

  // The model lands in a folder named after the bundle, inside a "cua-s1-forms" folder of the
  // root.
  EXPECT_TRUE(fs::is_regular_file(modelsRoot() / "cua-s1-forms" / kBundle / "model.onnx"));
  // The test model scores each option by its byte sum, so "b" beats "a".
  EXPECT_EQ(manager->score("x", {"a", "b"}).selectedOption, "b");
  EXPECT_EQ(otherCategories(), std::vector<std::string>{});

  hub_.clearRequests();
  // A second load with the model already cached must fetch no file from the hub.
  CuaS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly);
  EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(CuaS1FormsLoadingTest, GivenRootHoldsTheCacheFolder) {
  publish();
  testsupport::TemporaryFolder elsewhere;
  std::vector<DownloadProgress> reports;
  const auto manager = CuaS1FormsManager::load(elsewhere.path(), MLComputeUnits::cpuOnly,
                                               [&](const DownloadProgress& p) { reports.push_back(p); });
  EXPECT_TRUE(fs::is_regular_file(elsewhere.path() / "cua-s1-forms" / kBundle / "model.onnx"));
  // The default root must not even be created when another root is given.
  EXPECT_FALSE(fs::exists(modelsRoot()));
  EXPECT_FALSE(reports.empty());

  // A model already in that folder is found there, whatever the hub holds now.
  hub_.putFile(kRepo, "main", {std::string(kBundle) + "/model.onnx", "not a network", true});
  // The hub now serves a broken model.onnx, so zero file requests proves the cached copy was
  // reused and the broken one never fetched.
  hub_.clearRequests();
  CuaS1FormsManager::load(elsewhere.path(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(CuaS1FormsLoadingTest, DamagedModelIsPurgedFetchedOnceMoreAndLoaded) {
  publish();
  hub_.putFile(kRepo, "main", {std::string(kBundle) + "/model.onnx", "not a network", true});
  // Once the damaged copy has arrived (it never opens, so it never takes the set's place), the hub
  // serves the real one.
  std::atomic<bool> mended = false;
  // Runs on the loader's progress reports. The first downloading report with every file complete
  // republishes the good model, and exchange keeps this to once even if such reports repeat.
  const auto mend = [&](const DownloadProgress& progress) {
    const bool arrived = progress.phase.kind == DownloadPhase::Kind::downloading && progress.phase.totalFiles > 0 &&
                         progress.phase.completedFiles == progress.phase.totalFiles;
    if (arrived && !mended.exchange(true)) publish();
  };
  const auto manager = CuaS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly, mend);

  // With {"b", "a"}, "b" has the larger byte sum, so index 0 shows that the good model is what
  // finally loaded.
  EXPECT_EQ(manager->score("x", {"b", "a"}).selectedIndex, 0u);
  EXPECT_EQ(deliveryLinesStartingWith("First load failed: "), 1u);
  EXPECT_EQ(deliveryLinesStartingWith(std::string("Deleting ") + kBundle + " and re-downloading"), 1u);
  // Two downloads of model.onnx: the broken first copy and the good one fetched after the purge.
  EXPECT_EQ(fileRequests("/model.onnx"), 2u);
}

TEST_F(CuaS1FormsLoadingTest, ModelBreakingTheInterfaceIsRefusedWithoutRecovery) {
  // extraInput gives the model an input the manager does not expect.
  publish({.extraInput = true});
  try {
    CuaS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly);
    FAIL() << "loaded";
  } catch (const CuaS1FormsError& e) {
    EXPECT_EQ(e, CuaS1FormsError::invalidModel("Unexpected input names"));
  }
  // An interface mismatch is not handled as a damaged download: one fetch, no retry log lines, and
  // the downloaded file is kept on disk.
  EXPECT_EQ(fileRequests("/model.onnx"), 1u);
  EXPECT_EQ(deliveryLinesStartingWith("First load failed: "), 0u);
  EXPECT_EQ(deliveryLinesStartingWith("Deleting "), 0u);
  EXPECT_TRUE(fs::is_regular_file(modelsRoot() / "cua-s1-forms" / kBundle / "model.onnx"));
}

TEST_F(CuaS1FormsLoadingTest, CancelledLoadStopsBeforeTheHub) {
  publish();
  std::stop_source stop;
  // The stop is requested before load is even called.
  stop.request_stop();
  EXPECT_THROW(CuaS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly, {}, stop.get_token()),
               platform::CancellationError);
  // No file request at all: the cancellation is seen before the hub is contacted.
  EXPECT_EQ(fileRequests(), 0u);
}

}  // namespace
}  // namespace tesselaudio
