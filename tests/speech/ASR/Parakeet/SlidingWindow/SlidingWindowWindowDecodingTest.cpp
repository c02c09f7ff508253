#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenFixture.h"
#include "tests/support/AudioFixtures.h"

namespace tesselaudio {
namespace {

using Window = ScriptedWindowDecoder::Window;
using Manager = SlidingWindowAsrManager;

// Adds spoken(), which writes one silent WAV per call with chosen 80 ms blocks raised to a
// constant level, and reads it back as buffers for stream().
class SlidingWindowWindowDecodingTest : public SlidingWindowTokenFixture {
 protected:
  // 16 kHz mono buffers of `seconds` of silence with block k (80 ms) spoken as class classes[k] of
  // the window stand-ins, through a 16-bit WAV file.
  std::vector<Buffer> spoken(double seconds, const std::map<int64_t, int>& classes) {
    // The length comes from the fixture's at(), and every sample starts at zero so blocks not
    // listed stay silent.
    std::vector<float> samples(static_cast<size_t>(at(seconds)), 0.0f);
    for (const auto& [block, cls] : classes) {
      // The level is the square root of cls/1000, so a block's mean square is cls/1000; class 250,
      // for example, gives level 0.5 and mean square 0.25.
      const auto level = static_cast<float>(std::sqrt(cls / 1000.0));
      // Block k covers samples k*kBlock up to (k+1)*kBlock; the second bound stops a block that
      // runs past the end from writing beyond the vector.
      for (int64_t i = block * kBlock; i < (block + 1) * kBlock && i < static_cast<int64_t>(samples.size()); ++i) {
        samples[static_cast<size_t>(i)] = level;
      }
    }
    // files_ numbers the files so two calls in one test never overwrite each other in folder_.
    const auto path = folder_.path() / fmt::format("spoken{}.wav", files_++);
    // Encoding as 16-bit PCM quantises each level, so the buffers read back carry the levels as
    // stored in the file rather than the exact floats.
    testsupport::writeEncoded(path, kRate, {samples}, "pcm_s16le");
    return buffers(path);
  }

