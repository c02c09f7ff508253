#include "platform/text/DateFormat.h"

#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// 2025-03-03 09:05:07 in Tokyo (the tests run with TZ=Asia/Tokyo).
constexpr double kMarch3 = 1740960307.0;

TEST(DateFormatTest, StandardStylesInTheLocale) {
  struct Case {
    const char* name;
    DateStyle date;
    TimeStyle time;
    const char* locale;
    const char* expected;
  };
  const Case cases[] = {
      {"abbreviated date, shortened time", DateStyle::abbreviated, TimeStyle::shortened, "ja_JP", "2025/03/03 9:05"},
      {"numeric date", DateStyle::numeric, TimeStyle::omitted, "ja_JP", "2025/03/03"},
      {"long date", DateStyle::long_, TimeStyle::omitted, "ja_JP", "2025年3月3日"},
      {"complete date", DateStyle::complete, TimeStyle::omitted, "ja_JP", "2025年3月3日月曜日"},
      {"standard time", DateStyle::omitted, TimeStyle::standard, "ja_JP", "9:05:07"},
      {"abbreviated date elsewhere", DateStyle::abbreviated, TimeStyle::omitted, "en_US", "Mar 3, 2025"},
      {"nothing", DateStyle::omitted, TimeStyle::omitted, "ja_JP", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatDateStyle(kMarch3, c.date, c.time, c.locale), c.expected);
  }
}

// Formatters are kept between calls: each call must still get the one made for its own style,
// skeleton and locale, whatever was asked before it.
TEST(DateFormatTest, KeptFormattersAnswerForTheirOwnRequest) {
  struct Case {
    const char* name;
    std::string (*format)();
    const char* expected;
  };
  const Case cases[] = {
      {"long date", [] { return formatDateStyle(kMarch3, DateStyle::long_, TimeStyle::omitted, "ja_JP"); },
       "2025年3月3日"},
      {"long date elsewhere",
       [] { return formatDateStyle(kMarch3, DateStyle::long_, TimeStyle::omitted, "en_US"); }, "March 3, 2025"},
      {"long date and time",
       [] { return formatDateStyle(kMarch3, DateStyle::long_, TimeStyle::shortened, "ja_JP"); }, "2025年3月3日 9:05"},
      {"numeric skeleton", [] { return formatDateSkeleton(kMarch3, "yMd", "ja_JP"); }, "2025/3/3"},
      {"skeleton with time", [] { return formatDateSkeleton(kMarch3, "yMdjmmss", "ja_JP"); }, "2025/3/3 9:05:07"},
      {"skeleton elsewhere", [] { return formatDateSkeleton(kMarch3, "yMd", "en_US"); }, "3/3/2025"},
  };
  // Forwards, then backwards: every formatter is asked again after each of the others was made.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
      const Case& c = cases[round == 0 ? i : std::size(cases) - 1 - i];
      SCOPED_TRACE(std::string(c.name) + (round == 0 ? ", first" : ", again"));
      EXPECT_EQ(c.format(), c.expected);
    }
  }
}

}  // namespace
}  // namespace platform::text
