#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModelError.h"
#include "platform/sys/CancellationError.h"
#include "speech/Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "tests/speech/Diarizer/LS-EEND/LSEENDDiarizerFixture.h"

namespace tesselaudio {
namespace {

using namespace lseendtest;

// An enrollment that fails or is stopped during its clip: the audio queued before it is recorded
// as in any flush, but none of the clip reaches the timeline, so later frames stay in place.
class LSEENDDiarizerEnrollmentFailureTest : public testing::Test, protected LSEENDDiarizerFixture {
 protected:
  // 15 whole chunks, then audio short of a chunk left pending.
  static void streamOpening(LSEENDDiarizer& diarizer) {
    diarizer.process(joined({silence(2), tone(2, 0.6), silence(0.4)}), std::nullopt);
    diarizer.addAudio(silence(0.1), std::nullopt);
  }

  // The timeline of a twin that finished the same opening as an enrollment does before its clip.
  std::shared_ptr<LSEENDDiarizer> finishedTwin() {
    auto twin = this->diarizer();
    streamOpening(*twin);
    twin->finalizeSession();
    return twin;
  }

  // Model calls of the twin: every chunk gives chunkSize frames, less convDelay = 2 once.
  static std::int64_t chunksOf(const LSEENDDiarizer& twin) { return (twin.numFramesProcessed() + 2) / 10; }
};

std::vector<float> voiceClip(double seconds) { return joined({silence(2), tone(1, seconds), silence(0.3)}); }

TEST_F(LSEENDDiarizerEnrollmentFailureTest, AFailingPredictionLeavesTheClipOutOfTheTimeline) {
  const auto twin = finishedTwin();
  auto failing = kTones;
  // The clip's first two chunks run, its third fails.
  failing.failAtCounter = chunksOf(*twin) + 3;
  const auto diarizer = this->diarizer(failing);
  streamOpening(*diarizer);

  EXPECT_THROW(diarizer->enrollSpeaker(voiceClip(1), std::nullopt, "Bob", false), platform::MLModelError);
  EXPECT_EQ(diarizer->numFramesProcessed(), twin->numFramesProcessed());
  EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), twin->timeline()->finalizedPredictions());
  EXPECT_TRUE(diarizer->timeline()->speakers().contains(2));
  EXPECT_FALSE(diarizer->timeline()->speakers().contains(1));

  // The model fails from here on; the next chunk is new audio, and takes its place right after the
  // opening.
  EXPECT_THROW(diarizer->process(silence(1), std::nullopt), platform::MLModelError);
  EXPECT_EQ(diarizer->numFramesProcessed(), twin->numFramesProcessed() + 10);
}

TEST_F(LSEENDDiarizerEnrollmentFailureTest, AStopDuringTheClipLeavesItOutOfTheTimeline) {
  const auto twin = finishedTwin();
  const auto diarizer = this->diarizer();
  streamOpening(*diarizer);
  const auto opened = diarizer->numFramesProcessed();

  // The stop comes once the queued audio is recorded, while the clip runs: a long one, so that it
  // is still running when the stop is seen.
  std::stop_source stop;
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    while (!done && diarizer->numFramesProcessed() <= opened) std::this_thread::yield();
    stop.request_stop();
  });
  const auto clip = voiceClip(120);
  bool stopped = false;
  try {
    diarizer->enrollSpeaker(clip, std::nullopt, "Bob", false, stop.get_token());
  } catch (const platform::CancellationError&) {
    stopped = true;
  }
  done = true;
  watcher.join();
  ASSERT_TRUE(stopped);

  EXPECT_EQ(diarizer->numFramesProcessed(), twin->numFramesProcessed());
  EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), twin->timeline()->finalizedPredictions());
  EXPECT_FALSE(diarizer->timeline()->speakers().contains(1));

  // What was left of the clip is gone: later audio is recorded right after the opening.
  const auto finished = twin->numFramesProcessed();
  diarizer->process(silence(1), std::nullopt);
  twin->process(silence(1), std::nullopt);
  EXPECT_GT(twin->numFramesProcessed(), finished);
  EXPECT_EQ(diarizer->numFramesProcessed(), twin->numFramesProcessed());
}

}  // namespace
}  // namespace tesselaudio
