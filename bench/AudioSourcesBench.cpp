// Sample sources and the audio stream against their baselines:
//   - copying 1 M samples out of a mapped 16-bit WAV (converted on every read) beside a memcpy of
//     the same number of floats, and beside a plain loop converting the same 16-bit samples in
//     memory;
//   - opening a mapped WAV of 1 MiB and a sparse one of 1 GiB through the factory: only headers are
//     read, so the two should read the same pages;
//   - one hour of 16 kHz audio written in blocks and pulled as 1 s chunks 0.5 s apart, beside the
//     same stream with chunks that do not overlap; the "realtime" counter is seconds of audio per
//     second of the calling thread's processor time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/PeakMemory.h"
#include "speech/Shared/AudioSourceFactory.h"
#include "speech/Shared/AudioStream.h"
#include "speech/Shared/AudioWAV.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TemporaryFolder.h"

namespace {

constexpr std::int64_t kMillion = 1 << 20;

testsupport::TemporaryFolder& scratch() {
  static testsupport::TemporaryFolder folder;
  return folder;
}

// A mono 16 kHz WAV file of `bytes` bytes in all; past the first samples it is a hole in the file.
std::filesystem::path sparseWav(std::int64_t bytes) {
  const auto path = scratch() / ("sparse-" + std::to_string(bytes) + ".wav");
  if (std::filesystem::exists(path)) return path;
  auto image = tesselaudio::AudioWAV::data(testsupport::sine(440, 16000, 16000), 16000, false);
  const auto dataSize = static_cast<std::uint32_t>(bytes - 44);
  std::memcpy(image.data() + 40, &dataSize, 4);
  const auto riffSize = static_cast<std::uint32_t>(bytes - 8);
  std::memcpy(image.data() + 4, &riffSize, 4);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(bytes));
  return path;
}

void BM_DiskBackedAudioSampleSourceCopySamplesPcm16(benchmark::State& state) {
  const auto path = scratch() / "one-million.wav";
  const auto image = tesselaudio::AudioWAV::data(testsupport::sine(440, 16000, kMillion), 16000, false);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  const auto [source, loadDuration] = tesselaudio::AudioSourceFactory().makeDiskBackedSource(path, 16000);
  std::vector<float> destination(kMillion);
  source.copySamples(destination.data(), 0, kMillion);  // pages in
  for (auto _ : state) {
    source.copySamples(destination.data(), 0, kMillion);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
}
BENCHMARK(BM_DiskBackedAudioSampleSourceCopySamplesPcm16);

void BM_MemcpyFloats(benchmark::State& state) {
  std::vector<float> source(kMillion, 0.5f);
  std::vector<float> destination(kMillion);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), sizeof(float) * kMillion);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
}
BENCHMARK(BM_MemcpyFloats);

void BM_ConvertPcm16Floats(benchmark::State& state) {
  const auto image = tesselaudio::AudioWAV::data(testsupport::sine(440, 16000, kMillion), 16000, false);
  std::vector<std::int16_t> source(kMillion);
  std::memcpy(source.data(), image.data() + 44, sizeof(std::int16_t) * kMillion);
  std::vector<float> destination(kMillion);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kMillion; ++i) destination[i] = static_cast<float>(source[i]) * (1.0f / 32768.0f);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
}
BENCHMARK(BM_ConvertPcm16Floats);

// "page_faults" counts the calling thread's faults an open: the pages it reads. Its time depends on
// where the kernel places the mapping among those already there, which differs between builds.
void BM_AudioSourceFactoryOpenMappedWav(benchmark::State& state) {
  const auto path = sparseWav(state.range(0));
  const tesselaudio::AudioSourceFactory factory;
  const std::int64_t before = benchmemory::threadPageFaults();
  for (auto _ : state) {
    auto result = factory.makeDiskBackedSource(path, 16000);
    benchmark::DoNotOptimize(result.source.sampleCount());
  }
  state.counters["page_faults"] = benchmark::Counter(static_cast<double>(benchmemory::threadPageFaults() - before),
                                                     benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AudioSourceFactoryOpenMappedWav)->Arg(1 << 20)->Arg(1 << 30)->Unit(benchmark::kMicrosecond);

// One hour of 16 kHz audio written in blocks of `state.range(0)` samples through a stream of 1 s
// chunks `skip` seconds apart, each chunk pulled as soon as it is there. The buffer holds 4 s, room
// for a reader that falls behind: what goes with a chunk is moved, never the buffer.
void streamHour(benchmark::State& state, double skip) {
  constexpr std::int64_t kSeconds = 3600;
  const std::int64_t blockSize = state.range(0);
  const std::vector<float> block = testsupport::sine(440, 16000, blockSize);
  for (auto _ : state) {
    tesselaudio::AudioStream stream(1.0, skip, 0.0, tesselaudio::AudioStreamChunkingStrategy::useFixedSkip,
                                    tesselaudio::AudioStreamStartupStrategy::waitForFullChunk, 16000, 4.0);
    std::int64_t chunks = 0;
    for (std::int64_t written = 0; written < kSeconds * 16000; written += blockSize) {
      stream.write(block);
      while (auto chunk = stream.readChunkIfAvailable()) {
        benchmark::DoNotOptimize(chunk->chunk.data());
        ++chunks;
      }
    }
    benchmark::DoNotOptimize(chunks);
  }
  state.SetItemsProcessed(state.iterations() * kSeconds * 16000);
  state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations() * kSeconds),
                                                  benchmark::Counter::kIsRate);
}

// Chunks 0.5 s apart, in the tap's 20 ms blocks and in quarter seconds, where the lock taken three
// times a block weighs a twelfth as much against the copies.
void BM_AudioStream1h(benchmark::State& state) { streamHour(state, 0.5); }
BENCHMARK(BM_AudioStream1h)->Arg(320)->Arg(4000)->Unit(benchmark::kMillisecond);

// The baseline: the same stream with chunks that do not overlap, so it keeps nothing when a chunk
// goes and takes half as many.
void BM_AudioStream1hWithoutOverlap(benchmark::State& state) { streamHour(state, 1.0); }
BENCHMARK(BM_AudioStream1hWithoutOverlap)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
