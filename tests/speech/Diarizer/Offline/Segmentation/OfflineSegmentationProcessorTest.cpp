/*
 * Runs OfflineSegmentationProcessor::process end to end. It checks where windows start and how
 * they are packed into batches of the pooled model input. It checks how each frame's winning
 * powerset class becomes speaker weights, how the chunk handler and stop token act, which inputs
 * fail, and what reaches the log and standard error. Test-support builders write the models as
 * bundles into a temporary folder; the echo models return leading samples as class scores, laid
 * out by EchoScores. The fixture turns off AppLogger's console mirror, captures log records, and
 * keeps one processor, so pooledInput can read back the buffers its runs filled.
 */
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/sys/CancellationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/support/OfflineDiarizerModelBuilder.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using testsupport::EchoOutput;
using Continuation = SegmentationChunkContinuation;

// One window is 160,000 samples, 10 s at the 16 kHz the offsets below divide by. Windows start
// every 32,000 samples (2 s) and yield 589 frames each, so a frame lasts 10 / 589 s.
constexpr std::int64_t kWindow = 160000;
constexpr std::int64_t kStep = 32000;
constexpr std::int64_t kFrames = 589;

// A recognisable, non-repeating signal: sample i holds i / 1e7 with a sign from its 271-block.
std::vector<float> ramp(std::int64_t samples) {
  std::vector<float> values(static_cast<std::size_t>(samples));
  for (std::int64_t i = 0; i < samples; ++i) {
    // The magnitude grows with i, so a window copied from the wrong offset shows up as mismatches
    // in expectSlotsHoldWindows.
    values[static_cast<std::size_t>(i)] = static_cast<float>(i) * 1e-7f * ((i / 271) % 2 == 0 ? 1.0f : -1.0f);
  }
  return values;
}

// Wraps an array source and counts every sample it hands out, and every call.
class CountingSource final : public AudioSampleSource {
 public:
  // One copySamples request, compared whole so that tests can check the exact sequence of reads.
  struct Read {
    std::int64_t offset, count;
    bool operator==(const Read&) const = default;
  };

  // One tally per recorded sample, each starting at zero.
  explicit CountingSource(std::vector<float> samples)
      : inner_(std::move(samples)), readsPerSample_(inner_.samples().size(), 0) {}

  std::int64_t sampleCount() const override { return inner_.sampleCount(); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    calls_.push_back({offset, count});
    // Every request is logged as made, but only the part clampedSpan keeps inside the recording is
    // tallied, since readsPerSample_ has exactly sampleCount() entries.
    const auto span = clampedSpan(sampleCount(), offset, count);
    for (std::int64_t i = span.start; i < span.start + span.n; ++i) ++readsPerSample_[static_cast<std::size_t>(i)];
    inner_.copySamples(destination, offset, count);
  }

  const std::vector<int>& readsPerSample() const { return readsPerSample_; }
  const std::vector<Read>& calls() const { return calls_; }

 private:
  ArrayAudioSampleSource inner_;
  // Mutable because copySamples is const in the AudioSampleSource interface.
  mutable std::vector<int> readsPerSample_;
  mutable std::vector<Read> calls_;
};

// Scores for the echo models: window 0's first samples, frame after frame, with class 1 on top
// unless a test puts another class there.
class EchoScores {
 public:
  // The default 8,000 samples hold 589 × 7 = 4,123 scores, or 589 × 9 = 5,301 for nine classes,
  // and stay below one step, so the recording has a single window. Every frame starts with class 1
  // at 2.0 against 0.0 elsewhere, so class 1 wins there.
  explicit EchoScores(std::int64_t classes, std::int64_t samples = 8000) : classes_(classes), audio_(samples, 0.0f) {
    for (std::int64_t f = 0; f < kFrames; ++f) set(f, 1, 2.0f);
  }
  EchoScores& set(std::int64_t frame, std::int64_t c, float score) {
    // Scores are row-major, classes_ to a frame; set returns the object so that calls chain.
    audio_[static_cast<std::size_t>(frame * classes_ + c)] = score;
    return *this;
  }
  const std::vector<float>& audio() const { return audio_; }

