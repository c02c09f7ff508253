/*
 * Tests each way AsrModels loads a Parakeet model set: load, loadLocal, downloadAndLoad,
 * loadFromCache, loadWithAutoRecovery and loadEncoderLadder. The sets are published to the
 * fixture's hub or written straight into cache folders. Each test checks which bundles ModelHub
 * opens, in what order, with which compute units, which log lines appear, and whether hub_
 * recorded any request. Failures are compared as whole description strings through
 * loadingFailureOf, so the exact wording of each message is part of what is tested. Some tests
 * change process-wide state inside their body: the loader hook, the host system version, the
 * registry base URL, offline mode and the CI variable.
 */
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/ASR/Parakeet/AsrModels.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/SystemLog.h"
#include "speech/ASR/Parakeet/AsrModelsError.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/speech/ASR/Parakeet/ParakeetModelsFixture.h"
#include "tests/support/HostWithSystem.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

// Turns a callable into the description text of the AsrModelsError it throws, so a case can
// compare the full message, including its "Failed to load ASR models: " prefix.
const auto loadingFailureOf = testsupport::thrownDescription<AsrModelsError>;
using testsupport::HostWithSystem;

class AsrModelsLoadingTest : public ParakeetModelsFixture {
 protected:
  // Builds the smallest CtcHead bundle that opens. It has one Identity node from a 1x4 float32
  // "encoder" input to "ctc_logits", which is enough for the localHead case to find and load a
  // head on disk.
  static void writeCtcHead(const fs::path& folder) {
    testsupport::ModelBuilder head("CtcHead");
    head.input("encoder", testsupport::ElementType::float32, {1, 4})
        .output("ctc_logits", testsupport::ElementType::float32, {1, 4})
        .node("Identity", {"encoder"}, {"ctc_logits"});
    head.writeBundle(folder);
  }

  // Keeps only the durations, in ladder order, so one comparison such as {2.0, 5.0, 15.0} checks
  // both which rungs exist and how they are sorted.
  static std::vector<double> secondsOf(const std::vector<EncoderLadderFunction>& ladder) {
    std::vector<double> seconds;
    for (const auto& function : ladder) seconds.push_back(function.seconds);
    return seconds;
  }

  // Reads the last dimension of the "mel" input's shape, for example 201 for the 2-second
  // function. at() throws if the model has no input named "mel".
  static int64_t melFramesOf(const platform::MLModel& model) {
    return model.modelDescription().inputDescriptionsByName.at("mel").multiArrayConstraint->shape.back();
  }

  // A v2 set in its cache folder (an encoder without functions) whose vocabulary file holds `json`,
  // or no vocabulary file when none.
  fs::path cacheV2WithVocabulary(const std::optional<std::string>& json) {
    auto set = standIn(AsrModelVersion::v2);
    // With no functions and no default function, a v2 load builds no encoder ladder, so the
    // vocabulary tests see only vocabulary behaviour.
    set.encoder.functions.clear();
    set.encoder.defaultFunction.clear();
    // Without its own vocabulary, the set writes no vocabulary file, so the optional json alone
    // decides what the loader reads.
    set.vocabulary.clear();
    const fs::path folder = cache(AsrModelVersion::v2, set);
    if (json) writeText(folder / "parakeet_vocab.json", *json);
    return folder;
  }
};

