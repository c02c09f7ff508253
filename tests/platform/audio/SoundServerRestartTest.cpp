#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <QCoreApplication>

#include "platform/audio/AudioError.h"
#include "platform/audio/DeviceAudioInput.h"
#include "platform/audio/PulseCaptureStream.h"
#include "tests/support/SoundServer.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::SoundServer;

// What a capture stream delivered and whether it said it ended, for a test to wait on.
struct Capture {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t frames = 0;
  float loudest = 0;
  std::uint32_t channels = 0;
  int ends = 0;

  AudioInput::Deliver deliver() {
    return [this](const PcmBuffer& buffer) {
      std::scoped_lock lock(mutex);
      frames += buffer.frameLength();
      channels = buffer.format().channelCount();
      for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i)
          loudest = std::max(loudest, std::abs(buffer.floatChannelData()[c][i]));
      changed.notify_all();
    };
  }
  std::function<void()> ended() {
    return [this] {
      std::scoped_lock lock(mutex);
      ++ends;
      changed.notify_all();
    };
  }
  template <typename Condition>
  bool waitFor(Condition condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, condition);
  }
  std::uint64_t framesNow() {
    std::scoped_lock lock(mutex);
    return frames;
  }
};

class SoundServerRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoundServer::available()) GTEST_SKIP() << "no PulseAudio server program";
    server_.emplace();
    server_->start();
  }

  std::optional<SoundServer> server_;
};

TEST_F(SoundServerRestartTest, OwnStreamDeliversTheSourceInTheAskedFormat) {
  struct Case {
    double rate;
    std::uint32_t channels;
  };
  for (const Case& c : {Case{48000, 1}, Case{16000, 2}, Case{44100, 6}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    Capture capture;
    PulseCaptureStream stream("tone", AudioFormat::float32(c.rate, c.channels), capture.deliver(),
                              capture.ended());
    ASSERT_TRUE(capture.waitFor([&] { return capture.frames >= 4800; }));
    std::scoped_lock lock(capture.mutex);
    EXPECT_EQ(capture.channels, c.channels);
    EXPECT_GT(capture.loudest, 0.01f);  // the tone, not silence
    EXPECT_LE(capture.loudest, 1.0f);
  }
}

// A device that went away with the old server gives way to the new server's default.
TEST_F(SoundServerRestartTest, OwnStreamTakesTheDefaultForASourceTheServerDoesNotHave) {
  Capture capture;
  PulseCaptureStream stream("gone-with-the-old-server", AudioFormat::float32(48000, 1),
                            capture.deliver(), capture.ended());
  ASSERT_TRUE(capture.waitFor([&] { return capture.frames >= 4800; }));
  std::scoped_lock lock(capture.mutex);
  EXPECT_GT(capture.loudest, 0.01f);
}

TEST_F(SoundServerRestartTest, OwnStreamRefusesPromptly) {
  Capture capture;
  // Formats the server does not record in: too many channels, a rate past its range or not whole.
  for (const auto& format : {AudioFormat::float32(48000, 33), AudioFormat::float32(1e12, 1),
                             AudioFormat::float32(22050.5, 1)}) {
    EXPECT_THROW(PulseCaptureStream("", format, capture.deliver(), capture.ended()), AudioError)
        << format.sampleRate() << " Hz, " << format.channelCount() << " channels";
  }
  server_->kill();
  // A server that is down is not started for us.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THROW(PulseCaptureStream("", AudioFormat::float32(48000, 1), capture.deliver(), capture.ended()),
               AudioError);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(capture.ends, 0);
}

TEST_F(SoundServerRestartTest, OwnStreamSaysOnceWhenTheServerGoesAway) {
  Capture capture;
  {
    PulseCaptureStream stream("", AudioFormat::float32(48000, 1), capture.deliver(), capture.ended());
    ASSERT_TRUE(capture.waitFor([&] { return capture.frames > 0; }));
    server_->kill();
    ASSERT_TRUE(capture.waitFor([&] { return capture.ends > 0; }));
  }
  EXPECT_EQ(capture.ends, 1);
}

// The device input opens its device again however long the server was away (Qt, whose own
// connection would have come back once, after three seconds, has no event loop here at all).
TEST_F(SoundServerRestartTest, DeviceInputOpensAgainOnceTheServerIsBack) {
  int argc = 1;
  char name[] = "sound_server_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);  // Qt's sound server connection wants one
  ASSERT_TRUE(DeviceAudioInput::deviceExists());
  DeviceAudioInput input;
  Capture capture;
  input.setOnInterrupted(capture.ended());
  input.start(capture.deliver());
  ASSERT_TRUE(capture.waitFor([&] { return capture.frames > 0; }));

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(testing::Message() << "restart " << restart);
    server_->kill();
    ASSERT_TRUE(capture.waitFor([&] { return capture.ends == restart; }));
    EXPECT_THROW(input.start(capture.deliver()), AudioError);  // nothing to open while it is away

    server_->start();
    input.start(capture.deliver());
    const auto before = capture.framesNow();
    EXPECT_TRUE(capture.waitFor([&] { return capture.frames > before + 4800; }));
  }
  input.stop();
  const auto stopped = capture.framesNow();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.framesNow(), stopped);
}

}  // namespace
}  // namespace platform
