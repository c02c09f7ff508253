// The Canary recogniser over one 15 s window (240,000 samples) with the stand-in canaryModels: a
// decoder of 128 positions whose constant script never chooses the end token, so greedy decoding
// runs all 118 steps after the ten-token prompt (the host is noted by VadBench.cpp).
//
// BM_CanaryWindow: transcribe(): the input copies, preprocessor and encoder, the turn of 188 × 1024
//   encoder values to frame-major order and the masks, then per step one decoder and one
//   projection prediction, the read of one decoder row and the arg-max, and finally the text.
// BM_CanaryWindow_Baseline: the same 2 + 2 × 118 predictions on inputs filled before the timed
//   loop, so the difference is what the recogniser adds around the canaryModels.
// Items are samples, so items per second ÷ 16,000 is the real-time factor.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Canary/CanaryManager.h"
#include "speech/ASR/Canary/CanaryModels.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CanaryModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

constexpr std::int64_t kCanarySamples = 240000;
constexpr std::int64_t kLength = 128;
constexpr int kSteps = 118;

const std::shared_ptr<const CanaryModels>& canaryModels() {
  static testsupport::TemporaryFolder folder;
  static const std::shared_ptr<const CanaryModels> loaded = [] {
    testsupport::CanaryStandIns options;
    options.decoderLength = kLength;
    std::vector<int> script;
    for (int i = 0; i < kSteps; ++i) script.push_back(5 + i);
    options.script = script;
    testsupport::writeCanaryFolder(folder.path(), options);
    return std::make_shared<const CanaryModels>(CanaryModels::load(folder.path(), CanaryPrecision::fp16));
  }();
  return loaded;
}

std::shared_ptr<MLMultiArray> floats(std::vector<std::int64_t> shape) {
  return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

std::shared_ptr<MLMultiArray> int32s(std::vector<std::int64_t> shape, std::int32_t value) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(array->dataPointer())[0] = value;
  return array;
}

void BM_CanaryWindow(benchmark::State& state) {
  CanaryManager recogniser(canaryModels());
  const std::vector<float> samples = testsupport::sine(220, 16000, kCanarySamples, 0.3f);
  for (auto _ : state) {
    auto text = recogniser.transcribe(samples);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kCanarySamples);
}

void BM_CanaryWindow_Baseline(benchmark::State& state) {
  const auto& set = *canaryModels();
  const platform::MLDictionaryFeatureProvider preprocessorInputs(
      Arrays{{"audio_signal", floats({1, kCanarySamples})}, {"audio_length", int32s({1}, kCanarySamples)}});
  const platform::MLDictionaryFeatureProvider encoderInputs(
      Arrays{{"features", floats({1, 128, 16})}, {"features_length", int32s({1}, kCanarySamples)}});
  const platform::MLDictionaryFeatureProvider decoderInputs(Arrays{{"input_ids", int32s({1, kLength}, 16053)},
                                                                   {"decoder_mask", floats({1, kLength})},
                                                                   {"encoder_embeddings", floats({1, 188, 1024})},
                                                                   {"encoder_mask", floats({1, 188})}});
  const platform::MLDictionaryFeatureProvider projectionInputs(Arrays{{"hidden", floats({1, 1024})}});
  for (auto _ : state) {
    auto features = set.preprocessor->prediction(preprocessorInputs);
    auto encoded = set.encoder->prediction(encoderInputs);
    benchmark::DoNotOptimize(features);
    benchmark::DoNotOptimize(encoded);
    for (int step = 0; step < kSteps; ++step) {
      auto decoded = set.decoder->prediction(decoderInputs);
      auto logits = set.projection->prediction(projectionInputs);
      benchmark::DoNotOptimize(decoded);
      benchmark::DoNotOptimize(logits);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCanarySamples);
}

BENCHMARK(BM_CanaryWindow)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_CanaryWindow_Baseline)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);

}  // namespace
}  // namespace tesselaudio
