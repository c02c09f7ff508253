#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <QProcess>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Model/LiveModel.h"
#include "app/Model/SessionStore.h"
#include "tests/app/Model/LanguageModelJobFixture.h"
#include "tests/app/Model/LanguageModelJobsScene.h"
#include "tests/app/Processing/PanelFixture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LanguageModelFake.h"

namespace veltovoice {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::LanguageModelJob;
using Fake = testsupport::LanguageModelFake;
using testing::rendered;

enum class Ending { success, quit, newRun, serverStopped, status401, status404, status500 };

const char* endingName(Ending ending) {
  switch (ending) {
    case Ending::success: return "success";
    case Ending::quit: return "quit";
    case Ending::newRun: return "newRun";
    case Ending::serverStopped: return "serverStopped";
    case Ending::status401: return "status401";
    case Ending::status404: return "status404";
    case Ending::status500: return "status500";
  }
  return "";
}

std::optional<int> statusOf(Ending ending) {
  switch (ending) {
    case Ending::status401: return 401;
    case Ending::status404: return 404;
    case Ending::status500: return 500;
    default: return std::nullopt;
  }
}

// The meeting stored, the real model on it and a server that holds one request of the job (and
// every later one) until released: meanwhile the user edits, then the job ends one way or another.
class LanguageModelJobsTest : public testing::LanguageModelJobTest {
 protected:
  // Every request from the held one on waits for release(); with a status, every request answers it.
  void serve(LanguageModelJob job, std::optional<int> status) {
    const std::size_t held = status ? 0 : testing::heldRequest(job);
    fake_.setScript([this, held, status](const Fake::Request& request) {
      const std::size_t number = asked_++;
      Fake::Answer answer = status ? Fake::error(*status, "failed") : testing::meetingAnswer(request);
      answer.held = number >= held;
      return answer;
    });
  }

  // Starts the job, waits until the held request is at the server, then makes the user's edits.
  void startAndEdit(LanguageModelJob job, std::optional<int> status) {
    serve(job, status);
    testing::startJob(model(), id_, job);
    const std::size_t held = status ? 0 : testing::heldRequest(job);
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return fake_.requests().size() > held; }))
        << fake_.requests().size() << " requests";
    // The answers before the held one have been taken in.
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return model().jobs().count(id_) > 0; }));
    testsupport::settleEvents();
    added_ = testing::editMeanwhile(model(), id_);
  }

  // As the application quits: pending saves written, then the model goes with its jobs.
  void quit() {
    model().saveAllPending();
    model_.reset();
    fake_.release();
  }

  QUuid added_;
};

struct Case {
  LanguageModelJob job;
  Ending ending;
};

