/*
 * Tests LiveModel::start() and the work around it: statuses, phases, notices, files, log lines,
 * levels and the elapsed-time ticker. model() builds the model lazily over a temporary root. Its
 * services read the fixture's fields when each start runs, so a test sets the microphone, input
 * rate, frame count, speech backend or diarizer mode first. The transcriber reads a generator
 * input, the diarizer is a TestDiarizer steered through a shared DiarizerControl, and a
 * ManualClock moves only by hand. Tests either block on start() with QCoro::waitFor, or keep the
 * task and pump events until the diarizer has entered prepare() before releasing it.
 */
#include "app/Model/LiveModel.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <QCoroTask>
#include <QTimer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevadEvev/LiveTranscriber.h"
#include "app/Model/AppLog.h"
#include "app/Model/UserLocale.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/GeneratorAudioInput.h"
#include "platform/sys/Error.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/StandardPaths.h"
#include "tests/support/EventLoop.h"
#include "tests/support/ManualClock.h"
#include "tests/support/ScriptedSpeechBackend.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::ScriptedSpeechBackend;

// Expected notice text when the microphone check returns false. It is compared verbatim, so any
// change to the model's wording must be made here too.
const std::string kMicrophoneNotice = "録音に使えるマイクが見つかりません。マイクをつなぎ、サウンドの設定で入力装置を選んでください。";
// Expected notice when recording receives no audio for too long. The silent-input test shows it
// appears between 5.0 and 5.5 seconds of clock time.
const std::string kNoAudioNotice = "マイクの音声が5秒以上届いていません。マイクの接続を確認してください。";

// 2025-03-03 09:05:00 in Tokyo.
const auto kMarch3 = std::chrono::system_clock::time_point(std::chrono::seconds(1740960300));

// What a test diarizer does and what was done to it; shared with the test, which may outlive it.
struct DiarizerControl {
  // succeed returns from prepare() at once, fail throws from it, and block keeps prepare()
  // spinning until released is set or a stop is requested.
  enum class Mode { succeed, fail, block };
  std::atomic<Mode> mode = Mode::succeed;
  std::atomic<bool> entered = false;   // prepare() has begun
  std::atomic<bool> released = false;  // a blocked prepare() may go on
  std::atomic<bool> cancelled = false;
  // Counts calls to append(), not samples. The level test reads it as the number of buffers that
  // reached the diarizer.
  std::atomic<int> appended = 0;
};

// Holds the control by shared_ptr, so the test can still read the flags after the model has
// destroyed the diarizer.
class TestDiarizer : public devadevev::SpeakerDiarizer {
 public:
  explicit TestDiarizer(std::shared_ptr<DiarizerControl> control) : control_(std::move(control)) {}

