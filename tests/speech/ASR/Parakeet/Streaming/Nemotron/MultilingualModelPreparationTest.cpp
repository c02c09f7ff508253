// Locating and compiling model bundles, compute-unit switches, prediction options and warm-up of
// the multilingual recogniser.

#include <sys/stat.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualLoadingFixture.h"
#include "tests/support/ScopedVariable.h"

namespace tesselaudio::multilingualtest {
namespace {

using platform::MLComputeUnits;
using testsupport::ElementType;
using testsupport::ModelBuilder;

class MultilingualModelPreparationTest : public MultilingualLoadingTest {
 protected:
  // A folder holding "joint" in the given form.
  fs::path jointFolder(BundleForm form) {
    // Every call uses the same "joint" folder under scratch, so a test that calls this twice
    // writes both times into one folder.
    const fs::path folder = scratch_ / "joint";
    fs::create_directories(folder);
    const auto joint = testsupport::multilingualJointModel({});
    // The two checks pick the forms: compiled writes only the bundle, package writes only the
    // package, and both writes both.
    if (form != BundleForm::package) joint.writeBundle(folder);
    if (form != BundleForm::compiled) joint.writePackage(folder);
    // A download of this build, which may keep its compiled models beside their packages.
    tesselaudio::ModelCache::writeDownloadRecord(folder, "main");
    return folder;
  }

  // Each call writes into its own folder ("bundles0", then "bundles1", and so on), so models
  // loaded in one test never overwrite one another's bundle.
  std::shared_ptr<const platform::MLModel> load(MultilingualAsset asset, const MultilingualStandIn& standIn = {}) {
    const fs::path folder = scratch_ / ("bundles" + std::to_string(bundles_++));
    return std::make_shared<const platform::MLModel>(testsupport::multilingualModel(asset, standIn).writeBundle(folder));
  }

