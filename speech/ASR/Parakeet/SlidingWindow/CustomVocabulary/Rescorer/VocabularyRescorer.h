#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/RescoringResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorerConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/ASR/Parakeet/TokenTiming.h"
#include "speech/Shared/AppLogger.h"

// Texts are compared in one normal form (normalizeForSimilarity): lower-case words of letters,
// marks, numbers, "'" (U+0027) and "-", separated by single spaces; every other character is
// dropped without a separator, so "AT&T" becomes "att" and "東京\u3000都" one word. Similarity is
// 1 - edit distance / longer length over user-perceived characters of the lower-cased texts.
// Byte ranges (UTF-8 ranges) are half-open ranges of byte offsets of a text's UTF-8 form; a range
// whose ends do not fall between user-perceived characters selects nothing.
namespace tesselaudio {

class CtcTokenizer;
class VocabularyRescorer;

namespace detail {

struct WordCentricPass;

// Library-internal; nothing in the library calls it. A rescorer as VocabularyRescorer::create
// makes it, but with `ctcTokenizer` as given (null for none), and, when `useBKTree` is set, the
// word-centric mode with a tree over the vocabulary's terms; `debugMode` turns on the diagnostic
// lines of the rescoring passes. Exists so that both can be tested.
VocabularyRescorer makeVocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                          VocabularyRescorerConfig config,
                                          std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool useBKTree,
                                          bool debugMode);

}  // namespace detail

// Compares what the recogniser heard with a custom vocabulary and puts vocabulary spellings in
// place of heard words where the CTC scores favour them. Holds the keyword spotter, the
// vocabulary, its tokenizer and the normalised spellings of every term, all fixed when made.
// An immutable value: copies may be used from several threads at once.
//
//   auto rescorer = VocabularyRescorer::create(spotter, vocabulary, VocabularyRescorer::Config::default_(),
//                                              std::nullopt);
//   auto words = VocabularyRescorer::buildWordTimings(tokenTimings);
class VocabularyRescorer {
 public:
  using Config = VocabularyRescorerConfig;
  using RescoringResult = tesselaudio::RescoringResult;

  // A half-open range [lowerBound, upperBound) of indices, byte offsets or frames.
  struct IndexRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;

    std::int64_t count() const { return upperBound - lowerBound; }
    bool isEmpty() const { return upperBound <= lowerBound; }