 private:
  // Count of WAV files this fixture instance has written so far.
  int files_ = 0;
};

// Each case gives the previous transcript, the window's rendered and raw text and the previous raw
// word, and expects the previous text after the join plus what remains of the window. A
// continuation such as "ing" is glued onto the last word, while a replaced previous word
// ("Walkman" for raw "walk") gains only the trailing punctuation. A rescored first word ("Ingrid"
// against raw "ing") is not joined at all.
TEST(SlidingWindowMidWordTest, JoiningTheWindowsFirstFragment) {
  const struct {
    const char* name;
    std::string previous, windowText, rawWindowText, previousRawWord;
    Manager::MidWordJoin expected;
  } cases[] = {
      {"wordContinues", "we walk", "ing home", "ing home", "walk", {"we walking", "home"}},
      {"replacedPreviousWordGetsOnlyTheComma", "we Walkman", "ing, home", "ing, home", "walk", {"we Walkman,", "home"}},
      {"sameWordOtherCaseAndPunctuation", "we Walk", "ing, home", "ing, home", "\"walk\"", {"we Walking,", "home"}},
      {"leadingSpacesAndALoneComma", "we walk", "  , home", "  , home", "walk", {"we walk,", "home"}},
      {"rescoredFirstWordIsNotJoined", "we walk", "Ingrid home", "ing home", "walk", {"we walk", "Ingrid home"}},
      {"nothingButSpaces", "we walk", "   ", "   ", "walk", {"we walk", "   "}},
      {"singleFragment", "we walk", "ing", "ing", "walk", {"we walking", ""}},
      {"previousWithoutWords", "", "ing home", "ing home", "walk", {",", "home"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This case swaps the table's window texts for "ing, home", and the expected {",", "home"}
    // comes from those.
    if (std::string(c.name) == "previousWithoutWords") {
      // An empty previous word differs from "walk": only what follows the word part is glued.
      EXPECT_EQ(Manager::joiningMidWordStart(c.previous, "ing, home", "ing, home", c.previousRawWord), c.expected);
      continue;
    }
    EXPECT_EQ(Manager::joiningMidWordStart(c.previous, c.windowText, c.rawWindowText, c.previousRawWord), c.expected);
  }
}

// Transcripts read {volatile, confirmed}, and the volatile text is searched before the confirmed
// one. A candidate only matches a whole last word, so "sat" leaves "the cats" alone and "ing"
// cannot cut "walking". Candidates are tried in order and the first match anywhere ends the
// search: in "firstMatchStops", "b" is removed from the volatile "a b" and "a" is never tried.
TEST(SlidingWindowTranscriptTextTest, TakingBackRemovesTheFirstMatchingCandidate) {
  const struct {
    const char* name;
    Manager::Transcripts before;
    std::vector<std::string> candidates;
    Manager::Transcripts expected;
  } cases[] = {
      {"volatileEndsWithIt", {"the cat sat", ""}, {"sat"}, {"the cat", ""}},
      {"volatileIsIt", {"sat", "the cat"}, {"sat"}, {"", "the cat"}},
      {"longerWordUntouched", {"the cats", ""}, {"sat"}, {"the cats", ""}},
      {"confirmedEndsWithIt", {"", "the cat sat"}, {"sat"}, {"", "the cat"}},
      {"confirmedIsIt", {"", "sat"}, {"sat"}, {"", ""}},
      {"confirmedLongerWordUntouched", {"", "the cats"}, {"sat"}, {"", "the cats"}},
      {"volatileBeforeConfirmed", {"dog sat", "cat sat"}, {"sat"}, {"dog", "cat sat"}},
      {"secondCandidate", {"the walking", ""}, {"ing", "walking"}, {"the", ""}},
      {"firstMatchStops", {"a b", "c"}, {"b", "a"}, {"a", "c"}},
      {"noCandidateMatches", {"the cat", "x"}, {"dog", "mouse"}, {"the cat", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Manager::takingBack(c.before, c.candidates), c.expected);
  }
}

// The raw text's last word is looked up among the replacements, and here it matches despite case
// and a trailing full stop ("Newyork" against "newyork."). The last applied match wins, so "B"
// beats "A", and results with shouldReplace false are skipped. When the winning match has an empty
// replacement word, or nothing matches, the rendered text's last word is returned. Raw text of
// only spaces, or empty rendered text, gives nullopt.
TEST(SlidingWindowTranscriptTextTest, RenderedLastWordPrefersTheWholeReplacement) {
  // Builds a RescoringResult from the original word, the optional replacement and whether it was
  // applied.
  const auto replacement = [](std::string original, std::optional<std::string> word, bool applied) {
    RescoringResult r;
    r.originalWord = std::move(original);
    r.replacementWord = std::move(word);
    r.shouldReplace = applied;
    return r;
  };
  const struct {
    const char* name;
    std::string raw, rendered;
    std::vector<RescoringResult> replacements;
    std::optional<std::string> expected;
  } cases[] = {
      {"noRawWord", "  ", "New York", {}, std::nullopt},
      {"noReplacements", "to new york", "to new york", {}, "york"},
      {"wholeReplacement", "to newyork.", "to New York.", {replacement("Newyork", "New York", true)}, "New York"},
      {"lastMatchingWins", "to newyork", "to NY", {replacement("newyork", "A", true), replacement("newyork", "B", true)},
       "B"},
      {"notAppliedIsSkipped", "to newyork", "to newyork", {replacement("newyork", "New York", false)}, "newyork"},
      {"emptyReplacementStops", "to newyork", "to NYC",
       {replacement("newyork", "New York", true), replacement("newyork", "", true)}, "NYC"},
      {"emptyRendered", "word", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Manager::renderedLastWord(c.raw, c.rendered, c.replacements), c.expected);
  }
}

TEST(SlidingWindowTranscriptTextTest, GlobalFrameOffsetAndVolatileAppending) {
  // The expected values match dividing the sample offset by 1280 samples per 80 ms frame and
  // dropping the remainder. 144000 / 1280 = 112.5 gives 112, so frame 88 becomes 200, while 1000
  // samples give 0 and leave the frames unchanged.
  EXPECT_EQ(Manager::applyGlobalFrameOffset({0, 7, 88}, 144000), (std::vector<int64_t>{112, 119, 200}));
  EXPECT_EQ(Manager::applyGlobalFrameOffset({0, 7}, 1000), (std::vector<int64_t>{0, 7}));
  EXPECT_EQ(Manager::applyGlobalFrameOffset({}, 144000), std::vector<int64_t>{});
  // appendingVolatile joins with one space, and adds none when either side is empty.
  EXPECT_EQ(Manager::appendingVolatile("", ""), "");
  EXPECT_EQ(Manager::appendingVolatile("a b", ""), "a b");
  EXPECT_EQ(Manager::appendingVolatile("", "c"), "c");
  EXPECT_EQ(Manager::appendingVolatile("a b", "c"), "a b c");
}

// Windows that take back words the transcripts already show, through a scripted decoder.
TEST_F(SlidingWindowWindowDecodingTest, TakenBackWordsLeaveTheTranscripts) {
  // Used only by "confirmedEndsWithIt": its empty second window must confirm so that "the cat sat"
  // is in the confirmed transcript when the take-back arrives.
  SlidingWindowAsrConfig confirmEmpty;
  confirmEmpty.confirmationThreshold = 0.1;  // an empty window (confidence 0.1) confirms too
  // Each case ends with an empty window whose last field is set. The expected texts show the
  // preceding word removed, except where that field (2) spans the whole two-word history and
  // nothing is removed.
  const struct {
    const char* name;
    std::vector<Window> windows;
    SlidingWindowAsrConfig config;
    std::string volatileText, confirmedText;
  } cases[] = {
      {"volatileEndsWithIt", {{{kThe, kCat, kSat}}, {{}, std::nullopt, std::nullopt, 1}}, {}, "the cat", ""},
      {"volatileIsIt", {{{kThe, kCat}}, {{kSat}}, {{}, std::nullopt, std::nullopt, 1}}, {}, "", "the cat"},
      {"confirmedEndsWithIt", {{{kThe, kCat, kSat}}, {{}}, {{}, std::nullopt, std::nullopt, 1}}, confirmEmpty, "",
       "the cat"},
      {"renderedLastWordIsTheSecondCandidate", {{{kThe, kWalk, kIng}}, {{}, std::nullopt, std::nullopt, 1}}, {},
       "the", ""},
      {"takingBackTheWholeHistoryRemovesNothing", {{{kThe, kCat}}, {{}, std::nullopt, std::nullopt, 2}}, {},
       "the cat", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recogniser over each case's scripted windows, so no transcript carries over between
    // cases.
    const auto [recogniser, decoder] = scripted(c.windows, c.config);
    recogniser->startStreaming();
    stream(*recogniser, speech(35.0));
    recogniser->finish();
    EXPECT_EQ(recogniser->volatileTranscript(), c.volatileText);
    EXPECT_EQ(recogniser->confirmedTranscript(), c.confirmedText);
  }
}

// The real decoder reconciles a continuation piece at the seam with the word before it, so a
// window that starts inside a word is scripted here.
TEST_F(SlidingWindowWindowDecodingTest, AWindowStartingInsideAWordIsJoinedOntoIt) {
  // An unknown token before the fragment does not stop the join. A window whose first piece is a
  // whole word ("home") is not joined even though "ing" follows it. With no earlier window there
  // is nothing to join onto, and the fragment stays volatile.
  const struct {
    const char* name;
    std::vector<Window> windows;
    std::string text, confirmedText, volatileText;
  } cases[] = {
      {"continuation", {{{kWe, kWalk}}, {{kIng, kHome}}}, "ing home", "we walking", "home"},
      {"unknownBeforeTheContinuation", {{{kWe, kWalk}}, {{kUnknownId, kIng, kHome}}}, "ing home", "we walking", "home"},
      {"wordStart", {{{kWe, kWalk}}, {{kHome, kIng}}}, "homeing", "we walk", "homeing"},
      {"nothingKept", {{{kIng, kHome}}}, "ing home", "", "ing home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [recogniser, decoder] = scripted(c.windows);
    auto updates = recogniser->transcriptionUpdates();
    recogniser->startStreaming();
    stream(*recogniser, speech(24.0));
    recogniser->finish();
    const auto published = drainUpdates(updates);
    // Guards the index c.windows.size() - 1 read on the next line.
    ASSERT_GE(published.size(), c.windows.size());
    EXPECT_EQ(published[c.windows.size() - 1].text, c.text);  // the update keeps the window's own text
    EXPECT_EQ(recogniser->confirmedTranscript(), c.confirmedText);
    EXPECT_EQ(recogniser->volatileTranscript(), c.volatileText);
  }
}

TEST_F(SlidingWindowWindowDecodingTest, ConfirmationNeedsContextAndConfidenceAndLogsWhy) {
  const auto config = [](double context, double threshold) {
    SlidingWindowAsrConfig c;
    c.minContextForConfirmation = context;
    c.confirmationThreshold = threshold;
    return c;
  };
  // 0.9f widened to double is about 0.89999998, just under 0.9. A threshold written as the double
  // 0.9 would therefore sit above the window's float confidence, so the cast makes the equal case
  // truly equal.
  const double exact = static_cast<double>(0.9f);
  // Context equal to minContextForConfirmation confirms, and asking for 0.01 s more does not.
  // Likewise, confidence equal to the threshold confirms and a higher threshold gives the
  // low-confidence line.
  const struct {
    const char* name;
    double seconds;
    SlidingWindowAsrConfig config;
    bool confirmed;
    std::string line;
  } cases[] = {
      {"beforeTenSeconds", 9.5, {}, false, "VOLATILE (0.9): insufficient context (9.5s) - updated volatile 'Hello'"},
      {"contextEqual", 13.0, config(13.0, 0.85), true,
       "CONFIRMED (0.9, 13.0s context): promoted to confirmed; new volatile 'Hello'"},
      {"contextShort", 13.0, config(13.01, 0.85), false,
       "VOLATILE (0.9): insufficient context (13.0s) - updated volatile 'Hello'"},
      {"confidenceEqual", 13.0, config(10.0, exact), true,
       "CONFIRMED (0.9, 13.0s context): promoted to confirmed; new volatile 'Hello'"},
      {"confidenceLow", 13.0, config(10.0, 0.95), false, "VOLATILE (0.9): low confidence - updated volatile 'Hello'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is created before the recogniser so every line of the run is recorded.
    testsupport::SystemLogCapture log;
    const auto recogniser = loaded(c.config);
    auto updates = recogniser->transcriptionUpdates();
    recogniser->startStreaming();
    stream(*recogniser, speech(c.seconds, {5}));
    recogniser->finish();
    const auto published = drainUpdates(updates);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published[0].isConfirmed, c.confirmed);
    // Lines are filtered by the "SlidingWindowASR" category, and one must equal the expected text
    // exactly, numbers formatted as shown (0.9, 13.0s).
    const auto lines = log.messages("SlidingWindowASR");
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
  }
}

TEST_F(SlidingWindowWindowDecodingTest, ConfirmationLagsOneWindow) {
  const auto recogniser = loaded();
  auto updates = recogniser->transcriptionUpdates();
  recogniser->startStreaming();
  // Blocks are 80 ms frames, so these words land on frames 5, 6 and 200;
  // FramesUnknownTokensAndEmptyWindows shows frame 200 falling in the second window.
  stream(*recogniser, spoken(24.0, {{5, kHello}, {6, kHello}, {200, kHello}}));
  recogniser->finish();

  const auto published = drainUpdates(updates);
  ASSERT_EQ(published.size(), 3u);
  EXPECT_TRUE(published[0].isConfirmed);
  EXPECT_TRUE(published[1].isConfirmed);
  // The second confirming window promoted the first and became the volatile text itself.
  EXPECT_EQ(recogniser->confirmedTranscript(), "Hello Hello");
  EXPECT_EQ(recogniser->volatileTranscript(), "Hello");
}

TEST_F(SlidingWindowWindowDecodingTest, FramesUnknownTokensAndEmptyWindows) {
  const auto recogniser = loaded();
  auto updates = recogniser->transcriptionUpdates();
  auto tokens = recogniser->tokenUpdates();
  recogniser->startStreaming();
  // Frames 5 and 100 fall in the first window, which is why published[0] carries two token ids.
  stream(*recogniser, spoken(24.0, {{5, kHello}, {100, kUnknown}, {200, kHello}}));
  recogniser->finish();

  // The accumulated token list keeps the unknown id alongside the words.
  EXPECT_EQ(recogniser->accumulatedTokens(), (std::vector<int64_t>{kHelloId, kUnknownId, kHelloId}));
  // The second window starts at 144,000 samples: its frames are moved on by 112.
  EXPECT_EQ(recogniser->accumulatedTokenTimestamps(), (std::vector<int64_t>{5, 100, 200}));
  // The last global timestamp: local frame 88 of the second window plus 112.
  EXPECT_EQ(recogniser->lastProcessedFrame(), 200);
  const auto published = drainUpdates(updates);
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0].tokenIds, (std::vector<int64_t>{kHelloId, kUnknownId}));
  // Timings leave the unknown token out, so two ids come with one timing.
  ASSERT_EQ(published[0].tokenTimings.size(), 1u);
  EXPECT_EQ(published[0].tokenTimings[0].tokenId, kHelloId);
  EXPECT_EQ(published[1].tokenIds, (std::vector<int64_t>{kHelloId}));
  // The third window holds no speech and is published with empty text, the 0.1 confidence of an
  // empty window and no CTC fields.
  EXPECT_EQ(published[2].text, "");
  EXPECT_EQ(published[2].confidence, 0.1f);
  EXPECT_EQ(published[2].ctcDetectedTerms, std::nullopt);
  EXPECT_EQ(published[2].ctcAppliedTerms, std::nullopt);
  EXPECT_EQ(published[2].ctcReplacements, std::nullopt);

  // The separate token stream is drained after the transcription updates.
  const Delivered delivered = drain(tokens);
  ASSERT_FALSE(delivered.updates.empty());
  std::vector<int64_t> first;
  for (const auto& token : delivered.updates[0].tokens) first.push_back(token.tokenId);
  EXPECT_EQ(first, (std::vector<int64_t>{kHelloId, kUnknownId}));  // the token stream keeps "<unk>"
}

}  // namespace
}  // namespace tesselaudio
