/*
 * Tests for loading the model pack from a folder and downloading it from a loopback hub into the
 * models cache. Every test uses a small pack written by Lfm3PackBuilder. DiskHost replaces the
 * host environment so that each test chooses the free-disk reading, and TearDown removes it again.
 * The tests cover deferred loading of backbone stages, refusal of the coreAI backend before any
 * disk or network access, stage functions shared between plans, compiling a head given only as a
 * package, named errors for damaged folders, the low-disk warning, detection of out-of-space
 * errors through wrapped exceptions, and when a download is kept or fetched again.
 */
#include "speech/Shared/Download/DownloadError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioModels.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sys/FileError.h"
#include "platform/sys/HostEnvironment.h"
#include "speech/ASR/LFM3Audio/LFM3AudioCoreMLBackbone.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/support/Lfm3PackBuilder.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using testsupport::Lfm3PackBuilder;

constexpr const char* kRepo = "TesselInference/lfm3-audio-2b-coreml";
// The vocabulary size of the small pack; the loaded embedding must report it.
constexpr int kVocab = 256;
// One byte under 30'000'000'000, the smallest reading the tests show to pass without a warning.
// The warning text rounds it down to 29 GB.
constexpr std::int64_t kJustBelow = 29'999'999'999;

// The real host with a free-disk reading the test chooses.
class DiskHost : public platform::HostEnvironment {
 public:
  explicit DiskHost(std::optional<std::int64_t> bytes) : bytes_(bytes) {}
  // Returns the chosen reading for any path; nullopt means free space is unknown.
  std::optional<std::int64_t> availableCapacity(const fs::path&) const override { return bytes_; }

 private:
  std::optional<std::int64_t> bytes_;
};

// Writes the small stand-in pack with a tokenizer into `folder`.
void writePack(const fs::path& folder) {
  Lfm3PackBuilder pack(folder);
  Lfm3PackBuilder::Config config;
  config.vocab = kVocab;
  pack.writeConfig(config);
  pack.writeStages();
  pack.writeHead(kVocab);
  // Row t of the embedding maps to (t + 1) % 256, so 255 wraps to 0.
  pack.writeEmbedding(kVocab, [](std::int32_t t) { return (t + 1) % kVocab; });
  pack.writeEncoder({12, 96, 375}, std::vector<float>(2048, 0.0f));
  pack.writeTokenizer();
}

// Rewrites assets/config.json through `edit`.
void editConfig(const fs::path& folder, const std::function<void(nlohmann::json&)>& edit) {
  const fs::path path = folder / "assets" / "config.json";
  nlohmann::json json;
  std::ifstream(path) >> json;
  edit(json);
  // Rewrites the whole file with the edited JSON.
  std::ofstream(path, std::ios::trunc) << json.dump();
}

class LFM3AudioModelsTest : public testsupport::LoopbackHubTest {
 protected:
  void SetUp() override {
    LoopbackHubTest::SetUp();
    // Unknown free space by default, so no test sees the low-disk warning unless it sets a
    // reading.
    setFree(std::nullopt);
  }
  void TearDown() override {
    // Removes the test's host before the base fixture tears down.
    platform::HostEnvironment::replace(nullptr);
    LoopbackHubTest::TearDown();
  }

  void setFree(std::optional<std::int64_t> bytes) { platform::HostEnvironment::replace(std::make_shared<DiskHost>(bytes)); }

  fs::path pack() {
    const fs::path folder = scratch_.path() / "pack";
    // Written once per test and reused by later calls in that test.
    if (!fs::exists(folder)) writePack(folder);
    return folder;
  }
  void publish() { hub_.putRepository(kRepo, "main", pack()); }
  fs::path cache() const { return modelsRoot() / "lfm3-audio-2b"; }
  int fetches(const std::string& file) const {
    const auto files = requestedFiles();
    return static_cast<int>(std::count(files.begin(), files.end(), file));
  }
  int count(const std::string& category, const std::string& line) const {
    const auto all = lines(category);
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
};

TEST_F(LFM3AudioModelsTest, DownloadAndLoadFillsTheFolderAndDefersThePrefillsOf13And16) {
  publish();
  // includesSpeech is false and only one log line is written.
  const auto models = LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, true);
  EXPECT_FALSE(models.includesSpeech);
  EXPECT_EQ(models.backend, LFM3AudioBackend::coreML);
  EXPECT_TRUE(logged("LFM3AudioModels", "Loaded LFM3-Audio-2B (coreml, recognition only)"));
  EXPECT_TRUE(fs::exists(cache() / "assets" / "embed_tokens.f16.bin"));
  EXPECT_EQ(models.tokenizerURL, cache() / "assets" / "tokenizer.json");
  EXPECT_EQ(models.embedding.vocab, kVocab);
  EXPECT_EQ(models.embedding.hidden, 2048);
  EXPECT_EQ(models.encoder.size(), 3u);
  EXPECT_FALSE(fs::exists(modelsRoot() / "lfm3-audio-2b-coreai"));

