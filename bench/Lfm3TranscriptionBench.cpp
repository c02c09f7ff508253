// The LFM3 audio recogniser's long-audio cuts and offline transcription.
//
// BM_Lfm3SplitLongAudio: splitLongAudio over one hour of 16 kHz noise taken as if at ten times the
//   rate (30 s segments, 5 s search, 20 ms windows of 3,200 samples): a tenth as many searches,
//   each over ten times the samples, as the baseline's.
// BM_Lfm3SplitLongAudio_Baseline: the same samples split at their own rate (320-sample windows):
//   as many window positions and samples searched, each window a tenth as long.
// BM_Lfm3Offline60s: 60 s of audio transcribed through the stand-in chain pack (two segments,
//   three generated ids each); the RTF counter is seconds of audio per second of work.

#include <cstdint>
#include <filesystem>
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

const std::vector<float>& hourOfNoise() {
  static const std::vector<float> audio = testsupport::gaussianNoise(kHour, 7, 0.1f);
  return audio;
}

void BM_Lfm3SplitLongAudio(benchmark::State& state) {
  const auto& audio = hourOfNoise();
  for (auto _ : state) {
    auto segments = LFM3AudioConfig::splitLongAudio(audio, 30, 40, 5, 10 * kRate);
    benchmark::DoNotOptimize(segments.data());
  }
}

void BM_Lfm3SplitLongAudio_Baseline(benchmark::State& state) {
  const auto& audio = hourOfNoise();
  for (auto _ : state) {
    auto segments = LFM3AudioConfig::splitLongAudio(audio, 30, 40, 5, kRate);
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
