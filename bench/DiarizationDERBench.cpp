// The diarization error rate.
//
// BM_DER: one hour scored at a 10 ms step (360,001 frames): four reference speakers of 200 turns
//   each, and a hypothesis of four speakers whose turns start 0.3 s late under other labels; the
//   changes of the frame grid, the overlap counts, the assignment, a 0.25 s collar and the counting.
// BM_DER_Baseline: the same turns scored at a 100 ms step (36,001 frames): the same changes, a
//   tenth of the frames.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "speech/Diarizer/DiarizationDER.h"

namespace tesselaudio {
namespace {

constexpr double kHour = 3600;
constexpr double kStep = 0.01;
constexpr int kSpeakers = 4;
constexpr int kTurns = 200;

// Each speaker talks a quarter of every 18 s, in turn.
std::vector<DERSpeakerSegment> turns(const std::string& prefix, double delay) {
  std::vector<DERSpeakerSegment> segments;
  const double period = kHour / kTurns;
  const double turn = period / kSpeakers;
  for (int k = 0; k < kTurns; ++k) {
    for (int s = 0; s < kSpeakers; ++s) {
      const double start = k * period + s * turn + delay;
      segments.push_back({prefix + std::to_string(s), start, std::min(start + turn, kHour)});
    }
  }
  return segments;
}

void score(benchmark::State& state, double step) {
  const auto reference = turns("S", 0.0);
  const auto hypothesis = turns("spk", 0.3);
  for (auto _ : state) benchmark::DoNotOptimize(DiarizationDER::compute(reference, hypothesis, step, 0.25));
  state.counters["frames"] = std::ceil(kHour / step) + 1;
}

void BM_DER(benchmark::State& state) { score(state, kStep); }
BENCHMARK(BM_DER)->Unit(benchmark::kMillisecond);

void BM_DER_Baseline(benchmark::State& state) { score(state, kStep * 10); }
BENCHMARK(BM_DER_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesselaudio
