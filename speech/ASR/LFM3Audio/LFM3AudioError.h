#pragma once

#include <cstdint>
#include <string>

#include "platform/sys/Error.h"
#include "speech/Shared/Download/ModelCachePreservingError.h"

namespace tesselaudio {

// The one error of the LFM3 audio recogniser. One factory per case; code() is the case's position
// (unsupportedPlatform 0 … noLiveSession 8). Only lowDiskSpace preserves the model cache: the
// files are fine, the disk is full, so a second download would not help. Values.
class LFM3AudioError : public platform::Error, public ModelCachePreservingError {
 public:
  static constexpr const char* kDomain = "TesselAudio.LFM3AudioError";

  enum class Case {
    unsupportedPlatform,
    modelNotFound,
    invalidModel,
    contextFull,
    processingFailed,
    lowDiskSpace,
    speechNotLoaded,
    liveSessionActive,
    noLiveSession,
  };

  // The message itself.
  static LFM3AudioError unsupportedPlatform(const std::string& message);
  // "LFM3-Audio model not found: <name>".
  static LFM3AudioError modelNotFound(const std::string& name);
  // "Invalid LFM3-Audio model: <detail>".
  static LFM3AudioError invalidModel(const std::string& detail);
  // "LFM3-Audio context full: <needed> positions needed, <available> available".
  static LFM3AudioError contextFull(std::int64_t needed, std::int64_t available);
  // "LFM3-Audio processing failed: <detail>".
  static LFM3AudioError processingFailed(const std::string& detail);
  // "LFM3-Audio failed to load with <whole GB> GB free disk; …; Free at least 30 GB and retry: <underlying>",
  // the gigabytes being freeBytes / 1,000,000,000 truncated toward zero.
  static LFM3AudioError lowDiskSpace(std::int64_t freeBytes, const std::string& underlying);
  static LFM3AudioError speechNotLoaded();
  static LFM3AudioError liveSessionActive();
  static LFM3AudioError noLiveSession();

  Case errorCase() const { return static_cast<Case>(code()); }
  // The text the case carries (message, name, detail or underlying); empty for the others.
  const std::string& text() const { return text_; }
  // contextFull's positions; 0 for the other cases.
  std::int64_t needed() const { return needed_; }
  std::int64_t available() const { return available_; }
  // lowDiskSpace's byte count; 0 for the other cases.
  std::int64_t freeBytes() const { return freeBytes_; }

  bool preservesModelCache() const override { return errorCase() == Case::lowDiskSpace; }

 private:
  LFM3AudioError(Case errorCase, std::string description, std::string text = {});

  std::string text_;
  std::int64_t needed_ = 0;
  std::int64_t available_ = 0;
  std::int64_t freeBytes_ = 0;
};

}  // namespace tesselaudio
