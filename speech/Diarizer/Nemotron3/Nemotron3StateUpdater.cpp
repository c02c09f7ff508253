/*
 * Advances the streaming diarization state after one model run and returns the chunk's 10 ms
 * probabilities. update first checks the whole call through checkInputs, so a refused call changes
 * nothing. It then appends the chunk's valid frames (left context dropped) to the FIFO, pops the
 * oldest frames when the FIFO overflows or the chunk holds no valid frames, and appends the popped
 * frames to the speaker cache. When the cache would exceed spkcacheLen, compressSpkcache scores
 * every frame–speaker pair from its probabilities, boosts each speaker's strongest pairs, reserves
 * silence slots and keeps the best spkcacheLen pairs, grouped by speaker in frame order. From then
 * on the cache is marked compressed, and later compressions rank it by the probabilities stored
 * with it instead of the model's.
 */
#include "speech/Diarizer/Nemotron3/Nemotron3StateUpdater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "speech/Diarizer/Nemotron3/Nemotron3Error.h"

namespace tesselaudio {
namespace {

// ln 2, added to every pair score and, scaled, used as the per-pass boost in boostTopKScores.
constexpr float kLn2 = 0.6931472f;
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr float kPlusInfinity = std::numeric_limits<float>::infinity();

std::size_t size(std::int64_t value) { return static_cast<std::size_t>(value); }

// ln of x, clipped from above at the largest finite float.
float clippedLog(float x) { return std::min(std::log(x), std::numeric_limits<float>::max()); }

// A bounded list of the best candidates seen so far, best first. A candidate displaces or
// precedes an earlier one only with a strictly greater score, so earlier candidates win ties.
class InsertionList {
 public:
  // id is whatever the caller ranks by: a frame index in boostTopKScores, a speaker-major pair
  // index in topKIndices.
  struct Entry {
    float score;
    std::int64_t id;
  };

  // One slot beyond capacity because offer inserts before it drops the last entry.
  explicit InsertionList(std::size_t capacity) : capacity_(capacity) { entries_.reserve(capacity + 1); }

  void offer(float score, std::int64_t id) {
    if (capacity_ == 0) return;
    // When full, a score not strictly above the worst entry (a tie or a NaN) is rejected without a
    // search.
    if (entries_.size() == capacity_ && !(score > entries_.back().score)) return;
    // upper_bound with "greater than" lands after every entry scoring at least `score`, so equal
    // scores stay in arrival order; e.g. [3, 2] offered 2 becomes [3, 2, 2new].
    const auto at = std::upper_bound(entries_.begin(), entries_.end(), score,
                                     [](float s, const Entry& e) { return s > e.score; });
    entries_.insert(at, Entry{score, id});
    if (entries_.size() > capacity_) entries_.pop_back();
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::size_t capacity_;
  std::vector<Entry> entries_;
};

using Candidate = InsertionList::Entry;

// Keeps the k best of `candidates` (given in increasing id order), in no particular order: the
// greater score first, the smaller id on equal scores, which is what the insertion list keeps.
// A selection in linear time; a NaN score compares with nothing, so a list holding one goes
// through the insertion list, whose outcome it has always decided.
void keepBest(std::vector<Candidate>& candidates, std::size_t k) {
  // Within k, every candidate is kept as given.
  if (candidates.size() <= k) return;
  if (std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return std::isnan(c.score); })) {
    InsertionList best(k);
    for (const Candidate& c : candidates) best.offer(c.score, c.id);
    candidates.assign(best.entries().begin(), best.entries().end());
    return;
  }
  // Orders by score descending, then id ascending, a strict weak ordering once NaN is excluded;
  // the first k after nth_element are exactly the ones the insertion list would keep.
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return a.score > b.score || (a.score == b.score && a.id < b.id);
                   });
  candidates.resize(k);
}

