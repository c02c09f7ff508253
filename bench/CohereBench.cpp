// The Cohere log-mel front end over one 35 s window (560,000 samples, 3,501 frames).
//
// BM_CohereMel35s: compute(): pre-emphasis, centred frames under the Hann window, one FFT per
//   frame, the mel filter bank, logarithms and per-row normalisation.
// BM_CohereMel35s_Baseline: compute()'s steps less the filter bank's products and the
//   normalisation: the same pre-emphasised copy, zero-padded buffer and rows of output made on
//   each call, one transform per frame made and run as compute() does, and each band's logarithm
//   taken of its first weighted bin alone.
// Both sides run on heap pages touched before the timed calls: the page faults of a call's fresh
// buffers cost a virtual machine 3-7 times the front end's arithmetic, and how many a call met
// moved by process with the allocator's trimming.
// The RTF counter is seconds of cohereAudio per second of work, on one thread.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"

#include "platform/dsp/RealFFT.h"
#include "speech/ASR/Cohere/CohereMelSpectrogram.h"
#include "tests/support/AudioFixtures.h"

namespace tesselaudio {
namespace {

constexpr std::size_t kCohereSamples = 560000;
constexpr double kAudioSeconds = 35.0;
// Room beyond the 6.3 MB a call holds at once: the padded audio, its pre-emphasised copy and the rows.
constexpr std::size_t kHeldBytes = 16u << 20;

const std::vector<float>& cohereAudio() {
  static const std::vector<float> samples = testsupport::sine(440, 16000, kCohereSamples, 0.3f);
  return samples;
}

// Leaves `bytes` of heap free below the highest block, held until the result is dropped, so the
// allocator serves the calls' buffers from them and never gives their pages back.
std::unique_ptr<void, decltype(&std::free)> warmHeap(std::size_t bytes) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  for (std::size_t held = 0; held <= bytes; held += kBlock) blocks.push_back(std::malloc(kBlock));
  const auto highest = std::max_element(blocks.begin(), blocks.end(), std::less<>());
  std::unique_ptr<void, decltype(&std::free)> pin(*highest, &std::free);
  blocks.erase(highest);
  for (void* block : blocks) std::free(block);
  return pin;
}

void reportRate(benchmark::State& state) {
  state.counters["RTF"] =
      benchmark::Counter(kAudioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCohereSamples));
}

void BM_CohereMel35s(benchmark::State& state) {
  const CohereMelSpectrogram mel(CohereMelSpectrogram::Config{});
  const auto pin = warmHeap(kHeldBytes);
  benchmark::DoNotOptimize(mel.compute(cohereAudio()));
  for (auto _ : state) {
    auto output = mel.compute(cohereAudio());
    benchmark::DoNotOptimize(output);
  }
  reportRate(state);
}

void BM_CohereMel35s_Baseline(benchmark::State& state) {
  const CohereMelSpectrogram mel(CohereMelSpectrogram::Config{});
  const auto& config = mel.config();
  const int nFFT = mel.nFFT();
  const std::size_t half = static_cast<std::size_t>(nFFT / 2);
  const std::size_t bins = half + 1;
  const std::size_t hop = static_cast<std::size_t>(config.hopLength);
  const auto& window = mel.paddedWindow();
  std::vector<std::size_t> firstBins;
  for (const auto& row : mel.melFilter()) {
    const auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0.0f; });
    firstBins.push_back(first == row.end() ? 0 : static_cast<std::size_t>(first - row.begin()));
  }
  const auto& audio = cohereAudio();
  const std::size_t frames = kCohereSamples / hop + 1;
  // Made, filled and given back in compute()'s order, so the heap hands both sides the same pages.
  const auto frontEnd = [&] {
    std::vector<float> padded(kCohereSamples + 2 * half, 0.0f);
    std::vector<float> y(audio.begin(), audio.end());
    for (std::size_t i = 1; i < audio.size(); ++i) y[i] = audio[i] - config.preemph * audio[i - 1];
    std::copy(y.begin(), y.end(), padded.begin() + static_cast<std::ptrdiff_t>(half));
    std::vector<std::vector<float>> rows(firstBins.size(), std::vector<float>(frames, 0.0f));
    platform::dsp::RealFFT fft(nFFT);
    std::vector<float> frame(static_cast<std::size_t>(nFFT));
    std::vector<float> power(bins);
    for (std::size_t t = 0; t < frames; ++t) {
      for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = padded[t * hop + i] * window[i];
      fft.powerSpectrum(frame, power);
      for (std::size_t m = 0; m < rows.size(); ++m) rows[m][t] = std::log(config.logZeroGuard + power[firstBins[m]]);
    }
    return rows;
  };
  const auto pin = warmHeap(kHeldBytes);
  benchmark::DoNotOptimize(frontEnd());
  for (auto _ : state) {
    auto rows = frontEnd();
    benchmark::DoNotOptimize(rows);
  }
  reportRate(state);
}

BENCHMARK(BM_CohereMel35s)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_CohereMel35s_Baseline)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);

}  // namespace
}  // namespace tesselaudio
