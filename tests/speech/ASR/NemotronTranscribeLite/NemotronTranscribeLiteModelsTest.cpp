/*
 * Tests fetching the model set from a loopback hub and loading it. The repository lands under the
 * models root, the compute units reach both models, and a later manager load reads the cached
 * folder without any hub request. Other tests cover compiling an encoder given only as a package
 * and the order in which missing models, bad mel tables and bad vocabularies are reported. They
 * also check that a vocab.json which is not JSON raises a JSON coding error, not an ASRError.
 */
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/ml/MLModel.h"
#include "platform/sys/JsonCodingError.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/ThrownDescription.h"
#include "tests/support/TranscribeLiteModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

constexpr const char* kRepo = "TesselInference/nemotron-3.5-transcribe-lite-coreml";

// The same flattened 128-row filterbank the loader expects, so the written set passes the size
// check.
std::vector<float> modelsFlatFilterbank() {
  std::vector<float> flat;
  for (const auto& row : AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000)) {
    flat.insert(flat.end(), row.begin(), row.end());
  }
  return flat;
}

// A loopback hub that can serve the stand-in set, the models root in a temporary folder, and the
// log captured.
class NemotronTranscribeLiteModelsTest : public testsupport::LoopbackHubTest {
 protected:
  // Writes a complete set under the repository folder's name in scratch space, not in the models
  // root. The path is the same on every call, so a loop that spoils a file writes the set again
  // for each case.
  fs::path writeSet() {
    const fs::path set = scratch_.path() / "nemotron-3.5-transcribe-lite";
    testsupport::writeTranscribeLiteFolder(set, AudioMelSpectrogram::createHannWindow(400, false), modelsFlatFilterbank());
    return set;
  }

  // Returns the description of the ASRError a load throws, so whole messages can be compared.
  std::string loadFailure(const fs::path& set) {
    return testsupport::thrownDescription<ASRError>(
        [&] { NemotronTranscribeLiteModels::load(set, MLComputeUnits::cpuOnly); });
  }

  // Looks only at lines logged under the NemotronTranscribeLiteModels tag.
  bool logged(const std::string& line) const {
    return LoopbackHubTest::logged("NemotronTranscribeLiteModels", line);
  }
};

TEST_F(NemotronTranscribeLiteModelsTest, DownloadAndLoadReadsTheRepositoryFolderUnderTheModelsRoot) {
  hub_.putRepository(kRepo, "main", writeSet());
  // The compute units given here must reach both loaded models.
  const auto models = NemotronTranscribeLiteModels::downloadAndLoad(MLComputeUnits::cpuAndGPU);

  // Model delivery appends the folder to the root it is given; a folder given in its place would
  // put the files one level deeper, where the load would not find them.
  const fs::path cache = modelsRoot() / "nemotron-3.5-transcribe-lite";
  EXPECT_TRUE(fs::exists(cache / "coreml" / "lite_encoder_w48.mlmodelc" / "model.onnx"));
  EXPECT_TRUE(fs::exists(cache / "assets" / "mel_filterbank.bin"));
  EXPECT_FALSE(fs::exists(cache / "nemotron-3.5-transcribe-lite"));
  EXPECT_TRUE(requested("coreml/lite_ctc_head_w48.mlmodelc/"));
  EXPECT_TRUE(logged("Loaded Nemotron 3.5 Transcribe Lite (vocab 23862)"));
  EXPECT_FALSE(logged("First load failed: "));

  EXPECT_EQ(models.vocabulary.size(), 23862u);
  EXPECT_EQ(models.vocabulary[17], "\u2581t17");
  EXPECT_EQ(models.melWindow, AudioMelSpectrogram::createHannWindow(400, false));
  EXPECT_EQ(models.melFilterbank, modelsFlatFilterbank());
  EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.ctcHead->configuration().computeUnits, MLComputeUnits::cpuAndGPU);

  // Requests are cleared so that the next check sees only what the manager load asks for. It asks
  // for nothing, since the folder is already under the root.
  hub_.clearRequests();
  const auto recogniser = NemotronTranscribeLiteManager::load(MLComputeUnits::cpuOnly);
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(recogniser->models().encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
}

