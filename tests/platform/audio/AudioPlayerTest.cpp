/*
 * Tests AudioPlayer on one-second 440 Hz tones that each test encodes into its own temporary
 * folder, played through the null sink so that no sound device is needed. Each test first makes
 * sure the process-wide QCoreApplication exists, then builds a player straight from a file path.
 * The tests cover opening without playing, construction errors, clamping of the current time,
 * playing to the end and restarting, and pausing. The playback tests wait with QTest::qWaitFor and
 * QTest::qWait, which run Qt's event loop while they wait.
 */
#include "platform/audio/AudioPlayer.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/audio/AudioError.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

// Creates one application object for the whole process on the first call and never deletes it.
// argc and argv are static because Qt needs them to stay valid for as long as the application
// exists.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "player_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

// Options for output to the null sink with nullSinkSpeed 40. The pause test builds its own options
// with 0.05 instead.
AudioPlayer::Options fastNullSink() {
  AudioPlayer::Options options;
  options.output = AudioPlayer::Options::Output::nullSink;
  options.nullSinkSpeed = 40;
  return options;
}

class AudioPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override { application(); }

  // One second of a 440 Hz tone at 48 kHz, mono, through FFmpeg's `encoder`.
  std::filesystem::path tone(const std::string& name, const char* encoder) {
    const auto path = folder_ / name;
    const testsupport::Channels channels = {testsupport::sine(440, 48000, 48000)};
    // Only the name "aac" goes through writeAac. Any other name is passed to writeEncoded as the
    // encoder.
    if (std::string(encoder) == "aac") {
      testsupport::writeAac(path, 48000, channels);
    } else {
      testsupport::writeEncoded(path, 48000, channels, encoder);
    }
    return path;
  }

  testsupport::TemporaryFolder folder_;
};

TEST_F(AudioPlayerTest, OpensCommonFormatsWithoutPlaying) {
  struct Case {
    const char* name;
    const char* file;
    const char* encoder;
    double tolerance;  // MP3 pads its last frame
  };
  // The tolerance is 1e-9 for m4a and wav and 0.05 for mp3, so an mp3 of 1.03 s still passes.
  const Case cases[] = {
      {"aacInMpeg4", "tone.m4a", "aac", 1e-9},
      {"wav", "tone.wav", "pcm_s16le", 1e-9},
      {"mp3", "tone.mp3", "libmp3lame", 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioPlayer player(tone(c.file, c.encoder), fastNullSink());
    EXPECT_TRUE(player.prepareToPlay());
    EXPECT_NEAR(player.duration(), 1.0, c.tolerance);
    // prepareToPlay must leave the player stopped at time zero.
    EXPECT_EQ(player.currentTime(), 0.0);
    EXPECT_FALSE(player.isPlaying());
  }
}

TEST_F(AudioPlayerTest, UnreadableFilesThrowAudioErrors) {
  testsupport::writeBytes(folder_ / "empty.m4a", "");
  // The explicit length 12 is needed because the literal starts with NUL bytes. Without it, the
  // header would end at the first NUL and be empty.
  testsupport::writeBytes(folder_ / "corrupt.m4a", std::string("\0\0\0\x18" "ftypM4A ", 12) + std::string(4000, '\x5a'));
  testsupport::writeBytes(folder_ / "notes.wav", "meeting notes, not audio\n");
  // missing.m4a is never written, so this case opens a path that does not exist.
  for (const char* name : {"missing.m4a", "empty.m4a", "corrupt.m4a", "notes.wav"}) {
    SCOPED_TRACE(name);
    // The constructor itself must throw; prepareToPlay is never reached.
    EXPECT_THROW(AudioPlayer(folder_ / name, fastNullSink()), AudioError);
  }
}

TEST_F(AudioPlayerTest, CurrentTimeIsClampedToTheRecording) {
  AudioPlayer player(tone("tone.m4a", "aac"), fastNullSink());
  struct Case {
    const char* name;
    double set;
    double expected;
  };
  // The player is shared across cases. Each value is clamped to [0, duration]: -3 and NaN give 0,
  // while 101 and infinity give the 1.0 s length.
  const Case cases[] = {
      {"inside", 0.25, 0.25},
      {"negative", -3, 0},
      {"notANumber", std::nan(""), 0},
      {"beyondTheEnd", 101, 1.0},
      {"infinite", std::numeric_limits<double>::infinity(), 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    player.setCurrentTime(c.set);
    EXPECT_DOUBLE_EQ(player.currentTime(), c.expected);
  }
}

TEST_F(AudioPlayerTest, NullSinkPlaysToTheEndAndStartsOverFromThere) {
  AudioPlayer player(tone("tone.m4a", "aac"), fastNullSink());
  player.setCurrentTime(0.5);
  ASSERT_TRUE(player.play());
  EXPECT_TRUE(player.isPlaying());
  // Runs events for up to 10 s until playback stops by itself at the end.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !player.isPlaying(); }, 10000));
  EXPECT_DOUBLE_EQ(player.currentTime(), 1.0);

  // A play at the end starts over, so the time drops below 1.0 while playing.
  ASSERT_TRUE(player.play());
  EXPECT_LT(player.currentTime(), 1.0);
  EXPECT_TRUE(player.isPlaying());
}

TEST_F(AudioPlayerTest, PauseKeepsTheTimeAndSeekingWhilePlayingGoesOn) {
  // The options are given positionally, with nullSinkSpeed as the second member, here 0.05.
  AudioPlayer player(tone("tone.m4a", "aac"), AudioPlayer::Options{AudioPlayer::Options::Output::nullSink, 0.05});
  ASSERT_TRUE(player.play());
  // Seeking during playback must not stop it.
  player.setCurrentTime(0.75);
  EXPECT_TRUE(player.isPlaying());
  QTest::qWait(30);
  player.pause();
  EXPECT_FALSE(player.isPlaying());
  const double paused = player.currentTime();
  // The time can only have moved forward from the 0.75 seek, never back.
  EXPECT_GE(paused, 0.75);
  QTest::qWait(30);
  // The exact equality after another 30 ms shows that pause freezes the clock.
  EXPECT_EQ(player.currentTime(), paused);
}

}  // namespace
}  // namespace platform
