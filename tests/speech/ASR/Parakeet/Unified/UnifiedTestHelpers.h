/*
 * Holds helpers shared by the unified recogniser tests: two wrappers fail a test when a call
 * returns normally and otherwise check the ASRError case it throws, a builder gives a custom
 * vocabulary with fixed matching thresholds, and a loader reads CTC models from a folder.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"

namespace tesselaudio::unifiedtest {

// Only ASRError is caught; any other exception leaves the helper and fails the test on its own.
inline void expectProcessingFailed(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    EXPECT_EQ(error.message(), message);
  }
}

// Unlike expectProcessingFailed, only the error case is checked, not the message.
inline void expectNotInitialized(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
  }
}

// A vocabulary of `terms` as the recognisers' rescoring tests use it.
inline CustomVocabularyContext termsVocabulary(const std::vector<std::string>& terms) {
  CustomVocabularyContext vocabulary;
  for (const auto& term : terms) vocabulary.terms.emplace_back(term);
  // Both thresholds are fixed here, so every rescoring test shares them.
  vocabulary.minSimilarity = 0.52f;
  vocabulary.minTermLength = 3;
  return vocabulary;
}

// The CTC stand-ins written in `folder`, loaded.
inline CtcModels ctcStandIns(const std::filesystem::path& folder) {
  // Always loads the ctc110m variant.
  return CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
}

}  // namespace tesselaudio::unifiedtest
