#include "speech/ASR/Cohere/CoherePipeline.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModelError.h"
#include "platform/sys/FileError.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/CohereModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using platform::MLComputeUnits;
using platform::MLMultiArrayDataType;
using testsupport::CohereStandIns;
using Variant = CoherePipeline::DecoderVariant;

class CoherePipelineLoadingTest : public testing::Test {
 protected:
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  // Each call writes a new folder (set0, set1, …), so a case's options never leak into a later
  // load from the same test.
  std::filesystem::path write(const CohereStandIns& options = {}) {
    const auto set = folder_ / ("set" + std::to_string(sets_++));
    testsupport::writeCohereFolder(set, options);
    return set;
  }

  // Unset units leave the choice to loadModels; the first test shows that both then resolve to
  // cpuAndNeuralEngine.
  static CoherePipeline::LoadedModels load(const std::filesystem::path& set, Variant variant,
                                           std::optional<MLComputeUnits> units = {},
                                           std::optional<MLComputeUnits> encoderUnits = {}) {
    return CoherePipeline::loadModels(set, set, set, variant, units, encoderUnits);
  }

  std::vector<std::string> messages() const { return log_.messages("CoherePipeline"); }

  testsupport::TemporaryFolder folder_;
  testsupport::SystemLogCapture log_;
  int sets_ = 0;
};

