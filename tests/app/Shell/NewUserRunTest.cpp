#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "DevadEvev/JapaneseSpeechBackend.h"
#include "app/Model/SessionStore.h"
#include "app/Processing/MinutesMaker.h"
#include "app/Processing/MinutesPanel.h"
#include "app/Processing/TasksPanel.h"
#include "app/Shell/MainWindow.h"
#include "app/Shell/WrappedText.h"
#include "platform/lm/SystemLanguageModel.h"
#include "platform/speech/SpeechBackend.h"
#include "tests/app/Shell/AppEntryFixture.h"
#include "tests/support/LanguageModelFake.h"

namespace veltovoice {
namespace {

using ::testing::StartsWith;

TaskItem extracted(const std::string& title) {
  TaskItem task;
  task.title = title;
  task.sourceStart = 1;
  return task;
}

// The application as a new user meets it: the delegate with its model and store in a temporary
// folder, no speech models, a model hub that refuses connections, the real diarizer and the
// Japanese backend; a language-model server on loopback that the user stops and starts again.
class NewUserRunTest : public testing::AppEntryTest {
 protected:
  NewUserRunTest() {
    backend_.reset();
    platform::SpeechBackend::install(std::make_shared<devadevev::JapaneseSpeechBackend>(root() / "Models"));
  }
  ~NewUserRunTest() override {
    delegate_.reset();
    platform::SpeechBackend::install(nullptr);
  }

  AppDelegate& launchWithServer() {
    AppDelegate::Setup made = setup();
    made.services.makeDiarizer = [] { return std::make_unique<devadevev::SpeakerDiarizer>(); };
    languageModel_ = std::make_shared<platform::SystemLanguageModel>(fake_.configuration());
    made.services.languageModel = languageModel_;
    delegate_ = std::make_unique<AppDelegate>(std::move(made));
    QObject::connect(delegate_.get(), &AppDelegate::quitReady, [this] { ++quitReady_; });
    delegate_->launch();
    return *delegate_;
  }

  // A conversation of an earlier meeting with its minutes and extracted tasks.
  QUuid storeEarlierMeeting() {
    VoiceSession session;
    session.title = "定例会議";
    LiveSegment sentence;
    sentence.text = "来週までに見積書を送ります。";
    sentence.start = 1;
    session.segments = {sentence};
    TopicTag topic;
    topic.title = "見積もり";
    topic.startSegmentID = sentence.id;
    topic.points = {"来週までに送る"};
    session.topics = std::vector<TopicTag>{topic};
    session.tasks = std::vector<TaskItem>{extracted("見積書を送る"), extracted("日程を決める")};
    session.tasksScannedThrough = 1;
    session.markdownFile = "2025-03-03 0905 定例会議.md";
    SessionStore::inFolder(root()).save(session);
    return session.id;
  }

  std::string bytesOf(const std::filesystem::path& path) const { return platform::readFile(path); }

