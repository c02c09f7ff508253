// The vocabulary bias of the multilingual recogniser.
//
//   BM_SelectToken  the token choice over 13,088 float32 logits with a bias of 200 terms of about
//                   8 scalars each and a tail in the middle of a term: two decode steps per
//                   emitted token (the emission and the blank after it), each emission observed,
//                   beside
//   BM_SelectToken_Baseline  a plain argmax of the same logits, as many times. Counters:
//                   `computed` candidate lists per emission (at most 1) and `cacheHits` per
//                   emission.
//
// Runs on one core; set OPENBLAS_NUM_THREADS=1 on a loaded machine like the other benchmarks of
// bench_multilingual.

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/support/MultiArrays.h"

namespace {

using tesselaudio::CustomVocabularyTerm;
using tesselaudio::NemotronVocabularyBias;
using Manager = tesselaudio::StreamingNemotronMultilingualAsrManager;

constexpr std::int64_t kLogits = 13088;
constexpr std::int64_t kBlank = kLogits - 1;
constexpr int kTerms = 200;
constexpr int kStepsPerEmission = 2;

struct Setup {
  Manager::State state;
  std::shared_ptr<platform::MLMultiArray> logits;
  std::int64_t midTermToken = 0;  // '▁' + the first three letters of term 0
  std::u32string midTermTail;
};

// 200 seven-letter words ('▁' + 7 = 8 scalars); the vocabulary holds each word's first two and
// three letters as word starts and its later letters in pieces of two, filled up with other
// pieces to the real vocabulary's size.
Setup makeSetup() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::map<std::int64_t, std::string> pieces;
  std::map<std::string, std::int64_t> ids;
  const auto add = [&](const std::string& piece) {
    if (ids.contains(piece) || static_cast<std::int64_t>(pieces.size()) >= kBlank) return;
    const auto id = static_cast<std::int64_t>(pieces.size());
    ids[piece] = id;
    pieces[id] = piece;
  };
  std::vector<CustomVocabularyTerm> terms;
  for (int t = 0; t < kTerms; ++t) {
    std::string word;
    for (int i = 0; i < 7; ++i) word.push_back(static_cast<char>(letter(random)));
    terms.emplace_back(word);
    add("▁" + word.substr(0, 2));
    add("▁" + word.substr(0, 3));
    add(word.substr(3, 2));
    add(word.substr(5, 2));
  }
  for (int filler = 0; static_cast<std::int64_t>(pieces.size()) < kBlank; ++filler) {
    std::string piece = filler % 2 ? "▁" : "";
    for (int i = 0; i < 2 + filler % 4; ++i) piece.push_back(static_cast<char>(letter(random)));
    add(piece);
  }

  Setup setup;
  setup.state.config.blankIdx = kBlank;
  setup.state.config.vocabSize = kBlank;
  setup.state.vocabularyBias = std::make_shared<NemotronVocabularyBias>(
      *NemotronVocabularyBias::make(terms, pieces, NemotronVocabularyBias::kDefaultBoost));
  setup.midTermToken = ids.at("▁" + terms[0].text.substr(0, 3));
  setup.state.vocabularyBias->observe(setup.midTermToken);
  setup.midTermTail = setup.state.vocabularyBias->tail();

  std::normal_distribution<double> score(0.0, 3.0);
  std::vector<double> values(static_cast<std::size_t>(kLogits));
  for (double& value : values) value = score(random);
  values[static_cast<std::size_t>(kBlank)] = 12.0;  // the blank leads by a margin no boost closes
  setup.logits = testsupport::makeArray({1, 1, 1, kLogits}, values);
  return setup;
}

void BM_SelectToken(benchmark::State& state) {
  Setup setup = makeSetup();
  auto& bias = *setup.state.vocabularyBias;
  const auto computedBefore = bias.candidateComputations();
  std::int64_t emissions = 0;
  std::int64_t steps = 0;
  for (auto _ : state) {
    for (int step = 0; step < kStepsPerEmission; ++step) {
      benchmark::DoNotOptimize(Manager::selectToken(setup.state, *setup.logits));
      ++steps;
    }
    // One emission: observed, then the tail goes back to the middle of the term for the next.
    bias.observe(setup.midTermToken);
    bias.restoreMatchState(setup.midTermTail);
    ++emissions;
  }
  const double computed = static_cast<double>(bias.candidateComputations() - computedBefore);
  state.counters["computed"] = computed / static_cast<double>(emissions);
  state.counters["cacheHits"] = (static_cast<double>(steps) - computed) / static_cast<double>(emissions);
}
BENCHMARK(BM_SelectToken)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

void BM_SelectToken_Baseline(benchmark::State& state) {
  Setup setup = makeSetup();
  setup.state.vocabularyBias.reset();
  for (auto _ : state) {
    for (int step = 0; step < kStepsPerEmission; ++step) {
      benchmark::DoNotOptimize(Manager::selectToken(setup.state, *setup.logits));
    }
  }
}
BENCHMARK(BM_SelectToken_Baseline)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace
