/*
 * Checks that CuaS1FormsInput turns a context and 2 to 32 options into fixed model inputs. These
 * are 224 context ids, 32 slots of 96 option ids, and a mask marking the live slots; each byte is
 * spelled as its value plus one, with 0 as padding. Text past a limit is cut at the byte, even
 * inside a UTF-8 character, and the input records whether the context was cut and which options
 * were. Bad input is refused with a CuaS1FormsError, checking the context first, then the option
 * count, then each option.
 */
#include "speech/Decision/CuaS1Forms/CuaS1FormsInput.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Decision/CuaS1Forms/CuaS1FormsError.h"

namespace tesselaudio {
namespace {

// The ids of the first `limit` bytes of `text`, zero-filled to `limit`.
std::vector<std::int32_t> idsOf(const std::string& text, std::size_t limit) {
  std::vector<std::int32_t> ids(limit, 0);
  // The unsigned char cast keeps bytes 0x80 and above at ids 129 to 256 instead of negative
  // values. The +1 leaves 0 free for padding.
  for (std::size_t k = 0; k < text.size() && k < limit; ++k) ids[k] = static_cast<unsigned char>(text[k]) + 1;
  return ids;
}

std::vector<std::int32_t> slot(const CuaS1FormsInput& input, std::size_t index) {
  // Option i fills ids i × 96 up to (i + 1) × 96.
  const auto begin = input.optionIds.begin() + static_cast<std::ptrdiff_t>(index * 96);
  return {begin, begin + 96};
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t k = 0; k < times; ++k) text += piece;
  return text;
}

struct EncodingCase {
  const char* name;
  std::string context;
  std::vector<std::string> options;
  bool contextWasTruncated;
  std::vector<std::size_t> truncatedOptionIndices;
};

void PrintTo(const EncodingCase& c, std::ostream* out) { *out << c.name; }

class CuaS1FormsEncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(CuaS1FormsEncodingTest, WritesByteIdsAndPadding) {
  const auto& c = GetParam();
  const CuaS1FormsInput input(c.context, c.options);

