#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech/Diarizer/Core/TimedSpeakerSegment.h"
#include "speech/Diarizer/DiarizerTimeline.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/PerturbedEngine.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {

// An engine's result as the text a sweep compares: equal results, equal texts.
inline std::string valuesText(const std::vector<float>& values) { return fmt::format("{}", fmt::join(values, " ")); }

inline std::string timelineText(const DiarizerTimeline& timeline) {
  return valuesText(timeline.finalizedPredictions()) + " | " + valuesText(timeline.tentativePredictions());
}

inline std::string segmentsText(const std::vector<TimedSpeakerSegment>& segments) {
  std::string text;
  for (const auto& segment : segments) {
    text += fmt::format("{} {}-{}; ", segment.speakerId, segment.startTimeSeconds, segment.endTimeSeconds);
  }
  return text;
}

// The world of the output sweeps: a scratch folder for the stand-in networks, and the engines'
// log kept off the console (every perturbed run logs its failure).
class EngineOutputsFixture : public ::testing::Test {
 protected:
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  // Sweeps every engine's read outputs (testsupport::sweepOutputs): no wrong outcome.
  void expectCleanRuns(std::initializer_list<testsupport::PerturbedEngine> engines) {
    for (const auto& engine : engines) {
      SCOPED_TRACE(engine.name);
      EXPECT_THAT(testsupport::sweepOutputs(engine, folder_.path()), testing::IsEmpty());
    }
  }

  // Sweeps every engine's read outputs with the layouts and values a read must refuse or read as
  // the contract's (testsupport::sweepReads): no wrong outcome.
  void expectReadsHold(std::initializer_list<testsupport::PerturbedEngine> engines) {
    for (const auto& engine : engines) {
      SCOPED_TRACE(engine.name);
      EXPECT_THAT(testsupport::sweepReads(engine, folder_.path()), testing::IsEmpty());
    }
  }

  // Sweeps `engine`'s read outputs with the layouts of a real export (testsupport::sweepLayouts):
  // each reads as the stand-in's own, or is one of `refusals`.
  void expectLayoutsRead(const testsupport::PerturbedEngine& engine,
                         const std::vector<testsupport::LayoutRefusal>& refusals = {}) {
    SCOPED_TRACE(engine.name);
    EXPECT_THAT(testsupport::sweepLayouts(engine, refusals, folder_.path()), testing::IsEmpty());
  }

  // Runs `engine` with every input axis open, or with `axis` that axis alone
  // (testsupport::sweepOpenInputs): the stand-in's own result, or with `refusal` (why it cannot
  // size an axis) the engine's error.
  void expectOpenInputsSized(const testsupport::PerturbedEngine& engine,
                             const std::optional<std::string>& refusal = std::nullopt,
                             std::optional<std::size_t> axis = std::nullopt) {
    SCOPED_TRACE(engine.name);
    EXPECT_EQ(testsupport::sweepOpenInputs(engine, refusal, folder_.path(), axis), std::nullopt);
  }

  // Gives every id of each of `reads` in turn the last, one past it, -1 and 2^30
  // (testsupport::sweepIds): the last decodes, the others are the engine's error naming the output.
  void expectIdsHold(const testsupport::PerturbedEngine& engine, const std::vector<testsupport::IdRead>& reads) {
    SCOPED_TRACE(engine.name);
    EXPECT_THAT(testsupport::sweepIds(engine, reads, folder_.path()), testing::IsEmpty());
  }

  // Loops each of `loops` in turn and stops the run (testsupport::stopInFlight): each a
  // cancellation.
  void expectStops(const testsupport::PerturbedEngine& engine,
                   const std::vector<testsupport::PerturbedEngine::ReadOutput>& loops) {
    SCOPED_TRACE(engine.name);
    EXPECT_THAT(testsupport::stopInFlight(engine, loops, folder_.path()), testing::IsEmpty());
  }

  testsupport::TemporaryFolder folder_;
};

}  // namespace tesselaudio
