// The LFM3 audio language model on the scripted-chain stand-in pack (2 stages and the head).
//
// BM_Lfm3DecodeStep: one single-token feed: the embedding row, rotary tables, masks, write
//   position and one-hot written in place, the 2 stage predictions with their states on the
//   512-slot decode function, the head and the greedy pick. The context is refilled outside the
//   timing before it outgrows that function.
// BM_Lfm3DecodeStep_Baseline: the same 3 predictions alone, on prefilled inputs with output
//   backings, as the runtime runs them. The hidden rows are a token's embedding row, as in a step:
//   zeros would hand the head's top-K sort nothing but ties.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"

#include "platform/ml/Float16.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLPredictionOptions.h"
#include "platform/ml/MLState.h"
#include "platform/sys/MappedFile.h"
#include "speech/ASR/LFM3Audio/LFM3AudioArrays.h"
#include "speech/ASR/LFM3Audio/LFM3AudioCoreMLBackbone.h"
#include "speech/ASR/LFM3Audio/LFM3AudioInputs.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTables.h"
#include "tests/support/Lfm3PackBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using testsupport::Lfm3PackBuilder;

constexpr int kVocab = 4096;
constexpr int kPromptRows = 150;
constexpr int kLastSlot = 500;

std::int32_t next(std::int32_t token) { return (token * 7 + 3) % kVocab; }

// The stand-in pack written once per benchmark.
struct Pack {
  Pack() {
    builder.writeStages();
    head = std::make_shared<platform::MLModel>(builder.writeHead(kVocab));
    const auto file = LFM3AudioTables::mapped(builder.writeEmbedding(kVocab, next),
                                              std::int64_t{kVocab} * Lfm3PackBuilder::kHidden * 2);
    embedding = {kVocab, Lfm3PackBuilder::kHidden, std::shared_ptr<const std::byte>(file, file->data())};
    config = LFM3AudioPackConfig::load(builder.writeConfig({}));
  }

  std::shared_ptr<platform::MLModel> stage(int index, const std::string& function) const {
    platform::MLModelConfiguration configuration;
    configuration.functionName = function;
    return std::make_shared<platform::MLModel>(builder.stageBundle(index), configuration);
  }

  std::map<std::string, LFM3AudioStageModel> stageModels() const {
    std::map<std::string, LFM3AudioStageModel> models;
    for (int index = 0; index < 2; ++index)
      for (const auto& f : Lfm3PackBuilder::stageFunctions())
        models[std::to_string(index) + ":" + f.name] = LFM3AudioStageModel::loaded(stage(index, f.name));
    return models;
  }

  testsupport::TemporaryFolder folder;
  Lfm3PackBuilder builder{folder.path()};
  std::shared_ptr<platform::MLModel> head;
  LFM3AudioEmbeddingTable embedding;
  LFM3AudioPackConfig config;
};

std::int32_t feedPrompt(LFM3AudioCoreMLBackbone& backbone) {
  backbone.reset();
  return backbone.feed(LFM3AudioRows::tokens(std::vector<std::int32_t>(kPromptRows, 17)), LFM3AudioWant::token({})).token;
}

void BM_Lfm3DecodeStep(benchmark::State& state) {
  const Pack pack;
  LFM3AudioCoreMLBackbone backbone(pack.config, pack.embedding, pack.stageModels(), pack.head);
  std::int32_t token = feedPrompt(backbone);
  for (auto _ : state) {
    if (backbone.slot() >= kLastSlot) {
      state.PauseTiming();
      token = feedPrompt(backbone);
      state.ResumeTiming();
    }
    token = backbone.feed(LFM3AudioRows::tokens({token}), LFM3AudioWant::token({})).token;
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Lfm3DecodeStep_Baseline(benchmark::State& state) {
  const Pack pack;
  struct Model {
    std::shared_ptr<platform::MLModel> model;
    LFM3AudioArrays::Table outputs;
    std::unique_ptr<LFM3AudioInputs> inputs;
    platform::MLPredictionOptions options;
  };
  const std::vector<float> row = Lfm3PackBuilder::rowPointingAt(next(17));
  auto prepare = [&row](std::shared_ptr<platform::MLModel> model, const std::string& hidden) {
    Model m{std::move(model), {}, nullptr, {}};
    const LFM3AudioArrays::Table arrays = LFM3AudioArrays::zeroInputs(m.model->modelDescription());
    platform::convertFloatToFloat16(row.data(), static_cast<std::uint16_t*>(LFM3AudioArrays::require(arrays, hidden)->dataPointer()),
                                    row.size());
    m.inputs = std::make_unique<LFM3AudioInputs>(arrays);
    m.outputs = LFM3AudioArrays::outputBackings(m.model->modelDescription());
    m.options.outputBackings = {m.outputs.begin(), m.outputs.end()};
    return m;
  };
  Model first = prepare(pack.stage(0, "d512"), "x");
  Model second = prepare(pack.stage(1, "d512"), "x");
  Model head = prepare(pack.head, "h");
  const auto firstState = first.model->makeState();
  const auto secondState = second.model->makeState();
  for (auto _ : state) {
    first.model->prediction(*first.inputs, *firstState, first.options);
    second.model->prediction(*second.inputs, *secondState, second.options);
    head.model->prediction(*head.inputs, head.options);
    benchmark::DoNotOptimize(head.outputs.begin()->second->dataPointer());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Lfm3DecodeStep)->Unit(benchmark::kMicrosecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_Lfm3DecodeStep_Baseline)->Unit(benchmark::kMicrosecond)->MinTime(benchtimes::kPairMinTime);

}  // namespace
}  // namespace tesselaudio