TEST_F(AsrModelsLoadingTest, LoadsTheSetInOrderThroughTheHub) {
  publish(AsrModelVersion::v3);
  const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);
  // A stray CtcHead bundle with an empty coremldata.bin is placed in the v3 folder. The assertions
  // below show that a v3 load neither opens it nor asks the hub for anything CTC-related.
  writeText(folder / "CtcHead.mlmodelc" / "coremldata.bin", "");
  ModelCache::writeDownloadRecord(folder, "main");  // the stray bundle sits in a set downloaded here

  const AsrModels models = AsrModels::load(folder);

  // Exactly these four bundles go through the hub, in this order. Neither the CtcHead bundle nor
  // any ladder function appears here.
  EXPECT_EQ(openedByHub(), (std::vector<std::string>{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                                     "JointDecisionv3.mlmodelc"}));
  ASSERT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);
  EXPECT_EQ(models.ctcHead, nullptr);
  EXPECT_EQ(models.version, AsrModelVersion::v3);
  EXPECT_EQ(models.configuration, AsrModels::defaultConfiguration());
  EXPECT_EQ(models.vocabulary.size(), 8192u);
  EXPECT_EQ(models.vocabulary.at(8191), "t8191");
  // The preprocessor is pinned to cpuOnly, while the encoder keeps the default configuration's
  // cpuAndNeuralEngine.
  EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);

  EXPECT_EQ(secondsOf(models.encoderLadder), (std::vector<double>{2.0, 5.0, 15.0}));
  // The mel frame counts follow the rungs: 2.0 s gives 201, 5.0 s gives 501 and 15.0 s gives 1501.
  // The model's own "mel" input must agree with the stored number.
  EXPECT_EQ(models.encoderLadder[0].melFrames, 201);
  EXPECT_EQ(melFramesOf(*models.encoderLadder[0].model), 201);
  EXPECT_EQ(models.encoderLadder[1].melFrames, 501);
  EXPECT_EQ(models.encoderLadder[2].melFrames, 1501);
  // The longest rung reuses the main encoder instead of opening its function separately. That is
  // why no "Loaded encoder function enc_15000ms" line is expected below.
  EXPECT_EQ(models.encoderLadder[2].model, models.encoder);

  const auto all = messages();
  const std::vector<std::string> expectedOrder = {
      "Loading ASR models from: " + folder.string(),
      "Loaded Preprocessor.mlmodelc with compute units: cpuOnly",
      "Loaded Encoder.mlmodelc with compute units: cpuAndNeuralEngine",
      "Encoder ladder: 2.0 s, 5.0 s, 15.0 s",
      "Loaded JointDecisionv3.mlmodelc",
      "Loaded vocabulary with 8192 tokens from " + (folder / "parakeet_vocab.json").string(),
      "Successfully loaded all ASR models with optimized compute units",
  };
  // This is a subsequence search: each find starts at the previous match. The lines must appear in
  // this order, but other lines may sit between them. Once one line is missing, `at` stays at end
  // and every later line also reports as missing.
  auto at = all.begin();
  for (const auto& line : expectedOrder) {
    at = std::find(at, all.end(), line);
    EXPECT_NE(at, all.end()) << line;
  }
  EXPECT_TRUE(loggedStartingWith("Loaded encoder function enc_2000ms in "));
  EXPECT_TRUE(loggedStartingWith("Loaded encoder function enc_5000ms in "));
  EXPECT_FALSE(loggedStartingWith("Loaded encoder function enc_15000ms"));
  EXPECT_FALSE(loggedStartingWith("[Beta]"));
  EXPECT_FALSE(loggedStartingWith("CTC head"));
  // No hub request target may mention ctc. For v3 the optional head is never looked up remotely.
  for (const auto& target : requestTargets()) EXPECT_EQ(target.find("ctc"), std::string::npos) << target;

  // A second load of the same downloaded folder must be served entirely from the cache.
  hub_.clearRequests();
  AsrModels::load(folder);
  EXPECT_EQ(requestCount(), 0u);
}

