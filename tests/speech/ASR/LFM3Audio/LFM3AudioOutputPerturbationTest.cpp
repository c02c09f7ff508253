// The LFM3 audio recogniser (its audio encoder, backbone stages and head) on networks that return
// one output out of contract: batch 0, one row or width fewer, another element type, one rank
// fewer. Each run, offline and live, ends cleanly.

#include <map>
#include <string>
#include <vector>

#include "speech/ASR/LFM3Audio/LFM3AudioConfig.h"
#include "speech/ASR/LFM3Audio/LFM3AudioManager.h"
#include "speech/ASR/LFM3Audio/LFM3AudioModels.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTokenizer.h"
#include "tests/speech/EngineOutputsFixture.h"
#include "tests/support/Lfm3PackBuilder.h"
#include "tests/support/PerturbedEngine.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kEndOfChunk = 125014;
constexpr std::int32_t kStop = 124900;

// The chain pack: the prompt's last id leads to "hello", then the stop; every audio row points at
// the end of a live chunk, so that a live chunk decodes too.
void writePack(const fs::path& models) {
  testsupport::Lfm3PackBuilder pack(models);
  LFM3AudioTokenizer tokenizer(pack.writeTokenizer());
  const std::int32_t hello = tokenizer.vocab().at("hello");
  const auto suffix = tokenizer.encode(LFM3AudioConfig::asrPrompt(std::nullopt).suffix);
  pack.writeFullVocabularyPack({{suffix.back(), hello}, {hello, kStop}, {kEndOfChunk, kStop}},
                               testsupport::Lfm3PackBuilder::rowPointingAt(kEndOfChunk));
}

testsupport::PerturbedEngine lfm3() {
  // The recogniser takes no stop: its operations are short.
  auto run = [](const fs::path& models, std::stop_token) {
    LFM3AudioManager recogniser(LFM3AudioModels::load(models));
    const std::string text = recogniser.transcribe(std::vector<float>(16000, 0.01f)).text;
    recogniser.startLiveTranscription();
    recogniser.appendLiveAudio(std::vector<float>(400 + 95 * 160, 0.01f));
    return text + " | " + recogniser.finishLiveTranscription();
  };
  const std::string encoder = "coreml/AudioEncoder-fp16.mlmodelc";
  const std::string head = "coreml/LFM3-Head-int8b32.mlmodelc";
  std::vector<testsupport::PerturbedEngine::ReadOutput> outputs{
      {encoder, "emb"}, {encoder, "conv_out"}, {encoder, "k_out"}, {encoder, "v_out"},
      {head, "topk_v", false, testsupport::OutputValues::scores},
      {head, "topk_i", false, testsupport::OutputValues::ids}};
  for (const auto& stage : testsupport::Lfm3PackBuilder::stageNames())
    outputs.push_back({"coreml/" + stage + ".mlmodelc", "h"});
  // Every output is written into an array made from its declared shape.
  return {"LFM3 audio", "LFM3AudioError", writePack, outputs, run, true};
}

using LFM3AudioOutputPerturbationTest = EngineOutputsFixture;

TEST_F(LFM3AudioOutputPerturbationTest, EveryReadOutputOutOfContractEndsTheRunCleanly) {
  expectCleanRuns({lfm3()});
}

TEST_F(LFM3AudioOutputPerturbationTest, ReadsHoldTheirContract) { expectReadsHold({lfm3()}); }

TEST_F(LFM3AudioOutputPerturbationTest, LayoutsOfARealExportReadAsTheContract) {
  using testsupport::kAxisOfOneLayouts;
  using testsupport::kUnfixedLayouts;
  // Every output is written into a backing made from its declared shape.
  const std::string backing = "written into a backing of its declared fixed shape";
  const std::string fedBack = "fed back as the next call's input, whose shape the network fixes";
  std::vector<testsupport::LayoutRefusal> refusals = {{"emb", kUnfixedLayouts, backing},
                             {"topk_v", kUnfixedLayouts, backing},
                             {"topk_i", kUnfixedLayouts, backing},
                             {"conv_out", kUnfixedLayouts, backing},
                             {"conv_out", kAxisOfOneLayouts, fedBack},
                             {"k_out", kUnfixedLayouts, backing},
                             {"k_out", kAxisOfOneLayouts, fedBack},
                             {"v_out", kUnfixedLayouts, backing},
                             {"v_out", kAxisOfOneLayouts, fedBack},
                             {"h", {"leading 1 dropped", "dynamic shape", "undeclared shape"},
                              "the stages chain through backings that must hold [q, hidden] for every call"}};
  // A stage's "h" but the last's is the next stage's "x".
  const auto stages = testsupport::Lfm3PackBuilder::stageNames();
  for (std::size_t stage = 0; stage + 1 < stages.size(); ++stage) {
    refusals.push_back({"h", {"leading axis of 1", "trailing axis of 1"},
                        "passed on as the next stage's \"x\", whose shape the network fixes",
                        "coreml/" + stages[stage] + ".mlmodelc"});
  }
  expectLayoutsRead(lfm3(), refusals);
}

TEST_F(LFM3AudioOutputPerturbationTest, LayoutsOfARealExportOpenEveryInput) {
  expectOpenInputsSized(lfm3(), "its stages are stateful networks, whose states the runtime takes of fixed size only");
}

// An index names a place in its own chunk: one at the chunk's size is no other chunk's first id.
TEST_F(LFM3AudioOutputPerturbationTest, ReadsHoldTheTokenIdRange) {
  expectIdsHold(lfm3(), {{"coreml/LFM3-Head-int8b32.mlmodelc", "topk_i", testsupport::Lfm3PackBuilder::kChunkSize, std::nullopt}});
}

}  // namespace
}  // namespace tesselaudio