  EXPECT_EQ(input.contextIds, idsOf(c.context, 224));
  EXPECT_EQ(input.contextWasTruncated, c.contextWasTruncated);
  EXPECT_EQ(input.truncatedOptionIndices, c.truncatedOptionIndices);
  // Sizes are fixed whatever the option count.
  ASSERT_EQ(input.optionIds.size(), 32u * 96u);
  ASSERT_EQ(input.optionMask.size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    const bool live = i < c.options.size();
    // Slots past the last option must be all zero and masked out.
    EXPECT_EQ(slot(input, i), live ? idsOf(c.options[i], 96) : std::vector<std::int32_t>(96, 0));
    EXPECT_EQ(input.optionMask[i], live ? 1 : 0);
  }
}

// A 225-byte context is cut and flagged while a 224-byte one is not; 75 three-byte characters also
// make 225 bytes. Options of 97 and 300 bytes are flagged by index, but one of exactly 96 is not.
// Spaces count as a nonempty context, and invalid UTF-8 is taken byte for byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, CuaS1FormsEncodingTest,
    testing::Values(
        EncodingCase{"Letters", "A", {"A", "b"}, false, {}},
        EncodingCase{"ContextOf224BytesIsWhole", repeated("c", 224), {"a", "b"}, false, {}},
        EncodingCase{"ContextOf225BytesIsCut", repeated("c", 225), {"a", "b"}, true, {}},
        EncodingCase{"ThreeByteCharactersCutInsideTheLast", repeated("\xE3\x81\x82", 75), {"a", "b"}, true, {}},
        EncodingCase{"OptionsOf96And97Bytes", "x", {repeated("o", 96), repeated("o", 97), "p", repeated("q", 300)},
                     false, {1, 3}},
        EncodingCase{"ThirtyTwoOptions", "x", std::vector<std::string>(32, "z"), false, {}},
        EncodingCase{"SpacesAreAContext", "   ", {"a", "b"}, false, {}},
        EncodingCase{"InvalidUtf8IsRawBytes", "\xFF\xC3", {"\x80", "\xFE\xFF"}, false, {}}),
    [](const testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

TEST(CuaS1FormsInputTest, SpellsBytesAsIdsOneAbove) {
  const CuaS1FormsInput input("A", {"A", "\xFF"});
  // 'A' is byte 65, so its id is 66.
  EXPECT_EQ(input.contextIds[0], 66);
  EXPECT_EQ(input.contextIds[1], 0);
  EXPECT_EQ(input.optionIds[0], 66);
  // Byte 0xFF becomes 256, the largest id.
  EXPECT_EQ(input.optionIds[96], 256);
  // Slot 2 is unused, so it starts with padding and its mask is 0.
  EXPECT_EQ(input.optionIds[2 * 96], 0);
  EXPECT_EQ(input.optionMask[1], 1);
  EXPECT_EQ(input.optionMask[2], 0);
}

// 74 whole characters fill 222 bytes, so the last two ids are the first two bytes of the 75th
// character.
TEST(CuaS1FormsInputTest, CutSplitsTheLastCharacter) {
  // "あ" is E3 81 82; 224 bytes end after the second byte of the 75th.
  const CuaS1FormsInput input(repeated("\xE3\x81\x82", 75), {"a", "b"});
  EXPECT_TRUE(input.contextWasTruncated);
  EXPECT_EQ(input.contextIds[222], 0xE3 + 1);
  EXPECT_EQ(input.contextIds[223], 0x81 + 1);
}

struct RefusalCase {
  const char* name;
  std::string context;
  std::vector<std::string> options;
  CuaS1FormsError::Code code;
  std::string description;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class CuaS1FormsRefusalTest : public testing::TestWithParam<RefusalCase> {};

// EmptyContextBeforeCount shows an empty context reported ahead of a bad count.
// CountBeforeEmptyOption shows the count reported ahead of empty options. The first empty option
// is named by its zero-based index.
TEST_P(CuaS1FormsRefusalTest, ChecksContextThenCountThenOptions) {
  const auto& c = GetParam();
  try {
    CuaS1FormsInput(c.context, c.options);
    FAIL() << "encoded";
  } catch (const CuaS1FormsError& e) {
    EXPECT_EQ(e.errorCode(), c.code);
    EXPECT_EQ(e.description(), c.description);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CuaS1FormsRefusalTest,
    testing::Values(
        RefusalCase{"EmptyContext", "", {"a", "b"}, CuaS1FormsError::Code::emptyContext,
                    "CUA-S1-FORMS requires a nonempty context."},
        RefusalCase{"EmptyContextBeforeCount", "", {"a"}, CuaS1FormsError::Code::emptyContext,
                    "CUA-S1-FORMS requires a nonempty context."},
        RefusalCase{"OneOption", "x", {"a"}, CuaS1FormsError::Code::invalidOptionCount,
                    "CUA-S1-FORMS requires 2\u201332 options; received 1."},
        RefusalCase{"NoOptions", "x", {}, CuaS1FormsError::Code::invalidOptionCount,
                    "CUA-S1-FORMS requires 2\u201332 options; received 0."},
        RefusalCase{"ThirtyThreeOptions", "x", std::vector<std::string>(33, "a"),
                    CuaS1FormsError::Code::invalidOptionCount, "CUA-S1-FORMS requires 2\u201332 options; received 33."},
        RefusalCase{"CountBeforeEmptyOption", "x", std::vector<std::string>(33, ""),
                    CuaS1FormsError::Code::invalidOptionCount, "CUA-S1-FORMS requires 2\u201332 options; received 33."},
        RefusalCase{"SecondOptionEmpty", "x", {"a", ""}, CuaS1FormsError::Code::emptyOption,
                    "CUA-S1-FORMS option 1 is empty."},
        RefusalCase{"FirstEmptyOptionIsNamed", "x", {"a", "b", "", ""}, CuaS1FormsError::Code::emptyOption,
                    "CUA-S1-FORMS option 2 is empty."}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Errors compare equal only when both the case and its payload match. The model and output cases
// prefix their descriptions differently.
TEST(CuaS1FormsErrorTest, EqualWhenCaseAndPayloadAgree) {
  EXPECT_EQ(CuaS1FormsError::emptyOption(1), CuaS1FormsError::emptyOption(1));
  EXPECT_FALSE(CuaS1FormsError::emptyOption(1) == CuaS1FormsError::emptyOption(2));
  EXPECT_FALSE(CuaS1FormsError::invalidModel("x") == CuaS1FormsError::invalidOutput("x"));
  EXPECT_EQ(CuaS1FormsError::invalidModel("Unexpected input names").description(),
            "Invalid CUA-S1-FORMS model: Unexpected input names");
  EXPECT_EQ(CuaS1FormsError::invalidOutput("Unexpected output size").description(),
            "Invalid CUA-S1-FORMS output: Unexpected output size");
}

}  // namespace
}  // namespace tesselaudio
