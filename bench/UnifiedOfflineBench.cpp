// The offline unified recogniser over its stand-in models (the real encoder input geometry, the
// scripted transducer decoder and joint).
//
// BM_UnifiedOffline10min: 10 minutes and 1 minute of 16 kHz audio (the first minute of the same
//   recording) through transcribe(), in the same iteration. Counters: linearity = 10-minute time ÷
//   (10 × 1-minute time) (at most 1: one encoder call and one window of features per window, so
//   the cost grows with the audio only), RTF = 10-minute time ÷ 600 s (reported only), and the
//   time of each pass. Both passes start with the allocator holding no freed pages, so each pays
//   for the memory it first touches.
//
// Times are the calling thread's CPU time: windows are decoded one after the other on it, with
// OpenBLAS held to that one thread (its helper threads would only spin between the small products),
// so a busy shared host does not inflate them; wall_linearity and wall_ratio give the wall-clock
// figures beside them.
// BM_UnifiedMel15s: features(window:validCount:) of one 240,000-sample window and, in the same
//   iteration, the bare log-mel (computeFlatTransposed) of the same samples with the same front end.
//   Counter ratio = features time ÷ bare time (normalising and laying out add little).

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"
#include "bench/UnifiedBenchSupport.h"
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedMelExtractor.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

using Clock = std::chrono::steady_clock;

using unifiedbench::kVocab;
using unifiedbench::SingleBlasThread;
using unifiedbench::spokenMinutes;

using benchtimes::threadCpuSeconds;
using benchtimes::Times;

// Runs `work` and adds its wall-clock and thread CPU time to `into`.
template <class Work>
void timed(Times& into, Work&& work) {
  const auto wallStart = Clock::now();
  const double cpuStart = threadCpuSeconds();
  work();
  into.cpu += threadCpuSeconds() - cpuStart;
  into.wall += std::chrono::duration<double>(Clock::now() - wallStart).count();
}

void BM_UnifiedOffline10min(benchmark::State& state) {
  const SingleBlasThread blas;
  AppLogger::setMirrorsToConsole(false);
  testsupport::TemporaryFolder folder;
  testsupport::UnifiedEncoderStandIn encoder = unifiedbench::fourWordEncoder();
  testsupport::TransducerStandIn transducer;
  transducer.layers = 2;
  transducer.blank = encoder.blank;
  transducer.tokenProb = 0.9f;
  testsupport::writeUnifiedModelFolder(folder.path(), "parakeet_unified", encoder, transducer, kVocab);
  UnifiedAsrManager asr(std::nullopt, UnifiedConfig(), UnifiedEncoderPrecision::int8);
  asr.loadModels(folder.path());

  const std::vector<float> tenMinutes = spokenMinutes(10);
  const std::vector<float> oneMinute(tenMinutes.begin(), tenMinutes.begin() + 60 * 16000);
  benchmark::DoNotOptimize(asr.transcribe(oneMinute));  // warm-up

  Times ten;
  Times one;
  for (auto _ : state) {
    // Each pass starts with no freed pages left to the allocator. The 10-minute pass's largest
    // buffers are mapped afresh on every call, while the 1-minute pass would otherwise reuse pages
    // the pass before it faulted in, and only its time would leave out first touches.
    malloc_trim(0);
    timed(ten, [&] { benchmark::DoNotOptimize(asr.transcribe(tenMinutes)); });
    malloc_trim(0);
    timed(one, [&] { benchmark::DoNotOptimize(asr.transcribe(oneMinute)); });
  }
  const auto passes = static_cast<double>(state.iterations());
  state.counters["cpu_ms_10min"] = 1000 * ten.cpu / passes;
  state.counters["cpu_ms_1min"] = 1000 * one.cpu / passes;
  state.counters["linearity"] = ten.cpu / (10 * one.cpu);
  state.counters["wall_linearity"] = ten.wall / (10 * one.wall);
  state.counters["RTF"] = ten.cpu / passes / 600.0;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tenMinutes.size() + oneMinute.size()));
}
BENCHMARK(BM_UnifiedOffline10min)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnifiedMel15s(benchmark::State& state) {
  const SingleBlasThread blas;
  constexpr std::int64_t kWindow = 240000;
  std::vector<float> window = testsupport::unifiedSpokenAudio(15, {{1.0, 1000}, {6.0, 3000}});
  window.resize(kWindow);
  UnifiedMelExtractor extractor(128, kWindow);
  AudioMelSpectrogram bare(16000, 128, 512, 160, 400, AudioMelSpectrogram::defaultPreemph, 1, 0x1p-24f,
                           AudioMelSpectrogram::LogFloorMode::additive, false);
  Times features;
  Times baseline;
  for (auto _ : state) {
    timed(features, [&] { benchmark::DoNotOptimize(extractor.features(window, kWindow)); });
    timed(baseline, [&] {
      benchmark::DoNotOptimize(bare.computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center, 1501));
    });
  }
  const auto passes = static_cast<double>(state.iterations());
  state.counters["cpu_ms_features"] = 1000 * features.cpu / passes;
  state.counters["cpu_ms_bare"] = 1000 * baseline.cpu / passes;
  state.counters["ratio"] = features.cpu / baseline.cpu;
  state.counters["wall_ratio"] = features.wall / baseline.wall;
  state.SetItemsProcessed(state.iterations() * 2 * kWindow);
}
BENCHMARK(BM_UnifiedMel15s)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesselaudio
