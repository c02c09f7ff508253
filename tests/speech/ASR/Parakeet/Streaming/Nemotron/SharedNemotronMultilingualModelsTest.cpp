// preloadShared(from:configuration:) and loadFromShared(_:) of the multilingual recogniser.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLState.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualLoadingFixture.h"
#include "tests/support/ScopedVariable.h"

namespace tesselaudio::multilingualtest {
namespace {

using A = MultilingualAsset;
using platform::MLMultiArray;
using ArrayPtr = std::shared_ptr<MLMultiArray>;


// Adds a helper to MultilingualLoadingTest that turns a preload's ASRError into its description
// text. Cases can then compare whole messages as strings.
class SharedNemotronMultilingualModelsTest : public MultilingualLoadingTest {
 protected:
  // Returns the description of the ASRError that preloadShared throws for folder, or "no error"
  // when the preload succeeds. Any other exception type is not caught here, so it propagates and
  // fails the test.
  std::string failure(const fs::path& folder) {
    try {
      Manager::preloadShared(folder);
    } catch (const ASRError& error) {
      return error.description();
    }
    return "no error";
  }
};

// Lists the optional decode models a record holds, always in this fixed order. A case can then
// check the exact set with one vector equality, e.g. a merged-only folder gives {"decoder_joint"}.
// The encoder and the tokenizer are checked separately, because every successful preload has them.
std::vector<std::string> held(const SharedNemotronMultilingualModels& record) {
  std::vector<std::string> out;
  if (record.decoder) out.push_back("decoder");
  if (record.joint) out.push_back("joint");
  if (record.decoderJoint) out.push_back("decoder_joint");
  if (record.decoderJointArgmax) out.push_back("decoder_joint_argmax");
  if (record.decoderJointNoEncProj) out.push_back("decoder_joint_noencproj");
  if (record.jointNoEncProjBatched) out.push_back("joint_noencproj_batched");
  return out;
}

// Each case writes a folder with the encoder plus the case's decode assets. It then checks which
// step models the record keeps, that the config equals one parsed from the folder's metadata.json,
// and how often the lean line is logged.
TEST_F(SharedNemotronMultilingualModelsTest, PreloadKeepsTheStepModelsOfTheFolder) {
  struct Case {
    const char* name;
    Assets assets;
    std::vector<std::string> held;
    bool lean;
  };
  // argmaxBeforeMerged has both fused variants but only decoder_joint_argmax is kept. In these
  // rows lean is true exactly when the bare decoder and joint are absent, and false for
  // everything, which has both.
  const Case cases[] = {
      {"mergedOnly", {{A::decoderJoint, BundleForm::compiled}}, {"decoder_joint"}, true},
      {"argmaxBeforeMerged",
       {{A::decoderJointArgmax, BundleForm::compiled}, {A::decoderJoint, BundleForm::compiled}},
       {"decoder_joint_argmax"},
       true},
      {"everything",
       {{A::decoder, BundleForm::compiled},
        {A::joint, BundleForm::compiled},
        {A::decoderJointNoEncProj, BundleForm::compiled},
        {A::jointNoEncProjBatched, BundleForm::compiled}},
       {"decoder", "joint", "decoder_joint_noencproj", "joint_noencproj_batched"},
       false},
  };
  const std::string leanLine = "Lean B1 ship: bare decoder/joint omitted; using fused decode path only.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SystemLogCapture log;
    Assets assets = c.assets;
    // The encoder is added to every row's copy here rather than written into each table entry.
    // Without it preloadShared refuses the folder, as the noEncoder case of the next test shows.
    assets[A::encoder] = BundleForm::compiled;
    const fs::path folder = writeFolder(c.name, assets);
    const auto record = Manager::preloadShared(folder);
    EXPECT_TRUE(record.encoder);
    EXPECT_EQ(held(record), c.held);
    EXPECT_TRUE(record.tokenizer);
    EXPECT_EQ(record.config, NemotronMultilingualStreamingConfig(folder / "metadata.json"));
    // Only kCategory messages are kept. So front() is the opening line, lines[1] is the config
    // line right after it, and back() is the completion line.
    const auto lines = log.messages(kCategory);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), leanLine), c.lean ? 1 : 0);
    EXPECT_EQ(lines.front(), "Preloading shared Nemotron multilingual models from " + folder.string() + "...");
    EXPECT_EQ(lines[1], "Loaded multilingual config: 160ms chunks, vocab=12, 3 prompts");
    EXPECT_EQ(lines.back(), "Shared models preload complete — ready for N consumers");
  }
}

