/*
 * Splits UTF-8 text into user-perceived characters by finding the byte offsets of their
 * boundaries. ASCII text without CR LF takes a per-byte fast path; other text goes through ICU's
 * character break iterator. Every public function except isValidUtf8 builds its result from that
 * boundary list; isValidUtf8 walks the bytes with ICU's U8_NEXT. Each thread makes the break
 * iterator once and reuses it over a UText that reads the UTF-8 bytes in place.
 */
#include "platform/text/Graphemes.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace platform::text {
namespace {

// ASCII without a CR LF pair: every byte is a character of its own.
bool isSimpleAscii(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // CR LF is the one ASCII pair that forms a single character, so "a\r\nb" takes the ICU path
    // and gets the boundaries {0,1,3,4}.
    if (c >= 0x80 || (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')) return false;
  }
  return true;
}

// Byte offsets of the character boundaries of `utf8`, 0 and utf8.size() included.
std::vector<std::size_t> boundaries(std::string_view utf8) {
  std::vector<std::size_t> result{0};
  if (utf8.empty()) return result;
  if (isSimpleAscii(utf8)) {
    for (std::size_t i = 1; i <= utf8.size(); ++i) result.push_back(i);
    return result;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the caller's bytes without copying them, so the iterator's offsets are byte
  // offsets into utf8.
  std::unique_ptr<UText, decltype(&utext_close)> text(
      utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status), &utext_close);
  // Making a break iterator costs far more than using one: keep one per thread.
  thread_local std::unique_ptr<icu::BreakIterator> cached(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Any failure recorded in status, or a missing iterator, leads to the per-byte fallback below.
  icu::BreakIterator* it = cached.get();
  if (U_FAILURE(status) || !it) {
    // Without ICU's data every byte counts alone; never reached with a working ICU.
    for (std::size_t i = 1; i <= utf8.size(); ++i) result.push_back(i);
    return result;
  }
  // setText binds the thread's iterator to this text and resets it, so each call starts again from
  // offset 0.
  it->setText(text.get(), status);
  // Each next() gives the following boundary, ending with utf8.size(); the leading 0 was pushed
  // above.
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
    result.push_back(static_cast<std::size_t>(b));
  }
  return result;
}

}  // namespace

std::vector<std::size_t> graphemeBoundaries(std::string_view utf8) { return boundaries(utf8); }

// Empty text has the single boundary 0, so its count is 0.
std::size_t graphemeCount(std::string_view utf8) { return boundaries(utf8).size() - 1; }

std::vector<std::string> graphemes(std::string_view utf8) {
  auto b = boundaries(utf8);
  std::vector<std::string> result;
  result.reserve(b.size() - 1);
  for (std::size_t i = 1; i < b.size(); ++i) {
    result.emplace_back(utf8.substr(b[i - 1], b[i] - b[i - 1]));
  }
  return result;
}

std::string graphemePrefix(std::string_view utf8, std::size_t count) {
  return std::string(utf8.substr(0, graphemePrefixLength(utf8, count).value_or(utf8.size())));
}

std::optional<std::size_t> graphemePrefixLength(std::string_view utf8, std::size_t count) {
  // In such text each byte is a character, so count bytes. A count equal to the size gives the
  // whole text.
  if (isSimpleAscii(utf8)) return count <= utf8.size() ? std::optional(count) : std::nullopt;
  const auto b = boundaries(utf8);
  // b[count] is where the count-th character ends. For "aé" (3 bytes), b is {0,1,3}: count 2 gives
  // 3 and count 3 gives nullopt.
  return count < b.size() ? std::optional(b[count]) : std::nullopt;
}

std::string graphemePrefixWithinBytes(std::string_view utf8, std::size_t maxBytes) {
  if (utf8.size() <= maxBytes) return std::string(utf8);
  auto b = boundaries(utf8);
  std::size_t end = 0;
  for (std::size_t offset : b) {
    // Offsets rise, so the last one within maxBytes wins: "aé" with maxBytes 2 stops at offset 1
    // and keeps "a".
    if (offset > maxBytes) break;
    end = offset;
  }
  return std::string(utf8.substr(0, end));
}

bool isValidUtf8(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for any ill-formed sequence.
    if (c < 0) return false;
  }
  return true;
}

}  // namespace platform::text
