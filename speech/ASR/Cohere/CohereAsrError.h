#pragma once

#include <string>

#include "platform/sys/Error.h"

namespace tesselaudio {

// The error of the Cohere recogniser. One factory per case, each carrying one text; code() is the
// case's position (modelNotFound 0 … generationFailed 4) and the description a fixed prefix
// followed by the text. Values.
class CohereAsrError : public platform::Error {
 public:
  static constexpr const char* kDomain = "TesselAudio.CohereAsrError";

  enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

  // "Model not found: <text>".
  static CohereAsrError modelNotFound(const std::string& text);
  // "Encoding failed: <text>".
  static CohereAsrError encodingFailed(const std::string& text);
  // "Decoding failed: <text>".
  static CohereAsrError decodingFailed(const std::string& text);
  // "Invalid input: <text>".
  static CohereAsrError invalidInput(const std::string& text);
  // "Generation failed: <text>".
  static CohereAsrError generationFailed(const std::string& text);

  Case errorCase() const { return static_cast<Case>(code()); }
  // The text the case carries.
  const std::string& text() const { return text_; }

 private:
  CohereAsrError(Case errorCase, const char* prefix, const std::string& text);

  std::string text_;
};

}  // namespace tesselaudio
