/*
 * Answers Unicode character-class questions through ICU: single code points by general category or
 * binary property, and a character given as UTF-8 text by its first scalar. The uppercase and
 * lowercase tests accept a lone scalar carrying the ICU property. Otherwise they compare the
 * text's case mappings in NFC, so a base letter followed by combining marks is judged too.
 */
#include "platform/text/CharacterClasses.h"

#include <cstdint>
#include <optional>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/text/CaseMapping.h"
#include "platform/text/Normalization.h"

namespace platform::text {

bool isControlCharacter(char32_t c) {
  const auto category = u_charType(static_cast<UChar32>(c));
  // Format characters count as control here, not only the Cc category.
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

bool isDecimalDigit(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool isLetterOrMark(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

bool isPunctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

bool isSymbol(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) != 0; }

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool isAlphanumeric(char32_t c) {
  // Marks and every number category count, not only decimal digits.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The Alphabetic property is wider than the letter categories that isLetter tests.
bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool hasNumericType(char32_t c) {
  // Any numeric type counts, so digits and other numeric characters alike give true.
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool isMathSymbol(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_MATH_SYMBOL; }

bool isCurrencySymbol(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CURRENCY_SYMBOL; }

namespace {

// The first scalar of `utf8` and whether it is the only one; none for empty or broken text.
struct FirstScalar {
  char32_t scalar;
  bool alone;
};

std::optional<FirstScalar> firstScalar(std::string_view utf8) {
  if (utf8.empty()) return std::nullopt;
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  UChar32 c;
  // U8_NEXT advances i past one sequence and sets c negative when the bytes are malformed.
  U8_NEXT(s, i, length, c);
  if (c < 0) return std::nullopt;
  // The scalar is alone when it consumed every byte: U+00E9 as two bytes is alone, "e" followed by
  // U+0301 is not.
  return FirstScalar{static_cast<char32_t>(c), i == length};
}

bool isCased(std::string_view character, UProperty property, std::string (*keeping)(std::string_view),
             std::string (*changing)(std::string_view)) {
  const auto first = firstScalar(character);
  if (!first) return false;
  // Fast path for a single scalar with the property. A lone scalar without it still gets the
  // mapping test.
  if (first->alone && u_hasBinaryProperty(static_cast<UChar32>(first->scalar), property)) return true;
  // Compared in NFC: a mapping may hand back a canonically equivalent spelling.
  const std::string original = toNfc(character);
  // For "A" under the uppercase test, uppercasing keeps "A" and lowercasing gives "a", so it is
  // true. For "1", neither mapping changes it, so it is false.
  return toNfc(keeping(character)) == original && toNfc(changing(character)) != original;
}

}  // namespace

bool isLetterCharacter(std::string_view character) {
  const auto first = firstScalar(character);
  // Only the first scalar is checked. Bytes after it, even broken ones, are ignored.
  return first && isAlphabetic(first->scalar);
}

bool isNumberCharacter(std::string_view character) {
  const auto first = firstScalar(character);
  return first && hasNumericType(first->scalar);
}

bool isUppercaseCharacter(std::string_view character) {
  // Uppercase means uppercasing leaves the text as it is while lowercasing changes it.
  return isCased(character, UCHAR_UPPERCASE, &uppercased, &lowercased);
}

bool isLowercaseCharacter(std::string_view character) {
  return isCased(character, UCHAR_LOWERCASE, &lowercased, &uppercased);
}

}  // namespace platform::text
