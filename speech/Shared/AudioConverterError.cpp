/*
 * Constructs AudioConverterError values, with one factory for each failure case. Each passes its
 * case as an integer code under kDomain, together with an English description and, where given, an
 * underlying exception and a platform status. Every instance gets the same localized description.
 */
#include "speech/Shared/AudioConverterError.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tesselaudio {

AudioConverterError::AudioConverterError(Case errorCase, std::string description,
                                         std::exception_ptr underlying, std::int32_t status)
    : platform::Error("AudioConverterError", kDomain, static_cast<int>(errorCase),
                      std::move(description), std::nullopt, std::move(underlying)),
      status_(status) {
  setLocalizedDescription("音声を変換できませんでした。");
}

AudioConverterError AudioConverterError::conversionFailed(std::exception_ptr underlying) {
  // The underlying exception's message is folded into the description; "Unknown error" stands in
  // when no exception is given.
  const std::string reason = underlying ? platform::Error::messageOf(underlying) : "Unknown error";
  return AudioConverterError(Case::conversionFailed, "Audio conversion failed: " + reason,
                             std::move(underlying));
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  // The status is kept both in the text and in status_, so callers can read it without parsing the
  // message.
  return AudioConverterError(Case::sampleBufferCopyFailed,
                             fmt::format("Failed to copy samples from CMSampleBuffer (status: {})", status),
                             nullptr, status);
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
  // No underlying exception or status is passed here; the constructor's defaults apply.
  return AudioConverterError(Case::failedToCreateConverter, "Failed to create audio converter");
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return AudioConverterError(Case::failedToCreateBuffer, "Failed to create conversion buffer");
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
  return AudioConverterError(Case::sampleBufferFormatMissing,
                             "Sample buffer is missing a valid audio format description.");
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return AudioConverterError(Case::failedToCreateSourceFormat,
                             "Failed to create a source audio format description for CMSampleBuffer.");
}

}  // namespace tesselaudio
