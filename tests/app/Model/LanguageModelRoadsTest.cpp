#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Editor/TopicHeader.h"
#include "app/Model/LiveModel.h"
#include "app/Model/SessionStore.h"
#include "app/Processing/MinutesPanel.h"
#include "app/Processing/TaskRow.h"
#include "app/Processing/TasksPanel.h"
#include "tests/app/Model/LanguageModelJobFixture.h"
#include "tests/app/Model/LanguageModelJobsScene.h"
#include "tests/app/Processing/PanelFixture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LanguageModelFake.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::LanguageModelJob;
using Fake = testsupport::LanguageModelFake;
using testing::rendered;

// How the server fails a request: an error status, a 200 that is no answer, a connection that
// breaks or never answers, or the model declining.
enum class Failure { status401, status429, status500, webPage, cutJson, reset, timeout, declined };

// Each failure's name in the test's name, and what the user reads after the job's own words.
struct FailureText {
  const char* name;
  const char* reason;
};

FailureText textOf(Failure failure) {
  const FailureText texts[] = {
      {"status401",
       "言語モデルのサーバーが API キーを受け付けません。VELTOVOICE_LM_API_KEY か設定ファイルの languageModel/apiKey を確かめてください。"},
      {"status429", "言語モデルが混み合っています。しばらくしてからもう一度試してください。"},
      {"status500", "サーバーでエラーが起きました。"},
      {"webPage", "言語モデルの答えを読み取れませんでした。"},
      {"cutJson", "言語モデルの答えを読み取れませんでした。"},
      {"reset", "ネットワーク接続が切れました。"},
      {"timeout", "要求がタイムアウトになりました。"},
      {"declined", "言語モデルが答えを断りました。"},
  };
  return texts[static_cast<int>(failure)];
}

const char* failureName(Failure failure) { return textOf(failure).name; }
std::string reasonText(Failure failure) { return textOf(failure).reason; }

Fake::Answer failingAnswer(Failure failure, const Fake::Request& request) {
  switch (failure) {
    case Failure::status401: return Fake::error(401, "Invalid API Key", "authentication_error");
    case Failure::status429: return Fake::error(429, "Rate limit reached", "rate_limit_error");
    case Failure::status500: return Fake::error(500, "Internal Server Error");
    case Failure::webPage: return Fake::Answer{200, "<!DOCTYPE html><html><body>メンテナンス中</body></html>", "text/html"};
    case Failure::cutJson: {
      Fake::Answer answer = testing::meetingAnswer(request);
      answer.body.resize(answer.body.size() / 2);
      return answer;
    }
    case Failure::reset:
    case Failure::timeout: return testing::meetingAnswer(request);
    case Failure::declined: return Fake::refusal("この内容にはお答えできません。");
  }
  return {};
}

using testing::Reach;

struct Case {
  LanguageModelJob job;
  Failure failure;
  Reach reach;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << testing::jobName(c.job) << " " << failureName(c.failure) << (c.reach == Reach::later ? " later" : " every");
}

// The meeting stored, with the loopback language model answering well up to the request that a
// case fails.
class LanguageModelRoadsTest : public testing::LanguageModelJobTest {
 protected:
  // Requests before `failing` get the meeting's answers; request `failing` gets `failure` and is
  // held until released, and so is every later one.
  void serve(std::size_t failing, Failure failure) {
    fake_.setScript([this, failing, failure](const Fake::Request& request) {
      const std::size_t number = asked_++;
      if (number < failing) return testing::meetingAnswer(request);
      Fake::Answer answer = failingAnswer(failure, request);
      answer.held = true;
      return answer;
    });
  }
};

class LanguageModelFailureTest : public LanguageModelRoadsTest, public ::testing::WithParamInterface<Case> {};

