/*
 * Tests the text form of doubles and floats: shortestDouble and shortestFloat write the shortest
 * text that reads back to the same value, and parseDouble reads only a whole number text. A random
 * check compares parseDouble with std::from_chars bit for bit.
 */
#include "platform/text/DoubleText.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// Integral values keep ".0", fixed notation covers 1e-4 to 1e15, the exponent form outside that
// range has a sign and at least two digits ("1e-05"), negative zero keeps its sign, and nan and
// inf are written in lower case.
TEST(DoubleTextTest, WritesShortestForm) {
  struct Case {
    const char* name;
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"integralKeepsPointZero", 750000000.0, "750000000.0"},
      {"sampleRate", 48000.0, "48000.0"},
      {"half", 750000000.5, "750000000.5"},
      {"tenth", 0.1, "0.1"},
      {"zero", 0.0, "0.0"},
      {"negativeZero", -0.0, "-0.0"},
      {"smallestFixed", 1e-4, "0.0001"},
      {"belowFixed", 1e-5, "1e-05"},
      {"largestFixed", 1e15, "1000000000000000.0"},
      {"aboveFixed", 1e16, "1e+16"},
      {"hugeNegative", -1e300, "-1e+300"},
      {"fractionalExponent", 1.5e20, "1.5e+20"},
      {"denormal", 5e-324, "5e-324"},
      {"nan", std::nan(""), "nan"},
      {"inf", inf, "inf"},
      {"negativeInf", -inf, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortestDouble(c.value), c.text);
  }
}

TEST(DoubleTextTest, WritesShortestFloatForm) {
  struct Case {
    const char* name;
    float value;
    const char* text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"tenthsStayShort", 3.9f, "3.9"},
      {"integralKeepsPointZero", 4.0f, "4.0"},
      {"quarter", 0.25f, "0.25"},
      {"zero", 0.0f, "0.0"},
      {"negativeZero", -0.0f, "-0.0"},
      {"smallestFixed", 1e-4f, "0.0001"},
      {"belowFixed", 1e-5f, "1e-05"},
      {"aboveFixed", 1e16f, "1e+16"},
      {"largest", std::numeric_limits<float>::max(), "3.4028235e+38"},
      {"nan", std::nanf(""), "nan"},
      {"inf", inf, "inf"},
      {"negativeInf", -inf, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortestFloat(c.value), c.text);
  }
  // Each float's shortest text, read as a double and narrowed back to float, must give the same
  // float again.
  for (float value : {3.9f, 0.84f, 1234.5677f, 7e-9f}) {
    SCOPED_TRACE(shortestFloat(value));
    EXPECT_EQ(static_cast<float>(*parseDouble(shortestFloat(value))), value);
  }
}

TEST(DoubleTextTest, ReadsBackWhatItWrites) {
  // The list includes the largest finite double.
  for (double value : {750000000.5, -1e300, 0.1, 1e-5, 123456.789, 1.7976931348623157e308}) {
    SCOPED_TRACE(shortestDouble(value));
    EXPECT_EQ(parseDouble(shortestDouble(value)), value);
  }
}

// Only a leading sign, digits, a point, an exponent or "inf" are accepted; blanks, trailing text,
// two signs and a comma as decimal point make the result nullopt.
TEST(DoubleTextTest, ParsesWholeTextsOnly) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"plain", "1.5", 1.5},
      {"plusSign", "+2", 2.0},
      {"minusSign", "-2.5e3", -2500.0},
      {"infinity", "-inf", -std::numeric_limits<double>::infinity()},
      {"empty", "", std::nullopt},
      {"onlySign", "-", std::nullopt},
      {"twoSigns", "+-1", std::nullopt},
      {"leadingBlank", " 1", std::nullopt},
      {"trailingText", "1.5x", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"commaDecimal", "1,5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDouble(c.text), c.value);
  }
}

// Short plain decimals take a reading of their own: each must give the very double from_chars
// gives, at every length and decimal point position up to where the long path takes over.
TEST(DoubleTextTest, PlainDecimalsReadAsFromCharsDoes) {
  // The fixed seed makes every run use the same texts, so a failure can be repeated.
  std::mt19937_64 random(42);
  for (int round = 0; round < 200000; ++round) {
    // The texts have from 1 to 17 digits.
    const size_t length = 1 + random() % 17;
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('0' + random() % 10));
    // A point at 0 or at the end is not inserted, so some texts are plain integers.
    const size_t point = random() % (length + 1);
    if (point > 0 && point < length) text.insert(point, ".");
    double expected = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), expected);
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    const auto read = parseDouble(text);
    ASSERT_TRUE(read.has_value()) << text;
    // Bit patterns are compared, so results one unit apart or differing only in sign do not count
    // as equal.
    ASSERT_EQ(std::bit_cast<uint64_t>(*read), std::bit_cast<uint64_t>(expected)) << text;
    // A leading minus must give exactly the negated value.
    ASSERT_EQ(std::bit_cast<uint64_t>(*parseDouble("-" + text)), std::bit_cast<uint64_t>(-expected)) << text;
  }
  // These cover a trailing or leading point, 9007199254740993 (2^53 + 1, which no double holds
  // exactly), 16 significant digits with a fraction, and a second point.
  for (const char* text : {"1.", ".5", "0.0", "9007199254740993", "123456789012345.6", "1.2.3"}) {
    SCOPED_TRACE(text);
    double expected = 0;
    const auto result = std::from_chars(text, text + std::strlen(text), expected);
    // parseDouble must accept exactly the texts that from_chars reads in full without error.
    const bool whole = result.ec == std::errc() && *result.ptr == '\0';
    ASSERT_EQ(parseDouble(text).has_value(), whole);
    if (whole) {
      EXPECT_EQ(std::bit_cast<uint64_t>(*parseDouble(text)), std::bit_cast<uint64_t>(expected));
    }
  }
}

}  // namespace
}  // namespace platform::text
