// The tap thread's hand-off to the writer: a burst of buffers far faster than encoding is written
// whole and in order, and finish() right after it writes everything appended before.
#include <cmath>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "DevadEvev/RecordingWriter.h"
#include "platform/audio/PcmBuffer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TemporaryFolder.h"

namespace devadevev {
namespace {

// A different loudness for every buffer of a run of eleven, so that a buffer out of place or
// missing shows in the decoded levels.
float amplitudeOf(std::size_t buffer) { return 0.05f + 0.04f * static_cast<float>((buffer * 7) % 11); }

TEST(RecordingWriterHandOffTest, ABurstIsWrittenWholeAndInOrderBeforeFinishReturns) {
  constexpr std::size_t kBuffers = 120;
  constexpr std::size_t kFrames = 4096;
  testsupport::TemporaryFolder folder;
  const auto url = folder / "burst.m4a";
  RecordingWriter writer(url);
  for (std::size_t i = 0; i < kBuffers; ++i) {
    writer.append(*testsupport::floatBuffer(48000, {testsupport::sine(480, 48000, kFrames, amplitudeOf(i))}));
  }
  EXPECT_DOUBLE_EQ(writer.finish(), static_cast<double>(kBuffers * kFrames) / 48000.0);

  const auto decoded = testsupport::readAudioFile(url);
  ASSERT_EQ(decoded.channels.size(), 1u);
  ASSERT_EQ(decoded.channels[0].size(), kBuffers * kFrames);
  // The encoder settles over its first buffers; from then on every level is its buffer's.
  for (std::size_t i = 4; i < kBuffers; ++i) {
    SCOPED_TRACE(i);
    // The middle of each buffer, away from the encoder's blending of neighbours.
    const double level = testsupport::rms(decoded.channels[0], i * kFrames + 1024, i * kFrames + 3072);
    EXPECT_NEAR(level, amplitudeOf(i) / std::sqrt(2.0), 0.008);
  }
}

}  // namespace
}  // namespace devadevev