 private:
  std::int64_t classes_;
  std::vector<float> audio_;
};

class OfflineSegmentationProcessorTest : public testing::Test {
 protected:
  // Mirroring is off while the test runs and is switched back on by the destructor.
  OfflineSegmentationProcessorTest() { AppLogger::setMirrorsToConsole(false); }
  ~OfflineSegmentationProcessorTest() override { AppLogger::setMirrorsToConsole(true); }

  std::shared_ptr<platform::MLModel> load(const testsupport::ModelBuilder& builder) {
    // Each call writes the builder's bundle into the fixture's temporary folder and loads it.
    return std::make_shared<platform::MLModel>(builder.writeBundle(folder_.path()));
  }

  SegmentationOutput run(const AudioSampleSource& source, const platform::MLModel& model,
                         const OfflineDiarizerConfig& config = OfflineDiarizerConfig::default_(),
                         const SegmentationChunkHandler& handler = {}, std::stop_token stop = {}) {
    // By default the run uses the stock configuration, no handler and a stop token that is never
    // requested.
    return processor_.process(source, model, config, handler, stop);
  }

  // The pooled input of batches of `windows` windows.
  std::shared_ptr<platform::MLMultiArray> pooledInput(std::int64_t windows) {
    // The pool key carries the batch size and the window length, so after a run the tests read
    // this as the buffer that batches of that size filled. When there were several such batches,
    // it holds the last one.
    return processor_.memoryOptimizer().getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(windows) + "_160000", {windows, 1, kWindow},
        platform::MLMultiArrayDataType::float32);
  }

  // Expects slot k of `input` to hold the window starting at starts[k], zero past the recording.
  static void expectSlotsHoldWindows(const platform::MLMultiArray& input, const std::vector<float>& samples,
                                     const std::vector<std::int64_t>& starts) {
    const auto* data = static_cast<const float*>(input.dataPointer());
    for (std::size_t k = 0; k < starts.size(); ++k) {
      SCOPED_TRACE("window starting at " + std::to_string(starts[k]));
      // strides()[0] is the distance between window slots, so slot k begins k strides in.
      const float* slot = data + static_cast<std::int64_t>(k) * input.strides()[0];
      std::int64_t mismatches = 0;
      for (std::int64_t i = 0; i < kWindow; ++i) {
        const std::int64_t at = starts[k] + i;
        // Samples past the end of the recording must read as zero padding.
        const float expected = at < static_cast<std::int64_t>(samples.size()) ? samples[static_cast<std::size_t>(at)] : 0.0f;
        // Counting mismatches instead of asserting each sample keeps a failure to one line per
        // window.
        if (slot[i] != expected) ++mismatches;
      }
      EXPECT_EQ(mismatches, 0);
    }
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      // Only the processor's category is kept; records from other categories are skipped.
      if (record.category == "OfflineSegmentation") out.push_back(record.message);
    }
    return out;
  }

  bool logged(const std::string& prefix) const {
    const auto all = messages();
    // A prefix match, since the logged statistics end in values that vary.
    return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); });
  }

  testsupport::TemporaryFolder folder_;
  testsupport::SystemLogCapture log_;
  // One processor per test, reused by every run in it; this is what lets pooledInput see the
  // buffers of earlier runs.
  OfflineSegmentationProcessor processor_;
};