// Each folder layout that gives no usable decode path must surface as an ASRError. Its description
// must be "ASR processing failed: " followed by the case message with the folder path filled in.
TEST_F(SharedNemotronMultilingualModelsTest, PreloadRefusesFoldersItCannotDecodeWith) {
  // Every refusal folder is written with this batched projection shape of {1, 8, 640} instead of
  // the default one.
  MultilingualStandIn wide;
  wide.batchedProjShape = {1, 8, 640};
  struct Case {
    const char* name;
    Assets assets;
    std::string message;  // {} stands for the folder
  };
  const Case cases[] = {
      {"decoderOnly",
       {{A::encoder, BundleForm::compiled}, {A::decoder, BundleForm::compiled}},
       "No decode path in {}: provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc."},
      {"batchedWithoutJoint",
       {{A::encoder, BundleForm::compiled},
        {A::decoder, BundleForm::compiled},
        {A::decoderJoint, BundleForm::compiled},
        {A::jointNoEncProjBatched, BundleForm::compiled}},
       "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing — K=4 needs both. Either "
       "add them or remove the smart-spec asset."},
      {"noEncoder", {{A::decoderJoint, BundleForm::compiled}}, "Neither encoder.mlmodelc nor encoder.mlpackage found in {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = writeFolder(c.name, c.assets, wide);
    std::string expected = c.message;
    // Replaces the first {} with the folder path, which is only known after writeFolder. Messages
    // without {}, such as batchedWithoutJoint, are compared unchanged.
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, folder.string());
    EXPECT_EQ(failure(folder), "ASR processing failed: " + expected);
  }
  // Missing metadata is checked outside the table because metadata.json has to be deleted after
  // writeFolder has created it.
  const fs::path noMetadata = writeFolder("noMetadata", {{A::encoder, BundleForm::compiled}});
  fs::remove(noMetadata / "metadata.json");
  EXPECT_EQ(failure(noMetadata),
            "ASR processing failed: metadata.json not found at " + (noMetadata / "metadata.json").string() + ".");
}

// The encoder exists in both forms and decoder_joint only as a package. Two preloads must each
// compile the package afresh, giving two log lines, and must leave no compiled bundle in the
// folder.
TEST_F(SharedNemotronMultilingualModelsTest, PreloadCompilesPackagesEveryTimeAndWritesNothingBeside) {
  const fs::path folder = writeFolder("packages", {{A::encoder, BundleForm::both}, {A::decoderJoint, BundleForm::package}});
  const auto first = Manager::preloadShared(folder);
  const auto second = Manager::preloadShared(folder);
  // Different pointers show that the second preload built its own models instead of reusing those
  // of the first.
  EXPECT_NE(first.decoderJoint, second.decoderJoint);
  EXPECT_NE(first.encoder, second.encoder);
  EXPECT_EQ(countLogged("Compiled + loaded shared decoder_joint.mlpackage"), 2u);
  // With BundleForm::both the compiled encoder is taken, so no compile message is logged for it.
  EXPECT_FALSE(loggedStartingWith("Compiled + loaded shared encoder"));
  EXPECT_FALSE(fs::exists(folder / "decoder_joint.mlmodelc"));
}

