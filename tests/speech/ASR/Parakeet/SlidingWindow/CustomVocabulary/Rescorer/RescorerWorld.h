#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

  // The CTC ids the folder's tokenizer gives `text`.
  std::vector<std::int64_t> encode(const std::string& text) const {
    return tesselaudio::CtcTokenizer::load(folder_.path())->encode(text);
  }

  // A term with the CTC ids the folder's tokenizer gives its text.
  CustomVocabularyTerm tokenizedTerm(const std::string& text, std::optional<float> minSimilarity = std::nullopt,
                                     std::optional<std::vector<std::string>> aliases = std::nullopt) const {
    return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, encode(text), minSimilarity);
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

  // One marked token per word, the words following each other every `secondsPerWord` from 0.
  static std::vector<tesselaudio::TokenTiming> tokenTimings(const std::vector<std::string>& words,
                                                            double secondsPerWord = 0.4) {
    std::vector<tesselaudio::TokenTiming> tokens;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const double start = static_cast<double>(i) * secondsPerWord;
      tokens.push_back({"\u2581" + words[i], 0, start, start + secondsPerWord, 0.5f});
    }
    return tokens;
  }

  // `frameCount` rows of the stand-in's width that speak the blank (log-probability 0, every other
  // id `unspoken`), except the listed (frame, id) rows, which speak their id instead.
  static tesselaudio::CtcLogProbMatrix spokenMatrix(const std::vector<std::pair<int, std::int64_t>>& frames,
                                                    int frameCount, float unspoken = -30.0f) {
    tesselaudio::CtcLogProbMatrix matrix(static_cast<std::size_t>(frameCount),
                                         std::vector<float>(static_cast<std::size_t>(kBlank + 1), unspoken));
    for (auto& row : matrix) row[kBlank] = 0;
    for (const auto& [frame, id] : frames) {
      auto& row = matrix[static_cast<std::size_t>(frame)];
      row[kBlank] = unspoken;
      row[static_cast<std::size_t>(id)] = 0;
    }
    return matrix;
  }

  // `tokens` spoken one per frame from `firstFrame` in a matrix of `frameCount` rows.
  static tesselaudio::CtcLogProbMatrix speakingMatrix(const std::vector<std::int64_t>& tokens, int firstFrame,
                                                      int frameCount) {
    std::vector<std::pair<int, std::int64_t>> frames;
    for (std::size_t i = 0; i < tokens.size(); ++i) frames.emplace_back(firstFrame + static_cast<int>(i), tokens[i]);
    return spokenMatrix(frames, frameCount);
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
