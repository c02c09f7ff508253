// The audio front end against its baselines: resampling a long AAC file beside FFmpeg decoding the
// same file alone (a few chunks of decode at a time keep memory flat; the counter shows the peak
// resident memory the call adds, its output included), and resampling an in-memory array beside
// libswresample doing the same resample alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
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

void BM_AudioConverterResampleArray60s(benchmark::State& state) {
  tesselaudio::AudioConverter converter;
  const std::vector<float> input = testsupport::sine(440, 48000, 60 * 48000);
  for (auto _ : state) benchmark::DoNotOptimize(converter.resample(input, 48000));
  state.SetItemsProcessed(state.iterations() * 60 * 48000);
}
BENCHMARK(BM_AudioConverterResampleArray60s)->Unit(benchmark::kMillisecond);

// The baseline: libswresample's SoX engine at the precision the converter asks for at its top
// quality, over the same array in the converter's slices and a flush, into a new output with room
// for all of it.
void BM_SoxrResampleArray60s(benchmark::State& state) {
  const std::vector<float> input = testsupport::sine(440, 48000, 60 * 48000);
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  for (auto _ : state) {
    // Fresh, as the converter's result is.
    std::vector<float> output(input.size() / 3 + 4096);
    SwrContext* context = nullptr;
    if (swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, 16000, &mono, AV_SAMPLE_FMT_FLT, 48000, 0,
                            nullptr) < 0 ||
        av_opt_set(context, "resampler", "soxr", 0) < 0 || av_opt_set_double(context, "precision", 28.0, 0) < 0 ||
        swr_init(context) < 0) {
      swr_free(&context);
      state.SkipWithError("no SoX resampler");
      break;
    }
    constexpr std::size_t kSlice = tesselaudio::AudioConverter::kSliceFrames;
    const int capacity = static_cast<int>(output.size());
    int produced = 0;
    const auto convert = [&](const float* samples, std::size_t count) {
      const auto* in = reinterpret_cast<const std::uint8_t*>(samples);
      auto* out = reinterpret_cast<std::uint8_t*>(output.data() + produced);
      produced += std::max(0, swr_convert(context, &out, capacity - produced, samples ? &in : nullptr,
                                          static_cast<int>(count)));
    };
    for (std::size_t position = 0; position < input.size(); position += kSlice) {
      convert(input.data() + position, std::min(kSlice, input.size() - position));
    }
    convert(nullptr, 0);  // what the resampler still holds
    benchmark::DoNotOptimize(produced);
    benchmark::DoNotOptimize(output.data());
    swr_free(&context);
  }
  state.SetItemsProcessed(state.iterations() * 60 * 48000);
}
BENCHMARK(BM_SoxrResampleArray60s)->Unit(benchmark::kMillisecond);

}  // namespace
