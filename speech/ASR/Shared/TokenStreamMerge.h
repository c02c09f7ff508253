#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tesselaudio {

// Joins the token ids of two overlapping windows of long audio so that the words spoken in the
// overlap appear once. Compares the last `windowTokens` ids of `prefix` (the tail) with the first
// `windowTokens` ids of `suffix` (the head) and finds their longest common run; of equally long
// runs the one ending latest in the tail wins, and of those the one ending first in the head.
// With a run of at least `minMatch` ids (and at least one), ending `drop` ids before the end of
// the tail and `endJ` ids into the head, and drop + endJ at most `windowTokens`: the prefix
// without its last `drop` ids, then the suffix after its first `endJ` ids. Otherwise the prefix
// followed by the whole suffix. An empty side yields the other. Pure; safe from any thread.
//
//   tokens = mergeTokenStreams(tokens, windowTokens, 32, 4);
std::vector<std::int32_t> mergeTokenStreams(std::span<const std::int32_t> prefix,
                                            std::span<const std::int32_t> suffix, int windowTokens, int minMatch);

}  // namespace tesselaudio
