// The decision model's scoring of a full call: 32 options of 96 bytes against a 224-byte context.
//
// BM_CuaScore: score() with the stand-in model: encoding, three input arrays, one prediction, the
//   output reads and checks, and the softmax over the logits.
// BM_CuaScore_Baseline: one prediction of the stand-in on inputs filled once, so the difference is
//   what the manager adds around the model.
// Items are calls. The host is noted by the detector benchmark in the same binary.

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
#include "speech/Decision/CuaS1Forms/CuaS1FormsManager.h"
#include "tests/support/CuaS1FormsModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

std::shared_ptr<platform::MLModel> standIn() {
  static testsupport::TemporaryFolder folder;
  static const auto model = testsupport::loadCuaS1FormsStandIn(folder.path());
  return model;
}

// 32 different options of 96 bytes each.
std::vector<std::string> fullOptions() {
  std::vector<std::string> options;
  for (int i = 0; i < 32; ++i) options.emplace_back(96, static_cast<char>('A' + i));
  return options;
}

void BM_CuaScore(benchmark::State& state) {
  CuaS1FormsManager manager(standIn());
  const std::string context(224, 'c');
  const auto options = fullOptions();
  for (auto _ : state) {
    auto result = manager.score(context, options);
    benchmark::DoNotOptimize(result.selectedIndex);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CuaScore)->Unit(benchmark::kMicrosecond)->MinTime(benchtimes::kPairMinTime);

void BM_CuaScore_Baseline(benchmark::State& state) {
  using platform::MLMultiArray;
  using platform::MLMultiArrayDataType;
  const auto model = standIn();
  auto context = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 224}, MLMultiArrayDataType::int32);
  auto options = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 32, 96}, MLMultiArrayDataType::int32);
  auto mask = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 32}, MLMultiArrayDataType::int32);
  for (std::int64_t i = 0; i < context->count(); ++i) static_cast<std::int32_t*>(context->dataPointer())[i] = 100;
  for (std::int64_t i = 0; i < options->count(); ++i) {
    static_cast<std::int32_t*>(options->dataPointer())[i] = 66 + static_cast<std::int32_t>(i / 96);
  }
  for (std::int64_t i = 0; i < mask->count(); ++i) static_cast<std::int32_t*>(mask->dataPointer())[i] = 1;
  const platform::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"context_ids", context}, {"option_ids", options}, {"option_mask", mask}});
  for (auto _ : state) {
    auto outputs = model->prediction(inputs);
    benchmark::DoNotOptimize(outputs.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CuaScore_Baseline)->Unit(benchmark::kMicrosecond)->MinTime(benchtimes::kPairMinTime);

}  // namespace
}  // namespace tesselaudio
