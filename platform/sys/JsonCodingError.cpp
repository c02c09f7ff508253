/*
 * Factories build each JsonCodingError case with an English description naming the key or detail.
 * The private constructor stores the case as the Error code, which errorCase() casts back, and
 * chooses the localized text from the case.
 */
#include "platform/sys/JsonCodingError.h"

#include <utility>

namespace platform {

JsonCodingError::JsonCodingError(Case errorCase, std::string description)
    : Error("JsonCodingError", kDomain, static_cast<int>(errorCase), std::move(description)) {
  // The two writing cases, valueNotFinite and invalidValue, share one localized text. Every other
  // case gets the text for data that cannot be read.
  setLocalizedDescription(errorCase == Case::valueNotFinite || errorCase == Case::invalidValue
                              ? "データに書き出せない値があります。"
                              : "データの形式が正しくないため、読み込めませんでした。");
}

JsonCodingError JsonCodingError::keyNotFound(const std::string& key) {
  // For example, keyNotFound("id") gives the description: No value for key "id".
  return JsonCodingError(Case::keyNotFound, "No value for key \"" + key + "\"");
}

JsonCodingError JsonCodingError::typeMismatch(const std::string& key, const std::string& expected) {
  return JsonCodingError(Case::typeMismatch, "Expected " + expected + " for key \"" + key + "\"");
}

JsonCodingError JsonCodingError::dataCorrupted(const std::string& detail) {
  return JsonCodingError(Case::dataCorrupted, "The data is not valid: " + detail);
}

JsonCodingError JsonCodingError::valueNotFinite(const std::string& key) {
  return JsonCodingError(Case::valueNotFinite,
                         "Cannot write a number that is not finite for key \"" + key + "\"");
}

JsonCodingError JsonCodingError::invalidValue(const std::string& key, const std::string& detail) {
  return JsonCodingError(Case::invalidValue, "Invalid value for key \"" + key + "\": " + detail);
}

}  // namespace platform
