#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/Model/LiveModel.h"
#include "app/Processing/MinutesMaker.h"
#include "app/Processing/TaskExtractor.h"
#include "tests/app/Model/LanguageModelJobFixture.h"
#include "tests/app/Model/LanguageModelJobsScene.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LanguageModelFake.h"

namespace veltovoice {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Fake = testsupport::LanguageModelFake;
using testing::rendered;
using testing::repeated;

// What llama.cpp's server answers for a chunk too long for a small context.
Fake::Answer tooLong() {
  return Fake::error(400, "the request exceeds the available context size, try increasing it",
                     "exceed_context_size_error");
}

const std::string kTooLongReason = "入力が長すぎる（exceededContextWindowSize）";

std::string itemsAnswerBody(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string body = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ",";
    body += R"({"title":")" + items[i].first + R"(","assignee":"","due":"","time":")" + items[i].second +
            R"(","parent":""})";
  }
  return body + "]}";
}

std::vector<std::string> titlesOf(const std::vector<TaskItem>& tasks) {
  std::vector<std::string> titles;
  for (const TaskItem& task : tasks) titles.push_back(task.title);
  return titles;
}

// A conversation of the test's own, stored, with the real model and store over it and the
// loopback language model.
class LanguageModelAnswerJobsTest : public testing::LanguageModelJobTest {
 protected:
  void SetUp() override {}

  void storeMeeting(VoiceSession session) {
    session.markdownFile = LiveModel::idText(session.id) + ".md";
    before_ = session;
    id_ = store(std::move(session));
  }

  std::string noticeText() { return model().notice() ? model().notice()->text : std::string(); }
};

// ---- Re-extraction with a declined stretch ---------------------------------------------------------

// Two stretches: a long sentence at 5.7 s that stands alone, and one at 200 s. The extractor made a
// task in each before, and one without a time; the user added one.
VoiceSession twoStretches() {
  VoiceSession session;
  session.title = "見積もりの打ち合わせ";
  session.segments = {testing::meetingSentence("来週までに見積書を送ります。" + repeated("あ", 1290), 5.7),
                      testing::meetingSentence("日程を決めましょう。", 200)};
  TaskItem manual;
  manual.title = "議事録を配る";
  manual.manual = true;
  TaskItem timeless;
  timeless.title = "資料を読む";
  session.tasks = std::vector<TaskItem>{manual, testing::extractedTask("見積書を送る", 5),
                                        testing::extractedTask("日程を決める", 200), timeless};
  session.tasksScannedThrough = 200;
  // Minutes exist, so that no minutes job follows the run.
  session.topics = std::vector<TopicTag>{};
  return session;
}

struct StretchCase {
  const char* name;
  std::optional<int> declined;  // the stretch the model declines (0 or 1), if any
  std::vector<std::string> titles;
  std::vector<std::string> keptFromBefore;  // the tasks made before that are still there, same id
  std::string notice;
};

void PrintTo(const StretchCase& c, std::ostream* out) { *out << c.name; }

class DeclinedStretchTest : public LanguageModelAnswerJobsTest, public ::testing::WithParamInterface<StretchCase> {};

