// The streaming Sortformer's per-chunk work at the balancedV2_1 shape: 6 core frames of 4 slots
// and 512-value embeddings, one chunk standing for 0.48 s of audio.
//
// BM_StreamingUpdate: the speaker-cache and FIFO update in its steady state, with a full cache:
//   every 24th chunk moves 144 frames and compresses the cache, so the time is amortised over that
//   cycle. RTF = processing time ÷ 0.48 s of audio.
// BM_StreamingUpdate_Baseline: the update's copies and the arithmetic any such update needs, on
//   plain vectors of the same sizes: the FIFO's predictions taken from the model's rows, the
//   chunk's core appended to the FIFO, every 24th chunk the oldest 144 frames moved to the cache,
//   their silent frames folded into a mean, every frame scored with two logarithms a value and one
//   sum a frame, each speaker's best frames boosted and the 188 best gathered into a new cache, the
//   results copied out. The update adds its own bookkeeping around the same work.
// BM_RunMainModel: one inference step on the band-oracle stand-in model (copying the inputs into
//   the aligned buffers, running the executor, reading the outputs back), full cache and FIFO.
// BM_RunMainModel_Baseline: the inputs copied into the same buffers with std::copy, then the model's
//   prediction: the step is defined by that copy, and both sides making the same memory traffic
//   keeps other work's traffic out of the ratio. The difference is what runMainModel's padding,
//   copying and output reads cost beyond it.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchTimes.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "speech/Diarizer/Sortformer/SortformerStateUpdater.h"
#include "tests/support/SortformerModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

constexpr double kSortformerChunkSeconds = 0.48;
constexpr std::int64_t kDims = 512;
constexpr std::int64_t kSpeakers = 4;
constexpr std::int64_t kChunkFrames = 14;

// Every fifth frame silent, speakers taking turns of 12 frames.
float probability(std::int64_t frame, std::int64_t slot) {
  if (frame % 5 == 0) return 0.01f;
  return (frame / 12) % kSpeakers == slot ? 0.9f : 0.05f;
}

// One prediction array long enough for any cache and FIFO fill, and one chunk of embeddings.
struct UpdateInputs {
  explicit UpdateInputs(const SortformerConfig& config) {
    const std::int64_t rows = config.spkcacheLen + config.fifoLen + kChunkFrames;
    preds.resize(static_cast<std::size_t>(rows * kSpeakers));
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t s = 0; s < kSpeakers; ++s) preds[static_cast<std::size_t>(r * kSpeakers + s)] = probability(r, s);
    }
    chunk.resize(static_cast<std::size_t>(kChunkFrames * kDims));
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 97) * 0.01f;
  }

  std::vector<float> preds;
  std::vector<float> chunk;
};

