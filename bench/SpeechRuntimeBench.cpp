// Speech runtime costs:
//   BM_AudioMelSpectrogramCenter/<s>   standard diarizer features over s seconds of 16 kHz audio;
//                                      the "rtf" counter is seconds of audio per second of work.
//   BM_RealFFTPowerSpectra/<s>         ... beside the power spectra of the same frames alone.
//   BM_AppLoggerSuppressed             a debug message below the minimum level ...
//   BM_MutexLockUnlock                 ... beside the uncontended mutex pair it should stay near.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/dsp/RealFFT.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioMelSpectrogram.h"

namespace {

using tesselaudio::AppLogger;
using tesselaudio::AudioMelSpectrogram;

constexpr int kSampleRate = 16000;

std::vector<float> chirp(int samples) {
  std::vector<float> out(samples);
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    out[i] = static_cast<float>(0.4 * std::sin(2 * 3.141592653589793 * (200 * t + 40 * t * t)));
  }
  return out;
}

void BM_AudioMelSpectrogramCenter(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const std::vector<float> audio = chirp(seconds * kSampleRate);
  AudioMelSpectrogram mel(kSampleRate, 128, 512, 160, 400, AudioMelSpectrogram::defaultPreemph, 1,
                          0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive, false);
  benchmark::DoNotOptimize(mel.computeFlatTransposed(audio, 0.0f));
  for (auto _ : state) {
    auto result = mel.computeFlatTransposed(audio, 0.0f);
    benchmark::DoNotOptimize(result.mel.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(audio.size()));
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(seconds) * state.iterations(),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AudioMelSpectrogramCenter)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

// The part of the features any spectrogram has: each centred 400-sample frame of the same audio
// copied into a 512-point transform and its power spectrum taken, with one plan.
void BM_RealFFTPowerSpectra(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const std::vector<float> audio = chirp(seconds * kSampleRate);
  constexpr int kFFT = 512;
  constexpr int kWindow = 400;
  constexpr int kHop = 160;
  const auto size = static_cast<std::int64_t>(audio.size());
  const std::int64_t frames = (size + kFFT - kWindow) / kHop + 1;
  platform::dsp::RealFFT fft(kFFT);
  std::vector<float> frame(kFFT);
  std::vector<float> power(kFFT / 2 + 1);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < frames; ++i) {
      std::fill(frame.begin(), frame.end(), 0.0f);
      const std::int64_t start = std::max<std::int64_t>(0, i * kHop - kWindow / 2);
      const std::int64_t end = std::min(size, start + kWindow);
      if (end > start) std::copy(audio.begin() + start, audio.begin() + end, frame.begin() + (kFFT - kWindow) / 2);
      fft.powerSpectrum(frame, power);
      benchmark::DoNotOptimize(power.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * size);
}
BENCHMARK(BM_RealFFTPowerSpectra)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_AppLoggerSuppressed(benchmark::State& state) {
  AppLogger::setMinimumLevel(AppLogger::Level::info);
  const AppLogger logger("Bench");
  for (auto _ : state) logger.debug("suppressed");
  AppLogger::setMinimumLevel(AppLogger::Level::debug);
}
BENCHMARK(BM_AppLoggerSuppressed);

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

const bool kHostNoted = [] {
  benchmark::AddCustomContext("hardware_threads",
                              std::to_string(std::thread::hardware_concurrency()));
  return true;
}();

}  // namespace