// logPredScores then disableLowScores with `minPosScores`, the same values bit for bit, without
// the logarithms of pairs the second would disable: a frame with no probability above 0.5 is −∞
// throughout, and only pairs above 0.5 need a logarithm of their own.
std::vector<float> activeLogPredScores(const Nemotron3Config& config, std::span<const float> preds,
                                       std::int64_t frameCount, std::int64_t minPosScores) {
  const std::int64_t n = config.numSpeakers;
  const float threshold = config.predScoreThreshold;
  // Pairs never computed keep −∞, the value disableLowScores gives any pair not above 0.5.
  std::vector<float> scores(size(frameCount * n), kMinusInfinity);
  std::vector<float> rest(size(n));
  std::vector<std::int64_t> positive(size(n), 0);
  for (std::int64_t f = 0; f < frameCount; ++f) {
    const float* p = preds.data() + f * n;
    bool anyActive = false;
    for (std::int64_t s = 0; s < n; ++s) anyActive = anyActive || p[s] > 0.5f;
    if (!anyActive) continue;
    float sum = 0.0f;
    for (std::int64_t s = 0; s < n; ++s) {
      // rest[s] is ln(1 − p_s) with the argument floored at the threshold; sum totals it over all
      // speakers.
      rest[size(s)] = clippedLog(std::max(1.0f - p[s], threshold));
      sum += rest[size(s)];
    }
    for (std::int64_t s = 0; s < n; ++s) {
      // Written as "not above" so that a NaN probability stays disabled.
      if (!(p[s] > 0.5f)) continue;
      const float present = clippedLog(std::max(p[s], threshold));
      // ln p_s plus ln(1 − p) of every other speaker plus ln 2, grouped as in logPredScores so the
      // results match bit for bit. E.g. two speakers at [0.9, 0.1] with a threshold below 0.1: ln
      // 0.9 + ln 0.9 + ln 2 ≈ 0.483 for speaker 0.
      const float score = (sum + (present - rest[size(s)])) + kLn2;
      scores[size(f * n + s)] = score;
      // Counted only among pairs above 0.5, as disableLowScores counts them.
      if (score > 0) ++positive[size(s)];
    }
  }
  for (std::int64_t i = 0; i < frameCount * n; ++i) {
    // A non-positive score is dropped only for a speaker with at least minPosScores positive
    // frames, so a speaker with few confident frames keeps its weaker ones.
    if (scores[size(i)] <= 0 && positive[size(i % n)] >= minPosScores) scores[size(i)] = kMinusInfinity;
  }
  return scores;
}

}  // namespace