// Each case leaves out the bundle named by c.dropped from what the hub hands back for a fully
// cached set, then checks the exact loadingFailed text. A missing v3-family joint (ultra here)
// adds the delete-and-redownload hint; the v2 joint message has no hint.
TEST_F(AsrModelsLoadingTest, ModelsTheHubDidNotProduceGiveLoadingFailed) {
  struct Case {
    const char* name;
    AsrModelVersion version;
    const char* dropped;
    const char* expected;
  };
  const Case cases[] = {
      {"preprocessor", AsrModelVersion::v3, "Preprocessor.mlmodelc", "Failed to load ASR models: Failed to load preprocessor model"},
      {"encoder", AsrModelVersion::v3, "Encoder.mlmodelc",
       "Failed to load ASR models: Failed to load encoder model (required for split frontend)"},
      {"decoder", AsrModelVersion::v3, "Decoder.mlmodelc", "Failed to load ASR models: Failed to load decoder model"},
      {"jointOfTheV3Family", AsrModelVersion::ultra, "JointDecisionv3.mlmodelc",
       "Failed to load ASR models: Failed to load joint model JointDecisionv3.mlmodelc (required for v3; delete the "
       "models directory to force a fresh download)"},
      {"jointOfV2", AsrModelVersion::v2, "JointDecision.mlmodelc",
       "Failed to load ASR models: Failed to load joint model JointDecision.mlmodelc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = cache(c.version);
    recordHubCalls(c.dropped);
    EXPECT_EQ(loadingFailureOf([&] { AsrModels::load(folder, std::nullopt, c.version); }), c.expected);
  }
  // All sets were cached beforehand, so a failure must not send the loader off to download.
  EXPECT_EQ(requestCount(), 0u);
}

// tdtCtc110m has a fused encoder. Only the preprocessor, decoder and joint are required, and a CTC
// head is tried afterwards as an optional extra. The three cases vary what sits in the folder
// under CtcHead.mlmodelc before the load.
TEST_F(AsrModelsLoadingTest, FusedVersionLoadsThePreprocessorAloneAndAnOptionalCtcHead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> arrange;
    bool hasCtcHead;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"unreachableCtcRepository", [](const fs::path&) {}, false, {"CTC head model not available: "}},
      {"localHead",
       [](const fs::path& folder) { writeCtcHead(folder); },
       true, {"[Beta] Loaded CTC head model from local directory"}},
      {"brokenLocalHead",
       [](const fs::path& folder) { writeText(folder / "CtcHead.mlmodelc" / "model.onnx", "garbage"); }, false,
       {"CTC head model found but failed to load: ", "CTC head model not available: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = cache(AsrModelVersion::tdtCtc110m);
    c.arrange(folder);
    recordHubCalls();
    // Hub calls and log lines accumulate across cases, so these baselines restrict the checks to
    // what this case's load produced.
    const auto callsBefore = hubCalls().size();
    const auto linesBefore = messages().size();

    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m);

    EXPECT_EQ(models.encoder, nullptr);
    EXPECT_TRUE(models.encoderLadder.empty());
    EXPECT_FALSE(models.usesSplitFrontend());
    EXPECT_EQ(models.ctcHead != nullptr, c.hasCtcHead);
    const auto calls = hubCalls();
    // At least three, because the optional CTC lookup may add further hub calls after the required
    // three.
    ASSERT_GE(calls.size() - callsBefore, 3u);
    EXPECT_EQ(calls[callsBefore].modelNames, std::vector<std::string>{"Preprocessor.mlmodelc"});
    // Unlike the split frontend, where the preprocessor is forced to cpuOnly, the fused
    // preprocessor keeps cpuAndNeuralEngine.
    EXPECT_EQ(calls[callsBefore].computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(calls[callsBefore + 1].modelNames, std::vector<std::string>{"Decoder.mlmodelc"});
    EXPECT_EQ(calls[callsBefore + 2].modelNames, std::vector<std::string>{"JointDecision.mlmodelc"});
    const auto all = messages();
    const std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end());
    EXPECT_NE(std::find(added.begin(), added.end(), "Loaded Preprocessor.mlmodelc with compute units: cpuAndNeuralEngine"),
              added.end());
    for (const auto& line : c.lines) {
      EXPECT_TRUE(std::any_of(added.begin(), added.end(), [&](const std::string& m) { return m.starts_with(line); }))
          << line;
    }
    // The next case calls cache() again. Removing the folder keeps a head written by one case from
    // leaking into the next.
    fs::remove_all(folder);
  }
}

