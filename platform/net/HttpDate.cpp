/*
 * Parses an HTTP date in the fixed 29-character form shown below into a system_clock time point,
 * or gives nullopt when the text does not fit. Separators, day and month names and digit fields
 * are checked at fixed offsets, field ranges are checked against the month's real length, and the
 * fields are converted through timegm, with out-of-range results clamped to the clock's first or
 * last moment.
 */
#include "platform/net/HttpDate.h"

#include <array>
#include <ctime>

namespace platform {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads `count` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Checking the end first turns a short text into nullopt instead of a read past it; signs and
  // spaces are refused, so "08" gives 8 and " 8" nothing.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

template <std::size_t N>
std::optional<int> indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

// 1900 is not a leap year, 2000 is.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int month, int year) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Months are counted from 0, as indexOf returns them from kMonths, so month 1 is February.
  return month == 1 && isLeapYear(year) ? 29 : kDaysIn[month];
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters; offsets below follow that layout.
  if (text.size() != 29) return std::nullopt;
  // The weekday is only checked to be one of the seven names, never against the date itself.
  if (!indexOf(kDays, text.substr(0, 3)) || text.substr(3, 2) != ", " || text[7] != ' ' ||
      text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return std::nullopt;
  }
  const auto zone = text.substr(26, 3);
  if (zone != "GMT" && zone != "UTC") return std::nullopt;
  const auto day = digits(text, 5, 2);
  const auto month = indexOf(kMonths, text.substr(8, 3));
  const auto year = digits(text, 12, 4);
  const auto hour = digits(text, 17, 2);
  const auto minute = digits(text, 20, 2);
  const auto second = digits(text, 23, 2);
  if (!day || !month || !year || !hour || !minute || !second) return std::nullopt;
  // A second of 60 is let through for a leap second; timegm carries it into the next minute.
  if (*day < 1 || *day > daysInMonth(*month, *year) || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = *year - 1900;
  fields.tm_mon = *month;
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_sec = *second;
  const std::time_t seconds = timegm(&fields);
  // The clock counts nanoseconds from 1970 and so spans only the years 1678 to 2261: a date beyond
  // them reads as the clock's first or last moment.
  using Clock = std::chrono::system_clock;
  // Flooring the clock's minimum rounds down to a whole second just below it; adding one gives the
  // earliest second whose nanosecond count fits, so from_time_t below cannot overflow.
  const auto earliest = std::chrono::floor<std::chrono::seconds>(Clock::time_point::min()).time_since_epoch().count() + 1;
  const auto latest = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max()).time_since_epoch().count();
  if (seconds < earliest) return Clock::time_point::min();
  if (seconds > latest) return Clock::time_point::max();
  return Clock::from_time_t(seconds);
}

}  // namespace platform
