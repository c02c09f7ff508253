// The timing of the Transcribe Lite front end and state conversion (the host is noted by VadBench.cpp).
//
// BM_TliteFeatures: the log-mel spectrogram of 10 minutes of 16 kHz audio with the recogniser's
//   front end (Hann window, Slaney bank, additive floor 2^-24), then the per-band normalisation
//   into the mel-major layout the encoder windows copy from. RTF is seconds of work per second of
//   audio.
// BM_TliteFeatures_Baseline: the spectrogram alone (computeFlatTransposed, one thread).
// BM_TliteHalfToFloat: one encoder window of half-float states, [1, 1280, 600], converted channel
//   by channel (the 500 kept frames after 50 of context) with the plane conversion.
// BM_TliteHalfToFloat_Baseline: the same values converted one at a time with floatFromFloat16.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/ml/Float16.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/AudioFixtures.h"

namespace tesselaudio {
namespace {

constexpr std::size_t kSeconds = 600;
constexpr int kChannels = 1280, kFrames = 600, kSkip = 50, kKept = 500;

std::vector<float> flatFilterbank() {
  std::vector<float> flat;
  for (const auto& row : AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000)) {
    flat.insert(flat.end(), row.begin(), row.end());
  }
  return flat;
}

AudioMelSpectrogram frontEnd() {
  return {16000, 128, 512, 160, 400, AudioMelSpectrogram::defaultPreemph, 1, 0x1p-24f,
          AudioMelSpectrogram::LogFloorMode::additive, false, AudioMelSpectrogram::createHannWindow(400, false),
          flatFilterbank()};
}

void reportAudio(benchmark::State& state, std::size_t samples) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
  state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations() * kSeconds),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TliteFeatures(benchmark::State& state) {
  const std::vector<float> audio = testsupport::sine(440, 16000, kSeconds * 16000, 0.3f);
  AudioMelSpectrogram mel = frontEnd();
  const int frames = static_cast<int>(audio.size() / 160);
  for (auto _ : state) {
    const auto spectrogram = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                       frames + 1);
    auto features = NemotronTranscribeLiteManager::normalizePerFeature(spectrogram.mel, frames + 1, frames, 128);
    benchmark::DoNotOptimize(features.data());
  }
  reportAudio(state, audio.size());
}

void BM_TliteFeatures_Baseline(benchmark::State& state) {
  const std::vector<float> audio = testsupport::sine(440, 16000, kSeconds * 16000, 0.3f);
  AudioMelSpectrogram mel = frontEnd();
  const int frames = static_cast<int>(audio.size() / 160);
  for (auto _ : state) {
    auto spectrogram = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, frames + 1);
    benchmark::DoNotOptimize(spectrogram.mel.data());
  }
  reportAudio(state, audio.size());
}

std::vector<std::uint16_t> windowOfHalves() {
  std::vector<std::uint16_t> halves(std::size_t{kChannels} * kFrames);
  for (std::size_t i = 0; i < halves.size(); ++i) {
    halves[i] = platform::float16FromFloat(static_cast<float>(i % 977) * 0.01f - 4.0f);
  }
  return halves;
}

void BM_TliteHalfToFloat(benchmark::State& state) {
  const std::vector<std::uint16_t> halves = windowOfHalves();
  std::vector<float> states(std::size_t{kChannels} * kKept);
  for (auto _ : state) {
    for (int c = 0; c < kChannels; ++c) {
      platform::convertFloat16ToFloat(halves.data() + c * kFrames + kSkip, states.data() + c * kKept, kKept);
    }
    benchmark::DoNotOptimize(states.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChannels * kKept);
}

void BM_TliteHalfToFloat_Baseline(benchmark::State& state) {
  const std::vector<std::uint16_t> halves = windowOfHalves();
  std::vector<float> states(std::size_t{kChannels} * kKept);
  for (auto _ : state) {
    for (int c = 0; c < kChannels; ++c) {
      for (int k = 0; k < kKept; ++k) {
        states[std::size_t(c) * kKept + k] = platform::floatFromFloat16(halves[std::size_t(c) * kFrames + kSkip + k]);
      }
    }
    benchmark::DoNotOptimize(states.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChannels * kKept);
}

}  // namespace

BENCHMARK(BM_TliteFeatures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TliteFeatures_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TliteHalfToFloat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TliteHalfToFloat_Baseline)->Unit(benchmark::kMicrosecond);

}  // namespace tesselaudio
