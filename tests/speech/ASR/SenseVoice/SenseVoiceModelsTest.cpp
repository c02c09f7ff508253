/*
 * Exercises the SenseVoice model set against a loopback hub: downloading into the models root,
 * checking which precision's files are present, loading with per-precision compute units, and
 * parsing vocab.json, along with the config's frame buckets and precision names. The fixture
 * writes a full folder into scratch space, and publishSet serves it as kRepo, so download calls
 * fetch from it and requested() reports which paths were asked for. Tests that only call load or
 * modelsExist read the scratch folder directly without publishing it.
 */
#include "speech/ASR/SenseVoice/SenseVoiceModels.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLComputeUnits.h"
#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/SenseVoice/SenseVoiceConfig.h"
#include "speech/ASR/SenseVoice/SenseVoiceManager.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/SenseVoiceModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

// Repository id the folder is served under at revision main; the download tests expect its files
// to be requested, so it must be the repository SenseVoiceModels fetches from.
constexpr const char* kRepo = "TesselInference/sensevoice-small-coreml";

// A loopback hub that can serve the stand-in set, the user's data folder (and so the models root)
// in a temporary folder, and the log captured.
class SenseVoiceModelsTest : public testsupport::LoopbackHubTest {
 protected:
  // The folder holds all three encoders, the preprocessor and vocab.json. Later tests load every
  // precision from it and delete its fp32 encoder.
  fs::path writeSet() {
    const fs::path set = scratch_.path() / "sensevoice-small";
    testsupport::writeSenseVoiceFolder(set);
    return set;
  }

  void publishSet() { hub_.putRepository(kRepo, "main", writeSet()); }

  // Where download places the set. Download returns this path, and modelsExist is asked about it.
  fs::path cache() const { return modelsRoot() / "sensevoice-small"; }

  // Only lines logged under the SenseVoiceModels category count.
  bool logged(const std::string& line) const { return LoopbackHubTest::logged("SenseVoiceModels", line); }
};

// Downloading int8 fetches the preprocessor, the int8 encoder and the vocabulary, but neither
// other encoder. After that the cached folder satisfies int8 only, and SenseVoiceManager::load
// reuses it without a request.
TEST_F(SenseVoiceModelsTest, DownloadAndLoadFetchesOnlyTheAskedEncoder) {
  publishSet();
  const auto models = SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::int8);

  EXPECT_TRUE(requested("SenseVoicePreprocessor.mlmodelc/"));
  EXPECT_TRUE(requested("SenseVoiceSmall_int8.mlmodelc/"));
  EXPECT_TRUE(requested("vocab.json"));
  // SenseVoiceSmall.mlmodelc is the fp16 encoder, as requiredFiles shows below.
  EXPECT_FALSE(requested("SenseVoiceSmall.mlmodelc/"));
  EXPECT_FALSE(requested("SenseVoiceSmall_fp32.mlmodelc/"));
  EXPECT_TRUE(logged("Loaded SenseVoice (encoder: int8, vocab: 64)"));
  EXPECT_EQ(models.vocabulary.size(), 64u);
  EXPECT_EQ(models.vocabulary.at(12), "\u2581こんにちは");
  EXPECT_TRUE(SenseVoiceModels::modelsExist(cache(), SenseVoiceEncoderPrecision::int8));
  // This is false because only the int8 encoder was fetched, even though the preprocessor and
  // vocabulary are shared.
  EXPECT_FALSE(SenseVoiceModels::modelsExist(cache(), SenseVoiceEncoderPrecision::fp16));

  // Requests are cleared so that the empty check below counts only what the manager's load asks
  // for.
  hub_.clearRequests();
  const auto recogniser = SenseVoiceManager::load(SenseVoiceEncoderPrecision::int8);
  EXPECT_TRUE(hub_.requests().empty());
  // A recogniser loaded with only a precision starts at language 0 and text norm 15.
  EXPECT_EQ(recogniser->language(), 0);
  EXPECT_EQ(recogniser->textNorm(), 15);
}

// A first download fetches and logs. A second one, with the folder complete, returns the same path
// without any request. Passing force=true fetches again.
TEST_F(SenseVoiceModelsTest, DownloadSkipsACompleteFolderAndForceStartsAfresh) {
  publishSet();
  EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp32), cache());
  EXPECT_TRUE(logged("Downloading SenseVoice models from HuggingFace..."));
  EXPECT_TRUE(logged("Successfully downloaded SenseVoice models"));
  EXPECT_TRUE(requested("SenseVoiceSmall_fp32.mlmodelc/"));
  EXPECT_TRUE(SenseVoiceModels::modelsExist(cache(), SenseVoiceEncoderPrecision::fp32));

  hub_.clearRequests();
  EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp32), cache());
  EXPECT_TRUE(logged("SenseVoice models already present at: " + cache().string()));
  EXPECT_TRUE(hub_.requests().empty());

  // The second argument forces a fresh fetch even though modelsExist already holds.
  SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp32, true);
  EXPECT_TRUE(requested("SenseVoiceSmall_fp32.mlmodelc/"));
  EXPECT_TRUE(SenseVoiceModels::modelsExist(cache(), SenseVoiceEncoderPrecision::fp32));
}

