/*
 * foldWidth turns fullwidth and halfwidth forms into their normal forms but, unlike NFKC, keeps
 * other compatibility characters such as ligatures, superscripts and circled digits.
 */
#include "platform/text/Folding.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(FoldingTest, WidthFoldingGivesNormalForms) {
  const struct {
    const char* name;
    const char* input;
    const char* expected;
  } cases[] = {
      {"FullwidthLatinAndDigits", "\uFF21\uFF42\uFF11", "Ab1"},
      {"FullwidthPunctuation", "\uFF01\uFF0C", "!,"},
      {"IdeographicSpace", "a\u3000b", "a b"},
      {"HalfwidthKatakanaWithSoundMark", "\uFF76\uFF9E", "\u30AB\u3099"},
      {"HalfwidthHangul", "\uFFA1", "\u3131"},
      {"OtherCompatibilityFormsStay", "\uFB01\u00B2\u2460", "\uFB01\u00B2\u2460"},
      {"PlainTextStays", "Caf\u00E9 \u65E5\u672C", "Caf\u00E9 \u65E5\u672C"},
      {"InvalidUtf8", "a\xFF", "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foldWidth(c.input), c.expected);
  }
}

TEST(FoldingTest, WidthThenCaseAndDiacriticsFoldTogether) {
  EXPECT_EQ(foldCaseAndDiacritics(foldWidth("\uFF23\uFF41\uFF46\u00E9")), "cafe");
  // Halfwidth katakana with its sound mark becomes katakana plus the combining mark U+3099, which
  // the diacritic fold then drops.
  EXPECT_EQ(foldCaseAndDiacritics(foldWidth("\uFF76\uFF9E")), "\u30AB");
}

}  // namespace
}  // namespace platform::text
