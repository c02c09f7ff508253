/*
 * Runs SortformerModels::loadFromHuggingFace against a fake hub that serves a test bundle, and
 * checks downloading, caching, progress reports, log lines and recovery. The fixture points the
 * registry at the fake hub, keeps the models root in a temporary folder and captures the log.
 * publish puts the bundle's files on the hub, optionally with model.onnx replaced or left out, and
 * load calls the loader on CPU only. A corrupt first download must be purged and fetched again.
 * Cancellation, offline mode and network failures must leave an existing cache untouched, and a
 * bundle without a network or a configuration without a variant must fail before any file is
 * fetched.
 */
#include "speech/Diarizer/Sortformer/SortformerModels.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModelError.h"
#include "platform/sys/CancellationError.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/support/HubFake.h"
#include "tests/support/SortformerModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepo = "TesselInference/diar-streaming-sortformer-coreml";
constexpr const char* kBundle = "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc";

// A loopback hub serving the balanced Sortformer bundle, the registry pointed at it, the models
// root in a temporary folder and the log captured.
class SortformerModelsHubTest : public testing::Test {
 protected:
  void SetUp() override {
    // reset runs before the bundle is written, so every test starts online, on the fake hub, with
    // no models root.
    reset();
    AppLogger::setMirrorsToConsole(false);
    bundle_ = testsupport::sortformerBandOracleModel().writeBundle(scratch_.path());
  }

  void TearDown() override {
    // Offline mode is a static setting that one case switches on; turning it off here keeps it
    // from reaching later tests.
    ModelHub::setOfflineMode(false);
    AppLogger::setMirrorsToConsole(true);
  }

  // The registry on the fake hub, online, and an empty models root.
  void reset() {
    ModelRegistry::setBaseURL(hub_.baseURL());
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    fs::remove_all(root());
  }

  // Serves the bundle's files; `onnx` replaces model.onnx, and `withOnnx` false leaves it out.
  void publish(const std::optional<std::string>& onnx = std::nullopt, bool withOnnx = true) {
    // Each file is published at its path relative to the bundle folder, under kBundle, so the
    // hub's layout mirrors the bundle's own.
    for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
      if (!entry.is_regular_file()) continue;
      const auto relative = entry.path().lexically_relative(bundle_).string();
      if (relative == "model.onnx" && !withOnnx) continue;
      // Only model.onnx can be replaced; every other file is served with the bytes it has on disk.
      auto bytes = relative == "model.onnx" && onnx ? *onnx : testsupport::fileBytes(entry.path());
      hub_.putFile(kRepo, "main", {std::string(kBundle) + "/" + relative, bytes, relative == "model.onnx"});
    }
  }

  fs::path root() const { return models_.path() / "Models"; }
  fs::path cachedBundle() const { return root() / "sortformer" / kBundle; }

  SortformerModels load(const SortformerConfig& config = SortformerConfig::balancedV2_1(),
                        const ProgressHandler& handler = {}, std::stop_token stop = {}) {
    return SortformerModels::loadFromHuggingFace(config, root(), platform::MLComputeUnits::cpuOnly, handler, stop);
  }

  // Counts the requests whose target contains "/resolve/", the file fetches, so a test can tell
  // whether the loader downloaded anything.
  std::size_t fileRequests() const {
    const auto requests = hub_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.target.find("/resolve/") != std::string::npos;
    }));
  }

  // The loader's own log lines.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      // Only records of category "SortformerModels" are kept, so lines from the download helpers
      // do not shift the indices the tests check.
      if (record.category == "SortformerModels") out.push_back(record.message);
    }
    return out;
  }

  bool loggedStartingWith(const std::string& prefix) const {
    const auto all = messages();
    return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); });
  }

  testsupport::HubFake hub_;
  testsupport::TemporaryFolder models_;
  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;
  fs::path bundle_;
};

TEST_F(SortformerModelsHubTest, DownloadsLoadsAndThenUsesTheCache) {
  publish();
  // The progress handler may be called off the test thread, so the reports are collected under the
  // mutex.
  std::mutex mutex;
  std::vector<DownloadProgress> reports;
  const auto models = load(SortformerConfig::balancedV2_1(), [&](const DownloadProgress& progress) {
    std::scoped_lock lock(mutex);
    reports.push_back(progress);
  });

  EXPECT_TRUE(fs::is_regular_file(cachedBundle() / "model.onnx"));
  EXPECT_EQ(models.mainModel->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 188, 188}));
  EXPECT_GT(models.compilationDuration, 0.0);
  // These are 112 silent mel frames; the model reports 14 output frames for them, one for every 8
  // input frames.
  const std::vector<float> chunk(112 * 128, testsupport::kSortformerSilentMel);
  EXPECT_EQ(models.runMainModel(chunk, 112, {}, 0, {}, 0, SortformerConfig::balancedV2_1()).chunkLength, 14);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().fractionCompleted, 1.0);

  const auto all = messages();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0], "Loading Sortformer models from HuggingFace...");
  EXPECT_EQ(all[1], "Downloading Sortformer models from HuggingFace from bundle: v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc...");
  EXPECT_TRUE(all.back().starts_with("Sortformer models loaded from HuggingFace in ")) << all.back();

  // A second load of the same configuration must come from the cache, so the count of file
  // requests stays where the first load left it.
  const auto requestsAfterFirst = fileRequests();
  EXPECT_GE(requestsAfterFirst, 3u);
  load();
  EXPECT_EQ(fileRequests(), requestsAfterFirst);
}

