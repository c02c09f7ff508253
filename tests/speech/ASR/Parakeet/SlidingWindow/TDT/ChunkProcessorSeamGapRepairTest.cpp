/*
 * Checks ChunkProcessor's seam-gap repair, which finds stretches of speech-like audio with no
 * decoded words, decodes them again and splices confident words back in. The helpers that measure
 * loudness, size and place probe windows, gather neighbouring words and cut splice candidates are
 * first checked as pure functions on hand-built audio and tokens. A fixture then runs the whole
 * repair with scripted recognisers, writing audio frame by frame and recording each probe the
 * repair dispatches through its observer. Decodes are counted through the preprocessor's
 * prediction counter, and recovered gaps through the info lines the repair logs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ANEMemoryUtils.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/speech/ASR/Parakeet/AsrManagerFixture.h"

namespace tesselaudio {
namespace {

using Tokens = std::vector<DecodedToken>;
using Placement = ChunkProcessor::SeamGapPlacement;
using Probe = ChunkProcessor::SeamGapProbe;
using Word = ChunkProcessor::NeighborWord;

// One frame is 1,280 samples; the expected seconds below count 0.08 s per frame, which means
// 16,000 samples per second, as the budget inputs such as 600 * 16000 also assume.
constexpr std::int64_t kFrame = 1280;
// 187 frames: a 240,000-sample window rounded down to whole frames (240,000 / 1,280 = 187.5).
constexpr std::int64_t kSpan = 239360;
// Pieces that begin with this mark act as word starts in these tests; pieces without it are
// continuations or marks.
const std::string kLine = "\u2581";

// A source over `samples` that throws on reads once armed.
class FailingSource : public AudioSampleSource {
 public:
  explicit FailingSource(std::vector<float> samples) : inner_(std::move(samples)) {}
  std::int64_t sampleCount() const override { return inner_.sampleCount(); }
  // Reads fail only while armed is set, so a test can let the processor compute its threshold
  // first and then make the repair's own reads throw.
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    if (armed) throw std::runtime_error("disk gone");
    inner_.copySamples(destination, offset, count);
  }
  // Public so a test can flip it between calls.
  bool armed = false;

 private:
  ArrayAudioSampleSource inner_;
};

// `frames` blocks of 1,280 samples, block k held at levels[k].
std::vector<float> levels(const std::vector<float>& perFrame, std::int64_t extraSamples = 0) {
  // Each level fills one whole frame, so that frame's RMS is the level's magnitude. The extra
  // samples are written at 1.0 after the last whole frame, giving a loud trailing partial frame.
  std::vector<float> samples;
  for (const float level : perFrame) samples.insert(samples.end(), kFrame, level);
  samples.insert(samples.end(), static_cast<std::size_t>(extraSamples), 1.0F);
  return samples;
}

// The expected values fit a threshold of 0.3 times the 75th percentile of non-zero whole-frame RMS
// values, kept between 0.0005 and 0.008, with 0.008 when no frame is non-zero. RaisedToTheFloor:
// 0.3 × 0.0002 = 0.00006, lifted to 0.0005. LoweredToTheCeiling: 0.3 × 0.5 = 0.15, cut to 0.008.
TEST(ChunkProcessorSeamGapRepairTest, AdaptiveSpeechRmsThreshold) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    float expected;
  };
  const Case cases[] = {
      {"Empty", {}, 0.008F},
      {"DigitalSilence", levels({0, 0, 0}), 0.008F},
      // Four non-zero frames: p75 at index 3; the zero frames are not counted.
      {"ZeroFramesIgnored", levels({0, 0.001F, 0, 0.002F, 0.003F, 0, 0.004F, 0.005F}), 0.3F * 0.004F},
      {"OneFrame", levels({0.004F}), 0.3F * 0.004F},
      {"RaisedToTheFloor", levels({0.0001F, 0.0002F}), 0.0005F},
      {"LoweredToTheCeiling", levels({0.5F, 0.5F}), 0.008F},
      // A loud final partial frame would make p75 0.5.
      {"PartialFrameIgnored", levels({0.001F, 0.002F}, 640), 0.3F * 0.002F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArrayAudioSampleSource source(c.samples);
    const ChunkProcessor processor(source);
    EXPECT_NEAR(processor.adaptiveSpeechRmsThreshold(), c.expected, 1e-8);
  }
  // A token stopped before the call makes the threshold throw CancellationError instead of
  // returning a value.
  const ArrayAudioSampleSource source(levels({0.1F}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(ChunkProcessor(source).adaptiveSpeechRmsThreshold(stop.get_token()), platform::CancellationError);
}

// The threshold given is 0.01, and frame 7 sits exactly at it without counting, so only frames
// above the threshold add their 0.08 s each.
TEST(ChunkProcessorSeamGapRepairTest, SpeechLikeSeconds) {
  // Frames 0 to 9: 0, then six loud, a frame at the threshold, a seventh loud, 0.
  const ArrayAudioSampleSource source(levels({0, 0.1F, 0.1F, 0.1F, 0.1F, 0.1F, 0.1F, 0.01F, 0.1F, 0}, 600));
  const ChunkProcessor processor(source);
  struct Case {
    const char* name;
    std::int64_t from, to;
    double expected;
  };
  // FromMidFrame: frames start at 640 and step by 1,280, and the nine that end by 12,800 each hold
  // a loud half, RMS about 0.07, so 9 × 0.08 = 0.72. PastTheEndReadsSilence: the frame from 12,800
  // holds the 600 samples at 1.0 with silence past the end, RMS about 0.68, so that one frame
  // counts as 0.08.
  const Case cases[] = {
      {"SixLoudFrames", 0, 8 * kFrame, 0.48},
      {"SevenLoudFrames", 0, 10 * kFrame, 0.56},
      {"FrameEndingAfterToNotCounted", kFrame, 9 * kFrame - 1, 0.48},
      // Each frame then straddles two blocks and holds a loud half.
      {"FromMidFrame", kFrame / 2, 10 * kFrame, 0.72},
      {"PartialFrameAtTheEndIgnored", 9 * kFrame, 10 * kFrame + 600, 0},
      {"PastTheEndReadsSilence", 10 * kFrame, 20 * kFrame, 0.08},
      {"Empty", 5 * kFrame, 5 * kFrame, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(processor.speechLikeSeconds(c.from, c.to, 0.01F), c.expected, 1e-12);
  }
}

// The budgets fit one probe per five seconds of audio with at least 32: 600 s gives 120 and 330 s
// gives 66, while 120 s gives 24, raised to 32.
TEST(ChunkProcessorSeamGapRepairTest, ProbeBudgetAndRepairSpan) {
  EXPECT_EQ(ChunkProcessor::seamGapProbeBudget(600 * 16000), 120);
  EXPECT_EQ(ChunkProcessor::seamGapProbeBudget(120 * 16000), 32);
  EXPECT_EQ(ChunkProcessor::seamGapProbeBudget(330 * 16000), 66);
  EXPECT_EQ(ChunkProcessor::seamGapProbeBudget(0), 32);

  // The second argument is a list of lengths in seconds; an empty list leaves the span at the
  // whole-frame length of the 240,000-sample window.
  EXPECT_EQ(ChunkProcessor::seamGapRepairSpan(240000, {}), kSpan);
  // 32,000 − 160 rounded down to a frame.
  EXPECT_EQ(ChunkProcessor::seamGapRepairSpan(240000, {2.0, 5.0}), 30720);
  // 20 s is 320,000 samples, more than the window holds, so the window span wins.
  EXPECT_EQ(ChunkProcessor::seamGapRepairSpan(240000, {20.0}), kSpan);
  // 0.001 s is 16 samples, below zero once 160 is taken off, so the span is raised to one frame.
  EXPECT_EQ(ChunkProcessor::seamGapRepairSpan(240000, {0.001}), kFrame);
  // A NaN length is passed over and the window span returned.
  EXPECT_EQ(ChunkProcessor::seamGapRepairSpan(240000, {std::numeric_limits<double>::quiet_NaN()}), kSpan);
}

// Each placement is a start sample, a length and a flag; in every case here the flag is set
// exactly when the placement ends at totalSamples. Gaps of 18 frames or more get three placements:
// a full span from the gap start, a full span centred on the gap's middle frame, and a short one
// reaching 10 frames past each side of the gap. Shorter gaps get only the short one. Placements
// that would leave the recording are moved back inside, rounded down to a frame and cut to the
// span.
TEST(ChunkProcessorSeamGapRepairTest, Placements) {
  struct Case {
    const char* name;
    std::int64_t startSample, endSample, gapFrames;
    bool leading;
    std::int64_t span, totalSamples;
    std::vector<Placement> expected;
  };
  const std::int64_t total = 2000 * kFrame;
  // EighteenFrames: the middle frame is 509 and half the span is 93.5 frames, so the centred
  // placement starts at 415.5 rounded down to 415; the short one runs from 490 to 528. NearTheEnd:
  // 1980 to 2010 passes the end, so it moves back to 1970 to 2000. RecordingShorterThanTheSpan:
  // the short placement is the gap's 5 frames and 500 samples plus 20 frames, 32,500 samples;
  // starting at frame 170 it would pass 238,500, so it moves back and rounds down to frame 160.
  const Case cases[] = {
      {"EighteenFrames", 500 * kFrame, 518 * kFrame, 18, false, kSpan, total,
       {{500 * kFrame, kSpan, false}, {(509 * kFrame - kSpan / 2) / kFrame * kFrame, kSpan, false},
        {490 * kFrame, 38 * kFrame, false}}},
      {"SeventeenFrames", 500 * kFrame, 517 * kFrame, 17, false, kSpan, total, {{490 * kFrame, 37 * kFrame, false}}},
      {"NearTheStart", 5 * kFrame, 12 * kFrame, 7, false, kSpan, total, {{0, 27 * kFrame, false}}},
      {"NearTheEnd", 1990 * kFrame, 2000 * kFrame, 10, false, kSpan, total,
       {{1970 * kFrame, 30 * kFrame, true}}},
      {"EndNotOnAFrame", 1990 * kFrame, total - 100, 10, false, kSpan, total - 100,
       {{1970 * kFrame, 30 * kFrame - 100, true}}},
      {"LongerThanTheSpan", 100 * kFrame, 400 * kFrame, 300, false, 30720, total,
       {{100 * kFrame, 30720, false}, {238 * kFrame, 30720, false}, {90 * kFrame, 30720, false}}},
      {"LeadingGap", 0, 60 * kFrame, 60, true, kSpan, total, {{0, 60 * kFrame, false}}},
      {"LeadingGapLongerThanTheSpan", 0, 600 * kFrame, 600, true, 30720, total, {{0, 30720, false}}},
      {"LeadingGapToTheEnd", 0, 100 * kFrame, 100, true, kSpan, 100 * kFrame, {{0, 100 * kFrame, true}}},
      // Two windows of a v2 model: the span is longer than the recording, which is read whole.
      {"RecordingShorterThanTheSpan", 180 * kFrame, 185 * kFrame + 500, 20, false, kSpan, 238500,
       {{0, 238500, true}, {0, 238500, true}, {160 * kFrame, 32500, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placements =
        ChunkProcessor::seamGapPlacements(c.startSample, c.endSample, c.gapFrames, c.leading, c.span, c.totalSamples);
    EXPECT_EQ(placements, c.expected);
    // Every placement must start inside the recording on a frame boundary, end by totalSamples and
    // be no longer than the span.
    for (const Placement& p : placements) {
      EXPECT_GE(p.start, 0);
      EXPECT_LE(p.start + p.length, c.totalSamples);
      EXPECT_EQ(p.start % kFrame, 0);
      EXPECT_LE(p.length, c.span);
    }
  }
}

// A hand-made vocabulary: words, continuations and marks.
struct HandVocabulary {
  // Ids 1, 2, 6 and 8 carry the word-start mark; 3 and 7 are continuations, and 4 and 5 are marks.
  ChunkProcessor::Vocabulary pieces = {{1, kLine + "Hello"}, {2, kLine + "world"}, {3, "ing"}, {4, "."},
                                       {5, ","},             {6, kLine + "go"},    {7, "lo"},  {8, kLine + "hello"},
                                       {9, ""}};
  // Built once from the pieces; cases that pass std::nullopt instead see how the code behaves with
  // no word-start set.
  std::optional<ChunkProcessor::TokenIdSet> safe = ChunkProcessor::spliceSafeTokenIds(pieces);
};

// Every token gets the same confidence and a duration of 1, so only id and frame differ.
Tokens hand(const std::vector<std::pair<std::int64_t, std::int64_t>>& idsAndFrames, float confidence = 0.9F) {
  Tokens tokens;
  for (const auto& [id, frame] : idsAndFrames) tokens.push_back({id, frame, confidence, 1});
  return tokens;
}

// neighborWord returns the whole word next to index in the step direction: its text lower-cased,
// with the word-start mark and any marks left out, and the frame of its word start.
// WholeWordFromAContinuation: the "lo" at index 2 walks back to "▁Hello" at frame 10 and joins
// both "lo" pieces, giving "hellololo".
TEST(ChunkProcessorSeamGapRepairTest, NeighborWord) {
  const HandVocabulary v;
  // ▁Hello lo lo . , ▁world ing ▁go
  const Tokens tokens = hand({{1, 10}, {7, 11}, {7, 12}, {4, 13}, {5, 14}, {2, 20}, {3, 21}, {6, 30}});
  struct Case {
    const char* name;
    std::int64_t index;
    int step;
    bool withSet;
    Word expected;
  };
  const Case cases[] = {
      {"WholeWordFromAContinuation", 2, -1, true, {"hellololo", 10}},
      {"MarksSkippedBackwards", 4, -1, true, {"hellololo", 10}},
      {"MarksSkippedForwards", 3, +1, true, {"worlding", 20}},
      {"WordStartTakesItsContinuations", 5, +1, true, {"worlding", 20}},
      {"LastWord", 7, +1, true, {"go", 30}},
      {"WithoutASetTheTokenAlone", 2, -1, false, {"lo", 12}},
      {"WithoutASetMarksStillSkipped", 4, -1, false, {"lo", 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& safe = c.withSet ? v.safe : std::nullopt;
    EXPECT_EQ(ChunkProcessor::neighborWord(tokens, c.index, c.step, safe, v.pieces), c.expected);
  }
  // Marks at the very end stay where they are; position 0 starts a word without a test.
  const Tokens marks = hand({{3, 5}, {4, 6}, {5, 7}});
  EXPECT_EQ(ChunkProcessor::neighborWord(marks, 1, +1, v.safe, v.pieces), (Word{"ing", 5}));
  // An empty set: no token starts a word, so the whole list is one word.
  EXPECT_EQ(ChunkProcessor::neighborWord(tokens, 7, +1, ChunkProcessor::TokenIdSet{}, v.pieces),
            (Word{"hellololoworldinggo", 10}));
}

// spliceCandidate keeps the words of a probe's tokens that lie in the gap, trimmed against the
// lead and tail words. The cases fit these limits. A word starts strictly inside the gap, or on
// its first frame when there is no lead word. Its continuations may reach the last gap frame, but
// a word with a token past it is dropped whole. A first word within 2 frames of the lead, or
// within 6 with the same text, is dropped. So is a last word within 2 frames of the tail, or
// within 5 with the same text.
TEST(ChunkProcessorSeamGapRepairTest, SpliceCandidate) {
  const HandVocabulary v;
  struct Case {
    const char* name;
    Tokens window;
    std::optional<Word> lead;
    Word tail;
    std::optional<ChunkProcessor::TokenIdSet> safe;
    Tokens expected;
  };
  // The gap is frames [100, 130): tokens strictly between 100 and 129 are taken.
  const Word farLead{"hello", 90};
  const Word farTail{"go", 130};
  const auto set = v.safe;
  // The set with the empty piece as a word start, whose comparable word is empty.
  ChunkProcessor::TokenIdSet withEmpty = *v.safe;
  withEmpty.insert(9);
  // FirstWordSixFramesAwayWithTheSameTextDropped: "▁hello" at 105 lowers to the lead's text
  // "hello" and lies 6 frames after 99, so it goes; at 106 it is 7 frames away and stays.
  // RepeatedLeadWordsAllDropped: "▁hello" at 101 and "▁Hello" at 104 both compare as "hello", so
  // the dropping goes on past the first word.
  const Case cases[] = {
      {"StrictlyInsideTheGap", hand({{6, 99}, {6, 100}, {2, 110}, {3, 111}, {6, 129}, {6, 130}}), farLead, farTail, set,
       hand({{2, 110}, {3, 111}})},
      {"FromTheGapStartWithoutALeadWord", hand({{6, 100}, {2, 110}}), std::nullopt, farTail, set,
       hand({{6, 100}, {2, 110}})},
      {"ContinuationTakenToTheGapEnd", hand({{2, 120}, {3, 128}, {3, 129}, {6, 131}}), farLead, farTail, set,
       hand({{2, 120}, {3, 128}, {3, 129}})},
      {"WordRunningPastTheGapDropped", hand({{6, 110}, {2, 120}, {3, 128}, {3, 130}, {6, 131}}), farLead, farTail, set,
       hand({{6, 110}})},
      {"MarkBeforeAContinuationExtends", hand({{2, 127}, {3, 128}, {4, 129}, {3, 129}, {6, 131}}), farLead, farTail, set,
       hand({{2, 127}, {3, 128}, {4, 129}, {3, 129}})},
      {"MarkBeforeAWordStartEnds", hand({{2, 127}, {3, 128}, {4, 129}, {6, 131}}), farLead, farTail, set,
       hand({{2, 127}, {3, 128}})},
      {"HeadTrimmedToAWordStart", hand({{3, 105}, {4, 106}, {2, 110}, {3, 111}}), farLead, farTail, set,
       hand({{2, 110}, {3, 111}})},
      {"FirstWordNearTheLeadDroppedWhateverItsText", hand({{2, 101}, {6, 110}}), Word{"hello", 99}, farTail, set,
       hand({{6, 110}})},
      {"FirstWordThreeFramesAwayWithOtherTextKept", hand({{2, 102}, {6, 110}}), Word{"hello", 99}, farTail, set,
       hand({{2, 102}, {6, 110}})},
      {"FirstWordSixFramesAwayWithTheSameTextDropped", hand({{8, 105}, {6, 110}}), Word{"hello", 99}, farTail, set,
       hand({{6, 110}})},
      {"FirstWordSevenFramesAwayWithTheSameTextKept", hand({{8, 106}, {6, 110}}), Word{"hello", 99}, farTail, set,
       hand({{8, 106}, {6, 110}})},
      {"RepeatedLeadWordsAllDropped", hand({{8, 101}, {1, 104}, {6, 110}}), Word{"hello", 99}, farTail, set,
       hand({{6, 110}})},
      {"EmptyLeadTextOnlyWithinTwoFrames", hand({{9, 104}, {6, 110}}), Word{"", 99}, farTail, withEmpty,
       hand({{9, 104}, {6, 110}})},
      {"EmptyLeadTextWithinTwoFrames", hand({{9, 101}, {6, 110}}), Word{"", 99}, farTail, withEmpty, hand({{6, 110}})},
      {"LastWordNearTheTailDropped", hand({{2, 110}, {2, 128}}), farLead, Word{"go", 130}, set, hand({{2, 110}})},
      {"LastWordFiveFramesAwayWithTheSameTextDropped", hand({{2, 110}, {6, 125}}), farLead, Word{"go", 130}, set,
       hand({{2, 110}})},
      {"LastWordWithOtherTextKept", hand({{2, 110}, {1, 125}}), farLead, Word{"go", 130}, set,
       hand({{2, 110}, {1, 125}})},
      {"TrailingMarksCutToOne", hand({{2, 110}, {4, 111}, {5, 112}, {4, 113}}), farLead, farTail, set,
       hand({{2, 110}, {4, 111}})},
      {"WithoutASetEveryTokenIsAWord", hand({{3, 101}, {3, 110}, {4, 111}}), Word{"hello", 99}, farTail, std::nullopt,
       hand({{3, 110}, {4, 111}})},
      {"EmptySetNoWordStarts", hand({{2, 110}, {3, 111}}), farLead, farTail, ChunkProcessor::TokenIdSet{}, {}},
      {"NothingInTheGap", hand({{2, 50}, {2, 140}}), farLead, farTail, set, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is split into the four parallel lists spliceCandidate takes; the gap is frames
    // 100 to 130 in every case.
    std::vector<std::int64_t> ids, frames, durations;
    std::vector<float> confidences;
    for (const DecodedToken& t : c.window) {
      ids.push_back(t.token);
      frames.push_back(t.timestamp);
      confidences.push_back(t.confidence);
      durations.push_back(t.duration);
    }
    EXPECT_EQ(ChunkProcessor::spliceCandidate(ids, frames, confidences, durations, 100, 130, c.lead, c.tail, c.safe,
                                              v.pieces),
              c.expected);
  }
}

TEST(ChunkProcessorSeamGapRepairTest, SpliceCandidateOfMismatchedLists) {
  const HandVocabulary v;
  const Word tail{"go", 130};
  // Durations of another count become zeros.
  EXPECT_EQ(ChunkProcessor::spliceCandidate({2, 3}, {110, 111}, {0.9F, 0.8F}, {4}, 100, 130, std::nullopt, tail, v.safe,
                                            v.pieces),
            (Tokens{{2, 110, 0.9F, 0}, {3, 111, 0.8F, 0}}));
  // Ids, frames and confidences must have equal counts or the candidate is empty; only durations
  // may differ in count.
  EXPECT_TRUE(ChunkProcessor::spliceCandidate({2, 3}, {110}, {0.9F, 0.8F}, {}, 100, 130, std::nullopt, tail, v.safe,
                                              v.pieces)
                  .empty());
  EXPECT_TRUE(ChunkProcessor::spliceCandidate({2, 3}, {110, 111}, {0.9F}, {}, 100, 130, std::nullopt, tail, v.safe,
                                              v.pieces)
                  .empty());
  // An empty vocabulary: ids of the set are word starts, marks are not cut.
  const ChunkProcessor::TokenIdSet safe{2, 4};
  // The 3 at 105 is not in the set and comes before the first word start, the 2 at 110, so the
  // head is trimmed to start there.
  EXPECT_EQ(ChunkProcessor::spliceCandidate({3, 2, 4, 4}, {105, 110, 111, 112}, {1, 1, 1, 1}, {}, 100, 130,
                                            std::nullopt, tail, safe, {}),
            (Tokens{{2, 110, 1, 0}, {4, 111, 1, 0}, {4, 112, 1, 0}}));
}

// The cases fit a test of the upper median, the confidence at index n / 2 once sorted, against
// 0.7, with an empty list never confident. UpperMedianBelow: sorted 0.1, 0.69, 0.69, 0.99, index 2
// is 0.69, so false. UpperMedianAt: index 2 is 0.7, so true.
TEST(ChunkProcessorSeamGapRepairTest, IsConfidentSplice) {
  struct Case {
    const char* name;
    std::vector<float> confidences;
    bool expected;
  };
  const Case cases[] = {
      {"Empty", {}, false},
      {"UpperMedianBelow", {0.99F, 0.69F, 0.1F, 0.69F}, false},
      {"UpperMedianAt", {0.1F, 0.7F, 0.99F, 0.2F}, true},
      {"OneToken", {0.7F}, true},
      {"OddCount", {0.9F, 0.69F, 0.95F}, true},
      {"OddCountBelow", {0.9F, 0.69F, 0.1F}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tokens tokens;
    for (const float confidence : c.confidences) tokens.push_back({2, 10, confidence, 1});
    EXPECT_EQ(ChunkProcessor::isConfidentSplice(tokens), c.expected);
  }
}

// The world of the repair tests: stand-in recognisers speaking the pieces below, audio written
// frame by frame, and the probes the repair hands out.
class ChunkProcessorSeamGapRepairPoolTest : public AsrManagerFixture {
 protected:
  // The second value is the piece's decoded confidence: "▁maybe" at 0.5, "▁um" at 0.69 and "▁uh"
  // at 0.7 sit below, just below and at the 0.7 a splice needs. Pieces given no value come back at
  // 0.9, as the expected tokens below show.
  ChunkProcessorSeamGapRepairPoolTest()
      : speech_(testsupport::parakeetSpeech(AsrModelVersion(AsrModelVersion::v3).blankId(),
                                            {{kLine + "Hello"},
                                             {kLine + "world"},
                                             {kLine + "go"},
                                             {"ing"},
                                             {"lo"},
                                             {"."},
                                             {kLine + "now"},
                                             {kLine + "maybe", 0.5F},
                                             {kLine + "um", 0.69F},
                                             {kLine + "uh", 0.7F}})) {}

  // A recogniser of `version` over the stand-ins, with the deaf-edges encoder when asked.
  std::shared_ptr<AsrManager> recogniser(AsrModelVersion version = AsrModelVersion::v3, bool deafEdges = false) {
    // Class 0, used for every silent frame in speak, is mapped to the version's blank id so
    // silence decodes to nothing.
    testsupport::ParakeetWindowScript window = script(version);
    window.tokenIds = speech_.tokenIds;
    window.tokenIds[0] = static_cast<std::int32_t>(version.blankId());
    window.probabilities = speech_.probabilities;
    window.deafEdges = deafEdges;
    // Loading replaces models_, vocabulary_ and safe_, so decodes() and the word-start set always
    // follow the last recogniser built; a test calls this before speak.
    models_ = load(version, window, false, speech_.pieces);
    auto caller = manager(*models_);
    vocabulary_ = caller->vocabulary();
    safe_ = ChunkProcessor::spliceSafeTokenIds(vocabulary_);
    return caller;
  }

  // `totalFrames` frames of silence with `pieces` spoken at their frames.
  void speak(std::int64_t totalFrames, const std::map<std::int64_t, std::string>& pieces) {
    std::vector<int> classes(static_cast<std::size_t>(totalFrames), 0);
    for (const auto& [frame, piece] : pieces) classes[static_cast<std::size_t>(frame)] = speech_.classOf(piece);
    // A fresh source and processor on each call, so the threshold is recomputed and the armed flag
    // starts cleared.
    source_ = std::make_unique<FailingSource>(testsupport::parakeetSpokenBlocks(classes));
    processor_ = std::make_unique<ChunkProcessor>(*source_);
  }

  // `piece` at every frame of [from, to).
  static void fill(std::map<std::int64_t, std::string>& pieces, std::int64_t from, std::int64_t to,
                   const std::string& piece) {
    for (std::int64_t frame = from; frame < to; ++frame) pieces[frame] = piece;
  }

  Tokens tokens(const std::vector<std::pair<std::int64_t, std::string>>& framesAndPieces) const {
    Tokens list;
    for (const auto& [frame, piece] : framesAndPieces) list.push_back({speech_.idOf(piece), frame, 0.9F, 1});
    return list;
  }

  Tokens repair(const Tokens& merged, const ChunkProcessor::WorkerPool& pool, std::stop_token stop = {},
                std::int64_t decoderLayers = 2) {
    return repairWith(merged, pool, safe_, stop, decoderLayers);
  }

  Tokens repairWith(const Tokens& merged, const ChunkProcessor::WorkerPool& pool,
                    const std::optional<ChunkProcessor::TokenIdSet>& safe, std::stop_token stop = {},
                    std::int64_t decoderLayers = 2) {
    // The copy keeps the test's other callbacks, while its dispatched callback records every probe
    // in probes_ and still forwards to the test's own.
    ChunkProcessor::SeamGapRepairObserver watch = observer;
    watch.dispatched = [&](std::int64_t index, std::int64_t worker, const Probe& probe) {
      probes_.push_back(probe);
      if (observer.dispatched) observer.dispatched(index, worker, probe);
    };
    // Computing the threshold reads the source, so it must happen before the source is armed.
    const float threshold = processor_->adaptiveSpeechRmsThreshold();
    return processor_->repairSeamGaps(merged, pool, decoderLayers, kWindow, {}, minGapSeconds, threshold, safe,
                                      vocabulary_, std::nullopt, std::move(stop), watch);
  }

  std::vector<std::int64_t> probedGapStarts() const {
    std::vector<std::int64_t> starts;
    for (const Probe& probe : probes_) starts.push_back(probe.gapStartFrame);
    return starts;
  }

  // The repair logs one info line for each gap it recovers words in.
  std::vector<std::string> infoLines() const { return loggedBy("ChunkProcessor", platform::SystemLog::Level::info); }

  // Each placement decode runs the preprocessor once, so the difference between two readings
  // counts decodes.
  std::uint64_t decodes() const { return models_->preprocessor->predictionCount(); }

  testsupport::ParakeetSpeech speech_;
  std::optional<AsrModels> models_;
  ChunkProcessor::Vocabulary vocabulary_;
  std::optional<ChunkProcessor::TokenIdSet> safe_;
  std::unique_ptr<FailingSource> source_;
  std::unique_ptr<ChunkProcessor> processor_;
  ChunkProcessor::SeamGapRepairObserver observer;
  // Minimum gap length in seconds passed to the repair; WhichGapsAreProbed changes it per case.
  double minGapSeconds = 0.5;
  std::vector<Probe> probes_;
};

// Each case speaks "▁Hello" at 100, "▁maybe" over the gap and the next piece right after it. At
// 0.5 confidence no splice is taken, so the tokens come back unchanged and only probing and decode
// counts differ. Gaps of 18 frames or more cost three decodes, shorter ones one. Each pair of
// cases sits on either side of a limit: the speech a gap needs with a set, the 18 frames it needs
// without one, and the larger minimum gap.
TEST_F(ChunkProcessorSeamGapRepairPoolTest, WhichGapsAreProbed) {
  const auto caller = recogniser();
  struct Case {
    const char* name;
    std::int64_t gapFrames;
    std::string next;
    bool withSet;
    bool probed;
    double minGapSeconds = 0.5;
  };
  const Case cases[] = {
      {"SixFramesWithASetHoldTooLittleSpeech", 6, kLine + "now", true, false},
      {"SevenFramesWithASet", 7, kLine + "now", true, true},
      {"SeventeenFramesWithoutASet", 17, kLine + "now", false, false},
      {"EighteenFramesWithoutASet", 18, kLine + "now", false, true},
      {"NextTokenAMark", 20, ".", true, false},
      {"NextTokenAContinuation", 20, "ing", true, false},
      {"WithoutASetAContinuationStartsAWord", 20, "ing", false, true},
      {"ElevenFramesBelowALargerMinimum", 11, kLine + "now", true, false, 1.0},
      {"TwelveFramesAtALargerMinimum", 12, kLine + "now", true, true, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::int64_t, std::string> spoken{{100, kLine + "Hello"}, {101 + c.gapFrames, c.next}};
    fill(spoken, 101, 101 + c.gapFrames, kLine + "maybe");
    speak(400, spoken);
    // probes_ is kept across repairs by the fixture, so each case clears it.
    probes_.clear();
    minGapSeconds = c.minGapSeconds;
    const Tokens merged = tokens({{100, kLine + "Hello"}, {101 + c.gapFrames, c.next}});
    const auto before = decodes();
    EXPECT_EQ(repairWith(merged, ChunkProcessor::WorkerPool(*caller), c.withSet ? safe_ : std::nullopt), merged);
    EXPECT_EQ(probedGapStarts(), c.probed ? std::vector<std::int64_t>{101} : std::vector<std::int64_t>{});
    EXPECT_EQ(decodes() - before, c.probed ? (c.gapFrames >= 18 ? 3u : 1u) : 0u);
  }
  // An empty set makes no token a word start.
  std::map<std::int64_t, std::string> spoken{{100, kLine + "Hello"}, {140, kLine + "now"}};
  fill(spoken, 101, 140, kLine + "maybe");
  speak(400, spoken);
  probes_.clear();
  repairWith(tokens({{100, kLine + "Hello"}, {140, kLine + "now"}}), ChunkProcessor::WorkerPool(*caller),
             ChunkProcessor::TokenIdSet{});
  EXPECT_TRUE(probes_.empty());
}

// The gap runs from 101 to 130 with "▁maybe" over 6 or 7 frames from 110; six frames of speech get
// no probe and seven do.
TEST_F(ChunkProcessorSeamGapRepairPoolTest, GapNeedsSevenLoudFrames) {
  const auto caller = recogniser();
  for (const std::int64_t loud : {6, 7}) {
    SCOPED_TRACE(loud);
    std::map<std::int64_t, std::string> spoken{{100, kLine + "Hello"}, {130, kLine + "now"}};
    fill(spoken, 110, 110 + loud, kLine + "maybe");
    speak(400, spoken);
    probes_.clear();
    repair(tokens({{100, kLine + "Hello"}, {130, kLine + "now"}}), ChunkProcessor::WorkerPool(*caller));
    EXPECT_EQ(probes_.size(), loud == 7 ? 1u : 0u);
  }
}

// A gap before the first token, frames 0 to 60, is probed for v3 only. Its probe has no lead word
// and a single placement over the gap alone, as a leading gap gets.
TEST_F(ChunkProcessorSeamGapRepairPoolTest, GapBeforeTheFirstTokenOnlyForTheV3Family) {
  for (const AsrModelVersion version : {AsrModelVersion::v3, AsrModelVersion::v2}) {
    SCOPED_TRACE(version == AsrModelVersion::v3 ? "v3" : "v2");
    const auto caller = recogniser(version);
    std::map<std::int64_t, std::string> spoken{{60, kLine + "now"}};
    fill(spoken, 20, 60, kLine + "maybe");
    speak(400, spoken);
    probes_.clear();
    repair(tokens({{60, kLine + "now"}}), ChunkProcessor::WorkerPool(*caller));
    if (version == AsrModelVersion::v2) {
      EXPECT_TRUE(probes_.empty());
      continue;
    }
    ASSERT_EQ(probes_.size(), 1u);
    const Probe& probe = probes_[0];
    EXPECT_EQ(probe.gapStartFrame, 0);
    EXPECT_EQ(probe.gapEndFrame, 60);
    EXPECT_FALSE(probe.leadWord);
    EXPECT_EQ(probe.tailWord, (Word{"now", 60}));
    EXPECT_EQ(probe.placements, (std::vector<Placement>{{0, 60 * kFrame, false}}));
  }
}

// 41 "▁Hello" words are separated by 40 gaps, and 1,500 frames is 120 s of audio, whose budget is
// 32, so only 32 gaps are probed. Sixteen probes of each gap length are expected: 10-frame gaps
// take one placement and 25-frame gaps take three, and each placement is one decode.
TEST_F(ChunkProcessorSeamGapRepairPoolTest, BudgetBoundsTheDecodes) {
  const auto caller = recogniser();
  // Two minutes with 40 gaps of alternately 10 and 25 frames, each full of unconfident speech.
  std::map<std::int64_t, std::string> spoken;
  std::vector<std::pair<std::int64_t, std::string>> words;
  std::int64_t frame = 10;
  for (int gap = 0; gap <= 40; ++gap) {
    spoken[frame] = kLine + "Hello";
    words.push_back({frame, kLine + "Hello"});
    const std::int64_t length = gap % 2 == 0 ? 10 : 25;
    // The 41st word gets no gap after it.
    if (gap < 40) fill(spoken, frame + 1, frame + 1 + length, kLine + "maybe");
    frame += 1 + length;
  }
  speak(1500, spoken);
  const auto pool = processor_->makeWorkerPool(*caller, 4);
  const auto before = decodes();
  const Tokens merged = tokens(words);
  EXPECT_EQ(repair(merged, *pool), merged);

  ASSERT_EQ(probes_.size(), 32u);
  std::uint64_t placements = 0;
  for (const Probe& probe : probes_) placements += probe.placements.size();
  EXPECT_EQ(placements, 16u * 1 + 16u * 3);
  EXPECT_EQ(decodes() - before, placements);
}

// The gap from 101 to 130 is 29 frames, so it has three placements. At 0.69 each one is decoded
// and rejected. At 0.7 the first passes, the rest are never decoded, and its seven tokens land
// between the two words at their own frames.
TEST_F(ChunkProcessorSeamGapRepairPoolTest, ConfidenceDecidesWhichPlacementCounts) {
  const auto caller = recogniser();
  for (const std::string& piece : {kLine + "um", kLine + "uh"}) {
    SCOPED_TRACE(piece);
    std::map<std::int64_t, std::string> spoken{{100, kLine + "Hello"}, {130, kLine + "now"}};
    fill(spoken, 110, 117, piece);
    speak(400, spoken);
    const auto before = decodes();
    const Tokens repaired = repair(tokens({{100, kLine + "Hello"}, {130, kLine + "now"}}),
                                   ChunkProcessor::WorkerPool(*caller));
    if (piece == kLine + "um") {
      // 0.69: every placement is tried and nothing is taken.
      EXPECT_EQ(decodes() - before, 3u);
      EXPECT_EQ(repaired.size(), 2u);
      continue;
    }
    EXPECT_EQ(decodes() - before, 1u);
    ASSERT_EQ(repaired.size(), 9u);
    for (std::int64_t k = 0; k < 7; ++k) {
      // Index 0 holds "▁Hello", so the spliced tokens start at index 1.
      EXPECT_EQ(repaired[static_cast<std::size_t>(k + 1)], (DecodedToken{speech_.idOf(piece), 110 + k, 0.7F, 1}));
    }
  }
}

// Each of the three gaps holds a word at base + 10 and six "ing" from base + 11 to base + 16,
// seven tokens. The log times are frames at 0.08 s: 101 is 8.08 s and 130 is 10.40 s, the span
// between "▁Hello" and "▁now".
TEST_F(ChunkProcessorSeamGapRepairPoolTest, SplicesInProbeOrderWhateverOrderProbesFinish) {
  const auto caller = recogniser();
  std::map<std::int64_t, std::string> spoken;
  std::vector<std::pair<std::int64_t, std::string>> words;
  const std::string inGap[] = {kLine + "world", kLine + "go", kLine + "world"};
  for (std::int64_t g = 0; g < 3; ++g) {
    const std::int64_t base = 100 + 100 * g;
    words.push_back({base, kLine + "Hello"});
    words.push_back({base + 30, kLine + "now"});
    spoken[base] = kLine + "Hello";
    spoken[base + 30] = kLine + "now";
    spoken[base + 10] = inGap[g];
    fill(spoken, base + 11, base + 17, "ing");
  }
  speak(500, spoken);

  // Probe 0 decodes only once probe 2 has been handed out, that is after probe 1 finished.
  std::mutex mutex;
  std::condition_variable changed;
  bool secondOut = false;
  bool released = false;
  // Marks the moment probe 2 is handed out and wakes the waiting worker.
  observer.dispatched = [&](std::int64_t index, std::int64_t, const Probe&) {
    std::scoped_lock lock(mutex);
    if (index == 2) secondOut = true;
    changed.notify_all();
  };
  // Other probes start at once; only the worker on probe 0 waits under the lock until secondOut is
  // set.
  observer.started = [&](std::int64_t index) {
    if (index != 0) return;
    std::unique_lock lock(mutex);
    // The limit only guards the test against hanging if the repair goes wrong.
    released = changed.wait_for(lock, std::chrono::seconds(60), [&] { return secondOut; });
  };
  const auto pool = processor_->makeWorkerPool(*caller, 2);
  const Tokens repaired = repair(tokens(words), *pool);
  // released is true only if the wait ended on its predicate and not on the 60-second limit.
  EXPECT_TRUE(released);

  EXPECT_EQ(infoLines(), (std::vector<std::string>{
                             "Seam-gap repair: recovered 7 tokens in 8.08s\u201310.40s gap",
                             "Seam-gap repair: recovered 7 tokens in 16.08s\u201318.40s gap",
                             "Seam-gap repair: recovered 7 tokens in 24.08s\u201326.40s gap",
                         }));
  Tokens expected;
  for (std::int64_t g = 0; g < 3; ++g) {
    const std::int64_t base = 100 + 100 * g;
    expected.push_back({speech_.idOf(kLine + "Hello"), base, 0.9F, 1});
    expected.push_back({speech_.idOf(inGap[g]), base + 10, 0.9F, 1});
    for (std::int64_t k = 11; k < 17; ++k) expected.push_back({speech_.idOf("ing"), base + k, 0.9F, 1});
    expected.push_back({speech_.idOf(kLine + "now"), base + 30, 0.9F, 1});
  }
  EXPECT_EQ(repaired, expected);
}

TEST_F(ChunkProcessorSeamGapRepairPoolTest, AtMostThreePassesAndNoGapStartTwice) {
  // A long placement hears neither its first nor its last 18 frames, so each pass recovers the
  // words of 152 frames of a 600-frame gap: the gap's head is left to a start already probed, its
  // rest to a gap that starts after the recovered words.
  const auto caller = recogniser(AsrModelVersion::v3, true);
  std::map<std::int64_t, std::string> spoken{{49, kLine + "Hello"}, {650, kLine + "now"}};
  // A word every 5 frames: "▁go" followed by two "ing", three tokens each.
  for (std::int64_t frame = 50; frame < 650; frame += 5) {
    spoken[frame] = kLine + "go";
    fill(spoken, frame + 1, frame + 3, "ing");
  }
  speak(700, spoken);
  const Tokens repaired = repair(tokens({{49, kLine + "Hello"}, {650, kLine + "now"}}),
                                 ChunkProcessor::WorkerPool(*caller));

  // Starts 218 and 388 follow the last recovered tokens, at 217 and 387. The times 4.00 s, 17.44 s
  // and 31.04 s are frames 50, 218 and 388, and 52.00 s is frame 650. Each pass recovers 30 words
  // of three tokens, 90 in all, and after the third pass frames 560 to 650 stay empty.
  EXPECT_EQ(probedGapStarts(), (std::vector<std::int64_t>{50, 218, 388}));
  EXPECT_EQ(infoLines(), (std::vector<std::string>{
                             "Seam-gap repair: recovered 90 tokens in 4.00s\u201352.00s gap",
                             "Seam-gap repair: recovered 90 tokens in 17.44s\u201352.00s gap",
                             "Seam-gap repair: recovered 90 tokens in 31.04s\u201352.00s gap",
                         }));
  std::vector<std::int64_t> frames;
  for (const DecodedToken& token : repaired) frames.push_back(token.timestamp);
  std::vector<std::int64_t> expected{49};
  // 70 is the first word start at or after 50 + 18 = 68; later passes likewise begin 18 frames
  // after their gap start, rounded up to a word.
  for (const std::int64_t from : {70, 240, 410}) {
    for (std::int64_t word = from; word < from + 150; word += 5) {
      for (std::int64_t frame = word; frame < word + 3; ++frame) expected.push_back(frame);
    }
  }
  expected.push_back(650);
  EXPECT_EQ(frames, expected);
}

// Each failure leaves repairSeamGaps as its own exception type instead of being swallowed.
TEST_F(ChunkProcessorSeamGapRepairPoolTest, FailuresEndTheRepair) {
  const auto caller = recogniser();
  // A manager with no models, so its decodes fail with notInitialized.
  const auto bare = manager(std::nullopt);
  std::map<std::int64_t, std::string> spoken{{100, kLine + "Hello"}, {130, kLine + "now"}};
  fill(spoken, 110, 117, kLine + "go");
  const Tokens merged = tokens({{100, kLine + "Hello"}, {130, kLine + "now"}});
  speak(400, spoken);
  const auto pool = processor_->makeWorkerPool(*caller, 2);

  // A decode error: a worker without models.
  try {
    repair(merged, ChunkProcessor::WorkerPool(*bare));
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
  }
  // A decoder state that cannot be made.
  EXPECT_THROW(repair(merged, *pool, {}, std::numeric_limits<std::int64_t>::max() / 4),
               ANEMemoryUtils::ANEMemoryError);
  // The source failing once the threshold is known.
  const float threshold = processor_->adaptiveSpeechRmsThreshold();
  source_->armed = true;
  // Called directly with the default stop token and observer, so only the source's failure can end
  // it.
  EXPECT_THROW(processor_->repairSeamGaps(merged, *pool, 2, kWindow, {}, 0.5, threshold, safe_, vocabulary_,
                                          std::nullopt),
               std::runtime_error);
  source_->armed = false;
  // A stop while the probe is handed out, and one before anything starts.
  std::stop_source stop;
  // The stop is requested from the dispatch callback, so cancellation is seen after the first
  // probe is handed out.
  observer.dispatched = [&](std::int64_t, std::int64_t, const Probe&) { stop.request_stop(); };
  EXPECT_THROW(repair(merged, *pool, stop.get_token()), platform::CancellationError);
  probes_.clear();
  // The token is still stopped, so this repair throws before dispatching anything.
  EXPECT_THROW(repair(merged, *pool, stop.get_token()), platform::CancellationError);
  EXPECT_TRUE(probes_.empty());
  // None of the failing repairs logs a recovery.
  EXPECT_TRUE(infoLines().empty());
}

// Two windows of a plan without mel context meet at frames 162 to 186; the deaf-edges stand-in
// hears neither window's edge, so frames 170 to 179 are lost at the seam.
class ChunkProcessorSeamGapRepairEndToEndTest : public ChunkProcessorSeamGapRepairPoolTest {
 protected:
  // Silence, then words "▁go ing ing ing ing" from frame 25 to 320, with "▁Hello lo lo lo lo"
  // from 166, "▁world" and eight "ing" from 171 and "▁now ing ing ing ing" from 180.
  void speakAcrossTheSeam() {
    std::map<std::int64_t, std::string> spoken;
    // The later writes replace this pattern from 166 to 180; frames 181 to 184 keep their "ing"
    // from it and become the four continuations of "▁now".
    for (std::int64_t frame = 25; frame < 320; ++frame) spoken[frame] = (frame - 25) % 5 == 0 ? kLine + "go" : "ing";
    spoken[166] = kLine + "Hello";
    fill(spoken, 167, 171, "lo");
    spoken[171] = kLine + "world";
    fill(spoken, 172, 180, "ing");
    spoken[180] = kLine + "now";
    speak(349, spoken);
  }

  // The windows decoded on `pool`, merged in order as the long-audio path merges them.
  Tokens mergedWindows(const ChunkProcessor::WorkerPool& pool) {
    // The plan uses the v2 layout without mel context and must give exactly two windows.
    const auto layout = processor_->chunkLayout(false, AsrModelVersion::v2);
    const auto plan =
        processor_->planWindows(processor_->regularChunkStarts(layout.strideSamples), layout, std::nullopt, false);
    EXPECT_EQ(plan.windows.size(), 2u);
    const auto lists = processor_->decodePlannedWindows(plan, pool, 2, std::nullopt, {}, {});
    const auto variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary_);
    Tokens merged = lists[0];
    // Lists are merged pairwise in window order, each merge given the frame ranges of the two
    // windows meeting at that seam, and seam duplicates are collapsed after the last merge.
    for (std::size_t i = 1; i < lists.size(); ++i) {
      merged = processor_->mergeChunks(std::move(merged), lists[i], safe_, variants,
                                       ChunkProcessor::SeamWindows{plan.frames[i - 1], plan.frames[i]});
    }
    return processor_->collapseSeamWordDuplicates(std::move(merged), vocabulary_);
  }

  std::vector<std::int64_t> framesOf(const Tokens& tokens, const std::string& piece) const {
    std::vector<std::int64_t> frames;
    for (const DecodedToken& token : tokens) {
      if (token.token == speech_.idOf(piece)) frames.push_back(token.timestamp);
    }
    return frames;
  }
};

// With deaf edges, "▁world" is missing from the merge. The single probe spans 13.60 s to 14.40 s,
// frames 170 to 180, and brings back "▁world" with its eight "ing", nine tokens in all. The lead
// word joins "▁Hello" with four "lo".
TEST_F(ChunkProcessorSeamGapRepairEndToEndTest, WordLostAtASeamComesBack) {
  const auto caller = recogniser(AsrModelVersion::v3, true);
  speakAcrossTheSeam();
  const auto pool = processor_->makeWorkerPool(*caller, 4);
  const Tokens merged = mergedWindows(*pool);
  EXPECT_TRUE(framesOf(merged, kLine + "world").empty());

  const Tokens repaired = repair(merged, *pool);
  EXPECT_EQ(framesOf(repaired, kLine + "world"), std::vector<std::int64_t>{171});
  EXPECT_EQ(infoLines(), std::vector<std::string>{"Seam-gap repair: recovered 9 tokens in 13.60s\u201314.40s gap"});
  ASSERT_EQ(probes_.size(), 1u);
  EXPECT_EQ(probes_[0].leadWord, (Word{"hellolololo", 166}));
  EXPECT_EQ(probes_[0].tailWord, (Word{"nowinginginging", 180}));
  // Everything heard before stays; the word comes in at its time.
  for (std::size_t i = 1; i < repaired.size(); ++i) EXPECT_LE(repaired[i - 1].timestamp, repaired[i].timestamp);
  EXPECT_EQ(repaired.size(), merged.size() + 9);
}

// The normal encoder hears the seam, so "▁world" survives the merge, no gap is probed and no
// decode runs.
TEST_F(ChunkProcessorSeamGapRepairEndToEndTest, AudioWithoutGapsComesBackUnchanged) {
  const auto caller = recogniser();
  speakAcrossTheSeam();
  const auto pool = processor_->makeWorkerPool(*caller, 4);
  const Tokens merged = mergedWindows(*pool);
  EXPECT_EQ(framesOf(merged, kLine + "world"), std::vector<std::int64_t>{171});
  const auto before = decodes();
  EXPECT_EQ(repair(merged, *pool), merged);
  EXPECT_EQ(decodes(), before);
  EXPECT_TRUE(probes_.empty());
}

}  // namespace
}  // namespace tesselaudio
