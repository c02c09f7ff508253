/*
 * Tests how Paraformer models are fetched from a loopback hub, found on disk and loaded, and
 * checks two configuration rules: encoder bucket choice and precision names. The fixture writes a
 * model folder into scratch space and publishes it as one repository on branch "main". Downloads
 * land in a cache folder under the models root. Each test then reads back which paths the hub was
 * asked for and which lines were logged. Folder-only tests skip the hub and check presence per
 * precision, how a missing bundle is named, and how a packaged encoder is compiled into the
 * temporary folder.
 */
#include "speech/Shared/Download/DownloadError.h"
#include "speech/ASR/Paraformer/ParaformerModels.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Paraformer/ParaformerConfig.h"
#include "speech/ASR/Paraformer/ParaformerManager.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/ParaformerModelBuilder.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepo = "TesselInference/paraformer-large-zh-coreml";

using testsupport::ScopedVariable;

// Lists only the folder's direct entries, not recursively; the compile test counts these to see
// what loading leaves in the temporary folder.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// A loopback hub that can serve the stand-in set, the user's data folder (and so the models root)
// in a temporary folder, and the log captured.
class ParaformerModelsTest : public testsupport::LoopbackHubTest {
 protected:
  // Writes the stand-in set into the scratch folder and returns its path.
  fs::path writeSet() {
    const fs::path set = scratch_ / "set";
    testsupport::writeParaformerFolder(set);
    return set;
  }

  // Puts every bundle and file of `set` on the hub.
  void publish(const fs::path& set) { hub_.putRepository(kRepo, "main", set); }

  // The folder that download fills and returns; tests compare download's return value with this
  // path.
  fs::path cache() const { return modelsRoot() / "paraformer-large-zh"; }
};

TEST_F(ParaformerModelsTest, DownloadAndLoadFetchesBothPrecisionsAndLoadsOne) {
  publish(writeSet());
  // Only fp16 is asked for, yet the int8 bundles are requested too, so a later int8 load needs no
  // network.
  const auto models = ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16);

  EXPECT_TRUE(requested("ParaformerEncoder.mlmodelc/"));
  EXPECT_TRUE(requested("ParaformerEncoder_int8.mlmodelc/"));
  EXPECT_TRUE(requested("ParaformerDecoder_int8.mlmodelc/"));
  EXPECT_TRUE(requested("vocab.json"));
  EXPECT_TRUE(logged("ParaformerModels", "Loaded Paraformer (encoder/decoder: fp16, vocab: 140)"));
  EXPECT_EQ(models.encoder->modelDescription().inputDescriptionsByName.count("speech"), 1u);
  EXPECT_EQ(models.vocabulary.size(), 140u);
  EXPECT_EQ(models.vocabulary.at(3), "\u4e00");
  // int8 presence right after an fp16 download shows both precisions were stored.
  EXPECT_TRUE(ParaformerModels::modelsExist(cache(), ParaformerPrecision::int8));

  // Clearing first makes the empty check below prove that the int8 load was served from the cache
  // alone.
  hub_.clearRequests();
  const auto recogniser = ParaformerManager::load(ParaformerPrecision::int8);
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(logged("ParaformerModels", "Loaded Paraformer (encoder/decoder: int8, vocab: 140)"));
  // The expected text is vocabulary entry 3, the same entry checked above.
  EXPECT_EQ(recogniser->transcribe(testsupport::paraformerWeightedAudio({1.0f})), "\u4e00");
}

TEST_F(ParaformerModelsTest, DownloadSkipsACompleteFolderAndForceStartsAfresh) {
  publish(writeSet());
  // The first call fetches and returns the cache path.
  EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), cache());
  EXPECT_TRUE(logged("ParaformerModels", "Downloading Paraformer models from HuggingFace..."));
  EXPECT_TRUE(logged("ParaformerModels", "Successfully downloaded Paraformer models"));

  hub_.clearRequests();
  // After an int8 download, an fp16 request finds the folder complete and makes no request,
  // because both precisions were fetched the first time.
  EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16), cache());
  EXPECT_TRUE(logged("ParaformerModels", "Paraformer models already present at: " + cache().string()));
  EXPECT_TRUE(hub_.requests().empty());

  // Removing the app's data folder deletes the cache, so this forced call must rebuild it from
  // nothing.
  fs::remove_all(data_.path() / "TesselAudio");
  EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16, true), cache());
  EXPECT_TRUE(ParaformerModels::modelsExist(cache(), ParaformerPrecision::fp16));

  // Forced over a complete folder: fetched again.
  hub_.clearRequests();
  // With force set, a complete folder is fetched again instead of skipped.
  ParaformerModels::download(ParaformerPrecision::fp16, true);
  EXPECT_TRUE(requested("ParaformerEncoder.mlmodelc/"));
}

// A bundle the hub lists without its network could not run here: nothing of the set is fetched.
TEST_F(ParaformerModelsTest, BundleWithoutItsNetworkIsNeverFetched) {
  const fs::path set = writeSet();
  // The preprocessor bundle is published without its network file, so the hub's listing of that
  // bundle lacks it.
  fs::remove(set / "ParaformerPreprocessor.mlmodelc" / "model.onnx");
  publish(set);

  EXPECT_THROW(ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16), DownloadError);
  // No bundle reaches the cache and the delivery log has no "Deleting " line, so the failure
  // leaves no partial fetch to clean up.
  EXPECT_FALSE(fs::exists(cache() / "ParaformerPreprocessor.mlmodelc"));
  const auto delivery = lines("DownloadUtils");
  EXPECT_TRUE(std::none_of(delivery.begin(), delivery.end(),
                           [](const std::string& line) { return line.starts_with("Deleting "); }));
}

TEST_F(ParaformerModelsTest, ModelsExistChecksThePrecisionsOwnFiles) {
  const fs::path set = writeSet();
  // Presence is checked per precision: without the int8 encoder and decoder, fp16 stays complete
  // while int8 does not.
  fs::remove_all(set / "ParaformerEncoder_int8.mlmodelc");
  fs::remove_all(set / "ParaformerDecoder_int8.mlmodelc");
  EXPECT_TRUE(ParaformerModels::modelsExist(set, ParaformerPrecision::fp16));
  EXPECT_FALSE(ParaformerModels::modelsExist(set, ParaformerPrecision::int8));
  // vocab.json is shared by both precisions, so losing it fails fp16 as well.
  fs::remove(set / "vocab.json");
  EXPECT_FALSE(ParaformerModels::modelsExist(set, ParaformerPrecision::fp16));
}

TEST_F(ParaformerModelsTest, MissingModelIsNamed) {
  const fs::path set = writeSet();
  fs::remove_all(set / "ParaformerEncoder_int8.mlmodelc");
  // The message names the missing bundle without its extension, after ASRError's general prefix.
  EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { ParaformerModels::load(set, ParaformerPrecision::int8); }),
            "ASR processing failed: Paraformer model not found: ParaformerEncoder_int8");
  EXPECT_NO_THROW(ParaformerModels::load(set, ParaformerPrecision::fp16));
}

TEST_F(ParaformerModelsTest, PackagedEncoderIsCompiledOnEveryLoadAndLeavesNothingBehind) {
  const fs::path set = writeSet();
  fs::remove_all(set / "ParaformerEncoder.mlmodelc");
  // The compiled encoder is replaced by its package form, which load must compile itself.
  testsupport::paraformerEncoder("ParaformerEncoder").writePackage(set);
  testsupport::TemporaryFolder temporary;
  // TMPDIR points at an empty folder for this scope, so compiled output can be counted there.
  const testsupport::ScopedVariable tmpdir("TMPDIR", temporary.path().string());
  {
    const auto first = ParaformerModels::load(set, ParaformerPrecision::fp16);
    const auto second = ParaformerModels::load(set, ParaformerPrecision::fp16);
    // Each load compiles its own copy, so the two encoders are distinct objects.
    EXPECT_NE(first.encoder, second.encoder);
    // One entry per live load, and nothing is written into the set itself.
    EXPECT_EQ(entriesOf(temporary.path()).size(), 2u);
    EXPECT_FALSE(fs::exists(set / "ParaformerEncoder.mlmodelc"));
  }
  // Once both loads go out of scope, their compiled output is removed.
  EXPECT_TRUE(entriesOf(temporary.path()).empty());
}

TEST(ParaformerConfigTest, EncoderBucketIsTheFirstThatHoldsTheFrames) {
  // Each case pairs a frame count with the smallest bucket holding it: 129 frames give 256, and
  // counts past the largest bucket, such as 5000, still get 1800.
  const std::pair<int, int> cases[] = {{0, 128}, {128, 128}, {129, 256}, {512, 512}, {1025, 1800}, {1800, 1800},
                                       {5000, 1800}};
  for (const auto& [frames, bucket] : cases) {
    EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames << " frames";
  }
}

TEST(ParaformerConfigTest, PrecisionNamesItsFiles) {
  EXPECT_EQ(ParaformerPrecision::fromRawValue("int8"), ParaformerPrecision::int8);
  EXPECT_EQ(ParaformerPrecision::fromRawValue("fp16"), ParaformerPrecision::fp16);
  // Matching is case-sensitive; an unknown name yields an empty optional.
  EXPECT_FALSE(ParaformerPrecision::fromRawValue("FP16"));
  // int8 needs its own encoder and decoder plus the shared preprocessor, CIF alphas and
  // vocabulary, five entries in all.
  EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::int8),
            (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                                   "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder_int8.mlmodelc", "vocab.json"}));
}

}  // namespace
}  // namespace tesselaudio
