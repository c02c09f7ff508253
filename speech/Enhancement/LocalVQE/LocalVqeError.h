#pragma once

#include <cstddef>
#include <string>

#include "platform/sys/Error.h"

namespace tesselaudio {

// The failures of the LocalVQE echo and noise suppressor. Two errors are equal when they are the
// same case with the same payload. A value; safe to copy and to read from any thread.
class LocalVqeError : public platform::Error {
 public:
  enum class Code : int {
    modelLoadingFailed = 0,
    lengthMismatch = 1,
    modelProcessingFailed = 2,
    notInitialized = 3,
  };

  // "Failed to load LocalVQE model: " + message.
  static LocalVqeError modelLoadingFailed(const std::string& message);
  // "LocalVQE mic (<mic>) and reference (<reference>) sample counts differ".
  static LocalVqeError lengthMismatch(std::size_t mic, std::size_t reference);
  // "LocalVQE processing failed: " + message.
  static LocalVqeError modelProcessingFailed(const std::string& message);
  // "LocalVQE not initialized".
  static LocalVqeError notInitialized();

  Code errorCode() const { return static_cast<Code>(code()); }

  // The payload is within the description, so comparing both compares case and payload.
  bool operator==(const LocalVqeError& other) const {
    return code() == other.code() && description() == other.description();
  }

 private:
  LocalVqeError(Code code, std::string description);
};

}  // namespace tesselaudio
