#include "speech/ASR/Shared/TokenStreamMerge.h"

#include <algorithm>
#include <cstddef>

namespace tesselaudio {
namespace {

struct Run {
  std::size_t length = 0;
  std::size_t endI = 0;  // in the tail, just after the run's last id
  std::size_t endJ = 0;  // in the head, likewise
};

// One row of run lengths and the diagonal value, not the whole table.
Run longestCommonRun(std::span<const std::int32_t> tail, std::span<const std::int32_t> head) {
  std::vector<std::size_t> row(head.size() + 1, 0);
  Run best;
  for (std::size_t i = 1; i <= tail.size(); ++i) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= head.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = tail[i - 1] == head[j - 1] ? diagonal + 1 : 0;
      diagonal = above;
      const bool longer = row[j] > best.length;
      // An equal run wins only when it ends later in the tail.
      const bool later = row[j] == best.length && row[j] > 0 && i > best.endI;
      if (longer || later) best = {row[j], i, j};
    }
  }
  return best;
}

}  // namespace

std::vector<std::int32_t> mergeTokenStreams(std::span<const std::int32_t> prefix,
                                            std::span<const std::int32_t> suffix, int windowTokens, int minMatch) {
  if (prefix.empty()) return {suffix.begin(), suffix.end()};
  if (suffix.empty()) return {prefix.begin(), prefix.end()};
  const std::size_t window = static_cast<std::size_t>(std::max(windowTokens, 0));
  const auto tail = prefix.last(std::min(window, prefix.size()));
  const auto head = suffix.first(std::min(window, suffix.size()));
  const Run run = longestCommonRun(tail, head);

  std::vector<std::int32_t> joined(prefix.begin(), prefix.end());
  const std::size_t needed = static_cast<std::size_t>(std::max(minMatch, 1));
  const std::size_t drop = tail.size() - run.endI;
  if (run.length >= needed && drop + run.endJ <= window) {
    joined.resize(prefix.size() - drop);
    joined.insert(joined.end(), suffix.begin() + static_cast<std::ptrdiff_t>(run.endJ), suffix.end());
    return joined;
  }
  joined.insert(joined.end(), suffix.begin(), suffix.end());
  return joined;
}

}  // namespace tesselaudio
