// Constrained-CTC comparison of a candidate's spelling with the heard words, and the threshold
// rules the passes apply before spending a comparison.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "platform/text/DoubleText.h"
#include "platform/text/Graphemes.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/FrameArithmetic.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"

namespace tesselaudio {
namespace {

using IndexRange = VocabularyRescorer::IndexRange;
using Tokens = std::vector<std::int64_t>;

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
// This is the lowest finite float. If no terminal score exceeds it, the result stays finite, and
// bestEnd stays 0.
constexpr float kRunningMaximumStart = -3.4028235e38f;
// One millisecond moved inward from each end of the heard span when its own frames are computed.
constexpr double kSourceFrameGuard = 0.001;

// Words that carry no term on their own; a longer span holding one needs more similarity.
constexpr const char* kFunctionWords[] = {
    "a",    "an",   "the",   "some",  "any", "no",    "every", "each",  "all",   "and",    "or",      "but",
    "so",   "if",   "then",  "than",  "as",  "in",    "on",    "at",    "to",    "for",    "of",      "with",
    "by",   "from", "up",    "down",  "out", "about", "into",  "over",  "after", "before", "between", "under",
    "is",   "are",  "was",   "were",  "be",  "been",  "being", "am",    "have",  "has",    "had",     "do",
    "does", "did",  "will",  "would", "can", "could", "i",     "you",   "he",    "she",    "it",      "we",
    "they", "me",   "him",   "her",   "us",  "them",  "my",    "your",  "his",   "its",    "our",     "their",
    "this", "that", "these", "those", "who", "what",  "which", "where", "when",  "how",    "why"};

// Common verbs and words that a single heard word is never replaced from, but that may sit inside
// a longer term.
constexpr const char* kCommonVerbs[] = {"go",  "goes", "went", "come", "comes", "came",   "get",
                                        "got", "take", "took", "make", "made",  "say",    "said",
                                        "see", "saw",  "know", "knew", "think", "thought"};
constexpr const char* kCommonWords[] = {"just",  "also", "only",  "even",  "still", "now", "here",
                                        "there", "very", "well",  "back",  "way",   "own", "new",
                                        "old",   "good", "great", "first", "last"};

// The default is a score of -inf with no frame range, which is what every early return of
// constrainedScore yields.
struct ConstrainedScore {
  float score = kNegativeInfinity;
  std::optional<IndexRange> frames;
};

// The keyword score of `tokens` on the rows [a, b) of the matrix, per real token, and where its
// best path lies; -inf when the window is empty or shorter than the tokens.
ConstrainedScore constrainedScore(const CtcLogProbMatrix& logProbs, const Tokens& tokens, std::int64_t a,
                                  std::int64_t b, int blankId) {
  // The window is clamped to the matrix rows, so callers may pass a negative start or an end past
  // the last frame.
  const std::int64_t lo = std::max<std::int64_t>(a, 0);
  const std::int64_t hi = std::min(b, static_cast<std::int64_t>(logProbs.size()));
  if (tokens.empty() || lo >= hi || hi - lo < static_cast<std::int64_t>(tokens.size())) return {};

  const std::span<const std::vector<float>> rows(logProbs.data() + lo, static_cast<std::size_t>(hi - lo));
  // Scoring runs only on the window's rows. Among terminal entries from index tokens.size()
  // onward, the first strictly highest score wins ties.
  const CtcDPAlgorithm::TerminalStates terminal = CtcDPAlgorithm::terminalStates(rows, tokens, blankId);
  float best = kRunningMaximumStart;
  std::size_t bestEnd = 0;
  for (std::size_t e = tokens.size(); e < terminal.scores.size(); ++e) {
    if (terminal.scores[e] > best) {
      best = terminal.scores[e];
      bestEnd = e;
    }
  }
  // The score is divided by the number of non-wildcard tokens. Example: -12 over 4 real tokens
  // gives -3. With none, the raw score is kept.
  const int realTokens = CtcDPAlgorithm::nonWildcardCount(tokens);
  ConstrainedScore result{realTokens >= 1 ? best / static_cast<float>(realTokens) : best, std::nullopt};
  // The starts and ends are relative to the window, so `lo` shifts them back to matrix rows. An
  // empty span leaves `frames` unset.
  const std::int64_t start = lo + terminal.starts[bestEnd];
  const std::int64_t end = lo + terminal.ends[bestEnd];
  if (start < end) result.frames = IndexRange{start, end};
  return result;
}

// NaN and infinite scores become absent, so evidence never carries a non-finite number.
std::optional<float> finite(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::string twoDecimals(double value) { return fmt::format("{:.2f}", value); }

// The first space-separated piece of the heard phrase, or the whole phrase when it has none.
std::string_view firstPiece(std::string_view phrase) {
  const std::size_t start = phrase.find_first_not_of(' ');
  if (start == std::string_view::npos) return phrase;
  const std::size_t end = phrase.find(' ', start);
  return phrase.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The heard window [start - margin, end + margin) in frames; empty when a frame cannot be computed.
IndexRange heardWindow(const VocabularyRescorer::CTCMatchCandidate& candidate, double frameDuration,
                       double marginSeconds) {
  using detail::FrameRounding;
  // All three times round toward zero. If any frame cannot be computed, the window is empty, and
  // constrainedScore then returns -inf.
  const auto margin = detail::frameAt(marginSeconds, frameDuration, FrameRounding::towardZero);
  const auto start = detail::frameAt(candidate.spanStartTime, frameDuration, FrameRounding::towardZero);
  const auto end = detail::frameAt(candidate.spanEndTime, frameDuration, FrameRounding::towardZero);
  if (!margin || !start || !end) return {};
  return {*start - *margin, *end + *margin};
}

// The heard span's own frames, a little inside its times.
std::optional<IndexRange> sourceFrames(const VocabularyRescorer::CTCMatchCandidate& candidate, double frameDuration) {
  using detail::FrameRounding;
  // Rounding the guarded start down and the guarded end up keeps boundary frames. Lifting `hi` to
  // `lo` means the range is never inverted.
  const auto lo = detail::frameAt(candidate.spanStartTime + kSourceFrameGuard, frameDuration, FrameRounding::down);
  const auto hi = detail::frameAt(candidate.spanEndTime - kSourceFrameGuard, frameDuration, FrameRounding::up);
  if (!lo || !hi) return std::nullopt;
  return IndexRange{*lo, std::max(*lo, *hi)};
}

// A result for a candidate that could not be compared: shouldReplace keeps its default, the
// original score is -inf, and the vocabulary score is kept only when finite.
VocabularyRescorer::CTCMatchResult uncompared(const VocabularyRescorer::CTCMatchCandidate& candidate,
                                              float vocabularyScore, std::string reason) {
  VocabularyRescorer::CTCMatchResult result;
  result.originalScore = kNegativeInfinity;
  result.boostedVocabScore = vocabularyScore;
  result.rawVocabularyCTCScore = finite(vocabularyScore);
  result.replacement = candidate.vocabTerm;
  result.reason = std::move(reason);
  return result;
}

}  // namespace

// Built once on first use as a function-local static. It is the union of all three word lists and
// is used for single-word spans.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> set(std::begin(kFunctionWords), std::end(kFunctionWords));
    set.insert(std::begin(kCommonVerbs), std::end(kCommonVerbs));
    set.insert(std::begin(kCommonWords), std::end(kCommonWords));
    return set;
  }();
  return words;
}

// Only the function words count inside spans of two or more words.
const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
  static const std::unordered_set<std::string> words(std::begin(kFunctionWords), std::end(kFunctionWords));
  return words;
}

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(
    const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
    const RecognizedVocabularySpans& recognizedSpans, const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
    double marginSeconds) const {
  // The term is scored inside the protected search window, which also reports whether replacing
  // would place the term next to a duplicate.
  const ProtectedSearchWindow window = protectedSearchWindow(candidate, wordTimings, recognizedSpans, frameDuration,
                                                             static_cast<std::int64_t>(logProbs.size()), marginSeconds);
  // A possessive in the heard phrase is carried onto the term. Tokens are re-encoded only when
  // that changed the text and a tokenizer exists.
  const std::string term = preservingPossessive(candidate.vocabTerm, candidate.originalPhrase);
  const int blankId = spotter_.blankId;

  Tokens tokens = term == candidate.vocabTerm || !ctcTokenizer_ ? candidate.vocabTokens : ctcTokenizer_->encode(term);
  ConstrainedScore vocabulary =
      constrainedScore(logProbs, tokens, window.frames.lowerBound, window.frames.upperBound, blankId);
  // Without a tokenizer the term is still scored, so its raw score reaches the evidence, but
  // nothing is compared.
  if (!ctcTokenizer_) {
    if (debugMode_)
      logger_.debug(fmt::format("  [WARN] No tokenizer - skipping CTC comparison for '{}'", candidate.originalPhrase));
    return uncompared(candidate, vocabulary.score, "No tokenizer available");
  }

  std::string_view variant = "boundary";
  // The spelling without the word-boundary marker is also scored, and the higher-scoring encoding
  // replaces the first. `variant` only names it in the log.
  Tokens unmarked = ctcTokenizer_->encodeWithoutBoundary(term);
  if (!unmarked.empty() && unmarked != tokens) {
    ConstrainedScore unmarkedScore =
        constrainedScore(logProbs, unmarked, window.frames.lowerBound, window.frames.upperBound, blankId);
    if (unmarkedScore.score > vocabulary.score) {
      vocabulary = unmarkedScore;
      tokens = std::move(unmarked);
      variant = "no-boundary";
    }
  }

  const Tokens heardTokens = ctcTokenizer_->encode(candidate.originalPhrase);
  if (heardTokens.empty()) {
    if (debugMode_) logger_.debug(fmt::format("  [WARN] Empty tokens for '{}' - skipping", candidate.originalPhrase));
    return uncompared(candidate, vocabulary.score, "Empty tokens for original phrase");
  }
  const IndexRange heard = heardWindow(candidate, frameDuration, marginSeconds);
  // The heard phrase is scored in its own span widened by the margin, not in the protected window
  // used for the term.
  const float original = constrainedScore(logProbs, heardTokens, heard.lowerBound, heard.upperBound, blankId).score;

  const auto tokenCount = static_cast<std::int64_t>(tokens.size());
  // The boost adapts to the number of tokens in the kept encoding. Clamping it to at most 0 keeps
  // a negative boost but removes any help when the replacement would make an unsupported adjacent
  // duplicate, or when the heard words were confident and the spelling is not close.
  float boost = config_.adaptiveCbw(cbw, tokenCount);
  const bool unsupportedDuplicate = window.createsAdjacentDuplicate && !isTextSupportedRepetition(candidate);
  const bool confidentlyHeard =
      config_.confidentWordBiasGate && !isCloseSpelling(candidate) && isConfidentlyHeard(candidate, wordTimings);
  if (unsupportedDuplicate || confidentlyHeard) boost = std::min(boost, 0.0f);
  // Example: a term score of -2.1 with a boost of 0.5 gives -1.6. An original score of -1.9 is
  // lower, so the term replaces the heard words.
  const float boosted = vocabulary.score + boost;
  // False whenever either score is NaN.
  const bool shouldReplace = original < boosted;

  if (debugMode_) {
    logger_.debug(fmt::format("  {}'{}' vs '{}' (sim={}, span={})", candidate.spanLength >= 2 ? "[MULTI] " : "",
                              candidate.originalPhrase, candidate.vocabTerm, twoDecimals(candidate.similarity),
                              candidate.spanLength));
    logger_.debug(fmt::format("    TDT span: [{}-{}s]", twoDecimals(candidate.spanStartTime),
                              twoDecimals(candidate.spanEndTime)));
    logger_.debug(fmt::format("    CTC('{}'): {}", candidate.originalPhrase, twoDecimals(original)));
    logger_.debug(fmt::format("    CTC('{}' [{}]): {} + cbw=effective={} (base={}, tokens={}) = {}", term, variant,
                              twoDecimals(vocabulary.score), twoDecimals(boost), platform::text::shortestFloat(cbw),
                              tokenCount, twoDecimals(boosted)));
    logger_.debug(shouldReplace ? "    -> REPLACE (vocab > original)" : "    -> KEEP (vocab <= original)");
  }

  CTCMatchResult result;
  result.shouldReplace = shouldReplace;
  result.comparisonWasPerformed = true;
  result.originalScore = original;
  result.boostedVocabScore = boosted;
  result.rawVocabularyCTCScore = finite(vocabulary.score);
  result.rawOriginalCTCScore = finite(original);
  result.effectiveBoost = finite(boost);
  // The replacement copies the capitalization of the heard phrase's first piece.
  result.replacement = preserveCapitalization(firstPiece(candidate.originalPhrase), term);
  // The " > " or " <= " written here is what nonNumericComparisonReason looks for when a score is
  // missing.
  result.reason =
      fmt::format("{}: '{}'={} {} '{}'={}", candidate.spanLength >= 2 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC", term,
                  twoDecimals(boosted), shouldReplace ? ">" : "<=", candidate.originalPhrase, twoDecimals(original));
  result.acousticFrameRange = vocabulary.frames;
  result.sourceFrameRange = sourceFrames(candidate, frameDuration);
  return result;
}

