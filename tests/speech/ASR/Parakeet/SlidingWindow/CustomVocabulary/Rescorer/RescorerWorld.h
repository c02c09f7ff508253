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