// All three compute-unit variables are set, but only the batched-joint one takes effect. The
// encoder and fused variables, both set to cpu, leave every model on the configuration passed in.
TEST_F(SharedNemotronMultilingualModelsTest, OnlyTheBatchedJointSwitchCountsAndItIsReadOncePerPreload) {
  testsupport::ScopedVariable batched(Manager::kJointBatchedComputeUnits, "gpu");
  testsupport::ScopedVariable encoder(Manager::kEncoderComputeUnits, "cpu");
  testsupport::ScopedVariable fused(Manager::kDecoderJointComputeUnits, "cpu");
  const fs::path folder = writeFolder("switches", {{A::encoder, BundleForm::compiled}, {A::decoderJointArgmax, BundleForm::compiled}});
  platform::MLModelConfiguration base;
  base.computeUnits = platform::MLComputeUnits::cpuAndGPU;
  const auto record = Manager::preloadShared(folder, base);
  EXPECT_EQ(record.mlConfiguration, base);
  EXPECT_EQ(record.encoder->configuration(), base);
  EXPECT_EQ(record.decoderJointArgmax->configuration(), base);
  // The warning shows the value upper-cased as GPU. That value is not accepted, so it is ignored
  // and base stays unchanged.
  EXPECT_EQ(messagesAt(kWarning), std::vector<std::string>{"Unknown value for TESSELAUDIO_JOINT_BATCHED_CU: GPU; ignoring"});
  EXPECT_FALSE(loggedStartingWith("TESSELAUDIO_ENCODER_CU"));

  // Without a base configuration the default is CPU plus Neural Engine with low-precision GPU
  // accumulation. The batched variable is still in scope and is read again, so a second warning
  // appears: one read per preload.
  const auto fallback = Manager::preloadShared(folder).mlConfiguration;
  EXPECT_EQ(fallback.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(fallback.allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(messagesAt(kWarning).size(), 2u);
}

// One preload serves two recognisers. Models and tokenizer are the same objects in both. Encoder
// state, mel extractors, prediction output backings, step buffers, caches and decoder state are
// allocated separately for each recogniser.
TEST_F(SharedNemotronMultilingualModelsTest, InstallTakesTheRecordAndMakesPerStreamObjects) {
  MultilingualStandIn standIn;
  // A stateful encoder makes the record set encoderIsStateful. Each install then allocates its own
  // encoder state.
  standIn.stateful = true;
  const fs::path folder = writeFolder("install", {{A::encoder, BundleForm::compiled},
                                                  {A::decoder, BundleForm::compiled},
                                                  {A::joint, BundleForm::compiled},
                                                  {A::decoderJoint, BundleForm::compiled},
                                                  {A::jointNoEncProjBatched, BundleForm::compiled}},
                                      standIn);
  const auto record = Manager::preloadShared(folder);
  EXPECT_TRUE(record.encoderIsStateful);
  EXPECT_TRUE(logged("Encoder has MLState — per-stream state will be allocated on consumer init"));

  platform::MLModelConfiguration own;
  own.computeUnits = platform::MLComputeUnits::cpuOnly;
  // first is built with cpuOnly, yet after install its configuration equals the record's. So
  // loadFromShared replaces the configuration given to the constructor.
  Manager first(own);
  Manager second;
  // A language set before install survives it: the snapshot reports ja, and the prompt id becomes
  // 2.
  first.setLanguage("ja");
  first.loadFromShared(record);
  second.loadFromShared(record);
  const auto a = first.stateSnapshot();
  const auto b = second.stateSnapshot();

  EXPECT_EQ(first.mlConfiguration(), record.mlConfiguration);
  EXPECT_EQ(a.config, record.config);
  EXPECT_EQ(a.lastToken, kBlank);
  EXPECT_EQ(first.promptId(), 2);
  EXPECT_EQ(a.currentLanguageCode, "ja");
  // A recogniser installed from a record reports no model directory.
  EXPECT_FALSE(a.modelDirectory);
  // With bare decoder, joint and batched joint all present, K is 4 and no smart-spec message is
  // logged during install.
  EXPECT_EQ(a.jointNoEncProjBatchedK, 4);
  EXPECT_FALSE(loggedStartingWith("Smart-spec"));
  EXPECT_EQ(countLogged("Nemotron multilingual manager initialized from shared models (160ms chunks)."), 2u);
  // No warm-up on this path.
  EXPECT_EQ(predictions(record.encoder) + predictions(record.decoder) + predictions(record.joint), 0u);

  EXPECT_EQ(a.encoder, record.encoder);
  EXPECT_EQ(a.encoder, b.encoder);
  EXPECT_EQ(a.decoder, b.decoder);
  EXPECT_EQ(a.tokenizer, b.tokenizer);
  ASSERT_TRUE(a.encoderState && b.encoderState);
  EXPECT_NE(a.encoderState, b.encoderState);
  ASSERT_TRUE(a.melExtractor && b.melExtractor);
  EXPECT_NE(a.melExtractor->mel, b.melExtractor->mel);
  // Besides differing from the other recogniser, each one keeps its prefetch extractor apart from
  // its main extractor.
  EXPECT_NE(a.melExtractor->mel, a.prefetchMelExtractor->mel);
  ASSERT_TRUE(a.decoderPredictionOptions && b.decoderPredictionOptions);
  // Output backings differ between recognisers, so two predictions running at once write into
  // separate arrays.
  EXPECT_NE(a.decoderPredictionOptions->outputBackings.at("decoder_out"),
            b.decoderPredictionOptions->outputBackings.at("decoder_out"));
  EXPECT_NE(a.encoderPredictionOptions->outputBackings.at("encoded"),
            b.encoderPredictionOptions->outputBackings.at("encoded"));
  EXPECT_NE(a.tokenInputBuf, b.tokenInputBuf);
  EXPECT_NE(a.encoderStepBuf, b.encoderStepBuf);
  EXPECT_NE(a.cacheChannel, b.cacheChannel);
  EXPECT_NE(a.hState, b.hState);
}

// Installing a lean record over a rich one must clear everything the rich one set. That covers the
// bare decoder, joint, batched joint, encoder state and their prediction options, and K falls back
// to 8.
TEST_F(SharedNemotronMultilingualModelsTest, InstallingAgainReplacesEveryInstalledObject) {
  MultilingualStandIn stateful;
  stateful.stateful = true;
  const auto rich = Manager::preloadShared(writeFolder("rich", {{A::encoder, BundleForm::compiled},
                                                                {A::decoder, BundleForm::compiled},
                                                                {A::joint, BundleForm::compiled},
                                                                {A::jointNoEncProjBatched, BundleForm::compiled}},
                                                       stateful));
  const auto lean = Manager::preloadShared(
      writeFolder("lean", {{A::encoder, BundleForm::compiled}, {A::decoderJoint, BundleForm::compiled}}));
  Manager manager;
  manager.loadFromShared(rich);
  manager.loadFromShared(lean);
  const auto s = manager.stateSnapshot();
  EXPECT_EQ(s.encoder, lean.encoder);
  EXPECT_FALSE(s.decoder || s.joint || s.jointNoEncProjBatched || s.encoderState);
  EXPECT_EQ(s.jointNoEncProjBatchedK, 8);
  EXPECT_FALSE(s.decoderPredictionOptions || s.jointNoEncProjBatchedPredictionOptions);
}

// A greedy decode of `levels` (one mel level per chunk) by hand, with one recogniser's own state,
// prediction options and step inputs on the shared models. Returns the tokens.
std::vector<std::int64_t> decodeWith(Manager& manager, const std::vector<float>& levels) {
  // One snapshot is taken up front. Cache length, h, c and the last token are carried in locals
  // from chunk to chunk.
  const auto s = manager.stateSnapshot();
  const auto& config = s.config;
  ArrayPtr cacheLen = s.cacheLen, h = s.hState, c = s.cState;
  std::int32_t last = s.lastToken;
  std::vector<std::int64_t> tokens;
  for (const float level : levels) {
    // Each chunk is a mel of shape 1 × melFeatures × totalMelFrames, filled entirely with that
    // chunk's level. The level selects the encoder's scripted output in standIn.levels.
    auto mel = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, config.melFeatures, config.totalMelFrames},
                                              platform::MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < mel->count(); ++i) mel->set(i, level);
    auto scalar = [](std::int64_t value) {
      auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, platform::MLMultiArrayDataType::int32);
      array->set(0, value);
      return array;
    };
    const auto encoded = s.encoder->prediction(
        platform::MLDictionaryFeatureProvider(std::map<std::string, ArrayPtr>{
            {"mel", mel}, {"mel_length", scalar(config.totalMelFrames)}, {"cache_len", cacheLen},
            {"prompt_id", scalar(s.currentPromptId)}}),
        *s.encoderState, *s.encoderPredictionOptions);
    const auto frames = encoded->featureValue("encoded")->multiArrayValue();
    // The encoder writes into the recogniser's preallocated "encoded" backing, so the returned
    // array is that same object.
    EXPECT_EQ(frames, s.encoderPredictionOptions->outputBackings.at("encoded"));
    // cache_len_out becomes the cache_len input of the next chunk.
    cacheLen = encoded->featureValue("cache_len_out")->multiArrayValue();
    const std::int64_t count = frames->shape()[2];
    for (std::int64_t t = 0; t < count; ++t) {
      // Copies frame t, all encoderDim values, into the step buffer that the joint reads.
      for (std::int64_t d = 0; d < config.encoderDim; ++d) s.encoderStepBuf->set(d, (*frames)[{0, d, t}]);
      // Emits at most three symbols per encoder frame; a blank ends the frame early.
      for (int symbol = 0; symbol < 3; ++symbol) {
        s.tokenInputBuf->set(0, last);
        const auto step = s.decoder->prediction(
            platform::MLDictionaryFeatureProvider(std::map<std::string, ArrayPtr>{
                {"token", s.tokenInputBuf}, {"token_length", s.tokenLenBuf}, {"h_in", h}, {"c_in", c}}),
            *s.decoderPredictionOptions);
        const auto joint = s.joint->prediction(
            platform::MLDictionaryFeatureProvider(std::map<std::string, ArrayPtr>{
                {"encoder", s.encoderStepBuf}, {"decoder", step->featureValue("decoder_out")->multiArrayValue()}}),
            *s.jointPredictionOptions);
        const auto logits = joint->featureValue("logits")->multiArrayValue();
        std::int64_t best = 0;
        // Argmax with strict > keeps the lowest index on ties, e.g. logits {2, 5, 5} give 1.
        for (std::int64_t k = 1; k < logits->count(); ++k) {
          if ((*logits)[k].doubleValue() > (*logits)[best].doubleValue()) best = k;
        }
        // On blank, last, h and c stay as they were, so the next frame starts from the last
        // emitted token and its state.
        if (best == config.blankIdx) break;
        tokens.push_back(best);
        last = static_cast<std::int32_t>(best);
        // Decoder state advances only after a non-blank emission.
        h = step->featureValue("h_out")->multiArrayValue();
        c = step->featureValue("c_out")->multiArrayValue();
      }
    }
  }
  return tokens;
}

