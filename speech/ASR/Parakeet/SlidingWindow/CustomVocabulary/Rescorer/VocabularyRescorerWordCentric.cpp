// The word-centric rescoring pass, the spotter rescue of the term-centric pass, and the span
// helpers they share.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "platform/text/Graphemes.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringPass.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

namespace tesselaudio {
namespace {

using Candidate = VocabularyRescorer::CTCMatchCandidate;
using CandidateOrigin = VocabularyRescorer::CandidateOrigin;
using detail::RescoringPass;

// At most three following words are passed as look-ahead, and the list stops at the first empty
// normalised word.
constexpr std::size_t kLookAhead = 3;
constexpr std::size_t kDebugListLength = 5;
// Spans of two or more words need at least this similarity, even when the term's or the pass's
// minimum is lower.
constexpr float kMultiWordFloor = 0.55f;
constexpr float kRescueScoreFloor = -10.0f;
// Rescue detections covering more words than this are dropped.
constexpr std::size_t kRescueMaxWords = 4;
// In seconds. A detection that overlaps no word may use the nearest word whose centre is within
// this distance of the detection's centre.
constexpr double kRescueFallbackRadius = 0.5;

std::string twoDecimals(double value) { return fmt::format("{:.2f}", value); }

// CTC ids are used whenever that optional holds a value, otherwise tokenIds. The result is null
// when the chosen list is absent or empty.
const std::vector<std::int64_t>* tokensOf(const CustomVocabularyTerm& term) {
  const auto& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
  return ids && !ids->empty() ? &*ids : nullptr;
}

// Length is counted in graphemes, so "café" has length 4 whatever its byte count.
bool isShorterThanMinimum(const CustomVocabularyTerm& term, std::int64_t minTermLength) {
  return static_cast<std::int64_t>(platform::text::graphemeCount(term.text)) < minTermLength;
}

std::unordered_set<std::string> formSetOf(const std::vector<VocabularyRescorer::NormalizedForm>& forms) {
  std::unordered_set<std::string> set;
  for (const auto& form : forms) set.insert(form.normalized);
  return set;
}

}  // namespace

// The indices must be in range and strictly consecutive, and each word's token range must start
// where the previous one ended. Words 2 and 3 with [5,8) and [8,11) give [5,11); a gap or a
// missing range gives none.
std::optional<VocabularyRescorer::IndexRange> VocabularyRescorer::tokenRange(const std::vector<std::int64_t>& for_,
                                                                             const std::vector<WordTiming>& in) {
  if (for_.empty()) return std::nullopt;
  const auto count = static_cast<std::int64_t>(in.size());
  for (std::int64_t index : for_) {
    if (index < 0 || index >= count) return std::nullopt;
  }
  std::optional<IndexRange> range = in[static_cast<std::size_t>(for_.front())].tokenRange;
  if (!range) return std::nullopt;
  for (std::size_t i = 1; i < for_.size(); ++i) {
    if (for_[i] != for_[i - 1] + 1) return std::nullopt;
    const std::optional<IndexRange>& next = in[static_cast<std::size_t>(for_[i])].tokenRange;
    if (!next || next->lowerBound != range->upperBound) return std::nullopt;
    range->upperBound = next->upperBound;
  }
  return range;
}

// Distance is measured from each word's midpoint. Ties keep the earlier word because the
// comparison is strict. Empty input gives none.
std::optional<VocabularyRescorer::NearestWord> VocabularyRescorer::nearestWord(const std::vector<WordTiming>& in,
                                                                               double toCenter) {
  std::optional<NearestWord> nearest;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double delta = std::abs((in[i].startTime + in[i].endTime) * 0.5 - toCenter);
    if (!nearest || delta < nearest->delta) nearest = NearestWord{static_cast<std::int64_t>(i), delta};
  }
  return nearest;
}