  // The blocking loop also ends on the stop token, so a start that gives up on the diarizer does
  // not hang waiting for released.
  void prepare(const fs::path&, TurnsHandler, std::stop_token stop) override {
    control_->entered = true;
    if (control_->mode == DiarizerControl::Mode::fail) {
      // The last argument is the message that FailingDiarizerRecordsWithoutSpeakers expects inside
      // parentheses in the fallback notice.
      throw platform::Error("TestError", "Test", 1, "モデルがありません");
    }
    while (control_->mode == DiarizerControl::Mode::block && !control_->released &&
           !stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void append(std::span<const float>, double) override { ++control_->appended; }
  void finish() override {}
  void cancel() override { control_->cancelled = true; }

 private:
  std::shared_ptr<DiarizerControl> control_;
};

// Makes the protected setPhase public, so tests can force paused or idle without a pause or stop
// path.
class TestModel : public LiveModel {
 public:
  using LiveModel::LiveModel;
  using LiveModel::setPhase;
};

// A model over a temporary root with the real store, log, recogniser (on a generator input and
// the scripted speech backend) and recording writer; a test diarizer; a hand-driven clock.
class RecordingStartTest : public ::testing::Test {
 protected:
  // Overwrites XDG_DATA_HOME (the third argument 1 forces it) before the lazily built model
  // exists, so paths resolved from it land in the data_ folder.
  RecordingStartTest() { setenv("XDG_DATA_HOME", data_.path().c_str(), 1); }
  // Opens the input first, so a generator still waiting at frame 0 returns and tearing down the
  // model cannot block on it. Processing events afterwards runs work the teardown posted while
  // app_ still exists.
  ~RecordingStartTest() override {
    openInput();
    model_.reset();
    QCoreApplication::processEvents();
  }

  // Builds a new SessionStore over the same root on each call, so every check reads what is on
  // disk now.
  SessionStore store() const { return SessionStore::inFolder(root_.path()); }

  TestModel& model() {
    if (!model_) {
      LiveModelServices services;
      services.clock = clock_;
      // Reads microphone_ when start calls it, not when the model is built.
      services.microphoneAuthorized = [this] { return microphone_; };
      // Called for each start, so inputRate_, inputFrames_ and the gate in effect at that moment
      // shape the input.
      services.makeTranscriber = [this] {
        return std::make_unique<devadevev::LiveTranscriber>(std::make_unique<platform::AudioEngine>(
            std::make_unique<platform::GeneratorAudioInput>(inputRate_, 1, inputFrames_,
                                                            [gate = inputOpen_](std::int64_t frame, std::uint32_t) {
                                                              // atomic::wait(false) blocks only while the gate
                                                              // holds false and returns once openInput() stores
                                                              // true and notifies. Only frame 0 waits; later
                                                              // frames flow freely.
                                                              if (frame == 0) gate->wait(false);
                                                              // A square wave of period 100 frames. For example,
                                                              // frame 149 gives 149 % 100 = 49, so the sample is
                                                              // 0.25. The level test expects its last level to be
                                                              // 0.25.
                                                              return frame % 100 < 50 ? 0.25f : -0.25f;
                                                            },
                                                            [] {
                                                              platform::PacedAudioInput::Pacing pacing;
                                                              // Speed 0 leaves the input unpaced, as the
                                                              // closeInput note describes.
                                                              pacing.speed = 0;
                                                              return pacing;
                                                            }())));
      };
      services.makeDiarizer = [this] { return std::make_unique<TestDiarizer>(diarizer_); };
      // Processing events here lets work queued by the constructor finish before the test inspects
      // or connects to the model.
      model_ = std::make_unique<TestModel>(root_.path(), services);
      QCoreApplication::processEvents();
    }
    return *model_;
  }

  // Runs a nested event loop until start's task completes, so signals and timers still fire during
  // the wait.
  void startAndWait() { QCoro::waitFor(model().start()); }

  // The input delivers nothing until openInput(): its buffers, unpaced, would otherwise all be gone
  // before a diarizer that became ready after the microphone started could see any of them.
  void closeInput() { inputOpen_->store(false); }
  // notify_all wakes a generator blocked in wait(false) at its first frame.
  void openInput() {
    inputOpen_->store(true);
    inputOpen_->notify_all();
  }

  // Flushes first so lines written just before are in the file. For each line it finds "] v" and
  // then the first space after the three characters of that match. Everything after that space is
  // kept: "[x] v9 text" yields "text".
  std::vector<std::string> logMessages() const {
    AppLog::flush();
    std::vector<std::string> messages;
    std::istringstream in(platform::readFile(AppLog::directory() / "veltovoice.log"));
    for (std::string line; std::getline(in, line);) {
      const std::size_t version = line.find("] v");
      messages.push_back(line.substr(line.find(' ', version + 3) + 1));
    }
    return messages;
  }

  // The error_code overload yields an end iterator instead of throwing, so a missing folder lists
  // as empty. Only filenames are returned, in the order the directory gives them.
  std::vector<fs::path> filesIn(const fs::path& folder) const {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path().filename());
    return files;
  }

  // Saves a conversation to disk with a fixed title and the given start time, and returns it so
  // tests can compare ids and selection.
  VoiceSession stored(double startedAt) {
    VoiceSession session;
    session.title = "前の会議";
    session.startedAt = startedAt;
    store().save(session);
    return session;
  }

  // argc_ is declared before app_ so it is initialised first and outlives the application, which
  // keeps a reference to it.
  int argc_ = 0;
  QCoreApplication app_{argc_, nullptr};
  testsupport::TemporaryFolder data_;
  testsupport::TemporaryFolder root_;
  // Starts at kMarch3 and moves only when a test calls advance().
  std::shared_ptr<testsupport::ManualClock> clock_ = std::make_shared<testsupport::ManualClock>(kMarch3);
  std::shared_ptr<DiarizerControl> diarizer_ = std::make_shared<DiarizerControl>();
  // Optional so a test can drop the scripted backend (the default build, without Japanese
  // recognition) or install a different one.
  std::optional<ScriptedSpeechBackend::Installation> backend_{
      std::in_place, std::make_shared<ScriptedSpeechBackend>(std::vector<std::string>{"こんにちは"})};
  bool microphone_ = true;
  double inputRate_ = 16000;
  std::int64_t inputFrames_ = 0;
  // Starts open, so the generator runs freely unless a test calls closeInput().
  std::shared_ptr<std::atomic<bool>> inputOpen_ = std::make_shared<std::atomic<bool>>(true);
  // Declared last, so it is destroyed before the clock, control and backend it was built with.
  std::unique_ptr<TestModel> model_;
};

TEST_F(RecordingStartTest, StartRecordsIntoANewConversationWithStatusesAndLog) {
  std::vector<LiveModel::Phase> phases;
  std::vector<std::string> statuses;
  QObject::connect(&model(), &LiveModel::phaseChanged, [&] { phases.push_back(model().phase()); });
  QObject::connect(&model(), &LiveModel::statusChanged, [&] { statuses.push_back(model().status()); });
  diarizer_->mode = DiarizerControl::Mode::block;
  QCoro::Task<> start = model().start();
  // Pumps events until prepare() has begun, which is the first point where the new conversation
  // exists.
  testsupport::processEventsUntil([&] { return diarizer_->entered.load(); });
  // While the diarizer prepares, the conversation exists in memory only.
  ASSERT_EQ(model().sessionCount(), 1);
  const VoiceSession& fresh = model().sessionAt(0);
  const QUuid id = fresh.id;
  EXPECT_EQ(model().liveID(), id);
  EXPECT_EQ(model().selectedID(), id);
  EXPECT_FALSE(fs::exists(store().conversationFile(id)));
  clock_->advance(30);  // a first model download takes a while
  diarizer_->released = true;
  QCoro::waitFor(start);

  EXPECT_THAT(phases, ElementsAre(LiveModel::Phase::starting, LiveModel::Phase::recording));
  EXPECT_THAT(statuses, ElementsAre("話者分離のモデルを初回だけダウンロードしています…", "音声認識を準備しています…", ""));
  const VoiceSession& live = *model().session(id);
  EXPECT_EQ(live.title, "3月3日 9:05 の録音");
  EXPECT_EQ(live.markdownFile, "2025-03-03 0905 3月3日 9：05 の録音.md");
  EXPECT_EQ(live.audioFile, LiveModel::idText(id) + ".m4a");
  // Advancing 30 seconds while prepare() was blocked moves startedAt to 1740960300 + 30. The start
  // time is therefore taken after preparation, not when start() was called, while the title still
  // shows the earlier minute.
  EXPECT_DOUBLE_EQ(unixSecondsFromRecordTime(live.startedAt), 1740960300.0 + 30);
  EXPECT_TRUE(fs::exists(store().conversationFile(id)));
  EXPECT_TRUE(fs::exists(store().sessionsDirectory / *live.markdownFile));
  EXPECT_TRUE(model().speakersAvailable());
  EXPECT_THAT(logMessages(), Contains("録音を開始: 会話 " + LiveModel::idText(id) + " 話者分離 あり"));
  EXPECT_FALSE(model().notice().has_value());
}

// A backend reporting missing assets plus an existing Models folder changes the first status and
// adds a recogniser-model status. The wait for four statuses covers progress that arrives after
// start() has returned.
TEST_F(RecordingStartTest, RecogniserProgressShowsAndAPresentModelsFolderSaysPreparing) {
  backend_.reset();
  backend_.emplace(std::make_shared<ScriptedSpeechBackend>(
      std::vector<std::string>{"x"}, ScriptedSpeechBackend::Directive::missingAssets));
  fs::create_directories(root_.path() / "Models");
  std::vector<std::string> statuses;
  QObject::connect(&model(), &LiveModel::statusChanged, [&] { statuses.push_back(model().status()); });
  startAndWait();
  // The last of the four expected statuses is the empty string the model sets once it is
  // recording.
  testsupport::processEventsUntil([&] { return statuses.size() >= 4; });
  EXPECT_THAT(statuses, ElementsAre("話者分離を準備しています…", "音声認識を準備しています…",
                                    "日本語の音声認識モデルを準備しています…", ""));
}

// With the selection cleared and no microphone, the conversation stored with startedAt 200 becomes
// selected. No new conversation is added, and the diarizer is never touched.
TEST_F(RecordingStartTest, WithoutMicrophoneNothingIsMadeAndTheNewestGetsSelected) {
  const VoiceSession older = stored(100);
  const VoiceSession newer = stored(200);
  microphone_ = false;
  model().setSelectedID(std::nullopt);
  startAndWait();
  EXPECT_EQ(model().phase(), LiveModel::Phase::idle);
  EXPECT_EQ(model().sessionCount(), 2);
  EXPECT_EQ(model().selectedID(), newer.id);
  ASSERT_TRUE(model().notice().has_value());
  EXPECT_EQ(model().notice()->text, kMicrophoneNotice);
  EXPECT_EQ(model().notice()->action, LiveModel::Notice::Action::microphone);
  EXPECT_THAT(logMessages(), Contains(::testing::StartsWith("録音を開始できなかった: ")));
  EXPECT_FALSE(diarizer_->entered);
}

// Both cases remove the backend so the recogniser fails, once after the diarizer succeeded and
// once after it failed. Each expects the stored conversation to stay selected and no new files.
TEST_F(RecordingStartTest, RecogniserFailureUndoesEverything) {
  struct Case {
    const char* name;
    DiarizerControl::Mode diarizer;
    std::string notice;
  };
  const Case cases[] = {
      {"after the diarizer was prepared", DiarizerControl::Mode::succeed, "日本語の音声認識モデルを読み込めませんでした。モデルの置き場所はヘルプの「ログを開く」で確かめられます。"},
      // The diarizer's notice said the recording goes on: the start's own failure replaces it.
      {"after the diarizer failed", DiarizerControl::Mode::fail, "日本語の音声認識モデルを読み込めませんでした。モデルの置き場所はヘルプの「ログを開く」で確かめられます。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new model and a new control, so nothing from the previous case's start
    // leaks in.
    model_.reset();
    backend_.reset();  // the default build: no Japanese
    diarizer_ = std::make_shared<DiarizerControl>();
    diarizer_->mode = c.diarizer;
    const VoiceSession previous = stored(100);
    startAndWait();
    EXPECT_EQ(model().phase(), LiveModel::Phase::idle);
    EXPECT_EQ(model().sessionCount(), 1);
    EXPECT_EQ(model().selectedID(), previous.id);
    EXPECT_FALSE(model().liveID().has_value());
    EXPECT_TRUE(diarizer_->cancelled);
    EXPECT_THAT(filesIn(root_.path() / "Audio"), IsEmpty());
    EXPECT_THAT(filesIn(store().sessionsDirectory), ElementsAre(LiveModel::idText(previous.id) + ".json"));
    ASSERT_TRUE(model().notice().has_value());
    EXPECT_EQ(model().notice()->text, c.notice);
    EXPECT_THAT(logMessages(), Contains(HasSubstr("日本語の音声認識モデルを読み込めませんでした。モデルの置き場所はヘルプの「ログを開く」で確かめられます。")));
    // The log says where the models belong and why none was found.
    EXPECT_THAT(logMessages(),
                Contains(AllOf(HasSubstr("モデルの置き場所 " + (platform::StandardPaths::applicationSupportDirectory() /
                                                                 "VeltoVoice" / "Models" / "parakeet-ja")
                                                                    .string() +
                                         "、"),
                               HasSubstr("理由: 音声認識エンジンが組み込まれていない"))));
    // Deletes this case's stored conversation, so the next case's sessions folder holds only its
    // own file.
    fs::remove(store().conversationFile(previous.id));
  }
}

// A throwing prepare() does not stop the start: recording proceeds without speakers, and both the
// notice and the log say so.
TEST_F(RecordingStartTest, FailingDiarizerRecordsWithoutSpeakers) {
  diarizer_->mode = DiarizerControl::Mode::fail;
  startAndWait();
  EXPECT_EQ(model().phase(), LiveModel::Phase::recording);
  EXPECT_FALSE(model().speakersAvailable());
  ASSERT_TRUE(model().notice().has_value());
  EXPECT_EQ(model().notice()->text, "話者分離を準備できなかったため、話者なしで続けます（モデルがありません）");
  EXPECT_THAT(logMessages(), Contains(HasSubstr("話者分離 なし")));
}

TEST_F(RecordingStartTest, BrokenInputOrAudioFolderFailsTheStartCleanly) {
  struct Case {
    const char* name;
    double rate;
    bool audioIsAFile;
  };
  for (const Case& c : {Case{"no input format", 0, false}, Case{"audio path is a file", 16000, true}}) {
    SCOPED_TRACE(c.name);
    model_.reset();
    // Clears whatever the previous case left at the Audio path, a folder or a file.
    fs::remove_all(root_.path() / "Audio");
    // A plain file named Audio stands where the audio folder must go.
    if (c.audioIsAFile) std::ofstream(root_.path() / "Audio") << "x";
    inputRate_ = c.rate;
    startAndWait();
    EXPECT_EQ(model().phase(), LiveModel::Phase::idle);
    EXPECT_EQ(model().sessionCount(), 0);
    EXPECT_THAT(filesIn(store().sessionsDirectory), IsEmpty());
    // When Audio is a file there is no folder whose contents could be listed.
    if (!c.audioIsAFile) {
      EXPECT_THAT(filesIn(root_.path() / "Audio"), IsEmpty());
    }
    EXPECT_TRUE(model().notice().has_value());
  }
}

// The input stays closed until the diarizer is ready, so all 300 buffers reach it. Levels are
// capped at kMaxLevels, and elapsed time advances only while recording, not while paused.
TEST_F(RecordingStartTest, LevelsKeepTheLast240AndTheTickerCountsOnlyWhileRecording) {
  // 300 × 4096 = 1,228,800 frames.
  inputFrames_ = 300 * 4096;  // 300 tap buffers
  closeInput();
  startAndWait();
  testsupport::processEventsUntil([&] { return model().speakersAvailable(); });
  ASSERT_TRUE(model().speakersAvailable());
  openInput();
  testsupport::processEventsUntil([&] { return diarizer_->appended >= 300; });
  ASSERT_GE(diarizer_->appended, 300);
  testsupport::processEventsUntil([&] { return model().levels().size() == LiveModel::kMaxLevels; });
  EXPECT_EQ(model().levels().size(), LiveModel::kMaxLevels);
  EXPECT_NEAR(model().levels().back(), 0.25, 1e-6);

  clock_->advance(1.0);
  EXPECT_DOUBLE_EQ(model().elapsed(), 1.0);
  model().setPhase(LiveModel::Phase::paused);
  clock_->advance(10.0);
  EXPECT_DOUBLE_EQ(model().elapsed(), 1.0);
  // While paused, the 10 seconds without audio raise no silence warning.
  EXPECT_FALSE(model().notice().has_value()) << "no warning while paused";
}

TEST_F(RecordingStartTest, SilentInputWarnsAfterFiveSecondsAndAgainAfterDismissal) {
  // inputFrames_ is still 0, so no level ever arrives.
  startAndWait();  // the generator delivers nothing
  clock_->advance(5.0);
  EXPECT_FALSE(model().notice().has_value());
  clock_->advance(0.5);
  ASSERT_TRUE(model().notice().has_value());
  EXPECT_EQ(model().notice()->text, kNoAudioNotice);
  // Dismissing the warning does not silence it: half a second later it is raised again.
  model().setNotice(std::nullopt);
  clock_->advance(0.5);
  EXPECT_EQ(model().notice()->text, kNoAudioNotice);
  // A different notice is not overwritten by the silence warning two seconds later.
  model().setNotice(LiveModel::Notice{"別の知らせ", std::nullopt});
  clock_->advance(2.0);
  EXPECT_EQ(model().notice()->text, "別の知らせ");
}

// Blocks prepare() to show that start() does not hold the event loop. A zero-delay timer still
// fires, and a second start() during preparation or recording adds no conversation.
TEST_F(RecordingStartTest, PreparationKeepsTheEventLoopRunningAndRefusesASecondStart) {
  diarizer_->mode = DiarizerControl::Mode::block;
  QCoro::Task<> start = model().start();
  testsupport::processEventsUntil([&] { return diarizer_->entered.load(); });
  bool delivered = false;
  QTimer::singleShot(0, [&] { delivered = true; });
  testsupport::processEventsUntil([&] { return delivered; });
  EXPECT_TRUE(delivered);
  QCoro::waitFor(model().start());  // returns at once
  EXPECT_EQ(model().sessionCount(), 1);
  EXPECT_EQ(model().phase(), LiveModel::Phase::starting);
  diarizer_->released = true;
  QCoro::waitFor(start);
  EXPECT_EQ(model().phase(), LiveModel::Phase::recording);
  QCoro::waitFor(model().start());
  EXPECT_EQ(model().sessionCount(), 1);
}

// Without a backend the start fails after the diarizer is released. The rename, saved after the
// debounce, wrote a file, and the memo edit is still pending. After the failure and 10 more
// seconds, neither file nor conversation remains.
TEST_F(RecordingStartTest, AFailedStartLeavesNoFilesEvenAfterAnEditWhileStarting) {
  backend_.reset();
  diarizer_->mode = DiarizerControl::Mode::block;
  QCoro::Task<> start = model().start();
  testsupport::processEventsUntil([&] { return diarizer_->entered.load(); });
  const QUuid id = model().sessionAt(0).id;
  model().renameSession(id, "名前を変えた");
  clock_->advance(LiveModel::kSaveDebounceSeconds);
  ASSERT_TRUE(fs::exists(store().conversationFile(id)));
  model().updateMemo(id, "まだ保存待ち");
  diarizer_->released = true;
  QCoro::waitFor(start);
  clock_->advance(10);
  EXPECT_EQ(model().sessionCount(), 0);
  EXPECT_THAT(filesIn(store().sessionsDirectory), IsEmpty());
  EXPECT_THAT(filesIn(root_.path() / "Audio"), IsEmpty());
}

// Both starts fall in the same clock minute, so the second markdown name gets a " 2" suffix.
// sessionAt(0) is the newest conversation.
TEST_F(RecordingStartTest, TwoStartsInOneMinuteGetDistinctMarkdownNames) {
  startAndWait();
  const std::string first = *model().sessionAt(0).markdownFile;
  // Stopping is not built here: put the model back to idle by hand.
  model().setPhase(LiveModel::Phase::idle);
  startAndWait();
  ASSERT_EQ(model().sessionCount(), 2);
  EXPECT_EQ(first, "2025-03-03 0905 3月3日 9：05 の録音.md");
  EXPECT_EQ(*model().sessionAt(0).markdownFile, "2025-03-03 0905 3月3日 9：05 の録音 2.md");
}

// 300 copies of a three-byte UTF-8 character make 900 bytes, plus "/" and ":". The name must still
// fit in 255 bytes and keep its ".md" ending.
TEST(RecordingNameTest, LongTitlesStayWithinAFileName) {
  std::string title;
  for (int i = 0; i < 300; ++i) title += "議";
  const std::string name = SessionStore::markdownFileName(762844029.0, title + "/:");
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(".md"));
  EXPECT_EQ(LiveModel::defaultTitle(kMarch3), "3月3日 9:05 の録音");
}

}  // namespace
}  // namespace veltovoice
