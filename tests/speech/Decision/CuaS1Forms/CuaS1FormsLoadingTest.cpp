#include "speech/Decision/CuaS1Forms/CuaS1FormsManager.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "tests/support/CuaS1FormsModelBuilder.h"
#include "tests/support/HubFake.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

constexpr const char* kRepo = "TesselInference/cua-s1-forms-coreml";
constexpr const char* kBundle = "cua_s1_forms_fp16_options32.mlmodelc";

// A loopback hub, the registry pointed at it, the user's data folder (and so the default models
// root) in a temporary folder, and the log captured.
class CuaS1FormsLoadingTest : public testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::setBaseURL(hub_.baseURL());
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    AppLogger::setMirrorsToConsole(false);
  }

  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  void publish(const testsupport::CuaS1FormsStandInOptions& options = {}) {
    const auto bundle = testsupport::cuaS1FormsStandIn(options).writeBundle(scratch_.path() / std::to_string(++made_));
    hub_.putFolder(kRepo, "main", kBundle, bundle);
  }

  fs::path root() const { return data_.path() / "TesselAudio" / "Models"; }

  std::size_t fileRequests(const std::string& suffix = "") const {
    const auto requests = hub_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
      return r.target.find("/resolve/") != std::string::npos && r.target.ends_with(suffix);
    }));
  }

  // Log categories other than model delivery's.
  std::vector<std::string> otherCategories() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.category != "DownloadUtils") out.push_back(record.category + ": " + record.message);
    }
    return out;
  }

  std::size_t deliveryLinesStartingWith(const std::string& prefix) const {
    const auto lines = log_.messages("DownloadUtils");
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
  }

  testsupport::HubFake hub_;
  testsupport::TemporaryFolder data_;
  testsupport::ScopedVariable dataHome_{"XDG_DATA_HOME", data_.path().string()};
  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;
  int made_ = 0;
};

TEST_F(CuaS1FormsLoadingTest, DownloadsIntoTheDefaultRootAndLogsNothingOfItsOwn) {
  publish();
  ASSERT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), root());
  const auto manager = CuaS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly);

  EXPECT_TRUE(fs::is_regular_file(root() / "cua-s1-forms" / kBundle / "model.onnx"));
  EXPECT_EQ(manager->score("x", {"a", "b"}).selectedOption, "b");
  EXPECT_EQ(otherCategories(), std::vector<std::string>{});

  hub_.clearRequests();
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
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_FALSE(reports.empty());

  // A model already in that folder is found there, whatever the hub holds now.
  hub_.putFile(kRepo, "main", {std::string(kBundle) + "/model.onnx", "not a network", true});
  hub_.clearRequests();
  CuaS1FormsManager::load(elsewhere.path(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(CuaS1FormsLoadingTest, DamagedModelIsPurgedFetchedOnceMoreAndLoaded) {
  publish();
  hub_.putFile(kRepo, "main", {std::string(kBundle) + "/model.onnx", "not a network", true});
  // Once the damaged copy is on disk and about to load, the hub serves the real one.
  std::atomic<bool> mended = false;
  const auto mend = [&](const DownloadProgress& progress) {
    if (progress.phase.kind == DownloadPhase::Kind::compiling && !mended.exchange(true)) publish();
  };
  const auto manager = CuaS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly, mend);

  EXPECT_EQ(manager->score("x", {"b", "a"}).selectedIndex, 0u);
  EXPECT_EQ(deliveryLinesStartingWith("First load failed: "), 1u);
  EXPECT_EQ(deliveryLinesStartingWith(std::string("Deleting ") + kBundle + " and re-downloading"), 1u);
  EXPECT_EQ(fileRequests("/model.onnx"), 2u);
}

TEST_F(CuaS1FormsLoadingTest, ModelBreakingTheInterfaceIsRefusedWithoutRecovery) {
  publish({.extraInput = true});
  try {
    CuaS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly);
    FAIL() << "loaded";
  } catch (const CuaS1FormsError& e) {
    EXPECT_EQ(e, CuaS1FormsError::invalidModel("Unexpected input names"));
  }
  EXPECT_EQ(fileRequests("/model.onnx"), 1u);
  EXPECT_EQ(deliveryLinesStartingWith("First load failed: "), 0u);
  EXPECT_EQ(deliveryLinesStartingWith("Deleting "), 0u);
  EXPECT_TRUE(fs::is_regular_file(root() / "cua-s1-forms" / kBundle / "model.onnx"));
}

TEST_F(CuaS1FormsLoadingTest, CancelledLoadStopsBeforeTheHub) {
  publish();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(CuaS1FormsManager::load(std::nullopt, MLComputeUnits::cpuOnly, {}, stop.get_token()),
               platform::CancellationError);
  EXPECT_EQ(fileRequests(), 0u);
}

}  // namespace
}  // namespace tesselaudio
