/*
 * Builds CohereAsrError values. Each factory hands its case, a fixed prefix and the caller's text
 * to the private constructor, which stores the case's number as the platform::Error code and the
 * prefix joined to the text as the description, and keeps the bare text for text().
 */
#include "speech/ASR/Cohere/CohereAsrError.h"

namespace tesselaudio {

CohereAsrError::CohereAsrError(Case errorCase, const char* prefix, const std::string& text)
    : platform::Error("CohereAsrError", kDomain, static_cast<int>(errorCase), prefix + text), text_(text) {}

CohereAsrError CohereAsrError::modelNotFound(const std::string& text) {
  return CohereAsrError(Case::modelNotFound, "Model not found: ", text);
}

CohereAsrError CohereAsrError::encodingFailed(const std::string& text) {
  return CohereAsrError(Case::encodingFailed, "Encoding failed: ", text);
}

CohereAsrError CohereAsrError::decodingFailed(const std::string& text) {
  return CohereAsrError(Case::decodingFailed, "Decoding failed: ", text);
}

CohereAsrError CohereAsrError::invalidInput(const std::string& text) {
  return CohereAsrError(Case::invalidInput, "Invalid input: ", text);
}

CohereAsrError CohereAsrError::generationFailed(const std::string& text) {
  return CohereAsrError(Case::generationFailed, "Generation failed: ", text);
}

}  // namespace tesselaudio
