// The Cohere log-mel front end over one 35 s window (560,000 samples, 3,501 frames).
//
// BM_CohereMel35s: compute(): pre-emphasis, centred frames under the Hann window, one FFT per
//   frame, the mel filter bank, logarithms and per-row normalisation.
// BM_CohereMel35s_Baseline: the plainest loop over the same frames: one FFTW real transform per
//   frame, its power spectrum and a naive product with the whole filter bank; no logarithm, no
//   normalisation. The transform is planned before the timed loop.
// The RTF counter is seconds of cohereAudio per second of work, on one thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

const std::vector<float>& cohereAudio() {
  static const std::vector<float> samples = testsupport::sine(440, 16000, kCohereSamples, 0.3f);
  return samples;
}

void reportRate(benchmark::State& state) {
  state.counters["RTF"] =
      benchmark::Counter(kAudioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCohereSamples));
}

void BM_CohereMel35s(benchmark::State& state) {
  const CohereMelSpectrogram mel(CohereMelSpectrogram::Config{});
  for (auto _ : state) {
    auto output = mel.compute(cohereAudio());
    benchmark::DoNotOptimize(output);
  }
  reportRate(state);
}

void BM_CohereMel35s_Baseline(benchmark::State& state) {
  const CohereMelSpectrogram mel(CohereMelSpectrogram::Config{});
  const int nFFT = mel.nFFT();
  const std::size_t bins = static_cast<std::size_t>(nFFT / 2 + 1);
  const auto& window = mel.paddedWindow();
  const auto& filter = mel.melFilter();
  std::vector<float> padded(kCohereSamples + static_cast<std::size_t>(nFFT), 0.0f);
  std::copy(cohereAudio().begin(), cohereAudio().end(), padded.begin() + nFFT / 2);
  const std::size_t frames = kCohereSamples / 160 + 1;
  platform::dsp::RealFFT fft(nFFT);
  std::vector<float> frame(static_cast<std::size_t>(nFFT));
  std::vector<float> power(bins);
  std::vector<float> energies(filter.size() * frames);
  for (auto _ : state) {
    for (std::size_t t = 0; t < frames; ++t) {
      for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = padded[t * 160 + i] * window[i];
      fft.powerSpectrum(frame, power);
      for (std::size_t m = 0; m < filter.size(); ++m) {
        float energy = 0.0f;
        for (std::size_t k = 0; k < bins; ++k) energy += filter[m][k] * power[k];
        energies[m * frames + t] = energy;
      }
    }
    benchmark::DoNotOptimize(energies.data());
    benchmark::ClobberMemory();
  }
  reportRate(state);
}

BENCHMARK(BM_CohereMel35s)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_CohereMel35s_Baseline)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);

}  // namespace
}  // namespace tesselaudio
