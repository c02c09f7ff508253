/*
 * Times the decoded pieces for transcribeWithTimestamps. Pieces come from argmax over the logits.
 * The integrate-and-fire weights, each repeated three times with a tail weight added, pass through
 * a threshold accumulator that gives one fire index per piece plus a closing one. The audio's RMS
 * energy in 10 ms windows is smoothed and thresholded against its low percentile. Each piece then
 * snaps to the nearest run of speech between a moving cursor and a bound after its fire time, or
 * else follows the previous piece. Finally, pieces ending in "@@" merge with the next into words.
 */
#include "speech/ASR/Paraformer/ParaformerTimestamps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>

#include "speech/ASR/Paraformer/ParaformerConfig.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Shared/LogitsArgmax.h"
#include "speech/ASR/Shared/PieceVocabulary.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio::ParaformerTimestamps {
namespace {

constexpr int kUpsampleFactor = 3;
// A running sum of 0.9999 or more fires, so rounding just under 1.0 still counts.
constexpr float kFireThreshold = 0.9999f;
constexpr double kFireStepSeconds = 0.02;
constexpr double kEnvelopeHopSeconds = 0.01;
constexpr int kSmoothingWindow = 3;
constexpr float kEnergyFloor = 0.0001f;
constexpr float kEnergyFactor = 2.5f;
// Span used when fewer than two fire gaps exist.
constexpr double kSingleSpan = 0.6;
// Lower bound on the last piece's gap before the duration cap.
constexpr double kLastSpanFloor = 0.4;
// Shortest span given to a piece placed without a speech run.
constexpr double kMinimumSpan = 0.1;
// At 10 ms per envelope frame, runs shorter than 30 ms are ignored.
constexpr int kMinimumRunFrames = 3;
constexpr std::string_view kContinuation = "@@";
constexpr std::string_view kWordBoundary = "\u2581";

// The recogniser's own log: these steps are its timestamped form.
const AppLogger& logger() {
  static const AppLogger instance("ParaformerManager");
  return instance;
}

// A piece placed in time, before pieces are joined into words.
struct Placed {
  double start = 0;
  double end = 0;
  std::string text;
};

// Filters ids as transcribe() does, then drops empty pieces so each remaining piece needs exactly
// one fire.
std::vector<std::string> countedPieces(const platform::MLMultiArray& logits, const OutputAxes& axes, int tokenCount,
                                       const std::map<int, std::string>& vocabulary) {
  constexpr OutputFailure kFail = outputFailure<&ASRError::processingFailed>;
  std::vector<int> ids = LogitsArgmax::argmaxPerFrame(logits, axes, tokenCount, "logits", kFail);
  std::erase_if(ids, [](int id) { return id <= ParaformerConfig::eosId; });
  std::vector<std::string> pieces;
  for (const int id : PieceVocabulary::knownIds(ids, vocabulary, logger())) {
    const std::string& piece = vocabulary.at(id);
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

std::vector<float> upsampled(const std::vector<float>& alphas) {
  std::vector<float> weights;
  weights.reserve(alphas.size() * kUpsampleFactor + 1);
  // Alphas {0.4, 0.7} become {0.4, 0.4, 0.4, 0.7, 0.7, 0.7}, and the tail weight follows.
  for (const float alpha : alphas) weights.insert(weights.end(), kUpsampleFactor, alpha);
  weights.push_back(ParaformerConfig::cifTailThreshold);
  return weights;
}

// One fire index per piece and one to close the last: when the weights give another count, they
// are rescaled to sum to exactly that many tokens.
std::vector<int> fireIndices(std::vector<float> weights, std::size_t pieceCount) {
  // The weights are taken by value so rescaling leaves the caller's copy untouched.
  std::vector<int> fires = cifWoHiddenFireIndices(weights, kFireThreshold);
  if (fires.size() == pieceCount + 1) return fires;
  const float sum = std::accumulate(weights.begin(), weights.end(), 0.0f);
  // With 2 pieces, the weights are scaled to sum to 3. The max() keeps all-zero weights from
  // dividing by zero.
  const float scale = static_cast<float>(pieceCount + 1) / std::max(sum, 0.000001f);
  for (float& weight : weights) weight *= scale;
  // The rescaled count is returned as is. segments() copes with any mismatch by placing only
  // min(fires − 1, pieces).
  return cifWoHiddenFireIndices(weights, kFireThreshold);
}

float energyThreshold(const std::vector<float>& envelope) {
  if (envelope.empty()) return kEnergyFloor;
  // The threshold is 2.5 × the 10th-percentile energy, never below kEnergyFloor, so near-silent
  // audio still gets a positive bar.
  return std::max(kEnergyFactor * percentile(envelope, 0.1), kEnergyFloor);
}

// Twice the median gap between consecutive fire times of the first `count` pieces.
double typicalSpan(const std::vector<double>& times, std::size_t count) {
  if (count < 2) return kSingleSpan;
  std::vector<float> gaps;
  gaps.reserve(count - 1);
  // Fire times 0.1, 0.3, 0.6 give gaps 0.2 and 0.3; the median pick lands on 0.2, for a span of
  // 0.4.
  for (std::size_t k = 0; k + 1 < count; ++k) gaps.push_back(static_cast<float>(times[k + 1] - times[k]));
  return 2.0 * static_cast<double>(percentile(std::move(gaps), 0.5));
}

// Truncation: 0.157 s gives frame 15.
std::int64_t frameAt(double seconds) { return static_cast<std::int64_t>(seconds / kEnvelopeHopSeconds); }

// The run of at least three frames above `threshold` within [first, last] whose middle lies
// nearest to frame target / 2; the earlier on a tie.
std::optional<std::pair<std::int64_t, std::int64_t>> nearestSpeechRun(const std::vector<float>& envelope,
                                                                      std::int64_t first, std::int64_t last,
                                                                      float threshold, std::int64_t target) {
  std::optional<std::pair<std::int64_t, std::int64_t>> best;
  std::int64_t bestDistance = 0;
  std::int64_t frame = first;
  while (frame <= last) {
    // The negated comparison treats NaN energy as silence.
    if (!(envelope[static_cast<std::size_t>(frame)] > threshold)) {
      ++frame;
      continue;
    }
    const std::int64_t runStart = frame;
    while (frame <= last && envelope[static_cast<std::size_t>(frame)] > threshold) ++frame;
    const std::int64_t runEnd = frame - 1;
    // A run that is too short is skipped; `frame` is already past it.
    if (runEnd - runStart + 1 < kMinimumRunFrames) continue;
    // runStart + runEnd is twice the run's middle, compared in integers with twice the fire frame.
    // A run over frames 10 … 14 against fire frame 13 gives |24 − 26| = 2. The strict < keeps the
    // earlier run on a tie.
    const std::int64_t distance = std::llabs(runStart + runEnd - target);
    if (!best || distance < bestDistance) {
      best = {runStart, runEnd};
      bestDistance = distance;
    }
  }
  return best;
}

// Places pieces 0 … count − 1 one after another from a cursor, each on the nearest speech run
// around its fire time, else right after the previous piece.
std::vector<Placed> placePieces(const std::vector<std::string>& pieces, const std::vector<double>& times,
                                std::size_t count, const std::vector<float>& envelope, float threshold,
                                double duration) {
  const double span = typicalSpan(times, count);
  const auto frames = static_cast<std::int64_t>(envelope.size());
  std::vector<Placed> placed;
  placed.reserve(count);
  double cursor = 0;
  for (std::size_t n = 0; n < count; ++n) {
    const double fireTime = times[n];
    // The gap is the time to the next fire, or for the last piece max(span, 0.4) capped at the
    // time left.
    const double gap = n + 1 < count ? times[n + 1] - fireTime
                                     : std::min(duration - fireTime, std::max(span, kLastSpanFloor));
    // A fire at 1.0 s with a 0.2 s gap searches up to 1.45 s, never past the audio's end.
    const double searchEnd = std::min(fireTime + 1.5 * gap + 0.15, duration);
    std::optional<std::pair<std::int64_t, std::int64_t>> run;
    // With no envelope, or a cursor already at the bound, the piece falls back to following the
    // previous one.
    if (!envelope.empty() && cursor < searchEnd) {
      const std::int64_t first = std::max<std::int64_t>(frameAt(cursor), 0);
      // last is kept at or after first so the range is never reversed, and within the envelope.
      const std::int64_t last = std::min(frames - 1, std::max(frameAt(searchEnd), first));
      // first can lie past the envelope when the cursor has run beyond its last frame.
      if (first < frames) run = nearestSpeechRun(envelope, first, last, threshold, 2 * frameAt(fireTime));
    }
    Placed piece{.text = pieces[n]};
    if (run) {
      piece.start = static_cast<double>(run->first) * kEnvelopeHopSeconds;
      // The end is the start time of the run's last frame, not that frame's end.
      piece.end = static_cast<double>(run->second) * kEnvelopeHopSeconds;
    } else {
      piece.start = cursor;
      // The fallback lasts the gap but at least 0.1 s, capped at the duration.
      piece.end = std::min(cursor + (gap > kMinimumSpan ? gap : kMinimumSpan), duration);
    }
    // Each search starts at the frame holding the previous piece's end, so pieces are placed in
    // order.
    cursor = piece.end;
    placed.push_back(std::move(piece));
  }
  return placed;
}

void dropPrefix(std::string& text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
}

// Joins each piece ending in "@@" with the one after it, drops word-boundary marks, and keeps the
// words that have text.
std::vector<TimestampedSegment> joinWords(std::vector<Placed> placed) {
  std::vector<TimestampedSegment> words;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    std::string text = std::move(placed[i].text);
    double end = placed[i].end;
    const double start = placed[i].start;
    // A chain such as "a@@", "▁b@@", "c" becomes "abc", ending where "c" ends. A trailing "@@"
    // with no piece after it is simply removed.
    while (text.ends_with(kContinuation)) {
      text.erase(text.size() - kContinuation.size());
      if (i + 1 < placed.size()) {
        ++i;
        std::string next = std::move(placed[i].text);
        dropPrefix(next, kWordBoundary);
        text += next;
        end = placed[i].end;
      }
    }
    dropPrefix(text, kWordBoundary);
    // Pieces that were only a boundary mark end up empty and are dropped.
    if (!text.empty()) words.push_back({std::max(start, 0.0), end, std::move(text)});
  }
  return words;
}

}  // namespace

std::vector<TimestampedSegment> decodeWithTimestamps(const platform::MLMultiArray& logits, const OutputAxes& axes,
                                                     int tokenCount, const std::vector<float>& alphas,
                                                     std::span<const float> audio,
                                                     const std::map<int, std::string>& vocabulary) {
  return segments(countedPieces(logits, axes, tokenCount, vocabulary), alphas, audio);
}

std::vector<TimestampedSegment> segments(const std::vector<std::string>& pieces, const std::vector<float>& alphas,
                                         std::span<const float> audio) {
  if (pieces.empty()) return {};
  const std::vector<double> times = fireTimes(alphas, pieces.size());
  // Fewer than two fire times leave no closing fire to bound even the first piece.
  if (times.size() < 2) return {};

  const std::vector<float> envelope =
      smooth(energyEnvelope(audio, ParaformerConfig::sampleRate, kEnvelopeHopSeconds), kSmoothingWindow);
  const float threshold = energyThreshold(envelope);
  // With 5 pieces but 4 fire times, only the first 3 pieces are placed.
  const std::size_t count = std::min(times.size() - 1, pieces.size());
  const double duration = static_cast<double>(audio.size()) / ParaformerConfig::sampleRate;
  return joinWords(placePieces(pieces, times, count, envelope, threshold, duration));
}

std::vector<double> fireTimes(const std::vector<float>& alphas, std::size_t pieceCount) {
  std::vector<double> times;
  // Fire index 25 lands at 0.5 s.
  for (const int fire : fireIndices(upsampled(alphas), pieceCount)) times.push_back(fire * kFireStepSeconds);
  return times;
}

std::vector<int> cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold) {
  std::vector<int> fires;
  float sum = 0;
  for (std::size_t j = 0; j < alphas.size(); ++j) {
    sum += alphas[j];
    if (sum >= threshold) {
      fires.push_back(static_cast<int>(j));
      // Subtracting 1 carries the excess: weights 0.6, 0.6, 0.6 reach 1.2 at index 1 and fire
      // there, leaving 0.2, then 0.8. A weight of 2.5 fires only once at its own index and carries
      // 1.5 forward.
      sum -= 1.0f;
    }
  }
  return fires;
}