TEST_F(AsrModelsLoadingTest, StopDuringTheOptionalCtcHeadStillEndsTheLoad) {
  const fs::path folder = cache(AsrModelVersion::tdtCtc110m);
  // The loader hook throws CancellationError only for the CTC repository and passes every other
  // repository to ModelHub::loadModels unchanged.
  ParakeetModelLoader::replace([](Repo repo, const std::vector<std::string>& names, const fs::path& directory,
                                  MLComputeUnits units, const std::optional<std::string>& variant,
                                  const DownloadConfig& config, const ProgressHandler& progress, std::stop_token stop) {
    if (repo == Repo::parakeetCtc110m) throw platform::CancellationError();
    return ModelHub::loadModels(repo, names, directory, units, variant, config, progress, stop);
  });

  // Cancellation during the optional head is not absorbed like other head failures: it ends the
  // whole load. The fallback "not available" line is therefore never logged.
  EXPECT_THROW(AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m), platform::CancellationError);
  EXPECT_FALSE(loggedStartingWith("CTC head model not available"));
}

TEST_F(AsrModelsLoadingTest, EncoderLadderTakesWellNamedFunctionsInOrder) {
  testsupport::ParakeetEncoderScript script;
  // Only names of the form enc_<digits>ms count, sorted by duration whatever their listed order.
  // enc_ms, enc_abcms, the name with a trailing space and encoder_main are ignored.
  script.functions = {{"enc_2000ms", 201},  {"enc_15000ms", 1501}, {"enc_5000ms", 501},  {"encoder_main", 1501},
                      {"enc_ms", 11},       {"enc_abcms", 21},     {"enc_10000ms", 1001}, {"enc_2500ms ", 251}};
  script.defaultFunction = "encoder_main";
  const fs::path bundle = testsupport::parakeetEncoder(script).writeBundle(scratch_.path());
  // enc_10000ms is well named, but its network file is replaced with junk. It is expected to fail
  // on its own and be left out of the ladder, with a warning, rather than failing the whole
  // ladder.
  writeText(bundle / "enc_10000ms.onnx", "not a network");
  const std::shared_ptr<const platform::MLModel> encoder = ModelHub::openCompiledModel(bundle, {});

  const auto ladder = AsrModels::loadEncoderLadder(bundle, MLComputeUnits::cpuAndGPU, encoder);

  EXPECT_EQ(secondsOf(ladder), (std::vector<double>{2.0, 5.0, 15.0}));
  // The 15 s rung is the encoder passed in. Shorter rungs are opened as separate models with the
  // requested compute units and their own function name.
  EXPECT_EQ(ladder[2].model, encoder);
  EXPECT_NE(ladder[0].model, encoder);
  EXPECT_EQ(ladder[0].model->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(ladder[0].model->configuration().functionName, "enc_2000ms");
  const auto records = log_.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const platform::SystemLog::Record& r) {
    // Warnings reach the system log as errors.
    return r.level == platform::SystemLog::Level::error &&
           r.message.starts_with("Encoder function enc_10000ms failed to load: ");
  }));
}

