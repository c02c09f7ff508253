// The default rescoring pass: every vocabulary term searches the heard words for spans that
// resemble it.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/text/Graphemes.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringPass.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

namespace tesselaudio {
namespace {

using Candidate = VocabularyRescorer::CTCMatchCandidate;
using CandidateOrigin = VocabularyRescorer::CandidateOrigin;
using NormalizedForm = VocabularyRescorer::NormalizedForm;
using detail::RescoringPass;

// Minimum similarity for words joined by extendRunTogether, applied before the stopword rules
// adjust it.
constexpr float kRunTogetherFloor = 0.55f;
constexpr float kMultiWordFloor = 0.55f;
// A following word at least this close to a one-word form is treated as its own occurrence and is
// not joined.
constexpr float kSeparateWordSimilarity = 0.9f;
// Multi-word spans are searched up to four words long.
constexpr std::int64_t kLongestSpan = 4;
// The term needs at least 4 graphemes before two heard words may be joined, and at least 8 before
// three may be.
constexpr std::size_t kTwoWordJoinMinLength = 4;
constexpr std::size_t kThreeWordJoinMinLength = 8;

// Counts the non-empty pieces between any of the separators: "a-b" gives 2, "-a--" gives 1 and ""
// gives 0.
std::int64_t pieceCount(std::string_view text, std::string_view separators) {
  std::int64_t count = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t next = std::min(text.find_first_of(separators, at), text.size());
    if (next > at) ++count;
    at = next + 1;
  }
  return count;
}

// The best similarity of `key` against `forms`, the first form reaching it winning.
struct BestForm {
  // Stays at -1, with found false, when there are no forms to compare.
  float similarity = -1;
  std::optional<std::string> alias;
  bool found = false;
};

BestForm bestForm(const std::string& key, const std::vector<const NormalizedForm*>& forms) {
  BestForm best;
  for (const NormalizedForm* form : forms) {
    const float similarity = VocabularyRescorer::stringSimilarity(key, form->normalized);
    // The strict comparison lets the earlier form win a tie.
    if (!best.found || similarity > best.similarity) best = {similarity, form->matchedAlias, true};
  }
  return best;
}

// A heard word that is the term with a possessive ending.
bool isPossessiveOf(std::string_view word, std::string_view termKey) {
  // Follows the same possessive rule as isCanonicalMatch.
  if (word.ends_with("'s") && !termKey.ends_with("'s") && word.substr(0, word.size() - 2) == termKey) return true;
  return word.ends_with("s'") && termKey.ends_with("s") && word.substr(0, word.size() - 1) == termKey;
}

// One term's view for the two searches.
struct TermForms {
  // A reference, so a TermForms must not outlive its term. multiWord and oneWord point into forms,
  // so forms must not change after those lists are filled.
  const CustomVocabularyTerm& term;
  std::string key;
  float minimum = 0;
  std::vector<std::int64_t> tokens;
  std::vector<NormalizedForm> forms;
  std::unordered_set<std::string> formSet;
  std::vector<const NormalizedForm*> multiWord;
  std::vector<const NormalizedForm*> oneWord;
};

// The searches of one pass.
class TermSearch {
 public:
  // Each normalized word's hyphen-piece count is at least 1, even for an empty word. allPlain_
  // turns false once any word splits at a hyphen into two or more pieces.
  TermSearch(const VocabularyRescorer& rescorer, RescoringPass& pass) : rescorer_(rescorer), pass_(pass) {
    for (const std::string& word : pass.normalizedWords()) {
      const std::int64_t pieces = std::max<std::int64_t>(pieceCount(word, "-"), 1);
      hyphenPieces_.push_back(pieces);
      if (pieces >= 2) allPlain_ = false;
    }
  }

  // Returns true when the dry run must stop.
  bool searchMultiWord(const TermForms& t) {
    // Span lengths run from the shortest form's word count to one more than the longest, capped at
    // four words and at the transcript's length. Forms of 2 and 3 words give lengths 2 to 4.
    std::int64_t maxWC = 0;
    std::int64_t minWC = kLongestSpan + 1;
    std::set<std::int64_t> pieceCounts;
    for (const NormalizedForm* form : t.multiWord) {
      maxWC = std::max(maxWC, form->wordCount);
      minWC = std::min(minWC, form->wordCount);
      pieceCounts.insert(pieceCount(form->normalized, " -"));
    }
    const std::int64_t longest = std::min(maxWC + 1, kLongestSpan);
    // Every form is longer than the longest span searched, so nothing can match.
    if (minWC > longest) return false;
    // With hyphenated words present, shorter spans are tried too, since one hyphenated word can
    // hold several words of a form.
    const std::int64_t shortest = allPlain_ ? minWC : 1;
    const auto wordCount = static_cast<std::int64_t>(pass_.wordTimings().size());
    for (std::int64_t length = shortest; length <= longest && length <= wordCount; ++length) {
      for (std::int64_t start = 0; start + length <= wordCount; ++start) {
        if (considerSpan(t, start, length, minWC, pieceCounts)) return true;
      }
    }
    return false;
  }

