#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "tests/support/CtcModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace testsupport {

// The CTC stand-in pair with its "tokenizer.json" in a temporary folder, the spotter over it, and
// rescorers over vocabularies of plain terms.
class RescorerWorld {
 public:
  using CtcKeywordSpotter = tesselaudio::CtcKeywordSpotter;
  using CustomVocabularyContext = tesselaudio::CustomVocabularyContext;
  using CustomVocabularyTerm = tesselaudio::CustomVocabularyTerm;
  using VocabularyRescorer = tesselaudio::VocabularyRescorer;

  static constexpr int kBlank = 40;  // the stand-in's V - 1

  RescorerWorld() { writeCtcFolder(folder_.path()); }

  const std::filesystem::path& ctcFolder() const { return folder_.path(); }

  CtcKeywordSpotter spotter() const {
    return CtcKeywordSpotter(tesselaudio::CtcModels::loadDirect(folder_.path(), tesselaudio::CtcModelVariant::ctc110m), kBlank);
  }

  // A rescorer from the internal factory, with the folder's tokenizer.
  VocabularyRescorer rescorer(const std::vector<CustomVocabularyTerm>& terms, bool useBKTree = false,
                              bool debugMode = false) const {
    return tesselaudio::detail::makeVocabularyRescorer(spotter(), vocabularyOf(terms), VocabularyRescorer::Config::default_(),
                                          tesselaudio::CtcTokenizer::load(folder_.path()), useBKTree, debugMode);
  }

  // A rescorer from the internal factory with `config`, in debug mode when asked, with the
  // folder's tokenizer or none.
  VocabularyRescorer rescorer(const std::vector<CustomVocabularyTerm>& terms,
                              const VocabularyRescorer::Config& config, bool debugMode,
                              bool withTokenizer = true) const {
    return tesselaudio::detail::makeVocabularyRescorer(
        spotter(), vocabularyOf(terms), config,
        withTokenizer ? tesselaudio::CtcTokenizer::load(folder_.path()) : nullptr, false, debugMode);
  }

  // One word per (text, start, end, confidence), each made of one marked token by buildWordTimings.
  struct Word {
    std::string text;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0.5f;
  };
  static std::vector<VocabularyRescorer::WordTiming> wordTimings(const std::vector<Word>& words) {
    std::vector<tesselaudio::TokenTiming> tokens;
    for (const Word& word : words) {
      tokens.push_back({"\u2581" + word.text, 0, word.startTime, word.endTime, word.confidence});
    }
    return VocabularyRescorer::buildWordTimings(tokens);
  }

  static CustomVocabularyContext vocabularyOf(const std::vector<CustomVocabularyTerm>& terms) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = terms;
    vocabulary.minSimilarity = 0.52f;
    return vocabulary;
  }

  static std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const std::string& text : texts) terms.emplace_back(text);
    return terms;
  }

 private:
  TemporaryFolder folder_;
};

}  // namespace testsupport
