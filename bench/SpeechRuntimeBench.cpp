// Speech runtime costs:
//   BM_AudioMelSpectrogramCenter/<s>   standard diarizer features over s seconds of 16 kHz audio;
//                                      the "rtf" counter is seconds of audio per second of work.
//   BM_MelArithmetic/<s>               ... beside the same arithmetic by hand: pre-emphasis, each frame
//                                      windowed, its power spectrum with one plan, the projection
//                                      onto the bands and the logarithms.
//   BM_AppLoggerSuppressed             a debug message below the minimum level ...
//   BM_MutexLockUnlock                 ... beside the uncontended mutex pair it should stay near.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/dsp/RealFFT.h"
#include "platform/dsp/VectorOps.h"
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

// The features' own arithmetic through the same vector routines and one plan, into buffers of the
// same sizes made for each pass: what the spectrogram adds beyond it is bookkeeping.
void BM_MelArithmetic(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const std::vector<float> audio = chirp(seconds * kSampleRate);
  constexpr int kFFT = 512;
  constexpr int kWindow = 400;
  constexpr int kHop = 160;
  constexpr int kBands = 128;
  constexpr int kBins = kFFT / 2 + 1;
  constexpr float kPreemph = AudioMelSpectrogram::defaultPreemph;
  const auto size = static_cast<std::int64_t>(audio.size());
  const std::int64_t frames = (size + kFFT - kWindow) / kHop + 1;
  const std::vector<float> window = AudioMelSpectrogram::createHannWindow(kWindow, false);
  std::vector<float> filterbank;
  for (const auto& row : AudioMelSpectrogram::createMelFilterbank(kFFT, kBands, kSampleRate, 0.0f, kSampleRate / 2.0f)) {
    filterbank.insert(filterbank.end(), row.begin(), row.end());
  }
  platform::dsp::RealFFT fft(kFFT);
  std::vector<float> frame(kFFT);
  std::vector<float> power(kBins);
  std::vector<float> bands(kBands);
  for (auto _ : state) {
    std::vector<float> padded(static_cast<std::size_t>(size + kFFT), 0.0f);
    float* body = padded.data() + kFFT / 2;
    body[0] = audio[0];
    platform::dsp::scaleAdd(std::span(audio).first(size - 1), -kPreemph, std::span(audio).subspan(1),
                            std::span<float>(body + 1, size - 1));
    std::vector<float> features(static_cast<std::size_t>(frames * kBands), 0.0f);
    for (std::int64_t i = 0; i < frames; ++i) {
      std::fill(frame.begin(), frame.end(), 0.0f);
      constexpr int off = (kFFT - kWindow) / 2;
      const std::int64_t start = i * kHop + off;
      const auto covered = static_cast<std::size_t>(std::min<std::int64_t>(size + kFFT - start, kWindow));
      platform::dsp::multiply(std::span<const float>(padded).subspan(start, covered), std::span(window).first(covered),
                              std::span<float>(frame).subspan(off, covered));
      fft.powerSpectrum(frame, power);
      platform::dsp::matrixVector(filterbank, kBands, kBins, power, bands);
      float* row = features.data() + i * kBands;
      for (int b = 0; b < kBands; ++b) row[b] = std::log(bands[b] + 0x1p-24f);
    }
    benchmark::DoNotOptimize(features.data());
  }
  state.SetItemsProcessed(state.iterations() * size);
}
BENCHMARK(BM_MelArithmetic)->Arg(60)->Unit(benchmark::kMillisecond);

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