  bool searchOneWord(const TermForms& t) {
    // Each word's best one-word form, computed once: it serves the word and the run-together
    // checks of the one or two words before it.
    wordForms_.clear();
    // The cache is rebuilt for each term, because it depends on that term's one-word forms.
    for (const std::string& word : pass_.normalizedWords()) wordForms_.push_back(bestForm(word, t.oneWord));
    for (std::size_t i = 0; i < pass_.normalizedWords().size(); ++i) {
      if (considerWord(t, i)) return true;
    }
    return false;
  }

 private:
  bool considerSpan(const TermForms& t, std::int64_t start, std::int64_t length, std::int64_t minWC,
                    const std::set<std::int64_t>& pieceCounts) {
    const std::vector<std::int64_t> indices = RescoringPass::span(start, length);
    // A span shorter than every form passes only if its hyphen pieces add up to some form's piece
    // count. For example, "new-york city" is 2 words but 3 pieces, like the form "new york city".
    if (length < minWC) {
      std::int64_t pieces = 0;
      for (std::int64_t index : indices) pieces += hyphenPieces_[static_cast<std::size_t>(index)];
      if (!pieceCounts.contains(pieces)) return false;
    }
    const std::string phrase = pass_.phrase(indices);
    const std::string spanKey = VocabularyRescorer::normalizeForSimilarity(phrase);
    if (spanKey.empty()) return false;
    const BestForm best = bestForm(spanKey, t.multiWord);
    // The heard words already spell the term or its possessive, so they are left alone.
    if (VocabularyRescorer::isCanonicalMatch(VocabularyRescorer::lexicalPhrase(pass_.foldedWords(), indices), t.key)) {
      return false;
    }
    // The phrase is another term's form, so it is not rewritten to this term.
    if (rescorer_.vocabularyNormalizedSet().contains(spanKey) && !t.formSet.contains(spanKey)) {
      debug(fmt::format("  [MULTI] Skipping '{}': phrase '{}' matches another vocab term", t.term.text, phrase));
      return false;
    }
    // The bar is the larger of the term's minimum and 0.55.
    if (!(best.similarity >= std::max(t.minimum, kMultiWordFloor))) return false;
    // A true result from take stops the whole search.
    return pass_.take(candidate(t, CandidateOrigin::termCentricMultiWord, phrase, best, indices));
  }

  bool considerWord(const TermForms& t, std::size_t i) {
    const std::vector<std::string>& normalized = pass_.normalizedWords();
    const std::string& word = normalized[i];
    const std::string& folded = pass_.foldedWords()[i];
    // Empty words, the term itself and its possessive are never candidates.
    if (word.empty() || folded == t.key || isPossessiveOf(folded, t.key)) return false;
    if (rescorer_.vocabularyNormalizedSet().contains(word) && !t.formSet.contains(word)) {
      debug(fmt::format("  Skipping '{}': word '{}' matches another vocab term", t.term.text,
                        pass_.wordTimings()[i].word));
      return false;
    }
    // The cached score, which a better joined-word score may replace.
    BestForm best = wordForms_[i];
    std::int64_t length = 1;
    extendRunTogether(t, i, best, length);

    const std::vector<std::int64_t> indices = RescoringPass::span(static_cast<std::int64_t>(i), length);
    float minimum = 0;
    if (length == 1) {
      // A single word gets its minimum from the length-ratio rules, and the stopword rules may
      // reject it outright.
      minimum = rescorer_.checkLengthRatioRules(word, t.term.text, best.similarity, t.minimum);
      if (rescorer_.checkStopwordRules(word, 1, {word}, t.term.text, minimum).shouldSkip) return false;
    } else {
      // Joined words give the stopword rules their original texts and start from the run-together
      // floor. Only the adjusted minimum is used.
      std::vector<std::string> spanWords;
      for (std::int64_t index : indices) spanWords.push_back(pass_.wordTimings()[static_cast<std::size_t>(index)].word);
      minimum = rescorer_
                    .checkStopwordRules(word, length, spanWords, t.term.text, std::max(t.minimum, kRunTogetherFloor))
                    .adjustedMinSimilarity;
    }
    if (!(best.similarity >= minimum)) return false;
    // A single word keeps its original heard text as the phrase.
    const std::string phrase = length == 1 ? pass_.wordTimings()[i].word : pass_.phrase(indices);
    return pass_.take(candidate(t, CandidateOrigin::termCentricSingleWord, phrase, best, indices));
  }

