#include "speech/Enhancement/LocalVQE/LocalVqeManager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "speech/Enhancement/LocalVQE/LocalVqeError.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "tests/speech/Enhancement/LocalVQE/LocalVqeFixture.h"
#include "tests/support/LocalVqeModelBuilder.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using localvqetest::cleaned;
using localvqetest::configFor;
using localvqetest::ramp;

constexpr const char* kRepo = "TesselInference/localvqe-coreml";
const std::string kRealtimeBundle = "localvqe-v1.2-1.3M-16ms.mlmodelc";
const std::string kBatchBundle = "localvqe-v1.3-4.8M-256ms.mlmodelc";

// The loopback hub serving a realtime and a batch stand-in under their real names.
class LocalVqeLoadingTest : public testsupport::LoopbackHubTest {
 protected:
  void SetUp() override {
    LoopbackHubTest::SetUp();
    // Both call lengths are served, so a test can check that only the configured bundle is fetched
    // and the other stays on the hub.
    for (std::int64_t samples : {256, 4096}) {
      const auto bundle = testsupport::localVqeStandIn({.samples = samples}).writeBundle(scratch_.path());
      hub_.putFolder(kRepo, "main", bundle.filename().string(), bundle);
    }
  }

  // The manager's cache folder under the models root; each downloaded bundle sits in cache() /
  // bundle name.
  fs::path cache() const { return modelsRoot() / "localvqe"; }

  // Every file of the cache folder but partial downloads, which a later download resumes.
  std::set<std::string> completeFiles() const {
    std::set<std::string> files;
    if (!fs::exists(cache())) return files;
    for (const auto& entry : fs::recursive_directory_iterator(cache())) {
      const auto name = entry.path().filename().string();
      if (entry.is_regular_file() && !name.ends_with(".partial")) files.insert(fs::relative(entry.path(), cache()));
    }
    return files;
  }

  // Lines from any category but DownloadUtils, as "category: message", so the manager's own log
  // lines can be counted apart from download progress.
  std::vector<std::string> otherCategories() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.category != "DownloadUtils") out.push_back(record.category + ": " + record.message);
    }
    return out;
  }
};

TEST_F(LocalVqeLoadingTest, FetchesOnlyTheConfiguredModelAndLogsOneLine) {
  // A manager built without a folder downloads into the default models directory, so this equality
  // is what makes cache() the place to look.
  ASSERT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), modelsRoot());
  const LocalVqeManager vqe(configFor(256));

  EXPECT_TRUE(vqe.isAvailable());
  EXPECT_EQ(vqe.config(), configFor(256));
  const auto files = requestedFiles();
  ASSERT_FALSE(files.empty());
  // Every request lies under the realtime bundle, so nothing of the batch bundle was fetched.
  for (const auto& file : files) EXPECT_TRUE(file.starts_with(kRealtimeBundle + "/")) << file;
  EXPECT_TRUE(fs::is_regular_file(cache() / kRealtimeBundle / "model.onnx"));
  EXPECT_FALSE(fs::exists(cache() / kBatchBundle));

  const auto lines = otherCategories();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  // The one line names variant and chunk and the load time in seconds with two decimals, for
  // example "loaded in 0.37s".
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(LocalVqeManager: LocalVQE v1\.2/16ms loaded in [0-9]+\.[0-9]{2}s)")))
      << lines[0];

  const auto mic = ramp(1000, 1.0f), ref = ramp(1000, 2.0f);
  EXPECT_EQ(vqe.process(mic, ref), cleaned(mic, ref));

  // Found in the cache the next time.
  hub_.clearRequests();
  const LocalVqeManager again(configFor(256));
  EXPECT_EQ(requestedFiles(), std::vector<std::string>{});
}

TEST_F(LocalVqeLoadingTest, FolderWithTheFileLoadsWithoutHubOrLog) {
  testsupport::TemporaryFolder folder;
  testsupport::localVqeStandIn({.samples = 4096}).writeBundle(folder.path());
  // Given a folder, the manager reads the bundle from it directly: no hub request and no log line.
  const LocalVqeManager vqe(configFor(4096), folder.path());
  EXPECT_EQ(vqe.makeStream()->samplesPerCall(), 4096);
  EXPECT_EQ(hub_.requests().size(), 0u);
  EXPECT_EQ(log_.records().size(), 0u);
}