TEST_F(OfflineSegmentationProcessorTest, WindowsStartAtEveryStepBelowTheEnd) {
  struct Case {
    const char* name;
    std::int64_t samples;
    std::int64_t windows;
  };
  // A window starts at each multiple of 32,000 below the sample count. 160,000 samples give starts
  // 0 to 128,000, five windows; 960,000 give 30; 20,000 give only the window at 0.
  const Case cases[] = {
      {"tenSeconds", 160000, 5},
      {"sixtySeconds", 960000, 30},
      {"shorterThanAStep", 20000, 1},
  };
  const auto model = load(testsupport::offlineDcSegmentationModel());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = ramp(c.samples);
    const auto output = run(ArrayAudioSampleSource(samples), *model);

    std::vector<std::int64_t> starts;
    std::vector<double> offsets;
    for (std::int64_t k = 0; k < c.windows; ++k) {
      starts.push_back(k * kStep);
      // Offsets are in seconds at 16 kHz, so window k starts at 2k s.
      offsets.push_back(static_cast<double>(k * kStep) / 16000.0);
    }
    EXPECT_EQ(output.chunkOffsets, offsets);
    EXPECT_EQ(output.numChunks, c.windows);
    EXPECT_EQ(output.numFrames, kFrames);
    // Three local speakers and seven log-probability columns, one per powerset class.
    EXPECT_EQ(output.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589.0);
    ASSERT_EQ(output.logProbs.size(), static_cast<std::size_t>(c.windows));
    ASSERT_EQ(output.speakerWeights.size(), static_cast<std::size_t>(c.windows));
    EXPECT_EQ(output.logProbs[0].size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(output.logProbs[0][0].size(), 7u);
    EXPECT_EQ(output.speakerWeights[0][0].size(), 3u);
    // One batch holds them all, under the pool key of its size.
    expectSlotsHoldWindows(*pooledInput(c.windows), samples, starts);
  }
}

