// The multilingual streaming recogniser on networks that return one output out of contract: batch
// 0, one frame or width fewer, another element type, one rank fewer. Each run ends, cleanly.

#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/speech/EngineOutputsFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MultilingualModelBuilder.h"
#include "tests/support/PerturbedEngine.h"

namespace tesselaudio {
namespace {

using testsupport::BundleForm;
using testsupport::MultilingualAsset;
using testsupport::MultilingualStandIn;
using A = MultilingualAsset;

// Two chunks of tone: the second decodes behind a prefetched encoder call.
constexpr std::size_t kSamples = 2 * 2560;

std::string bundle(A asset) { return testsupport::multilingualStem(asset) + ".mlmodelc"; }

struct Layout {
  const char* name;
  std::map<A, BundleForm> assets;
  bool projection = false;
  std::vector<testsupport::PerturbedEngine::ReadOutput> outputs;
};

// How the recogniser gets its models: its own load of the folder, which warms every model up, or
// a set preloaded for several recognisers, which predicts nothing before the first chunk.
enum class Load { folder, shared };

testsupport::PerturbedEngine engine(const Layout& layout, Load load = Load::folder) {
  MultilingualStandIn standIn;
  // Every chunk emits on both frames, so that every decode model is asked.
  standIn.levels = {{-1e30f, {3, 4}}};
  standIn.encoderProj = layout.projection;
  auto write = [standIn, assets = layout.assets](const std::filesystem::path& models) {
    testsupport::writeMultilingualModelFolder(models, standIn, assets);
  };
  auto run = [load](const std::filesystem::path& models, std::stop_token stop) {
    StreamingNemotronMultilingualAsrManager recogniser;
    if (load == Load::folder) {
      recogniser.loadModels(models, stop);
    } else {
      recogniser.loadFromShared(StreamingNemotronMultilingualAsrManager::preloadShared(models));
    }
    const std::string partial = recogniser.process(testsupport::sine(440, 16000, kSamples, 0.3f), stop);
    return partial + " | " + recogniser.finish(stop);
  };
  const std::string name = std::string("multilingual ") + layout.name + (load == Load::shared ? " shared" : "");
  return {name, "ASRError", write, layout.outputs, run};
}

using MultilingualOutputPerturbationTest = EngineOutputsFixture;

// One recogniser per decode route, with the outputs each reads.
std::vector<Layout> layouts() {
  const auto compiled = BundleForm::compiled;
  const auto scores = testsupport::OutputValues::scores;
  const auto ids = testsupport::OutputValues::ids;
  return {
      {"bare pair",
       {{A::encoder, compiled}, {A::decoder, compiled}, {A::joint, compiled}},
       false,
       // Every frame the encoder gives is decoded.
       {{bundle(A::encoder), "encoded", false, testsupport::OutputValues::plain, true},
        {bundle(A::decoder), "decoder_out"},
        {bundle(A::joint), "logits", false, scores}}},
      {"fused",
       {{A::encoder, compiled}, {A::decoderJoint, compiled}},
       false,
       {{bundle(A::decoderJoint), "logits", false, scores}}},
      {"argmax",
       {{A::encoder, compiled}, {A::decoderJointArgmax, compiled}},
       false,
       {{bundle(A::decoderJointArgmax), "token_id", false, ids}}},
      {"projected",
       {{A::encoder, compiled}, {A::decoderJointNoEncProj, compiled}},
       true,
       {{bundle(A::encoder), "encoder_proj"},
        {bundle(A::decoderJointNoEncProj), "logits", false, scores}}},
      // The bare joint makes the set one a shared preload takes too.
      {"speculative",
       {{A::encoder, compiled},
        {A::decoder, compiled},
        {A::joint, compiled},
        {A::decoderJointNoEncProj, compiled},
        {A::jointNoEncProjBatched, compiled}},
       true,
       // Without the projection the bare pair decodes.
       {{bundle(A::encoder), "encoder_proj", false, testsupport::OutputValues::plain, false, true},
        {bundle(A::decoder), "decoder_out"},
        // Each of the K rows holds the tokens and the blank after them.
        {bundle(A::jointNoEncProjBatched), "logits", false, scores, false, false, std::nullopt,
         MultilingualStandIn{}.vocabSize + 1}}},
  };
}

TEST_F(MultilingualOutputPerturbationTest, EveryReadOutputOutOfContractEndsTheRunCleanly) {
  for (const Layout& layout : layouts()) expectCleanRuns({engine(layout)});
}

TEST_F(MultilingualOutputPerturbationTest, ReadsHoldTheirContract) {
  for (const Layout& layout : layouts()) expectReadsHold({engine(layout)});
}

TEST_F(MultilingualOutputPerturbationTest, LayoutsOfARealExportReadAsTheContract) {
  const std::vector<testsupport::LayoutRefusal> refusals = {
      {"encoded", {"as float16"}, "the decode paths take float32 frames"},
      {"decoder_out", {"as float16"}, "the decoder's state is read as float32 only"}};
  for (const Layout& layout : layouts()) expectLayoutsRead(engine(layout), refusals);
}

TEST_F(MultilingualOutputPerturbationTest, LayoutsOfARealExportOpenEveryInput) {
  for (const Layout& layout : layouts()) {
    // The stand-in's batched joint fixes its K within the network, which an open input leaves to
    // the recogniser.
    const bool batched = layout.assets.contains(A::jointNoEncProjBatched);
    expectOpenInputsSized(engine(layout), batched ? std::optional<std::string>("K fixed within the network")
                                                  : std::nullopt);
  }
}

// The id of every decode route, picked from logits or given by the argmax step. A blank decodes
// as nothing; on the speculative route's drain it ends the frame after the batched joint's pick.
TEST_F(MultilingualOutputPerturbationTest, ReadsHoldTheTokenIdRange) {
  const auto compiled = BundleForm::compiled;
  const auto scores = testsupport::OutputValues::scores;
  const std::int64_t ids = MultilingualStandIn().vocabSize + 1;
  std::map<std::string, Layout> routes;
  for (const Layout& layout : layouts()) routes.emplace(layout.name, layout);
  routes.emplace("speculative argmax", Layout{"speculative argmax",
                                              {{A::encoder, compiled},
                                               {A::decoder, compiled},
                                               {A::decoderJointArgmax, compiled},
                                               {A::jointNoEncProjBatched, compiled}},
                                              true,
                                              {}});
  struct Case {
    const char* route;
    testsupport::IdRead read;
  };
  const Case cases[] = {
      {"bare pair", {bundle(A::joint), "logits", ids, " | ", scores}},
      {"fused", {bundle(A::decoderJoint), "logits", ids, " | ", scores}},
      {"argmax", {bundle(A::decoderJointArgmax), "token_id", ids, " | "}},
      {"projected", {bundle(A::decoderJointNoEncProj), "logits", ids, " | ", scores}},
      {"speculative", {bundle(A::jointNoEncProjBatched), "logits", ids, " | ", scores}},
      {"speculative argmax",
       {bundle(A::decoderJointArgmax), "token_id", ids, " | morning こんにちは morning こんにちは"}},
  };
  for (const Case& c : cases) expectIdsHold(engine(routes.at(c.route)), {c.read});
}

// A loop in the folder's models holds its warm-up; in a shared set, the chunk's own predictions.
TEST_F(MultilingualOutputPerturbationTest, LoopingNetworkStopsTheLoadAndTheDecode) {
  for (const Layout& layout : layouts()) {
    for (const Load load : {Load::folder, Load::shared}) expectStops(engine(layout, load), layout.outputs);
  }
}

// The encoder loops on the second chunk's caches (cache_len 2) alone, which the prefetch encodes
// while the first chunk decodes.
TEST_F(MultilingualOutputPerturbationTest, LoopingNetworkStopsTheNextChunkPrefetch) {
  const auto secondChunk = [](const std::filesystem::path& models) {
    testsupport::loopOutputOn(models / bundle(A::encoder), "encoded", "cache_len", 2);
  };
  for (const Load load : {Load::folder, Load::shared}) {
    const auto recogniser = engine(layouts().front(), load);
    SCOPED_TRACE(recogniser.name);
    EXPECT_EQ(testsupport::stopInFlight(recogniser, "encoded on the second chunk", secondChunk, folder_.path()),
              std::nullopt);
  }
}

// A stream whose live decode goes blank once it has run a while (cache_len 5), so that a loud span
// is rescued from fresh caches, with the forced prefix on for English. The bare decoder serves the
// prefix alone (the fused step decodes) and loops on the English tag (10), which only the rescue's
// seeding gives it.
testsupport::PerturbedEngine forcedPrefixRescue() {
  MultilingualStandIn standIn;
  standIn.levels = {{-14, {0, 1}}};
  standIn.blankFromCacheLen = 5;
  auto write = [standIn](const std::filesystem::path& models) {
    testsupport::writeMultilingualModelFolder(
        models, standIn, {{A::encoder, BundleForm::compiled}, {A::decoderJoint, BundleForm::compiled},
                          {A::decoder, BundleForm::compiled}});
    std::ofstream(models / "tokenizer.json", std::ios::binary)
        << R"({"0": "▁hello", "1": "▁world", "2": "▁good", "3": "▁morning", "4": "▁こんにちは", "5": "▁世界",)"
           R"( "6": "▁one", "7": "▁two", "8": ",", "9": "▁", "10": "<en>", "11": "<ja>", "12": "<blank>"})";
  };
  auto run = [](const std::filesystem::path& models, std::stop_token stop) {
    StreamingNemotronMultilingualAsrManager recogniser;
    recogniser.loadModels(models, stop);
    // Set without seeding: the first seeding is the rescue's.
    recogniser.updateState([](StreamingNemotronMultilingualAsrManager::State& s) {
      s.useForcedPrefix = true;
      s.currentLanguageCode = "en";
    });
    // Four quiet chunks, two loud ones, then quiet: the span closes in the seventh chunk.
    std::vector<float> audio;
    for (int chunk = 0; chunk < 9; ++chunk) {
      const float rms = chunk == 4 || chunk == 5 ? 0.2f : 0.0f;
      const auto samples = testsupport::sine(500, 16000, kSamples / 2, rms * std::sqrt(2.0f));
      audio.insert(audio.end(), samples.begin(), samples.end());
    }
    return recogniser.process(audio, stop) + " | " + recogniser.finish(stop);
  };
  return {"multilingual forced prefix", "ASRError", write, {}, run};
}

TEST_F(MultilingualOutputPerturbationTest, LoopingNetworkStopsTheForcedPrefixOfARescue) {
  const auto englishTag = [](const std::filesystem::path& models) {
    testsupport::loopOutputOn(models / bundle(A::decoder), "h_out", "token", 10);
  };
  EXPECT_EQ(testsupport::stopInFlight(forcedPrefixRescue(), "h_out on the English tag", englishTag, folder_.path()),
            std::nullopt);
}

}  // namespace
}  // namespace tesselaudio
