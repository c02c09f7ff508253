/*
 * Tests the static entry points of DiarizerModels against a fake hub and the models root provided
 * by DiarizerModelsFixture. The tests cover the required bundle names, the default folder and the
 * configuration chosen from the CI variable. They check that download, downloadIfNeeded and load
 * fill the cache and then reuse it without any hub request, and that a given folder and
 * configuration are honoured. Loading local bundles must not touch the hub, and failed loads raise
 * the model errors. A corrupt cached network is fetched again, a stopped download leaves the data
 * folder byte for byte as before, and bundles listed without networks are refused. Tests that
 * download call publish() before the first request.
 */
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Diarizer/Core/DiarizerModels.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModelError.h"
#include "platform/sys/CancellationError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "speech/Shared/Repo.h"
#include "tests/speech/Diarizer/Core/DiarizerModelsFixture.h"
#include "tests/support/DiarizerModelBuilder.h"
#include "tests/support/HubFake.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using namespace diarizermodelstest;
using platform::MLComputeUnits;

using DiarizerModelsTest = DiarizerModelsFixture;

TEST_F(DiarizerModelsTest, NamesFolderAndDefaultConfiguration) {
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), folder());

  struct Case {
    const char* name;
    std::optional<std::string> ci;
    MLComputeUnits computeUnits;
  };
  // In all three cases only the absence of CI gives MLComputeUnits::all; an empty value counts as
  // set, just as "true" does.
  const Case cases[] = {
      {"no CI", std::nullopt, MLComputeUnits::all},
      {"CI=true", "true", MLComputeUnits::cpuAndNeuralEngine},
      {"CI empty", "", MLComputeUnits::cpuAndNeuralEngine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is set or cleared only for this iteration, so the cases do not leak into one
    // another or into later tests.
    testsupport::ScopedVariable ci("CI", c.ci);
    const auto configuration = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, c.computeUnits);
    // Low-precision accumulation on the GPU stays on whichever compute units are chosen.
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
  }
}

TEST_F(DiarizerModelsTest, EveryEntryPointDownloadsIntoTheModelsRootAndThenUsesTheCache) {
  struct Case {
    const char* name;
    std::function<DiarizerModels(const ProgressHandler&)> load;
  };
  // All three entry points get no folder and no configuration, so each must fall back to the
  // default models root and default configuration.
  const Case cases[] = {
      {"download", [](const ProgressHandler& p) { return DiarizerModels::download(std::nullopt, std::nullopt, p); }},
      {"downloadIfNeeded",
       [](const ProgressHandler& p) { return DiarizerModels::downloadIfNeeded(std::nullopt, std::nullopt, p); }},
      {"load(from:)", [](const ProgressHandler& p) { return DiarizerModels::load(std::nullopt, std::nullopt, p); }},
  };
  publish();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the cache and the request log per case makes each entry point do a cold download
    // that is counted on its own.
    fs::remove_all(folder());
    hub_.clearRequests();
    // The sentinel -1 can never be reported as real progress, so the later check that it equals
    // 1.0 proves the handler was called at completion.
    double lastFraction = -1;
    const auto models = c.load([&](const DownloadProgress& progress) { lastFraction = progress.fractionCompleted; });

    EXPECT_TRUE(fs::is_regular_file(folder() / "pyannote_segmentation.mlmodelc" / "model.onnx"));
    EXPECT_TRUE(fs::is_regular_file(folder() / "wespeaker_v2.mlmodelc" / "model.onnx"));
    ASSERT_NE(models.segmentationModel, nullptr);
    ASSERT_NE(models.embeddingModel, nullptr);
    EXPECT_TRUE(models.segmentationModel->modelDescription().outputDescriptionsByName.contains("segments"));
    EXPECT_TRUE(models.embeddingModel->modelDescription().outputDescriptionsByName.contains("embedding"));
    // With no configuration passed, the segmentation model gets MLComputeUnits::all in this run.
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_EQ(lastFraction, 1.0);
    EXPECT_GT(fileRequests(), 0u);

    hub_.clearRequests();
    // The second call has no handler and must be served entirely from the cache: not even a
    // listing reaches the hub.
    const auto warm = c.load({});
    EXPECT_NE(warm.segmentationModel, nullptr);
    EXPECT_EQ(hub_.requests().size(), 0u);
  }
  EXPECT_TRUE(logged("DiarizerModels", "Checking for diarizer models..."));
}