  const auto& language = std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel);
  for (const auto& [key, stage] : language.stages) {
    // Stage keys read "<stage>:<function>". Only the functions for 13 and 16 rows are deferred
    // until first use; every other stage loads with the models.
    const bool later = key.ends_with(":p13") || key.ends_with(":p16");
    EXPECT_EQ(stage.isDeferred(), later) << key;
  }
  EXPECT_EQ(language.stages.size(), 2 * Lfm3PackBuilder::stageFunctions().size());
  EXPECT_TRUE(lines("LFM3AudioModels").size() == 1u);

  LFM3AudioCoreMLBackbone backbone(models.config, models.embedding, language.stages, language.head);
  // Preparing 13 rows twice loads each p13 stage only once. No p16 function of stage A is loaded
  // by this.
  backbone.prepare(13);
  backbone.prepare(13);
  for (const std::string stage : {"LFM3-A-C4160-int8b32", "LFM3-B-C4160-int8b32"})
    EXPECT_EQ(count("LFM3AudioModels", "Loading backbone " + stage + " p13 on first use"), 1) << stage;
  EXPECT_EQ(count("LFM3AudioModels", "Loading backbone LFM3-A-C4160-int8b32 p16 on first use"), 0);
  // Feeding 16 tokens is what first loads stage B's p16 function.
  backbone.feed(LFM3AudioRows::tokens(std::vector<std::int32_t>(16, 1)), LFM3AudioWant::hidden());
  EXPECT_EQ(count("LFM3AudioModels", "Loading backbone LFM3-B-C4160-int8b32 p16 on first use"), 1);
}

TEST_F(LFM3AudioModelsTest, CoreAIIsRefusedBeforeAnyDiskOrNetworkAccess) {
  publish();
  const std::string refusal = "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML";
  // Refused before any hub request is made or the models root is created.
  EXPECT_EQ(testsupport::thrownDescription<LFM3AudioError>(
                [] { LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreAI); }),
            refusal);
  EXPECT_EQ(testsupport::thrownDescription<LFM3AudioError>(
                [&] { LFM3AudioModels::load(pack(), LFM3AudioBackend::coreAI); }),
            refusal);
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_FALSE(fs::exists(modelsRoot()));
  // Clearing the coreAI cache does not throw, with or without a folder, and leaves the pack's
  // config in place.
  EXPECT_NO_THROW(LFM3AudioModels::clearCoreAICache(pack()));
  EXPECT_NO_THROW(LFM3AudioModels::clearCoreAICache());
  EXPECT_TRUE(fs::exists(pack() / "assets" / "config.json"));
}

TEST_F(LFM3AudioModelsTest, PlansSharingAStageFunctionLoadItOnce) {
  // Every stage's p64 function is rewritten to call p128, then p64.
  editConfig(pack(), [](nlohmann::json& json) {
    for (auto& stage : json["stages"])
      for (auto& function : stage["functions"])
        if (function["name"] == "p64") function["calls"] = {"p128", "p64"};
  });
  const auto models = LFM3AudioModels::load(pack());
  const auto& stages = std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel).stages;
  // After the rewrite, the loaded stages hold stage 0's p128 and stage 1's p64, with no entry for
  // stage 0's p64.
  EXPECT_EQ(stages.count("0:p64"), 0u);
  EXPECT_EQ(stages.count("0:p128"), 1u);
  EXPECT_EQ(stages.count("1:p64"), 1u);
}

TEST_F(LFM3AudioModelsTest, AHeadGivenOnlyAsPackageIsCompiled) {
  const fs::path coreml = pack() / "coreml";
  fs::rename(coreml / "LFM3-Head-int8b32.mlmodelc", coreml / "LFM3-Head-int8b32.mlpackage");
  testsupport::TemporaryFolder temporary;
  // TMPDIR points at a temporary folder for the compile. The compiled head is not written back
  // into the pack.
  const testsupport::ScopedVariable tmpdir("TMPDIR", temporary.path().string());
  const auto models = LFM3AudioModels::load(pack());
  EXPECT_TRUE(std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel).head);
  EXPECT_FALSE(fs::exists(coreml / "LFM3-Head-int8b32.mlmodelc"));
}