// Whatever fails, and wherever it fails, the job puts nothing of its own in place: the files are
// the ones before the job plus the user's edits made while it ran (after a recording, plus what the
// chunks before the failure found and the scanned point at their end), and the notice says what
// failed.
TEST_P(LanguageModelFailureTest, LeavesTheStateBeforePlusTheEditsAndSaysWhy) {
  const Case c = GetParam();
  if (c.failure == Failure::timeout) {
    platform::LanguageModelConfiguration configuration = fake_.configuration();
    // Long enough for the edits below to come first on a busy machine.
    configuration.timeoutSeconds = 4;
    languageModel_ = std::make_shared<platform::SystemLanguageModel>(configuration);
    languageModel_->refreshAvailability();
  }
  const std::size_t failing = testing::firstWrong(c.job, c.reach);
  serve(failing, c.failure);
  testing::startJob(model(), id_, c.job);
  ASSERT_TRUE(arrived(failing + 1));
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return model().jobs().count(id_) > 0; }));
  const QUuid added = testing::editMeanwhile(model(), id_);

  switch (c.failure) {
    case Failure::reset:
      fake_.breakHeldAnswers();
      fake_.release();
      break;
    case Failure::timeout: break;  // the held answer never comes
    default: fake_.release(); break;
  }
  waitForTheEnd();
  // A server that went away is asked again first: its models list answers, so the notice follows.
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return model().notice().has_value(); }));
  EXPECT_EQ(model().notice()->text, testing::failureWords(c.job) + reasonText(c.failure));
  // A declined part is skipped and the next one asked; any other failure ends the job at once.
  if (c.failure != Failure::declined) {
    EXPECT_EQ(fake_.requests().size(), failing + 1) << "nothing is asked after the failure";
  }

  expectTheStateBeforePlusTheEdits(c.job, c.reach, added);
  fake_.release();
}

std::vector<Case> failureCases() {
  std::vector<Case> cases;
  const Failure failures[] = {Failure::status401, Failure::status429, Failure::status500, Failure::webPage,
                              Failure::cutJson,   Failure::reset,     Failure::timeout};
  for (LanguageModelJob job : {LanguageModelJob::minutes, LanguageModelJob::reextraction,
                               LanguageModelJob::afterRecording, LanguageModelJob::regrouping}) {
    for (Failure failure : failures) {
      cases.push_back(Case{job, failure, Reach::every});
      // The grouping is one request.
      if (job != LanguageModelJob::regrouping) cases.push_back(Case{job, failure, Reach::later});
    }
    // The model declining every part leaves nothing to put in place; for the minutes also when
    // only the summaries are declined.
    cases.push_back(Case{job, Failure::declined, Reach::every});
  }
  cases.push_back(Case{LanguageModelJob::minutes, Failure::declined, Reach::later});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(JobsFailuresAndReach, LanguageModelFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(testing::jobName(info.param.job)) + "_" +
                                  failureName(info.param.failure) + "_" +
                                  (info.param.reach == Reach::later ? "later" : "every");
                         });

// A title being typed in a topic heading when the minutes are made again is the user's: it is
// renamed before the job takes its snapshot, so it is in the file while the job runs and stays
// when the job fails.
TEST_F(LanguageModelRoadsTest, TitleTypedBeforeARedoIsKept) {
  auto& minutes = show<MinutesPanel>(id_);
  const QUuid topicID = current(id_).topics->front().id;
  auto* header = new TopicHeader(model(), id_, topicID, window_.get());
  window_->layout()->addWidget(header);
  header->show();
  testsupport::settleEvents();
  header->openEditor();
  QLineEdit* field = header->titleField();
  ASSERT_NE(field, nullptr);
  ASSERT_TRUE(field->hasFocus());
  field->selectAll();
  testing::typeInto(field, QStringLiteral("予定の確認"));

  serve(0, Failure::status429);
  ASSERT_TRUE(minutes.redoButton()->isEnabled());
  minutes.redoButton()->click();  // the button takes no focus, as a click on it does not
  ASSERT_TRUE(arrived(1));
  EXPECT_EQ(header->titleField(), nullptr) << "the topics take no edits while the job runs";
  EXPECT_EQ(stored(id_).topics->front().title, "予定の確認") << "while the redo is held";

  fake_.release();
  waitForTheEnd();
  ASSERT_TRUE(model().notice().has_value());
  EXPECT_EQ(model().notice()->text, testing::failureWords(LanguageModelJob::minutes) + reasonText(Failure::status429));
  VoiceSession expected = before_;
  expected.topics->front().title = "予定の確認";
  EXPECT_EQ(onDisk(), rendered(expected));
  EXPECT_EQ(header->title().toStdString(), "予定の確認");
}

