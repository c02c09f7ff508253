#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/TDT/LongAudioFixture.h"

namespace tesselaudio {
namespace {

using Decisions = std::vector<ChunkProcessor::ChunkStartDecision>;

// ChunkProcessor::process over in-memory sources, decoding on the stand-in window models.
class ChunkProcessorProcessTest : public LongAudioFixture {
 protected:
  // 500,000 samples: words on both sides of the first two seams and a breath that ends the speech.
  std::vector<float> sentence() const {
    // Frames 170 and 171 place "go" and the continuation "ing" side by side so they render as
    // "going", and "." at 330 follows "now" without a space.
    return spoken(500000, {{30, "\u2581Hello"}, {100, "\u2581world"}, {170, "\u2581go"}, {171, "ing"},
                           {250, "\u2581now"}, {330, "."}}, 385);
  }
};

// The repair's speech threshold over an input long enough to be measured in parts (its p75 at index
// 3,075 is the first loud frame, which only the values of every part together put there); a stop
// or a failing read in any part still leaves with that error.
TEST(ChunkProcessorRepairThresholdTest, LongInputMeasuredInParts) {
  // 4100 frames of 1280 samples, quiet at 0.002 up to frame 3075 and ten times louder after. The
  // expected 0.3 × 0.02 = 0.006 comes only from a percentile taken over all 4100 frames together.
  constexpr std::size_t kFrames = 4100;
  std::vector<float> samples(kFrames * 1280, 0.002F);
  std::fill(samples.begin() + 3075 * 1280, samples.end(), 0.02F);
  const ArrayAudioSampleSource source(samples);
  EXPECT_NEAR(ChunkProcessor(source).adaptiveSpeechRmsThreshold(), 0.3F * 0.02F, 1e-8);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(ChunkProcessor(source).adaptiveSpeechRmsThreshold(stop.get_token()), platform::CancellationError);
  FailingSampleSource failing(source);
  // Reads fail past frame 2000, well inside the input, so the runtime_error comes from a later
  // part of the measurement.
  failing.failReadsPast(2000 * 1280);
  EXPECT_THROW(ChunkProcessor(failing).adaptiveSpeechRmsThreshold(), std::runtime_error);
}

TEST_F(ChunkProcessorProcessTest, EnforceMonotonicTimestamps) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> frames;
    std::vector<std::int64_t> expected;
  };
  // Each timestamp is raised to the largest one before it, so 9, 3, 1, 12 become 9, 9, 9, 12;
  // equal neighbours are kept.
  const Case cases[] = {
      {"Empty", {}, {}},
      {"One", {7}, {7}},
      {"OneStepBack", {10, 12, 11, 15}, {10, 12, 12, 15}},
      {"RaisedValueCarries", {9, 3, 1, 12}, {9, 9, 9, 12}},
      {"AlreadyOrdered", {1, 1, 4}, {1, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DecodedToken> tokens;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      // Distinct ids, confidences and durations per token show that only the timestamp is changed.
      tokens.push_back({static_cast<std::int64_t>(100 + i), c.frames[i], 0.5F + 0.1F * static_cast<float>(i),
                        static_cast<std::int64_t>(i)});
    }
    const auto result = ChunkProcessor::enforceMonotonicTimestamps(tokens);
    ASSERT_EQ(result.size(), tokens.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].timestamp, c.expected[i]);
      EXPECT_EQ(result[i].token, tokens[i].token);
      EXPECT_EQ(result[i].confidence, tokens[i].confidence);
      EXPECT_EQ(result[i].duration, tokens[i].duration);
    }
  }
}

TEST_F(ChunkProcessorProcessTest, NothingToPlanGivesTheEmptyResult) {
  const auto manager = recogniser(AsrModelVersion::v3);
  const ArrayAudioSampleSource empty(std::vector<float>{});
  const ArrayAudioSampleSource some(spoken(300000, {{20, "\u2581Hello"}}));
  struct Case {
    const char* name;
    const AudioSampleSource* source;
    std::int64_t totalSamples;
  };
  const Case cases[] = {{"NoSamples", &empty, 0}, {"NegativeCount", &some, -5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.clear();
    std::vector<double> progress;
    // The last callback sets totalSamples after the processor is built, so a source with samples
    // can still be planned as -5; the duration is then -5 / 16000 s.
    const ASRResult result = process(*manager, *c.source, [&](double p) { progress.push_back(p); }, {},
                                     [&](ChunkProcessor& p) { p.totalSamples = c.totalSamples; });
    EXPECT_EQ(result.text, "");
    EXPECT_FLOAT_EQ(result.confidence, 0.1F);
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.totalSamples) / 16000.0);
    ASSERT_TRUE(result.tokenTimings.has_value());
    EXPECT_TRUE(result.tokenTimings->empty());
    EXPECT_TRUE(windows_.empty());
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(decodes(), 0u);
  }
}

