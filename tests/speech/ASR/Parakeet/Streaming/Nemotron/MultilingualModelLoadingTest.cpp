// loadModels(from:) of the multilingual recogniser over stand-in model folders.

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/ml/MLModelError.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualLoadingFixture.h"
#include "tests/support/ScopedVariable.h"

namespace tesselaudio::multilingualtest {
namespace {

using A = MultilingualAsset;
using platform::MLComputeUnits;


// Adds only a shape helper to the shared fixture, so each test still gets its own scratch folder,
// a log view limited to the recogniser's category, and console mirroring turned off while it runs.
class MultilingualModelLoadingTest : public MultilingualLoadingTest {
 protected:
  // Returns an empty shape for a null array, so a buffer that was never made fails the shape
  // comparison instead of being dereferenced.
  std::vector<std::int64_t> shape(const std::shared_ptr<platform::MLMultiArray>& array) {
    return array ? array->shape() : std::vector<std::int64_t>{};
  }
};

// Sets a language and prompt id, loads a bare encoder, decoder and joint folder, and checks the
// config, tokenizer, per-chunk buffers, warm-up runs and the log lines the load writes.
TEST_F(MultilingualModelLoadingTest, LoadsAFolderAndPreparesTheFirstChunk) {
  const fs::path folder = writeFolder("full", kBarePair);
  Manager manager;
  manager.setLanguage("ja");
  // Set before the load so the test can show that loading replaces it with the metadata's default.
  manager.setPromptId(77);
  manager.loadModels(folder);

  const auto s = manager.stateSnapshot();
  EXPECT_EQ(s.modelDirectory, folder);
  EXPECT_EQ(s.config, NemotronMultilingualStreamingConfig(folder / "metadata.json"));
  // A fresh load starts from the blank id, which equals the vocabulary size reported in the config
  // line below (vocab=12).
  EXPECT_EQ(s.lastToken, kBlank);
  EXPECT_EQ(manager.promptId(), 2);  // the metadata's default replaces the earlier choice
  // Unlike the prompt id, the language chosen before the load is kept.
  EXPECT_EQ(s.currentLanguageCode, "ja");
  ASSERT_TRUE(s.melExtractor && s.prefetchMelExtractor);
  // Both extractors exist and their mel members differ, so the prefetch extractor is not an alias
  // of the main one.
  EXPECT_NE(s.melExtractor->mel, s.prefetchMelExtractor->mel);
  EXPECT_EQ(s.melExtractor->nMels, 8);
  EXPECT_TRUE(s.encoder && s.decoder && s.joint);
  // Only the bare pair was written, so none of the fused or batched step models may be loaded.
  EXPECT_FALSE(s.decoderJoint || s.decoderJointArgmax || s.decoderJointNoEncProj || s.jointNoEncProjBatched);
  // The default MultilingualStandIn is not stateful, so no encoder state is made;
  // AStatefulEncoderGetsItsState covers the other case.
  EXPECT_FALSE(s.encoderState);
  ASSERT_TRUE(s.tokenizer);
  EXPECT_EQ(s.tokenizer->langTagTokenIds(), (std::set<std::int64_t>{10, 11}));

  EXPECT_EQ(shape(s.cacheChannel), (std::vector<std::int64_t>{1, 1, 2, 4}));
  EXPECT_EQ((*s.cacheLen)[0].intValue(), 1);
  EXPECT_EQ(shape(s.hState), (std::vector<std::int64_t>{1, 1, 8}));
  ASSERT_TRUE(s.encoderPredictionOptions && s.decoderPredictionOptions && s.jointPredictionOptions);
  // Exactly one output backing is keyed "encoded" in the encoder's prediction options.
  EXPECT_EQ(s.encoderPredictionOptions->outputBackings.count("encoded"), 1u);
  EXPECT_FALSE(s.decoderJointPredictionOptions || s.jointNoEncProjBatchedPredictionOptions);
  EXPECT_EQ(shape(s.encoderStepBuf), (std::vector<std::int64_t>{1, 16, 1}));
  EXPECT_EQ(shape(s.encoderProjStepBuf), (std::vector<std::int64_t>{1, 1, 640}));
  EXPECT_EQ(shape(s.tokenInputBuf), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(s.tokenInputBuf->dataType(), platform::MLMultiArrayDataType::int32);
  // ASSERT rather than EXPECT because the next line indexes element 0.
  ASSERT_EQ(shape(s.tokenLenBuf), (std::vector<std::int64_t>{1}));
  EXPECT_EQ((*s.tokenLenBuf)[0].intValue(), 1);
  // Warmed: the encoder, then the bare pair.
  EXPECT_EQ(predictions(s.encoder), 1u);
  EXPECT_EQ(predictions(s.decoder), 1u);

  // Holds only lines in kCategory since the test began; lines[0] is deliberately not checked.
  const auto lines = messages();
  // Keeps the reads of lines[1], lines[2] and lines[size - 2] in range.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Loading Nemotron multilingual CoreML models from " + folder.string() + "...");
  // The values are read from metadata.json: vocab=12 matches kBlank, and default=2 is the prompt
  // id checked above.
  EXPECT_EQ(lines[2], "Loaded multilingual config: 160ms chunks, vocab=12, 3 prompts, default=2");
  EXPECT_EQ(lines[lines.size() - 2], "Model warm-up complete");
  EXPECT_EQ(lines.back(), "Nemotron multilingual models loaded successfully (160ms chunks).");
}

// After metadata.json is removed, the error must give its full path, and the load must stop before
// any extractor or model is made, though the folder is already recorded.
TEST_F(MultilingualModelLoadingTest, AFolderWithoutMetadataFailsBeforeAnyModel) {
  const fs::path folder = writeFolder("nometa", kBarePair);
  fs::remove(folder / "metadata.json");
  Manager manager;
  try {
    manager.loadModels(folder);
    FAIL() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.description(), "ASR processing failed: metadata.json not found at " +
                                       (folder / "metadata.json").string() +
                                       ". The multilingual variant requires it for prompt_dictionary and "
                                       "lang_tag_token_ids.");
  }
  const auto s = manager.stateSnapshot();
  // modelDirectory is set even though the load fails.
  EXPECT_EQ(s.modelDirectory, folder);
  EXPECT_FALSE(s.encoder || s.decoder || s.melExtractor);
}

// Each case overwrites metadata.json with content that is corrupt, of the wrong kind, or out of
// range. Every case must throw and leave the config default-constructed, with no encoder or
// extractor.
TEST_F(MultilingualModelLoadingTest, BadMetadataFailsBeforeAnyModel) {
  struct Case {
    const char* name;
    const char* metadata;
  };
  const Case cases[] = {
      {"corrupt", "{\"vocab_size\": "},
      {"notAnObject", "[1, 2, 3]"},
      {"blankOutOfRange", "{\"blank_idx\": 4294967296}"},
      {"zeroMelFeatures", "{\"mel_features\": 0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = writeFolder(c.name, kBarePair);
    // trunc replaces the metadata written by writeFolder entirely, so only the case's text is
    // read.
    std::ofstream(folder / "metadata.json", std::ios::binary | std::ios::trunc) << c.metadata;
    Manager manager;
    // Any exception type is accepted here, unlike the ASRError checked when the file is missing.
    EXPECT_ANY_THROW(manager.loadModels(folder));
    const auto s = manager.stateSnapshot();
    // Fields that were parsed before the failure must not be kept.
    EXPECT_EQ(s.config, NemotronMultilingualStreamingConfig());
    EXPECT_FALSE(s.encoder || s.melExtractor);
  }
}

// The folder holds only decoder_joint. The encoder lookup tries the compiled bundle and then the
// package, and when both are absent it fails, leaving decoderJoint unset.
TEST_F(MultilingualModelLoadingTest, AFolderWithoutEncoderFails) {
  const fs::path folder = writeFolder("noencoder", {{A::decoderJoint, BundleForm::compiled}});
  Manager manager;
  try {
    manager.loadModels(folder);
    FAIL() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.description(),
              "ASR processing failed: Could not find encoder.mlmodelc or encoder.mlpackage in " + folder.string());
  }
  EXPECT_FALSE(manager.stateSnapshot().decoderJoint);
}

// Which step models a folder's assets give, and how many packages get compiled.
TEST_F(MultilingualModelLoadingTest, StepModelsFollowTheirPriority) {
  // Each case lists the assets written, the step models that must be held afterwards, the lines
  // that must be logged exactly once, and the bundles that compiling must leave in the folder.
  struct Case {
    const char* name;
    Assets assets;
    std::set<A> loaded;
    std::vector<std::string> lines;  // each logged once
    std::vector<std::string> compiledBeside;
  };
  // The argmax fusion wins over noencproj and decoder_joint. A noencproj package is compiled and
  // chosen over a compiled decoder_joint. The bare pair loads alongside decoder_joint. An encoder
  // package alone is compiled, and smart-spec falls back.
  const Case cases[] = {
      {"threeFused",
       {{A::encoder, BundleForm::compiled},
        {A::decoderJointArgmax, BundleForm::compiled},
        {A::decoderJointNoEncProj, BundleForm::package},
        {A::decoderJoint, BundleForm::package}},
       {A::encoder, A::decoderJointArgmax},
       {"Loaded decoder_joint_argmax — using triple-fusion inner-loop path"},
       {}},
      {"projectedPackageBeforeMerged",
       {{A::encoder, BundleForm::compiled},
        {A::decoderJointNoEncProj, BundleForm::package},
        {A::decoderJoint, BundleForm::compiled}},
       {A::encoder, A::decoderJointNoEncProj},
       {"Compiling decoder_joint_noencproj.mlpackage to .mlmodelc (first run only)...",
        "Loaded decoder_joint_noencproj — using B3+B1 inner-loop path"},
       {"decoder_joint_noencproj.mlmodelc"}},
      {"barePairAndMerged",
       {{A::encoder, BundleForm::compiled},
        {A::decoder, BundleForm::compiled},
        {A::joint, BundleForm::compiled},
        {A::decoderJoint, BundleForm::compiled}},
       {A::encoder, A::decoder, A::joint, A::decoderJoint},
       {"Loaded decoder_joint — using merged inner-loop path"},
       {}},
      {"encoderPackageOnly",
       {{A::encoder, BundleForm::package}},
       {A::encoder},
       {"Compiling encoder.mlpackage to .mlmodelc (first run only)...",
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop"},
       {"encoder.mlmodelc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so lines from earlier cases are not counted.
    testsupport::SystemLogCapture log;
    const fs::path folder = writeFolder(c.name, c.assets);
    Manager manager;
    manager.loadModels(folder);
    const auto s = manager.stateSnapshot();
    // Covers every step-model role, so an extra model fails just as a missing one does.
    const std::map<A, bool> held{{A::encoder, s.encoder != nullptr},
                                 {A::decoder, s.decoder != nullptr},
                                 {A::joint, s.joint != nullptr},
                                 {A::decoderJoint, s.decoderJoint != nullptr},
                                 {A::decoderJointArgmax, s.decoderJointArgmax != nullptr},
                                 {A::decoderJointNoEncProj, s.decoderJointNoEncProj != nullptr},
                                 {A::jointNoEncProjBatched, s.jointNoEncProjBatched != nullptr}};
    for (const auto& [asset, isHeld] : held) {
      EXPECT_EQ(isHeld, c.loaded.count(asset) == 1) << testsupport::multilingualStem(asset);
    }
    const auto lines = log.messages(kCategory);
    for (const auto& line : c.lines) EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    std::size_t compiles = 0;
    // Counts every "Compiling " line, so a package compiled without being listed in compiledBeside
    // fails the count.
    for (const auto& line : lines) compiles += line.starts_with("Compiling ");
    EXPECT_EQ(compiles, c.compiledBeside.size());
    for (const auto& bundle : c.compiledBeside) EXPECT_TRUE(fs::exists(folder / bundle)) << bundle;
  }
}

// Crosses TESSELAUDIO_ENABLE_SMART_SPECULATIVE with folders that have and lack the batched joint.
// Each load must log exactly one "Smart-spec: " line at the expected level.
TEST_F(MultilingualModelLoadingTest, SmartSpeculativeReport) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool batched;
    std::string line;
    Level level;
  };
  const std::string missing =
      "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
  // Missing assets log at info when the switch is unset, but at kWarning when it is "1". "FALSE",
  // "No" and "0" disable smart-spec whether or not the assets exist, and are echoed as given.
  // Unset or "yes" with the assets present enables it with K=4.
  const Case cases[] = {
      {"unsetMissing", std::nullopt, false, missing, Level::info},
      {"setMissing", "1", false, missing, kWarning},
      {"disabledFalse", "FALSE", false,
       "Smart-spec: explicitly disabled via TESSELAUDIO_ENABLE_SMART_SPECULATIVE=FALSE", Level::info},
      {"disabledNo", "No", true, "Smart-spec: explicitly disabled via TESSELAUDIO_ENABLE_SMART_SPECULATIVE=No",
       Level::info},
      {"disabledZero", "0", true, "Smart-spec: explicitly disabled via TESSELAUDIO_ENABLE_SMART_SPECULATIVE=0",
       Level::info},
      {"unsetPresent", std::nullopt, true, "Smart-spec: enabled (default-on; assets present; K=4)", Level::info},
      {"setPresent", "yes", true, "Smart-spec: enabled (default-on; assets present; K=4)", Level::info},
  };
  // Both folders are written once and shared by all cases, while each case builds a new Manager.
  const fs::path plain = writeFolder("plain", kBarePair);
  Assets withBatched = kBarePair;
  withBatched[A::jointNoEncProjBatched] = BundleForm::compiled;
  const fs::path batched = writeFolder("batched", withBatched);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SystemLogCapture log;
    // Gives the switch the case's value for this iteration only; std::nullopt is used for the
    // cases named unset.
    testsupport::ScopedVariable variable(Manager::kSmartSpeculativeSwitch, c.value);
    Manager manager;
    manager.loadModels(c.batched ? batched : plain);
    std::vector<platform::SystemLog::Record> reports;
    // Matches on the prefix across all categories rather than on kCategory.
    for (const auto& record : log.records()) {
      if (record.message.starts_with("Smart-spec: ")) reports.push_back(record);
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, c.line);
    EXPECT_EQ(reports[0].level, c.level);
  }
}

// K is read from dimension 1 of the batched joint's encoder_proj input shape: {1, 4, 640} gives 4
// and logs the K line. A one-dimensional or zero-width shape keeps 8 and logs no K line. Either
// way, the enabled line reports the K in use.
TEST_F(MultilingualModelLoadingTest, BatchWidthComesFromTheBatchedJointInput) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    std::int64_t k;
    bool logged;
  };
  const Case cases[] = {
      {"regular", {1, 4, 640}, 4, true},
      {"oneDimension", {640}, 8, false},
      {"zeroWidth", {1, 0, 640}, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SystemLogCapture log;
    MultilingualStandIn standIn;
    standIn.batchedProjShape = c.shape;
    Assets assets = kBarePair;
    assets[A::jointNoEncProjBatched] = BundleForm::compiled;
    Manager manager;
    manager.loadModels(writeFolder(c.name, assets, standIn));
    // 8 is the value kept when the shape yields no usable width.
    // ASecondLoadDropsTheEarlierModelSet sees the same value after a lean reload.
    EXPECT_EQ(manager.stateSnapshot().jointNoEncProjBatchedK, c.k);
    const auto lines = log.messages(kCategory);
    const std::string kLine =
        "Smart-spec K = " + std::to_string(c.k) + " (from joint_noencproj_batched encoder_proj input shape)";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kLine), c.logged ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Smart-spec: enabled (default-on; assets present; K=" + std::to_string(c.k) + ")"),
              1);
  }
}