// The threshold is raised to at least shortWordSimilarity only when heard length / term length is
// below the ratio threshold and the heard word is at most shortWordMaxLength graphemes. A term
// with no graphemes gives an infinite or NaN ratio, which leaves the threshold unchanged.
float VocabularyRescorer::checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
  const std::size_t wordLength = platform::text::graphemeCount(normalizedWord);
  const float ratio = static_cast<float>(wordLength) / static_cast<float>(platform::text::graphemeCount(vocabTerm));
  if (!(ratio < ContextBiasingConstants::lengthRatioThreshold) ||
      wordLength > static_cast<std::size_t>(ContextBiasingConstants::shortWordMaxLength)) {
    return minSimilarity;
  }
  const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
  // Logs only when the old threshold would have let the match through.
  if (debugMode_ && currentSimilarity >= minSimilarity) {
    logger_.debug(fmt::format("    [LENGTH] '{}' too short (ratio={}), raising threshold to {}", normalizedWord,
                              twoDecimals(ratio), twoDecimals(raised)));
  }
  return raised;
}

// For a single word, a stopword sets the skip flag and leaves the threshold unchanged. For two or
// more words, the skip flag stays false, but one function word anywhere raises the threshold to at
// least stopwordSpanSimilarity. A span length below 1 changes nothing.
VocabularyRescorer::StopwordRuleResult VocabularyRescorer::checkStopwordRules(std::string_view normalizedWord,
                                                                              std::int64_t spanLength,
                                                                              const std::vector<std::string>& spanWords,
                                                                              std::string_view vocabTerm,
                                                                              float currentSimilarity) const {
  if (spanLength == 1) {
    if (!stopwords().contains(std::string(normalizedWord))) return {false, currentSimilarity};
    if (debugMode_) {
      logger_.debug(
          fmt::format("    [STOPWORD] '{}' is a stopword, skipping replacement with '{}'", normalizedWord, vocabTerm));
    }
    return {true, currentSimilarity};
  }
  if (spanLength < 2) return {false, currentSimilarity};
  std::vector<std::string> normalized;
  for (const std::string& word : spanWords) normalized.push_back(normalizeForSimilarity(word));
  for (const std::string& word : normalized) {
    if (!multiWordStopwords().contains(word)) continue;
    const float raised = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
    if (debugMode_) {
      logger_.debug(fmt::format("    [STOPWORD] span '{}' contains stopword, raising threshold to {}",
                                fmt::join(normalized, " "), twoDecimals(raised)));
    }
    return {false, raised};
  }
  return {false, currentSimilarity};
}