TEST_F(OfflineSegmentationProcessorTest, PaddedShortRecordingSpeaksOnlyWhereItHasSamples) {
  const auto model = load(testsupport::offlineDcSegmentationModel());
  // +0.5 is local speaker 0, -0.5 local speaker 1; 20,000 samples fill frames 0 to 72.
  std::vector<float> samples(20000, 0.5f);
  std::fill(samples.begin() + 10000, samples.end(), -0.5f);
  const auto output = run(ArrayAudioSampleSource(samples), *model);
  ASSERT_EQ(output.numChunks, 1);
  const auto& weights = output.speakerWeights[0];
  EXPECT_EQ(weights[0], (std::vector<float>{1, 0, 0}));
  // Frame 40 starts near sample 40 × 160,000 / 589 ≈ 10,866, past the sign change at 10,000;
  // frames from 100 on lie beyond the 20,000 samples.
  EXPECT_EQ(weights[40], (std::vector<float>{0, 1, 0}));
  EXPECT_EQ(weights[100], (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(weights[588], (std::vector<float>{0, 0, 0}));
}

TEST_F(OfflineSegmentationProcessorTest, HundredWindowsGoInBatchesOfThirtyTwoWithRunningIndices) {
  const auto model = load(testsupport::offlineDcSegmentationModel());
  // With 3,200,000 samples, window 99 starts at 3,168,000, below the end, and window 100 would
  // start at the end. That gives 100 windows, batched 32, 32, 32 and 4 under the default
  // configuration.
  const auto samples = ramp(100 * kStep);
  std::vector<SegmentationChunk> chunks;
  const auto output = run(ArrayAudioSampleSource(samples), *model, OfflineDiarizerConfig::default_(),
                          [&](const SegmentationChunk& chunk) {
                            chunks.push_back(chunk);
                            return Continuation::proceed;
                          });
  EXPECT_EQ(output.numChunks, 100);
  ASSERT_EQ(chunks.size(), 100u);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // chunkIndex runs on across batches instead of restarting in each one.
    EXPECT_EQ(chunks[k].chunkIndex, static_cast<std::int64_t>(k));
    EXPECT_EQ(chunks[k].chunkOffsetSeconds, output.chunkOffsets[k]);
    EXPECT_EQ(chunks[k].frameDuration, output.frameDuration);
    EXPECT_EQ(chunks[k].logProbs, output.logProbs[k]);
    EXPECT_EQ(chunks[k].speakerWeights, output.speakerWeights[k]);
  }
  // The last full batch held windows 64 to 95 and the last batch windows 96 to 99, read across
  // batch boundaries from the kept overlap.
  std::vector<std::int64_t> lastFull, tail;
  for (std::int64_t k = 64; k < 96; ++k) lastFull.push_back(k * kStep);
  for (std::int64_t k = 96; k < 100; ++k) tail.push_back(k * kStep);
  expectSlotsHoldWindows(*pooledInput(32), samples, lastFull);
  // Window 99 runs to 3,328,000, past the end at 3,200,000, so the tail's last slot ends in zeros.
  expectSlotsHoldWindows(*pooledInput(4), samples, tail);
}

TEST_F(OfflineSegmentationProcessorTest, HandlerThatStopsIsNotCalledAgainAndEveryWindowIsReturned) {
  const auto model = load(testsupport::offlineDcSegmentationModel());
  auto config = OfflineDiarizerConfig::default_();
  config.segmentation.batchSize = 2;
  std::vector<std::int64_t> seen;
  // With batches of two, window 1 shares the first batch and windows 2 to 4 come in later ones.
  const auto output = run(ArrayAudioSampleSource(ramp(160000)), *model, config, [&](const SegmentationChunk& chunk) {
    seen.push_back(chunk.chunkIndex);
    return Continuation::stop;
  });
  // Once the handler says stop it is never called again, yet all five windows still reach the
  // output.
  EXPECT_EQ(seen, std::vector<std::int64_t>{0});
  EXPECT_EQ(output.numChunks, 5);
}

TEST_F(OfflineSegmentationProcessorTest, OverlapIsReadOnceAndWindowsWithoutOverlapWhole) {
  const auto model = load(testsupport::offlineDcSegmentationModel());
  {
    SCOPED_TRACE("step below the window");
    // 1,000,000 samples give 32 windows that overlap by 128,000 samples, in batches of seven, yet
    // each sample is read from the source exactly once.
    CountingSource source(ramp(1000000));
    auto config = OfflineDiarizerConfig::default_();
    config.segmentation.batchSize = 7;
    run(source, *model, config);
    EXPECT_TRUE(std::all_of(source.readsPerSample().begin(), source.readsPerSample().end(),
                            [](int reads) { return reads == 1; }));
  }
  {
    SCOPED_TRACE("step ratio 1.0");
    const auto samples = ramp(500000);
    CountingSource source(samples);
    auto config = OfflineDiarizerConfig::default_();
    // A step ratio of 1.0 makes the step equal to the window, so the windows no longer overlap.
    config.segmentation.stepRatio = 1.0;
    config.segmentation.batchSize = 2;
    const auto output = run(source, *model, config);
    EXPECT_EQ(output.chunkOffsets, (std::vector<double>{0, 10, 20, 30}));
    // Each window is read whole in its own request, and the last asks only for the 20,000 samples
    // left, never past the end.
    EXPECT_EQ(source.calls(), (std::vector<CountingSource::Read>{{0, 160000}, {160000, 160000}, {320000, 160000},
                                                                 {480000, 20000}}));
    // The second batch of two holds windows 2 and 3; window 3 is zero past sample 500,000.
    expectSlotsHoldWindows(*pooledInput(2), samples, {320000, 480000});
  }
}

TEST_F(OfflineSegmentationProcessorTest, RecordingWithoutSamplesOrWindowsFails) {
  const auto model = load(testsupport::offlineDcSegmentationModel());
  try {
    // An empty recording fails as noSpeechDetected.
    run(ArrayAudioSampleSource({}), *model);
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.errorCode(), OfflineDiarizationError::Code::noSpeechDetected);
  }
  auto config = OfflineDiarizerConfig::default_();
  // A batch size of zero yields no windows even for 1,000 samples, and that fails with its own
  // message.
  config.segmentation.batchSize = 0;
  try {
    run(ArrayAudioSampleSource(ramp(1000)), *model, config);
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.description(), "Processing failed: Segmentation produced no analysis windows");
  }
}