TEST_F(SortformerModelsHubTest, CorruptFirstDownloadIsPurgedAndFetchedAgain) {
  publish(std::string("garbage, not a network"));
  // The hub holds the good file once the corrupt one has arrived; the corrupt set never takes the
  // place, since its network does not open in staging.
  std::atomic<bool> replaced = false;
  // Once the downloading phase reports every file complete, the good model.onnx is published.
  // exchange lets this happen only once even if that report repeats, so the fetch after the purge
  // receives the good file.
  const auto models = load(SortformerConfig::balancedV2_1(), [&](const DownloadProgress& progress) {
    if (progress.phase.kind == DownloadPhase::Kind::downloading && progress.phase.totalFiles > 0 &&
        progress.phase.completedFiles == progress.phase.totalFiles && !replaced.exchange(true)) {
      publish();
    }
  });

  // The cached network matches the good bundle's, so the purge and the second download replaced
  // the corrupt one.
  EXPECT_EQ(testsupport::fileBytes(cachedBundle() / "model.onnx"), testsupport::fileBytes(bundle_ / "model.onnx"));
  EXPECT_TRUE(loggedStartingWith("First load failed: "));
  const auto all = messages();
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "Deleting v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc and re-downloading\u2026"),
            all.end());
  EXPECT_TRUE(loggedStartingWith("Sortformer models loaded from HuggingFace in "));
}

// The recovery does not fetch a listing whose set did not open: its refusal is the second error.
TEST_F(SortformerModelsHubTest, CorruptAgainGivesTheSecondErrorAfterTheSizeDiagnosis) {
  publish(std::string("garbage, not a network"));
  // With the corrupt file still published, the retry after the purge fails too, and the loader
  // throws DownloadError.
  EXPECT_THROW(load(), DownloadError);
  EXPECT_TRUE(loggedStartingWith("First load failed: "));
  // The diagnosis is model delivery's own line.
  const auto records = log_.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.category == "DownloadUtils" && r.message.find("intact") != std::string::npos;
  }));
}

TEST_F(SortformerModelsHubTest, FailuresOutsideTheCacheKeepIt) {
  struct Case {
    const char* name;
    std::function<void(SortformerModelsHubTest&)> arrange;
    bool stopAtListing;
    const char* logPrefix;
  };
  // In each case the load fails for a reason outside the cache's content. cancelled stops at the
  // first progress report, offline blocks any re-download, and unreachableHub fails on the
  // network.
  const Case cases[] = {
      {"cancelled", [](SortformerModelsHubTest&) {}, true, "Load cancelled; preserving model cache. "},
      {"offline", [](SortformerModelsHubTest&) { ModelHub::setOfflineMode(true); }, false,
       "Offline mode: load failed and re-download blocked. "},
      {"unreachableHub", [](SortformerModelsHubTest&) { ModelRegistry::setBaseURL("http://127.0.0.1:9"); },
       false, "Load failed with transient network error; preserving model cache for resume. "},
  };
  publish();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // A download of this build cut short (no network yet); a purge would remove it.
    fs::create_directories(cachedBundle());
    std::ofstream(cachedBundle() / "metadata.json") << "{}";
    ModelCache::writeDownloadRecord(root() / "sortformer", "main");
    c.arrange(*this);
    std::stop_source stop;
    EXPECT_ANY_THROW(load(SortformerConfig::balancedV2_1(),
                          [&](const DownloadProgress&) {
                            // The stop is requested from inside the first progress report, so
                            // cancellation arrives after the load is under way rather than before
                            // it starts.
                            if (c.stopAtListing) stop.request_stop();
                          },
                          stop.get_token()));
    // metadata.json still holds "{}", so the partial folder was neither purged nor overwritten.
    EXPECT_EQ(testsupport::fileBytes(cachedBundle() / "metadata.json"), "{}");
    EXPECT_TRUE(loggedStartingWith(c.logPrefix));
    // None of these failures may take the purge-and-retry path.
    EXPECT_FALSE(loggedStartingWith("First load failed: "));
  }
}

TEST_F(SortformerModelsHubTest, BundleWithoutOnnxIsNeverFetched) {
  publish(std::nullopt, false);
  // The second attempt must fail in the same way, again without fetching any file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      load();
      ADD_FAILURE() << "loaded";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.errorCase(), DownloadError::Case::notRunnableHere);
      EXPECT_EQ(error.missing(), std::vector<std::string>{kBundle});
    }
  }
  // Both refusals come before any file request and before the sortformer cache folder is created.
  EXPECT_EQ(fileRequests(), 0u);
  EXPECT_FALSE(fs::exists(root() / "sortformer"));
  EXPECT_TRUE(loggedStartingWith("Load failed: the hub offers nothing this build runs; preserving the model cache. "));
  EXPECT_FALSE(loggedStartingWith("First load failed: "));
}

TEST_F(SortformerModelsHubTest, ConfigurationWithoutVariantFailsBeforeAnyRequest) {
  publish();
  try {
    // A default SortformerConfig names no model variant, so the load must fail as modelLoadFailed
    // before contacting the hub or creating the models root.
    load(SortformerConfig());
    ADD_FAILURE() << "no error";
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.errorCode(), SortformerError::Code::modelLoadFailed);
    EXPECT_EQ(error.description(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace tesselaudio
