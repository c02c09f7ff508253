// Candidate terms for a heard word: a scan of the vocabulary, or a search of the BK-tree.
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

#include <algorithm>
#include <cmath>

#include "platform/text/Graphemes.h"

namespace tesselaudio {
namespace {

using CandidateMatch = VocabularyRescorer::CandidateMatch;

// Every length rule in this file counts graphemes through this helper, not bytes, so a letter
// followed by a combining mark counts once.
std::size_t characterCount(std::string_view text) { return platform::text::graphemeCount(text); }

// sqrt(shorter / longer) of two texts' character counts: a penalty for joins of unequal length.
float lengthFactor(std::string_view a, std::string_view b) {
  // Example: a joined query of 7 graphemes against a term of 10 gives sqrt(7 / 10) ≈ 0.84, and
  // equal lengths give 1.
  const auto countA = static_cast<float>(characterCount(a));
  const auto countB = static_cast<float>(characterCount(b));
  const float longer = std::max(countA, countB);
  // Two empty texts give a longer count of 0; returning 1 avoids dividing by zero.
  return longer == 0 ? 1.0f : std::sqrt(std::min(countA, countB) / longer);
}

// Counts the non-empty pieces between spaces, so leading, trailing and repeated spaces add
// nothing. Example: "a  b" gives 2.
std::int64_t wordCount(std::string_view normalized) {
  std::int64_t count = 0;
  std::size_t at = 0;
  while (at < normalized.size()) {
    // Clamping npos to the size makes the last step set `at` to size + 1, which ends the loop
    // instead of wrapping around.
    const std::size_t space = std::min(normalized.find(' ', at), normalized.size());
    if (space > at) ++count;
    at = space + 1;
  }
  return count;
}

// `word` followed by the first `count` following words, joined by single spaces.
std::string phrase(std::string_view word, const std::vector<std::string>& following, std::size_t count) {
  std::string joined(word);
  for (std::size_t i = 0; i < count; ++i) joined += " " + following[i];
  return joined;
}

// Collects matches that reach their term's threshold.
class Matches {
 public:
  // This is the pass-wide threshold. A term's own minSimilarity replaces it when the term sets
  // one.
  explicit Matches(float minSimilarity) : minSimilarity_(minSimilarity) {}

  void add(const CustomVocabularyTerm& term, float similarity, std::int64_t spanLength) {
    // A NaN similarity fails this comparison, so it is never collected.
    if (similarity >= term.minSimilarity.value_or(minSimilarity_)) {
      matches_.push_back(CandidateMatch{term, similarity, spanLength});
    }
  }

  // Best first; the longer span first at equal similarity; otherwise in the order added.
  std::vector<CandidateMatch> sorted() && {
    // stable_sort keeps ties in the order they were added. That is vocabulary order in the scan
    // and search-hit order in the tree path.
    std::stable_sort(matches_.begin(), matches_.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
      if (a.similarity != b.similarity) return a.similarity > b.similarity;
      return a.spanLength > b.spanLength;
    });
    return std::move(matches_);
  }

 private:
  float minSimilarity_;
  std::vector<CandidateMatch> matches_;
};

// A three-word join is tried only when the next two words are present and non-empty and the glued
// text has at least 6 graphemes. Example: "in" + "to" + "o" has 5 and is skipped.
bool joinsThree(std::string_view word, const std::vector<std::string>& following) {
  return following.size() >= 2 && !following[0].empty() && !following[1].empty() &&
         characterCount(std::string(word) + following[0] + following[1]) >= 6;
}

}  // namespace

// An empty heard word yields no candidates. The BK-tree path runs only when it is both enabled and
// built; otherwise every term is scanned, and `searchFloor` goes unused.
std::vector<CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    std::string_view normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
  if (normalizedWord.empty()) return {};
  if (useBKTree_ && bkTree_) return treeCandidates(normalizedWord, adjacentNormalized, minSimilarity, searchFloor);
  return linearCandidates(normalizedWord, adjacentNormalized, minSimilarity);
}

