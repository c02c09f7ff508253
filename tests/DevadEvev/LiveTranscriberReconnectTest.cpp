#include "DevadEvev/LiveTranscriber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "DevadEvev/RecordingWriter.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/PcmBuffer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ScriptedSpeechBackend.h"
#include "tests/support/TemporaryFolder.h"

namespace devadevev {
namespace {

using namespace std::chrono_literals;
using Change = platform::AudioEngine::Change;

constexpr double kDeviceRate = 48000;
constexpr std::size_t kDeviceTap = 4096;
const std::string kBack = "マイクの入力が途切れたため、入力をつなぎ直しました。";
const std::string kStopped = "マイクの入力が止まりました。マイクの接続を確認してください。";

// A capture device the test drives from its own thread: it delivers when told, may refuse to
// start, and can lose its stream as one does when the sound server goes away.
class FakeDevice : public platform::AudioInput {
 public:
  std::optional<platform::AudioFormat> format() override { return platform::AudioFormat::float32(kDeviceRate, 1); }
  void start(Deliver deliver) override {
    if (refusals != 0) {
      if (refusals > 0) --refusals;
      throw platform::AudioError::openFailed("fake device", "the sound server is not there");
    }
    ++starts;
    deliver_ = std::move(deliver);
  }
  void stop() override { deliver_ = nullptr; }
  bool isTestInput() const override { return false; }
  void setOnInterrupted(std::function<void()> onInterrupted) override { onInterrupted_ = std::move(onInterrupted); }
  bool deviceListed() const override { return listed; }

  // Delivers `buffers` tap buffers of a quiet tone; nothing when the stream is not running.
  void play(int buffers) {
    for (int i = 0; i < buffers && deliver_; ++i) {
      deliver_(*testsupport::floatBuffer(kDeviceRate, {testsupport::sine(440, kDeviceRate, kDeviceTap, 0.1f)}));
    }
  }
  // The stream stops on its own and says so.
  void die() {
    deliver_ = nullptr;
    if (onInterrupted_) onInterrupted_();
  }

  int refusals = 0;  // starts to refuse; -1: all
  int starts = 0;
  bool listed = true;

 private:
  Deliver deliver_;
  std::function<void()> onInterrupted_;
};

class LiveTranscriberReconnectTest : public ::testing::Test {
 protected:
  LiveTranscriberReconnectTest() {
    auto device = std::make_unique<FakeDevice>();
    device_ = device.get();
    auto engine = std::make_unique<platform::AudioEngine>(std::move(device));
    engine_ = engine.get();
    // Retries wait for the test instead of a clock.
    engine_->setDelayedRun([this](std::chrono::milliseconds delay, std::function<void()> retry) {
      delays_.push_back(delay);
      retries_.push_back(std::move(retry));
    });
    live_ = std::make_unique<LiveTranscriber>(std::move(engine));
    writer_ = std::make_shared<RecordingWriter>(folder_ / "recording.m4a");
    live_->setRecorder(writer_);
    live_->prepare(nullptr, nullptr, nullptr);
    live_->setOnInputChange([this](const std::string& text) { notices_.push_back(text); });
    live_->startMicrophone();
    live_->setAccepting(true);
  }

  // Runs the retry waiting longest ago.
  void retry() {
    ASSERT_FALSE(retries_.empty());
    auto next = std::move(retries_.front());
    retries_.erase(retries_.begin());
    next();
  }

