#include "speech/Shared/Download/ModelCache.h"
#include "speech/Diarizer/Extraction/CampPlusModels.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/SystemLog.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/support/CampPlusModelBuilder.h"
#include "tests/support/HubFake.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepo = "TesselInference/campplus-coreml";

// A loopback hub serving the two stand-ins, the models root in a temporary XDG_DATA_HOME and the
// log captured.
class CampPlusModelsTest : public testing::Test {
 protected:
  void SetUp() override {
    AppLogger::setMirrorsToConsole(false);
    // The previous value is saved so TearDown can restore it, or unset the variable when there was
    // none.
    if (const char* previous = std::getenv("XDG_DATA_HOME")) previousDataHome_ = previous;
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    ModelRegistry::setBaseURL(hub_.baseURL());
    // Overrides are cleared and offline mode is off, so downloads go to the fake hub's main
    // revision.
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    serve(testsupport::campPlusPreprocessor(), testsupport::campPlusEchoModel());
  }

  void TearDown() override {
    if (previousDataHome_) ::setenv("XDG_DATA_HOME", previousDataHome_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    AppLogger::setMirrorsToConsole(true);
  }

  void serve(const testsupport::ModelBuilder& preprocessor, const testsupport::ModelBuilder& model) {
    // Each serve call writes into its own numbered scratch folder, so a later serve cannot
    // overwrite files the hub still serves.
    const fs::path scratch = scratch_.path() / std::to_string(served_++);
    hub_.putFolder(kRepo, "main", "CamPlusPreprocessor_v2.mlmodelc", preprocessor.writeBundle(scratch));
    hub_.putFolder(kRepo, "main", "CamPlusPlus_v2.mlmodelc", model.writeBundle(scratch));
  }

  fs::path folder() const { return data_.path() / "TesselAudio" / "Models" / "campplus"; }

  // Number of file requests since the last clear.
  std::size_t fileRequests() const {
    const auto requests = hub_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& request) {
      // Only targets containing /resolve/ count, so listings and other metadata requests are left
      // out of the file count.
      return request.target.find("/resolve/") != std::string::npos;
    }));
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.category == "CampPlusModels") out.push_back(record.message);
    }
    return out;
  }

  bool logged(const std::string& message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  std::size_t loadedCount() const {
    const auto all = messages();
    // Counts how many times the success message was logged, so a failed load can be shown to add
    // none.
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), "Loaded CAM++ speaker-embedding models"));
  }

  testsupport::HubFake hub_;
  testsupport::TemporaryFolder data_;
  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;
  std::optional<std::string> previousDataHome_;
  int served_ = 0;
};

TEST_F(CampPlusModelsTest, DownloadsIntoTheCampPlusFolderOfTheModelsRoot) {
  const fs::path downloaded = CampPlusModels::download(false);
  EXPECT_EQ(downloaded, folder());
  EXPECT_TRUE(CampPlusModels::modelsExist(folder()));
  EXPECT_GT(fileRequests(), 0u);
  EXPECT_TRUE(logged("Downloading CAM++ models from HuggingFace..."));
}

TEST_F(CampPlusModelsTest, OnlyThePreprocessorIsNotEnough) {
  // The preprocessor bundle alone, and then the embedding model as a package only, both fail
  // modelsExist.
  testsupport::campPlusPreprocessor().writeBundle(folder());
  EXPECT_FALSE(CampPlusModels::modelsExist(folder()));
  testsupport::campPlusEchoModel().writePackage(folder());
  EXPECT_FALSE(CampPlusModels::modelsExist(folder()));
  // A download record for main is written, so the later download cannot skip the fetch just
  // because a record is present.
  ModelCache::writeDownloadRecord(folder(), "main");  // a download of this build, which may be completed

  CampPlusModels::download(false);
  EXPECT_GT(fileRequests(), 0u);
  EXPECT_TRUE(CampPlusModels::modelsExist(folder()));
}

TEST_F(CampPlusModelsTest, PresentModelsCostNoRequest) {
  CampPlusModels::download(false);
  hub_.clearRequests();

  EXPECT_EQ(CampPlusModels::download(false), folder());
  EXPECT_TRUE(hub_.requests().empty());
  // The presence message carries the full folder path.
  EXPECT_TRUE(logged("CAM++ models already present at: " + folder().string()));
}

TEST_F(CampPlusModelsTest, ForceRemovesTheFolderAndFetchesAgain) {
  CampPlusModels::download(false);
  // A stray file in the folder must be gone after a forced download, showing the folder was
  // removed, not just refreshed.
  const fs::path stray = folder() / "stray.txt";
  { std::ofstream(stray) << "left over"; }
  ModelCache::writeDownloadRecord(folder(), "main");  // a download of this build, which force may remove
  hub_.clearRequests();

  CampPlusModels::download(true);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(CampPlusModels::modelsExist(folder()));
  EXPECT_GT(fileRequests(), 0u);
  EXPECT_TRUE(logged("Downloading CAM++ models from HuggingFace..."));
}

TEST_F(CampPlusModelsTest, AFailedDownloadPassesTheHubErrorOnAndTheNextCallWorks) {
  // The registry is pointed away from the fake hub, so the download fails; the error passes on and
  // no model set is left behind.
  ModelRegistry::setBaseURL("http://127.0.0.1:9");
  EXPECT_ANY_THROW(CampPlusModels::download(false));
  EXPECT_FALSE(CampPlusModels::modelsExist(folder()));

  ModelRegistry::setBaseURL(hub_.baseURL());
  // With the hub restored, the next download succeeds, so the failed attempt left nothing that
  // blocks a retry.
  EXPECT_NO_THROW(CampPlusModels::download(false));
  EXPECT_TRUE(CampPlusModels::modelsExist(folder()));
}

TEST_F(CampPlusModelsTest, LoadsBothCompiledBundles) {
  const auto models = CampPlusModels::downloadAndLoad();
  ASSERT_TRUE(models.preprocessor);
  ASSERT_TRUE(models.model);
  // The two bundles load with different compute units: the preprocessor on the CPU only, the
  // embedding model on CPU and GPU.
  EXPECT_EQ(models.preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.model->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
  EXPECT_TRUE(models.preprocessor->modelDescription().outputDescriptionsByName.contains("features"));
  EXPECT_TRUE(models.model->modelDescription().outputDescriptionsByName.contains("embedding"));
  EXPECT_TRUE(logged("Loaded CAM++ speaker-embedding models"));
}

TEST_F(CampPlusModelsTest, CompilesAnEmbeddingModelGivenOnlyAsPackage) {
  testsupport::campPlusPreprocessor().writeBundle(folder());
  testsupport::campPlusEchoModel().writePackage(folder());
  // The folder's contents are compared before and after the load, to show that compiling the
  // package writes nothing into the models folder.
  const auto before = testsupport::folderContents(folder());

  const auto models = CampPlusModels::load(folder());
  EXPECT_TRUE(models.model->modelDescription().outputDescriptionsByName.contains("embedding"));
  EXPECT_EQ(testsupport::folderContents(folder()), before);
}

TEST_F(CampPlusModelsTest, NamesTheMissingModel) {
  struct Case {
    const char* name;
    bool preprocessor, model;
    const char* missing;
  };
  // The preprocessor is checked first, so with both bundles missing the error names the
  // preprocessor.
  const Case cases[] = {
      {"nothing", false, false, "CamPlusPreprocessor_v2"},
      {"onlyModel", false, true, "CamPlusPreprocessor_v2"},
      {"onlyPreprocessor", true, false, "CamPlusPlus_v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    if (c.preprocessor) testsupport::campPlusPreprocessor().writeBundle(folder());
    if (c.model) testsupport::campPlusEchoModel().writeBundle(folder());
    const std::size_t loadedBefore = loadedCount();
    EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { CampPlusModels::load(folder()); }),
              std::string("ASR processing failed: CAM++ model not found: ") + c.missing);
    // A failed load must not log the success message.
    EXPECT_EQ(loadedCount(), loadedBefore);
  }
}

// A bundle the hub lists without its network could not run here: nothing of the set is fetched.
TEST_F(CampPlusModelsTest, AHubBundleWithoutNetworkIsNeverFetched) {
  const fs::path scratch = scratch_.path() / "hollow";
  const fs::path hollow = testsupport::campPlusEchoModel().writeBundle(scratch);
  // Removing model.onnx leaves a bundle that the hub lists but whose network could not run here.
  fs::remove(hollow / "model.onnx");
  testsupport::HubFake hollowHub;
  hollowHub.putFolder(kRepo, "main", "CamPlusPreprocessor_v2.mlmodelc",
                      testsupport::campPlusPreprocessor().writeBundle(scratch));
  hollowHub.putFolder(kRepo, "main", "CamPlusPlus_v2.mlmodelc", hollow);
  ModelRegistry::setBaseURL(hollowHub.baseURL());

  EXPECT_THROW(CampPlusModels::download(false), DownloadError);
  EXPECT_THROW(CampPlusModels::downloadAndLoad(), DownloadError);
  // Both calls fail without a single file request to the hub that lists the hollow bundle.
  EXPECT_EQ(hollowHub.fileRequestCount(), 0u);
}

}  // namespace
}  // namespace tesselaudio
