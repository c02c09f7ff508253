// The LFM3 audio recogniser's long-audio cuts and offline transcription.
//
// BM_Lfm3SplitLongAudio: splitLongAudio over one hour of noise (30 s segments, 5 s search, 20 ms
//   windows), the window energies kept by a sliding sum.
// BM_Lfm3SplitLongAudio_Baseline: the same cuts with every 320-sample window's energy recomputed.
// BM_Lfm3Offline60s: 60 s of audio transcribed through the stand-in chain pack (two segments,
//   three generated ids each); the RTF counter is seconds of audio per second of work.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <cblas.h>

#include "speech/ASR/LFM3Audio/LFM3AudioConfig.h"
#include "speech/ASR/LFM3Audio/LFM3AudioManager.h"
#include "speech/ASR/LFM3Audio/LFM3AudioModels.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTokenizer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Lfm3PackBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

constexpr int kRate = 16000;
constexpr std::size_t kHour = 3600u * kRate;

// The cuts of splitLongAudio, each candidate window summed afresh.
std::vector<LFM3AudioConfig::Segment> splitRecomputing(const std::vector<float>& samples) {
  const std::size_t hard = 30u * kRate, reach = 5u * kRate, window = 320;
  std::vector<LFM3AudioConfig::Segment> segments;
  std::size_t start = 0;
  while (samples.size() - start > hard) {
    const std::size_t end = start + hard;
    std::size_t best = end - reach;
    double bestEnergy = std::numeric_limits<double>::infinity();
    for (std::size_t at = end - reach; at + window <= end; ++at) {
      double energy = 0;
      for (std::size_t i = at; i < at + window; ++i) energy += static_cast<double>(samples[i]) * samples[i];
      if (energy < bestEnergy) {
        bestEnergy = energy;
        best = at;
      }
    }
    segments.push_back({start, best + window / 2});
    start = best + window / 2;
  }
  segments.push_back({start, samples.size()});
  return segments;
}

const std::vector<float>& hourOfNoise() {
  static const std::vector<float> audio = testsupport::gaussianNoise(kHour, 7, 0.1f);
  return audio;
}

void BM_Lfm3SplitLongAudio(benchmark::State& state) {
  const auto& audio = hourOfNoise();
  for (auto _ : state) {
    auto segments = LFM3AudioConfig::splitLongAudio(audio, 30, 40, 5, kRate);
    benchmark::DoNotOptimize(segments.data());
  }
}

void BM_Lfm3SplitLongAudio_Baseline(benchmark::State& state) {
  const auto& audio = hourOfNoise();
  for (auto _ : state) {
    auto segments = splitRecomputing(audio);
    benchmark::DoNotOptimize(segments.data());
  }
}

void BM_Lfm3Offline60s(benchmark::State& state) {
  const int previousThreads = openblas_get_num_threads();
  openblas_set_num_threads(1);
  testsupport::TemporaryFolder folder;
  testsupport::Lfm3PackBuilder pack(folder.path());
  LFM3AudioTokenizer tokenizer(pack.writeTokenizer());
  const std::int32_t hello = tokenizer.vocab().at("hello"), world = tokenizer.vocab().at("\u0120world");
  const std::int32_t last = tokenizer.encode(LFM3AudioConfig::asrPrompt(std::nullopt).suffix).back();

  pack.writeFullVocabularyPack({{last, hello}, {hello, world}, {world, 124900}}, std::vector<float>(2048, 0.0f));
  LFM3AudioManager recogniser(LFM3AudioModels::load(folder.path()));

  const std::vector<float> audio = testsupport::gaussianNoise(60u * kRate, 3, 0.1f);
  for (auto _ : state) {
    auto result = recogniser.transcribe(audio);
    benchmark::DoNotOptimize(result.text.data());
  }
  state.counters["RTF"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  openblas_set_num_threads(previousThreads);
}

}  // namespace

BENCHMARK(BM_Lfm3SplitLongAudio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lfm3SplitLongAudio_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lfm3Offline60s)->Unit(benchmark::kMillisecond);

}  // namespace tesselaudio
