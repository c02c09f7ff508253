#include <atomic>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include <QString>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Processing/MinutesMaker.h"
#include "app/Processing/MinutesPanel.h"
#include "app/Processing/TaskExtractor.h"
#include "app/Processing/TasksPanel.h"
#include "app/Shell/WrappedText.h"
#include "platform/sys/FileIO.h"
#include "tests/app/Processing/PanelFixture.h"
#include "tests/support/AppLogCapture.h"

namespace veltovoice {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

const QString kNotReady =
    QStringLiteral("言語モデルのサーバーが応答しません。サーバーが動いているか確かめて、もう一度試してください。");

// A sentence of `count` characters, so that three of them fill two chunks of the language model.
std::string longText(const std::string& character, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += character;
  return text;
}

// One conversation with minutes and extracted tasks, as a user has it after a first run, and one
// without either; panels of both. The loopback server answers every kind of request; a test takes
// it away in one of two ways and puts it back.
class LanguageModelGoneTest : public testing::PanelTest {
 protected:
  enum class Away { stopped, unavailable503 };

  void SetUp() override {
    VoiceSession full;
    full.segments = {testing::sentence(longText("あ", 600), 1), testing::sentence(longText("い", 600), 30),
                     testing::sentence(longText("う", 600), 60)};
    TopicTag topic;
    topic.title = "見積もり";
    topic.startSegmentID = full.segments.front().id;
    topic.points = {"来週までに送る"};
    full.topics = std::vector<TopicTag>{topic};
    full.tasks = std::vector<TaskItem>{testing::task("見積書を送る"), testing::task("契約書を確認する")};
    full.tasksScannedThrough = 60;
    tasksBefore_ = full.tasks;
    full_ = store(full);
    VoiceSession empty;
    empty.segments = {testing::sentence("来週までに見積もりを送ります。", 1)};
    empty_ = store(empty);

    fake_.setScript([this](const testsupport::LanguageModelFake::Request& request) {
      // The server that answers 503 does so after the answers the run is allowed.
      if (refusing503_ && answered_++ >= allowed_) {
        return testsupport::LanguageModelFake::error(503, "Loading model");
      }
      return answerTo(request);
    });
    minutes_ = &show<MinutesPanel>(full_);
    tasks_ = &show<TasksPanel>(full_);
    emptyMinutes_ = &show<MinutesPanel>(empty_);
    emptyTasks_ = &show<TasksPanel>(empty_);
    // The conversation whose runs fail is the one on screen: their notices need no name.
    model().setSelectedID(full_);
    json_ = fileBytes(jsonFile());
    markdown_ = fileBytes(markdownFile());
    ASSERT_FALSE(json_.empty());
    ASSERT_FALSE(markdown_.empty());
  }

  static testsupport::LanguageModelFake::Answer answerTo(const testsupport::LanguageModelFake::Request& request) {
    using Fake = testsupport::LanguageModelFake;
    if (request.system == MinutesMaker::kBoundaryInstructions) {
      return Fake::content(R"({"topics":[{"n":0,"title":"新しい話題"}]})");
    }
    if (request.system == MinutesMaker::kSummaryInstructions) {
      return Fake::content(R"({"points":["新しい要点"],"decisions":[]})");
    }
    if (request.system == TaskExtractor::kGroupingInstructions) {
      return Fake::content(R"({"groups":[{"title":"書類","members":[0,1]}]})");
    }
    return Fake::content(
        R"({"items":[{"title":"新しいタスク","assignee":"","due":"","time":"00:01","parent":""}]})");
  }

  std::string fileBytes(const std::filesystem::path& path) const {
    return std::filesystem::exists(path) ? platform::readFile(path) : std::string();
  }

  std::filesystem::path jsonFile() const { return SessionStore::inFolder(root_.path()).conversationFile(full_); }
  std::filesystem::path markdownFile() const {
    return SessionStore::inFolder(root_.path()).sessionsDirectory / (LiveModel::idText(full_) + ".md");
  }

  static bool says(const MinutesPanel& minutes, const TasksPanel& tasks, const QString& text) {
    return minutes.emptyText()->isVisible() && minutes.emptyText()->text() == text &&
           tasks.emptyText()->isVisible() && tasks.emptyText()->text() == text;
  }

  bool available() const { return languageModel_->availability().isAvailable(); }

  // The server answers again; both panels of the empty conversation offer their actions.
  void bringBack() {
    refusing503_ = false;
    fake_.setProbeAnswer(200);
    fake_.listenAgain();
    ASSERT_TRUE(testsupport::processEventsUntil([&] {
      return emptyMinutes_->makeButton()->isVisible() && emptyTasks_->extractButton()->isVisible();
    }));
    ASSERT_TRUE(available());
  }