TEST_F(LFM3AudioModelsTest, BrokenFoldersAreNamed) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string description;
  } cases[] = {
      {"no config", [](const fs::path& f) { fs::remove(f / "assets" / "config.json"); },
       "LFM3-Audio model not found: config.json"},
      {"no tokenizer", [](const fs::path& f) { fs::remove(f / "assets" / "tokenizer.json"); },
       "LFM3-Audio model not found: assets/tokenizer.json"},
      {"no embedding", [](const fs::path& f) { fs::remove(f / "assets" / "embed_tokens.f16.bin"); },
       "LFM3-Audio model not found: embed_tokens.f16.bin"},
      {"one entry", [](const fs::path& f) { editConfig(f, [](auto& j) { j["embedding"]["shape"] = {256}; }); },
       "Invalid LFM3-Audio model: embedding shape"},
      {"three entries",
       [](const fs::path& f) { editConfig(f, [](auto& j) { j["embedding"]["shape"] = {256, 2048, 1}; }); },
       "Invalid LFM3-Audio model: embedding shape"},
      {"no rows", [](const fs::path& f) { editConfig(f, [](auto& j) { j["embedding"]["shape"] = {0, 2048}; }); },
       "Invalid LFM3-Audio model: embedding shape"},
      {"wider than hidden",
       [](const fs::path& f) { editConfig(f, [](auto& j) { j["embedding"]["shape"] = {128, 4096}; }); },
       "Invalid LFM3-Audio model: embedding shape"},
      {"narrower than hidden",
       [](const fs::path& f) { editConfig(f, [](auto& j) { j["embedding"]["shape"] = {512, 1024}; }); },
       "Invalid LFM3-Audio model: embedding shape"},
      {"calls beyond the stages",
       [](const fs::path& f) {
         // Three calls starting from the second stage run past the pack's stages, and the error
         // names "stage 2".
         editConfig(f, [](auto& j) { j["stages"][1]["functions"][0]["calls"] = {"d512", "d512", "d512"}; });
       },
       "Invalid LFM3-Audio model: stage 2"},
      {"no head", [](const fs::path& f) { fs::remove_all(f / "coreml" / "LFM3-Head-int8b32.mlmodelc"); },
       "LFM3-Audio model not found: coreml/LFM3-Head-int8b32.mlmodelc"},
  };
  // Each case damages its own fresh pack. The error names the missing file, or the config field or
  // stage that is invalid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch_.path() / c.name;
    writePack(folder);
    c.damage(folder);
    EXPECT_EQ(testsupport::thrownDescription<LFM3AudioError>([&] { LFM3AudioModels::load(folder); }), c.description);
  }
}

TEST_F(LFM3AudioModelsTest, LowDiskWarningFollowsTheFreeBytesAndTheComputeUnits) {
  // None of these units uses the GPU; allUnits differs only in letting the depth decoder use every
  // unit.
  LFM3AudioComputeUnits noGPU;
  noGPU.languageModel = noGPU.offlineEncoder = noGPU.liveEncoder = noGPU.depthDecoder = noGPU.codec =
      platform::MLComputeUnits::cpuAndNeuralEngine;
  LFM3AudioComputeUnits allUnits = noGPU;
  allUnits.depthDecoder = platform::MLComputeUnits::all;
  const struct {
    std::optional<std::int64_t> free;
    LFM3AudioComputeUnits units;
    bool warned;
  } cases[] = {
      {kJustBelow, LFM3AudioComputeUnits::default_(), true},
      {kJustBelow, allUnits, true},
      {kJustBelow, noGPU, false},
      {30'000'000'000, LFM3AudioComputeUnits::default_(), false},
      {std::nullopt, LFM3AudioComputeUnits::default_(), false},
  };
  const std::string warning =
      "Only 29 GB free disk. A first LFM3-Audio load can need several GB of temporary space, and below 30 GB free a "
      "load can run out of space (load errors). Free up disk space if that happens.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free.value_or(-1));
    setFree(c.free);
    const std::size_t before = lines("LFM3AudioModels").size();
    LFM3AudioModels::load(pack(), LFM3AudioBackend::coreML, std::nullopt, false, c.units);
    const auto added = lines("LFM3AudioModels");
    EXPECT_EQ(std::count(added.begin() + static_cast<std::ptrdiff_t>(before), added.end(), warning), c.warned ? 1 : 0);
    // Each load adds its one load line, plus the warning when warned.
    EXPECT_EQ(added.size() - before, c.warned ? 2u : 1u);
  }
}