void BM_StreamingUpdate(benchmark::State& state) {
  const auto& config = SortformerConfig::balancedV2_1();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState streaming(config);
  const UpdateInputs inputs(config);
  const auto& preds = inputs.preds;
  const auto& chunk = inputs.chunk;

  // Warm up until the cache has been compressed once: the steady state.
  while (!streaming.spkcachePreds) updater.streamingUpdate(streaming, chunk, preds, 1, 7);

  for (auto _ : state) {
    auto result = updater.streamingUpdate(streaming, chunk, preds, 1, 7);
    benchmark::DoNotOptimize(result.confirmed.data());
  }
  state.counters["RTF"] = benchmark::Counter(
      kSortformerChunkSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamingUpdate)->MinTime(benchtimes::kPairMinTime);

void BM_StreamingUpdate_Baseline(benchmark::State& state) {
  const auto& config = SortformerConfig::balancedV2_1();
  constexpr std::int64_t kLeft = 1;
  constexpr std::int64_t kRight = 7;
  constexpr std::int64_t kCore = kChunkFrames - kLeft - kRight;
  const auto at = [](std::int64_t frames, std::int64_t width) { return static_cast<std::ptrdiff_t>(frames * width); };
  const UpdateInputs inputs(config);
  const auto& preds = inputs.preds;
  const auto& chunk = inputs.chunk;

  std::vector<float> cache(static_cast<std::size_t>(config.spkcacheLen * kDims), 0.5f);
  std::vector<float> cachePreds(static_cast<std::size_t>(config.spkcacheLen * kSpeakers), 0.5f);
  std::vector<float> fifo;
  std::vector<float> fifoPreds;
  std::vector<float> silenceMean(static_cast<std::size_t>(kDims), 0.0f);
  std::int64_t silentFrames = 0;
  std::vector<float> scores;
  std::vector<std::int64_t> order;
  const auto size = [](std::int64_t count) { return static_cast<std::size_t>(count); };
  std::int64_t fifoLength = 0;
  for (auto _ : state) {
    const std::int64_t c = config.spkcacheLen;
    fifoPreds.assign(preds.begin() + at(c, kSpeakers), preds.begin() + at(c + fifoLength, kSpeakers));
    const auto coreRow = c + fifoLength + kLeft;
    fifo.insert(fifo.end(), chunk.begin() + at(kLeft, kDims), chunk.begin() + at(kLeft + kCore, kDims));
    fifoPreds.insert(fifoPreds.end(), preds.begin() + at(coreRow, kSpeakers), preds.begin() + at(coreRow + kCore, kSpeakers));
    fifoLength += kCore;
    if (fifoLength > config.fifoLen) {
      const std::int64_t pop = std::max(config.spkcacheUpdatePeriod, fifoLength - config.fifoLen);
      cache.insert(cache.end(), fifo.begin(), fifo.begin() + at(pop, kDims));
      cachePreds.insert(cachePreds.end(), fifoPreds.begin(), fifoPreds.begin() + at(pop, kSpeakers));
      fifo.erase(fifo.begin(), fifo.begin() + at(pop, kDims));
      fifoPreds.erase(fifoPreds.begin(), fifoPreds.begin() + at(pop, kSpeakers));
      fifoLength -= pop;
      // What any such update must compute: the silent frames folded into their mean, each value's
      // two logarithms with one sum per frame, each speaker's best frames boosted, the best-scored
      // frames kept in time order.
      for (std::int64_t frame = 0; frame < pop; ++frame) {
        const auto row = cachePreds.end() - at(pop - frame, kSpeakers);
        if (std::accumulate(row, row + kSpeakers, 0.0f) >= config.silenceThreshold) continue;
        const auto emb = cache.end() - at(pop - frame, kDims);
        const auto count = static_cast<float>(silentFrames++);
        for (std::int64_t j = 0; j < kDims; ++j) silenceMean[size(j)] = (silenceMean[size(j)] * count + emb[j]) / (count + 1);
      }
      const std::int64_t frames = static_cast<std::int64_t>(cachePreds.size()) / kSpeakers;
      scores.resize(cachePreds.size());
      for (std::int64_t frame = 0; frame < frames; ++frame) {
        float frameSum = 0;
        for (std::int64_t s = 0; s < kSpeakers; ++s) {
          const float p = cachePreds[size(frame * kSpeakers + s)];
          const float b = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - config.predScoreThreshold));
          scores[size(frame * kSpeakers + s)] = std::log(std::max(p, config.predScoreThreshold)) - b;
          frameSum += b;
        }
        for (std::int64_t s = 0; s < kSpeakers; ++s) scores[size(frame * kSpeakers + s)] += frameSum;
      }
      // Each speaker's best frames get a bonus, twice, as the cache shares its room among them.
      const std::int64_t perSpeaker = config.spkcacheLen / kSpeakers - config.spkcacheSilFramesPerSpk;
      for (const float rate : {config.strongBoostRate, config.weakBoostRate}) {
        const auto best = static_cast<std::int64_t>(rate * static_cast<float>(perSpeaker));
        for (std::int64_t s = 0; s < kSpeakers; ++s) {
          order.resize(size(frames));
          std::iota(order.begin(), order.end(), 0);
          std::partial_sort(order.begin(), order.begin() + at(best, 1), order.end(), [&](std::int64_t a, std::int64_t b) {
            return scores[size(a * kSpeakers + s)] > scores[size(b * kSpeakers + s)];
          });
          for (std::int64_t i = 0; i < best; ++i) scores[size(order[size(i)] * kSpeakers + s)] += 1.0f;
        }
      }
      order.resize(scores.size());
      std::iota(order.begin(), order.end(), 0);
      std::partial_sort(order.begin(), order.begin() + at(config.spkcacheLen, 1), order.end(),
                        [&](std::int64_t a, std::int64_t b) { return scores[size(a)] > scores[size(b)]; });
      std::sort(order.begin(), order.begin() + at(config.spkcacheLen, 1));
      std::vector<float> kept;
      std::vector<float> keptPreds;
      kept.reserve(cache.capacity());
      keptPreds.reserve(cachePreds.capacity());
      for (std::int64_t i = 0; i < config.spkcacheLen; ++i) {
        const auto from = order[size(i)] / kSpeakers;
        kept.insert(kept.end(), cache.begin() + at(from, kDims), cache.begin() + at(from + 1, kDims));
        keptPreds.insert(keptPreds.end(), cachePreds.begin() + at(from, kSpeakers),
                         cachePreds.begin() + at(from + 1, kSpeakers));
      }
      cache = std::move(kept);
      cachePreds = std::move(keptPreds);
    }
    std::vector<float> confirmed(preds.begin() + at(coreRow, kSpeakers), preds.begin() + at(coreRow + kCore, kSpeakers));
    std::vector<float> tentative(preds.begin() + at(coreRow + kCore, kSpeakers),
                                 preds.begin() + at(coreRow + kCore + kRight, kSpeakers));
    benchmark::DoNotOptimize(confirmed.data());
    benchmark::DoNotOptimize(tentative.data());
  }
  benchmark::DoNotOptimize(cache.data());
  state.counters["RTF"] = benchmark::Counter(
      kSortformerChunkSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamingUpdate_Baseline)->MinTime(benchtimes::kPairMinTime);

