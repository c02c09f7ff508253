// The offline Sortformer diarizer on a whole recording, on one thread.
//
// BM_OfflineSortformer: processComplete on 10 minutes of 16 kHz audio (two speakers taking turns
//   every 5 s) with the band-oracle stand-in model: the log-mel of the whole recording, 21
//   windows through the model, the overlap alignment, the merge and the timeline.
// BM_OfflineSortformer_Baseline: the log-mel of the same 10 minutes, computed once; the work the
//   diarizer cannot avoid.

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"

#include "bench/OfflineDiarizerBenchSupport.h"
#include "platform/ml/MLModel.h"
#include "speech/Diarizer/Sortformer/OfflineSortformerDiarizer.h"
#include "speech/Diarizer/Sortformer/OfflineSortformerModels.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/SortformerModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

constexpr std::int64_t kSortformerSeconds = 600;

// The stand-in hears speakers by mel band, so the voices are its band chords. Made once per
// process: ten minutes of chords take many seconds to synthesise, and every repetition of both
// benchmarks would make them again.
const std::vector<float>& turns16k() {
  static const std::vector<float> audio = [] {
    std::vector<float> made;
    for (std::int64_t turn = 0; turn < kSortformerSeconds / 5; ++turn) {
      const auto part = testsupport::sortformerBandAudio(turn % 2, 80'000, static_cast<unsigned>(turn + 1));
      made.insert(made.end(), part.begin(), part.end());
    }
    return made;
  }();
  return audio;
}

void BM_OfflineSortformer(benchmark::State& state) {
  offlinebench::setUp();
  testsupport::TemporaryFolder folder;
  const auto bundle = testsupport::sortformerOfflineBandOracleModel().writeBundle(folder.path());
  OfflineSortformerDiarizer diarizer;
  diarizer.initialize(OfflineSortformerModels(OfflineSortformerConfig::offlineV2_1(),
                                              std::make_shared<const platform::MLModel>(bundle), 0));
  const auto& audio = turns16k();
  for (auto _ : state) benchmark::DoNotOptimize(diarizer.processComplete(audio, std::nullopt));
  offlinebench::reportRtf(state, kSortformerSeconds);
}
BENCHMARK(BM_OfflineSortformer)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);

void BM_OfflineSortformer_Baseline(benchmark::State& state) {
  offlinebench::setUp();
  const auto& audio = turns16k();
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive,
                          false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center));
  }
  offlinebench::reportRtf(state, kSortformerSeconds);
}
BENCHMARK(BM_OfflineSortformer_Baseline)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);

}  // namespace
}  // namespace tesselaudio