// A stretch the model declined keeps the tasks said within it, and those without a time; the
// answered stretch's tasks are replaced by what it found; a find like a kept task is not added.
TEST_P(DeclinedStretchTest, KeepsTheDeclinedStretchsTasksAndReplacesTheOthers) {
  const StretchCase c = GetParam();
  storeMeeting(twoStretches());
  fake_.setScript([&c](const Fake::Request& request) {
    const int stretch = request.user.find("見積書を送ります") != std::string::npos ? 0 : 1;
    if (c.declined == stretch) return tooLong();
    if (stretch == 0) return Fake::content(itemsAnswerBody({{"会場を押さえる", "00:05"}, {"日程を決める", "00:05"}}));
    return Fake::content(itemsAnswerBody({{"名刺を発注する", "03:20"}}));
  });
  model().reextractTasks(id_);
  waitForTheEnd();

  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(noticeText(), c.notice);
  const VoiceSession written = stored(id_);
  EXPECT_THAT(titlesOf(*written.tasks), ElementsAreArray(c.titles));
  for (const TaskItem& before : *before_.tasks) {
    const bool kept = std::find(c.keptFromBefore.begin(), c.keptFromBefore.end(), before.title) != c.keptFromBefore.end();
    const bool there = std::find(written.tasks->begin(), written.tasks->end(), before) != written.tasks->end();
    EXPECT_EQ(there, kept) << before.title;
  }
  EXPECT_EQ(written.tasksScannedThrough, 200);
  EXPECT_EQ(testing::filesOf(SessionStore::inFolder(root_.path()), written), rendered(written));
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, DeclinedStretchTest,
    ::testing::Values(
        StretchCase{"noneDeclined", std::nullopt,
                    {"議事録を配る", "会場を押さえる", "日程を決める", "名刺を発注する"},
                    {"議事録を配る"},
                    ""},
        StretchCase{"firstDeclined", 0,
                    {"議事録を配る", "見積書を送る", "資料を読む", "名刺を発注する"},
                    {"議事録を配る", "見積書を送る", "資料を読む"},
                    "00:05〜00:05 の部分は、言語モデルが応じなかったためタスクを抜き出せませんでした（" + kTooLongReason +
                        "）。詳しくはヘルプ →「ログを開く」。"},
        StretchCase{"secondDeclined", 1,
                    {"議事録を配る", "日程を決める", "資料を読む", "会場を押さえる"},
                    {"議事録を配る", "日程を決める", "資料を読む"},
                    "03:20〜03:20 の部分は、言語モデルが応じなかったためタスクを抜き出せませんでした（" + kTooLongReason +
                        "）。詳しくはヘルプ →「ログを開く」。"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A task's time within its stretch ---------------------------------------------------------------

// Two stretches: a long sentence at 5.7 s that stands alone, and one past the hour, at 1:05:20.
VoiceSession pastTheHour() {
  VoiceSession session;
  session.title = "長い打ち合わせ";
  session.segments = {testing::meetingSentence("見積書の話をします。" + repeated("あ", 1290), 5.7),
                      testing::meetingSentence("名刺を発注します。", 3920.4)};
  session.topics = std::vector<TopicTag>{};
  return session;
}

struct TimeCase {
  const char* name;
  const char* answered;
  std::optional<double> stored;
};

void PrintTo(const TimeCase& c, std::ostream* out) { *out << c.name; }

class TaskTimeTest : public LanguageModelAnswerJobsTest, public ::testing::WithParamInterface<TimeCase> {};

// The time of a task is read within the stretch it was answered for: the minutes of a line past the
// hour, or its minutes counted on, are that line's time; a time no whole hours bring inside is none.
// A re-extraction that declines the stretch then keeps the task.
TEST_P(TaskTimeTest, PointsIntoItsStretchAndKeepsTheTaskWhenThatStretchIsDeclined) {
  const TimeCase c = GetParam();
  storeMeeting(pastTheHour());
  std::atomic<bool> declining = false;
  fake_.setScript([&](const Fake::Request& request) {
    if (request.user.find("名刺を発注します") == std::string::npos) return Fake::content(R"({"items":[]})");
    if (declining) return tooLong();
    return Fake::content(itemsAnswerBody({{"名刺を発注する", c.answered}}));
  });
  model().reextractTasks(id_);
  waitForTheEnd();
  EXPECT_EQ(noticeText(), "");
  const VoiceSession extracted = stored(id_);
  ASSERT_EQ(extracted.tasks->size(), 1u);
  EXPECT_EQ(extracted.tasks->front().sourceStart, c.stored);

  declining = true;
  model().reextractTasks(id_);
  waitForTheEnd();
  EXPECT_EQ(noticeText(), "1:05:20〜1:05:20 の部分は、言語モデルが応じなかったためタスクを抜き出せませんでした（" +
                              kTooLongReason + "）。詳しくはヘルプ →「ログを開く」。");
  EXPECT_EQ(stored(id_).tasks, extracted.tasks);
  EXPECT_EQ(onDisk(), rendered(extracted));
}

INSTANTIATE_TEST_SUITE_P(Times, TaskTimeTest,
                         ::testing::Values(TimeCase{"minutesOfTheHour", "05:20", 3920},
                                           TimeCase{"minutesCountedOn", "65:20", 3920},
                                           TimeCase{"asTheLineWritesIt", "1:05:20", 3920},
                                           TimeCase{"pastTheMeeting", "99:00", std::nullopt},
                                           TimeCase{"anotherStretchsLine", "00:05", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The context lines sent before a run's own are not its stretch: a task timed at one of them is
// stored without a time.
TEST_F(LanguageModelAnswerJobsTest, ContextLinesAreNotTheStretchOfARun) {
  VoiceSession session;
  session.title = "長い打ち合わせ";
  session.segments = {testing::meetingSentence("見積書の話をします。", 30),
                      testing::meetingSentence("名刺を発注します。", 3920.4)};
  session.tasksScannedThrough = 30;
  session.topics = std::vector<TopicTag>{};
  storeMeeting(session);
  fake_.setScript([](const Fake::Request&) {
    return Fake::content(itemsAnswerBody({{"名刺を発注する", "05:20"}, {"見積書を送る", "00:30"}}));
  });
  model().extractTasksIfNeeded(id_, false);
  waitForTheEnd();

  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_THAT(fake_.requests()[0].user, ::testing::HasSubstr("[00:30] 話者A：見積書の話をします。\n[1:05:20] "));
  const VoiceSession written = stored(id_);
  ASSERT_EQ(written.tasks->size(), 2u);
  EXPECT_EQ((*written.tasks)[0].sourceStart, 3920);
  EXPECT_EQ((*written.tasks)[1].sourceStart, std::nullopt);
}

// ---- A server's refusal ------------------------------------------------------------------------------

// The places servers put the message of an error answer.
std::string errorBody(int place, const std::string& message) {
  nlohmann::json body;
  if (place == 0) body = {{"object", "error"}, {"message", message}, {"type", "BadRequestError"}, {"code", 400}};
  if (place == 1) body = {{"error", {{"message", message}, {"type", "invalid_request_error"}}}};
  if (place == 2) body = {{"error", message}};
  return body.dump();
}

struct RefusalCase {
  std::string name;
  int status;
  std::string message;
  // The notice; empty for the context the second stretch declined.
  std::string notice;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public LanguageModelAnswerJobsTest, public ::testing::WithParamInterface<std::pair<int, RefusalCase>> {};

// Wherever the body puts its message, a context too small declines its stretch, and any other 4xx
// is the server's refusal, told with its message on one line; a re-extraction refused replaces
// nothing, and the log keeps the server's words.
TEST_P(RefusalTest, ContextDeclinesItsStretchAndAnyOtherIsToldWithTheServersMessage) {
  const auto& [place, c] = GetParam();
  testsupport::AppLogCapture log;
  storeMeeting(twoStretches());
  fake_.setScript([&](const Fake::Request& request) {
    if (request.user.find("見積書を送ります") != std::string::npos) {
      return Fake::content(itemsAnswerBody({{"会場を押さえる", "00:05"}}));
    }
    return Fake::Answer{c.status, errorBody(place, c.message)};
  });
  model().reextractTasks(id_);
  waitForTheEnd();

  if (c.notice.empty()) {
    EXPECT_EQ(noticeText(), "03:20〜03:20 の部分は、言語モデルが応じなかったためタスクを抜き出せませんでした（" + kTooLongReason +
                                "）。詳しくはヘルプ →「ログを開く」。");
    EXPECT_THAT(titlesOf(*stored(id_).tasks), ElementsAreArray({"議事録を配る", "日程を決める", "資料を読む", "会場を押さえる"}));
    return;
  }
  EXPECT_EQ(noticeText(), "タスクを抜き出せませんでした: " + c.notice);
  EXPECT_EQ(onDisk(), rendered(before_));
  const std::string logged = c.message.substr(0, c.message.find('\n'));
  EXPECT_THAT(log.messages("ERROR"), Contains(HasSubstr(logged)));
}

std::vector<std::pair<int, RefusalCase>> refusalCases() {
  const RefusalCase cases[] = {
      {"context", 400, "This model's maximum context length is 4096 tokens. However, you requested 5120 tokens.", ""},
      {"noModelGiven", 400, "model is required\n    at route (gateway.js:42)",
       "言語モデルのサーバーが要求を断りました（HTTP 400: model is required）。"},
      {"tooLarge", 413, "Request Entity Too Large",
       "言語モデルのサーバーが要求を断りました（HTTP 413: Request Entity Too Large）。"},
  };
  const char* const places[] = {"topLevel", "nested", "text"};
  std::vector<std::pair<int, RefusalCase>> all;
  for (int place = 0; place < 3; ++place) {
    for (RefusalCase c : cases) {
      c.name = std::string(places[place]) + "_" + c.name;
      all.emplace_back(place, c);
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Bodies, RefusalTest, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return info.param.second.name; });

// ---- Minutes redo with a declined part -------------------------------------------------------------

// Four sentences of 700 characters, one boundary chunk each, at 0, 100, 200 and 400 s: the model
// marks 「予算」 at the first and 「会場」 at the third, two topics that coarsening keeps.
VoiceSession fourChunks(bool withMinutes) {
  VoiceSession session;
  session.title = "予算会議";
  session.segments = {testing::meetingSentence(repeated("あ", 700), 0), testing::meetingSentence(repeated("い", 700), 100),
                      testing::meetingSentence(repeated("う", 700), 200), testing::meetingSentence(repeated("え", 700), 400)};
  TopicTag topic;
  topic.title = "前回の話題";
  topic.startSegmentID = session.segments.front().id;
  if (withMinutes) topic.decisions = {"来月に決める"};
  session.topics = std::vector<TopicTag>{topic};
  return session;
}

// Which part of the minutes job the model declines.
enum class DeclinedPart { summary, boundaryChunk };

Fake::Answer minutesAnswer(const Fake::Request& request, DeclinedPart declined) {
  if (request.system == MinutesMaker::kBoundaryInstructions) {
    if (request.user.find("\n0|") != std::string::npos) return Fake::content(R"({"topics":[{"n":0,"title":"予算"}]})");
    if (request.user.find("\n2|") != std::string::npos) {
      if (declined == DeclinedPart::boundaryChunk) return Fake::refusal("お答えできません。");
      return Fake::content(R"({"topics":[{"n":2,"title":"会場"}]})");
    }
    return Fake::content(R"({"topics":[]})");
  }
  if (request.user.rfind("話題：会場", 0) == 0 && declined == DeclinedPart::summary) return tooLong();
  return Fake::content(R"({"points":["三件に絞る"],"decisions":["上限は百万円"]})");
}

struct MinutesCase {
  const char* name;
  DeclinedPart declined;
  bool withMinutes;
  std::string notice;
  // Without minutes before: the topics stored, as "title:points" each.
  std::vector<std::string> topics;
};

void PrintTo(const MinutesCase& c, std::ostream* out) { *out << c.name; }

class DeclinedMinutesPartTest : public LanguageModelAnswerJobsTest,
                                public ::testing::WithParamInterface<MinutesCase> {};

std::vector<std::string> topicsOf(const VoiceSession& session) {
  std::vector<std::string> topics;
  for (const TopicTag& topic : session.topics.value_or(std::vector<TopicTag>{})) {
    std::string points;
    for (const std::string& point : topic.points) points += point;
    topics.push_back(topic.title + ":" + points);
  }
  return topics;
}

// With points or decisions in the minutes, a declined part fails the redo and the old minutes stay
// byte for byte; without, what was answered is stored. Either way the notice names the part.
TEST_P(DeclinedMinutesPartTest, FailsWithMinutesBeforeAndStoresTheAnsweredOtherwise) {
  const MinutesCase c = GetParam();
  storeMeeting(fourChunks(c.withMinutes));
  fake_.setScript([&c](const Fake::Request& request) { return minutesAnswer(request, c.declined); });
  model().makeMinutes(id_);
  waitForTheEnd();

  EXPECT_EQ(noticeText(), c.notice);
  if (c.withMinutes) {
    EXPECT_EQ(onDisk(), rendered(before_));
  } else {
    const VoiceSession written = stored(id_);
    EXPECT_EQ(topicsOf(written), c.topics);
    EXPECT_EQ(onDisk(), rendered(written));
  }
}

const std::string kSeeTheLog = "詳しくはヘルプ →「ログを開く」。";

INSTANTIATE_TEST_SUITE_P(
    Parts, DeclinedMinutesPartTest,
    ::testing::Values(
        MinutesCase{"summaryWithMinutes", DeclinedPart::summary, true,
                    "議事録を作れませんでした: 話題「会場」は、言語モデルが応じなかったため議事録にまとめられませんでした（" +
                        kTooLongReason + "）。前の議事録をそのまま残しています。" + kSeeTheLog,
                    {}},
        MinutesCase{"boundaryChunkWithMinutes", DeclinedPart::boundaryChunk, true,
                    "議事録を作れませんでした: 03:20〜03:20 "
                    "の部分は、言語モデルが応じなかったため議事録にまとめられませんでした（生成エラー（refusal））。"
                    "前の議事録をそのまま残しています。" +
                        kSeeTheLog,
                    {}},
        MinutesCase{"summaryWithoutMinutes", DeclinedPart::summary, false,
                    "話題「会場」は、言語モデルが応じなかったため議事録にまとめられませんでした（" + kTooLongReason + "）。" +
                        kSeeTheLog,
                    {"予算:三件に絞る", "会場:"}},
        MinutesCase{"boundaryChunkWithoutMinutes", DeclinedPart::boundaryChunk, false,
                    "03:20〜03:20 の部分は、言語モデルが応じなかったため議事録にまとめられませんでした（生成エラー（refusal））。" +
                        kSeeTheLog,
                    {"予算:三件に絞る"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A failure while the server restarts ----------------------------------------------------------

// The connection drops in the middle of a summary and the models list answers 503 while the server
// loads its model: the failure is told at once, and still shown once the server is back.
TEST_F(LanguageModelAnswerJobsTest, FailureCutByARestartIsToldAtOnceAndStays) {
  before_ = testing::earlierMeeting();
  id_ = store(before_);
  const std::size_t held = testing::heldRequest(testing::LanguageModelJob::minutes);
  fake_.setScript([this, held](const Fake::Request& request) {
    Fake::Answer answer = testing::meetingAnswer(request);
    answer.held = asked_++ >= held;
    return answer;
  });
  model().makeMinutes(id_);
  ASSERT_TRUE(arrived(held + 1));
  fake_.setProbeAnswer(503);
  fake_.breakHeldAnswers();
  fake_.release();
  waitForTheEnd();

  const std::string told = "議事録を作れませんでした: ネットワーク接続が切れました。";
  EXPECT_EQ(noticeText(), told);
  languageModel_->refreshAvailability();
  EXPECT_FALSE(languageModel_->availability().isAvailable()) << "the server is still loading";
  EXPECT_EQ(noticeText(), told);

  setLanguageModelAvailable(true);
  testsupport::settleEvents();
  EXPECT_EQ(noticeText(), told) << "the server is back";
  EXPECT_EQ(onDisk(), rendered(before_));
}

// ---- Failures of two conversations ------------------------------------------------------------------

// A failure of a conversation that is not on screen names it; a failure that comes while it shows
// joins it and each line names its conversation; once the notice is closed, the next starts afresh.
TEST_F(LanguageModelAnswerJobsTest, FailuresOfTwoConversationsJoinAndNameEach) {
  before_ = testing::earlierMeeting();
  id_ = store(before_);
  VoiceSession other = testing::earlierMeeting();
  other.title = "週次の打ち合わせ";
  other.segments.front().text = repeated("か", 700);
  other.markdownFile = LiveModel::idText(other.id) + ".md";
  const QUuid otherID = store(other);
  // The first conversation's request waits; the other's fails at once.
  fake_.setScript([](const Fake::Request& request) {
    Fake::Answer answer = Fake::error(429, "Rate limit reached", "rate_limit_error");
    answer.held = request.user.find("|か") == std::string::npos;
    return answer;
  });
  model().setSelectedID(id_);
  model().makeMinutes(id_);
  ASSERT_TRUE(arrived(1));

  const std::string busy = "議事録を作れませんでした: 言語モデルが混み合っています。しばらくしてからもう一度試してください。";
  model().makeMinutes(otherID);
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return model().notice().has_value(); }));
  EXPECT_EQ(noticeText(), "「週次の打ち合わせ」: " + busy) << "not the selected conversation";

  fake_.release();
  waitForTheEnd();
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return !model().minutesJobs().contains(otherID); }));
  EXPECT_EQ(noticeText(), "「週次の打ち合わせ」: " + busy + "\n「定例会議」: " + busy);

  model().setNotice(std::nullopt);
  model().makeMinutes(id_);
  waitForTheEnd();
  EXPECT_EQ(noticeText(), busy) << "the selected conversation alone";
}

}  // namespace
}  // namespace veltovoice
