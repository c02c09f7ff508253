/*
 * Chooses how the speaker slots of a new window map onto the global slots. It first builds a
 * co-activity matrix of the two probability arrays over their shared frames. It then scores every
 * permutation of the slots against that matrix, keeps the best one and inverts it into a mapping
 * from window slot to global slot.
 */
#include "speech/Diarizer/Sortformer/SortformerSpeakerStitcher.h"

#include <cassert>
#include <limits>
#include <numeric>

namespace tesselaudio::SortformerSpeakerStitcher {
namespace {

// C[g][w]: how much global slot g and window slot w are active together over the frames.
std::vector<float> coActivity(std::span<const float> global, std::span<const float> window,
                              std::size_t frames, std::size_t n) {
  // For example, with two slots, a frame whose global row is [1, 0] and whose window row is [0.2,
  // 0.8] adds 0.2 to C[0][0] and 0.8 to C[0][1], and it adds nothing to row 1.
  std::vector<float> matrix(n * n, 0.0f);
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t g = 0; g < n; ++g) {
      const float a = global[t * n + g];
      // A zero global probability would add only zeros, so its row is skipped.
      if (a == 0.0f) continue;
      for (std::size_t w = 0; w < n; ++w) matrix[g * n + w] += a * window[t * n + w];
    }
  }
  return matrix;
}

}  // namespace

std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window,
                                    std::int64_t frames, std::int64_t numSpeakers) {
  assert(numSpeakers >= 0);
  std::vector<std::int64_t> identity(static_cast<std::size_t>(numSpeakers));
  std::iota(identity.begin(), identity.end(), 0);
  if (frames <= 0 || numSpeakers == 0) return identity;
  const auto n = static_cast<std::size_t>(numSpeakers);
  const auto needed = static_cast<std::size_t>(frames) * n;
  if (global.size() < needed || window.size() < needed) return identity;

  const auto matrix = coActivity(global, window, static_cast<std::size_t>(frames), n);
  // Starting from the lowest float means the first permutation, the identity, is always taken. The
  // strict > then keeps the earliest permutation on equal scores.
  float bestScore = std::numeric_limits<float>::lowest();
  std::vector<std::int64_t> best = identity;
  std::vector<std::int64_t> order = identity;
  detail::permute(order, 0, [&](const std::vector<std::int64_t>& p) {
    float score = 0.0f;
    for (std::size_t g = 0; g < n; ++g) score += matrix[g * n + static_cast<std::size_t>(p[g])];
    if (score > bestScore) {
      bestScore = score;
      best = p;
    }
  });

  // best lists the window slot of every global slot; the caller needs the inverse.
  std::vector<std::int64_t> mapping(n);
  // For example, best = {1, 0, 2, 3} means global slot 0 takes window slot 1, so the inverse is
  // mapping[1] = 0 and mapping[0] = 1.
  for (std::size_t g = 0; g < n; ++g) mapping[static_cast<std::size_t>(best[g])] = static_cast<std::int64_t>(g);
  return mapping;
}

}  // namespace tesselaudio::SortformerSpeakerStitcher