// The same speech through every kind of plan: starts in pauses with the speech end (v3), regular
// starts with mel context (v2, whose windows must still give the frames the words were spoken in)
// and regular starts with the speech end (tdtJa).
TEST_F(ChunkProcessorProcessTest, WordsAcrossSeamsComeOutOnceOnTheirFrames) {
  for (const AsrModelVersion version : {AsrModelVersion::v3, AsrModelVersion::v2, AsrModelVersion::tdtJa}) {
    SCOPED_TRACE(static_cast<int>(static_cast<AsrModelVersion::Case>(version)));
    windows_.clear();
    const auto manager = recogniser(version);
    const ArrayAudioSampleSource source(sentence());
    std::vector<double> progress;
    const ASRResult result = process(*manager, source, [&](double p) { progress.push_back(p); });

    EXPECT_EQ(result.text, "Hello world going now.");
    // Start frames are the frames the pieces were placed on, "ing" at 171 included, so no word is
    // lost or repeated at a seam.
    EXPECT_EQ(startFrames(result), (std::vector<std::int64_t>{30, 100, 170, 171, 250, 330}));
    EXPECT_FLOAT_EQ(result.confidence, 0.9F);
    // 500000 samples at 16 kHz is 31.25 s.
    EXPECT_DOUBLE_EQ(result.duration, 500000.0 / 16000.0);
    EXPECT_FALSE(result.performanceMetrics.has_value());
    EXPECT_FALSE(result.ctcDetectedTerms.has_value());
    EXPECT_FALSE(result.ctcAppliedTerms.has_value());
    EXPECT_FALSE(result.ctcReplacements.has_value());

    const auto windows = windowsInOrder();
    ASSERT_GE(windows.size(), 3u);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      EXPECT_EQ(windows[i].index, static_cast<std::int64_t>(i));
      EXPECT_EQ(windows[i].windowCount, static_cast<std::int64_t>(windows.size()));
    }
    EXPECT_EQ(windows.front().text, "Hello world going");
    // Progress after every window but one that reaches the end of the input, never the end of the work.
    ASSERT_GE(progress.size(), windows.size() - 1);
    ASSERT_LE(progress.size(), windows.size());
    for (std::size_t i = 0; i < progress.size(); ++i) {
      EXPECT_GT(progress[i], 0.0);
      EXPECT_LT(progress[i], 1.0);
      if (i > 0) {
        EXPECT_GT(progress[i], progress[i - 1]);
      }
    }
  }
}

