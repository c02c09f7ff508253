// Streaming recognition costs:
//   BM_ArgmaxPerFrame   LogitsArgmax::argmaxPerFrame over float32 logits [1, 500, 5000] (the time
//                       reported); counter "ratio" is its time over the checked row search run
//                       on each row in place, the least it does, "ratio_f16" the time for the same
//                       values in float16 over each half row converted into one float row with the
//                       plane conversion and searched there, the least it does for them. The counters
//                       read the calling thread's processor time, which waiting for a core on a busy
//                       machine does not add to.
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"
#include "platform/ml/Float16.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Shared/LogitsArgmax.h"
#include "speech/Shared/ModelOutputReads.h"

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
constexpr tesselaudio::OutputFailure kFail = tesselaudio::outputFailure<&tesselaudio::ASRError::processingFailed>;

constexpr int64_t kFrames = 500;
constexpr int64_t kVocabulary = 5000;

std::shared_ptr<MLMultiArray> randomLogits(MLMultiArrayDataType type) {
  auto logits = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, kFrames, kVocabulary}, type);
  std::mt19937 random(5);
  std::normal_distribution<float> value(0, 4);
  for (int64_t i = 0; i < logits->count(); ++i) logits->set(i, value(random));
  return logits;
}

// Each row's checked search in place, with no layout to read: the least argmaxPerFrame does.
std::vector<int> rowSearches(const float* data) {
  std::vector<int> ids;
  ids.reserve(kFrames);
  for (int64_t t = 0; t < kFrames; ++t) {
    ids.push_back(static_cast<int>(tesselaudio::checkedArgmax(data + t * kVocabulary, kVocabulary, "logits", kFail)));
  }
  return ids;
}

// Each half row converted into one float row with the plane conversion, then searched there as
// above: the least argmaxPerFrame does for float16.
std::vector<int> halfRowSearches(const uint16_t* halves, std::vector<float>& row) {
  std::vector<int> ids;
  ids.reserve(kFrames);
  for (int64_t t = 0; t < kFrames; ++t) {
    platform::convertFloat16ToFloat(halves + t * kVocabulary, row.data(), kVocabulary);
    ids.push_back(static_cast<int>(tesselaudio::checkedArgmax(row.data(), kVocabulary, "logits", kFail)));
  }
  return ids;
}

double secondsOf(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using benchtimes::threadCpuSeconds;

void BM_ArgmaxPerFrame(benchmark::State& state) {
  const auto float32 = randomLogits(MLMultiArrayDataType::float32);
  const auto float16 = randomLogits(MLMultiArrayDataType::float16);
  const auto* data = static_cast<const float*>(float32->dataPointer());
  benchmark::DoNotOptimize(tesselaudio::LogitsArgmax::argmaxPerFrame(*float32, kFrames, "logits", kFail));
  double argmaxSeconds = 0;
  double searchSeconds = 0;
  double float16Seconds = 0;
  const auto* halves = static_cast<const uint16_t*>(float16->dataPointer());
  std::vector<float> row(kVocabulary);
  double halfSearchSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    double cpu = threadCpuSeconds();
    auto ids = tesselaudio::LogitsArgmax::argmaxPerFrame(*float32, kFrames, "logits", kFail);
    benchmark::DoNotOptimize(ids.data());
    double cpuEnd = threadCpuSeconds();
    state.SetIterationTime(secondsOf(start));
    argmaxSeconds += cpuEnd - cpu;

    cpu = threadCpuSeconds();
    auto searched = rowSearches(data);
    benchmark::DoNotOptimize(searched.data());
    cpuEnd = threadCpuSeconds();
    searchSeconds += cpuEnd - cpu;

    cpu = threadCpuSeconds();
    auto halfIds = tesselaudio::LogitsArgmax::argmaxPerFrame(*float16, kFrames, "logits", kFail);
    benchmark::DoNotOptimize(halfIds.data());
    float16Seconds += threadCpuSeconds() - cpu;

    cpu = threadCpuSeconds();
    auto halfSearched = halfRowSearches(halves, row);
    benchmark::DoNotOptimize(halfSearched.data());
    halfSearchSeconds += threadCpuSeconds() - cpu;
  }
  state.counters["ratio"] = argmaxSeconds / searchSeconds;
  state.counters["ratio_f16"] = float16Seconds / halfSearchSeconds;
  state.SetItemsProcessed(state.iterations() * kFrames);
}
// The timed argmax is a sixth of each pass: at the default half second of it a repetition took 4 s.
BENCHMARK(BM_ArgmaxPerFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.1);

}  // namespace
