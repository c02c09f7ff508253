/*
 * Builds SortformerError values. Each named factory pairs one Code with a fixed English prefix and
 * hands both to the constructor. The constructor passes two fixed identifying strings and the
 * code, as an int, to platform::Error.
 */
#include "speech/Diarizer/Sortformer/SortformerError.h"

#include <utility>

namespace tesselaudio {

SortformerError::SortformerError(Code code, std::string description)
    : platform::Error("SortformerError", "TesselAudio.SortformerError", static_cast<int>(code),
                      std::move(description)) {
  // Every error, whatever its code, gets this same localized description. The detailed English
  // text travels separately as the description.
  setLocalizedDescription("話者分離のモデルを使えませんでした。");
}

// The caller's text follows the prefix unchanged: "missing file" gives "Failed to load Sortformer
// model: missing file".
SortformerError SortformerError::modelLoadFailed(const std::string& text) {
  return SortformerError(Code::modelLoadFailed, "Failed to load Sortformer model: " + text);
}

SortformerError SortformerError::preprocessorFailed(const std::string& text) {
  return SortformerError(Code::preprocessorFailed, "Preprocessor failed: " + text);
}

SortformerError SortformerError::inferenceFailed(const std::string& text) {
  return SortformerError(Code::inferenceFailed, "Inference failed: " + text);
}

SortformerError SortformerError::invalidState(const std::string& text) {
  return SortformerError(Code::invalidState, "Invalid state: " + text);
}

SortformerError SortformerError::configurationError(const std::string& text) {
  return SortformerError(Code::configurationError, "Configuration error: " + text);
}

SortformerError SortformerError::insufficientChunkLength(const std::string& text) {
  return SortformerError(Code::insufficientChunkLength, "Insufficient chunk length: " + text);
}

SortformerError SortformerError::insufficientPredsLength(const std::string& text) {
  return SortformerError(Code::insufficientPredsLength, "Insufficient preds length: " + text);
}

// This factory and invalidAudioData take no detail text, so their messages are fixed.
SortformerError SortformerError::notInitialized() {
  return SortformerError(Code::notInitialized,
                         "Sortformer diarizer not initialized. Call initialize() first.");
}

SortformerError SortformerError::invalidAudioData() {
  return SortformerError(Code::invalidAudioData, "Invalid audio data provided.");
}

}  // namespace tesselaudio
