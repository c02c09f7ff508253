#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

namespace tesselaudio::detail {

// The working state of one rescoring pass over one transcript, and the sink its candidates go to:
// the recognised-span check, then either the dry run's stop or the constrained-CTC comparison,
// the evidence record and the pending replacement. Lives for one call of one thread.
class RescoringPass {
 public:
  using CTCMatchCandidate = VocabularyRescorer::CTCMatchCandidate;
  using CandidateEvidenceCollector = VocabularyRescorer::CandidateEvidenceCollector;
  using PendingReplacement = VocabularyRescorer::PendingReplacement;
  using RescoreOutput = VocabularyRescorer::RescoreOutput;
  using WordTiming = VocabularyRescorer::WordTiming;

  // REQUIRES: every argument outlives the pass.
  RescoringPass(const VocabularyRescorer& rescorer, const std::vector<WordTiming>& wordTimings,
                const CtcLogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                std::optional<CandidateEvidenceCollector>& candidateEvidence, bool* candidateFound);

  RescoringPass(const RescoringPass&) = delete;
  RescoringPass& operator=(const RescoringPass&) = delete;

  // The transcript as given: no replacements, not modified, no detected terms.
  static RescoreOutput unchanged(const std::string& transcript);

  // Takes a candidate. Returns true when the dry run has found its candidate and the pass must
  // return unchanged() at once.
  bool take(const CTCMatchCandidate& candidate);

  // Compares a candidate that keeps the recognised spans, records its evidence and appends it to
  // `pending` when the comparison favours it. Returns the appended replacement, or null.
  static const PendingReplacement* evaluateInto(const VocabularyRescorer& rescorer, const CTCMatchCandidate& candidate,
                                                const std::vector<WordTiming>& wordTimings,
                                                const VocabularyRescorer::RecognizedVocabularySpans& recognizedSpans,
                                                const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                                double marginSeconds, std::vector<PendingReplacement>& pending,
                                                std::optional<CandidateEvidenceCollector>& candidateEvidence);

  // Arbitrates the pending replacements and rebuilds the text.
  RescoreOutput finish();

  // The debug header of a pass: "=== <title> ===", `counts`, the frame duration and the parameters.
  static void logHeader(const AppLogger& logger, std::string_view title, const std::string& counts,
                        double frameDuration, float cbw, double marginSeconds, float minSimilarity);

  // A candidate over the words at `indices` (consecutive, within `timings`), timed by its first and
  // last word.
  static CTCMatchCandidate candidate(VocabularyRescorer::CandidateOrigin origin, std::string phrase,
                                     const CustomVocabularyTerm& term, std::optional<std::string> alias,
                                     const std::vector<std::int64_t>& tokens, float similarity,
                                     const std::vector<std::int64_t>& indices,
                                     const std::vector<WordTiming>& timings);

  // The span's recognised words joined by single spaces.
  std::string phrase(const std::vector<std::int64_t>& indices) const;
  // A candidate's indices first … first + length - 1.
  static std::vector<std::int64_t> span(std::int64_t first, std::int64_t length);

  const std::vector<WordTiming>& wordTimings() const { return wordTimings_; }
  const CtcLogProbMatrix& logProbs() const { return logProbs_; }
  double frameDuration() const { return frameDuration_; }
  float cbw() const { return cbw_; }
  double marginSeconds() const { return marginSeconds_; }
  const VocabularyRescorer::RecognizedVocabularySpans& recognizedSpans() const { return recognizedSpans_; }
  // normalizeForSimilarity of each word.
  const std::vector<std::string>& normalizedWords() const { return normalizedWords_; }
  // protectionKey of each word ("’" read as "'").
  const std::vector<std::string>& foldedWords() const { return foldedWords_; }
  std::vector<PendingReplacement>& pendingReplacements() { return pendingReplacements_; }
  std::optional<CandidateEvidenceCollector>& candidateEvidence() { return candidateEvidence_; }

 private:
  const VocabularyRescorer& rescorer_;
  const std::vector<WordTiming>& wordTimings_;
  const CtcLogProbMatrix& logProbs_;
  double frameDuration_;
  float cbw_;
  double marginSeconds_;
  std::optional<CandidateEvidenceCollector>& candidateEvidence_;
  bool* candidateFound_;

  std::vector<VocabularyRescorer::ModifiedWord> modifiedWords_;
  std::unordered_set<std::int64_t> replacedIndices_;
  std::vector<RescoringResult> replacements_;
  VocabularyRescorer::RecognizedVocabularySpans recognizedSpans_;
  std::vector<std::string> normalizedWords_;
  std::vector<std::string> foldedWords_;
  std::vector<PendingReplacement> pendingReplacements_;
};

}  // namespace tesselaudio::detail