  // The 503 server answers `allowed` requests of the run first.
  void takeAway(Away how, int allowed) {
    answered_ = 0;
    allowed_ = allowed;
    if (how == Away::stopped) {
      fake_.stopListening();
    } else {
      fake_.setProbeAnswer(503);
      refusing503_ = true;
    }
  }

  bool jobsDone() {
    return model().jobs().empty() && !model().taskJobs().contains(full_) && !model().minutesJobs().contains(full_);
  }

  // What a run that the server's going away ended leaves: the conversation as it was, byte for
  // byte on disk, the run's failure told at once, and both panels saying why.
  void expectUntouched(const std::string& words) {
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return jobsDone(); }));
    clock_->advance(LiveModel::kSaveDebounceSeconds);
    testsupport::settleEvents();
    EXPECT_FALSE(available()) << "availability follows the first failed request";
    ASSERT_TRUE(model().notice().has_value());
    EXPECT_EQ(model().notice()->text.rfind(words, 0), 0u) << model().notice()->text;
    const VoiceSession& now = current(full_);
    ASSERT_TRUE(now.topics.has_value());
    ASSERT_EQ(now.topics->size(), 1u);
    EXPECT_EQ(now.topics->front().title, "見積もり");
    EXPECT_EQ(now.tasks, tasksBefore_);
    EXPECT_EQ(now.tasksScannedThrough, 60);
    EXPECT_EQ(fileBytes(jsonFile()), json_);
    EXPECT_EQ(fileBytes(markdownFile()), markdown_);
    // The panels of both conversations, under the kept minutes and tasks where there are some.
    EXPECT_TRUE(testsupport::processEventsUntil([&] {
      return says(*minutes_, *tasks_, kNotReady) && says(*emptyMinutes_, *emptyTasks_, kNotReady);
    }));
    EXPECT_TRUE(minutes_->makeAction()->isEnabled());
  }

  QUuid full_;
  QUuid empty_;
  std::string json_;
  std::string markdown_;
  std::optional<std::vector<TaskItem>> tasksBefore_;
  std::atomic<bool> refusing503_ = false;
  std::atomic<int> answered_ = 0;
  std::atomic<int> allowed_ = 0;
  MinutesPanel* minutes_ = nullptr;
  TasksPanel* tasks_ = nullptr;
  MinutesPanel* emptyMinutes_ = nullptr;
  TasksPanel* emptyTasks_ = nullptr;
};

TEST_F(LanguageModelGoneTest, RunsThatLoseTheServerLeaveTheConversationAsItWas) {
  struct Case {
    const char* name;
    Away away;
  };
  testsupport::AppLogCapture log;
  for (const Case& c : {Case{"server stopped", Away::stopped}, Case{"server answers 503", Away::unavailable503}}) {
    SCOPED_TRACE(c.name);
    // The 503 server lets the minutes find their topics and the extraction find its first chunk's
    // tasks before it goes; neither reaches the conversation.
    struct Operation {
      const char* name;
      int allowed;
      std::function<void()> trigger;
      std::string words;
    };
    const Operation operations[] = {
        {"minutes made again", 2, [&] { minutes_->makeAction()->trigger(); }, "議事録を作れませんでした: "},
        {"tasks extracted again", 1, [&] { tasks_->reextractAction()->trigger(); }, "タスクを抜き出せませんでした: "},
        {"tasks regrouped", 0, [&] { tasks_->regroupAction()->trigger(); }, "タスクをまとめられませんでした: "},
    };
    for (const Operation& operation : operations) {
      SCOPED_TRACE(operation.name);
      bringBack();
      model().setNotice(std::nullopt);
      const std::size_t before = fake_.requests().size();
      takeAway(c.away, operation.allowed);
      operation.trigger();
      expectUntouched(operation.words);
      // The run ended at the first refused request.
      const std::size_t asked = fake_.requests().size() - before;
      EXPECT_EQ(asked, c.away == Away::unavailable503 ? static_cast<std::size_t>(operation.allowed) + 1 : 0u);
    }
  }
  // No notice and no log line carries the transport's words; the log keeps the address.
  EXPECT_THAT(log.messages(), Contains(HasSubstr("LanguageModelUnavailableError")));
  EXPECT_THAT(log.messages(), Contains(HasSubstr(fake_.url())));

  // Back again: both panels act, and a run now changes the conversation.
  bringBack();
  model().setNotice(std::nullopt);
  tasks_->reextractAction()->trigger();
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return jobsDone(); }));
  EXPECT_FALSE(model().notice().has_value());
  EXPECT_THAT(outline(full_), Contains("- [ ] 新しいタスク"));
}

}  // namespace
}  // namespace veltovoice
