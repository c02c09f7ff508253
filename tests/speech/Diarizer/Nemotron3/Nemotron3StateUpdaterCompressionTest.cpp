#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Diarizer/Nemotron3/Nemotron3StateUpdater.h"

namespace tesselaudio {
namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// The k best ids by score, the earlier id on equal scores, by a full stable sort.
std::vector<std::int64_t> sortedBest(std::vector<std::int64_t> ids, const std::vector<float>& scoreOf, std::int64_t k) {
  std::stable_sort(ids.begin(), ids.end(), [&](std::int64_t a, std::int64_t b) { return scoreOf[at(a)] > scoreOf[at(b)]; });
  ids.resize(at(std::min<std::int64_t>(k, static_cast<std::int64_t>(ids.size()))));
  return ids;
}

// The compression written out from the documented steps, every selection by sorting: scores,
// disabling, the newest frames' bonus, the strong and weak boosts, then the best pairs in
// speaker-major order with the silence frames always chosen.
Nemotron3StateUpdater::CompressedCache sortingCompress(const Nemotron3StateUpdater& updater,
                                                       const std::vector<float>& embs, const std::vector<float>& preds,
                                                       std::int64_t frames) {
  const auto& config = updater.config();
  const std::int64_t n = config.numSpeakers, capacity = config.spkcacheLen, dims = config.preEncoderDims;
  const std::int64_t silence = config.spkcacheSilFramesPerSpk;
  const float quota = static_cast<float>(capacity / n - silence);
  auto scores = updater.logPredScores(preds, frames);
  updater.disableLowScores(preds, scores, frames, static_cast<std::int64_t>(config.minPosScoresRate * quota));
  for (std::int64_t i = capacity * n; i < frames * n; ++i) {
    if (scores[at(i)] != kMinusInfinity) scores[at(i)] += config.scoresBoostLatest;
  }
  for (const auto& [rate, scale] : {std::pair{config.strongBoostRate, 2.0f}, std::pair{config.weakBoostRate, 1.0f}}) {
    const auto k = static_cast<std::int64_t>(rate * quota);
    for (std::int64_t s = 0; s < n; ++s) {
      std::vector<std::int64_t> finite;
      for (std::int64_t f = 0; f < frames; ++f) {
        if (scores[at(f * n + s)] != kMinusInfinity) finite.push_back(f * n + s);
      }
      for (std::int64_t i : sortedBest(finite, scores, k)) scores[at(i)] += scale * 0.6931472f;
    }
  }
  const std::int64_t total = frames + silence;
  scores.resize(at(total * n), std::numeric_limits<float>::infinity());
  std::vector<float> bySpeaker(at(total * n));
  std::vector<std::int64_t> finite;
  for (std::int64_t s = 0; s < n; ++s) {
    for (std::int64_t f = 0; f < total; ++f) {
      bySpeaker[at(s * total + f)] = scores[at(f * n + s)];
      if (scores[at(f * n + s)] != kMinusInfinity) finite.push_back(s * total + f);
    }
  }
  auto picked = sortedBest(finite, bySpeaker, capacity);
  picked.resize(at(capacity), config.maxIndex);
  std::sort(picked.begin(), picked.end());
  Nemotron3StateUpdater::CompressedCache cache{std::vector<float>(at(capacity * dims), 0.0f),
                                               std::vector<float>(at(capacity * n), 0.0f)};
  for (std::size_t slot = 0; slot < picked.size(); ++slot) {
    const std::int64_t frame = picked[slot] % total;
    const auto embedding = cache.spkcache.begin() + static_cast<std::ptrdiff_t>(slot) * dims;
    if (picked[slot] == config.maxIndex || frame >= frames) {
      std::copy_n(updater.silenceEmbedding().begin(), dims, embedding);
      continue;
    }
    std::copy_n(embs.begin() + frame * dims, dims, embedding);
    std::copy_n(preds.begin() + frame * n, n, cache.spkcachePreds.begin() + static_cast<std::ptrdiff_t>(slot) * n);
  }
  return cache;
}

// Probabilities from a handful of levels, so that scores tie often within and across speakers;
// silent frames, frames of one or two speakers, probabilities of exactly 1 and above, and NaN in
// frames where nobody is above 0.5. Some speakers talk rarely, so that their quotas go unfilled.
std::vector<float> choppyPredictions(std::int64_t frames, std::int64_t n, std::mt19937& random) {
  const float levels[] = {0.55f, 0.7f, 0.7f, 0.9f, 0.9f, 1.0f, 1.25f};
  std::uniform_int_distribution<int> level(0, 6), kind(0, 9);
  std::uniform_int_distribution<std::int64_t> speaker(0, n - 1);
  std::vector<float> preds(at(frames * n), 0.05f);
  for (std::int64_t f = 0; f < frames; ++f) {
    float* row = preds.data() + f * n;
    switch (kind(random)) {
      case 0: break;
      case 1: row[speaker(random)] = std::numeric_limits<float>::quiet_NaN(); break;
      case 2:
        row[speaker(random)] = levels[level(random)];
        row[speaker(random)] = levels[level(random)];
        break;
      default: row[speaker(random) % (f % 3 == 0 ? n : std::max<std::int64_t>(1, n / 2))] = levels[level(random)];
    }
  }
  return preds;
}

// compressSpkcache keeps exactly the frames a full sort of the documented scores keeps, in the
// same slots: ties broken the same way, the scores of disabled pairs never mattering, NaN
// probabilities disabled.
TEST(Nemotron3StateUpdaterCompressionTest, ChoosesAsAFullSortOfTheScores) {
  struct Case {
    const char* name;
    Nemotron3Config config;
  };
  Nemotron3Config small(4, 0, 1, 6, 16, 4, "Small.mlmodelc");
  small.numSpeakers = 2;
  small.preEncoderDims = 3;
  const Case cases[] = {{"offline", Nemotron3Config::offline()}, {"low", Nemotron3Config::low()}, {"small", small}};
  std::mt19937 random(1212);
  for (const auto& c : cases) {
    const std::int64_t n = c.config.numSpeakers, dims = c.config.preEncoderDims, capacity = c.config.spkcacheLen;
    const Nemotron3StateUpdater updater(c.config, std::vector<float>(static_cast<std::size_t>(dims), -1.0f));
    for (const std::int64_t frames : {capacity + 1, capacity + capacity / 3, 2 * capacity + 36}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << frames << " frames");
      const auto preds = choppyPredictions(frames, n, random);
      std::vector<float> embs(at(frames * dims));
      for (std::size_t i = 0; i < embs.size(); ++i) embs[i] = static_cast<float>(i / at(dims));
      const auto expected = sortingCompress(updater, embs, preds, frames);
      const auto got = updater.compressSpkcache(embs, preds, frames);
      EXPECT_EQ(got.spkcache, expected.spkcache);
      EXPECT_EQ(got.spkcachePreds, expected.spkcachePreds);
    }
  }
}

}  // namespace
}  // namespace tesselaudio
