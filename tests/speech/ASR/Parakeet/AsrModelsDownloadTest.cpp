/*
 * Checks how the Parakeet model set is fetched into its cache folder, recognised and validated,
 * against a local hub served by the fixture. Each download test seeds a cache folder, a revision
 * marker or a download record, then calls AsrModels::download. It reads back the requests made,
 * the hub calls per entry, the files left behind and the log lines. A current cache makes no
 * request, while a stale marker, a pinned version without its marker, or force empties the folder
 * and fetches again. modelsExist and isModelValid are run against folders with one change each.
 */
#include "speech/ASR/Parakeet/AsrModels.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModelError.h"
#include "speech/ASR/Parakeet/AsrModelsError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/speech/ASR/Parakeet/ParakeetModelsFixture.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

// Runs a call and returns the text of the AsrModelsError it throws, so whole messages can be
// compared.
const auto failureOf = testsupport::thrownDescription<AsrModelsError>;

// The pinned commit that this version's marker and request paths must carry.
constexpr const char* kQuilletCommit = "a042ef89966d289df295709b58ffdabb50bd2510";

class AsrModelsDownloadTest : public ParakeetModelsFixture {
 protected:
  // Path of the revision marker inside a cache folder.
  static fs::path marker(const fs::path& folder) { return folder / ModelCache::kRevisionMarkerName; }
};

TEST_F(AsrModelsDownloadTest, CompleteCurrentCacheMakesNoRequest) {
  struct Case {
    const char* name;
    AsrModelVersion version;
    std::optional<std::string> marker;
  };
  // Each case is a complete folder whose marker matches its version. The main builds and the fused
  // version are shown both without a marker and with "main\n", and the pinned version with its
  // commit followed by a newline.
  const Case cases[] = {
      {"mainWithoutMarker", AsrModelVersion::v3, std::nullopt},
      {"mainWithMarker", AsrModelVersion::ultra, "main\n"},
      {"pinnedWithItsMarker", AsrModelVersion::quillet25, std::string(kQuilletCommit) + "\n"},
      {"fusedWithoutMarker", AsrModelVersion::tdtCtc110m, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = cache(c.version);
    if (c.marker) writeText(marker(folder), *c.marker);
    // Requests made while seeding are cleared, so only the download's own requests are counted.
    hub_.clearRequests();

    EXPECT_EQ(AsrModels::download(std::nullopt, false, c.version), folder);
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_TRUE(logged("ASR models already present at: " + folder.string()));
  }
}

TEST_F(AsrModelsDownloadTest, PinnedVersionWithoutMarkerFetchesThePinnedCommit) {
  const fs::path folder = cache(AsrModelVersion::quillet25);
  writeText(folder / "stray.txt", "left by an older cache");
  ModelCache::writeDownloadRecord(folder, "main");  // a download of this build, which may be replaced
  auto published = standIn(AsrModelVersion::quillet25);
  // A vocabulary that differs from the cached one, so the check below sees it replaced.
  published.vocabulary = testsupport::parakeetVocabulary(8193);
  publish(AsrModelVersion::quillet25, published);

  EXPECT_EQ(AsrModels::download(std::nullopt, false, AsrModelVersion::quillet25), folder);

  // The folder is emptied before the fetch, so the stray file is gone and the marker now holds the
  // pinned commit.
  EXPECT_FALSE(fs::exists(folder / "stray.txt"));
  EXPECT_EQ(readText(marker(folder)), std::string(kQuilletCommit) + "\n");
  EXPECT_EQ(readText(folder / "parakeet_vocab.json"), published.vocabulary);
  const auto targets = requestTargets();
  // At least one request resolves files at the pinned commit itself.
  EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [](const std::string& t) {
    return t.starts_with(std::string("/Brindle-HQ/quillet-2.5-coreml/resolve/") + kQuilletCommit + "/");
  }));
  EXPECT_TRUE(logged("Successfully downloaded ASR models"));
}

