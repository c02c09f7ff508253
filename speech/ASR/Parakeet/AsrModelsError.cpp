/*
 * Builds the AsrModelsError cases: each factory passes its case as the integer error code under
 * kDomain, prefixes the caller's message with a fixed phrase to form the description, and keeps
 * the bare message apart in message_.
 */
#include "speech/ASR/Parakeet/AsrModelsError.h"

#include <utility>

namespace tesselaudio {

AsrModelsError::AsrModelsError(Case errorCase, std::string description, std::string message,
                               std::optional<std::filesystem::path> file)
    : platform::Error("AsrModelsError", kDomain, static_cast<int>(errorCase), std::move(description),
                      std::move(file), nullptr),
      message_(std::move(message)) {
  // Every case gets this same localized description, whatever the description built above says.
  setLocalizedDescription("音声認識のモデルを読み込めませんでした。");
}

AsrModelsError AsrModelsError::modelNotFound(const std::string& name,
                                             const std::filesystem::path& location) {
  // Only this case records a file, and the stored message is the model's name, so
  // modelNotFound("vocab.json", f) keeps "vocab.json".
  return AsrModelsError(Case::modelNotFound, "ASR model '" + name + "' not found at: " + location.string(),
                        name, location);
}

AsrModelsError AsrModelsError::downloadFailed(const std::string& message) {
  return AsrModelsError(Case::downloadFailed, "Failed to download ASR models: " + message, message);
}

AsrModelsError AsrModelsError::loadingFailed(const std::string& message) {
  return AsrModelsError(Case::loadingFailed, "Failed to load ASR models: " + message, message);
}

AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& message) {
  return AsrModelsError(Case::modelCompilationFailed,
                        "Failed to compile ASR models: " + message +
                            ". Try deleting the models and re-downloading.",
                        message);
}

}  // namespace tesselaudio
