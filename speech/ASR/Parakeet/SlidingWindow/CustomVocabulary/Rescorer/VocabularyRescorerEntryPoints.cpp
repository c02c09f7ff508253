// The public rescoring calls: token timings become word timings and the selected pass runs.
#include <cmath>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

namespace tesselaudio {
namespace {

// No frame arithmetic may run on a frame duration that cannot place a frame in time.
const CtcLogProbMatrix& usableLogProbs(const CtcLogProbMatrix& logProbs, double frameDuration) {
  // The empty matrix is static so that the returned reference stays valid after the call. A zero,
  // negative, NaN or infinite frame duration hands the passes this empty matrix instead of the
  // real one.
  static const CtcLogProbMatrix kNone;
  return std::isfinite(frameDuration) && frameDuration > 0 ? logProbs : kNone;
}

}  // namespace

// The BK-tree flag picks the word-centric pass; otherwise the term-centric pass runs. The same
// flag decides the candidate search in findCandidateTermsForWord.
VocabularyRescorer::RescoreOutput VocabularyRescorer::runSelectedPass(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    std::optional<CandidateEvidenceCollector>& candidateEvidence, bool* candidateFound) const {
  if (useBKTree_) {
    return rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity, candidateEvidence, candidateFound);
  }
  return rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                              minSimilarity, candidateEvidence, candidateFound);
}

// Token timings are grouped into word timings first. No evidence is collected and no found-flag is
// requested.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbMatrix& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
  const std::vector<WordTiming> wordTimings = buildWordTimings(tokenTimings);
  std::optional<CandidateEvidenceCollector> noCollector;
  return runSelectedPass(transcript, wordTimings, usableLogProbs(logProbs, frameDuration), frameDuration, cbw,
                         marginSeconds, minSimilarity, noCollector, nullptr);
}

// Runs the same pass as ctcTokenRescore, but with a collector seeded with the transcript, its
// words and their UTF-8 byte ranges. The rewritten transcript is discarded, and only the evidence
// gathered per candidate is returned.
VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const std::vector<WordTiming> wordTimings = buildWordTimings(tokenTimings);
  std::vector<std::string> words;
  words.reserve(wordTimings.size());
  for (const WordTiming& timing : wordTimings) words.push_back(timing.word);
  std::optional<CandidateEvidenceCollector> collector =
      CandidateEvidenceCollector{transcript, words, alignBaseWordsToUTF8Ranges(transcript, words), {}};
  runSelectedPass(transcript, wordTimings, usableLogProbs(logProbs, frameDuration), frameDuration, cbw, marginSeconds,
                  minSimilarity, collector, nullptr);
  // The collector was engaged at construction and the pass only receives it by reference, so
  // dereferencing it here is expected to hold.
  return CandidateEvidenceOutput{transcript, std::move(words), std::move(collector->candidates)};
}

// Answers whether rescoring could find anything, without scoring audio. An empty vocabulary or
// empty token list gives false.
bool VocabularyRescorer::hasCTCRescoringCandidates(const std::string& transcript,
                                                   const std::vector<TokenTiming>& tokenTimings,
                                                   float minSimilarity) const {
  if (vocabulary_.terms.empty() || tokenTimings.empty()) return false;
  // With spotter rescue on, a vocabulary at or below the large-vocabulary threshold and no
  // BK-tree, the answer is true without searching any words.
  if (config_.spotterRescueEnabled &&
      static_cast<std::int64_t>(vocabulary_.terms.size()) <= ContextBiasingConstants::largeVocabThreshold &&
      !useBKTree_) {
    return true;
  }
  const std::vector<WordTiming> wordTimings = buildWordTimings(tokenTimings);
  const CtcLogProbMatrix none;
  std::optional<CandidateEvidenceCollector> noCollector;
  bool candidateFound = false;
  // This is a dry run with an empty matrix, zero frame duration, zero boost and zero margin. Only
  // `candidateFound` is read afterwards.
  runSelectedPass(transcript, wordTimings, none, 0, 0, 0, minSimilarity, noCollector, &candidateFound);
  return candidateFound;
}

}  // namespace tesselaudio