Nemotron3StateUpdater::Nemotron3StateUpdater(const Nemotron3Config& config, std::vector<float> silenceEmbedding)
    : config_(config), silenceEmbedding_(std::move(silenceEmbedding)) {}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings,
                                                   std::int64_t chunkEncLength,
                                                   std::span<const float> predictions,
                                                   std::span<const float> highResPredictions, std::int64_t lc,
                                                   std::int64_t rc) const {
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t dims = config_.preEncoderDims;
  const std::int64_t up = config_.upsampleFactor;
  // Refused before the state is read, so it stays untouched.
  if (lc < 0 || rc < 0 || lc + rc > config_.chunkEncFrames()) {
    throw Nemotron3Error::invalidState(fmt::format(
        "context of {} + {} frames does not fit a chunk of {} frames", lc, rc, config_.chunkEncFrames()));
  }
  const std::int64_t m = state.spkcacheLength;
  const std::int64_t fifoCount = state.fifoLength;

  // 1. The chunk's own valid frames.
  const std::int64_t maxCore = config_.chunkEncFrames() - lc - rc;
  // Rows after the left context, capped at the core width; e.g. 14 encoder frames with lc = rc = 1
  // and chunkEncLength 14 give min(13, 12) = 12, and chunkEncLength 0 gives 0.
  const std::int64_t valid = std::min(std::max<std::int64_t>(chunkEncLength - lc, 0), maxCore);

  // 3. How many frames leave the FIFO.
  const std::int64_t total = fifoCount + valid;
  std::int64_t popOut = 0;
  // A chunk with no valid frames flushes the whole FIFO into the cache.
  if (valid == 0) {
    popOut = fifoCount;
  } else if (total > config_.fifoLen) {
    // At least spkcacheUpdatePeriod frames leave once the FIFO overflows, never more than the
    // queue holds. E.g. fifoLen 10, period 4: 8 + 6 = 14 pops 4 and keeps 10; 9 + 2 = 11 pops 4
    // and keeps 7. With total ≤ fifoLen nothing pops.
    popOut = std::min(std::max(config_.spkcacheUpdatePeriod, total - config_.fifoLen), total);
  }
  // Every check comes before the first write to state, so a thrown error leaves it as it was.
  checkInputs(state, chunkEmbeddings.size(), predictions.size(), highResPredictions.size(), lc, valid, popOut);

  // 2. Slices of the model output.
  const auto modelCachePreds = predictions.subspan(0, size(n * m));
  const auto modelFifoPreds = predictions.subspan(size(n * m), size(n * fifoCount));
  const auto chunkPreds = predictions.subspan(size(n * (m + fifoCount + lc)), size(n * valid));
  const auto chunkHighRes = highResPredictions.subspan(size(up * n * (m + fifoCount + lc)), size(up * n * valid));

  // 4. The queue: the FIFO, then the chunk's own frames (context dropped).
  std::vector<float> queueEmbs(state.fifo.begin(), state.fifo.begin() + dims * fifoCount);
  const auto ownEmbs = chunkEmbeddings.subspan(size(dims * lc), size(dims * valid));
  queueEmbs.insert(queueEmbs.end(), ownEmbs.begin(), ownEmbs.end());
  // The FIFO's probabilities come from this run's model output, not from state.fifoPreds.
  std::vector<float> queuePreds(modelFifoPreds.begin(), modelFifoPreds.end());
  queuePreds.insert(queuePreds.end(), chunkPreds.begin(), chunkPreds.end());

  // 5. What stays in the FIFO moves to its front; the rest of it is cleared.
  const std::int64_t kept = total - popOut;
  std::fill(std::copy(queueEmbs.begin() + dims * popOut, queueEmbs.end(), state.fifo.begin()), state.fifo.end(),
            0.0f);
  std::fill(std::copy(queuePreds.begin() + n * popOut, queuePreds.end(), state.fifoPreds.begin()),
            state.fifoPreds.end(), 0.0f);
  state.fifoLength = kept;

  // 6. The popped frames join the speaker cache.
  const std::int64_t newLength = m + popOut;
  const auto poppedEmbs = std::span<const float>(queueEmbs).subspan(0, size(dims * popOut));
  const auto poppedPreds = std::span<const float>(queuePreds).subspan(0, size(n * popOut));
  // Overflow: the old cache plus the popped rows are compressed back to exactly spkcacheLen rows.
  if (newLength > config_.spkcacheLen) {
    std::vector<float> cacheEmbs(state.spkcache.begin(), state.spkcache.begin() + dims * m);
    cacheEmbs.insert(cacheEmbs.end(), poppedEmbs.begin(), poppedEmbs.end());
    std::vector<float> cachePreds;
    // A compressed cache is ranked by its stored probabilities; before the first compression, by
    // the model's fresh probabilities for the cache rows.
    if (state.spkcacheCompressed) {
      cachePreds.assign(state.spkcachePreds.begin(), state.spkcachePreds.begin() + n * m);
    } else {
      cachePreds.assign(modelCachePreds.begin(), modelCachePreds.end());
    }
    cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
    const auto compressed = compressSpkcache(cacheEmbs, cachePreds, newLength);
    std::fill(std::copy(compressed.spkcache.begin(), compressed.spkcache.end(), state.spkcache.begin()),
              state.spkcache.end(), 0.0f);
    std::fill(std::copy(compressed.spkcachePreds.begin(), compressed.spkcachePreds.end(), state.spkcachePreds.begin()),
              state.spkcachePreds.end(), 0.0f);
    state.spkcacheLength = config_.spkcacheLen;
    state.spkcacheCompressed = true;
  } else if (popOut >= 1) {
    std::copy(poppedEmbs.begin(), poppedEmbs.end(), state.spkcache.begin() + dims * m);
    std::copy(poppedPreds.begin(), poppedPreds.end(), state.spkcachePreds.begin() + n * m);
    state.spkcacheLength = newLength;
  }

  // 7. The chunk's new 10 ms probabilities.
  return Nemotron3ChunkResult{std::vector<float>(chunkHighRes.begin(), chunkHighRes.end()), valid * up, n};
}

