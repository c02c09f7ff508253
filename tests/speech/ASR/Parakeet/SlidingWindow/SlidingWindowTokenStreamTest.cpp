/*
 * Tests the token-revision stream that a sliding-window recogniser sends to its one subscriber.
 * They cover who may subscribe and when, how lifecycle events and refused revisions end the
 * stream, and whether replaying the revisions rebuilds the recogniser's accumulated tokens. Each
 * revision carries a job id, an ordinal, the list length it follows, how many of those tokens it
 * keeps and how many are stable, and the window and centre sample ranges it came from; the last
 * one is marked terminal. The recogniser tests feed audio through the fixture, call finish, then
 * drain the stream and look at what ended it. The cursor tests at the end drive
 * SlidingWindowTokenCursor directly, to pin down which revisions it accepts and that a refused one
 * leaves it untouched.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenCursor.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenFixture.h"

namespace tesselaudio {
namespace {

using Case = SlidingWindowTokenStreamError::Case;
using Window = ScriptedWindowDecoder::Window;

class SlidingWindowTokenStreamTest : public SlidingWindowTokenFixture {};

// A second subscriber is refused as soon as it reads, before any audio, and the refusal does not
// disturb the first subscription, which still receives the whole job.
TEST_F(SlidingWindowTokenStreamTest, ASecondSubscriptionEndsAtOnceWhileTheFirstKeepsWorking) {
  const auto recogniser = loaded();
  auto first = recogniser->tokenUpdates();
  auto second = recogniser->tokenUpdates();
  EXPECT_EQ(tokenErrorOf(drain(second).error), Case::multipleSubscribers);

  recogniser->startStreaming();
  stream(*recogniser, speech(13.0, {5}));
  recogniser->finish();
  const Delivered delivered = drain(first);
  EXPECT_EQ(delivered.error, nullptr);
  ASSERT_EQ(delivered.updates.size(), 3u);  // two windows and the terminal revision
  EXPECT_TRUE(delivered.updates.back().revision.isTerminal);
}

// A job accepts its subscriber only before the first buffer arrives, and a subscription slot stays
// spent once taken, even after that subscriber has closed.
TEST_F(SlidingWindowTokenStreamTest, SubscriptionsAfterAudioOrAnEndedStreamAreRefused) {
  {
    SCOPED_TRACE("after the first buffer");
    const auto recogniser = loaded();
    recogniser->startStreaming();
    stream(*recogniser, speech(0.1));
    auto late = recogniser->tokenUpdates();
    EXPECT_EQ(tokenErrorOf(drain(late).error), Case::unavailableJob);
    recogniser->cancel();
  }
  {
    SCOPED_TRACE("after the first subscriber left");
    const auto recogniser = loaded();
    // Closing the first stream straight away marks the subscription closed but does not free the
    // slot for another subscriber.
    recogniser->tokenUpdates().close();
    EXPECT_TRUE(recogniser->tokenSubscriptionClosed());
    auto again = recogniser->tokenUpdates();
    EXPECT_EQ(tokenErrorOf(drain(again).error), Case::multipleSubscribers);
  }
}

// A second start ends the current job's stream as unavailable, while cancel and reset end it with
// a CancellationError; each closes the subscription and leaves no pending continuation.
TEST_F(SlidingWindowTokenStreamTest, LifecycleEventsEndTheStream) {
  const struct {
    const char* name;
    void (*event)(SlidingWindowAsrManager&);
    bool cancelled;
  } cases[] = {
      {"secondStart", [](SlidingWindowAsrManager& r) { r.startStreaming(); }, false},
      {"cancel", [](SlidingWindowAsrManager& r) { r.cancel(); }, true},
      {"reset", [](SlidingWindowAsrManager& r) { r.reset(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recogniser = loaded();
    auto tokens = recogniser->tokenUpdates();
    recogniser->startStreaming();
    // The event comes right after start, before any audio, so the stream has no revision to
    // deliver and must end empty.
    c.event(*recogniser);
    const Delivered delivered = drain(tokens);
    EXPECT_TRUE(delivered.updates.empty());
    if (c.cancelled) {
      EXPECT_TRUE(isCancellation(delivered.error));
    } else {
      EXPECT_EQ(tokenErrorOf(delivered.error), Case::unavailableJob);
    }
    EXPECT_TRUE(recogniser->tokenSubscriptionClosed());
    EXPECT_FALSE(recogniser->hasTokenContinuation());
    // Ends any job still running, such as the one the second start opened, before the next case.
    recogniser->cancel();
  }
}

// Traces the default geometry over 24 s. The first window covers samples 0 to 208000 and confirms
// a centre of 0 to 176000. The next window begins 32000 samples before that centre ends, at
// 144000, and its centre runs on to 352000. Finish flushes the last 32000 samples, 352000 to
// 384000, as a third revision.
TEST_F(SlidingWindowTokenStreamTest, RevisionsFollowTheDefaultWindowsAndEndWithTheTerminalOne) {
  const auto recogniser = loaded();
  auto tokens = recogniser->tokenUpdates();
  // Subscribing happens before start, so the cursor still holds the previous job id;
  // startStreaming opens a new job, and every revision must carry that new id.
  const auto job = recogniser->tokenCursor().jobID;
  recogniser->startStreaming();
  const auto started = recogniser->tokenCursor().jobID;
  EXPECT_NE(started, job);
  stream(*recogniser, speech(24.0, {5, 6, 150, 200, 290}));
  recogniser->finish();

  const Delivered delivered = drain(tokens);
  EXPECT_EQ(delivered.error, nullptr);
  ASSERT_EQ(delivered.updates.size(), 4u);
  const auto& first = delivered.updates[0].revision;
  EXPECT_EQ(first.jobID, started);
  EXPECT_EQ(first.ordinal, 1);
  EXPECT_EQ(first.previousTokenCount, 0);
  EXPECT_EQ(first.retainedTokenCount, 0);
  EXPECT_EQ(first.window, (SampleRange{0, 208000}));
  EXPECT_EQ(first.center, (SampleRange{0, 176000}));
  const auto& second = delivered.updates[1].revision;
  EXPECT_EQ(second.ordinal, 2);
  // Each revision's previous count is the list length after the revision before it; the first
  // window retains nothing, so the second's previous count is just the first's token count.
  EXPECT_EQ(second.previousTokenCount, static_cast<int64_t>(delivered.updates[0].tokens.size()));
  EXPECT_EQ(second.window, (SampleRange{144000, 384000}));
  EXPECT_EQ(second.center, (SampleRange{176000, 352000}));
  const auto& flushed = delivered.updates[2].revision;
  EXPECT_EQ(flushed.center, (SampleRange{352000, 384000}));

  // The terminal revision adds no tokens, declares the whole list stable and repeats the flushed
  // window and centre.
  const auto& terminal = delivered.updates[3];
  const int64_t count = static_cast<int64_t>(recogniser->accumulatedTokens().size());
  EXPECT_TRUE(terminal.tokens.empty());
  EXPECT_FALSE(terminal.isConfirmed);
  EXPECT_TRUE(terminal.revision.isTerminal);
  EXPECT_EQ(terminal.revision.ordinal, 4);
  EXPECT_EQ(terminal.revision.previousTokenCount, count);
  EXPECT_EQ(terminal.revision.retainedTokenCount, count);
  EXPECT_EQ(terminal.revision.stableTokenCount, count);
  EXPECT_EQ(terminal.revision.window, flushed.window);
  EXPECT_EQ(terminal.revision.center, flushed.center);
  // rebuilt truncates to each retained count and then appends the new tokens; the result must
  // equal the recogniser's accumulated list exactly.
  EXPECT_EQ(rebuilt(delivered.updates), recogniser->accumulatedTokens());
  for (const auto& update : delivered.updates) EXPECT_EQ(update.revision.jobID, started);
}

// With no audio the only revision is the terminal one: ordinal 1, no tokens before, kept or
// stable, and empty ranges.
TEST_F(SlidingWindowTokenStreamTest, FinishWithoutAudioYieldsOneEmptyTerminalRevision) {
  const auto recogniser = loaded();
  auto tokens = recogniser->tokenUpdates();
  recogniser->startStreaming();
  EXPECT_EQ(recogniser->finish(), "");

  const Delivered delivered = drain(tokens);
  EXPECT_EQ(delivered.error, nullptr);
  ASSERT_EQ(delivered.updates.size(), 1u);
  const auto& update = delivered.updates[0];
  EXPECT_TRUE(update.tokens.empty());
  EXPECT_FALSE(update.isConfirmed);
  // Fields in order: job id, ordinal, previous, retained and stable counts, window, centre,
  // terminal flag.
  EXPECT_EQ(update.revision, (SlidingWindowTokenRevision{recogniser->tokenCursor().jobID, 1, 0, 0, 0, {}, {}, true}));
  EXPECT_TRUE(recogniser->tokenCursor().isTerminal);
}

// A consumer rebuilding the list from the revisions ends with the recogniser's history, and no
// token it was told is stable ever changes, through real windows and scripted take-backs alike.
TEST_F(SlidingWindowTokenStreamTest, RevisionsRebuildTheHistoryAndStablePrefixesHold) {
  // The fourth field takes tokens back off the end. The second window takes back "ing" and resends
  // it with "home"; the fourth takes back "cat" and resends it with "sat".
  std::vector<Window> takingBack = {
      {{kWe, kWalk, kIng}},
      {{kIng, kHome}, std::nullopt, std::nullopt, 1},
      {{kThe, kCat}},
      {{kCat, kSat}, std::nullopt, std::nullopt, 1},
  };
  // The same checks run over the real decoder and over the scripted windows, so both paths keep
  // the stable-prefix rule.
  for (const bool real : {true, false}) {
    SCOPED_TRACE(real ? "real decoder" : "scripted take-backs");
    const auto recogniser = real ? loaded() : scripted(takingBack).recogniser;
    auto tokens = recogniser->tokenUpdates();
    recogniser->startStreaming();
    stream(*recogniser, speech(40.0, {5, 100, 130, 150, 160, 250, 300, 400, 480}));
    recogniser->finish();

    const Delivered delivered = drain(tokens);
    EXPECT_EQ(delivered.error, nullptr);
    const std::vector<int64_t> final = recogniser->accumulatedTokens();
    EXPECT_EQ(rebuilt(delivered.updates), final);
    // Replays the revisions one by one, so that after each one the prefix it calls stable can be
    // compared with the final list.
    std::vector<int64_t> list;
    for (const auto& update : delivered.updates) {
      list.resize(static_cast<size_t>(update.revision.retainedTokenCount));
      for (const auto& token : update.tokens) list.push_back(token.tokenId);
      // Guards the comparison below, which reads stableTokenCount entries of the final list; a
      // token once reported stable must match the final list at that position.
      ASSERT_LE(update.revision.stableTokenCount, static_cast<int64_t>(final.size()));
      EXPECT_TRUE(std::equal(list.begin(), list.begin() + update.revision.stableTokenCount, final.begin()))
          << "revision " << update.revision.ordinal;
    }
  }
}

TEST_F(SlidingWindowTokenStreamTest, TakenBackTokensLeaveTheRevisionAndTheFloorFollowsTheStableCount) {
  // 40 tokens whose last word is "▁Hello" + two word-inner pieces: the stable count is 37.
  std::vector<int64_t> forty(38, kHelloId);
  forty.push_back(5);
  forty.push_back(6);
  // The first window sends the forty tokens; the second takes back two and appends 7, 8 and
  // "▁home".
  const auto [recogniser, decoder] = scripted({{forty}, {{7, 8, kHome}, std::nullopt, std::nullopt, 2}});
  auto tokens = recogniser->tokenUpdates();
  recogniser->startStreaming();
  stream(*recogniser, speech(24.0));
  recogniser->finish();

  const Delivered delivered = drain(tokens);
  EXPECT_EQ(delivered.error, nullptr);
  ASSERT_GE(delivered.updates.size(), 2u);
  EXPECT_EQ(delivered.updates[0].revision.stableTokenCount, 37);
  const auto& second = delivered.updates[1];
  EXPECT_EQ(second.revision.previousTokenCount, 40);
  // Taking back 2 of 40 keeps 38, which is not below the stable count of 37, so the revision is
  // accepted and the list grows to 41.
  EXPECT_EQ(second.revision.retainedTokenCount, 38);
  std::vector<int64_t> ids;
  for (const auto& token : second.tokens) ids.push_back(token.tokenId);
  EXPECT_EQ(ids, (std::vector<int64_t>{7, 8, kHome}));
  EXPECT_EQ(second.revision.stableTokenCount, 40);  // the start of "▁home" in the new list
  const auto calls = decoder->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].stableTokenFloor, 0);
  // The floor given to each decode call is the stable count published by the revision before it: 0
  // for the first window, 37 for the second.
  EXPECT_EQ(calls[1].stableTokenFloor, 37);
  EXPECT_EQ(recogniser->publishedStableTokenCount(), 40);
}

// With no token subscriber nothing is published as stable, so every decode call gets floor 0 and
// the published stable count stays 0.
TEST_F(SlidingWindowTokenStreamTest, WithoutASubscriberTheFloorStaysZero) {
  std::vector<int64_t> forty(40, kHelloId);
  const auto [recogniser, decoder] = scripted({{forty}, {{kHome}}});
  recogniser->startStreaming();
  stream(*recogniser, speech(24.0));
  recogniser->finish();
  for (const auto& call : decoder->calls()) EXPECT_EQ(call.stableTokenFloor, 0);
  EXPECT_EQ(recogniser->publishedStableTokenCount(), 0);
}

// Each case spoils the second of three windows. Missing or out-of-order frames give
// invalidNativeUpdate; taking back a stable token, non-finite, negative or reversed times, or
// confidence outside 0 to 1 give invalidLineage.
TEST_F(SlidingWindowTokenStreamTest, RefusedRevisionsEndTheStreamAndCountAFailedWindow) {
  // Forty separate "▁Hello" words leave 39 stable, so taking back 2 in the first case keeps only
  // 38 and cuts into them.
  const std::vector<int64_t> forty(40, kHelloId);
  const struct {
    const char* name;
    std::vector<Window> windows;
    std::function<void(std::vector<TokenTiming>&)> rewrite;
    Case expected;
  } cases[] = {
      {"takesBackAStableToken", {{forty}, {{kHome}, std::nullopt, std::nullopt, 2}}, {}, Case::invalidLineage},
      {"fewerFramesThanTokens", {{{kThe}}, {{kCat, kSat}, std::vector<int64_t>{3}}}, {}, Case::invalidNativeUpdate},
      {"framesOutOfOrder", {{{kThe}}, {{kCat, kSat}, std::vector<int64_t>{9, 3}}}, {}, Case::invalidNativeUpdate},
      {"confidenceAboveOne", {{{kThe}}, {{kCat}, std::nullopt, std::vector<float>{1.5f}}}, {}, Case::invalidLineage},
      {"notFinite", {{{kThe}}, {{kCat}}},
       [](std::vector<TokenTiming>& t) { for (auto& x : t) if (x.tokenId == kCat) x.endTime = std::nan(""); },
       Case::invalidLineage},
      {"negativeStart", {{{kThe}}, {{kCat}}},
       [](std::vector<TokenTiming>& t) { for (auto& x : t) if (x.tokenId == kCat) x.startTime = -0.5; },
       Case::invalidLineage},
      {"endBeforeStart", {{{kThe}}, {{kCat}}},
       [](std::vector<TokenTiming>& t) { for (auto& x : t) if (x.tokenId == kCat) x.endTime = x.startTime - 0.01; },
       Case::invalidLineage},
      {"decreasingStarts", {{{kThe}}, {{kCat, kSat}}},
       [](std::vector<TokenTiming>& t) { if (t.size() == 2) std::swap(t[0].startTime, t[1].startTime); },
       Case::invalidLineage},
      {"negativeConfidence", {{{kThe}}, {{kCat}}},
       [](std::vector<TokenTiming>& t) { for (auto& x : t) if (x.tokenId == kCat) x.confidence = -0.1f; },
       Case::invalidLineage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [recogniser, decoder] = scripted(c.windows);
    decoder->setTimingRewrite(c.rewrite);
    auto updates = recogniser->transcriptionUpdates();
    auto tokens = recogniser->tokenUpdates();
    recogniser->startStreaming();
    stream(*recogniser, speech(24.0));
    recogniser->finish();

    const Delivered delivered = drain(tokens);
    EXPECT_EQ(tokenErrorOf(delivered.error), c.expected);
    EXPECT_EQ(delivered.updates.size(), 1u);  // the first window only
    EXPECT_EQ(recogniser->failedWindowCount(), 1);
    EXPECT_EQ(recogniser->processedChunks(), 3);  // the refused window counts as processed too
    // The cursor stays at the first window's ordinal, because the refused revision never advanced
    // it.
    EXPECT_EQ(recogniser->tokenCursor().ordinal, 1);
    EXPECT_TRUE(recogniser->tokenSubscriptionClosed());
    // The refused window's update is not published; the windows after it are.
    int published = 0;
    while (updates.tryReceive()) ++published;
    EXPECT_EQ(published, 2);
  }
}

// A window observer that swaps in a null decoder before decoding leaves the window undecodable.
// The token stream then ends with invalidNativeUpdate, yet no transcription update is published,
// no failed window is counted and nothing is logged about the decoder state.
TEST_F(SlidingWindowTokenStreamTest, AWindowWithoutARecogniserEndsTheTokenStreamOnly) {
  const auto recogniser = loaded();
  // Captured as a raw pointer, so the stored observer holds no shared ownership of the recogniser
  // it is given to.
  recogniser->setWindowObserver([raw = recogniser.get()](const Observation&, std::stop_token) {
    raw->loadModels(std::shared_ptr<SlidingWindowDecoder>());
    // Returning decode lets the window go on to decoding with the decoder now removed.
    return SlidingWindowAsrManager::WindowAction::decode;
  });
  auto updates = recogniser->transcriptionUpdates();
  auto tokens = recogniser->tokenUpdates();
  recogniser->startStreaming();
  stream(*recogniser, speech(13.0, {5}));
  EXPECT_EQ(recogniser->finish(), "");

  EXPECT_EQ(tokenErrorOf(drain(tokens).error), Case::invalidNativeUpdate);
  EXPECT_EQ(updates.tryReceive(), std::nullopt);
  EXPECT_EQ(recogniser->failedWindowCount(), 0);
  EXPECT_FALSE(loggedLine("Decoder state not initialized"));
}

// The scripted window's last field makes its decode block, so cancel arrives while a window is in
// flight. That must end the stream as a cancellation, with no failure, no window error and no
// processed chunk.
TEST_F(SlidingWindowTokenStreamTest, CancellationDuringAWindowIsNoFailure) {
  const auto [recogniser, decoder] = scripted({{{}, std::nullopt, std::nullopt, 0, true}});
  auto tokens = recogniser->tokenUpdates();
  recogniser->startStreaming();
  stream(*recogniser, speech(13.0));
  // Waiting until the decoder blocks makes sure the cancel below lands during decoding, not before
  // the window starts.
  decoder->waitUntilBlocked();

  recogniser->cancel();

  EXPECT_TRUE(isCancellation(drain(tokens).error));
  EXPECT_EQ(recogniser->failedWindowCount(), 0);
  EXPECT_EQ(recogniser->lastWindowError(), std::nullopt);
  EXPECT_EQ(recogniser->processedChunks(), 0);
}

// The base cursor is at ordinal 3 with 10 tokens, 6 of them stable, window 100 to 300 and centre
// 150 to 250. A revision is accepted only if it follows 10 tokens and keeps at most 10 but at
// least the 6 stable ones. Its stable count may not fall or pass the new list, its window must
// start at 0 or later and contain the centre, and the centre may move neither back nor to an
// earlier end.
TEST(SlidingWindowTokenCursorTest, RefusesRevisionsThatDoNotContinueTheLastOne) {
  SlidingWindowTokenCursor base;
  base.ordinal = 3;
  base.count = 10;
  base.stable = 6;
  base.window = {100, 300};
  base.center = {150, 250};
  // Both tokens start at 1.0 and are accepted together, so equal start times count as in order.
  const auto token = [](double start) { return TokenTiming{"a", 1, start, start + 0.08, 0.5f}; };
  const struct {
    const char* name;
    int64_t previous, kept, stable;
    SampleRange window, center;
    bool terminal = false;
    int64_t ordinal = 3;
    // Unless a case says otherwise, it is a refusal on a non-terminal cursor at ordinal 3.
    bool accepted = false;
  } cases[] = {
      {"continues", 10, 8, 7, {200, 400}, {250, 350}, false, 3, true},
      {"keepsAll", 10, 10, 6, {200, 400}, {250, 350}, false, 3, true},
      {"sameCentre", 10, 10, 6, {100, 300}, {150, 250}, false, 3, true},
      {"previousDiffers", 9, 8, 7, {200, 400}, {250, 350}},
      {"keepsMoreThanThereWere", 10, 11, 7, {200, 400}, {250, 350}},
      {"takesBackStable", 10, 5, 6, {200, 400}, {250, 350}},
      {"stableShrinks", 10, 8, 5, {200, 400}, {250, 350}},
      {"stableBeyondList", 10, 8, 11, {200, 400}, {250, 350}},
      {"windowBeforeZero", 10, 8, 7, {-1, 400}, {250, 350}},
      {"centreBeforeWindow", 10, 8, 7, {260, 400}, {250, 350}},
      {"centreMovesBack", 10, 8, 7, {100, 400}, {140, 350}},
      {"centreEndsEarlier", 10, 8, 7, {200, 400}, {250, 240}},
      {"terminal", 10, 8, 7, {200, 400}, {250, 350}, true},
      {"largestOrdinal", 10, 8, 7, {200, 400}, {250, 350}, false, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlidingWindowTokenCursor cursor = base;
    cursor.isTerminal = c.terminal;
    cursor.ordinal = c.ordinal;
    // A refused revision must leave the cursor exactly as it was, so a copy is kept for
    // comparison.
    const SlidingWindowTokenCursor before = cursor;
    try {
      // Two tokens are appended after the kept ones, and the last argument marks the update
      // confirmed.
      const auto update = cursor.revise(c.previous, c.kept, c.stable, c.window, c.center, {token(1.0), token(1.0)}, true);
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(update.revision, (SlidingWindowTokenRevision{base.jobID, 4, c.previous, c.kept, c.stable, c.window,
                                                             c.center, false}));
      EXPECT_TRUE(update.isConfirmed);
      EXPECT_EQ(cursor.ordinal, 4);
      // For example, "continues" keeps 8 and appends 2, so the cursor ends at 10 tokens with
      // ordinal 3 + 1 = 4.
      EXPECT_EQ(cursor.count, c.kept + 2);
      EXPECT_EQ(cursor.stable, c.stable);
    } catch (const SlidingWindowTokenStreamError& error) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(error.errorCase(), Case::invalidLineage);
      EXPECT_EQ(cursor, before);
    }
  }
}

// finish turns a cursor at ordinal 2 with 7 tokens into terminal revision 3, which keeps all 7,
// makes all 7 stable and repeats the current window and centre. It is refused when the cursor is
// already terminal, its ordinal cannot grow, or its counts or ranges are inconsistent.
TEST(SlidingWindowTokenCursorTest, TheTerminalRevisionIsRefusedWhenItCannotFollow) {
  SlidingWindowTokenCursor cursor;
  cursor.ordinal = 2;
  cursor.count = 7;
  cursor.stable = 4;
  cursor.window = {0, 300};
  cursor.center = {10, 200};
  const auto terminal = cursor.finish();
  EXPECT_EQ(terminal.revision, (SlidingWindowTokenRevision{cursor.jobID, 3, 7, 7, 7, {0, 300}, {10, 200}, true}));
  EXPECT_TRUE(terminal.tokens.empty());
  EXPECT_EQ(cursor.stable, 7);
  EXPECT_TRUE(cursor.isTerminal);

  const struct {
    const char* name;
    void (*spoil)(SlidingWindowTokenCursor&);
  } refused[] = {
      {"alreadyTerminal", [](SlidingWindowTokenCursor& c) { c.isTerminal = true; }},
      {"largestOrdinal", [](SlidingWindowTokenCursor& c) { c.ordinal = std::numeric_limits<int64_t>::max(); }},
      {"stableBeyondCount", [](SlidingWindowTokenCursor& c) { c.stable = c.count + 1; }},
      {"windowBeforeZero", [](SlidingWindowTokenCursor& c) { c.window.lowerBound = -1; }},
      {"centreBeforeWindow", [](SlidingWindowTokenCursor& c) { c.center.lowerBound = c.window.lowerBound - 1; }},
      {"centreBeyondWindow", [](SlidingWindowTokenCursor& c) { c.center.upperBound = c.window.upperBound + 1; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Each spoilt cursor starts valid, with 3 tokens and centre 0 to 50 inside window 0 to 100,
    // and a single change makes it refuse to finish.
    SlidingWindowTokenCursor spoilt;
    spoilt.count = 3;
    spoilt.window = {0, 100};
    spoilt.center = {0, 50};
    c.spoil(spoilt);
    const auto before = spoilt;
    EXPECT_THROW(spoilt.finish(), SlidingWindowTokenStreamError);
    // A refused finish leaves every field as it was.
    EXPECT_EQ(spoilt, before);
  }
}

}  // namespace
}  // namespace tesselaudio
