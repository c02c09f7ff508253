// Speaker assignment against a full in-memory speaker database.
//
// BM_AssignSpeaker: one 256-value embedding against 1,000 stored speakers, with no match and too
// little speech for a new speaker, so the database stays as it is: one linear scan of cosine
// distances (three 256-float dot products each, the square roots skipped for unit vectors).
// BM_AssignSpeaker_Baseline: the same database walked in place with the two 256-float dot products
// of each record (platform::dsp::dot): the scan's arithmetic and reads without its checks and
// bookkeeping, compared on their CPU time.

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/dsp/VectorOps.h"
#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "speech/Shared/AppLogger.h"

namespace tesselaudio {
namespace {

constexpr int kManagerSpeakers = 1000;

std::vector<std::vector<float>> randomEmbeddings(int count) {
  std::mt19937 random(1000);
  std::normal_distribution<float> value;
  std::vector<std::vector<float>> embeddings;
  for (int i = 0; i < count; ++i) {
    std::vector<float> e(SpeakerManager::embeddingSize);
    for (float& v : e) v = value(random);
    embeddings.push_back(VDSPOperations::l2Normalize(e));
  }
  return embeddings;
}

// One random direction per speaker, the last of `embeddings` left out: it is the query.
void fill(SpeakerManager& manager, const std::vector<std::vector<float>>& embeddings) {
  for (int i = 0; i < kManagerSpeakers; ++i) {
    manager.upsertSpeaker(std::to_string(i + 1), std::nullopt, embeddings[i], 5, {}, 1, 0.0, 0.0, false);
  }
}

void BM_AssignSpeaker(benchmark::State& state) {
  // Random directions in 256 dimensions lie about 1 apart; 0.5 leaves every one unmatched.
  SpeakerManager manager(0.5f, 0.3f, 1.0f, 2.0f);
  const auto embeddings = randomEmbeddings(kManagerSpeakers + 1);
  fill(manager, embeddings);
  // The debug line of each refusal is not what is measured.
  const auto level = AppLogger::minimumLevel();
  AppLogger::setMinimumLevel(AppLogger::Level::info);
  for (auto _ : state) {
    auto assigned = manager.assignSpeaker(embeddings[kManagerSpeakers], 0.1f);
    benchmark::DoNotOptimize(assigned);
  }
  AppLogger::setMinimumLevel(level);
  if (manager.speakerCount() != kManagerSpeakers) state.SkipWithError("the database changed");
  state.SetItemsProcessed(state.iterations() * kManagerSpeakers);
}

void BM_AssignSpeaker_Baseline(benchmark::State& state) {
  SpeakerManager manager(0.5f, 0.3f, 1.0f, 2.0f);
  const auto embeddings = randomEmbeddings(kManagerSpeakers + 1);
  fill(manager, embeddings);
  const std::vector<float>& query = embeddings[kManagerSpeakers];
  for (auto _ : state) {
    float sum = 0;
    for (const auto& [id, speaker] : manager.speakerDatabase()) {
      sum += platform::dsp::dot(query, speaker.currentEmbedding) +
             platform::dsp::dot(speaker.currentEmbedding, speaker.currentEmbedding);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kManagerSpeakers);
}

BENCHMARK(BM_AssignSpeaker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssignSpeaker_Baseline)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tesselaudio