TEST_F(NemotronTranscribeLiteModelsTest, EncoderGivenOnlyAsPackageIsCompiled) {
  const fs::path set = writeSet();
  fs::remove_all(set / "coreml" / "lite_encoder_w48.mlmodelc");
  testsupport::transcribeLiteEncoder().writePackage(set / "coreml");

  const auto models = NemotronTranscribeLiteModels::load(set, MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.encoder->modelDescription().outputDescriptionsByName.count("states"), 1u);
  // Compiled elsewhere for this load; nothing is added to the repository folder.
  EXPECT_FALSE(fs::exists(set / "coreml" / "lite_encoder_w48.mlmodelc"));
}

TEST_F(NemotronTranscribeLiteModelsTest, MissingEncoderIsNamedBeforeTheHeadIsLookedAt) {
  const fs::path set = writeSet();
  // Removing the whole coreml folder leaves both models missing, yet only the encoder is named;
  // writing the encoder back brings up the head.
  fs::remove_all(set / "coreml");
  EXPECT_EQ(loadFailure(set),
            "ASR processing failed: Nemotron 3.5 Transcribe Lite model not found: coreml/lite_encoder_w48.mlmodelc");

  testsupport::transcribeLiteEncoder().writeBundle(set / "coreml");
  EXPECT_EQ(loadFailure(set),
            "ASR processing failed: Nemotron 3.5 Transcribe Lite model not found: coreml/lite_ctc_head_w48.mlmodelc");
}

TEST_F(NemotronTranscribeLiteModelsTest, BadTablesAndVocabulariesAreRefusedInOrder) {
  // An empty mel_window.bin reads as 0 values, while the filterbank is still the good 32896.
  const std::string wrongWindow = "ASR processing failed: Unexpected mel table sizes: window 0, filterbank 32896";
  struct Case {
    const char* name;
    std::optional<std::string> windowBytes;  // none: the good table
    std::string vocabulary;                 // empty: the good vocabulary
    std::string expected;
  };
  std::vector<std::string> tooMany = testsupport::transcribeLiteTokens();
  tooMany.push_back("\u2581extra");
  // 1602 bytes is not a multiple of 4, so it cannot be whole float32 values. The third case pairs
  // a bad window with a bad vocabulary and expects the window error, so tables are checked first.
  // "oneTooMany" has 23863 entries against the 23862 required.
  const Case cases[] = {
      {"windowNotWholeFloats", std::string(1602, '\0'), "", "ASR processing failed: mel_window.bin is not a float32 table"},
      {"emptyWindow", "", "", wrongWindow},
      {"tablesBeforeVocabulary", "", nlohmann::json(std::vector<std::string>{"a"}).dump(), wrongWindow},
      {"objectVocabulary", std::nullopt, R"({"0": "\u2581t0"})", "ASR processing failed: Failed to parse vocab.json (expected a JSON array)"},
      {"vocabularyOfNumbers", std::nullopt, "[1, 2]", "ASR processing failed: Failed to parse vocab.json (expected a JSON array)"},
      {"oneTooMany", std::nullopt, nlohmann::json(tooMany).dump(), "ASR processing failed: Unexpected vocabulary size 23863, expected 23862"},
      {"emptyVocabulary", std::nullopt, "[]", "ASR processing failed: Unexpected vocabulary size 0, expected 23862"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path set = writeSet();
    // Only the files a case names are replaced; the rest stay as written.
    if (c.windowBytes) std::ofstream(set / "assets" / "mel_window.bin", std::ios::binary) << *c.windowBytes;
    if (!c.vocabulary.empty()) std::ofstream(set / "assets" / "vocab.json") << c.vocabulary;
    EXPECT_EQ(loadFailure(set), c.expected);
  }
}

TEST_F(NemotronTranscribeLiteModelsTest, FilterbankOfTheWrongSizeIsReported) {
  const fs::path set = writeSet();
  testsupport::writeFloatTable(set / "assets" / "mel_filterbank.bin", std::vector<float>(257, 0.5f));
  EXPECT_EQ(loadFailure(set), "ASR processing failed: Unexpected mel table sizes: window 400, filterbank 257");
}

TEST_F(NemotronTranscribeLiteModelsTest, VocabularyThatIsNoJsonIsACodingError) {
  const fs::path set = writeSet();
  // A truncated array is not valid JSON, which raises a different error type from a well-formed
  // vocabulary of the wrong shape.
  std::ofstream(set / "assets" / "vocab.json") << "[\"\u2581t0\",";
  EXPECT_THROW(NemotronTranscribeLiteModels::load(set, MLComputeUnits::cpuOnly), platform::JsonCodingError);
}

}  // namespace
}  // namespace tesselaudio