TEST_F(OfflineSegmentationProcessorTest, WinningClassGivesTheFrameItsSpeakers) {
  const auto model = load(testsupport::echoOfflineSegmentationModel(0));
  EchoScores scores(7);
  // Frame 0 has silence (class 0) on top, and frame 1 has class 5, speakers 0 and 2. Frame 2 ties
  // classes 2 and 4 at 3.0, and the lower, class 2 (speaker 1), wins. Frame 3 keeps class 1,
  // speaker 0.
  scores.set(0, 0, 3.0f).set(1, 5, 3.0f).set(2, 2, 3.0f).set(2, 4, 3.0f);
  const auto output = run(ArrayAudioSampleSource(scores.audio()), *model);
  ASSERT_EQ(output.numChunks, 1);
  const auto& weights = output.speakerWeights[0];
  EXPECT_EQ(weights[0], (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(weights[1], (std::vector<float>{1, 0, 1}));
  EXPECT_EQ(weights[2], (std::vector<float>{0, 1, 0}));
  EXPECT_EQ(weights[3], (std::vector<float>{1, 0, 0}));
  // Frame 0 alone is silent.
  EXPECT_TRUE(logged("Segmentation histogram: speechFrames=588 totalFrames=589 speechRatio=0.998 avgNonSpeechProb="));
  EXPECT_TRUE(logged("Winning speaker probability stats: count=588, avg="));

  // Every row of log-probabilities exponentiates to a distribution that sums to 1.
  for (std::size_t f = 0; f < output.logProbs[0].size(); ++f) {
    const auto& row = output.logProbs[0][f];
    ASSERT_EQ(row.size(), 7u);
    double sum = 0;
    for (float logProb : row) sum += std::exp(static_cast<double>(logProb));
    EXPECT_NEAR(sum, 1.0, 1e-5) << "frame " << f;
  }
  // Log-softmax of (0, 2, 0, ...): the scores less log(6 + e^2).
  EXPECT_NEAR(output.logProbs[0][3][1], 2.0 - std::log(6.0 + std::exp(2.0)), 1e-5);
}

// NaN ranks below every score: a NaN silence beside a speaker's score gives that speaker, and a
// frame of NaN alone names no class at all.
TEST_F(OfflineSegmentationProcessorTest, NaNScoresNeverWinAndAFrameWithoutANumberIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto model = load(testsupport::echoOfflineSegmentationModel(0));
  EchoScores speech(7);
  // Frame 0 has NaN for silence, 0 for class 1 and 1.0 for class 3, so class 3 (speaker 2) wins.
  speech.set(0, 0, nan).set(0, 1, 0.0f).set(0, 3, 1.0f);
  EXPECT_EQ(run(ArrayAudioSampleSource(speech.audio()), *model).speakerWeights[0][0], (std::vector<float>{0, 0, 1}));

  EchoScores none(7);
  // Frame 5 holds no number at all, so the whole run fails, and the message gives the row's
  // length.
  for (std::int64_t c = 0; c < 7; ++c) none.set(5, c, nan);
  try {
    run(ArrayAudioSampleSource(none.audio()), *model);
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.description(), "Processing failed: Model output \"segments\" holds no number in a row of 7 scores");
  }
}

TEST_F(OfflineSegmentationProcessorTest, ClassesBeyondThePowersetMapToAllThreeSpeakers) {
  // Nine classes, one more than the eight-entry powerset table.
  const auto model = load(testsupport::echoOfflineSegmentationModel(0, 9));
  EchoScores scores(9);
  scores.set(0, 7, 3.0f).set(1, 8, 3.0f);
  const auto output = run(ArrayAudioSampleSource(scores.audio()), *model);
  // Class 7 is the table's last entry, all three speakers. Class 8 has no entry, maps to all three
  // as well, and leaves an error record.
  EXPECT_EQ(output.speakerWeights[0][0], (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(output.speakerWeights[0][1], (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(output.speakerWeights[0][2], (std::vector<float>{1, 0, 0}));
  // The log-probabilities keep all nine columns.
  EXPECT_EQ(output.logProbs[0][0].size(), 9u);
  const auto records = log_.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.level == platform::SystemLog::Level::error &&
           r.message == "Segmentation model returned 9 classes but only 8 powerset entries available";
  }));
}

TEST_F(OfflineSegmentationProcessorTest, FindsTheScoresUnderOtherNames) {
  // The scores are found both under the name logProbs and under an unrelated name.
  for (const auto output : {EchoOutput::logProbs, EchoOutput::otherName}) {
    SCOPED_TRACE(static_cast<int>(output));
    const auto model = load(testsupport::echoOfflineSegmentationModel(0, 7, output));
    EchoScores scores(7);
    scores.set(0, 4, 3.0f);
    const auto result = run(ArrayAudioSampleSource(scores.audio()), *model);
    // Class 4 is speakers 0 and 1.
    EXPECT_EQ(result.speakerWeights[0][0], (std::vector<float>{1, 1, 0}));
  }
}

TEST_F(OfflineSegmentationProcessorTest, TwoDimensionalOutputDecodesTheFirstWindowOfEachBatch) {
  const auto model = load(testsupport::echoOfflineSegmentationModel(0, 7, EchoOutput::twoDimensional));
  // 40,000 samples start windows at 0 and 32,000, both in one default batch.
  EchoScores scores(7, 40000);  // two windows, one batch
  scores.set(0, 6, 3.0f);
  const auto output = run(ArrayAudioSampleSource(scores.audio()), *model);
  // From a two-dimensional output only the batch's first window is decoded, so one chunk comes
  // back where two were batched.
  EXPECT_EQ(output.numChunks, 1);
  EXPECT_EQ(output.chunkOffsets, std::vector<double>{0.0});
  EXPECT_EQ(output.speakerWeights[0][0], (std::vector<float>{0, 1, 1}));

  auto single = OfflineDiarizerConfig::default_();
  single.segmentation.batchSize = 1;
  // With batches of one, each window is first in its batch, so both come back.
  EXPECT_EQ(run(ArrayAudioSampleSource(scores.audio()), *model, single).chunkOffsets,
            (std::vector<double>{0.0, 2.0}));
}

TEST_F(OfflineSegmentationProcessorTest, OutputWithALeadingAxisOfOneDecodesItsWindows) {
  // [1, 2, 589, 7]: two windows behind an axis of 1.
  const auto model = load(testsupport::echoOfflineSegmentationModel(0, 7, EchoOutput::rankFour));
  // 20,000 samples make one window, and of the output's two windows only that one becomes a chunk.
  EchoScores scores(7, 20000);
  scores.set(0, 6, 3.0f);
  const auto output = run(ArrayAudioSampleSource(scores.audio()), *model);
  EXPECT_EQ(output.numChunks, 1);
  EXPECT_EQ(output.speakerWeights[0][0], (std::vector<float>{0, 1, 1}));
}

TEST_F(OfflineSegmentationProcessorTest, WritesStatisticsAndOneProfilingLine) {
  const auto model = load(testsupport::offlineDcSegmentationModel());
  std::string profiling;
  {
    testsupport::OutputCapture stderrCapture(STDERR_FILENO);
    run(ArrayAudioSampleSource(std::vector<float>(160000, 0.5f)), *model);
    profiling = stderrCapture.text();
  }
  // 160,000 samples give five windows, reported on a single line of standard error.
  EXPECT_TRUE(profiling.starts_with("[Profiling] Segmentation timings: windows=5 prepareTotal=")) << profiling;
  EXPECT_NE(profiling.find("ms (perWindow="), std::string::npos) << profiling;
  EXPECT_NE(profiling.find("ms) predictionTotal="), std::string::npos) << profiling;
  EXPECT_TRUE(profiling.ends_with("ms)\n")) << profiling;
  EXPECT_EQ(std::count(profiling.begin(), profiling.end(), '\n'), 1);

  const auto all = messages();
  ASSERT_FALSE(all.empty());
  // The first log message gives the window, the step and the sample count.
  EXPECT_EQ(all.front(), "Offline segmentation: chunkSize=160000, stepSize=32000, totalSamples=160000");
  // Window 0 speaks as speaker 0 throughout; the others are speaker 0 until the recording ends.
  EXPECT_TRUE(logged("Chunk 0 speaker frame counts: [589, 0, 0]"));
  EXPECT_TRUE(logged("Segmentation mask speech frames = "));
  EXPECT_TRUE(logged("Winning probability distribution \u22650.500:"));
  EXPECT_TRUE(logged("Empty-class probability on speech frames: avg="));
  // The log holds the profiling text too, without the 12-character "[Profiling] " prefix and the
  // trailing newline.
  EXPECT_TRUE(logged(profiling.substr(12, profiling.size() - 13)));
  // Chunk 0's frame counts appear once, not repeated.
  EXPECT_EQ(std::count(all.begin(), all.end(), "Chunk 0 speaker frame counts: [589, 0, 0]"), 1);
}

TEST_F(OfflineSegmentationProcessorTest, UnwritableStandardErrorIsLoggedAndTheResultStillReturned) {
  const auto model = load(testsupport::offlineDcSegmentationModel());
  const int saved = ::dup(STDERR_FILENO);
  // Standard error is swapped for a descriptor open only for reading, so the profiling write fails
  // with EBADF.
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(readOnly, 0);
  ::dup2(readOnly, STDERR_FILENO);
  SegmentationOutput output;
  EXPECT_NO_THROW(output = run(ArrayAudioSampleSource(ramp(20000)), *model));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(readOnly);

  EXPECT_EQ(output.numChunks, 1);
  const auto records = log_.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.category == "OfflineSegmentation" &&
           r.message == "Failed to write profiling log: Bad file descriptor";
  }));
}