// True only when every span index lies inside the timings and each word's minConfidence is present
// and at least confidentWordMinConfidence. An empty span, an index out of range or a missing
// confidence gives false.
bool VocabularyRescorer::isConfidentlyHeard(const CTCMatchCandidate& candidate,
                                            const std::vector<WordTiming>& wordTimings) {
  if (candidate.spanIndices.empty()) return false;
  return std::all_of(candidate.spanIndices.begin(), candidate.spanIndices.end(), [&](std::int64_t index) {
    if (index < 0 || index >= static_cast<std::int64_t>(wordTimings.size())) return false;
    const std::optional<float>& confidence = wordTimings[static_cast<std::size_t>(index)].minConfidence;
    return confidence && *confidence >= ContextBiasingConstants::confidentWordMinConfidence;
  });
}

// Reasons without a comparison operator, such as those from uncompared, are returned unchanged.
// Reasons that quote a comparison are replaced by fixed text that cites no numbers.
std::string VocabularyRescorer::nonNumericComparisonReason(std::string_view legacyReason, bool comparisonWasPerformed,
                                                           bool comparisonPassed) {
  if (legacyReason.find(" > ") == std::string_view::npos && legacyReason.find(" <= ") == std::string_view::npos) {
    return std::string(legacyReason);
  }
  if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
  return comparisonPassed ? "CTC comparison passed: one or more finite diagnostic scores were unavailable"
                          : "CTC comparison rejected: one or more finite diagnostic scores were unavailable";
}

}  // namespace tesselaudio