TEST_F(AsrModelsDownloadTest, StaleMarkerGoesToTheHubEvenWhenEveryFileExists) {
  struct Case {
    const char* name;
    AsrModelVersion version;
    std::string marker;
  };
  // A different revision, bytes that are not valid UTF-8, and the right commit in upper case are
  // all treated as stale, so the marker must match exactly as written.
  const Case cases[] = {
      {"otherRevision", AsrModelVersion::v3, "0123456789abcdef\n"},
      {"notUtf8", AsrModelVersion::v3, "ma\xff\xfein\n"},
      {"upperCaseCommit", AsrModelVersion::quillet25, "A042EF89966D289DF295709B58FFDABB50BD2510\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.version);
    const fs::path folder = cache(c.version);
    writeText(marker(folder), c.marker);
    writeText(folder / "stray.txt", "left by the other revision");
    ModelCache::writeDownloadRecord(folder, "main");
    hub_.clearRequests();

    AsrModels::download(std::nullopt, false, c.version);

    // Each stale case reaches the hub, removes the stray file and leaves a complete set.
    EXPECT_GT(requestCount(), 0u);
    EXPECT_FALSE(fs::exists(folder / "stray.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(folder, c.version));
  }
}

TEST_F(AsrModelsDownloadTest, ForceEmptiesTheFolderFirst) {
  publish(AsrModelVersion::v3);
  const fs::path folder = cache(AsrModelVersion::v3);
  writeText(folder / "stray.txt", "not part of the set");
  ModelCache::writeDownloadRecord(folder, "main");  // a download of this build: force may remove it

  // Returns the folder it was given after emptying it and fetching again.
  EXPECT_EQ(AsrModels::download(folder, true, AsrModelVersion::v3), folder);

  EXPECT_FALSE(fs::exists(folder / "stray.txt"));
  EXPECT_GT(requestCount(), 0u);
  EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
}

TEST_F(AsrModelsDownloadTest, ForceRefusesAFolderNamedOtherwise) {
  publish(AsrModelVersion::v3);
  const fs::path documents = scratch_ / "Documents";
  writeText(documents / "notes.txt", "the user's own file");

  // The folder's name does not match the version's folder, so force refuses before touching it:
  // the user's file survives and nothing is requested.
  const std::string failure = failureOf([&] { AsrModels::download(documents, true, AsrModelVersion::v3); });

  EXPECT_EQ(failure, "Failed to load ASR models: Refusing to remove " + documents.string() +
                         " for a fresh download: the models belong in a folder named parakeet-tdt-0.6b-v3");
  EXPECT_EQ(readText(documents / "notes.txt"), "the user's own file");
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(AsrModelsDownloadTest, FetchesEachEntryInOrderWithItsComputeUnits) {
  constexpr auto cpu = MLComputeUnits::cpuOnly;
  constexpr auto ane = MLComputeUnits::cpuAndNeuralEngine;
  struct Case {
    const char* name;
    AsrModelVersion version;
    ParakeetEncoderPrecision precision;
    std::optional<MLComputeUnits> encoderRequest;
    std::vector<std::pair<std::string, MLComputeUnits>> expected;
    std::optional<std::string> variant;
  };
  // Each case lists hub calls in order, one entry per call, with its compute units. The
  // preprocessor runs CPU-only except for the fused version, and a variant is passed only for v3.
  // An explicit encoder request replaces the encoder's units, int4 fetches EncoderInt4, and the
  // fused version has no encoder entry.
  const Case cases[] = {
      {"v3",
       AsrModelVersion::v3,
       ParakeetEncoderPrecision::int8,
       std::nullopt,
       {{"Preprocessor.mlmodelc", cpu}, {"Encoder.mlmodelc", ane}, {"Decoder.mlmodelc", ane},
        {"JointDecisionv3.mlmodelc", ane}},
       "int8"},
      {"v3Int4",
       AsrModelVersion::v3,
       ParakeetEncoderPrecision::int4,
       MLComputeUnits::cpuAndGPU,
       {{"Preprocessor.mlmodelc", cpu}, {"EncoderInt4.mlmodelc", MLComputeUnits::cpuAndGPU}, {"Decoder.mlmodelc", ane},
        {"JointDecisionv3.mlmodelc", ane}},
       "int4"},
      {"quillet25",
       AsrModelVersion::quillet25,
       ParakeetEncoderPrecision::int8,
       std::nullopt,
       {{"Preprocessor.mlmodelc", cpu}, {"Encoder.mlmodelc", MLComputeUnits::cpuAndGPU}, {"Decoder.mlmodelc", ane},
        {"JointDecisionv3.mlmodelc", ane}},
       std::nullopt},
      {"fused",
       AsrModelVersion::tdtCtc110m,
       ParakeetEncoderPrecision::int8,
       std::nullopt,
       {{"Preprocessor.mlmodelc", ane}, {"Decoder.mlmodelc", ane}, {"JointDecision.mlmodelc", ane}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.version, standIn(c.version, c.precision));
    recordHubCalls();
    // Calls from earlier cases stay recorded, so only those made after this count are compared.
    const auto before = hubCalls().size();

    const fs::path folder = AsrModels::download(std::nullopt, false, c.version, c.precision, c.encoderRequest);

    const auto calls = hubCalls();
    ASSERT_EQ(calls.size() - before, c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const auto& call = calls[before + i];
      EXPECT_EQ(call.modelNames, std::vector<std::string>{c.expected[i].first});
      EXPECT_EQ(call.computeUnits, c.expected[i].second);
      EXPECT_EQ(call.variant, c.variant);
    }
    EXPECT_TRUE(AsrModels::modelsExist(folder, c.version, c.precision));
  }
  // After all cases, the v3 cache holds no Encoder_v2 bundle.
  EXPECT_FALSE(fs::exists(AsrModels::defaultCacheDirectory(AsrModelVersion::v3) / "Encoder_v2.mlmodelc"));
}

TEST_F(AsrModelsDownloadTest, ForbiddenEncoderRequestFailsBeforeAnyRequest) {
  publish(AsrModelVersion::quillet25);
  const fs::path folder = cache(AsrModelVersion::quillet25);
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "force" : "noForce");
    // With MLComputeUnits::all for Quillet-2.5's encoder the call fails before any request. Force
    // does not empty the folder first, so the cached encoder network stays.
    const std::string failure = failureOf(
        [&] { AsrModels::download(folder, force, AsrModelVersion::quillet25, ParakeetEncoderPrecision::int8, MLComputeUnits::all); });
    EXPECT_TRUE(failure.starts_with("Failed to load ASR models: Quillet-2.5 supports the GPU encoder")) << failure;
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc" / "model.onnx"));
  }
}

// A network that does not open keeps the whole fetched set out of place: the first entry's load
// fetches the set, opens every network in staging and stops there; its recovery does not fetch the
// same listing again.
TEST_F(AsrModelsDownloadTest, ANetworkThatDoesNotOpenKeepsTheWholeSetOut) {
  publish(AsrModelVersion::v3);
  // Replaces the decoder's published network with text that does not open.
  hub_.putFile("TesselInference/parakeet-tdt-0.6b-v3-coreml", "main",
               {"Decoder.mlmodelc/model.onnx", "not a network", true});
  recordHubCalls();
  const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);

  EXPECT_THROW(AsrModels::download(std::nullopt, false, AsrModelVersion::v3), DownloadError);

  const auto calls = hubCalls();
  // There is only one hub call, for the first entry. That load fetches the whole set and opens
  // each network in staging. The failed open ends it before the cache folder exists, and the
  // recovery does not fetch again.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.back().modelNames, std::vector<std::string>{"Preprocessor.mlmodelc"});
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(logged("Successfully downloaded ASR models"));
}

TEST_F(AsrModelsDownloadTest, MissingVocabularyIsFetchedFromTheRepositoryTopLevel) {
  for (AsrModelVersion version : {AsrModelVersion::thistle3, AsrModelVersion::thistle3Clean}) {
    SCOPED_TRACE(std::string(version.repo().folderName()));
    ModelRegistry::setRepoOverrides({{"TesselInference/thistle-3.0-coreml", "Mirror/thistle-coreml"}});
    ModelRegistry::setRevisionOverrides({{"TesselInference/thistle-3.0-coreml", "rev-7"}});
    auto set = standIn(version);
    // 2 + 1,496 + 2 = 1,500 bytes, which the log below reports as 1 KB.
    set.vocabulary = "[\"" + std::string(1496, 'v') + "\"]";  // 1,500 bytes
    publish(version, set, "Mirror/thistle-coreml", "rev-7");
    // The cache is written without a vocabulary, so the vocabulary is the only file missing.
    set.vocabulary.clear();
    const fs::path folder = cache(version, set);
    ModelCache::writeDownloadRecord(folder, "rev-7");  // a download of this build: the vocabulary may join it
    hub_.clearRequests();

    AsrModels::download(std::nullopt, false, version);

    EXPECT_EQ(readText(folder / "parakeet_vocab.json").size(), 1500u);
    // The vocabulary joins a download recorded for this build, so the folder is still not counted
    // as the user's own set.
    EXPECT_FALSE(ModelCache::isUsersSet(folder));
    const auto targets = requestTargets();
    // The vocabulary is fetched from the top level of the overridden repository, at the overridden
    // revision.
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/Mirror/thistle-coreml/resolve/rev-7/parakeet_vocab.json"),
              targets.end());
    EXPECT_TRUE(logged("Vocabulary parakeet_vocab.json missing after model download; fetching directly"));
    EXPECT_TRUE(logged("Downloaded vocabulary parakeet_vocab.json (1 KB)"));
  }
}

TEST_F(AsrModelsDownloadTest, InvalidHubAddressGivesTheRegistryError) {
  auto set = standIn(AsrModelVersion::v3);
  set.vocabulary.clear();
  const fs::path folder = cache(AsrModelVersion::v3, set);
  // Every network is cached but the vocabulary is missing, so the only request is for the
  // vocabulary. The bad base address then gives the registry's error, whose text is the composed
  // address.
  ModelRegistry::setBaseURL("not an address");

  try {
    AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    FAIL() << "no error";
  } catch (const ModelRegistry::Error& error) {
    EXPECT_EQ(error.text(), "not an address/TesselInference/parakeet-tdt-0.6b-v3-coreml/resolve/main/parakeet_vocab.json");
  }
  // The failed fetch leaves the cached networks in place.
  EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc"));
}

TEST_F(AsrModelsDownloadTest, UnreachableHubKeepsTheCacheAndItsError) {
  auto set = standIn(AsrModelVersion::v3);
  set.encoderFile.clear();
  const fs::path folder = cache(AsrModelVersion::v3, set);
  // Port 9 on the loopback address. The call fails, and the files already cached stay.
  ModelRegistry::setBaseURL("http://127.0.0.1:9");

  EXPECT_ANY_THROW(AsrModels::download(std::nullopt, false, AsrModelVersion::v3));

  EXPECT_TRUE(fs::exists(folder / "Decoder.mlmodelc" / "model.onnx"));
  EXPECT_TRUE(fs::exists(folder / "parakeet_vocab.json"));
}

TEST_F(AsrModelsDownloadTest, ModelsExistChecksTheVersionSetAndItsVocabulary) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    AsrModelVersion version;
    ParakeetEncoderPrecision precision;
    bool expected;
  };
  // coremldata.bin is not required but model.onnx is. The int4 precision needs the EncoderInt4
  // bundle, so an int8 folder passes for int4 only after the rename.
  const Case cases[] = {
      {"complete", [](const fs::path&) {}, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, true},
      {"noVocabulary", [](const fs::path& f) { fs::remove(f / "parakeet_vocab.json"); }, AsrModelVersion::v3,
       ParakeetEncoderPrecision::int8, false},
      {"bundleWithoutMarkerFile", [](const fs::path& f) { fs::remove(f / "Decoder.mlmodelc" / "coremldata.bin"); },
       AsrModelVersion::v3, ParakeetEncoderPrecision::int8, true},
      {"bundleWithoutNetwork", [](const fs::path& f) { fs::remove(f / "Decoder.mlmodelc" / "model.onnx"); },
       AsrModelVersion::v3, ParakeetEncoderPrecision::int8, false},
      {"otherPrecision", [](const fs::path&) {}, AsrModelVersion::v3, ParakeetEncoderPrecision::int4, false},
      {"int4Set", [](const fs::path& f) { fs::rename(f / "Encoder.mlmodelc", f / "EncoderInt4.mlmodelc"); },
       AsrModelVersion::v3, ParakeetEncoderPrecision::int4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = cache(AsrModelVersion::v3);
    c.damage(folder);
    EXPECT_EQ(AsrModels::modelsExist(folder, c.version, c.precision), c.expected);
    // Each case starts again from a fresh cache.
    fs::remove_all(folder);
  }
}