TEST_F(AsrModelsLoadingTest, EncoderLadderIsEmptyWithoutFunctionsOrOnAnOlderSystem) {
  const fs::path withFunctions = testsupport::parakeetEncoder(standIn(AsrModelVersion::v3).encoder).writeBundle(scratch_.path());
  const std::shared_ptr<const platform::MLModel> encoder = ModelHub::openCompiledModel(withFunctions, {});
  const fs::path plain = scratch_ / "plain";
  const fs::path withoutFunctions = testsupport::parakeetEncoder({}).writeBundle(plain);

  // Each of these yields an empty ladder rather than an error: a bundle with no functions, or a
  // bundle path that does not exist.
  EXPECT_TRUE(AsrModels::loadEncoderLadder(withoutFunctions, MLComputeUnits::cpuOnly, encoder).empty());
  EXPECT_TRUE(AsrModels::loadEncoderLadder(scratch_ / "missing.mlmodelc", MLComputeUnits::cpuOnly, encoder).empty());
  EXPECT_EQ(AsrModels::loadEncoderLadder(withFunctions, MLComputeUnits::cpuOnly, encoder).size(), 3u);

  // On host version 14.7.0 the same bundle that gave three rungs above gives none. A full v3 load
  // then also skips the ladder and its log line.
  platform::HostEnvironment::replace(std::make_shared<HostWithSystem>(HostWithSystem::OperatingSystemVersion{14, 7, 0}));
  EXPECT_TRUE(AsrModels::loadEncoderLadder(withFunctions, MLComputeUnits::cpuOnly, encoder).empty());
  const AsrModels models = AsrModels::load(cache(AsrModelVersion::v3));
  EXPECT_TRUE(models.encoderLadder.empty());
  EXPECT_FALSE(loggedStartingWith("Encoder ladder:"));
}