  int bundles_ = 0;
};

// With both forms present the compiled bundle is returned as is, and nothing is logged, so no
// compile took place.
TEST_F(MultilingualModelPreparationTest, LocatePrefersTheCompiledBundle) {
  const fs::path folder = jointFolder(BundleForm::both);
  const Manager manager;
  EXPECT_EQ(manager.locateModelBundle(folder, "joint.mlmodelc", "joint.mlpackage"), folder / "joint.mlmodelc");
  EXPECT_TRUE(messages().empty());
}

// With only a package, the first call compiles it into the compiled name beside it and keeps the
// package. The second call returns the same path, and exactly one compile message shows that it
// did not compile again.
TEST_F(MultilingualModelPreparationTest, LocateCompilesAPackageOnceAndKeepsItBeside) {
  const fs::path folder = jointFolder(BundleForm::package);
  const Manager manager;
  const fs::path first = manager.locateModelBundle(folder, "joint.mlmodelc", "joint.mlpackage");
  EXPECT_EQ(first, folder / "joint.mlmodelc");
  EXPECT_TRUE(fs::exists(folder / "joint.mlmodelc" / "model.onnx"));
  EXPECT_TRUE(fs::exists(folder / "joint.mlpackage"));
  EXPECT_EQ(manager.locateModelBundle(folder, "joint.mlmodelc", "joint.mlpackage"), first);
  EXPECT_EQ(messages(), std::vector<std::string>{"Compiling joint.mlpackage to .mlmodelc (first run only)..."});
  // The bundle that was kept must load as a model, not merely exist.
  EXPECT_NO_THROW(platform::MLModel model(first));
}

// The scratch folder is empty, so neither form is found and the error names both file names and
// the folder searched.
TEST_F(MultilingualModelPreparationTest, LocateWithNeitherFormNamesBoth) {
  const Manager manager;
  try {
    manager.locateModelBundle(scratch_.path(), "decoder.mlmodelc", "decoder.mlpackage");
    FAIL() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    EXPECT_EQ(error.description(), "ASR processing failed: Could not find decoder.mlmodelc or decoder.mlpackage in " +
                                       scratch_.path().string());
  }
}

// The package holds bytes that are not a network, so compiling fails. The compiler's own
// MLModelError reaches the caller unwrapped, and no compiled bundle is left behind.
TEST_F(MultilingualModelPreparationTest, LocatePassesACompileErrorOnAndWritesNothing) {
  const fs::path folder = scratch_ / "broken";
  fs::create_directories(folder / "joint.mlpackage");
  std::ofstream(folder / "joint.mlpackage" / "model.onnx", std::ios::binary) << "not a network";
  const Manager manager;
  EXPECT_THROW(manager.locateModelBundle(folder, "joint.mlmodelc", "joint.mlpackage"), platform::MLModelError);
  EXPECT_FALSE(fs::exists(folder / "joint.mlmodelc"));
}

// A compiled bundle that cannot be put beside its package is used from where the compiler left it.
TEST_F(MultilingualModelPreparationTest, LocateFallsBackToTheTemporaryBundleWhenTheMoveFails) {
  const fs::path folder = jointFolder(BundleForm::package);
  // A file where the cached bundle's parent folder would be: the move fails also for root.
  std::ofstream(folder / "blocked", std::ios::binary) << "in the way";
  const Manager manager;
  // The compiled name points under the file "blocked", so the destination's parent cannot be
  // created and the move fails.
  const fs::path bundle = manager.locateModelBundle(folder, "blocked/joint.mlmodelc", "joint.mlpackage");
  // The returned bundle is not in the model folder, which means it is the compiler's temporary
  // output.
  EXPECT_NE(bundle.parent_path(), folder);
  const auto warnings = messagesAt(kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start and end of the warning are pinned; the text between them carries the move
  // error's own message.
  EXPECT_TRUE(warnings[0].starts_with("Could not cache compiled model next to .mlpackage (")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("); using temp path.")) << warnings[0];
  EXPECT_NO_THROW(platform::MLModel model(bundle));
}

TEST_F(MultilingualModelPreparationTest, LoadingGoesOnInAReadOnlyFolder) {
  // Root ignores the permission bits, so the cache would succeed and the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  // Only the encoder needs compiling; the fused decoder is already compiled, so at most one cache
  // attempt can warn.
  const fs::path folder = writeFolder("readonly", {{MultilingualAsset::encoder, BundleForm::package},
                                                   {MultilingualAsset::decoderJoint, BundleForm::compiled}});
  // Removes every write bit so the compiled encoder cannot be placed beside its package.
  fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  Manager manager;
  EXPECT_NO_THROW(manager.loadModels(folder));
  // Owner write is restored before any assertion can end the test, so the folder can still be
  // removed afterwards.
  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_TRUE(manager.stateSnapshot().encoder);
  // The encoder loaded from the temporary bundle, and nothing was written into the read-only
  // folder.
  EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
  const auto warnings = messagesAt(kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Could not cache compiled model next to .mlpackage (")) << warnings[0];
}

// $TMPDIR on another file system than the model folder (a tmpfs /tmp, say) still keeps the bundle.
TEST_F(MultilingualModelPreparationTest, LocateKeepsTheBundleAcrossFileSystems) {
  // /dev/shm serves as a second file system, standing in for a separate temporary folder.
  const fs::path shm = "/dev/shm";
  struct stat shmStat {}, folderStat {};
  // Equal st_dev values mean both paths are on one file system. The test runs only when both stats
  // succeed, the devices differ and /dev/shm is writable.
  if (::stat(shm.c_str(), &shmStat) != 0 || ::stat(scratch_.path().c_str(), &folderStat) != 0 ||
      shmStat.st_dev == folderStat.st_dev || ::access(shm.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no second file system to compile into";
  }
  // The process id keeps concurrent test processes from sharing one temporary folder.
  const fs::path temporary = shm / ("velto-multilingual-" + std::to_string(::getpid()));
  fs::create_directories(temporary);
  {
    // TMPDIR points at the other file system only inside this block, so the compiler's output
    // starts on a different device from the model folder.
    testsupport::ScopedVariable tmpdir("TMPDIR", temporary.string());
    const fs::path folder = jointFolder(BundleForm::package);
    const Manager manager;
    // Even across devices the bundle ends up beside the package with no warning, so the move does
    // not fall back to the temporary path.
    EXPECT_EQ(manager.locateModelBundle(folder, "joint.mlmodelc", "joint.mlpackage"), folder / "joint.mlmodelc");
    EXPECT_TRUE(messagesAt(kWarning).empty());
    EXPECT_NO_THROW(platform::MLModel model(folder / "joint.mlmodelc"));
  }
  // Removed after the block, once the TMPDIR setting's scope has ended.
  fs::remove_all(temporary);
}

TEST_F(MultilingualModelPreparationTest, ComputeUnitSwitchValues) {
  // value nullopt leaves the variable unset. units nullopt means the base configuration must come
  // back unchanged, and line is the one log record expected, if any.
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<MLComputeUnits> units;  // none: the base comes back
    std::optional<std::string> line;
    Level level;
  };
  // Matching ignores case ("Cpu_Only" is logged as CPU_ONLY) but not blanks: " ALL" is unknown. An
  // empty value is also unknown rather than unset, and "cpu" and "cpu_only" both give cpuOnly.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, std::nullopt, Level::info},
      {"cpuAndNe", "cpu_and_ne", MLComputeUnits::cpuAndNeuralEngine, "TESSELAUDIO_ENCODER_CU=CPU_AND_NE → MLComputeUnits.3",
       Level::info},
      {"cpu", "cpu", MLComputeUnits::cpuOnly, "TESSELAUDIO_ENCODER_CU=CPU → MLComputeUnits.0", Level::info},
      {"cpuOnly", "Cpu_Only", MLComputeUnits::cpuOnly, "TESSELAUDIO_ENCODER_CU=CPU_ONLY → MLComputeUnits.0", Level::info},
      {"cpuAndGpu", "cpu_and_gpu", MLComputeUnits::cpuAndGPU, "TESSELAUDIO_ENCODER_CU=CPU_AND_GPU → MLComputeUnits.1",
       Level::info},
      {"all", "all", MLComputeUnits::all, "TESSELAUDIO_ENCODER_CU=ALL → MLComputeUnits.2", Level::info},
      {"gpu", "gpu", std::nullopt, "Unknown value for TESSELAUDIO_ENCODER_CU: GPU; ignoring", kWarning},
      {"leadingBlank", " ALL", std::nullopt, "Unknown value for TESSELAUDIO_ENCODER_CU:  ALL; ignoring", kWarning},
      {"empty", "", std::nullopt, "Unknown value for TESSELAUDIO_ENCODER_CU: ; ignoring", kWarning},
  };
  // The base carries non-default settings, so the test can tell a new configuration from the base
  // returned unchanged.
  platform::MLModelConfiguration base;
  base.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  base.allowLowPrecisionAccumulationOnGPU = true;
  base.functionName = "main";
  const AppLogger logger(kCategory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps one case's records out of the next case's count.
    testsupport::SystemLogCapture log;
    testsupport::ScopedVariable variable(Manager::kEncoderComputeUnits, c.value);
    const auto chosen = Manager::computeUnitOverride(Manager::kEncoderComputeUnits, base, logger);
    if (c.units) {
      platform::MLModelConfiguration expected;  // a new one: the base's other settings stay behind
      expected.computeUnits = *c.units;
      EXPECT_EQ(chosen, expected);
    } else {
      EXPECT_EQ(chosen, base);
    }
    const auto records = log.records();
    // An unset variable logs nothing; every other case logs exactly one record at the level
    // listed.
    ASSERT_EQ(records.size(), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(records[0].message, *c.line);
      EXPECT_EQ(records[0].level, c.level);
    }
  }
}

TEST_F(MultilingualModelPreparationTest, PredictionOptionsBackFixedOutputsButNotTheFedBackOnes) {
  MultilingualStandIn standIn;
  standIn.encoderProj = true;
  standIn.batchedFloat16 = true;
  // Without a model there are no options at all.
  EXPECT_FALSE(Manager::makePredictionOptions(nullptr));

  // Reduces options to each backed output's shape and type, or an empty map when there are no
  // options, so whole sets can be compared.
  const auto backed = [](const std::optional<platform::MLPredictionOptions>& options) {
    std::map<std::string, std::pair<std::vector<std::int64_t>, platform::MLMultiArrayDataType>> out;
    if (!options) return out;
    for (const auto& [name, array] : options->outputBackings) out[name] = {array->shape(), array->dataType()};
    return out;
  };
  using Type = platform::MLMultiArrayDataType;
  using Backings = std::map<std::string, std::pair<std::vector<std::int64_t>, Type>>;
  // The decoder's h_out and c_out are fed back as the next inputs, so only decoder_out gets a
  // backing.
  EXPECT_EQ(backed(Manager::makePredictionOptions(load(MultilingualAsset::decoder, standIn))),
            (Backings{{"decoder_out", {{1, 8, 1}, Type::float32}}}));
  // With the projection on, the encoder backs both "encoded" and "encoder_proj".
  EXPECT_EQ(backed(Manager::makePredictionOptions(load(MultilingualAsset::encoder, standIn))),
            (Backings{{"encoded", {{1, 16, 2}, Type::float32}}, {"encoder_proj", {{1, 2, 640}, Type::float32}}}));
  // The argmax step's id output is backed as int32.
  EXPECT_EQ(backed(Manager::makePredictionOptions(load(MultilingualAsset::decoderJointArgmax, standIn))),
            (Backings{{"token_id", {{1, 1, 1}, Type::int32}}}));
  // batchedFloat16 makes the batched joint's logits float16, and the backing takes that type.
  EXPECT_EQ(backed(Manager::makePredictionOptions(load(MultilingualAsset::jointNoEncProjBatched, standIn))),
            (Backings{{"logits", {{1, 4, 1, 16}, Type::float16}}}));
}

// Each model here has no output that can be given a fixed backing, so no options are made.
TEST_F(MultilingualModelPreparationTest, PredictionOptionsAreNoneWithoutAnOutputToBack) {
  struct Case {
    const char* name;
    ModelBuilder model;
  };
  // Both outputs are fed-back states, so nothing is left to back.
  ModelBuilder loopbackOnly("loopback");
  loopbackOnly.input("h_in", ElementType::float32, {1, 1, 2})
      .node("Identity", {"h_in"}, {"h_out"})
      .node("Identity", {"h_in"}, {"c_out"})
      .output("h_out", ElementType::float32, {1, 1, 2})
      .output("c_out", ElementType::float32, {1, 1, 2});
  // A -1 dimension gives the output no fixed size to allocate.
  ModelBuilder openSize("open");
  openSize.input("x", ElementType::float32, {1, -1}).node("Identity", {"x"}, {"y"}).output("y", ElementType::float32, {1, -1});
  // A zero dimension gives an output with no elements.
  ModelBuilder zeroSize("zero");
  zeroSize.input("x", ElementType::float32, {1, 0}).node("Identity", {"x"}, {"y"}).output("y", ElementType::float32, {1, 0});
  // The output declares no shape at all.
  ModelBuilder noShape("noshape");
  noShape.input("x", ElementType::float32, {1, 2}).node("Identity", {"x"}, {"y"}).outputWithoutShape("y", ElementType::float32);
  const Case cases[] = {
      {"loopbackOnly", loopbackOnly}, {"openSize", openSize}, {"zeroSize", zeroSize}, {"noShape", noShape}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes into a folder named after it, so the bundles stay apart.
    const auto model = std::make_shared<const platform::MLModel>(c.model.writeBundle(scratch_ / c.name));
    EXPECT_FALSE(Manager::makePredictionOptions(model));
  }
}

// A backed output is written into the one array held by the options, not into a new array for each
// prediction.
TEST_F(MultilingualModelPreparationTest, ABackedOutputIsTheSameArrayOnEveryPrediction) {
  const auto decoder = load(MultilingualAsset::decoder);
  const auto options = Manager::makePredictionOptions(decoder);
  ASSERT_TRUE(options);
  const auto backing = options->outputBackings.at("decoder_out");
  // Builds one decoder step's inputs: a single token, a length of 1 and a [1, 1, 8] float32 array
  // passed as both h_in and c_in.
  const auto run = [&](std::int32_t token) {
    auto tokenArray = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, 1},
                                                               platform::MLMultiArrayDataType::int32);
    tokenArray->set(0, token);
    auto length = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1}, platform::MLMultiArrayDataType::int32);
    length->set(0, 1);
    auto state = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, 1, 8},
                                                          platform::MLMultiArrayDataType::float32);
    const auto out = decoder->prediction(
        platform::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<platform::MLMultiArray>>{
            {"token", tokenArray}, {"token_length", length}, {"h_in", state}, {"c_in", state}}),
        *options);
    // h_out, which has no backing, is still returned as its own array.
    EXPECT_NE(out->featureValue("h_out")->multiArrayValue(), nullptr);
    return out->featureValue("decoder_out")->multiArrayValue();
  };
  EXPECT_EQ(run(3), backing);
  EXPECT_EQ((*backing)[0].doubleValue(), 3);
  EXPECT_EQ(run(5), backing);
  EXPECT_EQ((*backing)[0].doubleValue(), 5);
}