// A task title being typed when a re-extraction ends makes the task the user's: the run's result
// does not take it away with the automatic tasks it replaces.
TEST_F(LanguageModelRoadsTest, TaskTitleTypedDuringAReextractionIsKept) {
  auto& tasks = show<TasksPanel>(id_);
  QUuid typedID;
  for (const TaskItem& task : *current(id_).tasks) {
    if (task.title == "見積書を送る") typedID = task.id;
  }
  TaskRow* row = tasks.row(typedID);
  ASSERT_NE(row, nullptr);
  // The server answers only after the typing has begun; the row keeps the field's focus.
  fake_.setScript([](const Fake::Request& request) {
    Fake::Answer answer = testing::meetingAnswer(request);
    answer.held = true;
    return answer;
  });
  model().reextractTasks(id_);
  ASSERT_TRUE(arrived(1));
  row->titleField()->setFocus();
  ASSERT_TRUE(row->focused());
  row->titleField()->selectAll();
  testing::typeInto(row->titleField(), QStringLiteral("見積書を三件送る"));
  EXPECT_EQ(current(id_).tasks->front().title, "見積書を送る") << "nothing committed yet";

  fake_.release();
  waitForTheEnd();
  const VoiceSession written = stored(id_);
  std::vector<std::string> titles;
  for (const TaskItem& task : *written.tasks) titles.push_back(task.title);
  EXPECT_THAT(titles, ElementsAre("見積書を三件送る", "会場を押さえる"));
  const TaskItem& kept = current(id_).tasks->front();
  EXPECT_EQ(kept.id, typedID);
  EXPECT_TRUE(kept.manual);
}

// A task the user deletes while the tasks are extracted again stays deleted, even though the
// model finds it again.
TEST_F(LanguageModelRoadsTest, TaskDeletedDuringAReextractionStaysDeleted) {
  fake_.setScript([this](const Fake::Request&) {
    Fake::Answer answer = Fake::content(
        R"({"items":[{"title":"見積書を送る","assignee":"","due":"","time":"01:00","parent":""},)"
        R"({"title":"日程を決める","assignee":"","due":"","time":"01:00","parent":""}]})");
    answer.held = asked_++ == 1;
    return answer;
  });
  model().reextractTasks(id_);
  ASSERT_TRUE(arrived(2));
  // A copy: deleting changes the conversation's list.
  const std::vector<TaskItem> before = *current(id_).tasks;
  for (const TaskItem& task : before) {
    if (task.title == "見積書を送る") model().deleteTask(id_, task.id);
  }
  fake_.release();
  waitForTheEnd();
  EXPECT_FALSE(model().notice().has_value());
  const VoiceSession written = stored(id_);
  std::vector<std::string> titles;
  for (const TaskItem& task : *written.tasks) titles.push_back(task.title);
  EXPECT_THAT(titles, ElementsAre("日程を決める"));
  EXPECT_EQ(fake_.requests().size(), 4u) << "the run ended well";
}

// Deleting a conversation stops its jobs: the request under way is dropped and nothing more is
// asked for it.
class LanguageModelDeletedTest : public LanguageModelRoadsTest,
                                 public ::testing::WithParamInterface<LanguageModelJob> {};

TEST_P(LanguageModelDeletedTest, AskNothingMoreOnceTheConversationIsDeleted) {
  const LanguageModelJob job = GetParam();
  const std::size_t held = testing::heldRequest(job);
  fake_.setScript([this, held](const Fake::Request& request) {
    Fake::Answer answer = testing::meetingAnswer(request);
    answer.held = asked_++ >= held;
    return answer;
  });
  testing::startJob(model(), id_, job);
  ASSERT_TRUE(arrived(held + 1));
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return model().jobs().count(id_) > 0; }));
  model().deleteSession(id_);
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return jobsDone(); }));
  fake_.release();
  testsupport::settleEvents();
  clock_->advance(LiveModel::kSaveDebounceSeconds);
  testsupport::settleEvents();
  EXPECT_EQ(fake_.requests().size(), held + 1);
  EXPECT_FALSE(model().notice().has_value());
  EXPECT_FALSE(fs::exists(SessionStore::inFolder(root_.path()).conversationFile(id_)));
}

INSTANTIATE_TEST_SUITE_P(Jobs, LanguageModelDeletedTest,
                         ::testing::Values(LanguageModelJob::minutes, LanguageModelJob::reextraction,
                                           LanguageModelJob::afterRecording, LanguageModelJob::regrouping),
                         [](const ::testing::TestParamInfo<LanguageModelJob>& info) {
                           return std::string(testing::jobName(info.param));
                         });

}  // namespace
}  // namespace veltovoice