// Which starts and which speech end the plan takes, read back from the window reports.
TEST_F(ChunkProcessorProcessTest, StartDecisionsAndSpeechEnd) {
  struct Case {
    const char* name;
    AsrModelVersion version;
    std::optional<bool> melOverride;
    bool ladder;
    std::int64_t warmupFrames;
    bool silenceAligned;
    bool speechEnd;
  };
  const Case cases[] = {
      {"V3", AsrModelVersion::v3, std::nullopt, false, 0, true, true},
      {"V3WithLadder", AsrModelVersion::v3, std::nullopt, true, 0, true, true},
      {"V3WithWarmup", AsrModelVersion::v3, std::nullopt, false, 7, true, true},
      {"V3WithMelContext", AsrModelVersion::v3, true, false, 7, false, true},
      {"Redux", AsrModelVersion::redux, std::nullopt, false, 0, true, true},
      {"V2", AsrModelVersion::v2, std::nullopt, false, 7, false, false},
      {"V2WithoutMelContext", AsrModelVersion::v2, false, false, 0, false, false},
      {"TdtJa", AsrModelVersion::tdtJa, std::nullopt, false, 0, false, true},
  };
  // Talk in every other block with two long pauses off the regular grid, then 3 s of silence.
  std::map<std::int64_t, std::string> words;
  // Words fall on even frames below 420, except 120 to 138 and 260 to 288, leaving pauses of 20
  // and 30 frames (1.6 s and 2.4 s).
  for (std::int64_t frame = 0; frame < 420; frame += 2) {
    if ((frame >= 120 && frame < 140) || (frame >= 260 && frame < 290)) continue;
    words[frame] = frame % 4 == 0 ? "\u2581go" : "\u2581now";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.clear();
    ASRConfig config;
    config.melChunkContextOverride = c.melOverride;
    // With repair off, the window reports are exactly the planned windows, with nothing decoded
    // again.
    config.seamGapRepair = false;
    const auto manager = recogniser(c.version, config, c.ladder);
    const ArrayAudioSampleSource source(spoken(600000, words));
    // The warm-up prefix is set the same way on both processors so the rebuilt plan matches the
    // run's.
    process(*manager, source, {}, {}, [&](ChunkProcessor& p) { p.noMelWarmupPrefixFrames = c.warmupFrames; });

    ChunkProcessor expected(source);
    expected.noMelWarmupPrefixFrames = c.warmupFrames;
    const bool mel = manager->melChunkContext();
    const auto layout = expected.chunkLayout(mel, c.version);
    // silenceAligned picks pause-aligned starts, told whether a warm-up prefix exists, or else a
    // regular grid at the layout's stride. speechEnd decides whether planWindows gets the speech
    // end.
    const Decisions decisions =
        c.silenceAligned ? expected.silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples,
                                                               layout.warmupPrefixSamples > 0, c.ladder)
                         : expected.regularChunkStarts(layout.strideSamples);
    const auto end = c.speechEnd ? std::optional(expected.speechEndSamples()) : std::nullopt;
    const auto plan = expected.planWindows(decisions, layout, end, c.ladder);

    const auto windows = windowsInOrder();
    ASSERT_EQ(windows.size(), plan.frames.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      // Reports are in seconds; plan frames are 80 ms each.
      EXPECT_NEAR(windows[i].startSeconds, static_cast<double>(plan.frames[i].decodeStart) * 0.08, 1e-9) << i;
      EXPECT_NEAR(windows[i].endSeconds, static_cast<double>(plan.frames[i].end) * 0.08, 1e-9) << i;
    }
  }
}