  // Words heard apart that together spell the term ("dash board" for Dashboard).
  void extendRunTogether(const TermForms& t, std::size_t i, BestForm& best, std::int64_t& length) const {
    const std::vector<std::string>& normalized = pass_.normalizedWords();
    // Joining stops at the end of the transcript or at an empty next word.
    if (i + 1 >= normalized.size() || normalized[i + 1].empty()) return;
    const std::string& next = normalized[i + 1];
    const std::size_t termLength = platform::text::graphemeCount(t.term.text);
    const bool nextIsTerm = resemblesAnyForm(i + 1);
    if (termLength >= kTwoWordJoinMinLength && !nextIsTerm) {
      const BestForm joined = bestForm(normalized[i] + next, t.oneWord);
      // Joining counts only when it strictly beats the current best.
      if (joined.similarity > best.similarity) {
        best = joined;
        length = 2;
      }
    }
    if (i + 2 >= normalized.size() || normalized[i + 2].empty()) return;
    const std::string& next2 = normalized[i + 2];
    // The three-word join also needs the word after next not to resemble a form. It must beat the
    // best so far, which may already come from the two-word join.
    if (termLength >= kThreeWordJoinMinLength && !nextIsTerm && !resemblesAnyForm(i + 2)) {
      const BestForm joined = bestForm(normalized[i] + next + next2, t.oneWord);
      if (joined.similarity > best.similarity) {
        best = joined;
        length = 3;
      }
    }
  }

  Candidate candidate(const TermForms& t, CandidateOrigin origin, const std::string& phrase, const BestForm& best,
                      const std::vector<std::int64_t>& indices) const {
    return RescoringPass::candidate(origin, phrase, t.term, best.alias, t.tokens, best.similarity, indices,
                                    pass_.wordTimings());
  }

  // Some one-word form is at least kSeparateWordSimilarity from word `index` on its own.
  bool resemblesAnyForm(std::size_t index) const {
    // Reads the per-word cache, so it is only valid after searchOneWord has filled it for the
    // current term.
    return wordForms_[index].found && wordForms_[index].similarity >= kSeparateWordSimilarity;
  }

  void debug(const std::string& line) const {
    if (rescorer_.debugMode()) rescorer_.logger().debug(line);
  }

  const VocabularyRescorer& rescorer_;
  RescoringPass& pass_;
  // Indexed like the pass's normalized words.
  std::vector<std::int64_t> hyphenPieces_;
  std::vector<BestForm> wordForms_;
  bool allPlain_ = true;
};

}  // namespace

// For each term, builds its forms and runs the multi-word search before the one-word search. A
// stop signal from either search ends the pass with the transcript unchanged. The spotter-anchored
// step and finish run only after every term is tried.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    std::optional<CandidateEvidenceCollector>& candidateEvidence, bool* candidateFound) const {
  // Empty log-probabilities are accepted only when a candidateFound flag is given; with no words
  // there is nothing to rescore.
  if (wordTimings.empty() || (candidateFound == nullptr && logProbs.empty())) {
    return RescoringPass::unchanged(transcript);
  }
  if (debugMode_) {
    RescoringPass::logHeader(logger_, "VocabularyRescorer (Constrained CTC - Term-Centric)",
                             fmt::format("Words: {}, Frames: {}", wordTimings.size(), logProbs.size()), frameDuration,
                             cbw, marginSeconds, minSimilarity);
  }
  RescoringPass pass(*this, wordTimings, logProbs, frameDuration, cbw, marginSeconds, candidateEvidence,
                     candidateFound);
  TermSearch search(*this, pass);
  for (const CustomVocabularyTerm& term : vocabulary_.terms) {
    const std::size_t length = platform::text::graphemeCount(term.text);
    // Terms shorter than the vocabulary's minimum length in graphemes are skipped.
    if (static_cast<std::int64_t>(length) < vocabulary_.minTermLength) {
      if (debugMode_) {
        logger_.debug(fmt::format("  Skipping '{}': too short ({} < {} chars)", term.text, length,
                                  vocabulary_.minTermLength));
      }
      continue;
    }
    // CTC-specific token ids are used before the general ones, and a term with neither is skipped.
    const auto& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!ids || ids->empty()) continue;
    // The term's own minimum similarity overrides the pass-wide one.
    TermForms t{term, protectionKey(term.text), term.minSimilarity.value_or(minSimilarity), *ids,
                buildNormalizedForms(term), {}, {}, {}};
    if (t.forms.empty()) continue;
    for (const NormalizedForm& form : t.forms) {
      t.formSet.insert(form.normalized);
      // A form with a word count below 1 goes into neither list.
      if (form.wordCount > 1) t.multiWord.push_back(&form);
      if (form.wordCount == 1) t.oneWord.push_back(&form);
    }
    if (!t.multiWord.empty() && search.searchMultiWord(t)) return RescoringPass::unchanged(transcript);
    if (!t.oneWord.empty() && search.searchOneWord(t)) return RescoringPass::unchanged(transcript);
  }
  // The spotter step runs only when it is enabled and the vocabulary is at most the
  // large-vocabulary threshold in size.
  if (config_.spotterRescueEnabled &&
      static_cast<std::int64_t>(vocabulary_.terms.size()) <= ContextBiasingConstants::largeVocabThreshold) {
    collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                     vocabularyNormalizedSet_, pass.recognizedSpans(), pass.pendingReplacements(),
                                     pass.candidateEvidence());
  }
  // Replacements the searches collected are applied only here.
  return pass.finish();
}

}  // namespace tesselaudio
