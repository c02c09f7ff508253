#pragma once

#include <cstdint>
#include <utility>
#include <span>
#include <vector>

namespace tesselaudio {

// Matches the speaker slots of a new Sortformer window to the slots already in use. A model run
// numbers the speakers of each window by itself, so before consecutive windows are merged their
// shared frames are compared and the slot mapping that makes them agree best is chosen, trying
// every permutation of the slots (24 for four speakers). Stateless; safe from any thread.
//
//   auto mapping = SortformerSpeakerStitcher::alignment(globalOverlap, windowOverlap, frames, 4);
//   global[frame * 4 + mapping[s]] = window[frame * 4 + s];
namespace SortformerSpeakerStitcher {

// For every window slot w the global slot mapping[w] it belongs to, numSpeakers entries. Both
// arrays are frame-major (frame × numSpeakers + slot) over the same `frames` frames; the score of
// a mapping is the sum over frames and slots of the products of matched probabilities, and on
// equal scores the mapping met first in the search order wins (the identity before all others).
// The identity when frames ≤ 0, numSpeakers = 0, or either array holds fewer than
// frames × numSpeakers values.
// REQUIRES: numSpeakers >= 0.
std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window,
                                    std::int64_t frames, std::int64_t numSpeakers);

namespace detail {

// Every permutation of `order` from position `depth` on, each handed to `visit` in turn: the
// search order of alignment(). `order` is as given when it returns.
template <class Visitor>
void permute(std::vector<std::int64_t>& order, std::size_t depth, Visitor&& visit) {
  if (depth == order.size()) {
    visit(static_cast<const std::vector<std::int64_t>&>(order));
    return;
  }
  for (std::size_t i = 0; i < order.size() - depth; ++i) {
    if (i == 0) {
      permute(order, depth + 1, visit);
      continue;
    }
    std::swap(order[depth], order[depth + i]);
    permute(order, depth + 1, visit);
    std::swap(order[depth], order[depth + i]);
  }
}

}  // namespace detail

}  // namespace SortformerSpeakerStitcher

}  // namespace tesselaudio
