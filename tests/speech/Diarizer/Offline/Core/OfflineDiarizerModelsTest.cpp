/*
 * Checks how the offline diarizer's model set is fetched from a fake model hub, cached on disk and
 * loaded, and how the PLDA psi vector is read from its JSON file. Each test writes a published
 * copy of the files into a temporary folder in SetUp, then publish() hands them to the hub fake,
 * which the registry reaches through its base URL. Loads then run real downloads into either the
 * default models root under the data folder or an explicit test folder. Assertions look at the
 * files left on disk, the /resolve/ requests the fake recorded and the messages logged under the
 * OfflineDiarizerModels category.
 */
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/JsonCodingError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "speech/Shared/Repo.h"
#include "tests/support/HubFake.h"
#include "tests/support/OfflineDiarizerModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

// Repository id under which publish() stores every file on the hub fake, at the diarizer repo's
// revision.
constexpr const char* kRepo = "TesselInference/speaker-diarization-coreml";

// Wraps a base64 payload in the smallest JSON the psi reader accepts, tensors.psi.data_base64. The
// payload is spliced in unescaped, so callers pass text that is already valid inside a JSON
// string.
std::string psiJson(const std::string& base64) {
  return R"({"tensors": {"psi": {"data_base64": ")" + base64 + R"("}}})";
}

// The hub fake serving the offline set, the models root in a temporary data folder and the log
// captured.
class OfflineDiarizerModelsTest : public testing::Test {
 protected:
  // XDG_DATA_HOME points the default models root into data_, so a load with no folder stays inside
  // the test's temporary folder. The registry base URL, revision overrides and offline mode are
  // static settings, so each test resets them in case an earlier test changed them.
  void SetUp() override {
    setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    ModelRegistry::setBaseURL(hub_.baseURL());
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    // Keeps log output off the console for the test; TearDown turns mirroring back on.
    AppLogger::setMirrorsToConsole(false);
    // Writes the full published set for every test; tests that need a different set change or skip
    // parts of it before calling publish().
    testsupport::writeOfflineDiarizerFiles(published_.path());
  }

  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  // Serves the published files; `withoutOnnx` leaves model.onnx out of that bundle.
  void publish(const std::string& withoutOnnx = "") {
    // Every regular file under the published folder becomes one hub entry keyed by its path
    // relative to that folder, in generic form with forward slashes. The trailing flag is set only
    // for .onnx files.
    for (const auto& entry : fs::recursive_directory_iterator(published_.path())) {
      if (!entry.is_regular_file()) continue;
      const auto relative = entry.path().lexically_relative(published_.path()).generic_string();
      // Only the model.onnx of the named bundle is left out. For example,
      // publish("Segmentation.mlmodelc") skips exactly "Segmentation.mlmodelc/model.onnx" and
      // still serves that bundle's other files. An empty argument serves everything.
      if (!withoutOnnx.empty() && relative == withoutOnnx + "/model.onnx") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      hub_.putFile(kRepo, Repo(Repo::diarizer).revision(),
                   {relative, std::string(std::istreambuf_iterator<char>(in), {}), relative.ends_with(".onnx")});
    }
  }

  // Keeps only targets containing /resolve/, so other requests the fake records are not counted as
  // file fetches.
  std::vector<std::string> fileRequests() const {
    std::vector<std::string> targets;
    for (const auto& request : hub_.requests()) {
      if (request.target.find("/resolve/") != std::string::npos) targets.push_back(request.target);
    }
    return targets;
  }

  // Keeps records of the OfflineDiarizerModels category in logging order, so tests can assert
  // exact counts and positions.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.category == "OfflineDiarizerModels") out.push_back(record.message);
    }
    return out;
  }

  // The root load() uses when it is given no folder: the data folder set in SetUp, then
  // TesselAudio/Models.
  fs::path modelsRoot() const { return data_.path() / "TesselAudio" / "Models"; }

  testsupport::TemporaryFolder data_;
  testsupport::TemporaryFolder published_;
  // Folder passed explicitly to load() by tests that don't use the default root.
  testsupport::TemporaryFolder folder_;
  testsupport::HubFake hub_;
  testsupport::SystemLogCapture log_;
};

TEST_F(OfflineDiarizerModelsTest, WithoutFolderCachesUnderTheModelsRoot) {
  publish();
  const auto models = OfflineDiarizerModels::load();

  // With no folder, the set lands in a speaker-diarization subfolder of the models root, not in
  // the root itself.
  const auto cache = modelsRoot() / "speaker-diarization";
  for (const char* file : {"Segmentation.mlmodelc/model.onnx", "FBank.mlmodelc/model.onnx",
                           "Embedding.mlmodelc/model.onnx", "PldaRho.mlmodelc/model.onnx", "plda-parameters.json"}) {
    EXPECT_TRUE(fs::is_regular_file(cache / file)) << file;
  }
  // Found as "speaker-diarization/plda-parameters.json" below the root.
  EXPECT_FALSE(fs::exists(modelsRoot() / "plda-parameters.json"));
  // Psi comes from the cached plda-parameters.json of the published set, which must decode to 128
  // ones.
  EXPECT_EQ(models.pldaPsi, std::vector<double>(128, 1.0));
  ASSERT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel && models.pldaRhoModel);
  // Without a configuration argument, the segmentation model runs with computeUnits all.
  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, platform::MLComputeUnits::all);
  EXPECT_EQ(models.pldaRhoModel->modelDescription().outputDescriptionsByName.count("rho"), 1u);
  EXPECT_GT(models.compilationDuration, 0.0);

  const auto all = messages();
  // Exactly two messages are expected: the start line naming the root, and the ready line. The
  // ready line contains a compile time that varies, so only its two ends are compared.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "Loading offline diarization models from " + modelsRoot().string());
  EXPECT_TRUE(all[1].starts_with("Offline diarization models ready (compile: ")) << all[1];
  EXPECT_TRUE(all[1].ends_with("s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)")) << all[1];
}

TEST_F(OfflineDiarizerModelsTest, FbankRunsOnTheCpuWhateverTheCallerAsks) {
  publish();
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  // The caller asks for CPU and Neural Engine. The filter bank still gets cpuOnly, while the other
  // three models follow the request, and the ready line reports both settings.
  const auto models = OfflineDiarizerModels::load(folder_.path(), configuration);

  EXPECT_EQ(models.fbankModel->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  for (const auto& model : {models.segmentationModel, models.embeddingModel, models.pldaRhoModel}) {
    EXPECT_EQ(model->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
  }
  const auto all = messages();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.back().ends_with("computeUnits: segmentation/embedding/plda=.cpuAndNeuralEngine, fbank=.cpuOnly)"))
      << all.back();
}

TEST_F(OfflineDiarizerModelsTest, PLDAFileDirectlyInTheFolderWins) {
  publish();
  // A psi file placed directly in the folder is read before the cached one in the
  // speaker-diarization subfolder. The cache copy is still downloaded next to it, as the next
  // check shows.
  testsupport::writeBytes(folder_.path() / "plda-parameters.json", psiJson("AACAPwAAAEA="));
  const auto models = OfflineDiarizerModels::load(folder_.path());
  EXPECT_EQ(models.pldaPsi, (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(fs::is_regular_file(folder_.path() / "speaker-diarization" / "plda-parameters.json"));
}

TEST_F(OfflineDiarizerModelsTest, CacheMissingTheFilterBankIsCompletedByTheFirstRun) {
  publish();
  // The first load fills the cache. Deleting one bundle and clearing the request log sets up a
  // check that the second load fetches only what is missing.
  OfflineDiarizerModels::load(folder_.path());
  const auto cache = folder_.path() / "speaker-diarization";
  fs::remove_all(cache / "FBank.mlmodelc");
  hub_.clearRequests();

  const auto models = OfflineDiarizerModels::load(folder_.path());
  EXPECT_TRUE(fs::is_regular_file(cache / "FBank.mlmodelc" / "model.onnx"));
  const auto requests = fileRequests();
  ASSERT_FALSE(requests.empty());
  // Every file request of the second load must be for the filter bank, so bundles that are still
  // complete are not downloaded again.
  for (const auto& target : requests) EXPECT_NE(target.find("FBank.mlmodelc"), std::string::npos) << target;
  EXPECT_TRUE(models.fbankModel);
}

// A bundle the hub lists without its network could not run here: nothing of the set is fetched.
TEST_F(OfflineDiarizerModelsTest, BundleWithoutNetworkIsNeverFetched) {
  // The hub lists the segmentation bundle without its model.onnx. The load must fail with
  // DownloadError before placing any file of the set, including that bundle's other files such as
  // coremldata.bin.
  publish("Segmentation.mlmodelc");
  EXPECT_THROW(OfflineDiarizerModels::load(folder_.path()), DownloadError);
  const auto cache = folder_.path() / "speaker-diarization";
  for (const char* file : {"Segmentation.mlmodelc/coremldata.bin", "FBank.mlmodelc/model.onnx",
                           "Embedding.mlmodelc/model.onnx", "PldaRho.mlmodelc/model.onnx", "plda-parameters.json"}) {
    EXPECT_FALSE(fs::exists(cache / file)) << file;
  }
  // No message starts with "Deleting ", so the failed load removed nothing from disk.
  const auto records = log_.records();
  EXPECT_FALSE(std::any_of(records.begin(), records.end(),
                           [](const auto& r) { return r.message.starts_with("Deleting "); }));
}

TEST_F(OfflineDiarizerModelsTest, PsiIsReadFromTheFirstCandidateInOrder) {
  const struct {
    const char* place;
    const char* base64;
    std::vector<double> psi;
  } candidates[] = {
      {"speaker-diarization-offline/plda-parameters.json", "AACAPw==", {1.0}},
      {"speaker-diarization-coreml/plda-parameters.json", "AAAAQA==", {2.0}},
      {"speaker-diarization/plda-parameters.json", "AABAQA==", {3.0}},
      {"plda-parameters.json", "AACAQA==", {4.0}},
  };
  // Files pile up across iterations, and each newly written one must take over. The list therefore
  // runs from the lowest priority place to the highest: the folder itself beats
  // speaker-diarization, which beats -coreml, which beats -offline.
  for (const auto& candidate : candidates) {
    SCOPED_TRACE(candidate.place);
    testsupport::writeBytes(folder_.path() / candidate.place, psiJson(candidate.base64));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder_.path()), candidate.psi);
  }
}

TEST_F(OfflineDiarizerModelsTest, PsiFileContents) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<double> psi;  // when no error
    std::string error;        // the description, when it fails
  };
  // Every structural fault in the JSON gives decodeFailed. A payload that decodes to no value at
  // all gives the separate empty-tensor error.
  const std::string decodeFailed = "Processing failed: Failed to decode PLDA psi parameters";
  const std::string empty = "Processing failed: PLDA psi tensor is empty";
  // Decoding skips characters outside the base64 alphabet, such as the escaped newline, the space
  // and the "!" in foreignCharactersSkipped. It rejects a final group cut short, padding in the
  // middle, and three padding signs. Every four decoded bytes give one float value, and trailing
  // bytes that fill no value are dropped: tenBytesGiveTwoValues is two floats plus "xy". The dtype
  // key is not consulted, so the f16 case still reads 4-byte floats.
  const Case cases[] = {
      {"twoFloats", psiJson("AACAPwAAAEA="), {1.0, 2.0}, ""},
      {"tenBytesGiveTwoValues", psiJson(testsupport::base64(testsupport::float32Bytes({1.5f, -2.0f}) + "xy")),
       {1.5, -2.0}, ""},
      {"foreignCharactersSkipped", psiJson("AACA\\nPwAA AEA=!"), {1.0, 2.0}, ""},
      {"otherKeysIgnored",
       R"({"version": 2, "tensors": {"mu": [1], "psi": {"shape": [2], "dtype": "f16", "data_base64": "AACAPwAAAEA="}}})",
       {1.0, 2.0}, ""},
      {"emptyText", psiJson(""), {}, empty},
      {"twoBytes", psiJson("AAA="), {}, empty},
      {"topLevelArray", "[1, 2]", {}, decodeFailed},
      {"psiList", R"({"tensors": {"psi": ["AACAPw=="]}})", {}, decodeFailed},
      {"tensorsMissing", R"({"psi": {"data_base64": "AACAPw=="}})", {}, decodeFailed},
      {"dataMissing", R"({"tensors": {"psi": {}}})", {}, decodeFailed},
      {"dataNotText", R"({"tensors": {"psi": {"data_base64": 12}}})", {}, decodeFailed},
      {"groupCut", psiJson("AACAPwA"), {}, decodeFailed},
      {"paddingInside", psiJson("AA==AACA"), {}, decodeFailed},
      {"threePaddings", psiJson("A==="), {}, decodeFailed},
  };
  const auto file = folder_.path() / "plda-parameters.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeBytes(file, c.text);
    // Cases with no expected error compare the values. The rest must throw OfflineDiarizationError
    // with exactly the expected description.
    if (c.error.empty()) {
      EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder_.path()), c.psi);
      continue;
    }
    try {
      OfflineDiarizerModels::loadPLDAPsi(folder_.path());
      ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.description(), c.error);
    }
  }
}

TEST_F(OfflineDiarizerModelsTest, MissingOrUnreadablePsiFile) {
  try {
    // With no candidate file anywhere, the error names the folder that was searched.
    OfflineDiarizerModels::loadPLDAPsi(folder_.path());
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.description(), "Processing failed: PLDA parameters file not found in " + folder_.path().string());
  }
  // A file that exists but holds cut-off JSON surfaces as the JSON coding error, not as a
  // diarization error.
  testsupport::writeBytes(folder_.path() / "plda-parameters.json", "{\"tensors\": ");
  EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(folder_.path()), platform::JsonCodingError);
}

}  // namespace
}  // namespace tesselaudio
