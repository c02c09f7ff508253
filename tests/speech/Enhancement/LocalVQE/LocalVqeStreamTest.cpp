/*
 * Tests the LocalVQE stream against a fixture model whose output can be computed exactly from the
 * inputs, using the cleaned helper, so each returned sample can be checked. Each stream comes from
 * a manager built for one call length and one set of model options. The fixture's predictions()
 * counter counts model calls, so each test can check how many calls an enhance, flush or reset
 * made. The stream holds samples until a whole call's worth is buffered, delays its output by 256
 * samples, and on flush pads with zeros so a clip returns exactly as many samples as it received.
 * Refused models, mismatched lengths and failed calls must leave nothing buffered, and a stop
 * request must leave the clip as it was.
 */
#include "speech/Enhancement/LocalVQE/LocalVqeStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "speech/Enhancement/LocalVQE/LocalVqeError.h"
#include "speech/Enhancement/LocalVQE/LocalVqeManager.h"
#include "tests/speech/Enhancement/LocalVQE/LocalVqeFixture.h"
#include "tests/support/LocalVqeModelBuilder.h"

namespace tesselaudio {
namespace {

using localvqetest::cleaned;
using localvqetest::configFor;
using localvqetest::expectSamples;
using localvqetest::ramp;
using testsupport::LocalVqeStandInOptions;

// A stand-in model, a manager around it and the streams it makes.
class LocalVqeStreamTest : public localvqetest::StandInTest {
 protected:
  // Builds a manager for this call length and these model options and takes one stream from it;
  // the overload below keeps the default options and the 256-sample realtime call length.
  std::unique_ptr<LocalVqeStream> makeStream(std::int64_t samplesPerCall, const LocalVqeStandInOptions& options) {
    return manager(samplesPerCall, options).makeStream();
  }
  std::unique_ptr<LocalVqeStream> makeStream(std::int64_t samplesPerCall = 256) {
    return manager(samplesPerCall).makeStream();
  }
};

// One model that breaks what the stream requires, the call length the stream asks for, and the
// exact loading message expected.
struct ContractCase {
  const char* name;
  std::int64_t streamSamples;
  LocalVqeStandInOptions model;
  const char* message;
};

// Lets gtest print the case name for a failing parameter instead of the struct's raw bytes.
void PrintTo(const ContractCase& c, std::ostream* out) { *out << c.name; }

class LocalVqeStreamContractTest : public LocalVqeStreamTest, public testing::WithParamInterface<ContractCase> {};

TEST_P(LocalVqeStreamContractTest, ModelBreakingTheContractIsRefusedBeforeAnyAudio) {
  const auto& c = GetParam();
  try {
    // Creating the stream is the step that must throw, because the model is checked against the
    // requested call length at creation.
    makeStream(c.streamSamples, c.model);
    FAIL() << "a stream was made";
  } catch (const LocalVqeError& e) {
    EXPECT_EQ(e, LocalVqeError::modelLoadingFailed(c.message));
  }
  // The refusal comes before any audio, so the model must never have been called.
  EXPECT_EQ(predictions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Models, LocalVqeStreamContractTest,
    testing::Values(
        ContractCase{"NoReference", 256, {.withRef = false}, "model lacks 'mic'/'ref' inputs"},
        ContractCase{"MicOf512ForA256Stream", 256, {.samples = 512}, "model consumes 512 samples per call, expected 256"},
        ContractCase{"RealtimeModelForABatchStream", 4096, {}, "model consumes 256 samples per call, expected 4096"},
        // Same element count, other layout: the message shows the count twice.
        ContractCase{"MicInTwoRows", 256, {.micShape = {2, 128}}, "model consumes 256 samples per call, expected 256"},
        ContractCase{"StateWithoutOutput", 256, {.unmatchedState = true}, "state 'h' has no matching output"},
        ContractCase{"NoState", 256, {.withState = false}, "model exposes no in_*/out_* state tensors"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalVqeStreamTest, ReportsCallLengthAndStatesOfGoodModels) {
  struct Case {
    const char* name;
    std::int64_t samples;
    LocalVqeStandInOptions model;
    std::size_t states;
  };
  // The call-counting model reports two states and the others report one.
  const Case cases[] = {
      {"realtime", 256, {.samples = 256}, 1},
      {"batch", 4096, {.samples = 4096}, 1},
      {"two states", 256, {.countsCalls = true}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream has no call in progress, so nobody can be waiting on it.
    const auto stream = makeStream(c.samples, c.model);
    EXPECT_EQ(stream->samplesPerCall(), c.samples);
    EXPECT_EQ(stream->stateCount(), c.states);
    EXPECT_EQ(stream->waitingCallers(), 0u);
  }
}

// One step of a clip: enhance `samples` new samples (flush when negative), expecting `returned`
// samples from `calls` predictions.
struct Step {
  int samples;
  std::size_t returned;
  std::uint64_t calls;
};
constexpr int kFlush = -1;

// A script for one call length: its steps run in order on one stream, and each flush ends a clip.
struct ArithmeticCase {
  const char* name;
  std::int64_t samplesPerCall;
  std::vector<Step> steps;
};

void PrintTo(const ArithmeticCase& c, std::ostream* out) { *out << c.name; }

class LocalVqeStreamArithmeticTest : public LocalVqeStreamTest,
                                     public testing::WithParamInterface<ArithmeticCase> {};

// Every returned sample is mic − 0.5·ref of the same position in its clip, and each clip returns
// as many samples as it received.
TEST_P(LocalVqeStreamArithmeticTest, ReturnsAlignedSamplesCallByCall) {
  const auto& c = GetParam();
  const auto stream = makeStream(c.samplesPerCall);
  // Everything enhanced since the last flush, so the expected output can be computed for the whole
  // clip and indexed by position.
  std::vector<float> clipMic, clipRef;
  // Samples returned so far in this clip; the next output must begin at this clip position.
  std::size_t clipOut = 0;
  // Start of the next ramp; moving it by 7 each step makes every stretch distinct, so output taken
  // from the wrong position shows.
  float next = 1.0f;
  for (std::size_t k = 0; k < c.steps.size(); ++k) {
    const auto& step = c.steps[k];
    SCOPED_TRACE(testing::Message() << "step " << k);
    // Counter value before the step, so the difference is the number of calls this step made.
    const auto before = predictions();
    std::vector<float> out;
    if (step.samples == kFlush) {
      out = stream->flush();
    } else {
      const auto mic = ramp(static_cast<std::size_t>(step.samples), next);
      // The reference ramp differs from the mic ramp, so swapping the two channels would change
      // the expected values.
      const auto ref = ramp(static_cast<std::size_t>(step.samples), -next, 1.0f / 512);
      next += 7.0f;
      clipMic.insert(clipMic.end(), mic.begin(), mic.end());
      clipRef.insert(clipRef.end(), ref.begin(), ref.end());
      out = stream->enhance(mic, ref);
    }
    EXPECT_EQ(out.size(), step.returned);
    EXPECT_EQ(predictions() - before, step.calls);
    // Output must continue exactly where the previous step's output ended, even across the lag and
    // the buffering.
    expectSamples(out, cleaned(clipMic, clipRef), clipOut);
    clipOut += out.size();
    if (step.samples == kFlush) {
      EXPECT_EQ(clipOut, clipMic.size()) << "a clip returns what it received";
      // The flush ended the clip, so the next step starts a new clip at position 0.
      clipMic.clear();
      clipRef.clear();
      clipOut = 0;
    }
  }
}

// Worked case ThousandInRealtime: 1000 samples make 3 calls of 256 (768 used, 232 buffered) and
// return 768 − 256 = 512; the flush must cover 232 + 256 = 488, which rounds up to 2 calls, and
// returns 488, so the clip totals 1000. BatchStretchesAcrossCalls: 4000 samples fill no 4096 call;
// 8000 make one call returning 4096 − 256 = 3840, and the flush covers 3904 + 256 = 4160 with 2
// calls.
INSTANTIATE_TEST_SUITE_P(
    Clips, LocalVqeStreamArithmeticTest,
    testing::Values(
        // The first call's output is the 256 samples of lag.
        ArithmeticCase{"OneCallIsAllLag", 256, {{256, 0, 1}, {256, 256, 1}, {kFlush, 256, 1}}},
        // 280 zeros pad the 232 pending samples for 2 calls.
        ArithmeticCase{"ThousandInRealtime", 256, {{1000, 512, 3}, {kFlush, 488, 2}}},
        ArithmeticCase{"ThousandInBatch", 4096, {{1000, 0, 0}, {kFlush, 1000, 1}}},
        ArithmeticCase{"FlushAtClipStart", 256, {{kFlush, 0, 0}, {kFlush, 0, 0}, {256, 0, 1}, {kFlush, 256, 1}}},
        ArithmeticCase{"SmallStretches", 256, {{100, 0, 0}, {100, 0, 0}, {100, 0, 1}, {300, 256, 1}, {kFlush, 344, 2}}},
        // Whole calls run straight from the caller's samples again once the buffer has emptied.
        ArithmeticCase{"WholeCallsAfterARemainder", 256, {{300, 0, 1}, {212, 256, 1}, {512, 512, 2}, {kFlush, 256, 1}}},
        // After a flush the next clip drops the lag again.
        ArithmeticCase{"ClipAfterClip", 256, {{1000, 512, 3}, {kFlush, 488, 2}, {1000, 512, 3}, {kFlush, 488, 2}}},
        ArithmeticCase{"BatchStretchesAcrossCalls", 4096, {{4000, 0, 0}, {4000, 3840, 1}, {kFlush, 4160, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalVqeStreamTest, UnequalLengthsBufferNothing) {
  const auto stream = makeStream();
  const std::vector<float> mic(10, 0.25f), ref(11, 0.5f);
  try {
    stream->enhance(mic, ref);
    FAIL() << "accepted";
  } catch (const LocalVqeError& e) {
    // Mismatched lengths are refused before anything is buffered, so the flush below returns
    // nothing and no call runs.
    EXPECT_EQ(e, LocalVqeError::lengthMismatch(10, 11));
    EXPECT_EQ(e.description(), "LocalVQE mic (10) and reference (11) sample counts differ");
  }
  EXPECT_EQ(stream->flush(), std::vector<float>{});
  EXPECT_EQ(predictions(), 0u);
}

// The counting stand-in adds the calls made since the clip started to every output sample, so a
// clip that did not start from zero states shows.
TEST_F(LocalVqeStreamTest, EveryClipStartsFromZeroStates) {
  struct Case {
    const char* name;
    bool flushFirst;  // else reset
  };
  for (const Case c : {Case{"after flush", true}, Case{"after reset", false}}) {
    SCOPED_TRACE(c.name);
    const auto stream = makeStream(256, {.countsCalls = true});
    const auto mic = ramp(512, 2.0f), ref = ramp(512, -1.0f);
    const auto expected = cleaned(mic, ref);
    // 512 samples make two calls, and the first call's output is all lag, so the 256 samples
    // returned here come from the second call.
    auto out = stream->enhance(mic, ref);
    ASSERT_EQ(out.size(), 256u);
    // The second call of the clip: its output is off by one.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i] + 1.0f) << i;

    // Two more calls raise the clip's call count, so a new clip that kept the old state would show
    // a larger offset than 1.
    stream->enhance(mic, ref);
    if (c.flushFirst) {
      stream->flush();
    } else {
      stream->reset();
    }
    out = stream->enhance(mic, ref);
    ASSERT_EQ(out.size(), 256u);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i] + 1.0f) << i;
  }
}

TEST_F(LocalVqeStreamTest, ResetDropsTheClipWithoutOutput) {
  const auto stream = makeStream();
  stream->enhance(ramp(1000, 1.0f), ramp(1000, 0.0f));
  const auto before = predictions();
  // The 1000 samples left 232 buffered and 256 lagging; reset drops them, so the flush has nothing
  // to pad and calls nothing.
  stream->reset();
  EXPECT_EQ(stream->flush(), std::vector<float>{});
  EXPECT_EQ(predictions(), before);
}

TEST_F(LocalVqeStreamTest, FailedCallReturnsTheStreamToClipStart) {
  const auto stream = makeStream(256, {.withEnhanced = false});
  // 600 samples are enough for two calls of 256, so a second prediction would show if the failure
  // did not stop the rest.
  const auto mic = ramp(600, 1.0f), ref = ramp(600, 3.0f);
  try {
    stream->enhance(mic, ref);
    FAIL() << "enhanced";
  } catch (const LocalVqeError& e) {
    EXPECT_EQ(e, LocalVqeError::modelProcessingFailed("missing 'enhanced' output"));
    EXPECT_EQ(e.description(), "LocalVQE processing failed: missing 'enhanced' output");
  }
  EXPECT_EQ(predictions(), 1u) << "the first call fails and stops the rest";
  EXPECT_EQ(stream->flush(), std::vector<float>{}) << "the clip's input is dropped";
  EXPECT_EQ(predictions(), 1u);
}

// Outputs the stream reads from other than a full float32 "enhanced".
TEST_F(LocalVqeStreamTest, ReadsShortAndOtherTypedOutputs) {
  struct Case {
    const char* name;
    LocalVqeStandInOptions model;
    std::size_t realPerCall;  // values of each call that come from the model, the rest are zeros
  };
  const Case cases[] = {
      {"float64", {.enhancedType = testsupport::ElementType::float64}, 256},
      {"float16 of exact values", {.enhancedType = testsupport::ElementType::float16}, 256},
      {"first 100 of each call", {.enhancedLength = 100}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stream = makeStream(256, c.model);
    // Small multiples of 1/8 survive float16.
    std::vector<float> mic(1000), ref(1000);
    for (std::size_t i = 0; i < mic.size(); ++i) {
      mic[i] = static_cast<float>(i % 97) / 8;
      ref[i] = static_cast<float>(i % 13) / 4;
    }
    auto out = stream->enhance(mic, ref);
    const auto rest = stream->flush();
    out.insert(out.end(), rest.begin(), rest.end());
    ASSERT_EQ(out.size(), mic.size());
    const auto expected = cleaned(mic, ref);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The lag equals one call, so output position i comes from call i / 256 at index i % 256;
      // with enhancedLength 100, positions 100 to 255 of each call are zeros.
      ASSERT_EQ(out[i], i % 256 < c.realPerCall ? expected[i] : 0.0f) << i;
    }
  }
}

// A stop found before the turn leaves the clip as it was.
TEST_F(LocalVqeStreamTest, StopBeforeTheTurnLeavesTheClipAlone) {
  const auto stream = makeStream();
  const auto mic = ramp(1000, 1.0f), ref = ramp(1000, 2.0f);
  auto out = stream->enhance(mic, ref);
  std::stop_source stop;
  stop.request_stop();
  const auto before = predictions();
  // The token is already stopped, so each call throws before reaching the model, and these 256
  // samples never enter the clip.
  EXPECT_THROW(stream->enhance(ramp(256, 9.0f), ramp(256, 9.0f), stop.get_token()), platform::CancellationError);
  EXPECT_THROW(stream->reset(stop.get_token()), platform::CancellationError);
  EXPECT_THROW(stream->flush(stop.get_token()), platform::CancellationError);
  EXPECT_EQ(predictions(), before);

  // The clip carries on as if the stopped calls never happened, so the flush returns the rest of
  // the first 1000 samples.
  const auto rest = stream->flush();
  out.insert(out.end(), rest.begin(), rest.end());
  ASSERT_EQ(out.size(), mic.size());
  expectSamples(out, cleaned(mic, ref));
}

}  // namespace
}  // namespace tesselaudio
