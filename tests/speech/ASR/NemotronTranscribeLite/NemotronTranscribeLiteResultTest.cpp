/*
 * Tests the JSON form of a recognised word and the views a result gives over its words: speaker
 * turns, joined text and the real-time factor.
 */
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteResult.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sys/JsonCodingError.h"

namespace tesselaudio {
namespace {

using LiteWord = NemotronTranscribeLiteWord;
using Result = NemotronTranscribeLiteResult;

TEST(NemotronTranscribeLiteWordTest, SpeakerIsWrittenOnlyWhenPresent) {
  // A word without a speaker gets no speaker key at all, not a null.
  const nlohmann::json plain = LiteWord{"hello", 1.28, std::nullopt}.toJson();
  EXPECT_EQ(plain, nlohmann::json::parse(R"({"text": "hello", "start": 1.28})"));
  EXPECT_FALSE(plain.contains("speaker"));
  EXPECT_EQ((LiteWord{"hi", 0.0, 3}.toJson()), nlohmann::json::parse(R"({"text": "hi", "start": 0.0, "speaker": 3})"));
}

TEST(NemotronTranscribeLiteWordTest, ReadsAbsentOrNullSpeakerAsNone) {
  struct Case {
    const char* name;
    const char* json;
    LiteWord expected;
  };
  const Case cases[] = {
      {"missing", R"({"text": "a", "start": 0.5})", {"a", 0.5, std::nullopt}},
      {"null", R"({"text": "a", "start": 0.5, "speaker": null})", {"a", 0.5, std::nullopt}},
      {"present", R"({"text": "a", "start": 0.5, "speaker": 2})", {"a", 0.5, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LiteWord word = LiteWord::fromJson(nlohmann::json::parse(c.json));
    EXPECT_EQ(word, c.expected);
    // Reading back what toJson writes gives the same word in every case.
    EXPECT_EQ(LiteWord::fromJson(word.toJson()), word);
  }
  // Missing text or start, a null start, a non-string text or a non-object each throw
  // JsonCodingError.
  for (const char* bad : {R"({"start": 0.5})", R"({"text": "a"})", R"({"text": "a", "start": null})",
                          R"({"text": 1, "start": 0.5})", R"(["a", 0.5])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(LiteWord::fromJson(nlohmann::json::parse(bad)), platform::JsonCodingError);
  }
}

TEST(NemotronTranscribeLiteResultTest, TurnsSplitWhereTheSpeakerChanges) {
  struct Case {
    const char* name;
    std::vector<LiteWord> words;
    std::vector<Result::Turn> expected;
  };
  const LiteWord a{"a", 0.0, std::nullopt}, b{"b", 0.5, std::nullopt};
  const LiteWord x0{"x", 0.0, 0}, y0{"y", 0.4, 0}, z1{"z", 0.8, 1}, w0{"w", 1.2, 0};
  // A new turn begins at each speaker change, even a change back to an earlier speaker, and takes
  // its start from its first word. Words without speakers form one turn.
  const Case cases[] = {
      {"none", {}, {}},
      {"withoutSpeakers", {a, b}, {{std::nullopt, 0.0, {a, b}}}},
      {"speakerChanges", {x0, y0, z1, w0}, {{0, 0.0, {x0, y0}}, {1, 0.8, {z1}}, {0, 1.2, {w0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Duration and timings play no part in the turns.
    const Result result{c.words, 2.0, {}};
    EXPECT_EQ(result.turns(), c.expected);
  }
  // A turn's text joins its words with single spaces, the result's text joins all its words, and
  // no words give an empty string.
  EXPECT_EQ((Result{{x0, y0, z1}, 1.0, {}}).turns()[0].text(), "x y");
  EXPECT_EQ((Result{{x0, y0, z1}, 1.0, {}}).text(), "x y z");
  EXPECT_EQ(Result{}.text(), "");
}

TEST(NemotronTranscribeLiteResultTest, RtfxIsZeroWithoutElapsedTime) {
  Result result{{}, 10.0, {}};
  // rtfx is duration over total time, so 10 / 0.5 = 20; a total of zero or below gives 0.
  EXPECT_EQ(result.rtfx(), 0.0);
  result.timings.totalSeconds = -1;
  EXPECT_EQ(result.rtfx(), 0.0);
  result.timings.totalSeconds = 0.5;
  EXPECT_DOUBLE_EQ(result.rtfx(), 20.0);
}

}  // namespace
}  // namespace tesselaudio