// Two recognisers on one record decode in two threads. Each must yield exactly the tokens it gets
// when decoding alone, so no per-stream data is shared through the record.
TEST_F(SharedNemotronMultilingualModelsTest, RecognisersOnOneRecordDecodeConcurrentlyAsAlone) {
  MultilingualStandIn standIn;
  standIn.stateful = true;
  standIn.levels = {{0.5f, {0, 1}}, {5, {4, -1}}};
  const auto record = Manager::preloadShared(writeFolder("concurrent", kBarePair, standIn));
  std::vector<float> first, second;
  // 40 chunks per sequence. first is at level 10 on every third chunk and 1 otherwise. second
  // alternates 0 and 10.
  for (int i = 0; i < 40; ++i) {
    first.push_back(i % 3 == 0 ? 10.0f : 1.0f);
    second.push_back(i % 2 == 0 ? 0.0f : 10.0f);
  }
  const auto alone = [&](const std::vector<float>& levels) {
    Manager manager;
    manager.loadFromShared(record);
    return decodeWith(manager, levels);
  };
  const auto firstAlone = alone(first);
  const auto secondAlone = alone(second);
  // Guards against a trivial pass in which the decodes are empty or identical, since then any
  // mixing between threads would go unnoticed.
  ASSERT_FALSE(firstAlone.empty());
  ASSERT_NE(firstAlone, secondAlone);

  Manager a, b;
  a.loadFromShared(record);
  b.loadFromShared(record);
  std::vector<std::int64_t> firstTogether, secondTogether;
  std::thread one([&] { firstTogether = decodeWith(a, first); });
  std::thread two([&] { secondTogether = decodeWith(b, second); });
  one.join();
  two.join();
  EXPECT_EQ(firstTogether, firstAlone);
  EXPECT_EQ(secondTogether, secondAlone);
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