// The preprocessor always gets cpuOnly. The fp16 and int8 encoders get cpuAndNeuralEngine, and
// fp32 gets all.
TEST_F(SenseVoiceModelsTest, EncoderComputeUnitsFollowThePrecision) {
  const fs::path set = writeSet();
  struct Case {
    SenseVoiceEncoderPrecision precision;
    MLComputeUnits encoderUnits;
  };
  const Case cases[] = {{SenseVoiceEncoderPrecision::fp16, MLComputeUnits::cpuAndNeuralEngine},
                        {SenseVoiceEncoderPrecision::int8, MLComputeUnits::cpuAndNeuralEngine},
                        {SenseVoiceEncoderPrecision::fp32, MLComputeUnits::all}};
  for (const Case& c : cases) {
    // Labels a failure with the precision's raw name, for example "fp32".
    SCOPED_TRACE(std::string(c.precision.rawValue()));
    const auto models = SenseVoiceModels::load(set, c.precision);
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, c.encoderUnits);
  }
}

// modelsExist checks presence only. A folder with the preprocessor, the fp16 encoder and a
// vocab.json of "[]" counts as complete for fp16 and for no other precision, and removing
// vocab.json makes it incomplete.
TEST_F(SenseVoiceModelsTest, ModelsExistChecksThePrecisionsOwnFiles) {
  const fs::path set = scratch_.path() / "only-fp16";
  fs::create_directories(set);
  testsupport::senseVoicePreprocessor().writeBundle(set);
  testsupport::senseVoiceEncoder("SenseVoiceSmall").writeBundle(set);
  std::ofstream(set / "vocab.json") << "[]";
  EXPECT_TRUE(SenseVoiceModels::modelsExist(set, SenseVoiceEncoderPrecision::fp16));
  EXPECT_FALSE(SenseVoiceModels::modelsExist(set, SenseVoiceEncoderPrecision::fp32));
  EXPECT_FALSE(SenseVoiceModels::modelsExist(set, SenseVoiceEncoderPrecision::int8));
  fs::remove(set / "vocab.json");
  EXPECT_FALSE(SenseVoiceModels::modelsExist(set, SenseVoiceEncoderPrecision::fp16));
}

// A missing encoder is named without its .mlmodelc extension. Every malformed vocabulary shape
// gives the same single message.
TEST_F(SenseVoiceModelsTest, MissingModelOrBadVocabularyIsNamed) {
  const fs::path set = writeSet();
  fs::remove_all(set / "SenseVoiceSmall_fp32.mlmodelc");
  EXPECT_EQ(testsupport::thrownDescription<ASRError>(
                [&] { SenseVoiceModels::load(set, SenseVoiceEncoderPrecision::fp32); }),
            "ASR processing failed: SenseVoice model not found: SenseVoiceSmall_fp32");

  // In order: an object with a non-string value, an array holding null, a bare string, a number,
  // and text that is not JSON.
  for (const char* malformed : {R"({"0": "<unk>", "1": 7})", R"(["<unk>", null])", R"("<unk>")", "42", "not json"}) {
    SCOPED_TRACE(malformed);
    std::ofstream(set / "vocab.json") << malformed;
    EXPECT_EQ(testsupport::thrownDescription<ASRError>(
                  [&] { SenseVoiceModels::load(set, SenseVoiceEncoderPrecision::fp16); }),
              "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
  }

  // An object of id strings loads as well as an array; other keys are skipped.
  std::ofstream(set / "vocab.json") << R"({"0": "<unk>", "3": "<|ja|>", "name": "x"})";
  // Loads fp16 because the fp32 encoder was removed above.
  const auto models = SenseVoiceModels::load(set, SenseVoiceEncoderPrecision::fp16);
  // Keys "0" and "3" become ids; "name" is not a number and is dropped.
  EXPECT_EQ(models.vocabulary, (std::map<int, std::string>{{0, "<unk>"}, {3, "<|ja|>"}}));
}

// pickBucket returns the smallest bucket not below the frame count, and 1800 for anything above
// it. For example, 129 gives 256, 300 skips past 256 to 512, 1025 gives 1800, and 1801 stays at
// 1800.
TEST(SenseVoiceConfigTest, BucketIsTheFirstThatHoldsTheFrames) {
  const std::pair<int, int> cases[] = {{0, 128}, {128, 128}, {129, 256}, {300, 512}, {1025, 1800}, {1800, 1800},
                                       {1801, 1800}};
  for (const auto& [frames, bucket] : cases) {
    EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames << " frames";
  }
}

// fromRawValue matches the lowercase names exactly and rejects every other spelling, the empty
// string included. requiredFiles names the shared preprocessor and vocab.json plus the precision's
// encoder, whose fp16 name has no suffix.
TEST(SenseVoiceConfigTest, PrecisionNamesItsFiles) {
  EXPECT_EQ(SenseVoiceEncoderPrecision::fromRawValue("fp16"), SenseVoiceEncoderPrecision::fp16);
  EXPECT_EQ(SenseVoiceEncoderPrecision::fromRawValue("int8"), SenseVoiceEncoderPrecision::int8);
  EXPECT_EQ(SenseVoiceEncoderPrecision::fromRawValue("fp32"), SenseVoiceEncoderPrecision::fp32);
  for (const char* other : {"FP16", "Int8", "", "fp64"}) EXPECT_FALSE(SenseVoiceEncoderPrecision::fromRawValue(other));
  EXPECT_EQ(SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision::fp32),
            (std::set<std::string>{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc", "vocab.json"}));
  EXPECT_EQ(SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision::fp16),
            (std::set<std::string>{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc", "vocab.json"}));
}

}  // namespace
}  // namespace tesselaudio
