#pragma once

#include <string_view>

// Unicode character classes of single scalars, by the general category or property that names
// each (ICU's tables), and of user-perceived characters (one extended grapheme cluster as UTF-8).
// Safe from any thread.
namespace platform::text {

// Control and format characters (general categories Cc and Cf): U+0000 to U+001F, U+007F to
// U+009F, soft hyphen, zero-width joiner, byte-order mark, ...
bool isControlCharacter(char32_t c);

// Decimal digits of any script (general category Nd).
bool isDecimalDigit(char32_t c);

// Letters and marks (general categories L and M).
bool isLetterOrMark(char32_t c);

// Letters of any script (general category L), marks excluded.
bool isLetter(char32_t c);

// Punctuation of any script (general category P: connectors, dashes, brackets, quotes, other).
bool isPunctuation(char32_t c);

// Symbols of any script (general category S: math, currency, modifier and other symbols).
bool isSymbol(char32_t c);

// The White_Space property: blanks, line breaks, U+0085, U+1680, U+2000 to U+200A, ...
bool isWhiteSpace(char32_t c);

// Letters, marks and numbers of any kind (general categories L, M and N).
bool isAlphanumeric(char32_t c);

// The Alphabetic property: letters, letter numbers, and the marks and signs that spell words.
bool isAlphabetic(char32_t c);

// Scalars with a numeric type (decimal, digit or numeric): digits, fractions, Roman numerals, CJK
// numerals.
bool hasNumericType(char32_t c);

// Non-spacing, spacing and enclosing marks (general categories Mn, Mc and Me).
bool isMark(char32_t c);

// Math symbols (Sm) and currency symbols (Sc).
bool isMathSymbol(char32_t c);
bool isCurrencySymbol(char32_t c);

// A user-perceived character whose first scalar is Alphabetic (a letter) or has a numeric type
// (a number). False for the empty text and for text that is not valid UTF-8.
bool isLetterCharacter(std::string_view character);
bool isNumberCharacter(std::string_view character);

// A user-perceived character that is upper-case: a single scalar with the Uppercase property, or
// one that upper-casing leaves unchanged while lower-casing changes it ("É" written as E and a
// combining acute). isLowercaseCharacter is the same with the roles swapped. False for the empty
// text.
bool isUppercaseCharacter(std::string_view character);
bool isLowercaseCharacter(std::string_view character);

}  // namespace platform::text
