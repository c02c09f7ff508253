/*
 * Converts between UTF-8 text and Unicode scalar values with ICU's UTF-8 macros, which decode one
 * sequence at a time and report an ill-formed one as a negative value. Decoding fails as a whole
 * on the first bad sequence. Encoding writes U+FFFD for each value that is not a scalar. Repairing
 * writes U+FFFD for each ill-formed sequence and copies well-formed bytes unchanged.
 */
#include "platform/text/Scalars.h"

#include <cstdint>

#include <unicode/utf8.h>

namespace platform::text {

std::optional<std::u32string> unicodeScalars(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  std::u32string scalars;
  // Each scalar takes at least one byte, so the byte count bounds the number of scalars.
  scalars.reserve(utf8.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
    scalars.push_back(static_cast<char32_t>(c));
  }
  return scalars;
}

std::string utf8(std::u32string_view scalars) {
  std::string text;
  text.reserve(scalars.size());
  for (const char32_t scalar : scalars) {
    const bool valid = scalar <= 0x10FFFF && (scalar < 0xD800 || scalar > 0xDFFF);
    // For example, 0xD800 and 0x110000 are both written as U+FFFD, which takes three bytes.
    const auto c = static_cast<UChar32>(valid ? scalar : 0xFFFD);
    uint8_t bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    // The unchecked append fits, because bytes holds the longest sequence of four bytes.
    U8_APPEND_UNSAFE(bytes, length, c);
    text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }
  return text;
}

std::string repairedUtf8(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  std::string repaired;
  repaired.reserve(utf8.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // U8_NEXT has already moved past one ill-formed sequence, which becomes a single U+FFFD (EF
      // BF BD).
      repaired += "\xEF\xBF\xBD";
    } else {
      repaired.append(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return repaired;
}

}  // namespace platform::text