// A chunk of band-limited audio and a full cache and FIFO of its embeddings.
struct MainModelInputs {
  std::vector<float> chunk;
  std::int64_t chunkLength = 0;
  std::vector<float> spkcache;
  std::vector<float> fifo;
};

MainModelInputs prepareInputs(const SortformerModels& models, const SortformerConfig& config) {
  MainModelInputs inputs;
  std::vector<float> audio;
  for (int slot = 0; slot < 4; ++slot) {
    const auto band = testsupport::sortformerBandAudio(slot, 16000);
    audio.insert(audio.end(), band.begin(), band.end());
  }
  SortformerFeatureLoader loader(config, audio);
  std::vector<float> embeddings;
  while (auto chunk = loader.next()) {
    auto output = models.runMainModel(chunk->chunkFeatures, chunk->chunkLength, {}, 0, {}, 0, config);
    embeddings.insert(embeddings.end(), output.chunkEmbeddings.begin(),
                      output.chunkEmbeddings.begin() + output.chunkLength * kDims);
    if (inputs.chunk.empty() && chunk->leftOffset > 0) {
      inputs.chunk = chunk->chunkFeatures;
      inputs.chunkLength = chunk->chunkLength;
    }
  }
  for (std::int64_t f = 0; f < config.spkcacheLen; ++f) {
    const auto row = embeddings.begin() + static_cast<std::ptrdiff_t>((f % (embeddings.size() / kDims)) * kDims);
    inputs.spkcache.insert(inputs.spkcache.end(), row, row + kDims);
  }
  inputs.fifo = inputs.spkcache;
  return inputs;
}

void BM_RunMainModel(benchmark::State& state) {
  const auto& config = SortformerConfig::balancedV2_1();
  testsupport::TemporaryFolder folder;
  const auto bundle = testsupport::sortformerBandOracleModel().writeBundle(folder.path());
  const SortformerModels models(config, std::make_shared<const platform::MLModel>(bundle), 0);
  const auto inputs = prepareInputs(models, config);
  for (auto _ : state) {
    auto output = models.runMainModel(inputs.chunk, inputs.chunkLength, inputs.spkcache, config.spkcacheLen,
                                      inputs.fifo, config.fifoLen, config);
    benchmark::DoNotOptimize(output.predictions.data());
  }
  state.counters["RTF"] = benchmark::Counter(
      kSortformerChunkSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunMainModel)->MinTime(benchtimes::kPairMinTime);

// The same copies and prediction straight on the model: what runMainModel adds on top (padding,
// lengths, reading the outputs back) is the difference.
void BM_RunMainModel_Baseline(benchmark::State& state) {
  const auto& config = SortformerConfig::balancedV2_1();
  testsupport::TemporaryFolder folder;
  const auto bundle = testsupport::sortformerBandOracleModel().writeBundle(folder.path());
  const SortformerModels models(config, std::make_shared<const platform::MLModel>(bundle), 0);
  const auto inputs = prepareInputs(models, config);
  // One step leaves the inputs in the buffers.
  models.runMainModel(inputs.chunk, inputs.chunkLength, inputs.spkcache, config.spkcacheLen, inputs.fifo,
                      config.fifoLen, config);
  const platform::MLDictionaryFeatureProvider prepared(std::map<std::string, std::shared_ptr<platform::MLMultiArray>>{
      {"chunk", models.chunkArray},
      {"chunk_lengths", models.chunkLengthArray},
      {"spkcache", models.spkcacheArray},
      {"spkcache_lengths", models.spkcacheLengthArray},
      {"fifo", models.fifoArray},
      {"fifo_lengths", models.fifoLengthArray},
  });
  const auto copyInto = [](const std::vector<float>& from, platform::MLMultiArray& to) {
    std::copy(from.begin(), from.end(), static_cast<float*>(to.dataPointer()));
  };
  for (auto _ : state) {
    copyInto(inputs.chunk, *models.chunkArray);
    copyInto(inputs.fifo, *models.fifoArray);
    copyInto(inputs.spkcache, *models.spkcacheArray);
    auto outputs = models.mainModel->prediction(prepared);
    benchmark::DoNotOptimize(outputs.get());
  }
  state.counters["RTF"] = benchmark::Counter(
      kSortformerChunkSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunMainModel_Baseline)->MinTime(benchtimes::kPairMinTime);

}  // namespace
}  // namespace tesselaudio
