// The audio front end against its baselines: resampling a long AAC file beside FFmpeg decoding the
// same file alone (a few chunks of decode at a time keep memory flat; the counter shows the peak
// resident memory the call adds, its output included), and resampling an in-memory array beside
// libswresample doing the same resample alone (the counter shows the pages a call faults in).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "bench/PeakMemory.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/PcmBuffer.h"
#include "speech/Shared/AudioConverter.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TemporaryFolder.h"

namespace {

// 10 minutes of 44.1 kHz stereo written once per process with FFmpeg's `encoder`, as `name`.
std::filesystem::path tenMinuteFile(const char* name, const char* encoder) {
  static testsupport::TemporaryFolder folder;
  const auto path = folder / name;
  if (!std::filesystem::exists(path)) {
    const std::size_t frames = 600 * 44100;
    testsupport::writeEncoded(path, 44100, {testsupport::sine(440, 44100, frames, 0.3f),
                                            testsupport::sine(660, 44100, frames, 0.3f)},
                              encoder);
  }
  return path;
}

const std::filesystem::path& tenMinuteFile() {
  static const std::filesystem::path path = tenMinuteFile("ten-minutes.m4a", "aac");
  return path;
}

void BM_AudioFileDecodeAac10min(benchmark::State& state) {
  const auto& path = tenMinuteFile();
  for (auto _ : state) {
    platform::AudioFile file(path);
    auto buffer = platform::PcmBuffer::make(file.processingFormat(), 44100);
    std::int64_t frames = 0;
    for (;;) {
      file.read(*buffer, 44100);
      if (buffer->frameLength() == 0) break;
      frames += buffer->frameLength();
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(state.iterations() * 600 * 44100);
}
BENCHMARK(BM_AudioFileDecodeAac10min)->Unit(benchmark::kMillisecond);

// Resamples the file at `path` whole each iteration, with the peak resident growth of a call.
void resampleTenMinutes(benchmark::State& state, const std::filesystem::path& path) {
  tesselaudio::AudioConverter converter;
  double peak = 0;
  for (auto _ : state) {
    // The peak, not what is left after the call: decoded chunks waiting for the resampler are
    // freed by the time it returns.
    peak = std::max(peak, benchmemory::peakGrowthMiB([&] {
      const std::vector<float> samples = converter.resampleAudioFile(path);
      benchmark::DoNotOptimize(samples.data());
    }));
  }
  state.SetItemsProcessed(state.iterations() * 600 * 44100);
  state.counters["peak_rss_growth_MiB"] = peak;
  state.counters["output_MiB"] = 600.0 * 16000 * sizeof(float) / (1024 * 1024);
}

void BM_AudioConverterResampleAac10min(benchmark::State& state) { resampleTenMinutes(state, tenMinuteFile()); }
BENCHMARK(BM_AudioConverterResampleAac10min)->Unit(benchmark::kMillisecond);

// PCM reads far faster than the resampler takes it, so only the bound on chunks waiting keeps
// the reader from holding most of the file; AAC decodes slower than it resamples.
void BM_AudioConverterResampleWav10min(benchmark::State& state) {
  static const std::filesystem::path path = tenMinuteFile("ten-minutes.wav", "pcm_s16le");
  resampleTenMinutes(state, path);
}
BENCHMARK(BM_AudioConverterResampleWav10min)->Unit(benchmark::kMillisecond);

// Each call starts from a heap with no free pages (as after a pass that gave them back to the
// system, like the peak counters above), so every page it uses is fresh; "page_faults" counts them.
// Which pages a call finds in the heap is otherwise the allocator's history, and on some virtual
// machines a fresh page costs more than the resample it holds.
void BM_AudioConverterResampleArray60s(benchmark::State& state) {
  tesselaudio::AudioConverter converter;
  const std::vector<float> input = testsupport::sine(440, 48000, 60 * 48000);
  std::int64_t faults = 0;
  for (auto _ : state) {
    // The converter takes its samples by value: a caller that moves them in pays no copy, and the
    // copy a caller makes is not the converter's work.
    state.PauseTiming();
    malloc_trim(0);
    std::vector<float> samples = input;
    const std::int64_t before = benchmemory::threadPageFaults();
    state.ResumeTiming();
    benchmark::DoNotOptimize(converter.resample(std::move(samples), 48000));
    faults += benchmemory::threadPageFaults() - before;
  }
  state.SetItemsProcessed(state.iterations() * 60 * 48000);
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AudioConverterResampleArray60s)->MinWarmUpTime(0.05)->Unit(benchmark::kMillisecond);

// The baseline: libswresample's SoX engine at the precision the converter asks for at its top
// quality, over an array moved in and dropped at the end as the converter's is, in the converter's
// slices and a flush, through the converter's memory: a result with room for all of it, a zeroed
// input block of a slice, a zeroed output block of a slice's output and, made at the first slice, a
// block twice that size the resampler writes into. Each slice is copied into the input block, its
// output from there into the output block and on into the result. All of it is made in the
// converter's order on a heap with no free pages, so both sides fault in the memory they use.
void BM_SoxrResampleArray60s(benchmark::State& state) {
  const std::vector<float> input = testsupport::sine(440, 48000, 60 * 48000);
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  constexpr std::size_t kSlice = tesselaudio::AudioConverter::kSliceFrames;
  std::int64_t faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    std::vector<float> samples = input;
    const std::int64_t before = benchmemory::threadPageFaults();
    state.ResumeTiming();
    std::vector<float> result;
    result.reserve(samples.size() / 3 + 4096);
    SwrContext* context = nullptr;
    if (swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, 16000, &mono, AV_SAMPLE_FMT_FLT, 48000, 0,
                            nullptr) < 0 ||
        av_opt_set(context, "resampler", "soxr", 0) < 0 || av_opt_set_double(context, "precision", 28.0, 0) < 0 ||
        swr_init(context) < 0) {
      swr_free(&context);
      state.SkipWithError("no SoX resampler");
      break;
    }
    std::vector<float> inputBlock(kSlice);
    std::vector<float> outputBlock(kSlice / 3 + 4096);
    std::unique_ptr<float[]> converted;
    const auto convert = [&](const float* from, std::size_t count) {
      const int room = swr_get_out_samples(context, static_cast<int>(count)) + 256;
      if (!converted) converted.reset(new float[2 * static_cast<std::size_t>(room)]);
      if (from) std::memcpy(inputBlock.data(), from, sizeof(float) * count);
      const auto* in = reinterpret_cast<const std::uint8_t*>(inputBlock.data());
      auto* out = reinterpret_cast<std::uint8_t*>(converted.get());
      const int made = std::max(0, swr_convert(context, &out, room, from ? &in : nullptr, static_cast<int>(count)));
      std::memcpy(outputBlock.data(), converted.get(), sizeof(float) * static_cast<std::size_t>(made));
      result.insert(result.end(), outputBlock.begin(), outputBlock.begin() + made);
    };
    for (std::size_t position = 0; position < samples.size(); position += kSlice) {
      convert(samples.data() + position, std::min(kSlice, samples.size() - position));
    }
    convert(nullptr, 0);  // what the resampler still holds
    benchmark::DoNotOptimize(result.data());
    swr_free(&context);
    std::vector<float>().swap(samples);
    faults += benchmemory::threadPageFaults() - before;
  }
  state.SetItemsProcessed(state.iterations() * 60 * 48000);
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SoxrResampleArray60s)->MinWarmUpTime(0.05)->Unit(benchmark::kMillisecond);

}  // namespace