// Which models the warm-up runs, given the models held.
TEST_F(MultilingualModelPreparationTest, WarmupRunsTheEncoderAndOneDecodePath) {
  // held lists the models given to the manager. runs gives the expected prediction count for each,
  // and completes says whether the completion line is logged.
  struct Case {
    const char* name;
    std::vector<MultilingualAsset> held;
    std::map<MultilingualAsset, std::uint64_t> runs;  // the others run none
    bool completes;
  };
  using A = MultilingualAsset;
  // The argmax step is chosen over the fused step, and the fused step over the bare pair. The
  // projected step alone is never warmed. The bare pair and the batched joint both run, and
  // without an encoder nothing runs and nothing is logged.
  const Case cases[] = {
      {"argmaxBeforeMerged", {A::encoder, A::decoderJointArgmax, A::decoderJoint}, {{A::encoder, 1}, {A::decoderJointArgmax, 1}}, true},
      {"mergedBeforeBarePair", {A::encoder, A::decoderJoint, A::decoder, A::joint}, {{A::encoder, 1}, {A::decoderJoint, 1}}, true},
      {"projectedStepNeverWarmed", {A::encoder, A::decoderJointNoEncProj}, {{A::encoder, 1}}, true},
      {"barePairAndBatched",
       {A::encoder, A::decoder, A::joint, A::jointNoEncProjBatched},
       {{A::encoder, 1}, {A::decoder, 1}, {A::joint, 1}, {A::jointNoEncProjBatched, 1}},
       true},
      {"noEncoder", {A::decoder, A::joint, A::decoderJoint}, {}, false},
  };
  MultilingualStandIn standIn;
  standIn.encoderProj = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SystemLogCapture log;
    // operator[] yields a null pointer for each asset not held, so the manager is given none of
    // those.
    std::map<A, std::shared_ptr<const platform::MLModel>> models;
    for (const auto asset : c.held) models[asset] = load(asset, standIn);
    Manager manager;
    manager.updateState([&](Manager::State& s) {
      s.config = NemotronMultilingualStreamingConfig(testsupport::writeMultilingualModelFolder(scratch_ / "meta", standIn, {}) /
                                                     "metadata.json");
      s.encoder = models[A::encoder];
      s.decoder = models[A::decoder];
      s.joint = models[A::joint];
      s.decoderJoint = models[A::decoderJoint];
      s.decoderJointArgmax = models[A::decoderJointArgmax];
      s.decoderJointNoEncProj = models[A::decoderJointNoEncProj];
      s.jointNoEncProjBatched = models[A::jointNoEncProjBatched];
      s.jointNoEncProjBatchedK = 4;
    });
    // States are reset before the snapshot, so the comparison after warm-up starts from reset
    // states.
    manager.resetStates();
    const auto before = manager.stateSnapshot();
    manager.warmupModels();
    std::uint64_t total = 0;
    for (const auto& [asset, model] : models) {
      SCOPED_TRACE(testsupport::multilingualStem(asset));
      const auto expected = c.runs.count(asset) ? c.runs.at(asset) : 0;
      EXPECT_EQ(predictions(model), expected);
      total += predictions(model);
    }
    // No case runs more than four predictions in total.
    EXPECT_LE(total, 4u);
    EXPECT_EQ(log.messages(kCategory), c.completes ? std::vector<std::string>{"Model warm-up complete"}
                                                   : std::vector<std::string>{});
    const auto after = manager.stateSnapshot();
    // Warm-up leaves the decoder state, channel cache and last token as they were before it.
    EXPECT_EQ(after.hState, before.hState);
    EXPECT_EQ(after.cacheChannel, before.cacheChannel);
    EXPECT_EQ(after.lastToken, before.lastToken);
  }
}