TEST_F(OfflineSegmentationProcessorTest, FailedWarmUpIsLoggedAndSegmentationGoesOn) {
  // A model fixed at two windows per call refuses the one-window warm-up.
  const auto model = load(testsupport::echoOfflineSegmentationModel(0, 7, EchoOutput::segments, 2));
  auto config = OfflineDiarizerConfig::default_();
  config.segmentation.batchSize = 2;
  // 60,000 samples start windows at 0 and 32,000. That makes two windows in one batch of two,
  // which the fixed-size model accepts after the one-window warm-up has failed.
  const auto output = run(ArrayAudioSampleSource(EchoScores(7, 60000).audio()), *model, config);
  EXPECT_EQ(output.numChunks, 2);
  const auto records = log_.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.level == platform::SystemLog::Level::debug &&
           r.message.starts_with("Segmentation warmup skipped due to error: ");
  }));
}

TEST_F(OfflineSegmentationProcessorTest, StopEndsTheRunBeforeTheNextBatch) {
  const auto model = load(testsupport::offlineDcSegmentationModel());
  const ArrayAudioSampleSource source(ramp(160000));
  std::stop_source before;
  // A stop requested before the call ends it with CancellationError.
  before.request_stop();
  EXPECT_THROW(run(source, *model, OfflineDiarizerConfig::default_(), {}, before.get_token()),
               platform::CancellationError);

  auto config = OfflineDiarizerConfig::default_();
  config.segmentation.batchSize = 1;
  std::stop_source during;
  int handled = 0;
  // With batches of one, the handler asks to stop while it handles window 0, and the run throws
  // before the next batch, so the handler runs only once.
  EXPECT_THROW(run(source, *model, config,
                   [&](const SegmentationChunk&) {
                     ++handled;
                     during.request_stop();
                     return Continuation::proceed;
                   },
                   during.get_token()),
               platform::CancellationError);
  EXPECT_EQ(handled, 1);
}

TEST_F(OfflineSegmentationProcessorTest, PowersetTable) {
  // The table lists speaker sets by class index: silence, each single speaker, each pair, then all
  // three.
  EXPECT_EQ(OfflineSegmentationProcessor::powerset(),
            (std::vector<std::vector<std::int64_t>>{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}}));
}

}  // namespace
}  // namespace tesselaudio
