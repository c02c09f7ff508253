/*
 * Checks that a stop reaches diarize wherever the pass is. A stop requested before the call throws
 * CancellationError with no progress call. A stop requested inside the progress callback after
 * chunk n throws with exactly n calls and none after. The recording is 40 s of slot 1 at 16 kHz,
 * read as two ranges that cover 35 s.
 */
#include "DevadEvev/SpeakerDiarizer.h"

#include <filesystem>
#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SortformerModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace devadevev {
namespace {

namespace fs = std::filesystem;

// A stop reaches a pass over ranges of a recording wherever it is: before the model loads, or
// between two chunks; no chunk runs after it, and nothing is returned.
TEST(SpeakerPassStopTest, StopEndsThePassBeforeItsNextChunk) {
  tesselaudio::AppLogger::setMirrorsToConsole(false);
  const testsupport::TemporaryFolder folder;
  const fs::path models = folder.path() / "Models";
  testsupport::installSortformerBundle(testsupport::sortformerBandOracleModel(), models);
  const fs::path file = folder.path() / "recording.m4a";
  testsupport::writeAac(file, 16000, {testsupport::sortformerBandAudio(1, 40 * 16000, 1, 16000)});

  struct Case {
    const char* name;
    std::size_t stopAtChunk;  // 0: before the call
  };
  const Case cases[] = {
      {"before the model loads", 0},
      {"after the first chunk", 1},
      {"after the fourth chunk", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stopAtChunk == 0) stop.request_stop();
    std::vector<double> fractions;
    EXPECT_THROW(SpeakerDiarizer::diarize(
                     file, {{0, 20}, {25, 40}}, models,
                     [&](double fraction) {
                       fractions.push_back(fraction);
                       // Requests the stop from inside the callback, right after the chosen chunk
                       // reports.
                       if (fractions.size() == c.stopAtChunk) stop.request_stop();
                     },
                     stop.get_token()),
                 platform::CancellationError);
    // No chunk reports after the stop.
    EXPECT_EQ(fractions.size(), c.stopAtChunk);
    if (!fractions.empty()) {
      // Up to the fourth chunk, the reported fraction stays under half.
      EXPECT_LT(fractions.back(), 0.5);
    }
  }
  tesselaudio::AppLogger::setMirrorsToConsole(true);
}

}  // namespace
}  // namespace devadevev
