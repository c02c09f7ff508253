/*
 * Per-transcript working state of one rescoring pass. The constructor copies each word's timing
 * into modifiedWords_ and precomputes normalized forms, protection keys and the spans of
 * vocabulary already recognized. take then receives candidates one by one, drops those that break
 * a recognized span, and either sets the dry-run flag or evaluates the candidate into
 * pendingReplacements_. finish passes the pending list and the pass's word state to the rescorer's
 * finalizeReplacements. The static helpers build candidates, spans and the debug header.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringPass.h"

#include <fmt/format.h>

#include <utility>

#include "platform/text/DoubleText.h"

namespace tesselaudio::detail {

RescoringPass::RescoringPass(const VocabularyRescorer& rescorer, const std::vector<WordTiming>& wordTimings,
                             const CtcLogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                             std::optional<CandidateEvidenceCollector>& candidateEvidence, bool* candidateFound)
    : rescorer_(rescorer),
      wordTimings_(wordTimings),
      logProbs_(logProbs),
      frameDuration_(frameDuration),
      cbw_(cbw),
      marginSeconds_(marginSeconds),
      candidateEvidence_(candidateEvidence),
      candidateFound_(candidateFound),
      recognizedSpans_(VocabularyRescorer::recognizedVocabularySpans(wordTimings, rescorer.vocabulary().terms)) {
  // The three vectors stay parallel to wordTimings: index i of each describes word i.
  modifiedWords_.reserve(wordTimings.size());
  normalizedWords_.reserve(wordTimings.size());
  foldedWords_.reserve(wordTimings.size());
  for (const WordTiming& timing : wordTimings) {
    modifiedWords_.push_back({timing.word, timing.startTime, timing.endTime});
    normalizedWords_.push_back(VocabularyRescorer::normalizeForSimilarity(timing.word));
    foldedWords_.push_back(VocabularyRescorer::protectionKey(timing.word));
  }
}

VocabularyRescorer::RescoreOutput RescoringPass::unchanged(const std::string& transcript) {
  return RescoreOutput{transcript, {}, false, {}};
}

bool RescoringPass::take(const CTCMatchCandidate& candidate) {
  // A candidate that would split or overwrite a span already recognized as a vocabulary term is
  // dropped before any scoring, in both dry and real runs.
  if (!VocabularyRescorer::preservesRecognizedSpans(candidate, recognizedSpans_, wordTimings_)) return false;
  // A non-null flag marks a dry run. The first surviving candidate sets it and ends the pass, with
  // no CTC comparison and no evidence record.
  if (candidateFound_ != nullptr) {
    *candidateFound_ = true;
    return true;
  }
  // A dry run never gets here, so a missing matrix never reaches the comparison.
  evaluateInto(rescorer_, candidate, wordTimings_, recognizedSpans_, logProbs_, frameDuration_, cbw_, marginSeconds_,
               pendingReplacements_, candidateEvidence_);
  // A real run always returns false, so candidates keep coming. Accepted ones wait in
  // pendingReplacements_ until finish.
  return false;
}

const VocabularyRescorer::PendingReplacement* RescoringPass::evaluateInto(
    const VocabularyRescorer& rescorer, const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
    const VocabularyRescorer::RecognizedVocabularySpans& recognizedSpans, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, std::vector<PendingReplacement>& pending,
    std::optional<CandidateEvidenceCollector>& candidateEvidence) {
  const VocabularyRescorer::CTCMatchResult result =
      rescorer.evaluateCTCMatch(candidate, wordTimings, recognizedSpans, logProbs, frameDuration, cbw, marginSeconds);
  // Evidence is recorded for every evaluated candidate, whether or not it wins. The optional id it
  // returns travels with the pending replacement.
  const std::optional<std::int64_t> id = VocabularyRescorer::recordCandidateEvidence(candidate, result, candidateEvidence);
  if (!result.shouldReplace) return nullptr;
  pending.push_back(PendingReplacement{id, candidate, result, candidate.similarity});
  // The pointer refers into `pending` and becomes invalid once a later push_back reallocates it.
  return &pending.back();
}

VocabularyRescorer::RescoreOutput RescoringPass::finish() {
  // Arbitrates only what pendingReplacements_ holds at this point, so it belongs after the last
  // take.
  return rescorer_.finalizeReplacements(pendingReplacements_, modifiedWords_, replacedIndices_, replacements_,
                                        candidateEvidence_);
}

void RescoringPass::logHeader(const AppLogger& logger, std::string_view title, const std::string& counts,
                              double frameDuration, float cbw, double marginSeconds, float minSimilarity) {
  logger.debug(fmt::format("=== {} ===", title));
  logger.debug(counts);
  // Four decimals; for example, 0.08 prints as "Frame duration: 0.0800s".
  logger.debug(fmt::format("Frame duration: {:.4f}s", frameDuration));
  logger.debug(fmt::format("CBW: {}, Margin: {}s, MinSimilarity: {}", platform::text::shortestFloat(cbw),
                           platform::text::shortestDouble(marginSeconds), platform::text::shortestFloat(minSimilarity)));
}

VocabularyRescorer::CTCMatchCandidate RescoringPass::candidate(VocabularyRescorer::CandidateOrigin origin,
                                                               std::string phrase, const CustomVocabularyTerm& term,
                                                               std::optional<std::string> alias,
                                                               const std::vector<std::int64_t>& tokens,
                                                               float similarity,
                                                               const std::vector<std::int64_t>& indices,
                                                               const std::vector<WordTiming>& timings) {
  CTCMatchCandidate c;
  c.origin = origin;
  c.originalPhrase = std::move(phrase);
  c.vocabTerm = term.text;
  c.matchedAlias = std::move(alias);
  c.vocabTokens = tokens;
  c.similarity = similarity;
  c.spanLength = static_cast<std::int64_t>(indices.size());
  c.spanIndices = indices;
  c.tokenRange = VocabularyRescorer::tokenRange(indices, timings);
  // indices must be non-empty, because front and back give the timing bounds: span 3, 4, 5 runs
  // from word 3's start to word 5's end.
  c.spanStartTime = timings[static_cast<std::size_t>(indices.front())].startTime;
  c.spanEndTime = timings[static_cast<std::size_t>(indices.back())].endTime;
  return c;
}

std::string RescoringPass::phrase(const std::vector<std::int64_t>& indices) const {
  std::string joined;
  for (std::int64_t index : indices) {
    // A space goes before every word except the first, so words "kuber" and "netties" give "kuber
    // netties".
    if (!joined.empty()) joined += ' ';
    joined += wordTimings_[static_cast<std::size_t>(index)].word;
  }
  return joined;
}

std::vector<std::int64_t> RescoringPass::span(std::int64_t first, std::int64_t length) {
  std::vector<std::int64_t> indices;
  // A length of zero or less gives no indices; span(3, 3) gives 3, 4, 5.
  for (std::int64_t i = 0; i < length; ++i) indices.push_back(first + i);
  return indices;
}

}  // namespace tesselaudio::detail
