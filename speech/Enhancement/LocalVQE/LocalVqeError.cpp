/*
 * Builds each LocalVQE failure on platform::Error: every factory writes its description text, and
 * the private constructor passes the case as an int, so errorCode() can cast code() back to the
 * enum.
 */
#include "speech/Enhancement/LocalVQE/LocalVqeError.h"

#include <utility>

#include <fmt/format.h>

namespace tesselaudio {

// The enum's integer value becomes the stored code, so renumbering Code changes the codes that
// errorCode() and equality see.
LocalVqeError::LocalVqeError(Code code, std::string description)
    : platform::Error("LocalVqeError", "TesselAudio.LocalVqeError", static_cast<int>(code),
                      std::move(description)) {}

LocalVqeError LocalVqeError::modelLoadingFailed(const std::string& message) {
  return LocalVqeError(Code::modelLoadingFailed, "Failed to load LocalVQE model: " + message);
}

LocalVqeError LocalVqeError::lengthMismatch(std::size_t mic, std::size_t reference) {
  // Both counts go into the text, which is why equality on the description also compares them.
  return LocalVqeError(Code::lengthMismatch,
                       fmt::format("LocalVQE mic ({}) and reference ({}) sample counts differ", mic, reference));
}

LocalVqeError LocalVqeError::modelProcessingFailed(const std::string& message) {
  return LocalVqeError(Code::modelProcessingFailed, "LocalVQE processing failed: " + message);
}

LocalVqeError LocalVqeError::notInitialized() {
  return LocalVqeError(Code::notInitialized, "LocalVQE not initialized");
}

}  // namespace tesselaudio
