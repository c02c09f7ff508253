#include "speech/Shared/Download/DownloadError.h"
#include "speech/VAD/VadManager.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/Environment.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "tests/support/HubFake.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/VadModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

// The repository and bundle the hub serves; a download is expected to land below
// root()/"silero-vad"/kBundle.
constexpr const char* kRepo = "TesselInference/silero-vad-coreml";
constexpr const char* kBundle = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

// A loopback hub serving the echo stand-in, the registry pointed at it, the user's data folder
// (and so the default models root) in a temporary folder, and the log captured.
class VadManagerLoadingTest : public testing::Test {
 protected:
  void SetUp() override {
    // The earlier value is kept before it is overwritten, so TearDown can put it back, or unset
    // the variable if it was absent, instead of leaving the temporary folder set for later tests.
    previousData_ = platform::Environment::value("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    // The registry is sent to the loopback hub, its revision overrides are cleared and offline
    // mode is turned off, so each test downloads from hub_ whatever earlier tests set.
    ModelRegistry::setBaseURL(hub_.baseURL());
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    AppLogger::setMirrorsToConsole(false);
    // bundle_ is the local folder that publish() serves, so a test can change it, for example by
    // removing its network, before publishing.
    bundle_ = testsupport::vadEchoModel().writeBundle(scratch_.path());
  }

  void TearDown() override {
    AppLogger::setMirrorsToConsole(true);
    if (previousData_) {
      ::setenv("XDG_DATA_HOME", previousData_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  // Serves the whole bundle folder under kRepo at revision "main".
  void publish() { hub_.putFolder(kRepo, "main", kBundle, bundle_); }

  fs::path root() const { return data_.path() / "TesselAudio" / "Models"; }

  // Only requests whose target holds "/resolve/" count as file fetches; an empty suffix counts
  // every such fetch.
  std::size_t fileRequests(const std::string& suffix = "") const {
    const auto requests = hub_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
      return r.target.find("/resolve/") != std::string::npos && r.target.ends_with(suffix);
    }));
  }

  // Messages of one log category, in the order they were recorded.
  std::vector<std::string> lines(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.category == category) out.push_back(record.message);
    }
    return out;
  }

  std::size_t countStartingWith(const std::string& category, const std::string& prefix) const {
    const auto all = lines(category);
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
  }

  testsupport::HubFake hub_;
  testsupport::TemporaryFolder data_;
  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;
  std::optional<std::string> previousData_;
  fs::path bundle_;
};

// With nothing cached, the default constructor fetches the set, loads it and logs the load and its
// duration.
TEST_F(VadManagerLoadingTest, DownloadsIntoTheModelsRootAndReportsTheTime) {
  publish();
  // Guards the XDG redirect: without it, the file checks below would look somewhere other than
  // where the download went.
  ASSERT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), root());
  VadManager vad;

  EXPECT_TRUE(vad.isAvailable());
  EXPECT_TRUE(fs::is_regular_file(root() / "silero-vad" / kBundle / "model.onnx"));
  const auto vadLines = lines("VadManager");
  EXPECT_NE(std::find(vadLines.begin(), vadLines.end(), "VAD model loaded successfully"), vadLines.end());
  // The time must carry two decimals, as in "VAD system initialized in 0.42s".
  const std::regex initialized(R"(VAD system initialized in \d+\.\d\ds)");
  EXPECT_TRUE(std::any_of(vadLines.begin(), vadLines.end(),
                          [&](const std::string& line) { return std::regex_match(line, initialized); }));
  EXPECT_FLOAT_EQ(vad.processChunk(std::vector<float>(4096, 0.4f)).probability, 0.4f);

  // The second manager finds the cached copy and makes no request at all.
  hub_.clearRequests();
  VadManager second(VadConfig::default_());
  EXPECT_TRUE(second.isAvailable());
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(VadManagerLoadingTest, DamagedModelIsPurgedFetchedOnceMoreAndLoaded) {
  publish();
  hub_.putFile(kRepo, "main", {std::string(kBundle) + "/model.onnx", "not a network", true});
  // Once the damaged copy has arrived (it never opens, so it never takes the set's place), the hub
  // serves the real one.
  std::atomic<bool> mended = false;
  // The callback fires on progress reports; it publishes the real bundle once the downloading
  // phase reports every file complete. exchange makes sure it publishes only once, however many
  // reports follow.
  const auto mend = [&](const DownloadProgress& progress) {
    const bool arrived = progress.phase.kind == DownloadPhase::Kind::downloading && progress.phase.totalFiles > 0 &&
                         progress.phase.completedFiles == progress.phase.totalFiles;
    if (arrived && !mended.exchange(true)) publish();
  };
  VadManager vad(VadConfig::default_(), mend);

  EXPECT_TRUE(vad.isAvailable());
  // One failed load, one purge and exactly two fetches of model.onnx: the damaged copy, then the
  // real one.
  EXPECT_EQ(countStartingWith("DownloadUtils", "First load failed: "), 1u);
  EXPECT_EQ(countStartingWith("DownloadUtils", std::string("Deleting ") + kBundle + " and re-downloading"), 1u);
  EXPECT_EQ(fileRequests("/model.onnx"), 2u);
}

// A bundle the hub lists without its network could not run here: nothing of the set is fetched.
TEST_F(VadManagerLoadingTest, BundleWithoutItsNetworkIsNeverFetched) {
  fs::remove(bundle_ / "model.onnx");
  publish();
  // The bundle is refused with a DownloadError before anything is cached, and no purge is logged.
  EXPECT_THROW(VadManager{VadConfig::default_()}, DownloadError);
  const auto cached = root() / "silero-vad" / kBundle;
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_EQ(countStartingWith("DownloadUtils", "Deleting "), 0u);

  hub_.clearRequests();
  // A second attempt is refused again without fetching a single file, so the refusal needs no file
  // download.
  EXPECT_THROW(VadManager{VadConfig::default_()}, DownloadError);
  EXPECT_EQ(fileRequests(), 0u);
  EXPECT_FALSE(fs::exists(cached));
}

TEST_F(VadManagerLoadingTest, GivenFolderHoldsTheModelsBelowModels) {
  publish();
  testsupport::TemporaryFolder elsewhere;
  // A given folder takes the models below its own "Models" folder, and the default root is never
  // created.
  VadManager vad(VadConfig::default_(), elsewhere.path());
  EXPECT_TRUE(vad.isAvailable());
  EXPECT_TRUE(fs::is_regular_file(elsewhere.path() / "Models" / "silero-vad" / kBundle / "model.onnx"));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(VadManagerLoadingTest, ProvidedModelIsTakenAsItIs) {
  VadConfig config;
  config.defaultThreshold = 0.5f;
  config.debugMode = true;
  // A provided model is used as given: the config is kept unchanged, one line is logged and the
  // hub is never asked.
  VadManager vad(config, testsupport::loadVadEchoModel(scratch_.path() / "given"));
  EXPECT_TRUE(vad.isAvailable());
  EXPECT_EQ(vad.currentConfig(), config);
  const auto vadLines = lines("VadManager");
  EXPECT_EQ(vadLines, std::vector<std::string>{"VAD initialized with provided model"});
  EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace tesselaudio