std::vector<float> energyEnvelope(std::span<const float> audio, int sampleRate, double hopSec) {
  // At 16000 samples per second, a 0.01 s hop is 160 samples; the max keeps the hop at least 1.
  const auto hop = std::max<std::size_t>(static_cast<std::size_t>(sampleRate * hopSec), 1);
  // Audio no longer than one hop yields no envelope, and a trailing partial window is dropped.
  if (audio.size() <= hop) return {};
  const std::size_t windows = audio.size() / hop;
  std::vector<float> envelope(windows);
  for (std::size_t w = 0; w < windows; ++w) {
    const float* samples = audio.data() + w * hop;
    float squares = 0;
    for (std::size_t s = 0; s < hop; ++s) squares += samples[s] * samples[s];
    envelope[w] = std::sqrt(squares / static_cast<float>(hop));
  }
  return envelope;
}

std::vector<float> smooth(const std::vector<float>& values, int window) {
  const auto count = static_cast<std::int64_t>(values.size());
  // Inputs no longer than the window come back unchanged.
  if (count <= window) return values;
  // A window of 3 averages each value with its neighbours, and the two end values with their one
  // neighbour.
  const std::int64_t reach = window / 2;
  std::vector<float> smoothed(values.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t first = std::max<std::int64_t>(i - reach, 0);
    const std::int64_t last = std::min(i + reach, count - 1);
    float sum = 0;
    for (std::int64_t k = first; k <= last; ++k) sum += values[static_cast<std::size_t>(k)];
    smoothed[static_cast<std::size_t>(i)] = sum / static_cast<float>(last - first + 1);
  }
  return smoothed;
}

float percentile(std::vector<float> values, double q) {
  if (values.empty()) return 0;
  const auto last = static_cast<std::int64_t>(values.size()) - 1;
  // The position is truncated: 11 values at q = 0.1 give position 1, the second smallest.
  const auto position = std::clamp(static_cast<std::int64_t>(q * static_cast<double>(last)), std::int64_t{0}, last);
  const auto at = values.begin() + position;
  // Only the one position is needed, not the whole order. NaN (from NaN samples) sorts last, so the
  // order stays a strict one.
  std::nth_element(values.begin(), at, values.end(),
                   [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  return *at;
}

}  // namespace tesselaudio::ParaformerTimestamps
