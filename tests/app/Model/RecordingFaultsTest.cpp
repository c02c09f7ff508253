/*
 * Tests recording when the disk fills up. Recordings are written through a FailingDisk that the
 * test fills and frees, while a file of speech bursts plays at full speed through an input the
 * test can stop at chosen frames. The first test fills the disk for a while in the middle of a
 * recording. It expects a notice during recording, then a notice saying how many seconds were not
 * saved, with the transcript and duration still covering the whole input. The second test leaves
 * the disk full through the stop. The model is then restarted to act as a fresh launch: it must
 * explain that it cannot finish the recording while the disk is full, and finish it once the disk
 * is freed.
 */
#include "app/Model/LiveModel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevadEvev/LiveTranscriber.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/FileAudioInput.h"
#include "platform/audio/FragmentedAac.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/EventLoop.h"
#include "tests/support/InputHold.h"
#include "tests/support/FailingDisk.h"
#include "tests/support/ManualClock.h"
#include "tests/support/ScriptedSpeechBackend.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Frames per input buffer; hold points are set in multiples of it.
constexpr std::int64_t kTapFrames = 4096;
constexpr double kInputRate = 16000;
constexpr double kFrame = 1024.0 / 48000;  // one encoder frame
// Notice expected while recording goes on with a full disk.
const std::string kCannotSave = "録音を保存できません: ディスクの空き容量が足りません。";
// Start of the later notice; the number of seconds in the middle varies, so tests check only the
// start and the end.
const std::string kNotSavedPrefix = "ディスクに書き込めなかったため、録音のうち約";

// A diarizer that finds no one, so that no speaker work stands between the test and the writer.
class SilentDiarizer : public devadevev::SpeakerDiarizer {
 public:
  // All four methods do nothing, so no speaker turns are ever reported.
  void prepare(const fs::path&, TurnsHandler, std::stop_token) override {}
  void append(std::span<const float>, double) override {}
  void finish() override {}
  void cancel() override {}
};

// A model over a temporary root whose recordings go to a disk the test fills and frees; the
// recogniser reads a file of bursts at full speed through the scripted backend.
class RecordingFaultsTest : public ::testing::Test {
 protected:
  RecordingFaultsTest() {
    // 100 × 4096 = 409600 frames. The bursts start at 0.5 s and then every 2 s, as long as a burst
    // plus 0.6 s still fits.
    const auto frames = static_cast<std::size_t>(kBuffers * kTapFrames);
    std::vector<double> starts;
    for (double at = 0.5; at + 0.6 < double(frames) / kInputRate; at += 2.0) starts.push_back(at);
    std::vector<float> samples = testsupport::bursts(kInputRate, double(frames) / kInputRate, starts);
    // Trims or pads the samples to exactly the frame count, so the input's length is known.
    samples.resize(frames);
    input_ = folder_.path() / "input.wav";
    testsupport::writeEncoded(input_, kInputRate, {samples}, "pcm_f32le");
  }
  // Destroys the model and then processes events, so deferred deletes run before the folders go.
  ~RecordingFaultsTest() override {
    hold_->abandoned = true;
    model_.reset();
    QCoreApplication::processEvents();
  }

  // The model as a new start of the application makes it.
  LiveModel& model() {
    if (!model_) {
      LiveModelServices services;
      services.clock = clock_;
      services.microphoneAuthorized = [] { return true; };
      // Each recogniser gets a fresh file input; the raw pointer is kept so playToEnd can wait on
      // it.
      services.makeTranscriber = [this] {
        auto input = std::make_unique<platform::FileAudioInput>(
            input_, testsupport::InputHold::fullSpeed(hold_, kTapFrames));
        currentInput_ = input.get();
        return std::make_unique<devadevev::LiveTranscriber>(std::make_unique<platform::AudioEngine>(std::move(input)));
      };
      services.makeDiarizer = [] { return std::make_unique<SilentDiarizer>(); };
      // Every recording write goes through the failing disk.
      services.writeRecording = disk_.write();
      services.recordingHeldSeconds = 1;
      model_ = std::make_unique<LiveModel>(root_.path(), services);
      QCoreApplication::processEvents();
    }
    return *model_;
  }
  // Destroys and rebuilds the model as a new launch would, so the next model reads state back from
  // disk.
  void restart() {
    model_.reset();
    QCoreApplication::processEvents();
    model();
  }

  QUuid startRecording() {
    // A hold at frame 0 keeps the input from moving until the test sets a later point.
    hold_->at = 0;
    QCoro::waitFor(model().start());
    EXPECT_EQ(model().phase(), LiveModel::Phase::recording);
    return model().liveID().value_or(QUuid());
  }
  void waitForHold(std::int64_t frame) {
    testsupport::processEventsUntil([&] { return hold_->heldAt == frame; });
    ASSERT_EQ(hold_->heldAt, frame);
  }
  void playToEnd() {
    // −1 lets the input play to its end without stopping, and the call then blocks until the whole
    // file has been read.
    hold_->at = -1;
    currentInput_->waitUntilFinished();
  }
  std::string noticeText() { return model().notice() ? model().notice()->text : std::string(); }
  bool waitForNotice(const std::function<bool(const std::string&)>& matches) {
    return testsupport::processEventsUntil([&] { return matches(noticeText()); });
  }

  SessionStore store() const { return SessionStore::inFolder(root_.path()); }
  // Reads from disk rather than from the model, to show what was actually saved.
  std::optional<VoiceSession> storedCopy(const QUuid& id) const {
    for (VoiceSession& s : store().loadAll()) {
      if (s.id == id) return std::move(s);
    }
    return std::nullopt;
  }
  fs::path audioFile(const QUuid& id) { return *store().audioPath(*model().session(id)); }

