/*
 * Greedy CTC decoding of model scores into text. Both public overloads wrap their input in
 * CtcFrames and pass it to greedyDecode, which takes each frame's best token id, collapses repeats
 * and drops the blank. It then hands the surviving ids to decodeCtcTokenIds, which joins their
 * pieces and turns word markers into spaces. The array overload gives the empty string when
 * CtcFrames::of gives an empty result.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoding.h"

#include <cstddef>
#include <limits>
#include <span>
#include <string_view>

#include "platform/text/Whitespace.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcFrames.h"

namespace tesselaudio {
namespace {

// Compared byte by byte against the joined pieces in decodeCtcTokenIds.
constexpr std::string_view kWordBoundary = "\u2581";

// The lowest index of the largest number: from index 0 at negative infinity, moved only by a
// strictly larger value, so NaN never wins and a row of nothing above negative infinity gives 0.
size_t bestIndex(std::span<const float> row) {
  size_t best = 0;
  float bestValue = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i] > bestValue) {
      bestValue = row[i];
      best = i;
    }
  }
  return best;
}

std::string greedyDecode(const detail::CtcFrames& frames, const std::map<int, std::string>& vocabulary,
                         int blankId) {
  std::vector<int> emitted;
  // -1 is never a row index, so the first non-blank token is always emitted. Blanks also update
  // previous, so ids 5, 5, blank, 5 emit 5, 5.
  int previous = -1;
  for (const auto& row : frames.rows) {
    // An empty row leaves previous unchanged, so 7, empty, 7 still collapses to a single 7.
    if (row.empty()) continue;
    const int index = static_cast<int>(bestIndex(row));
    if (index != blankId && index != previous) emitted.push_back(index);
    previous = index;
  }
  return decodeCtcTokenIds(emitted, vocabulary);
}

}  // namespace

std::string decodeCtcTokenIds(const std::vector<int>& tokenIds, const std::map<int, std::string>& vocabulary) {
  std::string joined;
  for (const int id : tokenIds) {
    const auto piece = vocabulary.find(id);
    if (piece != vocabulary.end()) joined += piece->second;
  }
  std::string text;
  text.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    // Near the end of the string, substr gives a shorter view, so a cut-off marker never matches.
    // For example, "▁hello▁world" becomes " hello world" and is trimmed to "hello world".
    if (std::string_view(joined).substr(i, kWordBoundary.size()) == kWordBoundary) {
      text += ' ';
      i += kWordBoundary.size();
    } else {
      text += joined[i++];
    }
  }
  return platform::text::trimBlanks(text);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const std::map<int, std::string>& vocabulary, int blankId) {
  return greedyDecode(detail::CtcFrames::of(logProbs), vocabulary, blankId);
}

std::string ctcGreedyDecode(const platform::MLMultiArray& logProbs, const std::map<int, std::string>& vocabulary,
                            int blankId) {
  const auto frames = detail::CtcFrames::of(logProbs);
  return frames ? greedyDecode(*frames, vocabulary, blankId) : std::string();
}

}  // namespace tesselaudio
