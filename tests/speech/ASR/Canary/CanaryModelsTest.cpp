/*
 * Tests fetching and loading the Canary model set through a loopback hub, which serves a set
 * written to a scratch folder. The fixture publishes that set under one repository at revision
 * main. The tests check which files each precision requests, that a complete cache triggers no
 * request, and what force removes. They also check how compute units are chosen, how a lone
 * package is compiled and how missing or broken files are reported. Log lines of the CanaryModels
 * category show what each download did, and the last test loads recognisers through the same hub.
 */
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/ASR/Canary/CanaryModels.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLComputeUnits.h"
#include "platform/ml/MLModel.h"
#include "speech/ASR/Canary/CanaryConfig.h"
#include "speech/ASR/Canary/CanaryManager.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/support/CanaryModelBuilder.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

// Repository the set is published under; publish() serves it at revision main.
constexpr const char* kRepo = "TesselInference/canary-1b-v2-coreml";

// A loopback hub that can serve the stand-in set, the user's data folder (and so the models root)
// in a temporary folder, and the log captured.
class CanaryModelsTest : public testsupport::LoopbackHubTest {
 protected:
  // Writes the default test set under the scratch folder and returns its path, ready to publish or
  // to load directly.
  fs::path writeSet(const std::string& name = "canary-1b-v2") {
    const fs::path set = scratch_.path() / name;
    testsupport::writeCanaryFolder(set);
    return set;
  }

  void publish(const fs::path& set) { hub_.putRepository(kRepo, "main", set); }

  // Where downloads land: a folder named after the model under the models root.
  fs::path cache() const { return modelsRoot() / "canary-1b-v2"; }

  std::vector<std::string> lines() const { return LoopbackHubTest::lines("CanaryModels"); }
};

TEST_F(CanaryModelsTest, DownloadFetchesThePrecisionsSetOnce) {
  publish(writeSet());
  EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16), cache());
  EXPECT_TRUE(requested("Encoder.mlmodelc/"));
  EXPECT_TRUE(requested("Decoder.mlmodelc/"));
  EXPECT_TRUE(requested("Preprocessor.mlmodelc/"));
  EXPECT_TRUE(requested("Projection.mlmodelc/"));
  EXPECT_TRUE(requested("vocab.json"));
  // Files of the other precisions are not asked for.
  EXPECT_FALSE(requested("EncoderInt4.mlmodelc/"));
  EXPECT_FALSE(requested("DecoderInt8.mlmodelc/"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Downloading Canary models (fp16) from HuggingFace...",
                                               "Successfully downloaded Canary models"}));

  // Complete: no request at all.
  hub_.clearRequests();
  // With a complete cache the call returns the same path, makes no hub request and logs where it
  // found the models.
  EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16), cache());
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(lines().back(), "Canary models already present at: " + cache().string());

  // Complete for fp16 is incomplete for int4, whose encoder and decoder are other files.
  EXPECT_FALSE(CanaryModels::modelsExist(cache(), CanaryPrecision::int4));
  CanaryModels::download(CanaryPrecision::int4);
  EXPECT_TRUE(requested("EncoderInt4.mlmodelc/"));
  EXPECT_TRUE(requested("DecoderInt4.mlmodelc/"));
  EXPECT_TRUE(CanaryModels::modelsExist(cache(), CanaryPrecision::int4));
  // Fetching int4 adds its files without disturbing fp16's, so the cache now serves both.
  EXPECT_TRUE(CanaryModels::modelsExist(cache(), CanaryPrecision::fp16));
}

TEST_F(CanaryModelsTest, ForceDeletesAndFetchesAgain) {
  publish(writeSet());
  CanaryModels::download(CanaryPrecision::int8);
  const fs::path stray = cache() / "stray.txt";
  std::ofstream(stray) << "left over";
  ModelCache::writeDownloadRecord(cache(), "main");  // a download of this build, which force may remove

  hub_.clearRequests();
  // With force set, the cache folder is cleared, stray file included, and the int8 set is fetched
  // again.
  EXPECT_EQ(CanaryModels::download(CanaryPrecision::int8, true), cache());
  EXPECT_TRUE(requested("EncoderInt8.mlmodelc/"));
  EXPECT_TRUE(requested("vocab.json"));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(CanaryModels::modelsExist(cache(), CanaryPrecision::int8));
}