std::vector<CandidateMatch> VocabularyRescorer::linearCandidates(std::string_view word,
                                                                 const std::vector<std::string>& adjacent,
                                                                 float minSimilarity) const {
  Matches matches(minSimilarity);
  const std::string w(word);
  for (const CustomVocabularyTerm& term : vocabulary_.terms) {
    // Each term is normalized again on every call. Terms that normalize to nothing are skipped.
    const std::string normalized = normalizeForSimilarity(term.text);
    if (normalized.empty()) continue;
    // A single-word term is compared with the heard word alone (span 1), glued to the next word
    // (span 2), and glued to the next two (span 3). Only the glued forms are scaled by
    // lengthFactor.
    if (wordCount(normalized) == 1) {
      matches.add(term, stringSimilarity(w, normalized), 1);
      if (!adjacent.empty() && !adjacent[0].empty()) {
        const std::string joined = w + adjacent[0];
        matches.add(term, stringSimilarity(joined, normalized) * lengthFactor(joined, normalized), 2);
      }
      if (joinsThree(w, adjacent)) {
        const std::string joined = w + adjacent[0] + adjacent[1];
        matches.add(term, stringSimilarity(joined, normalized) * lengthFactor(joined, normalized), 3);
      }
    } else {
      // The heard word alone is never compared with a term of several words.
      for (std::size_t i = 1; i <= std::min<std::size_t>(adjacent.size(), 3); ++i) {
        matches.add(term, stringSimilarity(phrase(w, adjacent, i), normalized), static_cast<std::int64_t>(i) + 1);
      }
    }
  }
  return std::move(matches).sorted();
}

std::vector<CandidateMatch> VocabularyRescorer::treeCandidates(std::string_view word,
                                                               const std::vector<std::string>& adjacent,
                                                               float minSimilarity,
                                                               std::optional<float> searchFloor) const {
  // A floor that is not a number leaves the distance bound undefined: nothing is searched.
  if (!std::isfinite(minSimilarity) || (searchFloor && !std::isfinite(*searchFloor))) return {};
  // The search radius comes from the lower of the two thresholds. Example: minSimilarity 0.8 with
  // floor 0.6 gives a radius of 0.4. A lower floor widens the search, but Matches still filters on
  // minSimilarity.
  const float radius = 1.0f - std::min(minSimilarity, searchFloor.value_or(minSimilarity));
  auto bound = [&](std::string_view query, std::int64_t cap) {
    // The distance bound scales the radius by the query length, which counts as at least 3.
    // Example: radius 0.4 with "kubernetes" (10) gives 4, and "ax" is treated as 3, giving 1.2,
    // which truncates to 1.
    const float scaled = radius * static_cast<float>(std::max<std::size_t>(characterCount(query), 3));
    // Compared before converting, so that a large radius cannot overflow the integer.
    return scaled >= static_cast<float>(cap) ? cap : static_cast<std::int64_t>(std::trunc(scaled));
  };

  Matches matches(minSimilarity);
  auto addJoined = [&](const std::string& query, std::int64_t spanLength) {
    // Glued queries are scored as in the scan, with lengthFactor applied to the tree's stored
    // normalized text.
    for (const auto& hit : bkTree_->search(query, bound(query, bkTreeMaxDistance_))) {
      matches.add(hit.term, stringSimilarity(query, hit.normalizedText) * lengthFactor(query, hit.normalizedText),
                  spanLength);
    }
  };
  const std::string w(word);
  // The heard word alone is searched with span 1 and no length factor.
  for (const auto& hit : bkTree_->search(w, bound(w, bkTreeMaxDistance_))) {
    matches.add(hit.term, stringSimilarity(w, hit.normalizedText), 1);
  }
  if (!adjacent.empty() && !adjacent[0].empty()) addJoined(w + adjacent[0], 2);
  if (joinsThree(w, adjacent)) addJoined(w + adjacent[0] + adjacent[1], 3);
  for (std::size_t i = 1; i <= std::min<std::size_t>(adjacent.size(), 3); ++i) {
    const std::string spaced = phrase(w, adjacent, i);
    // Spaced phrases may reach one more edit of distance than glued queries, because their cap is
    // `bkTreeMaxDistance_ + 1`.
    for (const auto& hit : bkTree_->search(spaced, bound(spaced, bkTreeMaxDistance_ + 1))) {
      matches.add(hit.term, stringSimilarity(spaced, hit.normalizedText), static_cast<std::int64_t>(i) + 1);
    }
  }
  return std::move(matches).sorted();
}

}  // namespace tesselaudio
