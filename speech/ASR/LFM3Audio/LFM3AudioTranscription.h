#pragma once

#include <string>

namespace tesselaudio {

// The result of an offline LFM3 audio transcription. The library fills it; callers read it. A value.
struct LFM3AudioTranscription {
  // The non-empty, trimmed segment texts joined by single spaces.
  std::string text;
  // Samples / 16,000.
  double audioDuration = 0;
  // Wall-clock seconds from taking the recogniser's busy flag to the finished text.
  double processingTime = 0;
  // Generated text tokens over all segments, stop tokens not counted.
  int tokenCount = 0;

  // audioDuration / processingTime, or 0 when processingTime is not above 0.
  double rtfx() const;

  bool operator==(const LFM3AudioTranscription&) const = default;
};

}  // namespace tesselaudio
