/*
 * Table tests of the scalar classifiers, compatibility normalisation and diacritic folding. Each
 * table row gives the expected answer of every classifier for one scalar.
 */
#include "platform/text/CharacterClasses.h"

#include <gtest/gtest.h>

#include "platform/text/Folding.h"
#include "platform/text/Normalization.h"

namespace platform::text {
namespace {

TEST(CharacterClassesTest, ClassifiesByCategoryAndProperty) {
  const struct {
    char32_t c;
    // Columns follow the order of the checks in the loop below.
    bool control, digit, letterOrMark, whiteSpace;
  } cases[] = {
      {U'a', false, false, true, false},      {U'\u00E9', false, false, true, false},
      {U'\u0301', false, false, true, false}, {U'\u3042', false, false, true, false},
      {U'7', false, true, false, false},      {U'\u0663', false, true, false, false},
      {U'\u00BD', false, false, false, false},  // a number, but no decimal digit
      {U'\t', true, false, false, true},      {U'\n', true, false, false, true},
      {U'\u0085', true, false, false, true},  {U'\u200D', true, false, false, false},
      {U'\uFEFF', true, false, false, false}, {U'\u200B', true, false, false, false},
      {U' ', false, false, false, true},      {U'\u3000', false, false, false, true},
      {U'\u2028', false, false, false, true}, {U'-', false, false, false, false},
  };
  // The format characters U+200B, U+200D and U+FEFF count as control but not as white space, tab
  // and newline count as both, and a combining accent counts as letterOrMark.
  for (const auto& c : cases) {
    // Traces by code point, because a char32_t would not print readably.
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(isControlCharacter(c.c), c.control);
    EXPECT_EQ(isDecimalDigit(c.c), c.digit);
    EXPECT_EQ(isLetterOrMark(c.c), c.letterOrMark);
    EXPECT_EQ(isWhiteSpace(c.c), c.whiteSpace);
  }
}

TEST(CharacterClassesTest, CompatibilityNormalisationFlattensForms) {
  // NFKC splits the ligature into two letters, turns no-break and ideographic spaces into ASCII
  // spaces and fullwidth forms into ASCII, composes e with its accent, keeps the tab, and replaces
  // an invalid byte with U+FFFD.
  EXPECT_EQ(toNfkc("\uFB01"), "fi");
  EXPECT_EQ(toNfkc("a\u00A0b\u3000c"), "a b c");
  EXPECT_EQ(toNfkc("\uFF21\uFF11"), "A1");
  EXPECT_EQ(toNfkc("cafe\u0301\t"), "caf\u00E9\t");
  EXPECT_EQ(toNfkc("a\xFF"), "a\uFFFD");
}

TEST(CharacterClassesTest, DiacriticFoldingKeepsLetterCase) {
  // Marks are removed from precomposed and decomposed letters alike, while É keeps its upper case
  // as E; text without marks, such as an apostrophe or ideographs, passes unchanged.
  EXPECT_EQ(foldDiacritics("Caf\u00C9"), "CafE");
  EXPECT_EQ(foldDiacritics("Cafe\u0301"), "Cafe");
  EXPECT_EQ(foldDiacritics("\u00C4rger"), "Arger");
  EXPECT_EQ(foldDiacritics("O'Brien"), "O'Brien");
  EXPECT_EQ(foldDiacritics("\u65E5\u672C"), "\u65E5\u672C");
  // Without marks the folding is the text in NFC.
  EXPECT_EQ(foldDiacritics("\uAC00"), toNfc("\u1100\u1161"));
}

}  // namespace
}  // namespace platform::text

namespace platform::text {
namespace {

// A combining mark is no letter, the hyphen is punctuation, and +, €, ^ and the emoji are symbols;
// the space falls in none of the three classes.
TEST(CharacterClassesTest, LettersPunctuationAndSymbols) {
  const struct {
    char32_t c;
    bool letter, punctuation, symbol;
  } cases[] = {
      {U'a', true, false, false},       {U'\u3042', true, false, false},  {U'\u0301', false, false, false},
      {U'7', false, false, false},      {U'.', false, true, false},       {U'\u3002', false, true, false},
      {U'\u201C', false, true, false},  {U'-', false, true, false},       {U'+', false, false, true},
      {U'\u20AC', false, false, true},  {U'^', false, false, true},       {U'\U0001F600', false, false, true},
      {U'\u2581', false, false, true},  {U' ', false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(isLetter(c.c), c.letter);
    EXPECT_EQ(isPunctuation(c.c), c.punctuation);
    EXPECT_EQ(isSymbol(c.c), c.symbol);
  }
}

}  // namespace
}  // namespace platform::text
