// Blank-span rescue of the multilingual recogniser: the lexical rules, the span tracker over
// windows of set RMS, the rescue decode and its splice, what a failing or stopped rescue leaves
// behind, and the publication of partial transcripts.

#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "tests/speech/ASR/Parakeet/Streaming/Nemotron/MultilingualBlankRescueFixture.h"

namespace tesselaudio::multilingualtest {
namespace {

using testsupport::kMultilingualEnTag;
using Ids = std::vector<std::int64_t>;

// Every mel the stand-in encoder sees lies above this.
constexpr float kAlways = -1e30f;
// The language tag used in the id streams below; in these tests a tag shows up in
// accumulatedTokenIds but has no entry in the timings.
constexpr std::int64_t kTag = kMultilingualEnTag;

// A token as the decode paths time it: frame × 0.08 s to one frame later.
TokenTiming timed(std::int64_t id, const std::string& token, std::int64_t frame) {
  // Frame 14, for example, starts at 14 × 0.08 = 1.12 s, which is the punctuation time the
  // publication test uses.
  const double start = static_cast<double>(frame) * 0.08;
  // The fields go in braced order: token text, id, start, end, then 1.0f. The end is always one
  // 0.08 s frame past the start.
  return {token, id, start, start + 0.08, 1.0f};
}

// Reduces timings to their ids in order, so a test can check which timed tokens a splice kept and
// where. Tags carry no timing, so they never appear here.
std::vector<std::int64_t> idsOf(const std::vector<TokenTiming>& timings) {
  std::vector<std::int64_t> ids;
  for (const auto& timing : timings) ids.push_back(timing.tokenId);
  return ids;
}

// The true cases cover words in several scripts, a digit, number forms and a lone combining mark.
// The false cases cover the word-boundary marker alone, punctuation, a boundary before a symbol, a
// plus sign and a byte that is not valid UTF-8.
TEST(MultilingualLexicalContentTest, LettersMarksAndNumbersOfAnyScriptAreLexical) {
  const struct {
    const char* text;
    bool lexical;
  } cases[] = {
      {"▁hello", true}, {"▁こんにちは", true}, {"世界", true},  {"7", true},    {"½", true},
      {"Ⅷ", true},      {"\u0301", true},     {"▁", false},   {",", false},   {"。", false},
      {"", false},       {"▁$", false},        {"+", false},   {"\xff", false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the case text to any failing expectation, so one table can cover every
    // case.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Manager::containsLexicalContent(c.text), c.lexical);
  }
}

// A span from frame 12 to 14 searches 0.88 s to 1.52 s, both ends included.
TEST(MultilingualLexicalContentTest, ASpanHasLexicalOutputOnlyForAWordTimedInsideItsSearch) {
  // The search runs from one frame before the span's start frame to five frames past its end
  // frame: 11 × 0.08 = 0.88 s and 19 × 0.08 = 1.52 s. So the words at frames 11 and 19 sit on its
  // ends, and those at 10 and 20 lie one frame outside.
  const struct {
    const char* name;
    std::vector<TokenTiming> timings;
    bool found;
  } cases[] = {
      {"none", {}, false},
      {"wordAtTheFirstFrame", {timed(0, "▁hello", 11)}, true},
      {"wordAtTheLastFrame", {timed(0, "▁hello", 19)}, true},
      {"wordJustBefore", {timed(0, "▁hello", 10)}, false},
      {"wordJustAfter", {timed(0, "▁hello", 20)}, false},
      {"punctuationInside", {timed(kComma, ",", 13)}, false},
      {"bareBoundaryInside", {timed(kBoundary, "▁", 13)}, false},
      {"wordAmongPunctuation", {timed(kComma, ",", 12), timed(7, "▁two", 14)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a word decides the result. A comma or a bare boundary inside the window gives false,
    // and one word among punctuation is enough for true.
    EXPECT_EQ(Manager::spanEmittedLexicalToken(c.timings, 12, 14), c.found);
  }
}

// Each case publishes the id prefix up to a cut frame. With a span that produced no word, the cut
// works out as its first field less its third: 12 − 2 = 10 keeps a and b at frames 5 and 6 and
// drops the comma at 14. Likewise 8 − 3 = 5 keeps only a, and 8 − 10 falls before the stream,
// which leaves just the leading tag.
TEST(MultilingualPublicationTest, PublishesTheIdsTimedBeforeTheAudioARescueMayDecodeAgain) {
  // a and b at 0.40 s and 0.48 s, punctuation at 1.12 s.
  const Ids ids{kTag, 0, 1, kTag, kComma};
  const std::vector<TokenTiming> timings{timed(0, "▁hello", 5), timed(1, "▁world", 6), timed(kComma, ",", 14)};
  // There are two tag ids here, so an id counts as a tag by being in this set, not by being equal
  // to kTag.
  const std::set<std::int64_t> tags{kTag, kMultilingualEnTag + 1};
  using Span = Manager::OpenSpan;
  const struct {
    const char* name;
    std::optional<Span> span;
    // The cases give this a value only where span is empty, and there it serves as the cut. A
    // value of 6 still publishes b at frame 6, and 40 lies past every timed token.
    std::int64_t nextSpanStart;
    Ids published;
  } cases[] = {
      // The cut is frame 10: the tag after b stays with b.
      {"example", Span{12, 14, 2, false}, 0, {kTag, 0, 1, kTag}},
      {"overflowedSpanHoldsNothingBack", Span{12, 14, 2, true}, 0, ids},
      {"spanWithAWordIsNotRescued", Span{5, 6, 0, false}, 0, ids},
      {"cutAtTheFirstWord", Span{8, 9, 3, false}, 0, {kTag, 0}},
      {"cutBeforeTheStream", Span{8, 9, 10, false}, 0, {kTag}},
      {"noSpanCutsAtTheNextSpanStart", std::nullopt, 6, {kTag, 0, 1, kTag}},
      {"noSpanWithEverythingBeforeIt", std::nullopt, 40, ids},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Manager::partialPublicationTokenIds(ids, timings, tags, c.span, c.nextSpanStart), c.published);
  }
}

// A chunk is judged in whole 1280-sample windows, one 0.08 s frame each. Samples past the last
// whole window add no frame.
TEST_F(MultilingualRescueTest, EachChunkAddsItsWholeWindowsToTheFrameCount) {
  const struct {
    const char* name;
    std::vector<float> chunk;
    std::int64_t frames;
    // The pre-roll tail keeps the last quiet windows, at most three: 14 quiet windows leave 3 ×
    // 1280 = 3840 samples.
    std::size_t tail;
  } cases[] = {
      {"shorterThanAWindow", std::vector<float>(1279, 0.3f), 0, 0},
      {"fourteenWindows", windowsOf(std::vector<float>(14, kQuiet)), 14, 3840},
      // Its loud last 720 samples are never looked at.
      {"oneWindowAndSomeLoudSamples", [] {
         auto chunk = windowsOf({kQuiet});
         // Pads the chunk to 2000 samples with 720 loud ones, which is fewer than a second window,
         // so the chunk still counts as one frame.
         chunk.resize(2000, 0.5f);
         return chunk;
       }(), 1, 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh recogniser, so the cursor and tail start empty.
    const auto manager = rescuer();
    manager->processChunkTracked(c.chunk, std::nullopt);
    const auto s = manager->stateSnapshot();
    EXPECT_EQ(s.rescueFrameCursor, c.frames);
    EXPECT_FALSE(s.rescueSpanOpen);
    EXPECT_EQ(s.rescuePreRollTail.size(), c.tail);
    // Even a chunk with no whole window counts as a chunk.
    EXPECT_EQ(s.chunkCount, 1);
    // The hold on partial publication is lifted again by the time each chunk returns.
    EXPECT_EQ(s.partialPublicationSuppressionDepth, 0);
  }
}

// The frameless stand-in emits nothing: every span of two or more loud windows is blank.
TEST_F(MultilingualRescueTest, TracksSpansWindowByWindow) {
  const float L = kLoud;
  const float Q = kQuiet;
  // A NaN window is treated as quiet. It becomes the single pre-roll frame of the span that the
  // loud window opens at frame 1.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Gives the expected state after the whole window list is sent as one chunk. The start frame,
  // speech windows, silent run and pre-roll are compared only while the span is still open.
  const struct {
    const char* name;
    std::vector<float> windows;
    bool open;
    std::int64_t startFrame, speechWindows, silentRun, preRollFrames;
    std::size_t spanSamples;
    std::int64_t blankSpans;
    const char* logged;
  } cases[] = {
      {"loudQuietLoudStaysOpen", {L, Q, L}, true, 0, 2, 0, 0, 3 * 1280, 0, nullptr},
      // Both quiet windows are in the span's audio: 4 windows, 0.32 s.
      {"twoQuietWindowsClose", {L, L, Q, Q}, false, 0, 0, 0, 0, 0, 1,
       "Blank-span rescue found no lexical content in a 0.32s span at frame 0"},
      {"oneLoudWindowIsDropped", {L, Q, Q}, false, 0, 0, 0, 0, 0, 0, nullptr},
      {"threeOfFiveQuietWindowsArePreRoll", {Q, Q, Q, Q, Q, L}, true, 5, 1, 0, 3, 4 * 1280, 0, nullptr},
      {"preRollCountsInTheRescuedAudio", {Q, Q, Q, Q, Q, L, L, Q, Q}, false, 5, 0, 0, 3, 0, 1,
       "Blank-span rescue found no lexical content in a 0.56s span at frame 2"},
      {"notANumberIsNotLoud", {nan, L}, true, 1, 1, 0, 1, 2 * 1280, 0, nullptr},
  };
  // A single quiet window between loud ones keeps the span open with 2 speech windows. One loud
  // window closed by two quiet ones is dropped without counting a blank span. Five quiet windows
  // then a loud one open a span at frame 5, with the last three quiet windows as pre-roll and 4
  // windows of audio. Adding two loud and two quiet windows closes it after 3 + 2 + 2 = 7 windows,
  // 7 × 0.08 = 0.56 s, logged at frame 5 − 3 = 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = rescuer();
    forgetLog();
    manager->processChunkTracked(windowsOf(c.windows), std::nullopt);
    const auto s = manager->stateSnapshot();
    // The cursor counts every whole window, loud or quiet, whether or not a span is open.
    EXPECT_EQ(s.rescueFrameCursor, static_cast<std::int64_t>(c.windows.size()));
    EXPECT_EQ(s.rescueSpanOpen, c.open);
    if (c.open) {
      EXPECT_EQ(s.rescueSpanStartFrame, c.startFrame);
      EXPECT_EQ(s.rescueSpanSpeechWindows, c.speechWindows);
      EXPECT_EQ(s.rescueSilentWindowRun, c.silentRun);
      EXPECT_EQ(s.rescueSpanPreRollFrames, c.preRollFrames);
    } else {
      // Every closed case ends with an empty pre-roll tail, even where quiet windows closed the
      // span.
      EXPECT_TRUE(s.rescuePreRollTail.empty());
    }
    EXPECT_EQ(s.rescueSpanAudio.size(), c.spanSamples);
    EXPECT_EQ(s.detectedBlankSpanCount, c.blankSpans);
    EXPECT_EQ(s.blankRescueCount, 0);
    if (c.logged) {
      EXPECT_EQ(messages(), std::vector<std::string>{c.logged});
    } else {
      EXPECT_TRUE(messages().empty());
    }
    EXPECT_EQ(s.partialPublicationSuppressionDepth, 0);
    EXPECT_FALSE(s.inBlankRescue);
  }
}

// Four quiet windows arrive over two chunks, then a loud one. The span opens at frame 4 with
// pre-roll taken from earlier chunks, so the tail carries across chunk boundaries.
TEST_F(MultilingualRescueTest, ThePreRollSpansChunksAndAResetEmptiesIt) {
  const auto manager = rescuer();
  manager->processChunkTracked(windowsOf({kQuiet, kQuiet}), std::nullopt);
  manager->processChunkTracked(windowsOf({kQuiet, kQuiet}), std::nullopt);
  manager->processChunkTracked(windowsOf({kLoud}), std::nullopt);
  auto s = manager->stateSnapshot();
  EXPECT_EQ(s.rescueSpanStartFrame, 4);
  EXPECT_EQ(s.rescueSpanPreRollFrames, 3);
  EXPECT_EQ(s.rescueSpanAudio, windowsOf({kQuiet, kQuiet, kQuiet, kLoud}));

  // reset empties the tail and restarts the cursor, so the next loud window opens a span at frame
  // 0 with no pre-roll.
  manager->reset();
  manager->processChunkTracked(windowsOf({kLoud}), std::nullopt);
  s = manager->stateSnapshot();
  EXPECT_EQ(s.rescueSpanStartFrame, 0);
  EXPECT_EQ(s.rescueSpanPreRollFrames, 0);
  EXPECT_EQ(s.rescueSpanAudio, windowsOf({kLoud}));
}

TEST_F(MultilingualRescueTest, ASpanPastFifteenSecondsIsNeverRescuedNorHoldsBackPublication) {
  const auto manager = rescuer();
  const auto loudChunk = windowsOf(std::vector<float>(14, kLoud));
  // 13 chunks of 14 windows make 182 windows, or 182 × 0.08 = 14.56 s. The 14th chunk brings the
  // total to 196 windows, 15.68 s.
  for (int i = 0; i < 13; ++i) manager->processChunkTracked(loudChunk, std::nullopt);
  EXPECT_FALSE(manager->stateSnapshot().rescueSpanOverflowed);  // 232,960 samples
  manager->processChunkTracked(loudChunk, std::nullopt);
  auto s = manager->stateSnapshot();
  EXPECT_TRUE(s.rescueSpanOverflowed);
  // Once overflowed, the span holds no audio.
  EXPECT_TRUE(s.rescueSpanAudio.empty());

  // A word before the span is no longer held back once the span overflowed.
  manager->updateState([](Manager::State& state) {
    state.accumulatedTokenIds = {0};
    // Frame 100 is at 8.00 s. With the span overflowed, the partial text still carries this word.
    state.accumulatedTokenTimings = {timed(0, "▁hello", 100)};
  });
  published_.clear();
  // The false argument makes this a partial publication, the kind an open span can hold back.
  manager->publishPartialTranscript([this](const std::string& text) { published_.push_back(text); }, false);
  EXPECT_EQ(published_, std::vector<std::string>{"hello"});

  forgetLog();
  // A loud window then two quiet ones close the overflowed span. It is not counted as blank and
  // nothing is logged.
  manager->processChunkTracked(windowsOf({kLoud, kQuiet, kQuiet}), std::nullopt);
  s = manager->stateSnapshot();
  EXPECT_FALSE(s.rescueSpanOpen);
  EXPECT_EQ(s.detectedBlankSpanCount, 0);
  EXPECT_TRUE(messages().empty());
}

// The live stream as in the example: a, b, c at 0.40 s, 0.48 s and 2.00 s with tags before a and
// c. The stand-in's third and fourth chunks from fresh caches emit r1 (6) and r2 (7) on their first
// frame: frames 14 and 16 of a rescue starting at frame 10.
class MultilingualSpliceTest : public MultilingualRescueTest {
 protected:
  static MultilingualStandIn rescueScripts(std::vector<std::int64_t> third, std::vector<std::int64_t> fourth) {
    MultilingualStandIn standIn;
    standIn.cacheLenScripts = {{3, std::move(third)}, {4, std::move(fourth)}};
    return standIn;
  }

  // Sets up the live state from the class comment: tags before a and c, timings only for the three
  // words, 15 chunks done and a frame base of 30. A rescue of frames 10 to 15 then falls between b
  // at frame 6 and c at frame 25.
  static void liveExample(Manager& manager) {
    manager.updateState([](Manager::State& s) {
      s.accumulatedTokenIds = {kTag, 0, 1, kTag, 2};
      s.accumulatedTokenTimings = {timed(0, "▁hello", 5), timed(1, "▁world", 6), timed(2, "▁good", 25)};
      s.absoluteFrameBase = 30;
      s.chunkCount = 15;
      s.processedChunks = 15;
    });
  }
};

TEST_F(MultilingualSpliceTest, RescuedWordsGoInAtTheirTimeAndTheLiveStreamIsPutBack) {
  const auto manager = rescuer(rescueScripts({6, -1}, {7, -1}));
  liveExample(*manager);
  const auto before = manager->stateSnapshot();
  const auto encoderCalls = predictions(before.encoder);
  forgetLog();

  // 13 windows are 1.04 s starting at frame 10, which at two windows a chunk makes 7 chunks. Chunk
  // 3 starts at frame 10 + 2 × 2 = 14 (1.12 s), and chunk 4 starts at 16, past the end frame 15
  // (15 × 0.08 = 1.20 s).
  manager->rescueDecode(windowsOf(std::vector<float>(13, kLoud)), 10, 15);

  const auto s = manager->stateSnapshot();
  // r1 and r2 go in after the tag that precedes c, keeping time order between b at 0.48 s and c at
  // 2.00 s.
  EXPECT_EQ(s.accumulatedTokenIds, (Ids{kTag, 0, 1, kTag, 6, 7, 2}));
  ASSERT_EQ(idsOf(s.accumulatedTokenTimings), (Ids{0, 1, 6, 7, 2}));
  EXPECT_DOUBLE_EQ(s.accumulatedTokenTimings[2].startTime, 1.12);
  EXPECT_DOUBLE_EQ(s.accumulatedTokenTimings[2].endTime, 1.20);
  // r2 lay past the span's end at 1.20 s.
  EXPECT_DOUBLE_EQ(s.accumulatedTokenTimings[3].startTime, 1.20);
  EXPECT_DOUBLE_EQ(s.accumulatedTokenTimings[3].endTime, 1.28);
  EXPECT_EQ(s.accumulatedTokenTimings[3].token, "▁two");
  EXPECT_EQ(s.blankRescueCount, 1);
  EXPECT_EQ(messages(), std::vector<std::string>{"Blank-span rescue recovered 2 token(s) from a 1.04s span at frame 10"});

  // Every live cache, decoder state and counter compared below is back as it was before the rescue
  // ran.
  EXPECT_EQ(s.cacheChannel, before.cacheChannel);
  EXPECT_EQ(s.cacheTime, before.cacheTime);
  EXPECT_EQ(s.cacheLen, before.cacheLen);
  EXPECT_EQ(s.melCache, before.melCache);
  EXPECT_EQ(s.hState, before.hState);
  EXPECT_EQ(s.cState, before.cState);
  EXPECT_EQ(s.lastToken, before.lastToken);
  EXPECT_EQ(s.absoluteFrameBase, 30);
  EXPECT_EQ(s.chunkCount, 15);
  EXPECT_EQ(s.processedChunks, 15);
  EXPECT_EQ(s.partialPublicationSuppressionDepth, 0);
  EXPECT_FALSE(s.inBlankRescue);
  // Its eight chunks (seven of span, one of zeros) decoded from fresh caches.
  EXPECT_EQ(predictions(s.encoder) - encoderCalls, 8u);
  // A rescue on its own publishes nothing.
  EXPECT_TRUE(published_.empty());
}

// Tags, punctuation and a bare boundary are not lexical, so these rescues splice nothing and log
// that no lexical content was found.
TEST_F(MultilingualSpliceTest, ARescueOfTagsAndPunctuationChangesNothing) {
  const struct {
    const char* name;
    std::vector<std::int64_t> third;
    std::vector<std::int64_t> fourth;
  } cases[] = {
      {"tagAndComma", {kTag, -1}, {kComma, -1}},
      {"bareBoundary", {kBoundary, -1}, {-1}},
      {"nothing", {-1}, {-1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = rescuer(rescueScripts(c.third, c.fourth));
    liveExample(*manager);
    const auto before = manager->stateSnapshot();
    forgetLog();
    manager->rescueDecode(windowsOf(std::vector<float>(13, kLoud)), 10, 15);
    const auto s = manager->stateSnapshot();
    EXPECT_EQ(s.accumulatedTokenIds, before.accumulatedTokenIds);
    EXPECT_EQ(idsOf(s.accumulatedTokenTimings), idsOf(before.accumulatedTokenTimings));
    EXPECT_EQ(s.blankRescueCount, 0);
    EXPECT_EQ(messages(),
              std::vector<std::string>{"Blank-span rescue found no lexical content in a 1.04s span at frame 10"});
  }
}

// A rescue whose first word fails, or that is stopped before its first slice, adds nothing.
TEST_F(MultilingualSpliceTest, AFailedOrStoppedRescueLeavesTheLiveStreamAsItWas) {
  const struct {
    const char* name;
    bool stop;
  } cases[] = {{"modelFailsOnTheSecondWord", false}, {"stopRequested", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultilingualStandIn standIn = rescueScripts({6, -1}, {7, -1});
    standIn.failFromEmission = 1;
    const auto manager = rescuer(standIn);
    liveExample(*manager);
    const auto before = manager->stateSnapshot();
    std::stop_source stop;
    // The stop is requested before the call, so the rescue throws CancellationError.
    if (c.stop) stop.request_stop();
    const auto rescue = [&] { manager->rescueDecode(windowsOf(std::vector<float>(13, kLoud)), 10, 15, stop.get_token()); };
    if (c.stop) {
      EXPECT_THROW(rescue(), platform::CancellationError);
    } else {
      EXPECT_ANY_THROW(rescue());
    }
    const auto s = manager->stateSnapshot();
    // Nothing from the rescue is kept: ids, timings, caches and counters all match the snapshot
    // taken before it.
    EXPECT_EQ(s.accumulatedTokenIds, before.accumulatedTokenIds);
    EXPECT_EQ(idsOf(s.accumulatedTokenTimings), idsOf(before.accumulatedTokenTimings));
    EXPECT_EQ(s.cacheChannel, before.cacheChannel);
    EXPECT_EQ(s.hState, before.hState);
    EXPECT_EQ(s.lastToken, before.lastToken);
    EXPECT_EQ(s.absoluteFrameBase, 30);
    EXPECT_EQ(s.chunkCount, 15);
    EXPECT_EQ(s.partialPublicationSuppressionDepth, 0);
    EXPECT_FALSE(s.inBlankRescue);
    EXPECT_EQ(s.blankRescueCount, 0);
  }
}

// A two-window loud span is closed directly. Without an encoder or a tokenizer it counts as a
// detected blank span, but no rescue runs and nothing is logged.
TEST_F(MultilingualRescueTest, WithoutEncoderOrTokenizerABlankSpanIsOnlyCounted) {
  const struct {
    const char* name;
    bool dropEncoder;
  } cases[] = {{"noEncoder", true}, {"noTokenizer", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = rescuer();
    manager->processChunkTracked(windowsOf({kLoud, kLoud}), std::nullopt);
    manager->updateState([&](Manager::State& s) {
      if (c.dropEncoder) {
        s.encoder.reset();
      } else {
        s.tokenizer.reset();
      }
    });
    forgetLog();
    manager->closeSpanAndMaybeRescue();
    const auto s = manager->stateSnapshot();
    EXPECT_FALSE(s.rescueSpanOpen);
    EXPECT_EQ(s.detectedBlankSpanCount, 1);
    EXPECT_EQ(s.blankRescueCount, 0);
    EXPECT_TRUE(s.accumulatedTokenIds.empty());
    EXPECT_TRUE(messages().empty());
  }
}

// Live: the first chunk emits 3 at 0.00 s, then the stream goes blank from its third chunk on,
// speech included, until its seventh chunk emits 5 whatever it hears. A rescue starts from fresh
// caches and hears 3 again on its first chunk.
MultilingualStandIn goesBlankOnSpeech() {
  MultilingualStandIn standIn;
  standIn.levels = {{kAlways, {3, -1}}};
  standIn.blankFromCacheLen = 3;
  standIn.cacheLenScripts = {{7, {5, -1}}};
  return standIn;
}

// Two windows per chunk: quiet, quiet, loud, loud, quiet (closes the span at frame 9), quiet, quiet.
std::vector<std::vector<float>> streamChunks() {
  // Frames 0–3 are quiet, 4–7 loud, and 8–9 quiet. The span opens at frame 4 with three pre-roll
  // frames, so its rescue starts at frame 1, and its 3 is timed 1 × 0.08 = 0.08 s.
  const float L = kLoud;
  const float Q = kQuiet;
  return {windowsOf({Q, Q}), windowsOf({Q, Q}), windowsOf({L, L}), windowsOf({L, L}),
          windowsOf({Q, Q}), windowsOf({Q, Q}), windowsOf({Q, Q})};
}

TEST_F(MultilingualRescueTest, TheLiveStreamGoesOnAfterARescueAsWithoutIt) {
  // Both recognisers get the same chunks, one without span tracking and one with it, so any live
  // state the rescue disturbs shows up as a difference.
  const auto plain = rescuer(goesBlankOnSpeech());
  const auto tracked = rescuer(goesBlankOnSpeech());
  for (const auto& chunk : streamChunks()) {
    plain->processChunk(chunk, std::nullopt);
    tracked->processChunkTracked(chunk, std::nullopt);
  }
  const auto p = plain->stateSnapshot();
  const auto t = tracked->stateSnapshot();
  EXPECT_EQ(p.accumulatedTokenIds, (Ids{3, 5}));
  // The rescue's 3 from frame 1 goes in after the live 3 at frame 0.
  EXPECT_EQ(t.accumulatedTokenIds, (Ids{3, 3, 5}));
  ASSERT_EQ(t.accumulatedTokenTimings.size(), 3u);
  EXPECT_DOUBLE_EQ(t.accumulatedTokenTimings[1].startTime, 0.08);
  // The live 5 keeps the time it has without a rescue.
  EXPECT_DOUBLE_EQ(t.accumulatedTokenTimings[2].startTime, p.accumulatedTokenTimings[1].startTime);
  EXPECT_EQ(t.blankRescueCount, 1);
  EXPECT_EQ(t.detectedBlankSpanCount, 1);
  EXPECT_EQ(t.absoluteFrameBase, p.absoluteFrameBase);
  EXPECT_EQ(t.chunkCount, p.chunkCount);
  EXPECT_EQ(t.processedChunks, p.processedChunks);
  EXPECT_EQ(t.lastToken, p.lastToken);
  // Cache length and the first decoder state value match, so the live encoder and decoder carry on
  // from the same point.
  EXPECT_EQ((*t.cacheLen)[0].intValue(), (*p.cacheLen)[0].intValue());
  EXPECT_EQ((*t.hState)[0].doubleValue(), (*p.hState)[0].doubleValue());
  EXPECT_EQ(t.partialPublicationSuppressionDepth, 0);
}

TEST_F(MultilingualRescueTest, PublishesOncePerChangeAndTheFirstTimeAlways) {
  const auto manager = rescuer(goesBlankOnSpeech());
  const auto chunks = streamChunks();
  // Chunks 2 to 4 leave the text as it was; the span holds back nothing yet.
  for (int i = 0; i < 4; ++i) manager->processChunkTracked(chunks[i], std::nullopt);
  EXPECT_EQ(published_, std::vector<std::string>{"morning"});
  // The span closes and its rescue adds a word: one publication for the chunk.
  manager->processChunkTracked(chunks[4], std::nullopt);
  EXPECT_EQ(published_, (std::vector<std::string>{"morning", "morning morning"}));

  const auto callback = [this](const std::string& text) { published_.push_back(text); };
  // The text has not changed since the last publication, so neither the partial call nor the final
  // call publishes again.
  manager->publishPartialTranscript(callback, false);
  manager->publishPartialTranscript(callback, true);
  EXPECT_EQ(published_.size(), 2u);

  // After resetStates, the next partial publication goes out again.
  manager->resetStates();
  manager->publishPartialTranscript(callback, false);
  EXPECT_EQ(published_.size(), 3u);
}

TEST_F(MultilingualRescueTest, FinalPublicationOffersEveryToken) {
  const auto manager = rescuer();
  manager->updateState([](Manager::State& s) {
    s.accumulatedTokenIds = {0, 1};
    // After frame 20, where a span opened now would begin: held back until the end.
    s.accumulatedTokenTimings = {timed(0, "▁hello", 25), timed(1, "▁world", 26)};
    // A span opened now would begin at the cursor, frame 20, so the partial text holds back the
    // words at frames 25 and 26.
    s.rescueFrameCursor = 20;
  });
  const auto callback = [this](const std::string& text) { published_.push_back(text); };
  manager->publishPartialTranscript(callback, false);
  manager->publishPartialTranscript(callback, true);
  manager->publishPartialTranscript(callback, true);
  // The first partial goes out even with no words in it. The repeated final is dropped because
  // nothing changed.
  EXPECT_EQ(published_, (std::vector<std::string>{"", "hello world"}));
}

TEST_F(MultilingualRescueTest, FinishRescuesTheOpenSpanAndPublishesTheFinalTextOnce) {
  const auto manager = rescuer(goesBlankOnSpeech());
  const auto chunks = streamChunks();
  std::vector<float> audio;
  for (int i = 0; i < 4; ++i) audio.insert(audio.end(), chunks[i].begin(), chunks[i].end());
  // After four chunks the span is still open, with frames 4 to 7 loud and no quiet window yet to
  // close it.
  manager->process(audio);
  EXPECT_TRUE(manager->stateSnapshot().rescueSpanOpen);
  published_.clear();
  // finish rescues the open span before the single final publication.
  const std::string text = manager->finish();
  EXPECT_EQ(text, "morning morning");
  EXPECT_EQ(published_, std::vector<std::string>{"morning morning"});
  const auto s = manager->stateSnapshot();
  EXPECT_FALSE(s.rescueSpanOpen);
  EXPECT_EQ(s.blankRescueCount, 1);
}

TEST_F(MultilingualRescueTest, AChunkThatFailsLiftsThePublicationHold) {
  MultilingualStandIn standIn = goesBlankOnSpeech();
  // failFromEmission 0 makes this very chunk throw, as the EXPECT_ANY_THROW below requires.
  standIn.failFromEmission = 0;
  const auto manager = rescuer(standIn);
  EXPECT_ANY_THROW(manager->processChunkTracked(windowsOf({kLoud, kLoud}), std::nullopt));
  const auto s = manager->stateSnapshot();
  EXPECT_EQ(s.partialPublicationSuppressionDepth, 0);
  // The failed chunk leaves the window cursor at 0 and opens no span.
  EXPECT_EQ(s.rescueFrameCursor, 0);
  EXPECT_FALSE(s.rescueSpanOpen);
}

}  // namespace
}  // namespace tesselaudio::multilingualtest
