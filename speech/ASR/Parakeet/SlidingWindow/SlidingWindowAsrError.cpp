/*
 * Builds the recogniser's error values. Each factory passes its case and an English description to
 * one private constructor. That constructor hands platform::Error the domain and the case's enum
 * index as the code, and sets the same localized description for every case. The three wrapping
 * factories keep the wrapped error as the underlying one.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"

#include <optional>
#include <utility>

namespace tesselaudio {

// The code is the enum index, which errorCase() casts back, so reordering Case changes every code.
SlidingWindowAsrError::SlidingWindowAsrError(Case errorCase, std::string description, std::exception_ptr underlying)
    : platform::Error("SlidingWindowAsrError", kDomain, static_cast<int>(errorCase), std::move(description),
                      std::nullopt, std::move(underlying)) {
  setLocalizedDescription("音声認識に失敗しました。");
}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  return SlidingWindowAsrError(Case::streamAlreadyExists, std::string("A stream already exists for source: ") + caseName(source));
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr error) {
  // The wrapped error serves twice: its message goes into the description, and the exception
  // itself is kept as the underlying error.
  return SlidingWindowAsrError(Case::audioBufferProcessingFailed,
                               "Audio buffer processing failed: " + platform::Error::messageOf(error), error);
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr error) {
  return SlidingWindowAsrError(Case::audioConversionFailed, "Audio conversion failed: " + platform::Error::messageOf(error),
                               error);
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr error) {
  return SlidingWindowAsrError(Case::modelProcessingFailed, "Model processing failed: " + platform::Error::messageOf(error),
                               error);
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(const std::string& message) {
  return SlidingWindowAsrError(Case::invalidConfiguration, "Invalid configuration: " + message);
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
  return SlidingWindowAsrError(Case::modelsNotLoaded, "ASR models have not been loaded");
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
  return SlidingWindowAsrError(Case::bufferOverflow, "Audio buffer overflow occurred");
}

// Any value other than microphone reads "system".
const char* caseName(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

}  // namespace tesselaudio