// The load throws MLModelError at the joint, yet the encoder and decoder loaded before it stay
// held, while the joint and tokenizer do not. The models therefore load in that order, with the
// tokenizer after them.
TEST_F(MultilingualModelLoadingTest, ADamagedOptionalAssetFailsTheLoad) {
  const fs::path folder = writeFolder("damaged", kBarePair);
  // Replaces the model file inside the compiled joint bundle with bytes the model loader must
  // reject.
  std::ofstream(folder / "joint.mlmodelc" / "model.onnx", std::ios::binary | std::ios::trunc) << "garbage";
  Manager manager;
  EXPECT_THROW(manager.loadModels(folder), platform::MLModelError);
  const auto s = manager.stateSnapshot();
  EXPECT_TRUE(s.encoder && s.decoder);
  EXPECT_FALSE(s.joint || s.tokenizer);
}

// The second folder lacks tokenizer.json. Its load throws after its models and config are
// installed, but the tokenizer from the first load is kept.
TEST_F(MultilingualModelLoadingTest, AMissingTokenizerFailsAfterTheModelsAndKeepsTheEarlierOne) {
  Manager manager;
  manager.loadModels(writeFolder("first", kBarePair));
  const auto earlier = manager.stateSnapshot().tokenizer;
  MultilingualStandIn other;
  other.defaultPromptId = 1;
  const fs::path folder = writeFolder("second", {{A::encoder, BundleForm::compiled}, {A::decoderJoint, BundleForm::compiled}}, other);
  fs::remove(folder / "tokenizer.json");
  EXPECT_ANY_THROW(manager.loadModels(folder));
  const auto s = manager.stateSnapshot();
  // The same tokenizer object as before, not a new one.
  EXPECT_EQ(s.tokenizer, earlier);
  EXPECT_TRUE(s.encoder && s.decoderJoint && s.melExtractor);
  // The second folder's config is in force although its load failed.
  EXPECT_EQ(s.config.defaultPromptId, 1);
  EXPECT_FALSE(s.decoder);  // nothing of the first folder's models survives
}

