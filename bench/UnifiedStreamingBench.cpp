// The unified streaming recogniser over its stand-in models with the 2080 ms geometry (70 + 13 +
// 13 frames), fed like a live stream.
//
// BM_UnifiedStreaming: 10 minutes of 16 kHz audio appended in 20 ms buffers, with
//   processBufferedAudio() after each, then finish(). Counters: linearity = total time ÷ (10 × the
//   time of the first minute) (at most 1: each window costs the same however long the stream
//   has run); peak_ratio = the largest retained sample count over the 10 minutes ÷ the largest
//   over the first minute (1: retained audio does not grow with the stream); RTF =
//   time ÷ 600 s (reported only).
//
// Times are the calling thread's CPU time, with OpenBLAS held to that one thread (run with
// OPENBLAS_NUM_THREADS=1 on a loaded host as well: its helper threads would only spin between the
// small products); wall_linearity gives the wall-clock figure beside it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"
#include "bench/UnifiedBenchSupport.h"
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

using Clock = std::chrono::steady_clock;
using benchtimes::threadCpuSeconds;

using unifiedbench::kVocab;
using unifiedbench::SingleBlasThread;
using unifiedbench::spokenMinutes;

void BM_UnifiedStreaming(benchmark::State& state) {
  const SingleBlasThread blas;
  AppLogger::setMirrorsToConsole(false);
  const UnifiedConfig config;
  testsupport::TemporaryFolder folder;
  testsupport::UnifiedEncoderStandIn encoder = unifiedbench::fourWordEncoder();
  encoder.melFrames = config.windowSamples() / 160 + 1;
  testsupport::TransducerStandIn transducer;
  transducer.layers = 2;
  transducer.blank = encoder.blank;
  transducer.tokenProb = 0.9f;
  testsupport::writeUnifiedModelFolder(folder.path(), "parakeet_unified", encoder, transducer, kVocab);
  testsupport::writeUnifiedStreamingEncoder(folder.path(), "parakeet_unified", config.contextSuffix(), encoder);
  StreamingUnifiedAsrManager asr(std::nullopt, config, UnifiedEncoderPrecision::int8);
  asr.loadModels(folder.path());

  const std::vector<float> audio = spokenMinutes(10);
  constexpr std::size_t kBuffer = 320;  // 20 ms
  constexpr std::size_t kMinute = 60 * 16000;
  std::vector<std::unique_ptr<platform::PcmBuffer>> buffers;
  for (std::size_t at = 0; at < audio.size(); at += kBuffer) {
    buffers.push_back(testsupport::floatBuffer(
        16000, {std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                   audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + kBuffer)))}));
  }

  double cpu = 0, cpuFirstMinute = 0, wall = 0, wallFirstMinute = 0;
  std::int64_t peak = 0, peakFirstMinute = 0;
  for (auto _ : state) {
    asr.reset({});
    const double cpuStart = threadCpuSeconds();
    const auto wallStart = Clock::now();
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      asr.appendAudio(*buffers[i]);
      asr.processBufferedAudio({});
      peak = std::max(peak, asr.retainedSampleCount());
      if ((i + 1) * kBuffer == kMinute) {
        cpuFirstMinute += threadCpuSeconds() - cpuStart;
        wallFirstMinute += std::chrono::duration<double>(Clock::now() - wallStart).count();
        peakFirstMinute = peak;
      }
    }
    benchmark::DoNotOptimize(asr.finish({}));
    cpu += threadCpuSeconds() - cpuStart;
    wall += std::chrono::duration<double>(Clock::now() - wallStart).count();
  }
  const auto passes = static_cast<double>(state.iterations());
  state.counters["cpu_s_10min"] = cpu / passes;
  state.counters["cpu_s_1min"] = cpuFirstMinute / passes;
  state.counters["linearity"] = cpu / (10 * cpuFirstMinute);
  state.counters["wall_linearity"] = wall / (10 * wallFirstMinute);
  state.counters["peak_ratio"] = static_cast<double>(peak) / static_cast<double>(peakFirstMinute);
  state.counters["RTF"] = cpu / passes / 600.0;
}
BENCHMARK(BM_UnifiedStreaming)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tesselaudio
