/*
 * Tests how FsmnVadModels finds, downloads and loads its preprocessor and scorer against a local
 * fake hub. SetUp points the data home at a temporary folder and the registry at the hub, and
 * serves both compiled bundles under "main". place builds the cached folder with each model
 * absent, compiled or packaged. Tests read the hub's file requests, the FsmnVadModels log lines,
 * the folder's contents, the compute units and the errors.
 */
#include "speech/Shared/Download/ModelCache.h"
#include "speech/VAD/Fsmn/FsmnVadModels.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLComputeUnits.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "speech/VAD/Fsmn/FsmnVadManager.h"
#include "tests/support/FsmnVadModelBuilder.h"
#include "tests/support/HubFake.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepo = "TesselInference/fsmn-vad-coreml";

// Samples whose frames all have silence probability `p` under the stand-ins.
std::vector<float> level(float p, std::size_t samples) { return std::vector<float>(samples, p / 32768.0f); }

// Puts a variable back as it was, or unsets it if it had no value, so later tests see the original
// environment.
void restore(const char* name, const std::optional<std::string>& previous) {
  if (previous) ::setenv(name, previous->c_str(), 1);
  else ::unsetenv(name);
}

// nullopt means unset, which restore must tell apart from an empty value.
std::optional<std::string> current(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A loopback hub serving the two stand-ins, the models root in a temporary XDG_DATA_HOME and the
// log captured.
class FsmnVadModelsTest : public testing::Test {
 protected:
  // XDG_DATA_HOME is set before anything reads the models root. Resetting the base URL each time
  // undoes the failed-download test's address.
  void SetUp() override {
    AppLogger::setMirrorsToConsole(false);
    previousDataHome_ = current("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    ModelRegistry::setBaseURL(hub_.baseURL());
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    // Bundles go to scratch and only then to the hub, so the models folder starts empty.
    const fs::path scratch = scratch_.path() / "served";
    hub_.putFolder(kRepo, "main", "FsmnVadPreprocessor.mlmodelc",
                   testsupport::fsmnVadPreprocessor().writeBundle(scratch));
    hub_.putFolder(kRepo, "main", "FsmnVad.mlmodelc", testsupport::fsmnVadScorer().writeBundle(scratch));
  }

  void TearDown() override {
    restore("XDG_DATA_HOME", previousDataHome_);
    AppLogger::setMirrorsToConsole(true);
  }

  fs::path root() const { return data_.path() / "TesselAudio" / "Models"; }
  fs::path folder() const { return root() / "fsmn-vad"; }

  enum class Form { absent, compiled, package };

  // Empties the models folder and puts each model there in the given form.
  void place(Form preprocessor, Form scorer) const {
    // Removing first makes each case start from an empty folder, whatever the last one left.
    fs::remove_all(folder());
    fs::create_directories(folder());
    write(testsupport::fsmnVadPreprocessor(), preprocessor);
    write(testsupport::fsmnVadScorer(), scorer);
    ModelCache::writeDownloadRecord(folder(), "main");  // a download of this build, which may be completed
  }

  void write(const testsupport::ModelBuilder& model, Form form) const {
    if (form == Form::compiled) model.writeBundle(folder());
    if (form == Form::package) model.writePackage(folder());
  }

  // Only targets containing /resolve/ count, so requests other than file fetches are left out.
  std::size_t fileRequests() const {
    const auto requests = hub_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& request) {
      return request.target.find("/resolve/") != std::string::npos;
    }));
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.category == "FsmnVadModels") out.push_back(record.message);
    }
    return out;
  }

  // Counts exact matches only, so a message logged twice gives 2.
  std::size_t logged(const std::string& message) const {
    const auto all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }

  testsupport::HubFake hub_;
  testsupport::TemporaryFolder data_;
  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;
  std::optional<std::string> previousDataHome_;
};

TEST_F(FsmnVadModelsTest, DownloadFillsTheFsmnVadFolderOfTheModelsRoot) {
  EXPECT_EQ(FsmnVadModels::download(false), folder());
  EXPECT_TRUE(fs::is_regular_file(folder() / "FsmnVadPreprocessor.mlmodelc" / "model.onnx"));
  EXPECT_TRUE(fs::is_regular_file(folder() / "FsmnVad.mlmodelc" / "model.onnx"));
  EXPECT_GT(fileRequests(), 0u);
  EXPECT_EQ(logged("Downloading FSMN-VAD models from HuggingFace..."), 1u);
}

TEST_F(FsmnVadModelsTest, PresentModelsCostNoRequest) {
  place(Form::compiled, Form::compiled);
  EXPECT_EQ(FsmnVadModels::download(false), folder());
  // No request of any kind is made, not just no file fetch.
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(logged("FSMN-VAD models already present at: " + folder().string()), 1u);
  EXPECT_EQ(logged("Downloading FSMN-VAD models from HuggingFace..."), 0u);
}

TEST_F(FsmnVadModelsTest, ForceRemovesTheFolderAndDownloadsAgain) {
  place(Form::compiled, Form::compiled);
  // The stray file shows that force removes the whole folder rather than overwriting the bundles.
  const fs::path stray = folder() / "stray.txt";
  { std::ofstream(stray) << "left over"; }
  ModelCache::writeDownloadRecord(folder(), "main");  // a download of this build, which force may remove

  EXPECT_EQ(FsmnVadModels::download(true), folder());
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(FsmnVadModels::modelsExist(folder()));
  EXPECT_GT(fileRequests(), 0u);
  EXPECT_EQ(logged("Downloading FSMN-VAD models from HuggingFace..."), 1u);
}

TEST_F(FsmnVadModelsTest, OnlyBothCompiledModelsCountAsPresent) {
  struct Case {
    const char* name;
    Form preprocessor, scorer;
  };
  const Case cases[] = {
      {"nothing", Form::absent, Form::absent},
      {"onlyThePreprocessor", Form::compiled, Form::absent},
      {"onlyTheScorer", Form::absent, Form::compiled},
      {"packagesOnly", Form::package, Form::package},
      {"bothCompiled", Form::compiled, Form::compiled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.preprocessor, c.scorer);
    // Packages do not count as present. download fetches until both compiled bundles exist.
    const bool both = c.preprocessor == Form::compiled && c.scorer == Form::compiled;
    EXPECT_EQ(FsmnVadModels::modelsExist(folder()), both);

    hub_.clearRequests();
    FsmnVadModels::download(false);
    EXPECT_EQ(fileRequests() > 0, !both);
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder()));
  }
}

TEST_F(FsmnVadModelsTest, AFailedDownloadPassesTheHubErrorOn) {
  // The fake hub does not listen on this loopback port, so every request fails.
  ModelRegistry::setBaseURL("http://127.0.0.1:9");
  EXPECT_ANY_THROW(FsmnVadModels::downloadAndLoad());
  // The failure leaves no compiled pair behind and logs no load.
  EXPECT_FALSE(FsmnVadModels::modelsExist(folder()));
  EXPECT_EQ(logged("Loaded FSMN-VAD models"), 0u);
}

TEST_F(FsmnVadModelsTest, LoadsTheCompiledModelsWithTheirComputeUnits) {
  const auto models = FsmnVadModels::downloadAndLoad();
  ASSERT_TRUE(models.preprocessor);
  ASSERT_TRUE(models.scorer);
  EXPECT_EQ(models.preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.scorer->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(models.preprocessor->modelDescription().outputDescriptionsByName.contains("features"));
  EXPECT_TRUE(models.scorer->modelDescription().outputDescriptionsByName.contains("scores"));
  EXPECT_EQ(logged("Loaded FSMN-VAD models"), 1u);
}

TEST_F(FsmnVadModelsTest, CompilesPackagesAndLeavesNothingBehind) {
  testsupport::TemporaryFolder temporary;
  const auto previousTemporary = current("TMPDIR");
  ::setenv("TMPDIR", temporary.path().c_str(), 1);
  place(Form::package, Form::package);
  const auto before = testsupport::folderContents(folder());
  {
    // The inner scope releases the models before the checks below.
    const auto models = FsmnVadModels::load(folder());
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.scorer->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    FsmnVadManager vad(models);
    // 16,000 samples at 0.1 are 100 speech frames, one segment from 0 to 1,000.
    EXPECT_EQ(vad.detect(level(0.1f, 16000)), (std::vector<FsmnVadSegment>{{0, 1000}}));
  }
  restore("TMPDIR", previousTemporary);
  // Compiling reads the packages without writing anything into the models folder.
  EXPECT_EQ(testsupport::folderContents(folder()), before);
  EXPECT_TRUE(fs::is_empty(temporary.path()));
  EXPECT_EQ(logged("Loaded FSMN-VAD models"), 1u);
}

TEST_F(FsmnVadModelsTest, NamesTheMissingModel) {
  struct Case {
    const char* name;
    Form preprocessor, scorer;
    const char* missing;
  };
  // With neither model present, the preprocessor is the one named. A packaged scorer does not hide
  // a missing preprocessor, and a compiled preprocessor with no scorer names FsmnVad.
  const Case cases[] = {
      {"nothing", Form::absent, Form::absent, "FsmnVadPreprocessor"},
      {"onlyTheScorer", Form::absent, Form::package, "FsmnVadPreprocessor"},
      {"onlyThePreprocessor", Form::compiled, Form::absent, "FsmnVad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.preprocessor, c.scorer);
    EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { FsmnVadModels::load(folder()); }),
              std::string("ASR processing failed: FSMN-VAD model not found: ") + c.missing);
  }
  EXPECT_EQ(logged("Loaded FSMN-VAD models"), 0u);
}

TEST_F(FsmnVadModelsTest, ACachedBundleWithoutItsNetworkFailsAndStays) {
  place(Form::compiled, Form::compiled);
  // Without its model.onnx the scorer's bundle still counts as present, so nothing is downloaded.
  // Loading it throws, and both paths leave the folder as it was.
  fs::remove(folder() / "FsmnVad.mlmodelc" / "model.onnx");
  const auto before = testsupport::folderContents(folder());

  EXPECT_THROW(FsmnVadModels::downloadAndLoad(), UnsupportedModelFormatError);
  EXPECT_THROW(FsmnVadManager::load(), UnsupportedModelFormatError);
  EXPECT_EQ(testsupport::folderContents(folder()), before);
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(FsmnVadModelsTest, LoadGivesAReadyManager) {
  // 32,000 samples at 0.1 give one segment to 2,000, while frames at 0.5 give none.
  const auto vad = FsmnVadManager::load();
  ASSERT_TRUE(vad);
  EXPECT_TRUE(vad->models().preprocessor);
  EXPECT_EQ(vad->detect(level(0.1f, 32000)), (std::vector<FsmnVadSegment>{{0, 2000}}));
  EXPECT_TRUE(vad->detect(level(0.5f, 32000)).empty());
}

}  // namespace
}  // namespace tesselaudio
