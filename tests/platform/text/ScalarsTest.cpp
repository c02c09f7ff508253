/*
 * Tests UTF-8 decoding and encoding: unicodeScalars decodes well-formed text or yields nullopt,
 * repairedUtf8 replaces ill-formed sequences, and utf8 encodes scalars while replacing values that
 * are no scalars.
 */
#include "platform/text/Scalars.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/text/Graphemes.h"

namespace platform::text {
namespace {

TEST(ScalarsTest, DecodesWellFormedTextOnly) {
  EXPECT_EQ(unicodeScalars(""), std::u32string());
  EXPECT_EQ(unicodeScalars("a\u00E9\u65E5\U0001F600"), std::u32string(U"a\u00E9\u65E5\U0001F600"));
  // A stray byte, a cut-off lead byte, an overlong form, an encoded surrogate and a value above
  // U+10FFFF are each refused.
  for (const char* bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_EQ(unicodeScalars(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace platform::text

namespace platform::text {
namespace {

TEST(ScalarsTest, RepairedUtf8ReplacesOnlyIllFormedSequences) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;  // nullopt: only well-formedness is checked
  };
  const Case cases[] = {
      {"wellFormed", "a\u00E9\u65E5", "a\u00E9\u65E5"},
      {"strayContinuation", "a\x80" "b", "a\uFFFD" "b"},
      {"truncatedAtEnd", "\u65E5\xE6\x97", "\u65E5\uFFFD"},
      {"surrogate", "\xED\xA0\x80", std::nullopt},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto repaired = repairedUtf8(c.input);
    EXPECT_TRUE(isValidUtf8(repaired));
    if (c.expected) {
      EXPECT_EQ(repaired, *c.expected);
    }
  }
}

}  // namespace
}  // namespace platform::text

namespace platform::text {
namespace {

TEST(ScalarsTest, EncodesScalarsAsUtf8) {
  EXPECT_EQ(utf8(U""), "");
  EXPECT_EQ(utf8(U"a\u00E9\u65E5\U0001F600"), "a\u00E9\u65E5\U0001F600");
  // Surrogates and values beyond U+10FFFF are no scalars.
  EXPECT_EQ(utf8(std::u32string{U'a', char32_t{0xD800}, char32_t{0x110000}}), "a\uFFFD\uFFFD");
}

}  // namespace
}  // namespace platform::text