TEST_F(MultilingualModelLoadingTest, AStatefulEncoderGetsItsState) {
  MultilingualStandIn standIn;
  standIn.stateful = true;
  Manager manager;
  manager.loadModels(writeFolder("stateful", kBarePair, standIn));
  EXPECT_TRUE(manager.stateSnapshot().encoderState);
  // Exactly once, so a single load does not report the stateful path twice.
  EXPECT_EQ(countLogged("Loaded stateful encoder (MLState cache) — using ANE-resident cache path"), 1u);
}

// Each role reads its own compute-unit variable. The encoder's "cpu_and_ne" is accepted in lower
// case and overrides the base. The joint's "GPU" is rejected with a log line and leaves the base.
// The decoder-joint variable reaches decoderJointArgmax but is not read for the noencproj load.
TEST_F(MultilingualModelLoadingTest, ComputeUnitSwitchesApplyPerRole) {
  Assets assets = kBarePair;
  assets[A::decoderJointNoEncProj] = BundleForm::compiled;
  const fs::path projected = writeFolder("projected", assets);
  assets.erase(A::decoderJointNoEncProj);
  assets[A::decoderJointArgmax] = BundleForm::compiled;
  const fs::path argmax = writeFolder("argmax", assets);
  testsupport::ScopedVariable encoder(Manager::kEncoderComputeUnits, "cpu_and_ne");
  testsupport::ScopedVariable joint(Manager::kJointComputeUnits, "GPU");
  testsupport::ScopedVariable fused(Manager::kDecoderJointComputeUnits, "cpu");
  platform::MLModelConfiguration base;
  base.computeUnits = MLComputeUnits::cpuAndGPU;
  base.allowLowPrecisionAccumulationOnGPU = true;

  // Every role without an accepted switch keeps this configuration exactly.
  Manager manager(base);
  manager.loadModels(projected);
  auto s = manager.stateSnapshot();
  EXPECT_EQ(s.encoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  // The base enables low-precision accumulation, but the encoder's config built from the switch
  // has it off.
  EXPECT_FALSE(s.encoder->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(s.decoder->configuration(), base);
  EXPECT_EQ(s.joint->configuration(), base);
  EXPECT_EQ(s.decoderJointNoEncProj->configuration(), base);
  EXPECT_TRUE(logged("TESSELAUDIO_ENCODER_CU=CPU_AND_NE → MLComputeUnits.3"));
  EXPECT_TRUE(logged("Unknown value for TESSELAUDIO_JOINT_CU: GPU; ignoring"));
  EXPECT_FALSE(loggedStartingWith("TESSELAUDIO_DECODERJOINT_CU"));

  // Reloads into the same manager while all three variables are still in scope.
  manager.loadModels(argmax);
  s = manager.stateSnapshot();
  EXPECT_EQ(s.decoderJointArgmax->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(logged("TESSELAUDIO_DECODERJOINT_CU=CPU → MLComputeUnits.0"));
}

// Nothing of an earlier folder survives a second load into the same recogniser.
TEST_F(MultilingualModelLoadingTest, ASecondLoadDropsTheEarlierModelSet) {
  // The first folder turns on every optional path: a stateful encoder, argmax fusion and a batched
  // joint with K of 4. The second holds only an encoder and decoder_joint.
  MultilingualStandIn rich;
  rich.stateful = true;
  rich.batchedProjShape = {1, 4, 640};
  Assets richAssets = kBarePair;
  richAssets[A::decoderJointArgmax] = BundleForm::compiled;
  richAssets[A::jointNoEncProjBatched] = BundleForm::compiled;
  const fs::path first = writeFolder("rich", richAssets, rich);
  const fs::path second = writeFolder("lean", {{A::encoder, BundleForm::compiled}, {A::decoderJoint, BundleForm::compiled}});

  Manager manager;
  manager.loadModels(first);
  auto s = manager.stateSnapshot();
  ASSERT_TRUE(s.encoderState && s.decoderJointArgmax && s.jointNoEncProjBatched);
  ASSERT_EQ(s.jointNoEncProjBatchedK, 4);
  // Kept so the test can show that the second load makes a new encoder and token buffer instead of
  // reusing them.
  const auto firstEncoder = s.encoder;
  const auto firstTokenBuffer = s.tokenInputBuf;

  manager.loadModels(second);
  s = manager.stateSnapshot();
  EXPECT_NE(s.encoder, firstEncoder);
  EXPECT_TRUE(s.decoderJoint);
  EXPECT_FALSE(s.decoder || s.joint || s.decoderJointArgmax || s.decoderJointNoEncProj || s.jointNoEncProjBatched);
  EXPECT_FALSE(s.encoderState);
  // K returns to 8 rather than keeping the first folder's 4.
  EXPECT_EQ(s.jointNoEncProjBatchedK, 8);
  // Prediction options for roles absent from the second folder are cleared along with their
  // models.
  EXPECT_FALSE(s.decoderPredictionOptions || s.jointPredictionOptions || s.decoderJointArgmaxPredictionOptions ||
               s.jointNoEncProjBatchedPredictionOptions);
  EXPECT_TRUE(s.decoderJointPredictionOptions);
  EXPECT_NE(s.tokenInputBuf, firstTokenBuffer);
  EXPECT_EQ(s.modelDirectory, second);
}

// With forced prefix on and language "en", loading leaves the last token blank. In the bare-pair
// folder, reset runs the decoder once to seed the "en" tag. In the fused-only folder, reset seeds
// nothing and detects no language.
TEST_F(MultilingualModelLoadingTest, TheForcedPrefixSeedsOnResetAfterALoad) {
  struct Case {
    const char* name;
    Assets assets;
    bool seeds;
  };
  const Case cases[] = {
      {"barePair", kBarePair, true},
      {"fusedOnly", {{A::encoder, BundleForm::compiled}, {A::decoderJointArgmax, BundleForm::compiled}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager manager;
    manager.setLanguage("en");
    manager.setForcedPrefix(true);
    manager.loadModels(writeFolder(c.name, c.assets));
    auto s = manager.stateSnapshot();
    EXPECT_EQ(s.lastToken, kBlank);  // loading seeds nothing
    // The count already includes the warm-up run, so reset is measured against it.
    const auto decoderRuns = predictions(s.decoder);

    manager.reset();
    s = manager.stateSnapshot();
    EXPECT_EQ(predictions(s.decoder), decoderRuns + (c.seeds ? 1 : 0));
    // kMultilingualEnTag is the tag id that seeding feeds for "en".
    EXPECT_EQ(s.lastToken, c.seeds ? testsupport::kMultilingualEnTag : kBlank);
    // A language is reported as detected only once the prefix has been seeded.
    EXPECT_EQ(manager.detectedLanguage(), c.seeds ? std::optional<std::string>("en") : std::nullopt);
    if (c.seeds) {
      EXPECT_EQ((*s.hState)[0].doubleValue(), 1);  // one step from zero
    }
  }
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