    bool operator==(const IndexRange&) const = default;
  };

  // The result of one rescoring.
  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
    std::vector<std::string> detectedTerms;

    bool operator==(const RescoreOutput&) const = default;
  };

  // Which pass found a candidate.
  enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };

  // What became of a candidate: written into the output; compared and not favoured; not
  // comparable; favoured but beaten by an overlapping replacement.
  enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };

  // The evidence of one candidate of an evaluation.
  struct CandidateEvidence {
    // Running number of the candidate within one evaluation.
    std::int64_t candidateID = 0;
    CandidateOrigin origin = CandidateOrigin::wordCentric;
    std::string basePhrase;
    std::string canonicalTerm;
    // The alias whose spelling matched, when not the term itself.
    std::optional<std::string> matchedAlias;
    float similarity = 0;
    // Absent when not finite.
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    // Indices of the heard words covered.
    IndexRange wordRange;
    // Indices of the recogniser tokens covered.
    std::optional<IndexRange> tokenRange;
    // Byte range of the heard text in the transcript.
    std::optional<IndexRange> baseTextUTF8Range;
    // Seconds; absent when not finite.
    std::optional<double> startTime;
    std::optional<double> endTime;
    bool comparisonPassed = false;
    LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
    std::string reason;

    bool operator==(const CandidateEvidence&) const = default;
  };

  struct CandidateEvidenceOutput {
    std::string baseText;
    std::vector<std::string> baseWords;
    std::vector<CandidateEvidence> candidates;

    bool operator==(const CandidateEvidenceOutput&) const = default;
  };

  // A heard word or span and the vocabulary spelling that may replace it.
  struct CTCMatchCandidate {
    CandidateOrigin origin = CandidateOrigin::wordCentric;
    // The heard words joined by single spaces.
    std::string originalPhrase;
    std::string vocabTerm;
    std::optional<std::string> matchedAlias;
    // CTC token ids of the spelling.
    std::vector<std::int64_t> vocabTokens;
    float similarity = 0;
    std::int64_t spanLength = 0;
    std::vector<std::int64_t> spanIndices;
    std::optional<IndexRange> tokenRange;
    // Seconds: start of the first and end of the last covered word.
    double spanStartTime = 0;
    double spanEndTime = 0;

    bool operator==(const CTCMatchCandidate&) const = default;
  };

  // The CTC comparison of a candidate.
  struct CTCMatchResult {
    // The boosted vocabulary score beats the heard score.
    bool shouldReplace = false;
    // Both scores could be computed.
    bool comparisonWasPerformed = false;
    float originalScore = 0;
    // The vocabulary score plus the effective weight.
    float boostedVocabScore = 0;
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    // The text to put in place of the heard span.
    std::string replacement;
    std::string reason;
    // Frames of the spelling's best path, and of the heard span.
    std::optional<IndexRange> acousticFrameRange;
    std::optional<IndexRange> sourceFrameRange;

    bool operator==(const CTCMatchResult&) const = default;
  };

  struct PendingReplacement {
    // The evidence number, when evidence is collected.
    std::optional<std::int64_t> candidateID;
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0;

    bool operator==(const PendingReplacement&) const = default;
  };

  // A vocabulary term that a heard word, alone or run together with the words after it, may be.
  struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;
    // How many heard words, the queried one first, the match covers: 1 to 4.
    std::int64_t spanLength = 1;

    bool operator==(const CandidateMatch&) const = default;
  };

  // One comparable spelling of a term.
  struct NormalizedForm {
    // normalizeForSimilarity of the spelling; never empty.
    std::string normalized;
    // Its space-separated words; at least 1.
    std::int64_t wordCount = 1;
    // The alias as the vocabulary gives it; absent for the term's own text.
    std::optional<std::string> matchedAlias;

    bool operator==(const NormalizedForm&) const = default;
  };

  // The key of a term's spellings: its text as supplied and its own aliases (empty for none).
  struct TermFormKey {
    std::string text;
    std::vector<std::string> aliases;

    bool operator==(const TermFormKey&) const = default;
  };

  struct TermFormKeyHash {
    std::size_t operator()(const TermFormKey& key) const;
  };
  struct NormalizedFormHash {
    std::size_t operator()(const NormalizedForm& form) const;
  };

  using NormalizedTermForms = std::unordered_map<TermFormKey, std::vector<NormalizedForm>, TermFormKeyHash>;

  // The word-index ranges [lo, hi) at which a transcript already spells a vocabulary term.
  struct RecognizedVocabularySpans {
    // Without repeats, by lower bound, then upper bound.
    std::vector<IndexRange> spans;
    // The matched key (a term's key, or the possessive-free form that matched it) to its ranges,
    // by lower bound.
    std::unordered_map<std::string, std::vector<IndexRange>> spansByKey;

    bool operator==(const RecognizedVocabularySpans&) const = default;
  };

  // Where a candidate's spelling may be searched in a log-probability matrix.
  struct ProtectedSearchWindow {
    // CTC frames [lower, upper); empty when there is nothing to search.
    IndexRange frames;
    // Writing the term would put it right next to the same term already in the transcript.
    bool createsAdjacentDuplicate = false;

    bool operator==(const ProtectedSearchWindow&) const = default;
  };

  struct StopwordRuleResult {
    bool shouldSkip = false;
    float adjustedMinSimilarity = 0;

    bool operator==(const StopwordRuleResult&) const = default;
  };

  // One word of the transcript being rewritten; a replaced span's later words become empty.
  struct ModifiedWord {
    std::string word;
    double startTime = 0;
    double endTime = 0;

    bool operator==(const ModifiedWord&) const = default;
  };

  // The evidence of every candidate that reached the CTC comparison in one evaluation. A record's
  // candidateID is its position in `candidates`.
  struct CandidateEvidenceCollector {
    std::string baseText;
    // One per word timing.
    std::vector<std::string> baseWords;
    // Each word's byte range in baseText, from alignBaseWordsToUTF8Ranges.
    std::vector<std::optional<IndexRange>> baseWordUTF8Ranges;
    std::vector<CandidateEvidence> candidates;

    bool operator==(const CandidateEvidenceCollector&) const = default;
  };

  struct PendingReplacementArbitration {
    // In acceptance order; no two share a word index.
    std::vector<PendingReplacement> accepted;

    bool operator==(const PendingReplacementArbitration&) const = default;
  };

  // One heard word with its time span. Not the word timing of recognition results.
  struct WordTiming {
    // Without surrounding spaces and tabs.
    std::string word;
    // Seconds: start of its first token, end of its last.
    double startTime = 0;
    double endTime = 0;
    // The indices of its tokens; absent when a skipped token lies between two of them.
    std::optional<IndexRange> tokenRange;
    // The smallest confidence of its tokens; absent when that is not a finite number.
    std::optional<float> minConfidence;

    bool operator==(const WordTiming&) const = default;
  };

  // A rescorer for `vocabulary`, with the tokenizer of `ctcModelDirectory`, or of the default CTC
  // model folder when none is given. Term-centric (no tree) and without diagnostic lines. Blocks
  // while the tokenizer loads.
  // Throws CtcTokenizer::Error as CtcTokenizer::load does (applicationSupportNotFound before any
  // file is read when the default folder is not absolute; tokenizerNotFound; initializationFailed),
  // and platform::CancellationError when `stop` is requested first.
  static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory,
                                   std::stop_token stop = {});

  // The words of a token sequence: a token starting with "▁" (U+2581) or a space starts a word,
  // so does any token while the word so far is empty; other tokens continue it. Empty, "<blank>"
  // and "<pad>" tokens are skipped; one between two tokens of a word leaves its tokenRange absent.
  // Words that trim to nothing are dropped. Never fails.
  static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);

  // Raw values equal the case names; reading any other text (another letter case included) gives
  // none.
  static std::string_view rawValue(CandidateOrigin origin);
  static std::string_view rawValue(LegacyApplicationOutcome outcome);
  static std::optional<CandidateOrigin> candidateOriginFromRawValue(std::string_view raw);
  static std::optional<LegacyApplicationOutcome> legacyApplicationOutcomeFromRawValue(std::string_view raw);

  // `replacement` with its first character upper-cased (full mapping: "ß" becomes "SS") when
  // `original` begins with an upper-case character and `replacement` with a lower-case one;
  // otherwise `replacement` unchanged. Only the first character ever changes.
  static std::string preserveCapitalization(std::string_view original, std::string_view replacement);

  // 1 - d / n in 32-bit floats, d the edit distance between the lower-cased texts over
  // user-perceived characters (canonically equivalent ones equal), n the longer one's count; 1
  // when both are empty.
  static float stringSimilarity(std::string_view a, std::string_view b);

  // The normal form described above.
  static std::string normalizeForSimilarity(std::string_view text);

  // The spellings of a term: its text, then each alias, normalised; one that normalises to
  // nothing or to the form of an earlier one is left out.
  static std::vector<NormalizedForm> normalizedForms(std::string_view canonicalTerm,
                                                     const std::vector<std::string>& aliases);

  // Every term's spellings, keyed by its text and own aliases. A term's aliases are those of
  // every term with the same lower-cased text, in vocabulary order, then its own; of terms with
  // equal keys the later wins.
  static NormalizedTermForms prepareNormalizedForms(const CustomVocabularyContext& for_);

  // The spellings of `for_` from normalizedTermForms(), or, for a term not in it, computed the same
  // way against this rescorer's vocabulary (nothing is stored).
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& for_) const;

  // The part of `in` between two byte offsets; none when the range is negative, inverted, past the
  // end, or either end falls inside a user-perceived character. Points into `in`.
  static std::optional<std::string_view> substring(std::string_view in, IndexRange utf8Range);

  // The byte range of each word in `baseText`: the words are found in order, literally, each
  // starting after its predecessor with only characters that are neither letters nor numbers
  // skipped before it, and nothing but such characters after the last. A found word's range
  // leaves out leading quotation marks and trailing quotation marks and . , ; … 。 、 ；, and is
  // none when what is left begins or ends with other punctuation. When no placement or more than
  // one exists, or a word is empty, every entry is none; no words give an empty result. Stays
  // polynomial in the numbers of words and characters.
  static std::vector<std::optional<IndexRange>> alignBaseWordsToUTF8Ranges(std::string_view baseText,
                                                                           const std::vector<std::string>& words);

  // The terms `normalizedWord` may be a misrecognition of, alone (span 1) or run together with the
  // first one, two or three of `adjacentNormalized` (the normalised words after it, nearest
  // first), best first; at equal similarity the longer span first, then in the order found. A
  // match must reach the term's own minSimilarity when it has one, else `minSimilarity`. Scans
  // the vocabulary, or, in the word-centric mode, searches the tree within a distance bound from
  // min(minSimilarity, searchFloor); that mode gives nothing when the bound is not a finite number.
  // Used by the rescoring passes.
  std::vector<CandidateMatch> findCandidateTermsForWord(std::string_view normalizedWord,
                                                        const std::vector<std::string>& adjacentNormalized,
                                                        float minSimilarity, std::optional<float> searchFloor) const;

  // Span protection. A text's key is normalizeForSimilarity of it with every "’" (U+2019)
  // read as "'". None of these fails or logs; span indices, span ranges and the frame duration
  // are those of one transcript, as the rescoring passes make them.

  // The key of `text`.
  static std::string protectionKey(std::string_view text);
  // `key` without a final "'s", else without the apostrophe of a final "s'".
  static std::string possessiveFreeKey(std::string_view key);
  // `key` with every character that is neither a letter nor a number removed.
  static std::string lettersAndDigitsKey(std::string_view key);

  // The spans of `in` whose words' keys (empty keys left out) spell the key of a term's text,
  // alone or followed by "'s" (or, for a key ending in "s", by "'"). Aliases are not used.
  static RecognizedVocabularySpans recognizedVocabularySpans(const std::vector<WordTiming>& in,
                                                             const std::vector<CustomVocabularyTerm>& canonicalTerms);

  // Whether `candidate` keeps every recognised span it overlaps: it must cover the span whole and
  // its spelling (possessive kept) must hold the span's letters and digits at the same side: at
  // its start when the span begins the candidate's words, at its end when it ends them, inside
  // otherwise. False for a candidate without span indices.
  static bool preservesRecognizedSpans(const CTCMatchCandidate& candidate,
                                       const RecognizedVocabularySpans& recognizedSpans,
                                       const std::vector<WordTiming>& wordTimings);

  // The frames around the candidate's time span, widened by `marginSeconds` on both sides and
  // clipped to [0, frameCount), then cut back so as not to reach into the audio of a recognised
  // term that the candidate's term begins or ends with, or of the same term elsewhere. Empty when
  // the term is already recognised over the candidate's words, and when a frame number cannot be
  // computed (a frame duration or a time that is not finite and positive where needed).
  static ProtectedSearchWindow protectedSearchWindow(const CTCMatchCandidate& for_,
                                                     const std::vector<WordTiming>& wordTimings,
                                                     const RecognizedVocabularySpans& recognizedSpans,
                                                     double frameDuration, std::int64_t frameCount,
                                                     double marginSeconds);

  // Similarity exactly 1, or the possessive-free keys of the heard phrase and of the term (or its
  // matched alias) fewer than 2 edits apart.
  static bool isTextSupportedRepetition(const CTCMatchCandidate& candidate);
  // Similarity of at least closeSpellingSimilarity, for the candidate or for the possessive-free
  // keys of the heard phrase and of the term (or its matched alias).
  static bool isCloseSpelling(const CTCMatchCandidate& candidate);

  // Whether the heard key `lexical` is `canonicalKey`, alone or with a possessive ending.
  static bool isCanonicalMatch(std::string_view lexical, std::string_view canonicalKey);
  // The words at `indices` (valid), in that order, empty ones left out, joined by single spaces.
  static std::string lexicalPhrase(const std::vector<std::string>& words, const std::vector<std::int64_t>& indices);

  // `replacement` with the possessive ending of `from` ("'s" as heard, or "'" after a final s),
  // when `from` ends in one that the replacement takes over; otherwise `replacement` unchanged.
  static std::string preservingPossessive(std::string_view replacement, std::string_view from);
  // `replacement` with the opening punctuation of the first and the closing punctuation of the
  // last of `spanWords` around it, without doubling what it already begins or ends with.
  static std::string preservingBoundaryPunctuation(std::string_view replacement,
                                                   const std::vector<std::string>& spanWords);

  // Constrained-CTC comparison of a candidate: the spelling's keyword score in the protected
  // window plus the adaptive weight (gated to at most 0 for an adjacent duplicate without text
  // support, and, with confidentWordBiasGate, for confidently heard words not spelled closely)
  // against the heard words' score in the span widened by `marginSeconds`. Replaces exactly when
  // the heard score is below the boosted one. Without a tokenizer, or when the heard words give
  // no tokens, nothing is compared. Writes diagnostic lines in debug mode.
  // REQUIRES: every row of `logProbs` holds the blank; token ids beyond a row score as impossible.
  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
                                  const RecognizedVocabularySpans& recognizedSpans,
                                  const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                  double marginSeconds) const;

  // `minSimilarity`, raised to shortWordSimilarity for a word of at most shortWordMaxLength
  // characters that is under lengthRatioThreshold of the term's length.
  float checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm, float currentSimilarity,
                              float minSimilarity) const;

  // A one-word span that is a stopword is skipped; a longer span holding a multiWordStopwords
  // word needs stopwordSpanSimilarity. `currentSimilarity` is the minimum similarity in force and
  // comes back unchanged otherwise.
  StopwordRuleResult checkStopwordRules(std::string_view normalizedWord, std::int64_t spanLength,
                                        const std::vector<std::string>& spanWords, std::string_view vocabTerm,
                                        float currentSimilarity) const;

  // True when every span word exists and has a minConfidence of at least
  // confidentWordMinConfidence; false without span indices.
  static bool isConfidentlyHeard(const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings);

  // A numeric comparison text (holding " > " or " <= ") replaced by one that says which finite
  // scores were missing; any other reason unchanged.
  static std::string nonNumericComparisonReason(std::string_view legacyReason, bool comparisonWasPerformed,
                                                bool comparisonPassed);

  // Lower-case words a one-word span may not be replaced from (122), and the words that make a
  // longer span need more similarity (83).
  static const std::unordered_set<std::string>& stopwords();
  static const std::unordered_set<std::string>& multiWordStopwords();

  // Appends the evidence of an evaluated candidate to `candidateEvidence` and returns its id;
  // without a collector nothing, and none.
  static std::optional<std::int64_t> recordCandidateEvidence(
      const CTCMatchCandidate& candidate, const CTCMatchResult& result,
      std::optional<CandidateEvidenceCollector>& candidateEvidence);

  // The pending replacements that do not share a word with one accepted before them, by
  // similarity bucket (0.05 wide), then shorter span, then higher similarity, then given order.
  // A displaced replacement (its spelling heard outside its own words) gives way to an accepted
  // one of the same term over the same audio; an anchored one turns such displaced ones down.
  static PendingReplacementArbitration arbitratePendingReplacements(
      const std::vector<PendingReplacement>& pendingReplacements,
      const std::unordered_set<std::int64_t>& occupiedIndices);

  // Writes the arbitrated replacements into `modifiedWords` (the first word of a span gets the
  // replacement with the span's boundary punctuation, the others the empty text), adds to
  // `replacedIndices` and `replacements`, settles the evidence outcomes, and returns the words
  // joined by single spaces. Writes its closing lines in debug mode.
  RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                     std::vector<ModifiedWord>& modifiedWords,
                                     std::unordered_set<std::int64_t>& replacedIndices,
                                     std::vector<RescoringResult>& replacements,
                                     std::optional<CandidateEvidenceCollector>& candidateEvidence) const;

  // Every record that passed its comparison becomes applied when its id is among
  // `appliedCandidateIDs`, else supersededByOverlap; the others keep their outcome.
  static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                      const std::unordered_set<std::int64_t>& appliedCandidateIDs);

  // Rescoring entry points. Word timings come from buildWordTimings of `tokenTimings`; the
  // term-centric pass runs, or the word-centric one when useBKTree() is set. `logProbs` is the CTC
  // matrix of the same audio (frames of `frameDuration` seconds), `cbw` the base weight,
  // `marginSeconds` the widening of a span's frames, `minSimilarity` the similarity floor of terms
  // without their own. A frame duration that is not finite and positive is treated like an empty
  // matrix. Never fail; pure computation.
  //
  //   auto output = rescorer.ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration,
  //                                          4.5f, 0.5, 0.55f);
  //   if (output.wasModified) show(output.text);

  // The transcript with the accepted replacements written in; unchanged without word timings or
  // without log-probabilities.
  RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                double marginSeconds, float minSimilarity) const;

  // The same pass, returning the transcript, its words and the evidence of every compared
  // candidate (outcomes settled by the arbitration) instead of the rewritten text.
  CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const CtcLogProbMatrix& logProbs, double frameDuration,
                                                     float cbw, double marginSeconds, float minSimilarity) const;

  // Whether a rescoring of the transcript could consider any candidate, without log-probabilities:
  // false for an empty vocabulary or no token timings; true when the spotter rescue would run
  // (small vocabulary, term-centric mode); otherwise a dry run of the pass that stops at the first
  // candidate surviving the text filters and the recognised-span check.
  bool hasCTCRescoringCandidates(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                 float minSimilarity) const;

  // The token indices lowerBound..<upperBound of the words at `for_` (consecutive indices whose
  // words' token ranges follow each other exactly); none for no indices, an index outside `in`, a
  // word without a token range, or any break.
  static std::optional<IndexRange> tokenRange(const std::vector<std::int64_t>& for_, const std::vector<WordTiming>& in);

  struct NearestWord {
    std::int64_t index = 0;
    // Seconds between the word's centre and the time asked for; never negative.
    double delta = 0;

    bool operator==(const NearestWord&) const = default;
  };

  // The word of `in` whose centre is closest to `toCenter` (the earliest at a tie); none for no words.
  static std::optional<NearestWord> nearestWord(const std::vector<WordTiming>& in, double toCenter);

  // The leading run of consecutive words that the range [overlapping, end] touches; when it touches
  // none, the word nearest to its centre if that lies within `fallbackRadius` seconds. Nothing for
  // no words or an empty range. Writes a diagnostic line for the fallback in debug mode.
  std::vector<std::int64_t> wordIndices(const std::vector<WordTiming>& in, double overlapping, double end,
                                        double fallbackRadius) const;

  const AppLogger& logger() const { return logger_; }
  const CtcKeywordSpotter& spotter() const { return spotter_; }
  const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
  // Present in every rescorer made by create().
  const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
  bool debugMode() const { return debugMode_; }
  const NormalizedTermForms& normalizedTermForms() const { return normalizedTermForms_; }
  // The normalized text of every form in normalizedTermForms().
  const std::unordered_set<std::string>& vocabularyNormalizedSet() const { return vocabularyNormalizedSet_; }
  bool useBKTree() const { return useBKTree_; }
  const std::optional<BKTree>& bkTree() const { return bkTree_; }
  std::int64_t bkTreeMaxDistance() const { return bkTreeMaxDistance_; }
  const Config& config() const { return config_; }

 private:
  VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                     std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool useBKTree, bool debugMode);

  friend VocabularyRescorer detail::makeVocabularyRescorer(CtcKeywordSpotter spotter,
                                                           CustomVocabularyContext vocabulary,
                                                           VocabularyRescorerConfig config,
                                                           std::shared_ptr<const CtcTokenizer> ctcTokenizer,
                                                           bool useBKTree, bool debugMode);

  friend struct detail::WordCentricPass;

  // The pass that useBKTree() selects. `candidateFound` is given only by the dry run.
  RescoreOutput runSelectedPass(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                                const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                double marginSeconds, float minSimilarity,
                                std::optional<CandidateEvidenceCollector>& candidateEvidence,
                                bool* candidateFound) const;

  // Each vocabulary term searches the words for spans that resemble it.
  RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                     const std::vector<WordTiming>& wordTimings,
                                                     const CtcLogProbMatrix& logProbs, double frameDuration,
                                                     float cbw, double marginSeconds, float minSimilarity,
                                                     std::optional<CandidateEvidenceCollector>& candidateEvidence,
                                                     bool* candidateFound) const;

  // Each word asks the candidate matcher which terms it (with the words after it) resembles.
  RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                     const std::vector<WordTiming>& wordTimings,
                                                     const CtcLogProbMatrix& logProbs, double frameDuration,
                                                     float cbw, double marginSeconds, float minSimilarity,
                                                     std::optional<CandidateEvidenceCollector>& candidateEvidence,
                                                     bool* candidateFound) const;

  // Candidates where the keyword spotter hears a term in `logProbs`, appended to
  // `pendingReplacements` when their comparison favours them.
  void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
                                        double frameDuration, float cbw, double marginSeconds,
                                        const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                        const RecognizedVocabularySpans& recognizedSpans,
                                        std::vector<PendingReplacement>& pendingReplacements,
                                        std::optional<CandidateEvidenceCollector>& candidateEvidence) const;

  std::vector<CandidateMatch> linearCandidates(std::string_view word, const std::vector<std::string>& adjacent,
                                               float minSimilarity) const;
  std::vector<CandidateMatch> treeCandidates(std::string_view word, const std::vector<std::string>& adjacent,
                                             float minSimilarity, std::optional<float> searchFloor) const;

  AppLogger logger_{"VocabularyRescorer"};
  CtcKeywordSpotter spotter_;
  CustomVocabularyContext vocabulary_;
  std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
  bool debugMode_ = false;
  NormalizedTermForms normalizedTermForms_;
  std::unordered_set<std::string> vocabularyNormalizedSet_;
  bool useBKTree_ = false;
  std::optional<BKTree> bkTree_;
  std::int64_t bkTreeMaxDistance_ = 0;
  Config config_;
};

namespace detail {

// Library-internal: runs the word-centric pass of a rescorer whatever its mode, so that the pass
// can be tested with a linear scan as well. Arguments and result as in ctcTokenRescore, with the
// word timings given directly.
struct WordCentricPass {
  static VocabularyRescorer::RescoreOutput run(const VocabularyRescorer& rescorer, const std::string& transcript,
                                               const std::vector<VocabularyRescorer::WordTiming>& wordTimings,
                                               const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                               double marginSeconds, float minSimilarity);
};

}  // namespace detail

}  // namespace tesselaudio
