// The offline diarizer's whole road and its clustering stage.
//
// BM_OfflineEndToEnd: ten minutes of two voices (5 s blocks at ±0.5) diarized by
//   OfflineDiarizerManager::process on the samples, with the stand-in models loaded before
//   timing. RTF = wall time ÷ audio time.
// BM_OfflineEndToEnd_Baseline: the same manager's prepare, then cluster, on the same samples: what
//   process adds on top (a model load, a file round trip, a second copy of the audio) shows as
//   the difference. The two share one manager and one copy of the samples, made and warmed up
//   before either is timed, so that neither pays the first runs' costs for the other, and neither
//   reloads the models every repetition.
// BM_ClusterStage: cluster of one prepared diarization holding 2,000 timed embeddings (1,000
//   windows of the two voices, prepared before timing): agglomerative clustering, VBx,
//   assignment and the timeline. Beside BM_AHC of bench_offline_diarizer's clustering cases.

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/OfflineDiarizerBenchSupport.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "tests/support/OfflineDiarizerModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using offlinebench::setUp;
using offlinebench::twoVoices;

constexpr std::int64_t kSeconds = 600;
// Windows of 10 s every 2 s: 1,000 windows of two voices each.
constexpr std::int64_t kClusterStageSeconds = 999 * 2 + 10;

std::unique_ptr<OfflineDiarizerManager> standInManager() {
  auto manager = std::make_unique<OfflineDiarizerManager>(OfflineDiarizerConfig::default_());
  testsupport::TemporaryFolder folder;
  manager->initialize(testsupport::loadOfflineStandIns(folder.path()));
  return manager;
}

void reportRtf(benchmark::State& state) { offlinebench::reportRtf(state, kSeconds); }

struct EndToEnd {
  std::unique_ptr<OfflineDiarizerManager> manager;
  std::vector<float> samples;
};

// Untimed runs before the first timed one: the first runs of a process are slower, and not only
// the very first (measured: after one untimed run, the next two still took 2.5 times as long as
// the rest).
constexpr int kWarmUpRuns = 3;

// The manager and samples of both end-to-end benchmarks, made on first use and warmed up.
const EndToEnd& endToEnd() {
  static const EndToEnd shared = [] {
    setUp();
    EndToEnd made{standInManager(), twoVoices(kSeconds)};
    for (int run = 0; run < kWarmUpRuns; ++run) {
      benchmark::DoNotOptimize(made.manager->process(std::vector<float>(made.samples)));
    }
    return made;
  }();
  return shared;
}

void BM_OfflineEndToEnd(benchmark::State& state) {
  const auto& [manager, samples] = endToEnd();
  for (auto _ : state) {
    state.PauseTiming();
    auto audio = samples;  // process takes the samples over
    state.ResumeTiming();
    auto result = manager->process(std::move(audio));
    benchmark::DoNotOptimize(result);
  }
  reportRtf(state);
}
BENCHMARK(BM_OfflineEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OfflineEndToEnd_Baseline(benchmark::State& state) {
  const auto& [manager, samples] = endToEnd();
  for (auto _ : state) {
    state.PauseTiming();
    auto audio = samples;
    state.ResumeTiming();
    auto result = manager->cluster(manager->prepare(std::move(audio)));
    benchmark::DoNotOptimize(result);
  }
  reportRtf(state);
}
BENCHMARK(BM_OfflineEndToEnd_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClusterStage(benchmark::State& state) {
  setUp();
  const auto manager = standInManager();
  const auto prepared = manager->prepare(twoVoices(kClusterStageSeconds));
  for (auto _ : state) benchmark::DoNotOptimize(manager->cluster(prepared));
  state.SetItemsProcessed(state.iterations() * prepared.embeddingCount());
  state.counters["embeddings"] = static_cast<double>(prepared.embeddingCount());
}
BENCHMARK(BM_ClusterStage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesselaudio
