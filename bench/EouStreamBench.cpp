// The end-of-utterance streaming recogniser over its stand-in models (the real encoder cache shapes,
// the scripted transducer decoder).
//
// BM_EouStream: 60 s of 16 kHz mono audio fed to an ms320 engine through process(), once in 10 ms
//   buffers and once in 1.28 s buffers, in the same iteration; both decode the same 186 windows.
//   Counters: ratio = 10 ms time ÷ 1.28 s time (at most 1: intake does no per-buffer work beyond
//   the copy and the window loop), RTF = 10 ms time ÷ 60 s (reported only), and the time per pass.
//   Times are the calling thread's CPU time, where all intake and window-loop work happens and which
//   a busy shared host does not inflate (the executor's helper threads do the same model work in
//   both passes); wall_ratio is the same ratio in wall-clock time.

#include <chrono>
#include <ctime>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"
#include "platform/audio/PcmBuffer.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

constexpr std::size_t kSeconds = 60;
constexpr std::size_t kSampleRate = 16000;

std::vector<std::unique_ptr<platform::PcmBuffer>> buffersOf(const std::vector<float>& samples, std::size_t size) {
  std::vector<std::unique_ptr<platform::PcmBuffer>> buffers;
  for (std::size_t at = 0; at < samples.size(); at += size) {
    const auto end = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + size));
    const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(at);
    buffers.push_back(testsupport::floatBuffer(kSampleRate, {std::vector<float>(begin, end)}));
  }
  return buffers;
}

using benchtimes::threadCpuSeconds;
using benchtimes::Times;

Times stream(StreamingEouAsrManager& engine, const std::vector<std::unique_ptr<platform::PcmBuffer>>& buffers) {
  engine.reset({});
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = threadCpuSeconds();
  for (const auto& buffer : buffers) benchmark::DoNotOptimize(engine.process(*buffer, {}));
  const double cpuEnd = threadCpuSeconds();
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(end - start).count(), cpuEnd - cpuStart};
}

void BM_EouStream(benchmark::State& state) {
  AppLogger::setMirrorsToConsole(false);
  const StreamingChunkSize size = StreamingChunkSize::ms320;
  testsupport::TemporaryFolder folder;
  testsupport::EouEncoderStandIn encoder;
  encoder.melFrames = size.melFrames();
  encoder.preCacheSize = size.preCacheSize();
  encoder.outputFrames = size.validOutputLen();
  encoder.levels = {{-12, {{2}, {3}}}, {-6, {{0}, {1}, {1024}}}};
  const auto models = testsupport::writeEouModelFolder(folder.path() / "models", encoder,
                                                       R"({"0": "▁he", "1": "llo", "2": "▁wor", "3": "ld"})");
  StreamingEouAsrManager engine({}, size, 1280, false);
  engine.loadModels(models);

  // Alternating loud and quiet seconds, so that windows emit tokens and ends of utterance.
  std::vector<float> samples(kSeconds * kSampleRate);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> uniform(-1, 1);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = ((i / kSampleRate) % 2 ? 0.01f : 0.5f) * uniform(random);
  }
  const auto small = buffersOf(samples, kSampleRate / 100);
  const auto large = buffersOf(samples, kSampleRate * 128 / 100);
  // Warm-up outside the measurement.
  stream(engine, large);

  Times small10;
  Times large1280;
  for (auto _ : state) {
    small10 += stream(engine, small);
    large1280 += stream(engine, large);
  }
  const auto passes = static_cast<double>(state.iterations());
  state.counters["cpu_ms_10ms_buffers"] = 1000 * small10.cpu / passes;
  state.counters["cpu_ms_1280ms_buffers"] = 1000 * large1280.cpu / passes;
  state.counters["ratio"] = small10.cpu / large1280.cpu;
  state.counters["wall_ratio"] = small10.wall / large1280.wall;
  state.counters["RTF"] = small10.cpu / passes / static_cast<double>(kSeconds);
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<std::int64_t>(samples.size()));
  benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
}
BENCHMARK(BM_EouStream)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesselaudio
