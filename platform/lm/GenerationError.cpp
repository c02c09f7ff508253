/*
 * Builds GenerationError values. Each factory passes its case to the private constructor. The
 * constructor gives the base Error the class name, the domain, the case's integer as its code and
 * a description made from nameOf and the message. It then sets the localized description from
 * userText. errorCase() reads the case back from that code, so the enumerator values are also the
 * error codes.
 */
#include "platform/lm/GenerationError.h"

#include <utility>

namespace platform {
namespace {

// With an empty message the text is the case's name alone: decodingFailure with "" gives
// "decodingFailure", and with "bad" gives "decodingFailure: bad".
std::string describe(GenerationError::Case c, const std::string& message) {
  std::string text(GenerationError::nameOf(c));
  if (!message.empty()) text += ": " + message;
  return text;
}

// One fixed Japanese sentence per case, shown to the user as the localized description.
const char* userText(GenerationError::Case c) {
  using Case = GenerationError::Case;
  switch (c) {
    case Case::exceededContextWindowSize: return "入力が長すぎて、言語モデルが処理できませんでした。";
    case Case::assetsUnavailable: return "言語モデルを使えません。";
    case Case::guardrailViolation: return "言語モデルの安全フィルターに止められました。";
    case Case::unsupportedGuide: return "言語モデルが求められた答えの形に対応していません。";
    case Case::unsupportedLanguageOrLocale: return "言語モデルがこの言語に対応していません。";
    case Case::decodingFailure: return "言語モデルの答えを読み取れませんでした。";
    case Case::rateLimited: return "言語モデルが混み合っています。しばらくしてからもう一度試してください。";
    case Case::concurrentRequests: return "言語モデルがほかの要求を処理しています。";
    case Case::refusal: return "言語モデルが答えを断りました。";
  }
  // Reached only for a Case value that names no enumerator, such as one cast from an unknown code.
  return "言語モデルが答えませんでした。";
}

}  // namespace

// The base is initialized before message_, so describe reads `message` before it is moved into the
// member.
GenerationError::GenerationError(Case c, std::string message)
    : Error("GenerationError", kDomain, static_cast<int>(c), describe(c, message)),
      message_(std::move(message)) {
  setLocalizedDescription(userText(c));
}

// Returns each enumerator's spelling; describe uses it as the start of the description.
std::string_view GenerationError::nameOf(Case c) {
  switch (c) {
    case Case::exceededContextWindowSize: return "exceededContextWindowSize";
    case Case::assetsUnavailable: return "assetsUnavailable";
    case Case::guardrailViolation: return "guardrailViolation";
    case Case::unsupportedGuide: return "unsupportedGuide";
    case Case::unsupportedLanguageOrLocale: return "unsupportedLanguageOrLocale";
    case Case::decodingFailure: return "decodingFailure";
    case Case::rateLimited: return "rateLimited";
    case Case::concurrentRequests: return "concurrentRequests";
    case Case::refusal: return "refusal";
  }
  // Reached only for a Case value outside the enumeration.
  return "unknown";
}

GenerationError GenerationError::exceededContextWindowSize(std::string message) {
  return {Case::exceededContextWindowSize, std::move(message)};
}
GenerationError GenerationError::assetsUnavailable(std::string message) {
  return {Case::assetsUnavailable, std::move(message)};
}
GenerationError GenerationError::guardrailViolation(std::string message) {
  return {Case::guardrailViolation, std::move(message)};
}
GenerationError GenerationError::unsupportedLanguageOrLocale(std::string message) {
  return {Case::unsupportedLanguageOrLocale, std::move(message)};
}
GenerationError GenerationError::decodingFailure(std::string message) {
  return {Case::decodingFailure, std::move(message)};
}
GenerationError GenerationError::rateLimited(std::string message) {
  return {Case::rateLimited, std::move(message)};
}
GenerationError GenerationError::refusal(std::string message) {
  return {Case::refusal, std::move(message)};
}

}  // namespace platform
