#pragma once

// What the unified recognisers' benchmarks share: the four-word stand-in vocabulary, a recording
// that speaks it, and OpenBLAS held to the calling thread.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <cblas.h>

#include "tests/support/TransducerModelBuilder.h"

namespace unifiedbench {

inline constexpr const char* kVocab = R"({"10": "▁alpha", "11": "▁bravo", "12": "▁charlie", "13": "▁delta"})";
inline const std::vector<double> kFrequencies = {1000, 1500, 2187.5, 3000};

// Holds OpenBLAS to the calling thread for the scope.
class SingleBlasThread {
 public:
  SingleBlasThread() : previous_(openblas_get_num_threads()) { openblas_set_num_threads(1); }
  ~SingleBlasThread() { openblas_set_num_threads(previous_); }
  SingleBlasThread(const SingleBlasThread&) = delete;
  SingleBlasThread& operator=(const SingleBlasThread&) = delete;

 private:
  int previous_;
};

// A word every 3 s, the four words in turn.
inline std::vector<float> spokenMinutes(int minutes) {
  std::vector<std::pair<double, double>> tones;
  for (int i = 0; i * 3 + 1 < minutes * 60; ++i) {
    tones.emplace_back(i * 3.0 + 1.0, kFrequencies[static_cast<std::size_t>(i) % kFrequencies.size()]);
  }
  return testsupport::unifiedSpokenAudio(minutes * 60.0, tones);
}

// The encoder stand-in that knows the four words (tokens 10 to 13).
inline testsupport::UnifiedEncoderStandIn fourWordEncoder() {
  testsupport::UnifiedEncoderStandIn encoder;
  for (std::size_t i = 0; i < kFrequencies.size(); ++i) {
    encoder.words.push_back({kFrequencies[i], static_cast<std::int64_t>(10 + i)});
  }
  return encoder;
}

}  // namespace unifiedbench
