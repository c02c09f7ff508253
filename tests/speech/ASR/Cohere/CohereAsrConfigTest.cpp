/*
 * Checks the Cohere ASR configuration: languages parsed only from exact codes, with their names,
 * token ids and prompt sequences. It also checks that the window constants agree, and that each
 * error type gives its description, code and text.
 */
#include "speech/ASR/Cohere/CohereAsrConfig.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Cohere/CohereAsrError.h"

namespace tesselaudio {
namespace {

using CohereAsrConfig::Language;

TEST(CohereAsrConfigTest, LanguagesReadExactCodesOnly) {
  EXPECT_EQ(Language::fromRawValue("ja"), Language(Language::japanese));
  // Codes are case-sensitive: upper case and the empty string parse to nothing.
  EXPECT_EQ(Language::fromRawValue("EN"), std::nullopt);
  EXPECT_EQ(Language::fromRawValue(""), std::nullopt);
  ASSERT_EQ(Language::allCases().size(), 14u);
  // Every listed language must parse back from its own code.
  for (const Language language : Language::allCases()) {
    SCOPED_TRACE(std::string(language.rawValue()));
    EXPECT_EQ(Language::fromRawValue(language.rawValue()), language);
  }
  EXPECT_EQ(Language(Language::korean).englishName(), "Korean");
  EXPECT_EQ(Language(Language::spanish).tokenId(), 169);
}

TEST(CohereAsrConfigTest, PromptStartsWithTheTaskTokens) {
  // The two sequences differ only in the two language slots; the tokens around them stay fixed.
  EXPECT_EQ(Language(Language::japanese).promptSequence(), (std::vector<int>{13764, 7, 4, 16, 98, 98, 5, 9, 11, 13}));
  EXPECT_EQ(Language(Language::arabic).promptSequence(), (std::vector<int>{13764, 7, 4, 16, 28, 28, 5, 9, 11, 13}));
}

TEST(CohereAsrConfigTest, WindowConstantsAgree) {
  EXPECT_EQ(CohereAsrConfig::chunkHopSeconds, 30.0f);
  EXPECT_EQ(CohereAsrConfig::maxSamples, static_cast<int>(CohereAsrConfig::maxAudioSeconds) * CohereAsrConfig::sampleRate);
}

TEST(CohereAsrErrorTest, DescriptionsPutTheirPrefixFirst) {
  struct Case {
    CohereAsrError error;
    const char* description;
  };
  const Case cases[] = {
      {CohereAsrError::modelNotFound("x"), "Model not found: x"},
      {CohereAsrError::encodingFailed("x"), "Encoding failed: x"},
      {CohereAsrError::decodingFailed("x"), "Decoding failed: x"},
      {CohereAsrError::invalidInput("x"), "Invalid input: x"},
      {CohereAsrError::generationFailed("x"), "Generation failed: x"},
  };
  // Codes follow the order of the cases, 0 to 4, and text() returns the message without its
  // prefix.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(cases[i].description);
    EXPECT_EQ(cases[i].error.description(), cases[i].description);
    EXPECT_EQ(cases[i].error.code(), i);
    EXPECT_EQ(cases[i].error.text(), "x");
  }
}

}  // namespace
}  // namespace tesselaudio
