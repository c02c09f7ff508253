/*
 * Builds each CuaS1FormsError case as a platform::Error carrying its code as an int and an English
 * description that holds the payload.
 */
#include "speech/Decision/CuaS1Forms/CuaS1FormsError.h"

#include <utility>

#include <fmt/format.h>

namespace tesselaudio {

// The code is stored as an int; errorCode casts it back.
CuaS1FormsError::CuaS1FormsError(Code code, std::string description)
    : platform::Error("CuaS1FormsError", "TesselAudio.CuaS1FormsError", static_cast<int>(code),
                      std::move(description)) {}

CuaS1FormsError CuaS1FormsError::invalidOptionCount(std::size_t count) {
  // The range is written with an en dash, as "2–32".
  return CuaS1FormsError(Code::invalidOptionCount,
                         fmt::format("CUA-S1-FORMS requires 2\u201332 options; received {}.", count));
}

CuaS1FormsError CuaS1FormsError::emptyOption(std::size_t index) {
  return CuaS1FormsError(Code::emptyOption, fmt::format("CUA-S1-FORMS option {} is empty.", index));
}

CuaS1FormsError CuaS1FormsError::invalidModel(const std::string& message) {
  return CuaS1FormsError(Code::invalidModel, "Invalid CUA-S1-FORMS model: " + message);
}

CuaS1FormsError CuaS1FormsError::invalidOutput(const std::string& message) {
  return CuaS1FormsError(Code::invalidOutput, "Invalid CUA-S1-FORMS output: " + message);
}

CuaS1FormsError CuaS1FormsError::emptyContext() {
  return CuaS1FormsError(Code::emptyContext, "CUA-S1-FORMS requires a nonempty context.");
}

}  // namespace tesselaudio