std::vector<std::int64_t> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& in, double overlapping,
                                                          double end, double fallbackRadius) const {
  // An empty list or a window that is not strictly increasing (NaN included) gives nothing.
  if (in.empty() || !(overlapping < end)) return {};
  std::vector<std::int64_t> indices;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i].endTime < overlapping) continue;
    // The break assumes that words are in time order.
    if (in[i].startTime > end) break;
    const auto index = static_cast<std::int64_t>(i);
    // Only the leading run of consecutive words counts.
    if (!indices.empty() && index != indices.back() + 1) break;
    indices.push_back(index);
  }
  if (!indices.empty()) return indices;

  // `in` is not empty here, so nearest holds a value.
  const std::optional<NearestWord> nearest = nearestWord(in, (overlapping + end) * 0.5);
  const std::string& word = in[static_cast<std::size_t>(nearest->index)].word;
  if (nearest->delta <= fallbackRadius) {
    if (debugMode_) {
      logger_.debug(fmt::format("  [SPOTTER-RESCUE] detection {:.2f}\u2013{:.2f}s overlaps no word; using nearest "
                                "'{}' ({:.2f}s away)",
                                overlapping, end, word, nearest->delta));
    }
    return {nearest->index};
  }
  if (debugMode_) {
    logger_.debug(fmt::format("  [SPOTTER-RESCUE] detection {:.2f}\u2013{:.2f}s overlaps no word; nearest '{}' is "
                              "{:.2f}s away (> {:.2f}s), skipped",
                              overlapping, end, word, nearest->delta, fallbackRadius));
  }
  return {};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    std::optional<CandidateEvidenceCollector>& candidateEvidence, bool* candidateFound) const {
  // When candidateFound is null, an empty matrix leaves the transcript unchanged. When a pointer
  // is given, the pass continues without log-probabilities.
  if (wordTimings.empty() || (candidateFound == nullptr && logProbs.empty())) {
    return RescoringPass::unchanged(transcript);
  }
  if (debugMode_) {
    RescoringPass::logHeader(logger_, "VocabularyRescorer (Constrained CTC - Word-Centric)",
                             fmt::format("Words: {}, Frames: {}, Vocab: {}", wordTimings.size(), logProbs.size(),
                                         vocabulary_.terms.size()),
                             frameDuration, cbw, marginSeconds, minSimilarity);
    logger_.debug(useBKTree_ ? "Mode: BK-tree O(W \u00d7 log V)" : "Mode: Linear scan O(W \u00d7 V)");
  }
  RescoringPass pass(*this, wordTimings, logProbs, frameDuration, cbw, marginSeconds, candidateEvidence,
                     candidateFound);
  // The candidate search uses the lowest threshold of any term so that no term with its own lower
  // floor is filtered out early. Each term's own threshold is applied again further down.
  float searchFloor = minSimilarity;
  for (const CustomVocabularyTerm& term : vocabulary_.terms) {
    searchFloor = std::min(searchFloor, term.minSimilarity.value_or(minSimilarity));
  }

  const std::vector<std::string>& normalized = pass.normalizedWords();
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    if (normalized[i].empty()) continue;
    std::vector<std::string> lookAhead;
    for (std::size_t j = i + 1; j < normalized.size() && j <= i + kLookAhead && !normalized[j].empty(); ++j) {
      lookAhead.push_back(normalized[j]);
    }
    const std::vector<CandidateMatch> matches =
        findCandidateTermsForWord(normalized[i], lookAhead, minSimilarity, searchFloor);
    if (debugMode_ && !matches.empty()) {
      std::vector<std::string> listed;
      for (std::size_t m = 0; m < std::min(matches.size(), kDebugListLength); ++m) {
        listed.push_back(fmt::format("{}(sim={}, span={})", matches[m].term.text, twoDecimals(matches[m].similarity),
                                     matches[m].spanLength));
      }
      logger_.debug(fmt::format("  '{}' -> {} candidates: {}", wordTimings[i].word, matches.size(),
                                fmt::join(listed, ", ")));
    }
    for (const CandidateMatch& match : matches) {
      const CustomVocabularyTerm& term = match.term;
      const std::vector<std::int64_t>* tokens = tokensOf(term);
      if (isShorterThanMinimum(term, vocabulary_.minTermLength) || tokens == nullptr) continue;
      const std::int64_t length = match.spanLength;
      // The span must fit in the transcript; a candidate spanning past the last word is skipped.
      if (i + static_cast<std::size_t>(length) > normalized.size()) continue;
      const std::vector<std::int64_t> indices = RescoringPass::span(static_cast<std::int64_t>(i), length);
      std::string phrase = wordTimings[i].word;
      std::string spanKey = normalized[i];
      std::vector<std::string> spanWords{wordTimings[i].word};
      for (std::int64_t k = 1; k < length; ++k) {
        const std::size_t index = i + static_cast<std::size_t>(k);
        phrase += " " + wordTimings[index].word;
        spanKey += " " + normalized[index];
        spanWords.push_back(wordTimings[index].word);
      }
      // A span that already reads as the term is left alone.
      if (isCanonicalMatch(lexicalPhrase(pass.foldedWords(), indices), protectionKey(term.text))) continue;
      // A span that is exactly some other vocabulary term's form, and not this term's, is never
      // rewritten into this term.
      if (vocabularyNormalizedSet_.contains(spanKey) && !formSetOf(buildNormalizedForms(term)).contains(spanKey)) {
        if (debugMode_) {
          logger_.debug(fmt::format("  Skipping '{}': phrase '{}' matches another vocab term", term.text, phrase));
        }
        continue;
      }
      // The threshold starts as the term's own or the pass's. It is then raised for multi-word
      // spans, adjusted by the length-ratio rules for single words, and adjusted by the stopword
      // rules; only a single word can be skipped outright by them.
      float minimum = term.minSimilarity.value_or(minSimilarity);
      if (length >= 2) minimum = std::max(minimum, kMultiWordFloor);
      if (length == 1) {
        minimum = checkLengthRatioRules(normalized[i], term.text, match.similarity, minimum);
        if (checkStopwordRules(normalized[i], 1, spanWords, term.text, minimum).shouldSkip) continue;
      } else {
        minimum = checkStopwordRules(normalized[i], length, spanWords, term.text, minimum).adjustedMinSimilarity;
      }
      // Written as !(>=) so that a NaN similarity is rejected too.
      if (!(match.similarity >= minimum)) continue;
      const Candidate candidate = RescoringPass::candidate(CandidateOrigin::wordCentric, phrase, term, std::nullopt, *tokens,
                                                match.similarity, indices, wordTimings);
      // When take reports true, the whole pass gives up and returns the transcript unchanged
      // instead of finishing.
      if (pass.take(candidate)) return RescoringPass::unchanged(transcript);
    }
  }
  return pass.finish();
}