TEST_F(AsrModelsLoadingTest, VocabularyShapes) {
  struct Case {
    const char* name;
    std::string json;
    std::map<int, std::string> expected;
  };
  // Object keys are parsed as integers: "0" and "+2" are accepted, and a non-numeric key like "x"
  // is skipped.
  const Case cases[] = {
      {"array", R"(["a", "b"])", {{0, "a"}, {1, "b"}}},
      {"object", R"({"0": "a", "x": "b", "+2": "c"})", {{0, "a"}, {2, "c"}}},
      {"sameIdTwice", R"({"7": "a", "07": "b"})", {{7, "a"}}},
      {"badKeys", R"({"": "e", "1.5": "f", " 3": "g", "+-4": "h", "-5": "n", "99999999999": "o", "6x": "p"})",
       {{-5, "n"}}},
      {"japanese", R"(["▁こんにちは"])", {{0, "▁こんにちは"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = cacheV2WithVocabulary(c.json);
    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v2);
    if (std::string(c.name) == "sameIdTwice") {
      ASSERT_EQ(models.vocabulary.size(), 1u);
      EXPECT_TRUE(models.vocabulary.at(7) == "a" || models.vocabulary.at(7) == "b");
    } else {
      EXPECT_EQ(models.vocabulary, c.expected);
    }
  }
}

TEST_F(AsrModelsLoadingTest, VocabularyFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> json;
    std::string expected;
    std::string logPrefix;
  };
  // Built from the default v2 cache directory, since that is the folder cacheV2WithVocabulary
  // caches into.
  const fs::path file = AsrModels::defaultCacheDirectory(AsrModelVersion::v2) / "parakeet_vocab.json";
  const Case cases[] = {
      {"topLevelString", R"("tokens")", "Failed to load ASR models: Vocabulary file has unexpected format", ""},
      {"arrayOfNumbers", "[1, 2]", "Failed to load ASR models: Vocabulary file has unexpected format", ""},
      {"objectOfNumbers", R"({"0": 1})", "Failed to load ASR models: Vocabulary file has unexpected format", ""},
      {"invalidJson", R"(["a", )", "Failed to load ASR models: Vocabulary parsing failed",
       "Failed to load or parse vocabulary file at " + file.string() + ": "},
      {"missing", std::nullopt, "ASR model 'parakeet_vocab.json' not found at: " + file.string(),
       "Vocabulary file not found at " + file.string() +
           ". Please ensure the vocab file is downloaded with the models."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = cacheV2WithVocabulary(c.json);
    EXPECT_EQ(loadingFailureOf([&] { AsrModels::load(folder, std::nullopt, AsrModelVersion::v2); }), c.expected);
    if (!c.logPrefix.empty()) {
      EXPECT_TRUE(loggedStartingWith(c.logPrefix));
    }
    // Removing the folder lets the next case start without a leftover vocabulary file.
    fs::remove_all(folder);
  }
}

// Warm loads reuse the vocabulary they read before, but only while the file holds the same bytes.
TEST_F(AsrModelsLoadingTest, ReloadsFollowTheVocabularyFile) {
  const fs::path folder = cacheV2WithVocabulary(R"(["a", "b"])");
  const fs::path file = folder / "parakeet_vocab.json";
  const auto load = [&] { return AsrModels::load(folder, std::nullopt, AsrModelVersion::v2); };
  const AsrModels first = load();
  const AsrModels second = load();
  EXPECT_EQ(second.vocabulary, (std::map<int, std::string>{{0, "a"}, {1, "b"}}));
  // The warm load shares the first load's vocabulary storage rather than parsing the file again.
  EXPECT_EQ(second.vocabulary.shared(), first.vocabulary.shared());

  // In place, the same size, at once: size, time and inode may all stay the same.
  writeText(file, R"(["c", "d"])");
  // ["a", "b"] and ["c", "d"] are both 10 bytes, so only the content differs, yet the new tokens
  // must be picked up.
  EXPECT_EQ(load().vocabulary, (std::map<int, std::string>{{0, "c"}, {1, "d"}}));
  writeText(file, R"(["c", 1 ])");
  EXPECT_EQ(loadingFailureOf(load), "Failed to load ASR models: Vocabulary file has unexpected format");
  writeText(file, R"(["a", "b)");
  EXPECT_EQ(loadingFailureOf(load), "Failed to load ASR models: Vocabulary parsing failed");
  EXPECT_TRUE(loggedStartingWith("Failed to load or parse vocabulary file at " + file.string() + ": "));
  writeText(file, R"(["a", "b"])");
  EXPECT_EQ(load().vocabulary, (std::map<int, std::string>{{0, "a"}, {1, "b"}}));
  fs::remove(file);
  EXPECT_EQ(loadingFailureOf(load), "ASR model 'parakeet_vocab.json' not found at: " + file.string());
  // Later rewrites and the deletion do not alter the vocabulary the first load already returned.
  EXPECT_EQ(first.vocabulary, (std::map<int, std::string>{{0, "a"}, {1, "b"}}));
}

TEST_F(AsrModelsLoadingTest, LocalFolderLoadsWithoutTheHub) {
  const fs::path folder = scratch_ / "flat";
  auto set = standIn(AsrModelVersion::v3);
  testsupport::writeParakeetModelSet(folder, set);
  writeCtcHead(folder);
  auto configuration = AsrModels::defaultConfiguration();
  configuration.computeUnits = MLComputeUnits::cpuOnly;
  configuration.allowLowPrecisionAccumulationOnGPU = false;

  // loadLocal reads a flat folder without the hub and, unlike the v3 hub load, also loads a
  // CtcHead bundle found beside the set.
  const AsrModels models = AsrModels::loadLocal(folder, AsrModelVersion::v3, configuration);

  ASSERT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint && models.ctcHead);
  EXPECT_TRUE(models.encoderLadder.empty());
  EXPECT_EQ(models.configuration, configuration);
  EXPECT_EQ(models.vocabulary.size(), 8192u);
  // The caller's configuration reaches the joint model, not only the AsrModels record.
  EXPECT_FALSE(models.joint->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(AsrModelsLoadingTest, LocalFolderFailures) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string expected;  // with <folder> for the folder's path
  };
  const Case cases[] = {
      {"vocabularyShortOfTheBlank",
       [](const fs::path& f) { writeText(f / "parakeet_vocab.json", testsupport::parakeetVocabulary(8191)); },
       "Failed to load ASR models: Local vocabulary must contain every token before the blank ID"},
      {"vocabularyWithAGap",
       [](const fs::path& f) {
         // Writes ids 0 through 8192 as an object, skipping 4000. Only id 0 is written without a
         // leading comma.
         std::string json = "{";
         for (int id = 0; id < 8193; ++id) {
           if (id == 4000) continue;
           json += (id ? ",\"" : "\"") + std::to_string(id) + "\":\"p\"";
         }
         writeText(f / "parakeet_vocab.json", json + "}");
       },
       "Failed to load ASR models: Local vocabulary must contain every token before the blank ID"},
      {"emptyVocabulary", [](const fs::path& f) { writeText(f / "parakeet_vocab.json", "[]"); },
       "Failed to load ASR models: Local vocabulary must contain every token before the blank ID"},
      {"noEncoder", [](const fs::path& f) { fs::remove_all(f / "Encoder.mlmodelc"); },
       "ASR model 'Encoder.mlmodelc' not found at: <folder>/Encoder.mlmodelc"},
      {"noJoint", [](const fs::path& f) { fs::remove_all(f / "JointDecisionv3.mlmodelc"); },
       "ASR model 'JointDecisionv3.mlmodelc' not found at: <folder>/JointDecisionv3.mlmodelc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch_ / "flat";
    testsupport::writeParakeetModelSet(folder, standIn(AsrModelVersion::v3));
    c.damage(folder);
    std::string expected = c.expected;
    // 8 is the length of "<folder>", so exactly the placeholder is replaced by the real path.
    if (const auto at = expected.find("<folder>"); at != std::string::npos) expected.replace(at, 8, folder.string());
    EXPECT_EQ(loadingFailureOf([&] { AsrModels::loadLocal(folder, AsrModelVersion::v3); }), expected);
    fs::remove_all(folder);
  }
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(AsrModelsLoadingTest, BundleWithoutNetworkKeepsTheCache) {
  const fs::path folder = cache(AsrModelVersion::v3);
  // Without model.onnx the decoder bundle has no network. The hub load throws DownloadError
  // without fetching, and loadLocal throws UnsupportedModelFormatError. In both cases the rest of
  // the bundle is left on disk.
  fs::remove(folder / "Decoder.mlmodelc" / "model.onnx");
  EXPECT_THROW(AsrModels::load(folder), DownloadError);  // missing, and not fetched into the set
  EXPECT_TRUE(fs::exists(folder / "Decoder.mlmodelc" / "coremldata.bin"));
  EXPECT_EQ(requestCount(), 0u);

  const fs::path flat = scratch_ / "flat";
  testsupport::writeParakeetModelSet(flat, standIn(AsrModelVersion::v3));
  fs::remove(flat / "Decoder.mlmodelc" / "model.onnx");
  EXPECT_THROW(AsrModels::loadLocal(flat, AsrModelVersion::v3), UnsupportedModelFormatError);
  EXPECT_TRUE(fs::exists(flat / "Decoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(AsrModelsLoadingTest, UnreachableHubErrorPassesThroughAndKeepsTheCache) {
  const fs::path folder = cache(AsrModelVersion::v3);
  // With the joint removed, the load must reach for the hub, which points at a local port where no
  // hub answers. Both offline mode and an unreachable hub must throw without deleting the cached
  // encoder or vocabulary.
  fs::remove_all(folder / "JointDecisionv3.mlmodelc");
  ModelRegistry::setBaseURL("http://127.0.0.1:9");
  for (bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "offline" : "unreachable");
    ModelHub::setOfflineMode(offline);
    EXPECT_ANY_THROW(AsrModels::load(folder));
    EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc" / "model.onnx"));
    EXPECT_TRUE(fs::exists(folder / "parakeet_vocab.json"));
  }
}

TEST_F(AsrModelsLoadingTest, Configurations) {
  const auto defaults = AsrModels::defaultConfiguration();
  EXPECT_EQ(defaults.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(defaults.allowLowPrecisionAccumulationOnGPU);
  EXPECT_FALSE(defaults.functionName);

  auto optimized = AsrModels::optimizedConfiguration(true);
  EXPECT_EQ(optimized.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(optimized.allowLowPrecisionAccumulationOnGPU);
  // setenv with overwrite defines CI as an empty string. Its mere presence makes
  // optimizedConfiguration(false) choose cpuOnly without low-precision accumulation.
  setenv("CI", "", 1);
  optimized = AsrModels::optimizedConfiguration(false);
  EXPECT_EQ(optimized.computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_FALSE(optimized.allowLowPrecisionAccumulationOnGPU);
  // Once CI is unset, the same call returns cpuAndNeuralEngine again. Any CI value the process
  // started with is gone after this line.
  unsetenv("CI");
  EXPECT_EQ(AsrModels::optimizedConfiguration(false).computeUnits, MLComputeUnits::cpuAndNeuralEngine);

  EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
}

TEST_F(AsrModelsLoadingTest, DownloadAndLoadFetchesOnceThenUsesTheCache) {
  publish(AsrModelVersion::quillet25);

  const AsrModels models = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::quillet25);

  EXPECT_EQ(models.version, AsrModelVersion::quillet25);
  // Quillet-2.5's encoder runs on cpuAndGPU even though the default configuration says
  // cpuAndNeuralEngine.
  EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_TRUE(logged("Loaded Encoder.mlmodelc with compute units: cpuAndGPU"));
  EXPECT_TRUE(logged("Downloading ASR models to: " +
                     AsrModels::defaultCacheDirectory(AsrModelVersion::quillet25).string()));
  hub_.clearRequests();
  AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::quillet25);
  EXPECT_EQ(requestCount(), 0u);

  hub_.clearRequests();
  // Asking for cpuAndNeuralEngine on Quillet-2.5 is refused before any hub request is made.
  EXPECT_TRUE(loadingFailureOf([] {
                AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::quillet25,
                                           ParakeetEncoderPrecision::int8, MLComputeUnits::cpuAndNeuralEngine);
              }).starts_with("Failed to load ASR models: Quillet-2.5 supports the GPU encoder"));
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(AsrModelsLoadingTest, CacheEntriesLoadFromTheDefaultFolder) {
  const fs::path v3 = cache(AsrModelVersion::v3);
  const fs::path ultra = cache(AsrModelVersion::ultra);

  // With no folder given, auto-recovery loads v3 from its default cache directory, even though an
  // ultra set is also cached.
  EXPECT_EQ(AsrModels::loadWithAutoRecovery().version, AsrModelVersion::v3);
  EXPECT_TRUE(logged("Loading ASR models from: " + v3.string()));
  const AsrModels fromCache = AsrModels::loadFromCache(std::nullopt, AsrModelVersion::ultra, MLComputeUnits::cpuOnly);
  EXPECT_EQ(fromCache.version, AsrModelVersion::ultra);
  EXPECT_EQ(fromCache.encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(logged("Loading ASR models from: " + ultra.string()));
  EXPECT_EQ(AsrModels::loadWithAutoRecovery(v3).vocabulary.size(), 8192u);
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(AsrModelsLoadingTest, OlderSystemRefusesCompressedVersionsBeforeTouchingAnything) {
  // On host version 14.0.0, each of the four entry points refuses Redux with the same message.
  // They must do so before creating the folder or sending a request.
  platform::HostEnvironment::replace(std::make_shared<HostWithSystem>(HostWithSystem::OperatingSystemVersion{14, 0, 0}));
  const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::redux);
  const std::string expected =
      "Failed to load ASR models: Parakeet Redux requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core "
      "ML ops). Use AsrModelVersion.ultra on iOS 17 / macOS 14.";
  EXPECT_EQ(loadingFailureOf([&] { AsrModels::load(folder, std::nullopt, AsrModelVersion::redux); }), expected);
  EXPECT_EQ(loadingFailureOf([&] { AsrModels::download(folder, true, AsrModelVersion::redux); }), expected);
  EXPECT_EQ(loadingFailureOf([&] { AsrModels::downloadAndLoad(folder, std::nullopt, AsrModelVersion::redux); }), expected);
  EXPECT_EQ(loadingFailureOf([&] { AsrModels::loadLocal(folder, AsrModelVersion::redux); }), expected);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(requestCount(), 0u);
}

}  // namespace
}  // namespace tesselaudio
