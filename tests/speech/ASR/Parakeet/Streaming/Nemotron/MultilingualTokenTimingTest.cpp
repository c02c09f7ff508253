// The token records of the multilingual recogniser's decode paths: timings and the text of language tags.

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/support/MultilingualModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;

// Writes the test vocabulary into a fresh temporary folder; each tokenizer() call builds a
// tokenizer from it with the en and ja tags.
class MultilingualTokenTimingTest : public ::testing::Test {
 protected:
  MultilingualTokenTimingTest() {
    std::ofstream(folder_.path() / "tokenizer.json", std::ios::binary) << testsupport::multilingualVocabulary();
  }

  NemotronMultilingualTokenizer tokenizer() const {
    return NemotronMultilingualTokenizer(folder_.path() / "tokenizer.json",
                                         {testsupport::kMultilingualEnTag, testsupport::kMultilingualJaTag});
  }

  // The config carries the same tag ids as the tokenizer, so appendTokenTiming can recognise and
  // skip them.
  static Manager::State stateAt(std::int64_t absoluteFrameBase) {
    Manager::State state;
    state.config.langTagTokenIds = {testsupport::kMultilingualEnTag, testsupport::kMultilingualJaTag};
    state.absoluteFrameBase = absoluteFrameBase;
    return state;
  }

 private:
  testsupport::TemporaryFolder folder_;
};

TEST_F(MultilingualTokenTimingTest, TimesAnIdFromTheStreamsFrameBase) {
  struct Case {
    const char* name;
    std::int64_t id;
    std::int64_t absoluteFrameBase;
    std::int64_t frameInChunk;
    std::string token;
    double start;
  };
  // Start is (frame base + frame in chunk) × 0.08 s, e.g. (100 + 3) × 0.08 = 8.24 and (5 + 1) ×
  // 0.08 = 0.48. An id without text is still timed, with empty token text, and the blank keeps its
  // "<blank>" text.
  const Case cases[] = {
      {"wordAtFrameThreeAfterAHundred", 2, 100, 3, "▁good", 8.24},
      {"firstFrameOfTheStream", 0, 0, 0, "▁hello", 0.0},
      {"idUnknownToTheTokenizer", 40, 5, 1, "", 0.48},
      {"blankHasItsText", 12, 0, 2, "<blank>", 0.16},
  };
  const auto words = tokenizer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = stateAt(c.absoluteFrameBase);
    Manager::appendTokenTiming(state, c.id, c.frameInChunk, words);
    ASSERT_EQ(state.accumulatedTokenTimings.size(), 1u);
    const TokenTiming& timing = state.accumulatedTokenTimings[0];
    EXPECT_EQ(timing.token, c.token);
    EXPECT_EQ(timing.tokenId, c.id);
    EXPECT_NEAR(timing.startTime, c.start, 1e-9);
    EXPECT_NEAR(timing.endTime, c.start + 0.08, 1e-9);
    EXPECT_EQ(timing.confidence, 1.0f);
  }
}

TEST_F(MultilingualTokenTimingTest, ALanguageTagGetsNoTimingAndLeavesTheOthersInOrder) {
  const auto words = tokenizer();
  auto state = stateAt(10);
  Manager::appendTokenTiming(state, 0, 0, words);
  // The tag adds no record. Id 1 at frame 2 over base 10 starts at 12 × 0.08 = 0.96.
  Manager::appendTokenTiming(state, testsupport::kMultilingualJaTag, 1, words);
  Manager::appendTokenTiming(state, 1, 2, words);
  ASSERT_EQ(state.accumulatedTokenTimings.size(), 2u);
  EXPECT_EQ(state.accumulatedTokenTimings[0].tokenId, 0);
  EXPECT_EQ(state.accumulatedTokenTimings[1].tokenId, 1);
  EXPECT_NEAR(state.accumulatedTokenTimings[1].startTime, 0.96, 1e-9);
}

TEST_F(MultilingualTokenTimingTest, TagsComeBackBracketedAndWordsAsText) {
  struct Case {
    const char* name;
    std::int64_t id;
    std::optional<std::string> text;
  };
  // Unlike the timing records, pieces lose their ▁ marker. Tags are bracketed, and an id without
  // text gives nullopt rather than an empty string.
  const Case cases[] = {
      {"englishTag", testsupport::kMultilingualEnTag, "<en>"},
      {"japaneseTag", testsupport::kMultilingualJaTag, "<ja>"},
      {"wordWithoutItsMarker", 0, "hello"},
      {"japaneseWord", 4, "こんにちは"},
      {"idWithoutText", 40, std::nullopt},
  };
  const auto words = tokenizer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Manager::tokenizerPiece(c.id, words), c.text);
  }
}

}  // namespace
}  // namespace tesselaudio
