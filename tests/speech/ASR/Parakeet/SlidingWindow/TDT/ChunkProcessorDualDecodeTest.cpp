#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/DualDecodeArbitration.h"
#include "speech/Shared/ANEMemoryError.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/TDT/LongAudioFixture.h"

namespace tesselaudio {
namespace {

using Plan = DualDecodeArbitration::Plan;
using Totals = DualDecodeArbitration::ProbeTotals;
using Decisions = std::vector<ChunkProcessor::ChunkStartDecision>;

// Confidence reported for a plan with no tokens in the empty decision.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The totals read {A count, B count, C count, A sum, B sum, C sum, A tokens C matched}, as the
// probe line test shows. By these cases C is checked before B, and A is the fallback. C passes at
// C/A 23/20 and fails at 22/20, passes with 3 of 4 A tokens matched and fails with 5 of 8, and
// needs a mean confidence within cConfidenceTolerance of A's on either side. B needs B/A from
// 12/20 to 18/20 inclusive, and a mean strictly above A's mean plus bConfidenceMargin.
TEST(DualDecodeArbitrationTest, DecisionRules) {
  // Means over 4 A tokens and 8 B or C tokens are exact, so the boundaries land exactly.
  const float confA = 0.5F;
  // Turns a wanted mean into the sum the totals hold.
  const auto sumOf = [](float mean, std::int64_t count) { return mean * static_cast<float>(count); };
  struct Case {
    const char* name;
    Totals totals;
    Plan plan;
  };
  const float atTolerance = confA + DualDecodeArbitration::cConfidenceTolerance;
  const float belowTolerance = confA - DualDecodeArbitration::cConfidenceTolerance;
  // "CConfidenceBeyondTolerance" moves the C mean one float past the upper bound, and that alone
  // tips the decision to A.
  const Case cases[] = {
      {"NoATokens", {0, 3, 9, 0, 2.9F, 9, 0}, Plan::a},
      {"CRatioExactlyAtMinimum", {20, 20, 23, 10, 10, 11.5F, 20}, Plan::c},
      {"CRatioJustBelow", {20, 20, 22, 10, 10, 11, 20}, Plan::a},
      {"CAgreementExactlyAtMinimum", {4, 4, 8, 2, 2, 4, 3}, Plan::c},
      {"CAgreementBelow", {8, 8, 16, 4, 4, 8, 5}, Plan::a},
      {"CConfidenceAtUpperTolerance", {4, 4, 8, sumOf(confA, 4), 2, sumOf(atTolerance, 8), 4}, Plan::c},
      {"CConfidenceAtLowerTolerance", {4, 4, 8, sumOf(confA, 4), 2, sumOf(belowTolerance, 8), 4}, Plan::c},
      {"CConfidenceBeyondTolerance",
       {4, 4, 8, sumOf(confA, 4), 2, sumOf(std::nextafter(atTolerance, 1.0F), 8), 4},
       Plan::a},
      {"BRatioBelowMinimum", {20, 11, 20, 10, 11 * 0.9F, 10, 20}, Plan::a},
      {"BRatioExactlyAtMinimum", {20, 12, 20, 10, 12 * 0.9F, 10, 20}, Plan::b},
      {"BRatioExactlyAtMaximum", {20, 18, 20, 10, 18 * 0.9F, 10, 20}, Plan::b},
      {"BRatioAboveMaximum", {20, 19, 20, 10, 19 * 0.9F, 10, 20}, Plan::a},
      {"BConfidenceOnlyAtMargin", {5, 4, 5, 2.5F, sumOf(confA + DualDecodeArbitration::bConfidenceMargin, 4), 2.5F, 5},
       Plan::a},
      {"BConfidenceAboveMargin", {5, 4, 5, 2.5F, sumOf(0.502F, 4), 2.5F, 5}, Plan::b},
      {"CBeforeB", {20, 12, 23, 10, 12 * 0.9F, 11.5F, 20}, Plan::c},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DualDecodeArbitration::decide(c.totals).plan, c.plan);
  }
  // With zero counts everywhere, the expected Decision reports the confidences as -inf and every
  // ratio as 1.
  const auto none = DualDecodeArbitration::decide({});
  EXPECT_EQ(none, (DualDecodeArbitration::Decision{-kInf, -kInf, -kInf, 1, 1, 1, Plan::a}));
}

TEST(DualDecodeArbitrationTest, CConfirmsATokensWithinTheTolerance) {
  const ArrayAudioSampleSource none(std::vector<float>{});
  ChunkProcessor processor(none);
  // A 1.0 s overlap gives 6, which matches the overlap's 12.5 frames of 80 ms halved and rounded
  // down; a NaN overlap gives 0.
  EXPECT_EQ(processor.dualDecodeToleranceFrames(), 12);
  processor.overlapSeconds = 1.0;
  EXPECT_EQ(processor.dualDecodeToleranceFrames(), 6);
  processor.overlapSeconds = std::nan("");
  EXPECT_EQ(processor.dualDecodeToleranceFrames(), 0);

  // A has two windows: ids 5 and 6 at frame 100 in the first, and id 5 at frame 200 in the second.
  // Tokens read {id, frame, confidence, duration}.
  const std::vector<std::vector<DecodedToken>> a = {{{5, 100, 0.9F, 1}, {6, 100, 0.9F, 1}}, {{5, 200, 0.9F, 1}}};
  struct Case {
    const char* name;
    std::vector<std::vector<DecodedToken>> c;
    std::int64_t matched;
  };
  // A C token matches an A token of the same id in the same window within 12 frames either way,
  // inclusive: 112 and 88 match, 113 and 87 do not. Each A token counts at most once, so two C
  // tokens of id 5 near frame 100 give one match there, for 3 in all.
  const Case cases[] = {
      {"TwelveFramesApart", {{{5, 112, 0.5F, 1}, {6, 88, 0.5F, 1}}, {}}, 2},
      {"ThirteenFramesApart", {{{5, 113, 0.5F, 1}, {6, 87, 0.5F, 1}}, {}}, 0},
      {"OtherIdOrOtherWindow", {{{7, 100, 0.5F, 1}}, {{6, 100, 0.5F, 1}}}, 0},
      {"OneCTokenConfirmsEachATokenOnce", {{{5, 100, 0.5F, 1}, {5, 101, 0.5F, 1}, {6, 100, 0.5F, 1}}, {{5, 200, 0.5F, 1}}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DualDecodeArbitration::matchedTokens(a, c.c, 12), c.matched);
  }
}

TEST(DualDecodeArbitrationTest, ProbeLine) {
  EXPECT_EQ(DualDecodeArbitration::probeLine({}, DualDecodeArbitration::decide({})),
            "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
            "C-agree=1.0 -> A");
  // The line divides sums by counts: 3.6/4 = 0.9, 2.25/3 = 0.75, 6/8 = 0.75. The ratios are B/A =
  // 3/4, C/A = 8/4 and C-agree = 3 matched of 4 A tokens. B's mean of 0.75 lies below A's 0.9, and
  // the decision is A.
  const Totals totals{4, 3, 8, 3.6F, 2.25F, 6, 3};
  EXPECT_EQ(DualDecodeArbitration::probeLine(totals, DualDecodeArbitration::decide(totals)),
            "[dual-decode probe] A=(n=4, conf=0.9) B=(n=3, conf=0.75) C=(n=8, conf=0.75) B/A=0.75 C/A=2.0 "
            "C-agree=0.75 -> A");
}

TEST(DualDecodeArbitrationTest, WindowGeometry) {
  struct Case {
    const char* name;
    std::int64_t totalSamples;
    std::int64_t start;
    std::int64_t warmup;
    std::int64_t speechEnd;
    ChunkProcessor::DualDecodeWindow expected;
  };
  // Decode start is start minus warm-up (207360 - 8960 = 198400, frame 155), and a full window
  // runs 239360 samples (187 frames) to 437760. Near the end the window is pulled back to stay
  // full. In "TailEndingInSilence" the speech end 490000 rounds up to frame 383 (490240);
  // subtracting 239360 gives 250880 at frame 196, so the warm-up grows to 163840. A start at or
  // after the speech end keeps its own start, and its end frame can fall below it (312 against
  // 324).
  const Case cases[] = {
      {"WarmupInside", 1000000, 207360, 8960, 1000000,
       {207360, 8960, 198400, 437760, false, true, 155, 162, 0, {155, 342}}},
      {"TailToTheEnd", 500000, 414720, 0, 600000,
       {414720, 153600, 261120, 500000, true, true, 204, 324, 0, {204, 390}}},
      {"TailEndingInSilence", 500000, 414720, 0, 490000,
       {414720, 163840, 250880, 490240, false, true, 196, 324, 0, {196, 383}}},
      {"FirstWindow", 500000, 0, 0, 500000, {0, 0, 0, 239360, false, true, 0, std::nullopt, std::nullopt, {0, 187}}},
      {"StartAfterTheSpeech", 500000, 414720, 0, 400000,
       {414720, 0, 414720, 400000, true, false, 324, std::nullopt, std::nullopt, {324, 312}}},
      {"StartAtTheEnd", 500000, 500000, 0, 500000,
       {500000, 0, 500000, 500000, true, false, 390, std::nullopt, std::nullopt, {390, 390}}},
  };
  const ArrayAudioSampleSource none(std::vector<float>{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh processor per case with totalSamples set, since the geometry depends on the input
    // length.
    ChunkProcessor processor(none);
    processor.totalSamples = c.totalSamples;
    EXPECT_EQ(processor.dualDecodeWindow(c.start, c.warmup, c.speechEnd), c.expected);
  }
}

// Dual decode on the stand-in window models.
class ChunkProcessorDualDecodeTest : public LongAudioFixture {
 protected:
  // A recogniser with arbitration switched on; the mel chunk context is left to the model unless
  // overridden.
  std::shared_ptr<AsrManager> arbitrating(AsrModelVersion version = AsrModelVersion::v3,
                                          std::optional<bool> melOverride = std::nullopt) {
    ASRConfig config;
    config.dualDecodeArbitration = true;
    config.melChunkContextOverride = melOverride;
    return recogniser(version, config);
  }

  // Debug lines accumulate across a test, so callers compare counts taken before and after a run.
  std::vector<std::string> probeLines() const {
    std::vector<std::string> lines;
    for (const auto& line : processorDebugLines()) {
      if (line.starts_with("[dual-decode probe]")) lines.push_back(line);
    }
    return lines;
  }

  // Runs the arbitration over `plans`, recording progress and window reports as events.
  ASRResult arbitrate(const AsrManager& manager, const AudioSampleSource& source,
                      const ChunkProcessor::DualDecodePlans& plans, std::stop_token stop = {}) {
    // A fresh processor over the source for each run. Progress values become "p" events, formatted
    // by std::to_string with six decimals.
    ChunkProcessor processor(source);
    const ChunkProcessor::WorkerPool pool(manager);
    return processor.arbitrateDualDecode(
        plans, source.sampleCount(), manager, pool, 2, 240000, std::chrono::steady_clock::now(),
        [this](double p) { events_.push_back("p" + std::to_string(p)); }, std::nullopt, std::move(stop));
  }

  // Window reports and progress share events_ so that their relative order can be checked.
  void recordWindows(AsrManager& manager) {
    manager.setWindowHandler([this](const AsrManager::WindowProgress& w) {
      windows_.push_back(w);
      events_.push_back("w" + std::to_string(w.index));
    });
  }

  // Turns sample offsets into start decisions with both flags false, so no window uses a warm-up
  // prefix.
  static Decisions starts(const std::vector<std::int64_t>& samples) {
    Decisions decisions;
    for (const std::int64_t start : samples) decisions.push_back({start, false, false});
    return decisions;
  }

  // Progress and window events in arrival order; tests that loop clear it per case.
  std::vector<std::string> events_;
};

TEST_F(ChunkProcessorDualDecodeTest, RunsOnlyForV3FamilyWithoutMelContext) {
  struct Case {
    const char* name;
    AsrModelVersion version;
    std::optional<bool> melOverride;
    bool arbitrates;
  };
  const Case cases[] = {
      {"V3", AsrModelVersion::v3, std::nullopt, true},
      {"Thistle3", AsrModelVersion::thistle3, std::nullopt, true},
      {"V2", AsrModelVersion::v2, std::nullopt, false},
      {"V3WithMelContext", AsrModelVersion::v3, true, false},
      {"V2WithoutMelContext", AsrModelVersion::v2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Probe lines from earlier cases remain, so only the lines this case adds are counted. The v3
    // family without mel context adds one, the others none, and the text is the same either way.
    const std::size_t before = probeLines().size();
    const auto manager = arbitrating(c.version, c.melOverride);
    const ArrayAudioSampleSource source(
        spoken(500000, {{30, "\u2581Hello"}, {170, "\u2581world"}, {330, "\u2581now"}}, 385));
    const ASRResult result = process(*manager, source);
    EXPECT_EQ(result.text, "Hello world now");
    EXPECT_EQ(probeLines().size() - before, c.arbitrates ? 1u : 0u);
  }
}

TEST_F(ChunkProcessorDualDecodeTest, OneWindowIsNotProbed) {
  const auto manager = arbitrating();
  const ArrayAudioSampleSource source(spoken(200000, {{30, "\u2581Hello"}, {90, "\u2581world"}}, 150));
  std::vector<double> progress;
  const ASRResult result = process(*manager, source, [&](double p) { progress.push_back(p); });
  // A single window still logs a probe line with all counts zero and plan A, yet decodes once and
  // reports progress 1.0 alone.
  EXPECT_EQ(probeLines(), std::vector<std::string>{"[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) "
                                                   "C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 C-agree=1.0 -> A"});
  EXPECT_EQ(result.text, "Hello world");
  EXPECT_EQ(startFrames(result), (std::vector<std::int64_t>{30, 90}));
  EXPECT_EQ(decodes(), 1u);
  EXPECT_EQ(progress, std::vector<double>{1.0});
  ASSERT_EQ(windows_.size(), 1u);
  EXPECT_EQ(windows_[0].windowCount, 1);
  EXPECT_EQ(windows_[0].text, "Hello world");
}

TEST_F(ChunkProcessorDualDecodeTest, EmptyPlanDecodesNothing) {
  const auto manager = arbitrating();
  const ArrayAudioSampleSource source(spoken(300000, {{30, "\u2581Hello"}}));
  // Empty plans decode nothing but still give a result: empty text, the 0.1 confidence of an empty
  // result and a present, empty timing list. No probe line, progress or window event is produced.
  const ASRResult result = arbitrate(*manager, source, {});
  EXPECT_EQ(result.text, "");
  EXPECT_FLOAT_EQ(result.confidence, 0.1F);
  ASSERT_TRUE(result.tokenTimings.has_value());
  EXPECT_TRUE(result.tokenTimings->empty());
  EXPECT_EQ(decodes(), 0u);
  EXPECT_TRUE(probeLines().empty());
  EXPECT_TRUE(events_.empty());
}

// Five regular windows: probe windows 1 to 3, then window 4 with the plan chosen. A window of B or
// C that starts where A's does (without warm-up) reuses A's tokens.
TEST_F(ChunkProcessorDualDecodeTest, CoincidingWindowsAreDecodedOnce) {
  // Regular starts 207360 samples (162 frames) apart.
  const std::vector<std::int64_t> grid = {0, 207360, 414720, 622080, 829440};
  struct Case {
    const char* name;
    Decisions b;
    Decisions c;
    std::uint64_t decodes;
  };
  Decisions warmB = starts(grid);
  warmB[2].useWarmupPrefix = true;
  Decisions shiftedC = starts(grid);
  shiftedC[1].start = 200000;
  shiftedC[3].start = 600000;
  // The decode count grows only with windows that differ from A's. A warm-up prefix on B's third
  // window adds one, two shifted C starts add two, and shorter B and C plans that coincide with A
  // add none.
  const Case cases[] = {
      {"AllTheSame", starts(grid), starts(grid), 5},
      {"BWithWarmup", warmB, starts(grid), 6},
      {"CShiftedTwice", starts(grid), shiftedC, 7},
      {"BAndCShorter", starts({0, 207360}), starts({0}), 5},
  };
  std::map<std::int64_t, std::string> words;
  // 19 words, one every 40 frames from 20 to 740, alternating "go" and "now".
  for (std::int64_t frame = 20; frame < 780; frame += 40) words[frame] = frame % 80 == 20 ? "\u2581go" : "\u2581now";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    const auto manager = arbitrating();
    recordWindows(*manager);
    const ArrayAudioSampleSource source(spoken(1000000, words, 770));
    const ASRResult result = arbitrate(*manager, source, {starts(grid), c.b, c.c});
    EXPECT_EQ(decodes(), c.decodes);
    // Words are counted as spaces plus one, so a word doubled or dropped at a seam changes the
    // count.
    EXPECT_EQ(std::count(result.text.begin(), result.text.end(), ' ') + 1, static_cast<long>(words.size()));
  }
  // Progress divides by plan A's five windows; the reports of 0 to 3 follow the choice.
  EXPECT_EQ(events_, (std::vector<std::string>{"p0.200000", "p0.800000", "w0", "w1", "w2", "w3", "p1.000000", "w4"}));
}

// C sees words before A's second window that A's plan leaves to its first; it wins, and its plan
// of two windows leaves the last two probe windows to A's lists and A's ranges.
TEST_F(ChunkProcessorDualDecodeTest, ShortPlanCTakesTheRestFromA) {
  const auto manager = arbitrating();
  recordWindows(*manager);
  std::map<std::int64_t, std::string> words;
  // Five "go" words at frames 130 to 150 and five "now" at 200 to 280 lie around C's second start,
  // 153600 samples (frame 120), and before A's second start at frame 162.
  for (std::int64_t frame = 130; frame <= 150; frame += 5) words[frame] = "\u2581go";
  for (std::int64_t frame = 200; frame <= 280; frame += 20) words[frame] = "\u2581now";
  words[400] = "\u2581Hello";
  words[550] = "\u2581world";
  const ArrayAudioSampleSource source(spoken(800000, words, 600));
  const Decisions planA = starts({0, 207360, 414720, 622080});
  // B repeats A's plan, so only C can differ.
  const ChunkProcessor::DualDecodePlans plans{planA, planA, starts({0, 153600})};
  const ASRResult result = arbitrate(*manager, source, plans);

  EXPECT_EQ(result.text, "go go go go go now now now now now Hello world");
  ASSERT_EQ(probeLines().size(), 1u);
  EXPECT_TRUE(probeLines()[0].ends_with("-> C")) << probeLines()[0];
  // Progress counts A's four windows: 0.25 after the first, then 1.0. The four window reports
  // follow the choice.
  EXPECT_EQ(events_, (std::vector<std::string>{"p0.250000", "p1.000000", "w0", "w1", "w2", "w3"}));
  const ChunkProcessor processor(source);
  ASSERT_EQ(windows_.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(windows_[i].windowCount, 4);
    // The first two reports come from C's starts and the last two from A's, each carrying A's
    // window count of 4. Their seconds are the frames from dualDecodeWindow times 0.08.
    const std::int64_t start = i < 2 ? plans.c[i].start : planA[i].start;
    const auto frames = processor.dualDecodeWindow(start, 0, source.sampleCount()).frames;
    EXPECT_NEAR(windows_[i].startSeconds, static_cast<double>(frames.decodeStart) * 0.08, 1e-9);
    EXPECT_NEAR(windows_[i].endSeconds, static_cast<double>(frames.end) * 0.08, 1e-9);
  }
  EXPECT_EQ(windows_[1].text, "go go go go go now now now now now");
  EXPECT_EQ(windows_[3].text, "world");
}

TEST_F(ChunkProcessorDualDecodeTest, StopBeforeALaterWindow) {
  const auto manager = arbitrating();
  const ArrayAudioSampleSource source(spoken(1000000, {{30, "\u2581Hello"}}, 700));
  std::stop_source stop;
  ChunkProcessor processor(source);
  const ChunkProcessor::WorkerPool pool(*manager);
  const auto grid = starts({0, 207360, 414720, 622080, 829440});
  std::vector<double> progress;
  EXPECT_THROW(processor.arbitrateDualDecode({grid, grid, grid}, 1000000, *manager, pool, 2, 240000,
                                             std::chrono::steady_clock::now(),
                                             [&](double p) {
                                               progress.push_back(p);
                                               // The second progress report requests the stop, so
                                               // the run throws CancellationError before a later
                                               // window, after four decodes.
                                               if (progress.size() == 2) stop.request_stop();
                                             },
                                             std::nullopt, stop.get_token()),
               platform::CancellationError);
  EXPECT_EQ(decodes(), 4u);
}

// A decoder state that cannot be had fails the run with its error; the process and the recogniser
// go on.
TEST_F(ChunkProcessorDualDecodeTest, StateThatCannotBeMadeFailsTheRun) {
  const auto manager = arbitrating();
  const ArrayAudioSampleSource source(spoken(500000, {{30, "\u2581Hello"}}, 100));
  ChunkProcessor processor(source);
  const ChunkProcessor::WorkerPool pool(*manager);
  const auto grid = starts({0, 207360, 414720});
  // With max/4 where the other runs pass 2, getting a decoder state fails with ANEMemoryError
  // before any decode. The same manager then still transcribes "Hello" through process.
  EXPECT_THROW(processor.arbitrateDualDecode({grid, grid, grid}, 500000, *manager, pool,
                                             std::numeric_limits<std::int64_t>::max() / 4, 240000,
                                             std::chrono::steady_clock::now(), {}, std::nullopt),
               ANEMemoryUtils::ANEMemoryError);
  EXPECT_EQ(decodes(), 0u);
  EXPECT_EQ(process(*manager, source).text, "Hello");
}

}  // namespace
}  // namespace tesselaudio