TEST_F(MultilingualModelPreparationTest, WarmupCompletesWhenEveryPredictionFails) {
  MultilingualStandIn standIn;
  standIn.stateful = true;  // refuses a prediction without its state
  MultilingualStandIn wider = standIn;
  wider.decoderHidden = 4;  // decoder states of the wrong shape
  const auto encoder = load(MultilingualAsset::encoder, standIn);
  const auto decoder = load(MultilingualAsset::decoder, wider);
  const auto joint = load(MultilingualAsset::joint, wider);
  Manager manager;
  manager.updateState([&](Manager::State& s) {
    s.config.melFeatures = 8;
    s.config.totalMelFrames = 25;
    s.config.encoderDim = 16;
    s.config.decoderLayers = 1;
    s.config.decoderHidden = 8;
    s.config.blankIdx = 12;
    s.config.cacheChannelShape = {1, 1, 2, 4};
    s.config.cacheTimeShape = {1, 1, 4, 2};
    s.encoder = encoder;
    s.decoder = decoder;
    s.joint = joint;
  });
  manager.resetStates();
  EXPECT_NO_THROW(manager.warmupModels());
  // Each of the three models is tried once even though every attempt fails, so one failure does
  // not skip the models after it.
  EXPECT_EQ(predictions(encoder) + predictions(decoder) + predictions(joint), 3u);
  // Warm-up still logs completion after every prediction has failed.
  EXPECT_EQ(messages().back(), "Model warm-up complete");
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
