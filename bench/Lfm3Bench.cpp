// The LFM3 audio front end and tokenizer.
//
// BM_Lfm3MelWhole30s: the whole-run log-mel of 30 s (480,000 samples, 2,998 frames): the frame
//   matrix, the DFT product, the power spectrum, the filter-bank product and the logarithms.
// BM_Lfm3MelWhole30s_Baseline: the two matrix products alone on prefilled matrices: the 402 × 400
//   basis by 400 × 2,998 frames, and the 128 × 201 filter bank by 201 × 2,998 power values.
// Both run with OpenBLAS on one thread; the RTF counter is seconds of audio per second of work.
//
// BM_Lfm3TokenizerEncode_First: encoding a 10,000-word text with nothing remembered (a new
//   tokenizer per iteration, built outside the timing).
// BM_Lfm3TokenizerEncode: encoding the same text a second time, its pieces remembered.

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"
#include <cblas.h>

#include "platform/dsp/VectorOps.h"
#include "platform/sys/FileIO.h"
#include "speech/ASR/LFM3Audio/LFM3AudioLogMel.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTokenizer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ByteLevelBpeBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

constexpr std::size_t kSamples = 480000;
constexpr double kAudioSeconds = 30.0;
constexpr int kLfm3Frames = (kSamples - 400) / 160 + 1;

// OpenBLAS on one thread for the life of a benchmark.
class OneBlasThread {
 public:
  OneBlasThread() : previous_(openblas_get_num_threads()) { openblas_set_num_threads(1); }
  ~OneBlasThread() { openblas_set_num_threads(previous_); }

 private:
  int previous_;
};

void reportRate(benchmark::State& state) {
  state.counters["RTF"] =
      benchmark::Counter(kAudioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSamples));
}

void BM_Lfm3MelWhole30s(benchmark::State& state) {
  const OneBlasThread oneThread;
  const LFM3AudioLogMel mel;
  const std::vector<float> audio = testsupport::gaussianNoise(kSamples, 1, 0.1f);
  for (auto _ : state) {
    auto frames = mel(audio);
    benchmark::DoNotOptimize(frames.data.data());
  }
  reportRate(state);
}

void BM_Lfm3MelWhole30s_Baseline(benchmark::State& state) {
  const OneBlasThread oneThread;
  const LFM3AudioLogMel mel;
  const std::vector<float> frames = testsupport::gaussianNoise(400 * kLfm3Frames, 2, 0.1f);
  std::vector<float> spectrum(402 * kLfm3Frames);
  const std::vector<float> power = testsupport::gaussianNoise(201 * kLfm3Frames, 3, 0.1f);
  std::vector<float> bands(128 * kLfm3Frames);
  for (auto _ : state) {
    platform::dsp::matrixMultiply(mel.basis(), frames, spectrum, 402, 400, kLfm3Frames);
    platform::dsp::matrixMultiply(mel.filters(), power, bands, 128, 201, kLfm3Frames);
    benchmark::DoNotOptimize(spectrum.data());
    benchmark::DoNotOptimize(bands.data());
    benchmark::ClobberMemory();
  }
  reportRate(state);
}

// 4,000 made-up words of two to four syllables; the tokenizer learns one merge per letter of each.
std::vector<std::string> words() {
  const std::vector<std::string> syllables = {"ka", "to", "ri", "men", "sa", "lo", "ve", "ni", "da", "pu",
                                              "ter", "son", "al", "ex", "im", "qu", "ber", "li", "ne", "go"};
  std::mt19937 random(5);
  std::uniform_int_distribution<std::size_t> syllable(0, syllables.size() - 1);
  std::uniform_int_distribution<int> length(2, 4);
  std::set<std::string> distinct;
  while (distinct.size() < 4000) {
    std::string word;
    for (int n = length(random); n > 0; --n) word += syllables[syllable(random)];
    distinct.insert(word);
  }
  return {distinct.begin(), distinct.end()};
}

// A tokenizer file in a temporary folder and a text of 10,000 words drawn from its words, with
// numbers and punctuation among them; most words come up two or three times.
struct TokenizerFixture {
  testsupport::TemporaryFolder folder;
  std::string text;

  TokenizerFixture() {
    const std::vector<std::string> vocabulary = words();
    platform::writeFileAtomically(folder / "tokenizer.json",
                                  testsupport::byteLevelTokenizerJson(vocabulary, {"<|im_start|>", "<|im_end|>"}).dump());
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
    std::uniform_int_distribution<int> roll(0, 19);
    for (int i = 0; i < 10000; ++i) {
      const int r = roll(random);
      text += i == 0 ? "" : " ";
      if (r == 0) {
        text += std::to_string(random() % 100000);
      } else {
        text += vocabulary[pick(random)];
        if (r == 1) text += ",";
        if (r == 2) text += ".";
      }
    }
  }

  std::unique_ptr<LFM3AudioTokenizer> tokenizer() const {
    return std::make_unique<LFM3AudioTokenizer>(folder / "tokenizer.json");
  }
};

void BM_Lfm3TokenizerEncode_First(benchmark::State& state) {
  const TokenizerFixture fixture;
  for (auto _ : state) {
    state.PauseTiming();
    auto tokenizer = fixture.tokenizer();
    state.ResumeTiming();
    auto ids = tokenizer->encode(fixture.text);
    benchmark::DoNotOptimize(ids.data());
    state.PauseTiming();
    tokenizer.reset();
    state.ResumeTiming();
  }
  state.counters["words"] = 10000;
}

void BM_Lfm3TokenizerEncode(benchmark::State& state) {
  const TokenizerFixture fixture;
  auto tokenizer = fixture.tokenizer();
  benchmark::DoNotOptimize(tokenizer->encode(fixture.text).data());
  for (auto _ : state) {
    auto ids = tokenizer->encode(fixture.text);
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["words"] = 10000;
}

BENCHMARK(BM_Lfm3MelWhole30s)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_Lfm3MelWhole30s_Baseline)->Unit(benchmark::kMillisecond)->MinTime(benchtimes::kPairMinTime);
BENCHMARK(BM_Lfm3TokenizerEncode_First)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lfm3TokenizerEncode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesselaudio
