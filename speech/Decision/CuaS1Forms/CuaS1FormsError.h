#pragma once

#include <cstddef>
#include <string>

#include "platform/sys/Error.h"

namespace tesselaudio {

// The failures of the option-scoring decision model. Two errors are equal when they are the same
// case with the same payload. A value; safe to copy and to read from any thread.
class CuaS1FormsError : public platform::Error {
 public:
  enum class Code : int {
    invalidOptionCount = 0,
    emptyOption = 1,
    invalidModel = 2,
    invalidOutput = 3,
    emptyContext = 4,
  };

  // "CUA-S1-FORMS requires 2–32 options; received <count>."
  static CuaS1FormsError invalidOptionCount(std::size_t count);
  // "CUA-S1-FORMS option <index> is empty."
  static CuaS1FormsError emptyOption(std::size_t index);
  // "Invalid CUA-S1-FORMS model: " + message.
  static CuaS1FormsError invalidModel(const std::string& message);
  // "Invalid CUA-S1-FORMS output: " + message.
  static CuaS1FormsError invalidOutput(const std::string& message);
  // "CUA-S1-FORMS requires a nonempty context."
  static CuaS1FormsError emptyContext();

  Code errorCode() const { return static_cast<Code>(code()); }

  // The payload is part of the description, so comparing both compares case and payload.
  bool operator==(const CuaS1FormsError& other) const {
    return code() == other.code() && description() == other.description();
  }

 private:
  CuaS1FormsError(Code code, std::string description);
};

}  // namespace tesselaudio