void VocabularyRescorer::collectSpotterAnchoredCandidates(
    const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
    double marginSeconds, const std::unordered_set<std::string>& vocabularyNormalizedSet,
    const RecognizedVocabularySpans& recognizedSpans, std::vector<PendingReplacement>& pendingReplacements,
    std::optional<CandidateEvidenceCollector>& candidateEvidence) const {
  std::vector<CtcKeywordSpotter::KeywordDetection> detections =
      spotter_.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary_, kRescueScoreFloor).detections;
  if (detections.empty()) return;
  // Stable sort, highest score first. Stronger detections claim a (term, span) key before weaker
  // ones, and ties keep the spotter's order.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });

  std::unordered_set<std::string> seen;
  for (const CtcKeywordSpotter::KeywordDetection& detection : detections) {
    const CustomVocabularyTerm& term = detection.term;
    if (isShorterThanMinimum(term, vocabulary_.minTermLength)) continue;
    const std::vector<std::int64_t> indices =
        wordIndices(wordTimings, detection.startTime, detection.endTime, kRescueFallbackRadius);
    if (indices.empty() || indices.size() > kRescueMaxWords) continue;
    // The key is term, first word and word count. It stops a term from being evaluated twice over
    // the same span.
    const std::string key = fmt::format("{}:{}:{}", term.textLowercased, indices.front(), indices.size());
    if (!seen.insert(key).second) continue;

    std::string phrase;
    std::vector<std::string> normalizedWords;
    for (std::int64_t index : indices) {
      const std::string& word = wordTimings[static_cast<std::size_t>(index)].word;
      if (!phrase.empty()) phrase += ' ';
      phrase += word;
      normalizedWords.push_back(normalizeForSimilarity(word));
    }
    const std::string spanKey = normalizeForSimilarity(phrase);
    const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
    const std::unordered_set<std::string> formSet = formSetOf(forms);
    // Three skips follow. The first applies when the span is another term's form. The second
    // applies when it already reads as this term. The third applies when it equals one of this
    // term's forms, since then nothing would change.
    if (vocabularyNormalizedSet.contains(spanKey) && !formSet.contains(spanKey)) continue;
    if (isCanonicalMatch(protectionKey(phrase), protectionKey(term.text))) continue;
    if (formSet.contains(spanKey)) continue;
    const std::vector<std::int64_t>* tokens = tokensOf(term);
    if (tokens == nullptr) continue;
    // Spans made only of stopwords are not rescued.
    const bool allStopwords = std::all_of(normalizedWords.begin(), normalizedWords.end(),
                                          [](const std::string& word) { return stopwords().contains(word); });
    if (allStopwords) continue;

    // The best form wins and supplies its alias. Ties keep the first form, so the canonical text
    // beats an equal-scoring alias.
    float similarity = -1;
    std::optional<std::string> alias;
    for (const NormalizedForm& form : forms) {
      const float s = stringSimilarity(spanKey, form.normalized);
      if (s > similarity) {
        similarity = s;
        alias = form.matchedAlias;
      }
    }
    const float rescueFloor =
        indices.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity;
    // The rescue floor is the configured one for the span size, raised to the term's own minimum
    // when that is higher.
    const float floor = std::max(rescueFloor, term.minSimilarity.value_or(0.0f));
    if (!(similarity >= floor)) {
      if (debugMode_) {
        logger_.debug(fmt::format("  [SPOTTER-RESCUE] Skipping '{}' over '{}': similarity {} < floor {} (span={})",
                                  term.text, phrase, twoDecimals(similarity), twoDecimals(floor), indices.size()));
      }
      continue;
    }
    const Candidate candidate = RescoringPass::candidate(CandidateOrigin::spotterRescue, phrase, term, alias, *tokens,
                                              similarity, indices, wordTimings);
    // Candidates that would break an already recognised vocabulary span are dropped.
    if (!preservesRecognizedSpans(candidate, recognizedSpans, wordTimings)) continue;
    // evaluateInto may add to pendingReplacements, and it returns null when it adds nothing.
    const PendingReplacement* added =
        RescoringPass::evaluateInto(*this, candidate, wordTimings, recognizedSpans, logProbs, frameDuration, cbw,
                                    marginSeconds, pendingReplacements, candidateEvidence);
    if (added != nullptr && debugMode_) {
      logger_.debug(fmt::format("  [SPOTTER-RESCUE] '{}' \u2192 '{}' spotter={}, sim={}", phrase, term.text,
                                twoDecimals(detection.score), twoDecimals(similarity)));
    }
  }
}

namespace detail {

VocabularyRescorer::RescoreOutput WordCentricPass::run(const VocabularyRescorer& rescorer, const std::string& transcript,
                                                       const std::vector<VocabularyRescorer::WordTiming>& wordTimings,
                                                       const CtcLogProbMatrix& logProbs, double frameDuration,
                                                       float cbw, double marginSeconds, float minSimilarity) {
  // With no evidence collector and a null candidateFound, an empty matrix makes the pass return
  // the transcript unchanged.
  std::optional<VocabularyRescorer::CandidateEvidenceCollector> none;
  return rescorer.rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                       marginSeconds, minSimilarity, none, nullptr);
}

}  // namespace detail
}  // namespace tesselaudio