void Nemotron3StateUpdater::checkInputs(const Nemotron3StreamingState& state, std::size_t embeddingCount,
                                        std::size_t predictionCount, std::size_t highResCount, std::int64_t lc,
                                        std::int64_t valid, std::int64_t popOut) const {
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t dims = config_.preEncoderDims;
  auto refuse = [](const std::string& message) { throw Nemotron3Error::invalidState(message); };
  auto tooShort = [&](const char* what, std::size_t have, std::int64_t need) {
    if (have < size(need)) refuse(fmt::format("{} holds {} values, needs {}", what, have, need));
  };
  if (state.spkcacheLength < 0 || state.spkcacheLength > config_.spkcacheLen) {
    refuse(fmt::format("spkcacheLength {} outside 0...{}", state.spkcacheLength, config_.spkcacheLen));
  }
  if (state.fifoLength < 0 || state.fifoLength > config_.fifoLen) {
    refuse(fmt::format("fifoLength {} outside 0...{}", state.fifoLength, config_.fifoLen));
  }
  // Buffers must hold full capacity, since update writes up to spkcacheLen and fifoLen rows into
  // them.
  tooShort("spkcache", state.spkcache.size(), dims * config_.spkcacheLen);
  tooShort("spkcachePreds", state.spkcachePreds.size(), n * config_.spkcacheLen);
  tooShort("fifo", state.fifo.size(), dims * config_.fifoLen);
  tooShort("fifoPreds", state.fifoPreds.size(), n * config_.fifoLen);
  // The model outputs must cover cache, FIFO, left context and the chunk's valid frames.
  const std::int64_t rows = state.spkcacheLength + state.fifoLength + lc + valid;
  tooShort("chunkEmbeddings", embeddingCount, dims * (lc + valid));
  tooShort("predictions", predictionCount, n * rows);
  tooShort("highResPredictions", highResCount, config_.upsampleFactor * n * rows);
  const std::int64_t newLength = state.spkcacheLength + popOut;
  if (newLength > config_.spkcacheLen) {
    tooShort("silenceEmbedding", silenceEmbedding_.size(), dims);
    // compressSpkcache numbers pairs s × frameCount + f over newLength plus the silence frames,
    // and marks empty slots with maxIndex, so the largest pair number must stay below it; e.g. n
    // 4, newLength 20, 2 silence frames: 4 × 22 − 1 = 87.
    const std::int64_t largest = n * (newLength + config_.spkcacheSilFramesPerSpk) - 1;
    if (largest >= config_.maxIndex) {
      refuse(fmt::format("compressing {} frames needs index {}, at or beyond maxIndex {}", newLength, largest,
                         config_.maxIndex));
    }
  }
}