// The encoder-specific choice overrides the general one for the encoder only, and the decoder
// keeps the general one.
TEST_F(CoherePipelineLoadingTest, ComputeUnitsResolveFromTheMostSpecificChoice) {
  const auto set = write();
  const auto chosen = load(set, Variant::v3, MLComputeUnits::cpuOnly, MLComputeUnits::all);
  EXPECT_EQ(chosen.encoderComputeUnits, MLComputeUnits::all);
  EXPECT_EQ(chosen.decoderComputeUnits, MLComputeUnits::cpuOnly);
  const auto defaults = load(set, Variant::v3);
  EXPECT_EQ(defaults.encoderComputeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(defaults.decoderComputeUnits, MLComputeUnits::cpuAndNeuralEngine);
  const auto log = messages();
  // Both loads log, so the second load's lines are the last four: two paths with their units, the
  // cache length and the vocabulary size.
  const std::vector<std::string> last(log.end() - 4, log.end());
  EXPECT_EQ(last, (std::vector<std::string>{
                      "Loading encoder from " + (set / "cohere_encoder.mlmodelc").string() + " (cpu-ane)",
                      "Loading decoder from " + (set / "cohere_decoder_cache_external_v3.mlmodelc").string() + " (cpu-ane)",
                      "Decoder v3: 24-slot KV cache", "Loaded vocabulary with 49 tokens"}));
  EXPECT_EQ(CoherePipeline::describe(MLComputeUnits::cpuAndGPU), "cpu-gpu");
  // A value outside the enumeration is described as "unknown" rather than rejected.
  EXPECT_EQ(CoherePipeline::describe(static_cast<MLComputeUnits>(9)), "unknown");
}

// Each variant opens only its own decoder file, so v1 loads after the v2 and v3 files are removed,
// while v3 then reports its file as missing.
TEST_F(CoherePipelineLoadingTest, OnlyTheVariantsFileIsLooked) {
  const auto set = write();
  std::filesystem::remove_all(set / "cohere_decoder_cache_external_v3.mlmodelc");
  std::filesystem::remove_all(set / "cohere_decoder_cache_external_v2.mlmodelc");
  const auto v1 = load(set, Variant::v1);
  EXPECT_EQ(v1.decoderVariant, Variant::v1);
  EXPECT_EQ(v1.cacheLength, 24);
  EXPECT_EQ(testsupport::thrownDescription<CohereAsrError>([&] { load(set, Variant::v3); }),
            "Model not found: Decoder not found at " + (set / "cohere_decoder_cache_external_v3.mlmodelc").string() +
                " (variant: v3).");
  // A missing encoder surfaces as the platform's MLModelError, not as CohereAsrError.
  std::filesystem::remove_all(set / "cohere_encoder.mlmodelc");
  EXPECT_THROW(load(set, Variant::v1), platform::MLModelError);
}

TEST_F(CoherePipelineLoadingTest, CacheLengthComesFromTheDecodersDeclaration) {
  struct Case {
    const char* name;
    CohereStandIns::CacheShape shape;
    std::int64_t length;
    Variant variant;
    int cacheLength;
  };
  const Case cases[] = {
      // v1's open mask is never checked.
      {"FixedV1", CohereStandIns::CacheShape::fixed, 108, Variant::v1, 108},
      {"Enumerated", CohereStandIns::CacheShape::enumerated, 24, Variant::v3, 256},
      {"Range", CohereStandIns::CacheShape::range, 448, Variant::v1, 448},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CohereStandIns options;
    options.cacheShape = c.shape;
    options.cacheLength = c.length;
    EXPECT_EQ(load(write(options), c.variant).cacheLength, c.cacheLength);
  }
}

// A rank-3 cache is refused as not cache-external, and a fixed mask of 32 against a 24-slot cache
// is refused for v3.
TEST_F(CoherePipelineLoadingTest, DecodersThatAreNotCacheExternalAreRefused) {
  CohereStandIns rank3;
  rank3.cacheShape = CohereStandIns::CacheShape::rank3;
  const auto flat = write(rank3);
  EXPECT_EQ(testsupport::thrownDescription<CohereAsrError>([&] { load(flat, Variant::v2); }),
            "Decoding failed: Decoder at " + (flat / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                " is not cache-external (missing rank-4 k_cache_0).");
  CohereStandIns mismatch;
  mismatch.maskLength = 32;
  const auto other = write(mismatch);
  EXPECT_EQ(testsupport::thrownDescription<CohereAsrError>([&] { load(other, Variant::v3); }),
            "Decoding failed: Decoder at " + (other / "cohere_decoder_cache_external_v3.mlmodelc").string() +
                ": static attention_mask length does not match the 24-slot KV cache (variant v3).");
  // v1 never looks at its mask, even a fixed one of another length.
  testsupport::cohereDecoder("cohere_decoder_cache_external", false, mismatch).writeBundle(other);
  EXPECT_EQ(load(other, Variant::v1).cacheLength, 24);
}

TEST_F(CoherePipelineLoadingTest, CacheTypeIsTheDeclaredOne) {
  EXPECT_EQ(load(write(), Variant::v3).cacheDataType, MLMultiArrayDataType::float16);
  CohereStandIns f32;
  f32.cacheType = testsupport::ElementType::float32;
  EXPECT_EQ(load(write(f32), Variant::v2).cacheDataType, MLMultiArrayDataType::float32);
}

// Keys are parsed as integers, so "+5" becomes 5 and "abc" is dropped. Only the two surviving
// entries are counted in the log.
TEST_F(CoherePipelineLoadingTest, VocabularyKeepsDecimalKeysOnly) {
  const auto set = write();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // loadModels reads it.
  std::ofstream(set / "vocab.json") << R"({"0": "<unk>", "+5": "a", "abc": "b"})";
  const auto models = load(set, Variant::v3);
  EXPECT_EQ(models.vocabulary, (std::map<int, std::string>{{0, "<unk>"}, {5, "a"}}));
  EXPECT_EQ(messages().back(), "Loaded vocabulary with 2 tokens");

  // A list or a non-string value is a well-formed JSON file of the wrong form, refused as
  // CohereAsrError.
  const std::pair<const char*, const char*> refused[] = {{"List", R"(["a", "b"])"}, {"NumberValue", R"({"0": 1})"}};
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    std::ofstream(set / "vocab.json") << text;
    EXPECT_EQ(testsupport::thrownDescription<CohereAsrError>([&] { load(set, Variant::v3); }),
              "Model not found: Invalid vocab.json format");
  }
  // Text that is not JSON fails with a general platform::Error, and a missing file fails with
  // FileError.
  std::ofstream(set / "vocab.json") << "{not json";
  EXPECT_THROW(load(set, Variant::v3), platform::Error);
  std::filesystem::remove(set / "vocab.json");
  EXPECT_THROW(load(set, Variant::v3), platform::FileError);
}

}  // namespace
}  // namespace tesselaudio
