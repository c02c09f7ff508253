// The end of a rescoring pass: evidence of every compared candidate, arbitration of overlapping
// replacements, and the rewritten transcript.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

namespace tesselaudio {
namespace {

using IndexRange = VocabularyRescorer::IndexRange;
using PendingReplacement = VocabularyRescorer::PendingReplacement;

// Similarities that round to the same multiple of 0.05 count as equal when replacements are
// ranked.
constexpr float kSimilarityBucketWidth = 0.05f;
constexpr std::size_t kClosingRuleWidth = 43;

// [first, last + 1) when the indices run up one by one; 0..<0 otherwise and for none.
std::optional<IndexRange> consecutiveRun(const std::vector<std::int64_t>& indices) {
  if (indices.empty()) return std::nullopt;
  for (std::size_t i = 1; i < indices.size(); ++i) {
    if (indices[i] != indices[i - 1] + 1) return std::nullopt;
  }
  return IndexRange{indices.front(), indices.back() + 1};
}

// The byte range of the run's words in the transcript, kept only when it reads as the heard phrase.
std::optional<IndexRange> baseTextRange(const VocabularyRescorer::CandidateEvidenceCollector& collector, IndexRange run,
                                        std::string_view originalPhrase) {
  // Every word in the run needs a known byte range. The range spans from the first word's start to
  // the last word's end.
  const auto& ranges = collector.baseWordUTF8Ranges;
  if (run.lowerBound < 0 || run.upperBound > static_cast<std::int64_t>(ranges.size())) return std::nullopt;
  for (std::int64_t i = run.lowerBound; i < run.upperBound; ++i) {
    if (!ranges[static_cast<std::size_t>(i)]) return std::nullopt;
  }
  const IndexRange range{ranges[static_cast<std::size_t>(run.lowerBound)]->lowerBound,
                         ranges[static_cast<std::size_t>(run.upperBound - 1)]->upperBound};
  const auto text = VocabularyRescorer::substring(collector.baseText, range);
  // The range is kept only when the text in it normalizes to the same string as the heard phrase.
  if (!text ||
      VocabularyRescorer::normalizeForSimilarity(*text) != VocabularyRescorer::normalizeForSimilarity(originalPhrase)) {
    return std::nullopt;
  }
  return range;
}

std::optional<double> finite(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// NaN sorts below everything, so that the order stays strict.
float orderedSimilarity(float similarity) {
  return std::isnan(similarity) ? -std::numeric_limits<float>::infinity() : similarity;
}

// Similarity / 0.05 rounded half away from zero; kept as a float so that no value is out of range.
float similarityBucket(const PendingReplacement& replacement) {
  return std::round(orderedSimilarity(replacement.similarity) / kSimilarityBucketWidth);
}

// Ranks a higher bucket first. Within a bucket, the shorter span comes first, then the higher
// exact similarity.
bool arbitratesBefore(const PendingReplacement& a, const PendingReplacement& b) {
  const float bucketA = similarityBucket(a);
  const float bucketB = similarityBucket(b);
  if (bucketA != bucketB) return bucketA > bucketB;
  if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
  return orderedSimilarity(a.similarity) > orderedSimilarity(b.similarity);
}

std::string termKey(const PendingReplacement& replacement) {
  return VocabularyRescorer::protectionKey(replacement.candidate.vocabTerm);
}

// The ranges are half-open, and both must be present and non-empty to overlap.
bool acousticOverlap(const PendingReplacement& a, const PendingReplacement& b) {
  const auto& x = a.result.acousticFrameRange;
  const auto& y = b.result.acousticFrameRange;
  return x && y && !x->isEmpty() && !y->isEmpty() && x->lowerBound < y->upperBound && y->lowerBound < x->upperBound;
}

// The spelling was heard within the words it would replace.
bool isAnchored(const PendingReplacement& replacement) {
  // A missing acoustic or source range counts as not anchored.
  const auto& acoustic = replacement.result.acousticFrameRange;
  const auto& source = replacement.result.sourceFrameRange;
  return acoustic && source && source->lowerBound <= acoustic->lowerBound && acoustic->upperBound <= source->upperBound;
}

bool sharesWord(const PendingReplacement& a, const PendingReplacement& b) {
  return std::any_of(a.candidate.spanIndices.begin(), a.candidate.spanIndices.end(), [&](std::int64_t index) {
    return std::find(b.candidate.spanIndices.begin(), b.candidate.spanIndices.end(), index) !=
           b.candidate.spanIndices.end();
  });
}

// Takes pending replacements one at a time, in arbitration order, into the accepted list.
class Arbiter {
 public:
  explicit Arbiter(const std::unordered_set<std::int64_t>& occupied) : occupied_(occupied) {}

  void consider(const PendingReplacement& p) {
    const std::string key = termKey(p);
    std::vector<std::size_t> conflicts;
    // An unanchored replacement is dropped when an accepted one with the same term key overlaps it
    // in audio.
    if (!isAnchored(p)) {
      // The same audio already produced this term elsewhere.
      for (const PendingReplacement& q : accepted_) {
        if (acousticOverlap(p, q) && termKey(q) == key) return;
      }
    } else {
      // An anchored replacement may displace accepted unanchored ones with the same term key and
      // overlapping audio, provided they share no word with it.
      for (std::size_t i = 0; i < accepted_.size(); ++i) {
        const PendingReplacement& q = accepted_[i];
        if (!isAnchored(q) && q.result.acousticFrameRange && termKey(q) == key && acousticOverlap(p, q) &&
            !sharesWord(p, q)) {
          conflicts.push_back(i);
        }
      }
    }
    // Only the words of displaced replacements may be reused. Any other occupied word rejects the
    // replacement before anything is removed, so a displacement happens only when the new one is
    // accepted.
    std::unordered_set<std::int64_t> freed;
    for (std::size_t i : conflicts)
      freed.insert(accepted_[i].candidate.spanIndices.begin(), accepted_[i].candidate.spanIndices.end());
    for (std::int64_t index : p.candidate.spanIndices) {
      if (occupied_.contains(index) && !freed.contains(index)) return;
    }
    // Removal runs from the highest conflict index down, so earlier indices still point at the
    // right entries.
    for (auto i = conflicts.rbegin(); i != conflicts.rend(); ++i) {
      for (std::int64_t index : accepted_[*i].candidate.spanIndices) occupied_.erase(index);
      accepted_.erase(accepted_.begin() + static_cast<std::ptrdiff_t>(*i));
    }
    accepted_.push_back(p);
    occupied_.insert(p.candidate.spanIndices.begin(), p.candidate.spanIndices.end());
  }

  std::vector<PendingReplacement> accepted() && { return std::move(accepted_); }

 private:
  std::unordered_set<std::int64_t> occupied_;
  std::vector<PendingReplacement> accepted_;
};

// Words emptied by a multi-word replacement are skipped, so no double spaces appear.
std::string joinedNonEmpty(const std::vector<VocabularyRescorer::ModifiedWord>& words) {
  std::string text;
  for (const auto& word : words) {
    if (word.word.empty()) continue;
    if (!text.empty()) text += ' ';
    text += word.word;
  }
  return text;
}

}  // namespace

// Without a collector nothing is recorded. The returned ID is the record's position in the
// candidate list.
std::optional<std::int64_t> VocabularyRescorer::recordCandidateEvidence(
    const CTCMatchCandidate& candidate, const CTCMatchResult& result,
    std::optional<CandidateEvidenceCollector>& candidateEvidence) {
  if (!candidateEvidence) return std::nullopt;
  const auto id = static_cast<std::int64_t>(candidateEvidence->candidates.size());
  const std::optional<IndexRange> run = consecutiveRun(candidate.spanIndices);

  CandidateEvidence evidence;
  evidence.candidateID = id;
  evidence.origin = candidate.origin;
  evidence.basePhrase = candidate.originalPhrase;
  evidence.canonicalTerm = candidate.vocabTerm;
  evidence.matchedAlias = candidate.matchedAlias;
  evidence.similarity = candidate.similarity;
  evidence.rawVocabularyCTCScore = result.rawVocabularyCTCScore;
  evidence.rawOriginalCTCScore = result.rawOriginalCTCScore;
  evidence.effectiveBoost = result.effectiveBoost;
  // A span that is not a consecutive run gets an empty word range and no text range.
  evidence.wordRange = run.value_or(IndexRange{});
  evidence.tokenRange = candidate.tokenRange;
  if (run) evidence.baseTextUTF8Range = baseTextRange(*candidateEvidence, *run, candidate.originalPhrase);
  evidence.startTime = finite(candidate.spanStartTime);
  evidence.endTime = finite(candidate.spanEndTime);
  evidence.comparisonPassed = result.comparisonWasPerformed && result.shouldReplace;
  // This outcome is provisional. reconcileLegacyOutcomes later sets passed comparisons to applied
  // or superseded.
  evidence.legacyOutcome = !result.comparisonWasPerformed ? LegacyApplicationOutcome::unavailableEvidence
                           : result.shouldReplace         ? LegacyApplicationOutcome::applied
                                                          : LegacyApplicationOutcome::rejectedByComparison;
  // The detailed reason is kept only when all three scores are finite; otherwise it goes through
  // nonNumericComparisonReason.
  const bool scoresComplete = result.rawVocabularyCTCScore && result.rawOriginalCTCScore && result.effectiveBoost;
  evidence.reason = scoresComplete ? result.reason
                                   : nonNumericComparisonReason(result.reason, result.comparisonWasPerformed,
                                                                evidence.comparisonPassed);
  candidateEvidence->candidates.push_back(std::move(evidence));
  return id;
}

VocabularyRescorer::PendingReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    const std::vector<PendingReplacement>& pendingReplacements,
    const std::unordered_set<std::int64_t>& occupiedIndices) {
  // The stable sort works on a copy, so equally ranked replacements keep the order the pass
  // produced.
  std::vector<PendingReplacement> ordered = pendingReplacements;
  std::stable_sort(ordered.begin(), ordered.end(), arbitratesBefore);
  Arbiter arbiter(occupiedIndices);
  for (const PendingReplacement& replacement : ordered) arbiter.consider(replacement);
  return {std::move(arbiter).accepted()};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::vector<PendingReplacement>& pendingReplacements, std::vector<ModifiedWord>& modifiedWords,
    std::unordered_set<std::int64_t>& replacedIndices, std::vector<RescoringResult>& replacements,
    std::optional<CandidateEvidenceCollector>& candidateEvidence) const {
  // Words already replaced earlier in the pass block any replacement that touches them.
  const PendingReplacementArbitration arbitration = arbitratePendingReplacements(pendingReplacements, replacedIndices);
  std::unordered_set<std::int64_t> applied;
  for (const PendingReplacement& p : arbitration.accepted) {
    if (p.candidateID) applied.insert(*p.candidateID);
    const std::vector<std::int64_t>& indices = p.candidate.spanIndices;
    if (indices.empty()) continue;
    std::vector<std::string> spanWords;
    std::vector<ModifiedWord*> targets;
    for (std::int64_t index : indices) {
      // Indices outside the word list are skipped when writing, but they are still marked replaced
      // below.
      if (index < 0 || index >= static_cast<std::int64_t>(modifiedWords.size())) continue;
      targets.push_back(&modifiedWords[static_cast<std::size_t>(index)]);
      spanWords.push_back(targets.back()->word);
    }
    const std::string written = preservingBoundaryPunctuation(p.result.replacement, spanWords);
    // The first word of the span takes the replacement with its boundary punctuation, and the rest
    // are emptied. A span of "new york" thus becomes one word.
    for (std::size_t i = 0; i < targets.size(); ++i) targets[i]->word = i == 0 ? written : std::string();
    replacedIndices.insert(indices.begin(), indices.end());
    replacements.push_back(RescoringResult{p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                                           p.result.boostedVocabScore, true, p.result.reason});
  }
  // Candidates whose comparison passed but which arbitration did not accept become superseded.
  if (candidateEvidence) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

  std::string text = joinedNonEmpty(modifiedWords);
  if (debugMode_) {
    logger_.debug(fmt::format("Final: {}", text));
    logger_.debug(fmt::format("Replacements: {}", replacements.size()));
    logger_.debug(std::string(kClosingRuleWidth, '='));
  }
  // The output is flagged as changed exactly when at least one replacement was applied.
  return RescoreOutput{std::move(text), replacements, !replacements.empty(), {}};
}

// Only candidates whose comparison passed are updated. The others keep unavailableEvidence or
// rejectedByComparison.
void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::unordered_set<std::int64_t>& appliedCandidateIDs) {
  for (CandidateEvidence& evidence : candidates) {
    if (!evidence.comparisonPassed) continue;
    evidence.legacyOutcome = appliedCandidateIDs.contains(evidence.candidateID)
                                 ? LegacyApplicationOutcome::applied
                                 : LegacyApplicationOutcome::supersededByOverlap;
  }
}

}  // namespace tesselaudio