Nemotron3StateUpdater::CompressedCache Nemotron3StateUpdater::compressSpkcache(std::span<const float> embs,
                                                                               std::span<const float> preds,
                                                                               std::int64_t frameCount) const {
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t dims = config_.preEncoderDims;
  const std::int64_t capacity = config_.spkcacheLen;
  const std::int64_t silenceFrames = config_.spkcacheSilFramesPerSpk;

  // 1. Per-speaker quotas, truncated toward zero as in single precision.
  const float quota = static_cast<float>(capacity / n - silenceFrames);
  const auto strongK = static_cast<std::int64_t>(config_.strongBoostRate * quota);
  const auto weakK = static_cast<std::int64_t>(config_.weakBoostRate * quota);
  const auto minPos = static_cast<std::int64_t>(config_.minPosScoresRate * quota);

  // Pairs not above 0.5, and weak pairs of well-covered speakers, come back −∞ and take no part
  // below.
  auto scores = activeLogPredScores(config_, preds, frameCount, minPos);
  // Frames at or beyond the cache's capacity are the newest ones.
  if (config_.scoresBoostLatest > 0) {
    for (std::int64_t i = capacity * n; i < frameCount * n; ++i) {
      // A −∞ pair stays −∞.
      if (scores[size(i)] != kMinusInfinity) scores[size(i)] += config_.scoresBoostLatest;
    }
  }
  // Each speaker's strongK best frames gain 2·ln 2, then its weakK best under the boosted scores
  // gain ln 2 more, so one pair can gain both.
  boostTopKScores(scores, frameCount, strongK, 2.0f);
  boostTopKScores(scores, frameCount, weakK, 1.0f);
  // The reserved silence frames, always chosen.
  scores.resize(size((frameCount + silenceFrames) * n), kPlusInfinity);
  // k is the capacity, so the silence pairs take slots from it.
  const auto picked = topKIndices(scores, frameCount + silenceFrames, capacity);

  // Every slot's embedding is written, so the embeddings are appended rather than cleared first.
  CompressedCache cache{{}, std::vector<float>(size(capacity * n), 0.0f)};
  cache.spkcache.reserve(size(capacity * dims));
  for (std::size_t slot = 0; slot < picked.indices.size(); ++slot) {
    // Silence and padding slots take the silence embedding and keep zero probabilities.
    if (picked.isDisabled[slot]) {
      cache.spkcache.insert(cache.spkcache.end(), silenceEmbedding_.begin(), silenceEmbedding_.begin() + dims);
      continue;
    }
    const std::int64_t frame = picked.indices[slot];
    cache.spkcache.insert(cache.spkcache.end(), embs.begin() + frame * dims, embs.begin() + (frame + 1) * dims);
    std::copy_n(preds.begin() + frame * n, n, cache.spkcachePreds.begin() + static_cast<std::ptrdiff_t>(slot) * n);
  }
  cache.spkcache.resize(size(capacity * dims), 0.0f);
  return cache;
}

// The same score as activeLogPredScores for every pair, computed for all pairs with no −∞ filled
// in.
std::vector<float> Nemotron3StateUpdater::logPredScores(std::span<const float> preds, std::int64_t frameCount) const {
  const std::int64_t n = config_.numSpeakers;
  const float threshold = config_.predScoreThreshold;
  std::vector<float> scores(size(frameCount * n));
  std::vector<float> rest(size(n));
  for (std::int64_t f = 0; f < frameCount; ++f) {
    float sum = 0.0f;
    for (std::int64_t s = 0; s < n; ++s) {
      rest[size(s)] = clippedLog(std::max(1.0f - preds[size(f * n + s)], threshold));
      sum += rest[size(s)];
    }
    for (std::int64_t s = 0; s < n; ++s) {
      const float present = clippedLog(std::max(preds[size(f * n + s)], threshold));
      scores[size(f * n + s)] = (sum + (present - rest[size(s)])) + kLn2;
    }
  }
  return scores;
}

void Nemotron3StateUpdater::disableLowScores(std::span<const float> preds, std::span<float> scores,
                                             std::int64_t frameCount, std::int64_t minPosScores) const {
  const std::int64_t n = config_.numSpeakers;
  std::vector<std::int64_t> positive(size(n), 0);
  for (std::int64_t i = 0; i < frameCount * n; ++i) {
    // Counted in a first pass so the second sees each speaker's full count.
    if (preds[size(i)] > 0.5f && scores[size(i)] > 0) ++positive[size(i % n)];
  }
  for (std::int64_t i = 0; i < frameCount * n; ++i) {
    // Written as "not above" so that a NaN probability is disabled too.
    if (!(preds[size(i)] > 0.5f)) {
      scores[size(i)] = kMinusInfinity;
    } else if (scores[size(i)] <= 0 && positive[size(i % n)] >= minPosScores) {
      scores[size(i)] = kMinusInfinity;
    }
  }
}

