// The sliding-window recogniser's intake and window schedule, with window decoding replaced by a
// no-op through its observer hook, so that only queueing, the reader, window copies and buffer
// trimming are measured.
//
// BM_SlidingWindowSchedule: 10 minutes and 20 minutes of 16 kHz mono audio in 100 ms buffers, each
//   pushed through startStreaming, streamAudio and finish in the same iteration. Counters, on the
//   process's processor time (the reader thread does the work, and waiting for a core on a busy
//   machine does not add to it): linearity = 20-minute time ÷ (2 × 10-minute time)
//   (a little below 1: a pass's fixed start and finish weigh more in the short one),
//   peak_windows = the largest sample buffer seen ÷ 240,000 (the consumed audio trimmed to a chunk
//   and the left context behind the next window) and RTF = 20-minute time ÷ 1,200 s (reported
//   only).
// BM_SlidingWindowScheduleBaseline: the same 10 minutes of buffers copied into one vector on the
//   calling thread, the least any intake has to do.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"
#include "platform/audio/PcmBuffer.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/AudioFixtures.h"

namespace tesselaudio {
namespace {

constexpr int64_t kWindowSampleRate = 16000;
constexpr int64_t kBufferSamples = kWindowSampleRate / 10;

std::vector<SlidingWindowAsrManager::Buffer> buffersOf(int64_t seconds) {
  std::vector<float> samples(static_cast<size_t>(kBufferSamples));
  std::vector<SlidingWindowAsrManager::Buffer> out;
  for (int64_t at = 0; at < seconds * kWindowSampleRate; at += kBufferSamples) {
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((at + static_cast<int64_t>(i)) % 97) / 97.0f;
    out.push_back(testsupport::floatBuffer(kWindowSampleRate, {samples}));
  }
  return out;
}

struct Pass {
  double seconds = 0;
  int64_t peakSamples = 0;
};

Pass run(const std::vector<SlidingWindowAsrManager::Buffer>& buffers) {
  const auto recogniser = SlidingWindowAsrManager::make();
  recogniser->loadModels(AsrModels{});
  auto peak = std::make_shared<std::atomic<int64_t>>(0);
  recogniser->setWindowObserver([peak, raw = recogniser.get()](const SlidingWindowAsrManager::WindowObservation&,
                                                               std::stop_token) {
    const int64_t now = raw->sampleBufferCount();
    int64_t seen = peak->load();
    while (now > seen && !peak->compare_exchange_weak(seen, now)) {
    }
    return SlidingWindowAsrManager::WindowAction::skip;
  });
  const double start = benchtimes::processCpuSeconds();
  recogniser->startStreaming();
  for (const auto& buffer : buffers) recogniser->streamAudio(buffer);
  benchmark::DoNotOptimize(recogniser->finish());
  const double end = benchtimes::processCpuSeconds();
  return {end - start, std::max(peak->load(), recogniser->sampleBufferCount())};
}

void BM_SlidingWindowSchedule(benchmark::State& state) {
  AppLogger::setMinimumLevel(AppLogger::Level::warning);
  const auto tenMinutes = buffersOf(600);
  const auto twentyMinutes = buffersOf(1200);
  run(tenMinutes);  // warm-up

  double shortTime = 0, longTime = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    const Pass shortPass = run(tenMinutes);
    const Pass longPass = run(twentyMinutes);
    shortTime += shortPass.seconds;
    longTime += longPass.seconds;
    peak = std::max({peak, shortPass.peakSamples, longPass.peakSamples});
  }
  const auto passes = static_cast<double>(state.iterations());
  state.counters["ms_10min"] = 1000 * shortTime / passes;
  state.counters["ms_20min"] = 1000 * longTime / passes;
  state.counters["linearity"] = longTime / (2 * shortTime);
  state.counters["peak_windows"] = static_cast<double>(peak) / 240000.0;
  state.counters["RTF"] = longTime / passes / 1200.0;
  state.SetItemsProcessed(state.iterations() * 1800 * kWindowSampleRate);
  AppLogger::setMinimumLevel(AppLogger::Level::debug);
}
// Real time decides the iteration count: the calling thread only queues buffers, so half a second of
// its processor time took over a thousand passes, 12 s a repetition. A pass's fixed start and finish
// vary from pass to pass: half a second a repetition sums several pairs of passes.
BENCHMARK(BM_SlidingWindowSchedule)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

void BM_SlidingWindowScheduleBaseline(benchmark::State& state) {
  const auto tenMinutes = buffersOf(600);
  for (auto _ : state) {
    std::vector<float> all;
    for (const auto& buffer : tenMinutes) {
      const float* samples = buffer->floatChannelData()[0];
      all.insert(all.end(), samples, samples + buffer->frameLength());
    }
    benchmark::DoNotOptimize(all.data());
  }
  state.SetItemsProcessed(state.iterations() * 600 * kWindowSampleRate);
}
BENCHMARK(BM_SlidingWindowScheduleBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesselaudio
