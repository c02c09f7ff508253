/*
 * Builds the ASRError value for each failure case: every factory hands its case number as the
 * error code in kDomain, a description, and optionally a message, a file and an underlying
 * exception to platform::Error. Factories that wrap an exception append that exception's text,
 * read through messageOf, to the description. The constructor sets one localized description for
 * every case, whatever the message says.
 */
#include "speech/ASR/Parakeet/ASRError.h"

#include <utility>

namespace tesselaudio {

ASRError::ASRError(Case errorCase, std::string description, std::string message,
                   std::optional<std::filesystem::path> file, std::exception_ptr underlying)
    : platform::Error("ASRError", kDomain, static_cast<int>(errorCase), std::move(description),
                      std::move(file), std::move(underlying)),
      message_(std::move(message)) {
  setLocalizedDescription("音声認識に失敗しました。");
}

// The raw message is kept apart from the prefixed description, e.g. "timeout" gives the
// description "ASR processing failed: timeout" and the message "timeout".
ASRError ASRError::processingFailed(const std::string& message) {
  return ASRError(Case::processingFailed, "ASR processing failed: " + message, message);
}

// Description and message are both the text exactly as given, with no prefix.
ASRError ASRError::unsupportedPlatform(const std::string& message) {
  return ASRError(Case::unsupportedPlatform, message, message);
}

// The message stays empty; the cause is kept as the underlying exception and its text ends the
// description.
ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
  std::string description = "Streaming audio conversion failed: " + platform::Error::messageOf(underlying);
  return ASRError(Case::streamingConversionFailed, std::move(description), {}, std::nullopt,
                  std::move(underlying));
}

// The path is used twice, once inside the description and once as the error's file.
ASRError ASRError::fileAccessFailed(const std::filesystem::path& file,
                                    std::exception_ptr underlying) {
  std::string description =
      "Failed to access audio file at " + file.string() + ": " + platform::Error::messageOf(underlying);
  return ASRError(Case::fileAccessFailed, std::move(description), {}, file, std::move(underlying));
}

ASRError ASRError::encoderInstantiationFailed(const std::string& message) {
  return ASRError(Case::encoderInstantiationFailed,
                  "Encoder ANE program failed to instantiate: " + message, message);
}

// The cases below take no arguments, so each has a fixed description and an empty message.
ASRError ASRError::notInitialized() {
  return ASRError(Case::notInitialized, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
  return ASRError(Case::invalidAudioData,
                  "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() {
  return ASRError(Case::modelLoadFailed, "Failed to load Parakeet CoreML models.");
}

ASRError ASRError::modelCompilationFailed() {
  return ASRError(Case::modelCompilationFailed,
                  "CoreML model compilation failed after recovery attempts.");
}

}  // namespace tesselaudio