TEST_F(LocalVqeLoadingTest, FolderWithoutTheFileFailsNamingItsPath) {
  testsupport::TemporaryFolder folder;
  // The other chunk's model is there, but not this one.
  testsupport::localVqeStandIn({.samples = 4096}).writeBundle(folder.path());
  try {
    LocalVqeManager vqe(configFor(256), folder.path());
    FAIL() << "loaded";
  } catch (const LocalVqeError& e) {
    EXPECT_EQ(e.errorCode(), LocalVqeError::Code::modelLoadingFailed);
    EXPECT_TRUE(e.description().starts_with("Failed to load LocalVQE model: ")) << e.description();
    // The description carries the full path of the bundle the configuration expects, followed by
    // ": ", so the missing file can be found from the error alone.
    EXPECT_NE(e.description().find((folder.path() / kRealtimeBundle).string() + ": "), std::string::npos)
        << e.description();
  }
  EXPECT_EQ(hub_.requests().size(), 0u);
  EXPECT_EQ(log_.records().size(), 0u);
  // A failed folder load does not create the models root as a side effect.
  EXPECT_FALSE(fs::exists(modelsRoot()));
}

TEST_F(LocalVqeLoadingTest, StoppedDownloadLeavesTheCacheAsItWas) {
  // A complete batch download first gives the cache content that the stopped realtime download
  // must leave as it was.
  const LocalVqeManager batch(configFor(4096));
  const auto before = completeFiles();
  ASSERT_FALSE(before.empty());

  // Whichever file of the bundle comes first is held until the stop.
  const std::vector<std::string> bundleFiles = {kRealtimeBundle + "/coremldata.bin", kRealtimeBundle + "/metadata.json",
                                                kRealtimeBundle + "/model.onnx"};
  // Every realtime bundle file is held, because the order in which the download requests them is
  // not fixed.
  for (const auto& file : bundleFiles) hub_.holdFile(kRepo, file);
  const auto served = hub_.fileRequestCount();
  std::stop_source stop;
  auto loading = std::async(std::launch::async, [&] { LocalVqeManager vqe(configFor(256), {}, stop.get_token()); });
  // Waiting for one file request beyond the earlier count makes the stop land during the download,
  // not before it starts.
  ASSERT_TRUE(hub_.waitForFileRequests(served + 1, std::chrono::minutes(1)));
  stop.request_stop();
  EXPECT_THROW(loading.get(), platform::CancellationError);
  for (const auto& file : bundleFiles) hub_.releaseFile(kRepo, file);

  // The batch files are all still there and no realtime file is complete; .partial files are left
  // out of the comparison.
  EXPECT_EQ(completeFiles(), before);
  EXPECT_FALSE(fs::exists(cache() / kRealtimeBundle / "model.onnx"));
  // A "Deleting " line would mean the stop cleared part of the cache.
  for (const auto& line : lines("DownloadUtils")) EXPECT_FALSE(line.starts_with("Deleting ")) << line;
}

// This build cannot run a bundle without model.onnx; fetching it again would bring the same back.
// A bundle of a downloaded set that lost its network is missing it: only the network is fetched
// again, without a failed load first.
TEST_F(LocalVqeLoadingTest, DownloadedBundleThatLostItsNetworkGetsItBack) {
  { const LocalVqeManager first(configFor(256)); }
  // Removing only the network leaves the rest of the downloaded bundle in place.
  fs::remove(cache() / kRealtimeBundle / "model.onnx");
  hub_.clearRequests();

  EXPECT_NO_THROW(LocalVqeManager vqe(configFor(256)));
  const auto requested = requestedFiles();
  // Exactly one request, for model.onnx: the other bundle files in the cache are kept and not
  // fetched again.
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_TRUE(requested.front().ends_with("model.onnx")) << requested.front();
  EXPECT_TRUE(fs::exists(cache() / kRealtimeBundle / "model.onnx"));
  for (const auto& line : lines("DownloadUtils")) {
    EXPECT_FALSE(line.starts_with("First load failed") || line.starts_with("Deleting ")) << line;
  }
}

}  // namespace
}  // namespace tesselaudio