TEST_F(AsrModelsDownloadTest, ModelsExistOfAnUnmatchedFolderChecksTheV3Set) {
  cache(AsrModelVersion::v3);
  // The hub keeps the set beside any folder given to it, in the v3 cache folder.
  const fs::path unmatched = modelsRoot() / "my-models";
  // The v3 folder's contents decide the answer: removing its vocabulary turns the same query
  // false.
  EXPECT_TRUE(AsrModels::modelsExist(unmatched));
  fs::remove(modelsRoot() / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json");
  EXPECT_FALSE(AsrModels::modelsExist(unmatched));

  cache(AsrModelVersion::tdtCtc110m);
  // The fused version's own folder is recognised by its name.
  EXPECT_TRUE(AsrModels::modelsExist(modelsRoot() / "parakeet-tdt-ctc-110m"));
}

TEST_F(AsrModelsDownloadTest, ModelValidationOpensEveryModelOfTheVersion) {
  struct Case {
    const char* name;
    AsrModelVersion version;
    std::function<void(const fs::path&)> damage;
    bool valid;
    std::string failureLine;  // prefix
  };
  // A network file that is missing is reported as "model files not found". A network that does not
  // open names its model. The fused version does not open an encoder, so a broken one there still
  // validates.
  const Case cases[] = {
      {"complete", AsrModelVersion::v3, [](const fs::path&) {}, true, ""},
      {"jointWithoutNetwork", AsrModelVersion::v3, [](const fs::path& f) { fs::remove(f / "JointDecisionv3.mlmodelc" / "model.onnx"); },
       false, "Model validation failed: model files not found"},
      {"brokenEncoder", AsrModelVersion::ultra,
       [](const fs::path& f) { writeText(f / "Encoder.mlmodelc" / "encoder_main.onnx", "garbage"); }, false,
       "Model validation failed: Encoder - "},
      {"fusedIgnoresAnEncoder", AsrModelVersion::tdtCtc110m,
       [](const fs::path& f) { writeText(f / "Encoder.mlmodelc" / "model.onnx", "garbage"); }, true, ""},
      {"fusedBrokenDecoder", AsrModelVersion::tdtCtc110m,
       [](const fs::path& f) { writeText(f / "Decoder.mlmodelc" / "model.onnx", "garbage"); }, false,
       "Model validation failed: Decoder - "},
      {"filesMissing", AsrModelVersion::v2, [](const fs::path& f) { fs::remove_all(f / "Preprocessor.mlmodelc"); },
       false, "Model validation failed: model files not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = cache(c.version);
    c.damage(folder);
    // Earlier messages are set aside, so only this validation's messages are checked: none when
    // valid, and exactly one starting with the expected prefix otherwise.
    const auto before = messages().size();

    EXPECT_EQ(AsrModels::isModelValid(c.version), c.valid);

    const auto all = messages();
    const std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.valid) {
      EXPECT_TRUE(added.empty());
    } else {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_TRUE(added[0].starts_with(c.failureLine)) << added[0];
    }
    // In every case, validation leaves the decoder bundle in place.
    EXPECT_TRUE(fs::exists(folder / "Decoder.mlmodelc"));
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace tesselaudio
