/*
 * Builds, once per vocabulary, what is needed to correct transcripts toward custom terms, then
 * applies it per utterance. Construction fills in missing CTC token ids and builds the keyword
 * spotter and a rescorer over the completed vocabulary. It then picks the size preset from the
 * number of surviving terms. Each rescore() runs the spotter over the audio for CTC
 * log-probabilities and detections. It hands the log-probabilities to the rescorer with the
 * effective weight, margin and similarity floor, and reports the detected terms alongside.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "platform/sys/CancellationError.h"
#include "platform/sys/Error.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"

namespace tesselaudio {
namespace {

bool lacksCtcTokens(const CustomVocabularyTerm& term) { return !term.ctcTokenIds || term.ctcTokenIds->empty(); }

// The vocabulary with CTC ids for every term that lacked them; terms that get none are dropped.
CustomVocabularyContext withCtcTokens(const CustomVocabularyContext& vocabulary, const std::filesystem::path& folder,
                                      const AppLogger& logger, const std::stop_token& stop) {
  // Checked before the copy and the tokenizer load, so a stop requested beforehand costs no work.
  platform::CancellationError::throwIfRequested(stop);
  CustomVocabularyContext result = vocabulary;
  // The tokenizer is loaded only when some term lacks ids; an already tokenized vocabulary is
  // returned as copied.
  if (std::any_of(vocabulary.terms.begin(), vocabulary.terms.end(), lacksCtcTokens)) {
    const std::shared_ptr<const CtcTokenizer> tokenizer = CtcTokenizer::load(folder);
    auto tokenized = vocabulary.tokenizingMissingCtcTokens(
        [&](const std::string& text) { return tokenizer->encode(text); });
    logger.info(fmt::format("Tokenized {} vocabulary term(s) with the CTC tokenizer", tokenized.tokenized));
    for (const std::string& text : tokenized.dropped) {
      logger.warning(fmt::format("Vocabulary term '{}' produced no CTC tokens; dropped", text));
    }
    result = std::move(tokenized.context);
  }
  // Checked on the result, so it also covers a vocabulary that had no terms or lost all of them.
  if (result.terms.empty()) {
    logger.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
  }
  return result;
}

std::string descriptionOf(const std::exception& error) {
  // Errors of the platform's own type carry a fuller description; anything else falls back to
  // what().
  if (const auto* ours = dynamic_cast<const platform::Error*>(&error)) return ours->description();
  return error.what();
}

}  // namespace

VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels,
                                                     const std::optional<VocabularyRescorerConfig>& config,
                                                     const Thresholds& thresholds, std::stop_token stop)
    : VocabularyBoostingSession(vocabulary, ctcModels, config, thresholds,
                                CtcModels::defaultCacheDirectory(ctcModels.variant), std::move(stop)) {}

// Member initialisers run in declaration order. logger_ precedes vocabulary_, so withCtcTokens can
// log through it. spotter_ and vocabulary_ precede rescorer_, which is built from both.
// vocabSizeConfig_ is chosen from the term count after dropped terms are gone.
VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels,
                                                     const std::optional<VocabularyRescorerConfig>& config,
                                                     const Thresholds& thresholds,
                                                     const std::filesystem::path& folder, std::stop_token stop)
    : vocabulary_(withCtcTokens(vocabulary, folder, logger_, stop)),
      thresholds_(thresholds),
      spotter_(ctcModels, static_cast<int>(ctcModels.vocabulary.size())),
      rescorer_(VocabularyRescorer::create(spotter_, vocabulary_, config.value_or(VocabularyRescorerConfig::default_()),
                                           folder, stop)),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(vocabulary_.terms.size()))) {}

float VocabularyBoostingSession::effectiveCbw() const { return thresholds_.cbw.value_or(vocabSizeConfig_.cbw); }

// The vocabulary's floor is a lower bound no override can go under: an override of 0.5 against a
// vocabulary floor of 0.7 yields 0.7.
float VocabularyBoostingSession::effectiveMinSimilarity() const {
  return std::max(thresholds_.minSimilarity.value_or(vocabSizeConfig_.minSimilarity), vocabulary_.minSimilarity);
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, std::span<const float> audioSamples,
    std::stop_token stop) const {
  // Without timings or audio there is nothing to align, so the spotter is not run at all.
  if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
  CtcKeywordSpotter::SpotKeywordsResult spotted;
  try {
    spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_, std::nullopt, stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    logger_.warning(fmt::format("Vocabulary rescoring failed: {}", descriptionOf(error)));
    return std::nullopt;
  }
  if (spotted.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }
  VocabularyRescorer::RescoreOutput output =
      rescorer_.ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration, effectiveCbw(),
                                effectiveMarginSeconds(), effectiveMinSimilarity());
  // Computed before the branch because both the rewritten and the detection-only results carry it;
  // it consumes the detections.
  std::vector<std::string> detected = detectedTerms(std::move(spotted.detections));

  if (output.wasModified) {
    logger_.info(fmt::format("Vocabulary rescoring applied {} replacement(s)", output.replacements.size()));
    for (const RescoringResult& replacement : output.replacements) {
      if (!replacement.shouldReplace) continue;
      logger_.debug(fmt::format("  '{}' \u2192 '{}'", replacement.originalWord,
                                replacement.replacementWord.value_or(std::string())));
    }
    output.detectedTerms = std::move(detected);
    return output;
  }
  if (!detected.empty()) {
    // The original text unchanged, with the rescorer's considered replacements and the modified
    // flag false, so callers still learn which terms were heard.
    return VocabularyRescorer::RescoreOutput{text, std::move(output.replacements), false, std::move(detected)};
  }
  return std::nullopt;
}

// Example: 'foo' at 2.0 s and 'Foo' at 1.0 s, both scoring at least detectionMinScore, give just
// 'Foo', the earlier spelling.
std::vector<std::string> VocabularyBoostingSession::detectedTerms(
    std::vector<CtcKeywordSpotter::KeywordDetection> detections) const {
  // Stable, so detections starting at the same time keep the spotter's order, which decides the
  // surviving spelling.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
  std::vector<std::string> texts;
  std::unordered_set<std::string> seen;
  for (const CtcKeywordSpotter::KeywordDetection& detection : detections) {
    // A detection rejected for its score does not mark its term seen, so a later stronger
    // detection of it still counts.
    if (detection.score < thresholds_.detectionMinScore) continue;
    if (seen.insert(detection.term.textLowercased).second) texts.push_back(detection.term.text);
  }
  return texts;
}

bool VocabularyBoostingSession::hasCTCRescoringCandidates(const std::string& text,
                                                          const std::vector<TokenTiming>& tokenTimings) const {
  return rescorer_.hasCTCRescoringCandidates(text, tokenTimings, effectiveMinSimilarity());
}

}  // namespace tesselaudio
