/*
 * Tests grapheme splitting: counting, listing and taking prefixes of user-perceived characters,
 * counted whole or within a byte budget, and UTF-8 validation.
 */
#include "platform/text/Graphemes.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// A flag of two regional indicators, a joined family emoji and CRLF each count as one character,
// and every invalid byte counts as one of its own.
TEST(GraphemesTest, CountsUserPerceivedCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"japanese", "会議です", 4},
      {"combiningMark", "e\u0301", 1},
      {"flag", "\U0001F1EF\U0001F1F5", 1},
      {"familyEmoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
      {"crlf", "\r\n", 1},
      {"invalidBytes", std::string("a\xff\xfe", 3), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graphemeCount(c.text), c.count);
    EXPECT_EQ(graphemes(c.text).size(), c.count);
  }
}

TEST(GraphemesTest, PrefixesEndOnCharacterBoundaries) {
  const std::string text = "ab\U0001F1EF\U0001F1F5会";
  EXPECT_EQ(graphemePrefix(text, 3), "ab\U0001F1EF\U0001F1F5");
  EXPECT_EQ(graphemePrefix(text, 10), text);
  // "ab" takes 2 bytes and the flag 8 more, so the flag fits only from a budget of 10.
  EXPECT_EQ(graphemePrefixWithinBytes(text, 9), "ab");  // the flag takes 8 bytes
  EXPECT_EQ(graphemePrefixWithinBytes(text, 10), "ab\U0001F1EF\U0001F1F5");
  EXPECT_EQ(graphemePrefixWithinBytes(text, 100), text);
}

// graphemePrefixLength gives the byte length of the first count characters, or nullopt when the
// text has fewer.
TEST(GraphemesTest, PrefixLengthsTakeWholeCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
    std::optional<std::size_t> bytes;
  };
  const Case cases[] = {
      {"ascii", "abc", 2, 2},
      {"asciiWhole", "abc", 3, 3},
      {"asciiFewer", "abc", 4, std::nullopt},
      {"none", "abc", 0, 0},
      {"empty", "", 0, 0},
      {"emptyFewer", "", 1, std::nullopt},
      {"markJoinsTheLastCharacter", "abc\u0301d", 3, 5},
      {"markMakesFewer", "abc\u0301", 4, std::nullopt},
      {"flag", "ab\U0001F1EF\U0001F1F5\u4f1a", 3, 10},
      {"crlfIsOneCharacter", "a\r\nb", 2, 3},
      {"invalidByte", std::string("a\xff" "b", 3), 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graphemePrefixLength(c.text, c.count), c.bytes);
    // Where the length is nullopt, graphemePrefix gives the whole text.
    EXPECT_EQ(graphemePrefix(c.text, c.count), c.text.substr(0, c.bytes.value_or(c.text.size())));
  }
}

TEST(GraphemesTest, RecognisesValidUtf8) {
  EXPECT_TRUE(isValidUtf8("会議 ok"));
  // A truncated three-byte sequence and the overlong encoding of NUL are both refused.
  EXPECT_FALSE(isValidUtf8(std::string("\xe4\xbc", 2)));
  EXPECT_FALSE(isValidUtf8(std::string("\xc0\x80", 2)));
}

}  // namespace
}  // namespace platform::text