TEST_F(CanaryModelsTest, ComputeUnitsFollowModelAndPrecision) {
  const fs::path set = writeSet();
  struct Case {
    CanaryPrecision precision;
    MLComputeUnits encoderAndDecoder;
  };
  // int4 and fp16 put encoder and decoder on CPU and Neural Engine; int8 keeps them on the CPU.
  const Case cases[] = {{CanaryPrecision::int4, MLComputeUnits::cpuAndNeuralEngine},
                        {CanaryPrecision::fp16, MLComputeUnits::cpuAndNeuralEngine},
                        {CanaryPrecision::int8, MLComputeUnits::cpuOnly}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.precision.rawValue()));
    const CanaryModels models = CanaryModels::load(set, c.precision);
    // The preprocessor stays on the CPU and the projection on CPU and Neural Engine whatever the
    // precision; the tokenizer loads with the models.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, c.encoderAndDecoder);
    EXPECT_EQ(models.decoder->configuration().computeUnits, c.encoderAndDecoder);
    EXPECT_EQ(models.projection->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.tokenizer.piece(1), "<|nospeech|>");
    EXPECT_EQ(lines().back(), "Loaded Canary (encoder/decoder: " + std::string(c.precision.rawValue()) + ")");
  }
}

TEST_F(CanaryModelsTest, PackageIsCompiledWhereNoBundleIs) {
  const fs::path set = writeSet();
  fs::remove_all(set / "Encoder.mlmodelc");
  // Replaces the compiled bundle with an uncompiled package of the same test encoder.
  testsupport::canaryEncoder("Encoder").writePackage(set);

  // modelsExist does not count a package alone as present.
  EXPECT_FALSE(CanaryModels::modelsExist(set, CanaryPrecision::fp16));
  const CanaryModels models = CanaryModels::load(set, CanaryPrecision::fp16);
  EXPECT_TRUE(models.encoder->modelDescription().outputDescriptionsByName.contains("encoder"));
  // The compiled copy is not kept beside the package.
  EXPECT_FALSE(fs::exists(set / "Encoder.mlmodelc"));
  // The compiled encoder still runs: one second of silence gives w13, as with bundles.
  EXPECT_EQ(CanaryManager(std::make_shared<const CanaryModels>(models)).transcribe(std::vector<float>(16000, 0.0f)),
            "w13");
}

TEST_F(CanaryModelsTest, MissingOrUnusableFilesAreReported) {
  const fs::path set = writeSet();
  fs::remove_all(set / "EncoderInt4.mlmodelc");
  // The missing bundle is named without its .mlmodelc suffix.
  EXPECT_EQ(testsupport::thrownDescription<ASRError>([&] { CanaryModels::load(set, CanaryPrecision::int4); }),
            "ASR processing failed: Canary model not found: EncoderInt4");

  fs::remove(set / "vocab.json");
  // Without vocab.json even fp16, whose bundles are all present, fails to load, with the
  // platform's error rather than ASRError.
  EXPECT_THROW(CanaryModels::load(set, CanaryPrecision::fp16), platform::Error);
}

// A bundle the hub lists without its network could not run here: nothing of the set is fetched,
// however often asked.
TEST_F(CanaryModelsTest, SetWithABundleWithoutItsNetworkIsNeverFetched) {
  const fs::path set = writeSet();
  // The int4 decoder bundle stays listed but lacks its network file.
  fs::remove(set / "DecoderInt4.mlmodelc" / "model.onnx");
  publish(set);

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_THROW(CanaryModels::downloadAndLoad(CanaryPrecision::int4), DownloadError);
  }
  // The encoder bundle is whole, yet it is not fetched either: no file is downloaded at all.
  EXPECT_FALSE(fs::exists(cache() / "EncoderInt4.mlmodelc"));
  EXPECT_EQ(hub_.fileRequestCount(), 0u);
}

TEST_F(CanaryModelsTest, RecogniserLoadsThroughTheHub) {
  publish(writeSet());
  const auto english = CanaryManager::load(CanaryPrecision::int4);
  // With no languages given, load uses the English transcription prompt.
  EXPECT_EQ(english->prompt(), std::vector<std::int32_t>(CanaryConfig::promptEnTranscribePnc.begin(),
                                                         CanaryConfig::promptEnTranscribePnc.end()));
  EXPECT_EQ(english->transcribe(std::vector<float>(240000, 0.0f)), "w188");

  hub_.clearRequests();
  // English to German without the last flag; the int4 set is already cached, so no request is
  // made.
  const auto translator =
      CanaryManager::load(CanaryPrecision::int4, CanaryLanguage::english, CanaryLanguage::german, false);
  EXPECT_TRUE(hub_.requests().empty());
  // The translation prompt carries the target language's token at promptTargetLangIndex.
  EXPECT_EQ(translator->prompt()[CanaryConfig::promptTargetLangIndex], 78);

  // A pair without English is refused with an error that names the direction.
  EXPECT_EQ(testsupport::thrownDescription<ASRError>([] {
              CanaryManager::load(CanaryPrecision::int4, CanaryLanguage::german, CanaryLanguage::french, true);
            }),
            "ASR processing failed: canary-1b-v2 only supports translation to or from English; "
            "de\u2192fr is not a trained task");
}

}  // namespace
}  // namespace tesselaudio
