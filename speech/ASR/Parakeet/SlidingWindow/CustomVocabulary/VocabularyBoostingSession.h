#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorerConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/ASR/Parakeet/TokenTiming.h"
#include "speech/Shared/AppLogger.h"

namespace tesselaudio {

// Custom-vocabulary boosting for a recogniser: the vocabulary with CTC token ids for every term,
// the keyword spotter over the CTC models and the rescorer, made once; each rescore() runs the
// spotter over the audio and rewrites the transcript where a term explains the audio better than
// the heard words. An immutable value: one session may be shared and used from several threads.
//
//   VocabularyBoostingSession session(vocabulary, ctcModels, std::nullopt,
//                                     VocabularyBoostingSession::Thresholds::default_(), stop);
//   if (auto output = session.rescore(text, tokenTimings, samples, stop)) text = output->text;
class VocabularyBoostingSession {
 public:
  // The caller's overrides of the preset for the vocabulary's size.
  struct Thresholds {
    static constexpr float defaultDetectionMinScore = -6.5f;

    // Base context-biasing weight; absent: the preset's.
    std::optional<float> cbw;
    // Candidate similarity floor; absent: the preset's. Never below the vocabulary's own floor.
    std::optional<float> minSimilarity;
    // Seconds around a span whose frames are searched.
    double marginSeconds = 0.5;
    // The lowest spotter score at which a term counts as detected.
    float detectionMinScore = defaultDetectionMinScore;

    // Nothing overridden, margin 0.5 s, detection minimum -6.5.
    static Thresholds default_() { return {}; }

    bool operator==(const Thresholds&) const = default;
  };

  // The rescorer configuration of the unified recognisers when their caller gives none.
  static VocabularyRescorerConfig itnDefaultConfig() { return VocabularyRescorerConfig::itnDefault(); }

  // Gives every term without CTC ids the ids of the model folder's tokenizer (logging how many,
  // and one warning per term dropped because it gave none; one more when no term is left, the
  // session then changing nothing), then builds the spotter (its blank the entry count of
  // `ctcModels.vocabulary`) and a rescorer with `config`, else VocabularyRescorerConfig::default_().
  // Blocks while the tokenizer loads (twice when ids had to be filled in).
  // Throws CtcTokenizer::Error as CtcTokenizer::load does, unlogged, and
  // platform::CancellationError when `stop` is requested first.
  VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                            const std::optional<VocabularyRescorerConfig>& config, const Thresholds& thresholds,
                            std::stop_token stop = {});

  // The transcript `text` rescored against the audio it was recognised from (16 kHz mono, the
  // same time origin as `tokenTimings`): the rewritten text with its replacements and the terms
  // the spotter heard; the text unchanged when only terms were heard; nothing when nothing was
  // changed or heard, for empty token timings or audio (without running the spotter), and when the
  // spotter fails (logged as a warning).
  // Throws platform::CancellationError when `stop` is requested while the spotter runs; nothing else.
  std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                           const std::vector<TokenTiming>& tokenTimings,
                                                           std::span<const float> audioSamples,
                                                           std::stop_token stop = {}) const;

  // Whether a rescoring of `text` could consider any candidate, judged without audio.
  bool hasCTCRescoringCandidates(const std::string& text, const std::vector<TokenTiming>& tokenTimings) const;

  // The parameters rescore() uses: the override or the preset's weight; the larger of the override
  // or the preset's floor and the vocabulary's floor; the margin.
  float effectiveCbw() const;
  float effectiveMinSimilarity() const;
  double effectiveMarginSeconds() const { return thresholds_.marginSeconds; }

  const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
  const Thresholds& thresholds() const { return thresholds_; }
  const CtcKeywordSpotter& spotter() const { return spotter_; }
  const VocabularyRescorer& rescorer() const { return rescorer_; }
  const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }

 private:
  VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                            const std::optional<VocabularyRescorerConfig>& config, const Thresholds& thresholds,
                            const std::filesystem::path& folder, std::stop_token stop);

  std::vector<std::string> detectedTerms(std::vector<CtcKeywordSpotter::KeywordDetection> detections) const;

  AppLogger logger_{"VocabBoosting"};
  CustomVocabularyContext vocabulary_;
  Thresholds thresholds_;
  CtcKeywordSpotter spotter_;
  VocabularyRescorer rescorer_;
  ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace tesselaudio
