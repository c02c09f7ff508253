/*
 * Builds the single processingFailed error. The description puts "Processing failed: " before the
 * caller's message, message_ keeps the bare message, and any underlying exception is passed
 * through.
 */
#include "speech/Shared/AudioSourceError.h"

#include <optional>
#include <utility>

namespace tesselaudio {

AudioSourceError::AudioSourceError(std::string message, std::exception_ptr underlying)
    : platform::Error("AudioSourceError", kDomain, static_cast<int>(Case::processingFailed),
                      "Processing failed: " + message, std::nullopt, std::move(underlying)),
      message_(std::move(message)) {
  setLocalizedDescription("音声を読み込めませんでした。");
}

AudioSourceError AudioSourceError::processingFailed(std::string message, std::exception_ptr underlying) {
  return AudioSourceError(std::move(message), std::move(underlying));
}

}  // namespace tesselaudio