  testsupport::LanguageModelFake fake_;
  std::shared_ptr<platform::SystemLanguageModel> languageModel_;
};

TEST_F(NewUserRunTest, FirstRecordingAServerThatGoesAwayAndAQuitWhileASummaryHangs) {
  const QUuid earlier = storeEarlierMeeting();
  const SessionStore store = SessionStore::inFolder(root());
  const std::filesystem::path json = store.conversationFile(earlier);
  const std::filesystem::path markdown = store.sessionsDirectory / "2025-03-03 0905 定例会議.md";
  const std::string jsonBefore = bytesOf(json);
  const std::string markdownBefore = bytesOf(markdown);
  launchWithServer();
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return languageModel_->availability().isAvailable(); }));

  // "新規録音を開始": no models and no network; the recording does not start and says why.
  delegate().recordingCommands()->start()->trigger();
  ASSERT_TRUE(testsupport::processEventsUntil([&] {
    return model().phase() == LiveModel::Phase::idle && model().notice().has_value() &&
           model().notice()->text.starts_with("日本語の音声認識モデルを取得できませんでした。");
  }));
  EXPECT_THAT(model().notice()->text, StartsWith("日本語の音声認識モデルを取得できませんでした。モデルを " +
                                                 (root() / "Models" / "parakeet-ja").string() + " に置くか"));
  EXPECT_EQ(model().sessionCount(), 1);
  EXPECT_EQ(model().selectedID(), earlier);
  std::error_code ignored;
  EXPECT_TRUE(!std::filesystem::exists(root() / "Audio") || std::filesystem::is_empty(root() / "Audio", ignored));
  model().setNotice(std::nullopt);

  // The earlier meeting, with the server stopped: redoing the minutes and extracting the tasks
  // again change nothing and show no notice; both panels say the server does not answer.
  auto* minutes = delegate().window()->findChild<MinutesPanel*>();
  auto* tasks = delegate().window()->findChild<TasksPanel*>();
  ASSERT_TRUE(minutes && tasks);
  fake_.stopListening();
  minutes->makeAction()->trigger();
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return model().jobs().empty(); }));
  EXPECT_FALSE(languageModel_->availability().isAvailable());
  // The minutes stay, and the panel says why nothing changed.
  EXPECT_TRUE(testsupport::processEventsUntil([&] { return minutes->emptyText()->isVisible(); }));
  EXPECT_EQ(minutes->emptyText()->text().toStdString(),
            "言語モデルのサーバーが応答しません。サーバーが動いているか確かめて、もう一度試してください。");
  tasks->reextractAction()->trigger();
  testsupport::settleEvents();
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return model().jobs().empty(); }));
  clock_->advance(LiveModel::kSaveDebounceSeconds);
  testsupport::settleEvents();
  ASSERT_TRUE(model().notice().has_value()) << "extracting again with the server known gone says so";
  EXPECT_EQ(model().notice()->text,
            "言語モデルのサーバーが応答しません。サーバーが動いているか確かめて、もう一度試してください。");
  EXPECT_EQ(bytesOf(json), jsonBefore);
  EXPECT_EQ(bytesOf(markdown), markdownBefore);
  EXPECT_EQ(model().session(earlier)->tasks->size(), 2u);

  // The server is back: the panels act again, and the tasks are extracted anew.
  fake_.listenAgain();
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return languageModel_->availability().isAvailable(); }));
  model().setNotice(std::nullopt);
  fake_.setScript([](const testsupport::LanguageModelFake::Request&) {
    return testsupport::LanguageModelFake::content(
        R"({"items":[{"title":"見積書を送る","assignee":"","due":"来週","time":"00:01","parent":""}]})");
  });
  tasks->reextractAction()->trigger();
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return model().jobs().empty() && !model().taskJobs().contains(earlier); }));
  EXPECT_FALSE(model().notice().has_value());
  ASSERT_EQ(model().session(earlier)->tasks->size(), 1u);
  EXPECT_EQ(model().session(earlier)->tasks->front().due, "来週");

  // 「議事録を取り直す」 finds its headings and hangs on the summary; meanwhile the user renames the
  // meeting, and quits. The old minutes are on disk with the new title.
  fake_.setScript([](const testsupport::LanguageModelFake::Request& request) {
    if (request.system == MinutesMaker::kBoundaryInstructions) {
      return testsupport::LanguageModelFake::content(R"({"topics":[{"n":0,"title":"新しい話題"}]})");
    }
    testsupport::LanguageModelFake::Answer held =
        testsupport::LanguageModelFake::content(R"({"points":["新しい要点"],"decisions":[]})");
    held.held = true;
    return held;
  });
  const std::size_t asked = fake_.requests().size();
  minutes->redoButton()->click();
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return fake_.requests().size() == asked + 2; }));
  EXPECT_TRUE(testsupport::processEventsUntil([&] {
    return minutes->emptyText()->isVisible() &&
           minutes->emptyText()->text().startsWith(QStringLiteral("議事録を作り直しています…"));
  }));
  model().renameSession(earlier, "定例会議（改）");
  ASSERT_TRUE(quitAndWait(AppDelegate::QuitRequest::ask));
  delegate_.reset();
  fake_.release();
  const VoiceSession kept = store.loadAll().front();
  EXPECT_EQ(kept.title, "定例会議（改）");
  ASSERT_TRUE(kept.topics && kept.topics->size() == 1u);
  EXPECT_EQ(kept.topics->front().title, "見積もり");
  EXPECT_THAT(kept.topics->front().points, ::testing::ElementsAre("来週までに送る"));
}

}  // namespace
}  // namespace veltovoice