  testsupport::TemporaryFolder folder_;
  testsupport::ScriptedSpeechBackend::Installation backend_{
      std::make_shared<testsupport::ScriptedSpeechBackend>(std::vector<std::string>{"はい。"})};
  FakeDevice* device_ = nullptr;            // owned by the engine
  platform::AudioEngine* engine_ = nullptr;  // owned by live_
  std::unique_ptr<LiveTranscriber> live_;
  std::shared_ptr<RecordingWriter> writer_;
  std::vector<std::string> notices_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::function<void()>> retries_;
};

TEST_F(LiveTranscriberReconnectTest, AStreamThatFailsIsOpenedAgainAndTheFileGoesOn) {
  device_->play(10);
  device_->die();
  EXPECT_EQ(device_->starts, 2);
  EXPECT_EQ(notices_, std::vector<std::string>{kBack});
  device_->play(10);
  live_->finish();
  EXPECT_NEAR(writer_->finish(), 20.0 * kDeviceTap / kDeviceRate, 1e-9);
}

TEST_F(LiveTranscriberReconnectTest, AStreamSilentForTwoSecondsWhileItsDeviceIsListedIsOpenedAgain) {
  const auto now = std::chrono::steady_clock::now();
  device_->play(5);
  engine_->checkDelivery(now + 1500ms);
  EXPECT_EQ(device_->starts, 1) << "a short silence is no interruption";
  device_->listed = false;
  engine_->checkDelivery(now + 10s);
  EXPECT_EQ(device_->starts, 1) << "a device that went is the device list's business";
  device_->listed = true;
  engine_->checkDelivery(now + 10s);
  EXPECT_EQ(device_->starts, 2);
  EXPECT_EQ(notices_, std::vector<std::string>{kBack});
  engine_->checkDelivery(std::chrono::steady_clock::now() + 1500ms);
  EXPECT_EQ(device_->starts, 2) << "the silence counts anew from the reopening";
  device_->play(5);
  live_->finish();
  EXPECT_NEAR(writer_->finish(), 10.0 * kDeviceTap / kDeviceRate, 1e-9);
}

TEST_F(LiveTranscriberReconnectTest, AnInputThatCannotBeOpenedIsTriedAgainWithABoundedBackOff) {
  device_->play(3);
  device_->refusals = 6;
  device_->die();
  EXPECT_EQ(notices_, std::vector<std::string>{kStopped});
  for (int i = 0; i < 6; ++i) retry();
  EXPECT_EQ(device_->starts, 2);
  EXPECT_EQ(delays_, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms, 4000ms, 4000ms}));
  EXPECT_EQ(notices_, (std::vector<std::string>{kStopped, kBack})) << "told once that it stopped, once that it is back";
  EXPECT_TRUE(retries_.empty());
  device_->play(3);
  live_->finish();
  EXPECT_NEAR(writer_->finish(), 6.0 * kDeviceTap / kDeviceRate, 1e-9);
}

TEST_F(LiveTranscriberReconnectTest, RetriesEndWithTheRecording) {
  device_->refusals = -1;
  engine_->notifyConfigurationChange(Change::interrupted);
  retry();
  retry();
  EXPECT_EQ(device_->starts, 1);
  EXPECT_EQ(notices_, std::vector<std::string>{kStopped});
  live_->finish();
  device_->refusals = 0;
  retry();
  EXPECT_EQ(device_->starts, 1) << "a retry after the stop opens nothing";
  EXPECT_TRUE(retries_.empty());
  EXPECT_EQ(notices_, std::vector<std::string>{kStopped});
}

// Qt's warnings while it lives.
class QtWarnings {
 public:
  QtWarnings() {
    lines().clear();
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
      std::scoped_lock lock(mutex());
      lines().push_back(message.toStdString());
    });
  }
  ~QtWarnings() { qInstallMessageHandler(previous_); }
  std::vector<std::string> taken() {
    std::scoped_lock lock(mutex());
    return lines();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  QtMessageHandler previous_ = nullptr;
};

void runEventLoop(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

// A recording starts the engine on the application's thread and finishes on a worker, where the
// engine is stopped and may be destroyed. Its delivery watch goes with it: Qt is never asked to
// stop a timer from another thread, nothing is announced afterwards, and a start on the
// application's thread watches again.
TEST(AudioEngineDeliveryWatchTest, AnEngineStoppedOnAWorkerStopsWatching) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QtWarnings warnings;
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "destroyed on the worker" : "stopped on the worker");
    auto device = std::make_unique<FakeDevice>();
    FakeDevice* input = device.get();
    auto engine = std::make_unique<platform::AudioEngine>(std::move(device));
    std::vector<Change> changes;
    engine->addConfigurationChangeObserver([&](Change change) { changes.push_back(change); });
    engine->start();
    runEventLoop(600ms);  // a tick or more while it runs
    std::thread([&] {
      engine->stop();
      if (destroyed) engine.reset();
    }).join();
    runEventLoop(platform::AudioEngine::kSilentLimit + 1s);
    EXPECT_EQ(warnings.taken(), std::vector<std::string>{});
    EXPECT_EQ(changes, std::vector<Change>{});
    if (destroyed) continue;
    // Silent and listed: once watched again, it is reported as interrupted.
    engine->start();
    for (int i = 0; i < 40 && changes.empty(); ++i) runEventLoop(250ms);
    EXPECT_EQ(changes, std::vector<Change>{Change::interrupted});
    EXPECT_EQ(input->starts, 2);
  }
}

}  // namespace
}  // namespace devadevev