class LanguageModelJobEndingTest : public LanguageModelJobsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LanguageModelJobEndingTest, LeavesTheStateBeforePlusTheEditsUnlessItEndsWell) {
  const auto [job, ending] = GetParam();
  startAndEdit(job, statusOf(ending));
  if (job == LanguageModelJob::minutes) {
    EXPECT_EQ(current(id_).topics->front().title, "来週の予定") << "the topics take no edits while the job runs";
  }
  switch (ending) {
    case Ending::success:
    case Ending::status401:
    case Ending::status404:
    case Ending::status500:
      fake_.release();
      waitForTheEnd();
      break;
    case Ending::quit:
      quit();
      break;
    case Ending::newRun: {
      // Minutes are asked for once at a time; the task jobs give way to a re-extraction.
      const std::size_t asked = asked_;
      if (job == LanguageModelJob::minutes) {
        model().makeMinutes(id_);
      } else {
        model().reextractTasks(id_);
        ASSERT_TRUE(testsupport::processEventsUntil([&] { return fake_.requests().size() > asked; }));
      }
      testsupport::settleEvents();
      clock_->advance(LiveModel::kSaveDebounceSeconds);
      testsupport::settleEvents();
      EXPECT_EQ(onDisk(), rendered(testing::withEdits(before_, added_))) << "while the new run goes on";
      quit();
      break;
    }
    case Ending::serverStopped: {
      // The server dies in the middle of the held answer and listens no more.
      fake_.breakHeldAnswers();
      std::thread stopping([this] { fake_.stopListening(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      fake_.release();
      stopping.join();
      waitForTheEnd();
      break;
    }
  }

  const VoiceSession expected = testing::withEdits(before_, added_);
  if (ending != Ending::success) {
    EXPECT_EQ(onDisk(), rendered(expected));
    if (ending == Ending::status401 || ending == Ending::status404 || ending == Ending::status500 ||
        ending == Ending::serverStopped) {
      // Told at once, also when the server went away: the notice stays once it is back.
      ASSERT_TRUE(model().notice().has_value()) << "a job whose every request failed says so";
      const char* const words[] = {"議事録を作れませんでした: ", "タスクを抜き出せませんでした: ",
                                   "タスクを抜き出せませんでした: ", "タスクをまとめられませんでした: "};
      EXPECT_THAT(model().notice()->text, StartsWith(words[static_cast<int>(job)]));
    }
    return;
  }

  // Ended well: the job's result in the conversation as the user left it, on disk as in memory.
  const VoiceSession& now = current(id_);
  EXPECT_FALSE(model().notice().has_value());
  EXPECT_EQ(onDisk(), rendered(now));
  EXPECT_EQ(now.title, expected.title);
  EXPECT_EQ(now.segments, expected.segments);
  std::map<std::string, TaskItem> tasks;
  std::vector<std::string> titles;
  for (const TaskItem& task : *now.tasks) {
    tasks[task.title] = task;
    titles.push_back(task.title);
  }
  switch (job) {
    case LanguageModelJob::minutes:
      ASSERT_EQ(now.topics->size(), 1u);
      EXPECT_EQ(now.topics->front().title, "見積もりの段取り");
      EXPECT_THAT(now.topics->front().points, ElementsAre("三件送る"));
      EXPECT_THAT(now.topics->front().decisions, ElementsAre("水曜に決める"));
      EXPECT_EQ(now.tasks, expected.tasks);
      break;
    case LanguageModelJob::reextraction:
      // The untouched extracted task makes way; the one the user dated stays, now as theirs.
      EXPECT_THAT(titles, ElementsAre("日程を決める", "会場を予約する", "会場を押さえる"));
      EXPECT_TRUE(tasks["日程を決める"].manual);
      EXPECT_EQ(tasks["日程を決める"].due, "水曜");
      EXPECT_FALSE(tasks["会場を押さえる"].manual);
      EXPECT_EQ(now.tasksScannedThrough, 100);
      EXPECT_EQ(now.topics, expected.topics);
      break;
    case LanguageModelJob::afterRecording:
      EXPECT_THAT(titles, ElementsAre("見積書を送る", "日程を決める", "会場を予約する", "会場を押さえる"));
      EXPECT_EQ(tasks["日程を決める"].due, "水曜");
      EXPECT_EQ(now.tasksScannedThrough, 100);
      EXPECT_EQ(now.topics, expected.topics);
      break;
    case LanguageModelJob::regrouping: {
      EXPECT_THAT(titles, ElementsAre("会場を予約する", "書類", "見積書を送る", "日程を決める"));
      EXPECT_EQ(tasks["見積書を送る"].parentID, tasks["書類"].id);
      EXPECT_EQ(tasks["日程を決める"].parentID, tasks["書類"].id);
      EXPECT_EQ(tasks["日程を決める"].due, "水曜");
      EXPECT_EQ(now.topics, expected.topics);
      break;
    }
  }
}

std::vector<Case> everyCase() {
  std::vector<Case> cases;
  for (LanguageModelJob job : {LanguageModelJob::minutes, LanguageModelJob::reextraction,
                               LanguageModelJob::afterRecording, LanguageModelJob::regrouping}) {
    for (Ending ending : {Ending::success, Ending::quit, Ending::newRun, Ending::serverStopped, Ending::status401,
                          Ending::status404, Ending::status500}) {
      cases.push_back(Case{job, ending});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(JobsAndEndings, LanguageModelJobEndingTest, ::testing::ValuesIn(everyCase()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(testing::jobName(info.param.job)) + "_" + endingName(info.param.ending);
                         });

// The process is killed while the held request waits, after the user's edits were written as the
// application writes them: the conversation on disk is the one before the job plus the edits.
class LanguageModelJobKilledTest : public LanguageModelJobsTest,
                                   public ::testing::WithParamInterface<LanguageModelJob> {};

TEST_P(LanguageModelJobKilledTest, LeavesTheStateBeforePlusTheEdits) {
  const LanguageModelJob job = GetParam();
  serve(job, std::nullopt);
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QStringLiteral(LM_JOBS_CHILD),
              {QString::fromStdString(root_.path().string()), QString::fromStdString(fake_.url()),
               QString::fromStdString(LiveModel::idText(id_)), testing::jobName(job)});
  ASSERT_TRUE(child.waitForStarted());
  ASSERT_TRUE(fake_.waitForRequests(testing::heldRequest(job) + 1));
  child.write("edit\n");
  ASSERT_TRUE(child.waitForReadyRead(10000));
  const QString line = QString::fromUtf8(child.readLine()).trimmed();
  ASSERT_TRUE(line.startsWith(QStringLiteral("edited "))) << line.toStdString();
  added_ = QUuid::fromString(line.mid(7));
  child.kill();
  ASSERT_TRUE(child.waitForFinished());
  EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
  fake_.release();
  EXPECT_EQ(onDisk(), rendered(testing::withEdits(before_, added_)));
}

INSTANTIATE_TEST_SUITE_P(Jobs, LanguageModelJobKilledTest,
                         ::testing::Values(LanguageModelJob::minutes, LanguageModelJob::reextraction,
                                           LanguageModelJob::afterRecording, LanguageModelJob::regrouping),
                         [](const ::testing::TestParamInfo<LanguageModelJob>& info) {
                           return std::string(testing::jobName(info.param));
                         });

// A topic whose start sentence the user deletes while the minutes are made moves to the next
// sentence that is still there.
TEST_F(LanguageModelJobsTest, NewTopicsMoveOffSentencesDeletedMeanwhile) {
  startAndEdit(LanguageModelJob::minutes, std::nullopt);
  const QUuid first = current(id_).segments[0].id;
  const QUuid second = current(id_).segments[1].id;
  model().deleteSegment(first);
  fake_.release();
  waitForTheEnd();
  ASSERT_EQ(current(id_).topics->size(), 1u);
  EXPECT_EQ(current(id_).topics->front().startSegmentID, second);
  EXPECT_EQ(current(id_).topics->front().title, "見積もりの段取り");
}

}  // namespace
}  // namespace veltovoice
