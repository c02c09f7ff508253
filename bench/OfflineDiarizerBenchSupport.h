#pragma once

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/sys/HostInfo.h"
#include "speech/Shared/AppLogger.h"

// What the offline diarizer's benchmarks share: their audio, quiet logs and the real-time factor.
namespace tesselaudio::offlinebench {

inline constexpr std::int64_t kRate = 16000;

// `seconds` of two voices taking turns in 5 s blocks at +0.5 and -0.5.
inline std::vector<float> twoVoices(std::int64_t seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / (5 * kRate)) % 2 == 0 ? 0.5f : -0.5f;
  return samples;
}

// Notes the host and keeps debug lines out of the timing; once per process.
inline void setUp() {
  static const bool done = [] {
    benchmark::AddCustomContext("host", platform::HostInfo::cpuModelName().value_or("unknown"));
    AppLogger::setMirrorsToConsole(false);
    AppLogger::setMinimumLevel(AppLogger::Level::info);
    return true;
  }();
  (void)done;
}

// Samples per second and RTF = wall time ÷ audio time, for `seconds` of audio per iteration.
inline void reportRtf(benchmark::State& state, std::int64_t seconds) {
  state.SetItemsProcessed(state.iterations() * seconds * kRate);
  state.counters["RTF"] = benchmark::Counter(static_cast<double>(seconds * state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace tesselaudio::offlinebench
