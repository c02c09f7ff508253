#pragma once

#include <initializer_list>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech/Shared/AppLogger.h"
#include "tests/support/PerturbedEngine.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {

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