// Speech the stand-in cannot make out between two words: only a run of several windows with more
// than one token and seam-gap repair on decodes it again.
TEST_F(ChunkProcessorProcessTest, SeamGapRepairRunsOnlyWhereItApplies) {
  struct Case {
    const char* name;
    std::int64_t totalSamples;
    std::map<std::int64_t, std::string> words;
    bool repair;
    std::size_t windows;
    bool redecodes;
  };
  // Case variants of one word a second apart would be collapsed at a seam, never inside one window.
  const std::map<std::int64_t, std::string> variants = {{20, "\u2581The"}, {36, "\u2581the"}};
  const std::map<std::int64_t, std::string> twoWords = {{20, "\u2581Hello"}, {36, "\u2581world"}};
  const Case cases[] = {
      {"OneWindow", 200000, variants, true, 1, false},
      {"TwoWindows", 300000, twoWords, true, 2, true},
      {"TwoWindowsRepairOff", 300000, twoWords, false, 2, false},
      {"TwoWindowsOneToken", 300000, {{20, "\u2581Hello"}}, true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.clear();
    ASRConfig config;
    config.seamGapRepair = c.repair;
    const auto manager = recogniser(AsrModelVersion::v2, config);
    std::vector<float> samples = spoken(c.totalSamples, c.words);
    // A second of murmur after the first word, too faint for a token.
    std::fill_n(samples.begin() + 22 * kBlock, 12 * kBlock, 0.015F);
    const ArrayAudioSampleSource source(samples);
    const ASRResult result = process(*manager, source);
    EXPECT_EQ(windows_.size(), c.windows);
    // More decodes than windows means the repair decoded a stretch again.
    EXPECT_EQ(decodes() > c.windows, c.redecodes) << decodes();
    if (c.windows == 1) {
      // Inside one window the two case variants both stay, as "The the".
      EXPECT_EQ(result.text, "The the");
    }
  }
}

TEST_F(ChunkProcessorProcessTest, PoolSizeDoesNotChangeTheResult) {
  std::optional<ASRResult> first;
  for (const std::int64_t concurrency : {0, 1, 4}) {
    SCOPED_TRACE(concurrency);
    windows_.clear();
    const std::size_t linesBefore = processorDebugLines().size();
    ASRConfig config;
    config.parallelChunkConcurrency = concurrency;
    const auto manager = recogniser(AsrModelVersion::v3, config);
    const ArrayAudioSampleSource source(sentence());
    const ASRResult result = process(*manager, source);
    if (!first) first = result;
    EXPECT_EQ(result.text, first->text);
    EXPECT_EQ(result.tokenTimings, first->tokenTimings);
    EXPECT_EQ(result.confidence, first->confidence);
    // Concurrency 4 logs processor debug lines and 0 and 1 do not, while all three give the same
    // text, timings and confidence.
    const bool pooled = processorDebugLines().size() > linesBefore;
    EXPECT_EQ(pooled, concurrency == 4);
  }
}

TEST_F(ChunkProcessorProcessTest, UnknownTokensAreDroppedBeforeTextTimingsAndConfidence) {
  auto vocabulary = testsupport::parakeetLongformPieces();
  for (auto& spokenToken : vocabulary) {
    if (spokenToken.piece == "<unk>") spokenToken.probability = 0.1F;
  }
  const auto manager = recogniser(AsrModelVersion::v3, {}, false, vocabulary);
  const ArrayAudioSampleSource source(
      spoken(400000, {{30, "\u2581Hello"}, {40, "<unk>"}, {200, "<unk>"}, {260, "\u2581world"}}, 300));
  const ASRResult result = process(*manager, source);
  EXPECT_EQ(result.text, "Hello world");
  EXPECT_EQ(startFrames(result), (std::vector<std::int64_t>{30, 260}));
  EXPECT_FLOAT_EQ(result.confidence, 0.9F);
}

TEST_F(ChunkProcessorProcessTest, FailuresLeaveWithTheirError) {
  const auto speaker = recogniser(AsrModelVersion::v3);
  const ArrayAudioSampleSource inner(sentence());

  {
    SCOPED_TRACE("ReadErrorWhilePlanning");
    FailingSampleSource source(inner);
    // With the source armed from the start, the failure comes during planning, before any window
    // is decoded.
    source.arm();
    EXPECT_THROW(process(*speaker, source), std::runtime_error);
    EXPECT_EQ(decodes(), 0u);
  }
  {
    SCOPED_TRACE("ReadErrorPreparingAWindow");
    // Regular windows without a speech end plan without reading; only the third reads past 450,000.
    windows_.clear();
    ASRConfig config;
    config.parallelChunkConcurrency = 1;
    const auto regular = recogniser(AsrModelVersion::v2, config);
    FailingSampleSource source(inner);
    // Concurrency 1 decodes windows one at a time, so exactly two reports come before the failing
    // read.
    source.failReadsPast(450000);
    EXPECT_THROW(process(*regular, source), std::runtime_error);
    EXPECT_EQ(windows_.size(), 2u);
  }
  {
    SCOPED_TRACE("ReadErrorInTheRepair");
    windows_.clear();
    FailingSampleSource source(inner);
    speaker->setWindowHandler([&](const AsrManager::WindowProgress& w) {
      windows_.push_back(w);
      // The handler arms the source once the last window has been reported, so only the reads
      // after the windows, those of the repair, fail.
      if (std::ssize(windows_) == w.windowCount) source.arm();
    });
    EXPECT_THROW(process(*speaker, source), std::runtime_error);
    EXPECT_GE(windows_.size(), 3u);
  }
  {
    SCOPED_TRACE("StopBetweenWindows");
    windows_.clear();
    speaker->setWindowHandler([&](const AsrManager::WindowProgress& w) { windows_.push_back(w); });
    std::stop_source stop;
    ASRConfig config;
    config.parallelChunkConcurrency = 1;
    const auto single = recogniser(AsrModelVersion::v3, config);
    // Every progress report requests a stop, so at most one window report comes before
    // CancellationError.
    EXPECT_THROW(process(*single, inner, [&](double) { stop.request_stop(); }, stop.get_token()),
                 platform::CancellationError);
    EXPECT_LE(windows_.size(), 1u);
  }
  {
    SCOPED_TRACE("FailingWindow");
    auto window = script();
    // A window script without encoder output makes decoding fail with ASRError.
    window.withoutEncoderOutput = true;
    const auto broken = manager(load(AsrModelVersion::v3, window));
    EXPECT_THROW(process(*broken, inner), ASRError);
  }
}

}  // namespace
}  // namespace tesselaudio