void Nemotron3StateUpdater::boostTopKScores(std::span<float> scores, std::int64_t frameCount, std::int64_t k,
                                            float scaleFactor) const {
  // Nothing to boost for k ≤ 0 or no frames.
  if (k <= 0 || frameCount <= 0) return;
  const std::int64_t n = config_.numSpeakers;
  const float boost = scaleFactor * kLn2;
  std::vector<Candidate> best;
  best.reserve(size(frameCount));
  for (std::int64_t s = 0; s < n; ++s) {
    best.clear();
    for (std::int64_t f = 0; f < frameCount; ++f) {
      const float score = scores[size(f * n + s)];
      // −∞ pairs are never boosted and never take a place from a finite one.
      if (score != kMinusInfinity) best.push_back({score, f});
    }
    // A speaker has only frameCount frames, so k is capped there.
    keepBest(best, size(std::min(frameCount, k)));
    for (const auto& entry : best) scores[size(entry.id * n + s)] += boost;
  }
}

Nemotron3StateUpdater::TopK Nemotron3StateUpdater::topKIndices(std::span<const float> scores, std::int64_t frameCount,
                                                               std::int64_t k) const {
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t silenceFrames = config_.spkcacheSilFramesPerSpk;
  // A negative k gives no slots.
  const std::int64_t slots = std::max<std::int64_t>(k, 0);
  // Pairs scored −∞ are never written out, so they need not compete for the list; when no more
  // than k pairs remain, every one of them is kept and nothing needs ranking.
  std::vector<std::int64_t> order;
  order.reserve(size(slots));
  std::int64_t finite = 0;
  // +∞ silence pairs count here, since only −∞ is excluded.
  for (std::int64_t i = 0; i < frameCount * n; ++i) finite += scores[size(i)] != kMinusInfinity ? 1 : 0;
  if (finite <= slots) {
    for (std::int64_t s = 0; s < n; ++s) {
      for (std::int64_t f = 0; f < frameCount; ++f) {
        // Ids are speaker-major (s × frameCount + f) and pushed in that order, so the list is
        // already sorted.
        if (scores[size(f * n + s)] != kMinusInfinity) order.push_back(s * frameCount + f);
      }
    }
  } else {
    std::vector<Candidate> best;
    best.reserve(size(finite));
    for (std::int64_t s = 0; s < n; ++s) {
      for (std::int64_t f = 0; f < frameCount; ++f) {
        const float score = scores[size(f * n + s)];
        if (score != kMinusInfinity) best.push_back({score, s * frameCount + f});
      }
    }
    keepBest(best, size(slots));
    for (const auto& entry : best) order.push_back(entry.id);
    // Sorting by id groups the kept pairs by speaker, each in frame order, which becomes the slot
    // order of the compressed cache.
    std::sort(order.begin(), order.end());
  }
  // Unfilled slots get maxIndex, which checkInputs keeps above every real id.
  order.resize(size(slots), config_.maxIndex);

  TopK result{std::vector<std::int64_t>(order.size(), 0), std::vector<bool>(order.size(), false)};
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == config_.maxIndex) {
      result.isDisabled[i] = true;
      continue;
    }
    // Only the frame part is kept: a slot stores that frame's embedding and all n of its
    // probabilities.
    const std::int64_t frame = order[i] % frameCount;
    // The last silenceFrames frames are the +∞ rows appended by compressSpkcache; they hold no
    // stored frame.
    if (frame >= frameCount - silenceFrames) {
      result.isDisabled[i] = true;
    } else {
      result.indices[i] = frame;
    }
  }
  return result;
}

}  // namespace tesselaudio
