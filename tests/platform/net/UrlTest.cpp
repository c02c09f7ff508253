/*
 * Checks absolute URL parsing, path percent-encoding and HTTP date parsing against fixed strings.
 * A parsed URL keeps its text while giving a lowercased scheme, the host as written and a decoded
 * path. Origins compare with default ports filled in. Dates are read only in one fixed GMT form,
 * and years beyond the clock clamp to its ends.
 */
#include "platform/net/Url.h"

#include <gtest/gtest.h>

#include "platform/net/HttpDate.h"
#include "platform/net/PercentEncoding.h"

namespace platform {
namespace {

TEST(UrlTest, ParsesAbsoluteUrlsAndKeepsTheText) {
  const auto url = Url::parse("HTTP://Example.org:8080/a%20b/c?q=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->text(), "HTTP://Example.org:8080/a%20b/c?q=1");
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_EQ(url->host(), "Example.org");
  EXPECT_EQ(url->port(), 8080);
  EXPECT_EQ(url->path(), "/a b/c");
}

TEST(UrlTest, RejectsTextThatIsNoAbsoluteUrl) {
  for (const char* text : {"", "/relative/path", "no scheme", "http://host/with space",
                           "http://[::1", "127.0.0.1:3128"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Url::parse(text));
  }
  // The explicit length keeps the NUL inside the 11 characters, because a view built from a plain
  // C string would end before it.
  EXPECT_FALSE(Url::parse(std::string_view("http://a/\0b", 11)));
}

TEST(UrlTest, ComparesOriginsWithDefaultPorts) {
  const auto a = Url::parse("https://hub.example/x");
  const auto b = Url::parse("https://HUB.example:443/y");
  const auto c = Url::parse("http://hub.example/x");
  const auto d = Url::parse("https://hub.example:8443/x");
  // b matches a because the host compares without case and 443 is the https default. c differs in
  // scheme and d in port.
  EXPECT_TRUE(a->sameOrigin(*b));
  EXPECT_FALSE(a->sameOrigin(*c));
  EXPECT_FALSE(a->sameOrigin(*d));
  EXPECT_EQ(a->port(), std::nullopt);
  EXPECT_EQ(a->effectivePort(), 443);
}

TEST(PercentEncodingTest, KeepsPathCharactersAndEscapesTheRest) {
  struct Case {
    const char* name;
    const char* text;
    const char* encoded;
  };
  // The percent sign itself is escaped as %25, and a multibyte character is escaped byte by byte
  // in uppercase hex.
  const Case cases[] = {
      {"plain", "Encoder.mlmodelc/weights/weight.bin", "Encoder.mlmodelc/weights/weight.bin"},
      {"keptPunctuation", "!$&'()*+,-./:;=@_~", "!$&'()*+,-./:;=@_~"},
      {"blankAndQuery", "a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"multibyte", "\xE9\x9F\xB3.bin", "%E9%9F%B3.bin"},
      {"brackets", "[x]{y}\"z\"<>\\^`|", "%5Bx%5D%7By%7D%22z%22%3C%3E%5C%5E%60%7C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percentEncodePath(c.text), c.encoded);
  }
}

TEST(HttpDateTest, ReadsOnlyTheExactForm) {
  const auto date = parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(date);
  // 784111777 is that moment counted in seconds since the Unix epoch.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*date), 784111777);
  EXPECT_TRUE(parseHttpDate("Thu, 29 Feb 2024 00:00:00 UTC"));

  // Refused here: leading or trailing blanks, a one-digit day, the two older date forms, other
  // zones, 31 November, hour 24, lowercase names, bare seconds and empty text.
  for (const char* text : {" Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ",
                           "Sun, 6 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 PST",
                           "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                           "sun, 06 nov 1994 08:49:37 gmt", "120", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseHttpDate(text));
  }
}

TEST(HttpDateTest, DatesBeyondTheClockReadAsItsEnds) {
  using Clock = std::chrono::system_clock;
  // Years out of range clamp to the clock's ends instead of failing, while the last second of 2260
  // still converts exactly.
  EXPECT_EQ(parseHttpDate("Wed, 21 Oct 6873 07:28:00 GMT"), Clock::time_point::max());
  EXPECT_EQ(parseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT"), Clock::time_point::max());
  EXPECT_EQ(parseHttpDate("Mon, 01 Jan 0001 00:00:00 GMT"), Clock::time_point::min());
  const auto last = parseHttpDate("Fri, 31 Dec 2260 23:59:59 GMT");
  ASSERT_TRUE(last);
  EXPECT_EQ(Clock::to_time_t(*last), 9183110399);
}

}  // namespace
}  // namespace platform