  static constexpr std::int64_t kBuffers = 100;  // 25.6 s at 16 kHz

  testsupport::AppLogCapture log_;
  int argc_ = 0;
  QCoreApplication app_{argc_, nullptr};
  testsupport::TemporaryFolder root_;
  testsupport::TemporaryFolder folder_;
  std::shared_ptr<testsupport::ManualClock> clock_ = std::make_shared<testsupport::ManualClock>();
  std::shared_ptr<testsupport::InputHold> hold_ = std::make_shared<testsupport::InputHold>();
  testsupport::ScriptedSpeechBackend::Installation backend_{
      std::make_shared<testsupport::ScriptedSpeechBackend>(std::vector<std::string>{"はい。", "そうです。"})};
  testsupport::FailingDisk disk_;
  fs::path input_;
  platform::PacedAudioInput* currentInput_ = nullptr;  // owned by the running recogniser
  std::unique_ptr<LiveModel> model_;
};

TEST_F(RecordingFaultsTest, WhileTheDiskIsFullTheRecordingSaysSoThenTellsWhatWasNotSaved) {
  disk_.fillAtWrite(3, 12);  // from the second fragment, for about twelve seconds
  const QUuid id = startRecording();
  hold_->at = 24 * kTapFrames;  // 6 s in
  waitForHold(24 * kTapFrames);
  // The failure is reported while the recording is still running.
  ASSERT_TRUE(waitForNotice([](const std::string& text) { return text == kCannotSave; })) << noticeText();
  EXPECT_EQ(model().phase(), LiveModel::Phase::recording);

  playToEnd();
  ASSERT_TRUE(waitForNotice([](const std::string& text) { return text.starts_with(kNotSavedPrefix); }))
      << noticeText();
  EXPECT_THAT(noticeText(), testing::EndsWith("秒を保存できませんでした。"));
  clock_->advance(10);  // the no-audio warning does not replace it
  QCoreApplication::processEvents();
  EXPECT_THAT(noticeText(), StartsWith(kNotSavedPrefix));
  // The log line names the conversation by its id.
  EXPECT_THAT(log_.messages(), Contains(StartsWith("録音ファイルに書き込めなかった: 会話 " + LiveModel::idText(id))));

  QCoro::waitFor(model().stop());
  const VoiceSession& done = *model().session(id);
  EXPECT_FALSE(done.segments.empty()) << "the transcript ran on";
  ASSERT_TRUE(done.duration.has_value());
  // 409600 / 16000 = 25.6 s, the full length of the input.
  const double given = double(kBuffers * kTapFrames) / kInputRate;
  EXPECT_NEAR(*done.duration, given, 0.05) << "silence stands in for what was lost";
  const testsupport::DecodedAudio audio = testsupport::readAudioFile(audioFile(id));
  // The decoded audio matches the duration to within one encoder frame, 1024 / 48000 ≈ 21 ms.
  EXPECT_NEAR(double(audio.length) / audio.sampleRate, *done.duration, kFrame);
  EXPECT_EQ(storedCopy(id), done);
}

TEST_F(RecordingFaultsTest, AStopOnAFullDiskSavesTheConversationAndTheNextStartsMendTheRecording) {
  disk_.fillAtWrite(5);  // from the fourth fragment on, for good
  const QUuid id = startRecording();
  playToEnd();
  QCoro::waitFor(model().stop());
  EXPECT_EQ(model().phase(), LiveModel::Phase::idle);
  EXPECT_TRUE(waitForNotice([](const std::string& text) { return text.starts_with(kNotSavedPrefix); }))
      << noticeText();
  const fs::path recording = audioFile(id);
  // The recording stays in the form that isCrashSafeForm checks, since it could not be finished.
  EXPECT_TRUE(platform::FragmentedAac::isCrashSafeForm(recording));
  const std::optional<VoiceSession> saved = storedCopy(id);
  ASSERT_TRUE(saved && saved->duration);
  // Only the fragments written before the disk filled count, which gives a duration of roughly 2.5
  // to 5.5 s.
  EXPECT_GT(*saved->duration, 2.5);
  EXPECT_LT(*saved->duration, 5.5);

  // The disk is still full at the next start: the recording waits, and the user reads why.
  restart();
  // The notice names the conversation by its title, not by its file.
  EXPECT_EQ(noticeText(), "ディスクに書き込めなかったため、途中で終わった録音「" + saved->title +
                              "」を仕上げられませんでした。録音はそのまま残っています。ディスクの空きを作ってから開き直すと仕上げます。");
  EXPECT_THAT(noticeText(), Not(HasSubstr(".m4a")));
  EXPECT_TRUE(platform::FragmentedAac::isCrashSafeForm(recording));

  disk_.free();
  // With space free, the restart finishes the recording. The file leaves the form that
  // isCrashSafeForm checks, and its length matches the saved duration to within one frame.
  restart();
  EXPECT_EQ(model().notice(), std::nullopt);
  EXPECT_FALSE(platform::FragmentedAac::isCrashSafeForm(recording));
  const testsupport::DecodedAudio audio = testsupport::readAudioFile(recording);
  ASSERT_TRUE(model().session(id) && model().session(id)->duration);
  EXPECT_NEAR(*model().session(id)->duration, *saved->duration, kFrame);
  EXPECT_NEAR(double(audio.length) / audio.sampleRate, *saved->duration, kFrame);
}

}  // namespace
}  // namespace veltovoice
