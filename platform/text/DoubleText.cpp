#include "platform/text/DoubleText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

namespace platform::text {

namespace {

// The shortest digits that read back as the same value of type T, in the layout of shortestDouble.
template <class T>
std::string shortestText(T value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const T magnitude = std::fabs(value);
  char buffer[64];
  if (magnitude == T(0) || (magnitude >= T(1e-4) && magnitude < T(1e16))) {
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Scientific shortest form already writes "1e-05" and "-1e+300".
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return std::string(buffer, result.ptr);
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// "digits" or "digits.digits" of at most 15 digits in all, read exactly: the digits form an integer
// below 2^53 and the fraction's power of ten is exact, so one division rounds once, to the same
// nearest double from_chars gives. None for any other text, which from_chars then reads.
std::optional<double> plainDecimal(std::string_view text) {
  constexpr size_t kMostDigits = 15;
  uint64_t digits = 0;
  size_t count = 0;
  size_t fraction = 0;
  bool inFraction = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (++count > kMostDigits) return std::nullopt;
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      if (inFraction) ++fraction;
    } else if (c == '.' && !inFraction && i > 0 && i + 1 < text.size()) {
      inFraction = true;
    } else {
      return std::nullopt;
    }
  }
  if (count == 0) return std::nullopt;
  return static_cast<double>(digits) / kExactPowersOfTen[fraction];
}

}  // namespace

std::string shortestDouble(double value) { return shortestText(value); }

std::string shortestFloat(float value) { return shortestText(value); }

std::optional<double> parseDouble(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a leading minus itself; a second sign must not slip through.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  if (const auto plain = plainDecimal(text)) return negative ? -*plain : *plain;
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace platform::text
