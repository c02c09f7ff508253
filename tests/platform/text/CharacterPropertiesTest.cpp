/*
 * Tests the classifiers that take a whole user-perceived character as a UTF-8 string, and those
 * that take one scalar. The string forms answer false for empty and ill-formed input.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/text/CharacterClasses.h"

namespace platform::text {
namespace {

TEST(CharacterPropertiesTest, ClassifiesUserPerceivedCharacters) {
  const struct {
    const char* name;
    std::string character;
    // Title-case and caseless letters such as the hiragana are neither upper nor lower case.
    bool letter, number, upper, lower;
  } cases[] = {
      {"small letter", "a", true, false, false, true},
      {"capital letter", "A", true, false, true, false},
      {"precomposed capital", "\u00C9", true, false, true, false},
      // Two scalars: upper-case because upper-casing keeps it and lower-casing changes it.
      {"decomposed capital", "E\u0301", true, false, true, false},
      {"decomposed small", "e\u0301", true, false, false, true},
      {"sharp s", "\u00DF", true, false, false, true},
      {"title-case digraph", "\u01C5", true, false, false, false},
      {"hiragana", "\u3042", true, false, false, false},
      // A CJK numeral is both a letter and a number.
      {"ideographic three", "\u4E09", true, true, false, false},
      {"digit", "7", false, true, false, false},
      {"vulgar fraction", "\u00BD", false, true, false, false},
      {"hyphen", "-", false, false, false, false},
      {"empty", "", false, false, false, false},
      {"broken UTF-8", "\xFF", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isLetterCharacter(c.character), c.letter);
    EXPECT_EQ(isNumberCharacter(c.character), c.number);
    EXPECT_EQ(isUppercaseCharacter(c.character), c.upper);
    EXPECT_EQ(isLowercaseCharacter(c.character), c.lower);
  }
}

TEST(CharacterPropertiesTest, ClassifiesScalarsByCategory) {
  const struct {
    char32_t c;
    // Alphanumeric here also takes in marks and fractions, as the accent, the enclosing circle and
    // ½ show.
    bool alphanumeric, mark, math, currency;
  } cases[] = {
      {U'a', true, false, false, false},      {U'7', true, false, false, false},
      {U'\u00BD', true, false, false, false}, {U'\u0301', true, true, false, false},
      {U'\u0903', true, true, false, false},  {U'\u20DD', true, true, false, false},
      {U'+', false, false, true, false},      {U'\u2211', false, false, true, false},
      {U'$', false, false, false, true},      {U'\u20AC', false, false, false, true},
      {U'-', false, false, false, false},     {U'\'', false, false, false, false},
      {U' ', false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(isAlphanumeric(c.c), c.alphanumeric);
    EXPECT_EQ(isMark(c.c), c.mark);
    EXPECT_EQ(isMathSymbol(c.c), c.math);
    EXPECT_EQ(isCurrencySymbol(c.c), c.currency);
  }
  EXPECT_TRUE(isAlphabetic(U'\u2160'));  // a letter number
  EXPECT_FALSE(isAlphabetic(U'7'));
  // The Roman numeral letter has a numeric type, while 'a' has none.
  EXPECT_TRUE(hasNumericType(U'\u2160'));
  EXPECT_FALSE(hasNumericType(U'a'));
}

}  // namespace
}  // namespace platform::text