TEST_F(DiarizerModelsTest, GivenFolderAndConfigurationAreUsed) {
  publish();
  const fs::path root = data_.path() / "elsewhere";
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = MLComputeUnits::cpuOnly;

  // The explicit folder replaces the default root and the explicit configuration replaces the
  // default, for both models.
  const auto models = DiarizerModels::download(root / "speaker-diarization", configuration);

  EXPECT_TRUE(fs::is_regular_file(root / "speaker-diarization" / kSegmentationOnnx));
  // The default models root must not be created as a side effect when another folder is given.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
}

TEST_F(DiarizerModelsTest, LocalFilesLoadWithoutTheHub) {
  // The registry is pointed away from the fake hub, so any hub access would fail the load instead
  // of being served.
  ModelRegistry::setBaseURL("http://127.0.0.1:9");
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = MLComputeUnits::cpuAndGPU;

  const auto models = DiarizerModels::load(segmentationBundle_, embeddingBundle_, configuration);

  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_TRUE(models.embeddingModel->modelDescription().inputDescriptionsByName.contains("mask"));
  EXPECT_GT(models.compilationDuration, 0.0);
  EXPECT_TRUE(logged("DiarizerModels", "Loading predownloaded models"));
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(DiarizerModelsTest, LocalLoadFailsLikeEveryOtherModelLoad) {
  // This bundle holds only a Core ML data file and no model.onnx, which the load must refuse as an
  // unsupported format.
  const fs::path withoutOnnx = scratch_.path() / "bare" / "wespeaker_v2.mlmodelc";
  fs::create_directories(withoutOnnx);
  std::ofstream(withoutOnnx / "coremldata.bin") << "core ml";
  const fs::path missing = scratch_.path() / "missing.mlmodelc";

  // A missing bundle fails as a model load error, while a present bundle without a network fails
  // as an unsupported format.
  EXPECT_THROW(DiarizerModels::load(missing, embeddingBundle_), platform::MLModelError);
  EXPECT_THROW(DiarizerModels::load(segmentationBundle_, withoutOnnx), UnsupportedModelFormatError);
  // The failed load must leave the caller's folder as it found it.
  EXPECT_TRUE(fs::exists(withoutOnnx / "coremldata.bin"));
}

TEST_F(DiarizerModelsTest, CorruptCachedNetworkIsDeletedAndFetchedOnceMore) {
  publish();
  DiarizerModels::download();
  // The cached network is overwritten with text, so the next download has to notice it cannot be
  // used rather than trust the file's presence.
  std::ofstream(folder() / kSegmentationOnnx, std::ios::trunc) << "garbage, not a network";
  hub_.clearRequests();

  const auto models = DiarizerModels::download();

  EXPECT_NE(models.segmentationModel, nullptr);
  // Exactly one request for the segmentation network shows that only the corrupt file was
  // refetched, not the whole set.
  EXPECT_EQ(fileRequests(kSegmentationOnnx), 1u);
  EXPECT_EQ(testsupport::fileBytes(folder() / kSegmentationOnnx), testsupport::fileBytes(segmentationBundle_ / "model.onnx"));
}

TEST_F(DiarizerModelsTest, StoppedLoadLeavesTheCacheAsItWas) {
  publish();
  // A warm load reports no progress, so there the stop comes first.
  struct Case {
    const char* name;
    bool warm;
  };
  // On an empty cache the handler requests the stop at the first progress report; a warm cache
  // reports no progress, so its stop is requested before the call.
  for (const Case& c : {Case{"empty cache, stop at the listing", false}, Case{"complete cache, stopped before", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_.path() / "TesselAudio");
    if (c.warm) DiarizerModels::download();
    // The snapshot covers the whole data folder, so any file created, changed or removed by the
    // stopped download shows up as a difference.
    const auto before = snapshot(data_.path());
    std::stop_source stop;
    if (c.warm) stop.request_stop();

    EXPECT_THROW(DiarizerModels::download(std::nullopt, std::nullopt,
                                          [&](const DownloadProgress&) { stop.request_stop(); }, stop.get_token()),
                 platform::CancellationError);
    EXPECT_EQ(snapshot(data_.path()), before);
  }
}

// Bundles the hub lists without their networks could not run here: nothing of the set is fetched.
TEST_F(DiarizerModelsTest, BundlesWithoutNetworkAreNeverFetched) {
  publish(false);
  // A second attempt must fail the same way, showing the first left no partial cache that a retry
  // could mistake for complete.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_THROW(DiarizerModels::download(), DownloadError);
  }
  // No file request at all: the set is refused from the listing before any network or other file
  // is fetched.
  EXPECT_EQ(fileRequests(), 0u);
  EXPECT_FALSE(fs::exists(folder() / "pyannote_segmentation.mlmodelc"));
}

}  // namespace
}  // namespace tesselaudio