TEST(LFM3AudioOutOfSpaceTest, OnlyALackOfSpaceAnywhereInTheChainCounts) {
  // Wraps `inner` as the cause of a platform::Error, so the check has to follow the chain of
  // causes.
  const auto wrapped = [](std::exception_ptr inner) {
    return std::make_exception_ptr(platform::Error("Wrapper", "Test", 1, "outer", std::nullopt, inner));
  };
  const auto noSpace = std::make_exception_ptr(platform::FileError::fromErrno("write", "/x", ENOSPC));
  const auto systemNoSpace =
      std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_space_on_device)));
  const struct {
    const char* name;
    std::exception_ptr error;
    bool outOfSpace;
  } cases[] = {
      {"file error", noSpace, true},
      {"system error", systemNoSpace, true},
      {"wrapped file error", wrapped(wrapped(noSpace)), true},
      {"wrapped system error", wrapped(systemNoSpace), true},
      {"other errno", std::make_exception_ptr(platform::FileError::fromErrno("write", "/x", EACCES)), false},
      {"other system error", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))), false},
      {"other domain", std::make_exception_ptr(platform::Error("X", "Test", ENOSPC, "no")), false},
      {"plain", std::make_exception_ptr(std::runtime_error("damaged")), false},
      {"none", nullptr, false},
  };
  // ENOSPC counts only from a FileError or the no_space_on_device error code. The same number in
  // another error domain, any other errno, a plain exception and a null pointer all count as not
  // out of space.
  for (const auto& c : cases) EXPECT_EQ(LFM3AudioModels::isOutOfSpace(c.error), c.outOfSpace) << c.name;
}

TEST_F(LFM3AudioModelsTest, OnlyALackOfSpaceOnALowDiskKeepsTheCache) {
  publish();
  setFree(kJustBelow);
  int calls = 0;
  // A loader that always fails with a wrapped lack of space.
  const auto outOfSpace = [&](const fs::path&) -> LFM3AudioModels {
    ++calls;
    throw platform::Error("Wrapper", "Test", 1, "load", std::nullopt,
                          std::make_exception_ptr(platform::FileError::fromErrno("write", "/x", ENOSPC)));
  };
  const auto error = testsupport::thrownError<LFM3AudioError>(
      [&] { LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, {}, {}, outOfSpace); });
  ASSERT_TRUE(error);
  // On a low disk a lack of space becomes a lowDiskSpace error quoting 29 GB. The loader runs
  // once, and the downloaded cache is kept rather than fetched again.
  EXPECT_EQ(error->errorCase(), LFM3AudioError::Case::lowDiskSpace);
  EXPECT_NE(error->description().find("29 GB"), std::string::npos);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fetches("assets/config.json"), 1);
  EXPECT_TRUE(fs::exists(cache() / "assets" / "config.json"));

  // A damaged network on the same low disk is repaired by one fresh download.
  fs::remove_all(cache());
  hub_.clearRequests();
  calls = 0;
  const auto damagedOnce = [&](const fs::path& folder) {
    // Corrupts the downloaded network only on the first load. The retry fetches that file once
    // more and the second load succeeds.
    if (calls++ == 0) std::ofstream(folder / "coreml" / "LFM3-Head-int8b32.mlmodelc" / "model.onnx") << "damaged";
    return LFM3AudioModels::load(folder);
  };
  EXPECT_NO_THROW(LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, {}, {}, damagedOnce));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(fetches("coreml/LFM3-Head-int8b32.mlmodelc/model.onnx"), 2);

  // Out of space with the disk not low: recovery runs.
  setFree(30'000'000'000);
  hub_.clearRequests();
  calls = 0;
  EXPECT_THROW(LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, {}, {}, outOfSpace), platform::Error);
  EXPECT_EQ(calls, 2);
}

// A bundle the hub lists without its network could not run here: nothing of the pack is fetched.
TEST_F(LFM3AudioModelsTest, ABundleWithoutItsNetworkIsNeverFetched) {
  // The network file is removed before publishing, so the hub lists the head bundle without it.
  // downloadAndLoad throws a DownloadError before it fetches even the config.
  fs::remove(pack() / "coreml" / "LFM3-Head-int8b32.mlmodelc" / "model.onnx");
  publish();
  EXPECT_THROW(LFM3AudioModels::downloadAndLoad(), DownloadError);
  EXPECT_FALSE(fs::exists(cache() / "assets" / "config.json"));
  EXPECT_EQ(fetches("assets/config.json"), 0);
}

}  // namespace
}  // namespace tesselaudio
