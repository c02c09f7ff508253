// LocalVQE streaming over a minute of 16 kHz audio with the delay-line stand-in (256 samples per
// call).
//
// BM_LocalVqeStream16ms: the minute fed to a 256-sample stream in 256-sample blocks: 3,750
//   enhance() calls, each copying the block into the input arrays, one prediction, the state
//   handed on and the output read back.
// BM_LocalVqeStream16ms_Baseline: the same 3,750 predictions, each block of the same minute copied
//   into the model's inputs, so the difference is what the stream adds around the model. Reading the
//   minute (7.7 MB of samples, more than the caches hold) is every caller's cost: inputs filled once
//   and read from the first-level cache left it to the stream alone.
// Items are samples; the counter RTF is processing time over audio time. The host is noted by the
// detector benchmark in the same binary.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Enhancement/LocalVQE/LocalVqeManager.h"
#include "tests/support/LocalVqeModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

constexpr std::size_t kBlock = 256;
constexpr std::size_t kMinute = 60 * 16000;
constexpr std::size_t kCalls = kMinute / kBlock;

std::shared_ptr<platform::MLModel> standIn() {
  static testsupport::TemporaryFolder folder;
  static const auto model = testsupport::loadLocalVqeStandIn(folder.path());
  return model;
}

void reportMinutes(benchmark::State& state) {
  const auto samples = static_cast<std::int64_t>(state.iterations() * kMinute);
  state.SetItemsProcessed(samples);
  state.counters["RTF"] = benchmark::Counter(static_cast<double>(samples) / 16000.0,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LocalVqeStream16ms(benchmark::State& state) {
  const LocalVqeManager manager(LocalVqeConfig{LocalVqeVariant::v12, LocalVqeChunk::realtime16ms}, standIn());
  std::vector<float> mic(kMinute), ref(kMinute);
  for (std::size_t i = 0; i < kMinute; ++i) {
    mic[i] = static_cast<float>(i % 1000) / 1000;
    ref[i] = static_cast<float>(i % 777) / 777;
  }
  const auto stream = manager.makeStream();
  for (auto _ : state) {
    for (std::size_t at = 0; at < kMinute; at += kBlock) {
      auto out = stream->enhance({mic.data() + at, kBlock}, {ref.data() + at, kBlock});
      benchmark::DoNotOptimize(out.data());
    }
    state.PauseTiming();
    stream->reset();
    state.ResumeTiming();
  }
  reportMinutes(state);
}
BENCHMARK(BM_LocalVqeStream16ms)->Unit(benchmark::kMillisecond);

void BM_LocalVqeStream16ms_Baseline(benchmark::State& state) {
  using platform::MLMultiArray;
  using platform::MLMultiArrayDataType;
  const auto model = standIn();
  const std::vector<std::int64_t> row = {1, static_cast<std::int64_t>(kBlock)};
  auto mic = std::make_shared<MLMultiArray>(row, MLMultiArrayDataType::float32);
  auto ref = std::make_shared<MLMultiArray>(row, MLMultiArrayDataType::float32);
  auto tail = std::make_shared<MLMultiArray>(row, MLMultiArrayDataType::float32);
  std::vector<float> micMinute(kMinute), refMinute(kMinute);
  for (std::size_t i = 0; i < kMinute; ++i) {
    micMinute[i] = static_cast<float>(i % 1000) / 1000;
    refMinute[i] = static_cast<float>(i % 777) / 777;
  }
  const platform::MLDictionaryFeatureProvider inputs({{"mic", mic}, {"ref", ref}, {"in_tail", tail}});
  for (auto _ : state) {
    for (std::size_t k = 0; k < kCalls; ++k) {
      std::memcpy(mic->dataPointer(), micMinute.data() + k * kBlock, kBlock * sizeof(float));
      std::memcpy(ref->dataPointer(), refMinute.data() + k * kBlock, kBlock * sizeof(float));
      auto outputs = model->prediction(inputs);
      benchmark::DoNotOptimize(outputs.get());
    }
  }
  reportMinutes(state);
}
BENCHMARK(BM_LocalVqeStream16ms_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesselaudio
