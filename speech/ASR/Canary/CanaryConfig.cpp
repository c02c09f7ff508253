/*
 * Builds the Canary ten-token task prompt from a source language, a target language and a
 * punctuation flag, refusing untrained pairs, and builds the segmentation preset for pause-based
 * recognition; both return fresh values and keep no state.
 */
#include "speech/ASR/Canary/CanaryConfig.h"

#include <limits>
#include <optional>
#include <string>

#include "speech/ASR/Parakeet/ASRError.h"

namespace tesselaudio::CanaryConfig {

std::vector<std::int32_t> makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc) {
  // Any pair with English on either side passes, and so does a language paired with itself;
  // german→french throws.
  const bool trained = target == CanaryLanguage::english || source == CanaryLanguage::english || source == target;
  if (!trained) {
    throw ASRError::processingFailed("canary-1b-v2 only supports translation to or from English; " +
                                     std::string(source.rawValue()) + "\u2192" + std::string(target.rawValue()) +
                                     " is not a trained task");
  }
  // Positions 4 and 5 hold the language token ids, which CanaryManager::isTranslation compares.
  return {16053, 7, 4, 16, source.tokenId(), target.tokenId(), pnc ? 5 : 6, 9, 11, 13};
}

VadSegmentationConfig vadSegmentation(double minSilence) {
  return VadSegmentationConfig(0.15, minSilence, std::numeric_limits<double>::infinity(), 0.1, 0.3f, std::nullopt,
                               0.15f, 0.098, true);
}

}  // namespace tesselaudio::CanaryConfig
