#pragma once

#include <exception>
#include <string>

#include "platform/sys/Error.h"
#include "speech/Shared/AudioSource.h"

namespace tesselaudio {

// Failures of the sliding-window streaming recogniser. One factory per case; code() is the case's
// position (streamAlreadyExists 0 ... bufferOverflow 6) and the description is errorDescription().
// A wrapping case keeps the wrapped error as its underlying one. Values.
class SlidingWindowAsrError : public platform::Error {
 public:
  static constexpr const char* kDomain = "TesselAudio.SlidingWindowAsrError";

  enum class Case {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
  };

  // "A stream already exists for source: microphone" (or "system").
  static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
  // "Audio buffer processing failed: <wrapped description>".
  static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr error);
  // "Audio conversion failed: <wrapped description>".
  static SlidingWindowAsrError audioConversionFailed(std::exception_ptr error);
  // "Model processing failed: <wrapped description>".
  static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr error);
  // "Invalid configuration: <message>".
  static SlidingWindowAsrError invalidConfiguration(const std::string& message);
  // "ASR models have not been loaded".
  static SlidingWindowAsrError modelsNotLoaded();
  // "Audio buffer overflow occurred".
  static SlidingWindowAsrError bufferOverflow();

  Case errorCase() const { return static_cast<Case>(code()); }
  const std::string& errorDescription() const { return description(); }

 private:
  SlidingWindowAsrError(Case errorCase, std::string description, std::exception_ptr underlying = nullptr);
};

// "microphone" or "system".
const char* caseName(AudioSource source);

}  // namespace tesselaudio
