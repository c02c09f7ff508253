/*
 * Each factory builds its case's description and keeps the case's text. contextFull and
 * lowDiskSpace also store their numbers for the accessors.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"

#include <utility>

#include <fmt/format.h>

namespace tesselaudio {

// The code passed on is the case's enum position, under the fixed domain.
LFM3AudioError::LFM3AudioError(Case errorCase, std::string description, std::string text)
    : platform::Error("LFM3AudioError", kDomain, static_cast<int>(errorCase), std::move(description)),
      text_(std::move(text)) {}

LFM3AudioError LFM3AudioError::unsupportedPlatform(const std::string& message) {
  return LFM3AudioError(Case::unsupportedPlatform, message, message);
}

LFM3AudioError LFM3AudioError::modelNotFound(const std::string& name) {
  return LFM3AudioError(Case::modelNotFound, "LFM3-Audio model not found: " + name, name);
}

LFM3AudioError LFM3AudioError::invalidModel(const std::string& detail) {
  return LFM3AudioError(Case::invalidModel, "Invalid LFM3-Audio model: " + detail, detail);
}

LFM3AudioError LFM3AudioError::contextFull(std::int64_t needed, std::int64_t available) {
  // No text is passed, so text() is empty for this case.
  LFM3AudioError error(Case::contextFull, fmt::format("LFM3-Audio context full: {} positions needed, {} available",
                                                      needed, available));
  error.needed_ = needed;
  error.available_ = available;
  return error;
}

LFM3AudioError LFM3AudioError::processingFailed(const std::string& detail) {
  return LFM3AudioError(Case::processingFailed, "LFM3-Audio processing failed: " + detail, detail);
}

LFM3AudioError LFM3AudioError::lowDiskSpace(std::int64_t freeBytes, const std::string& underlying) {
  // Whole gigabytes by integer division: 2,500,000,000 free bytes read as 2. The 30 GB figure is
  // fixed.
  LFM3AudioError error(Case::lowDiskSpace,
                       fmt::format("LFM3-Audio failed to load with {} GB free disk; preparing the compiled "
                                   "models likely ran out of space mid-load. Free at least {} GB and retry: {}",
                                   freeBytes / 1'000'000'000, 30, underlying),
                       underlying);
  error.freeBytes_ = freeBytes;
  return error;
}

// The cases from here on carry no text.
LFM3AudioError LFM3AudioError::speechNotLoaded() {
  return LFM3AudioError(Case::speechNotLoaded,
                        "LFM3-Audio speech models are not loaded (load with includeSpeech: true)");
}

LFM3AudioError LFM3AudioError::liveSessionActive() {
  return LFM3AudioError(Case::liveSessionActive, "A LFM3-Audio live transcription session is active; finish it first");
}

LFM3AudioError LFM3AudioError::noLiveSession() {
  return LFM3AudioError(Case::noLiveSession,
                        "No LFM3-Audio live transcription session; call startLiveTranscription() first");
}

}  // namespace tesselaudio
