// The LS-EEND feature provider on 16 kHz audio, at the stand-in model's geometry (hop 160,
// window 400, nFFT 512, 16 mel bands, chunks of 20 feature frames with 3 frames of context).
//
// BM_LSEENDFeatures/N: N seconds arriving in 10 ms pieces through enqueueAudio with eager
//   preprocessing, every ready chunk emitted into the model input: queueing, log-mel, log10
//   scaling, running-mean normalisation and the chunk copies. A stream's work per second of audio
//   must not grow with its length: 60 s against 30 s, on their rates.

#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"

#include "speech/Diarizer/LS-EEND/LSEENDFeatureProvider.h"
#include "speech/Diarizer/LS-EEND/LSEENDInput.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "tests/support/LSEENDModelBuilder.h"

namespace tesselaudio {
namespace {

constexpr std::size_t kSampleRate = 16000;
constexpr std::size_t kPiece = 160;  // 10 ms

// Two tones over a little noise-like ripple, so that no band sits at the log floor.
std::vector<float> makeAudio(std::size_t seconds) {
  std::vector<float> samples(seconds * kSampleRate);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                    0.1 * std::sin(2 * std::numbers::pi * 2300 * t) +
                                    0.01 * std::sin(static_cast<double>(i * i % 7919)));
  }
  return samples;
}

// The audio of each length, made once per process rather than in every repetition of every
// benchmark that reads it.
const std::vector<float>& audio(std::size_t seconds) {
  static std::map<std::size_t, std::vector<float>> made;
  auto found = made.find(seconds);
  if (found == made.end()) found = made.emplace(seconds, makeAudio(seconds)).first;
  return found->second;
}

void BM_LSEENDFeatures(benchmark::State& state) {
  const auto metadata = LSEENDMetadata::fromJSON(testsupport::LSEENDModelSizes{}.configJSON());
  const auto& samples = audio(static_cast<std::size_t>(state.range(0)));
  const std::span<const float> all(samples);
  // A fresh provider for each pass, made and dropped outside the timing: its setup is not the
  // stream's work.
  std::optional<LSEENDFeatureProvider> provider;
  for (auto _ : state) {
    state.PauseTiming();
    provider.emplace(metadata);
    state.ResumeTiming();
    std::int64_t chunks = 0;
    for (std::size_t offset = 0; offset < all.size(); offset += kPiece) {
      provider->enqueueAudio(all.subspan(offset, std::min(kPiece, all.size() - offset)), std::nullopt, true);
      while (LSEENDInput* input = provider->emitNextChunk()) {
        benchmark::DoNotOptimize(input->melFeatures()->dataPointer());
        ++chunks;
      }
    }
    benchmark::DoNotOptimize(chunks);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_LSEENDFeatures)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);


}  // namespace
}  // namespace tesselaudio
