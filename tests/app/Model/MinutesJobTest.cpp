/*
 * Tests the minutes job of LiveModel from start to end: refusals and an unavailable language
 * model, the two phases (finding topic boundaries chunk by chunk, then summarising each topic),
 * how results replace old topics, what failure and cancellation leave behind, progress from worker
 * threads, LiveModel::coarsen and copyMinutes. The fixture scripts a loopback language model fake.
 * Boundary requests take their answers in turn from boundaryAnswers, and each summary is built
 * from the first transcript line of its topic, so every expected point can be predicted. With
 * holdSummaries set, a test can stop the job between the two phases. Each test stores its sessions
 * first and then calls live(), which builds the model lazily.
 */
#include "app/Model/LiveModel.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QLocale>
#include <QCoroTimer>
#include <QSignalSpy>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sys/CancellationError.h"
#include "platform/sys/Error.h"
#include "platform/sys/FileIO.h"
#include "tests/app/Processing/ModelRequestFixture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LanguageModelFake.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::LanguageModelFake;
using Boundary = MinutesMaker::Boundary;

// Expected notice when no server address is configured; each of these three texts is compared with
// the notice text exactly.
const std::string kNotEnabled =
    "タスクの抜き出しには言語モデルが必要です。OpenAI 互換のサーバーを VELTOVOICE_LM_URL か設定ファイルの languageModel/url で指定してください。";
// Expected notice when the probe gets a 503 from a configured server.
const std::string kNotReady = "言語モデルのサーバーが応答しません。サーバーが動いているか確かめて、もう一度試してください。";
// Expected notice when the configured address is not an http address, as in the ftp case.
const std::string kUnusableAddress =
    "言語モデルのアドレスを使えません。VELTOVOICE_LM_URL か設定ファイルの languageModel/url を確かめてください。";

// 2026-12-10 14:05:00 in Tokyo, as a record time (seconds since 2001-01-01 UTC).
constexpr double kDecember10 = 1796879100.0 - 978307200.0;

// Exposes the protected jobProgress and setLiveID to the tests, and adds a way to push any
// coroutine through the same job runner and failure path that makeMinutes uses.
class TestModel : public LiveModel {
 public:
  using LiveModel::LiveModel;
  using LiveModel::jobProgress;
  using LiveModel::setLiveID;

  // Runs `job` through the job runner the way makeMinutes does, with the minutes failure report.
  void startMinutesLike(const QUuid& id, QCoro::Task<> job) {
    // Sets a job text first so that jobs() has an entry; the ending test waits for jobs() to
    // empty, which shows the runner cleared it.
    setJob(id, "作業中…");
    // The handle's run number ties this run to its entry, so runJob can finish only its own entry,
    // as ConversationJobsTest shows.
    const ConversationJobs::Handle handle = table.start(id);
    // Every exception ends in minutesFailed; the ending test checks that a failure is logged and
    // shown there but a cancellation is not.
    runJob(table, id, handle.run, std::move(job),
           [this, id](const std::exception& error) { minutesFailed(id, error); });
  }

  // This table belongs to the test model and is separate from the model's own minutes jobs, so the
  // ending test can check it is empty once the run ends.
  ConversationJobs table;
};

// Speaker defaults to 0, which the expected summary points show as the label 話者A when no name is
// set.
LiveSegment sentence(std::string text, std::optional<double> start, std::optional<int> speaker = 0) {
  LiveSegment segment;
  segment.text = std::move(text);
  segment.start = start;
  segment.speaker = speaker;
  return segment;
}

// Sentence i starts at i * secondsApart seconds and reads 発言i; for example, 3 sentences 10 s apart
// start at 0, 10 and 20. The fixed startedAt makes the date in copied minutes predictable.
VoiceSession conversation(const std::string& title, int sentences, double secondsApart = 10) {
  VoiceSession session;
  session.title = title;
  session.startedAt = kDecember10;
  for (int i = 0; i < sentences; ++i) {
    session.segments.push_back(sentence("発言" + std::to_string(i), i * secondsApart));
  }
  return session;
}

// Builds a boundary reply in the form {"topics":[{"n":row,"title":...}]}, where n is a row index
// across the whole conversation, as the tests use it.
std::string topicsAnswer(const std::vector<std::pair<int, std::string>>& marks) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [n, title] : marks) list.push_back({{"n", n}, {"title", title}});
  return nlohmann::json{{"topics", list}}.dump();
}

// Builds a summary reply with one point; decisions stays an empty array when no decision is given.
std::string summaryAnswer(const std::string& point, const std::string& decision = "") {
  nlohmann::json decisions = nlohmann::json::array();
  if (!decision.empty()) decisions.push_back(decision);
  return nlohmann::json{{"points", {point}}, {"decisions", decisions}}.dump();
}

// Gives an empty list for nullopt, so a missing topic list fails an ElementsAre check instead of
// throwing.
std::vector<std::string> titlesOf(const std::optional<std::vector<TopicTag>>& topics) {
  std::vector<std::string> titles;
  for (const TopicTag& topic : topics.value_or(std::vector<TopicTag>{})) titles.push_back(topic.title);
  return titles;
}

// The conversation model over a temporary root with the real store and log, the loopback
// language model (available), a hand-driven clock and an in-memory clipboard. Boundary requests
// are answered by `boundaryAnswers` in turn, summary requests with a point naming the first
// sentence of the topic; `holdSummaries` keeps summary answers until the fake is released.
class MinutesJobTest : public testing::ModelRequestFixture {
 protected:
  // Sets the Japanese locale before any model exists, because every expected text here is
  // Japanese. refreshAvailability runs so the fixture's language model counts as available.
  MinutesJobTest() {
    QLocale::setDefault(QLocale("ja_JP"));
    model_->refreshAvailability();
    // The script is guarded by a lock and holdSummaries is atomic, so the script may run off the
    // test thread. Any request that does not carry the boundary instructions is treated as a
    // summary request.
    fake_.setScript([this](const LanguageModelFake::Request& request) {
      std::scoped_lock lock(scriptMutex_);
      if (request.system == MinutesMaker::kBoundaryInstructions) {
        // Boundary requests take answers in order. Once the list is used up, the answer is an
        // empty topic list.
        const std::size_t at = boundaryRequests_++;
        return LanguageModelFake::content(at < boundaryAnswers.size() ? boundaryAnswers[at] : topicsAnswer({}));
      }
      // Takes the text between the transcript header and the next newline, which is the first
      // transcript line of the topic, for example "話者A：発言0". The point and decision echo it back.
      const std::string head = "文字起こし：\n";
      const std::size_t from = request.user.find(head) + head.size();
      const std::string first = request.user.substr(from, request.user.find('\n', from) - from);
      LanguageModelFake::Answer answer = LanguageModelFake::content(summaryAnswer("要点 " + first, "決定 " + first));
      // A held answer waits until fake_.release(), which lets a test look at the job between the
      // boundary phase and the summary phase.
      answer.held = holdSummaries;
      return answer;
    });
  }

  // Releases held answers first so that running jobs can end. It then waits for the model to have
  // no jobs before destroying it, and finally processes events so deferred work runs inside the
  // test.
  ~MinutesJobTest() override {
    fake_.release();
    if (live_) testsupport::processEventsUntil([&] { return live_->jobs().empty(); });
    live_.reset();
    QCoreApplication::processEvents();
  }

  // A store over the same root, independent of the model, used to write sessions before the model
  // exists and to read what actually reached disk.
  SessionStore store() const { return SessionStore::inFolder(root_.path()); }

  // Returns the saved session so the test keeps its generated ids.
  VoiceSession stored(VoiceSession session) {
    store().save(session);
    return session;
  }

  // Builds the model only on first use and takes whatever languageModel holds at that moment.
  // Resetting live_ after replacing languageModel therefore gives a model with the new one.
  TestModel& live() {
    if (!live_) {
      LiveModelServices services;
      services.clock = clock_;
      services.clipboard = clipboard_;
      services.languageModel = languageModel;
      live_ = std::make_unique<TestModel>(root_.path(), services);
      QCoreApplication::processEvents();
    }
    return *live_;
  }



  // True once both the job text entry and the minutes job entry for id are gone; false if
  // processEventsUntil gives up first.
  bool finishes(const QUuid& id) {
    return testsupport::processEventsUntil([&] { return !live().jobs().count(id) && !live().minutesJobs().contains(id); });
  }

  // Reads the file directly and gives nullopt when it is not a regular file, such as after a
  // delete or when the path has been turned into a folder.
  std::optional<VoiceSession> onDisk(const QUuid& id) const {
    const fs::path file = store().conversationFile(id);
    if (!fs::is_regular_file(file)) return std::nullopt;
    return VoiceSession::fromJsonText(platform::readFile(file));
  }

  // Counts the requests that carry the summary instructions; tests poll this to know the job has
  // entered its summary phase.
  std::size_t summaryRequests() const {
    std::size_t count = 0;
    for (const auto& request : fake_.requests()) count += request.system == MinutesMaker::kSummaryInstructions;
    return count;
  }

  // One answer is used per boundary request, that is, per chunk of the transcript.
  std::vector<std::string> boundaryAnswers;
  // Atomic because the script reads it while tests set it.
  std::atomic<bool> holdSummaries = false;
  // The fixture's model by default; a test may replace it before the next live() call.
  std::shared_ptr<platform::SystemLanguageModel> languageModel = model_;
  testsupport::TemporaryFolder root_;
  std::shared_ptr<testsupport::ManualClock> clock_ = std::make_shared<testsupport::ManualClock>();
  std::shared_ptr<testsupport::MemoryClipboard> clipboard_ = std::make_shared<testsupport::MemoryClipboard>();
  std::unique_ptr<TestModel> live_;

 private:
  std::mutex scriptMutex_;
  // Not reset between cases, so the answers follow the order of all boundary requests made during
  // one test.
  std::size_t boundaryRequests_ = 0;
};

// ---- Starting -----------------------------------------------------------------------------------

TEST_F(MinutesJobTest, UnavailableModelShowsTheTextForItsReasonAndStartsNothing) {
  // Each case pairs a configured address with the notice it must produce.
  struct Case {
    const char* name;
    std::string url;
    std::string notice;
  };
  const Case cases[] = {
      {"no server configured", "", kNotEnabled},
      {"address that is no http address", "ftp://127.0.0.1/", kUnusableAddress},
      {"server answering 503", fake_.url(), kNotReady},
  };
  const VoiceSession session = stored(conversation("会議", 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LanguageModelConfiguration configuration = fake_.configuration();
    configuration.url = c.url;
    // The probe answers 503, so only the third case reaches a server that is running but not
    // ready.
    fake_.setProbeAnswer(503);
    // A fresh language model per case, with its availability refreshed before live_ is reset. The
    // rebuilt model then sees that configuration.
    languageModel = std::make_shared<platform::SystemLanguageModel>(configuration);
    languageModel->refreshAvailability();
    live_.reset();
    live().makeMinutes(session.id);
    ASSERT_TRUE(live().notice());
    EXPECT_EQ(live().notice()->text, c.notice);
    EXPECT_EQ(live().notice()->action, std::nullopt);
    EXPECT_THAT(live().jobs(), IsEmpty());
    EXPECT_TRUE(live().minutesJobs().empty());
  }
  // No case got as far as a model request.
  EXPECT_THAT(fake_.requests(), IsEmpty());
}

TEST_F(MinutesJobTest, RefusedCallsChangeNothingAndSayNothing) {
  const VoiceSession recorded = stored(conversation("録音中", 3));
  struct Case {
    const char* name;
    QUuid id;
  };
  // The first case is refused because the conversation is the one being recorded; the second is
  // refused because the id is unknown.
  const Case cases[] = {{"conversation being recorded", recorded.id}, {"unknown id", QUuid::createUuid()}};
  live().setLiveID(recorded.id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new spy per case, so each count covers only that case's call.
    QSignalSpy jobs(&live(), &LiveModel::jobsChanged);
    live().makeMinutes(c.id);
    EXPECT_EQ(jobs.count(), 0);
    EXPECT_EQ(live().notice(), std::nullopt);
    EXPECT_TRUE(live().minutesJobs().empty());
  }
  // Lets any queued work run before checking that no request was sent and that the recorded
  // conversation gained no topics.
  testsupport::settleEvents();
  EXPECT_THAT(fake_.requests(), IsEmpty());
  EXPECT_EQ(live().session(recorded.id)->topics, std::nullopt);
}

TEST_F(MinutesJobTest, RunsForAStoredConversationWhileAnotherIsRecordedAndASecondCallStartsNothing) {
  const VoiceSession recorded = stored(conversation("録音中", 3));
  const VoiceSession session = stored(conversation("会議", 3));
  boundaryAnswers = {topicsAnswer({{0, "予算"}})};
  live().setLiveID(recorded.id);
  live().makeMinutes(session.id);
  ASSERT_TRUE(live().minutesJobs().contains(session.id));
  // The run number of the first start; the second call must leave it unchanged.
  const std::uint64_t run = live().minutesJobs().find(session.id)->run;
  live().makeMinutes(session.id);
  EXPECT_EQ(live().minutesJobs().find(session.id)->run, run);
  ASSERT_TRUE(finishes(session.id));
  // Three short sentences fit in one chunk, which gives one boundary request, and the single topic
  // gives one summary request.
  EXPECT_EQ(fake_.requests().size(), 2u) << "one boundary request and one summary";
  EXPECT_THAT(titlesOf(live().session(session.id)->topics), ElementsAre("予算"));
  EXPECT_EQ(live().session(recorded.id)->topics, std::nullopt);
  EXPECT_EQ(live().notice(), std::nullopt);
}

// ---- The job ------------------------------------------------------------------------------------

TEST_F(MinutesJobTest, ShowsPhaseTextsStoresTopicsAndSummarisesEachInTurn) {
  // Row 0 fills the first chunk; rows 1 to 10 share the second.
  VoiceSession session = conversation("会議", 0);
  session.segments.push_back(sentence("一" + std::string(1299, 'x'), 0));
  // Rows 1 to 10 start at 601 to 610 seconds and belong to speaker 1. That speaker is named on the
  // next line, so their transcript lines read "佐藤：…".
  for (int i = 1; i <= 10; ++i) session.segments.push_back(sentence("二の" + std::to_string(i) + std::string(50, 'y'), 600 + i, 1));
  session.speakerNames[1] = "佐藤";
  stored(session);
  // One answer per chunk. Row indexes are counted across the whole conversation, so the second
  // chunk marks row 1.
  boundaryAnswers = {topicsAnswer({{0, "予算"}}), topicsAnswer({{1, "日程"}})};

  std::vector<std::string> texts;
  TestModel& model = live();
  // Records the job text at each jobsChanged, and "(none)" once the entry is gone.
  QObject::connect(&model, &LiveModel::jobsChanged, [&] {
    const auto it = model.jobs().find(session.id);
    texts.push_back(it == model.jobs().end() ? "(none)" : it->second);
  });
  model.makeMinutes(session.id);
  ASSERT_TRUE(finishes(session.id));

  // Boundary progress goes up by chunk (1 of 2 gives 50%), then summaries are counted topic by
  // topic, and finally the entry is removed.
  EXPECT_THAT(texts, ElementsAre("話題を区切っています…", "話題を区切っています… 50%",
                                 "話題を区切っています… 100%", "議事録をまとめています… 1/2",
                                 "議事録をまとめています… 2/2", "(none)"));
  const VoiceSession& now = *model.session(session.id);
  ASSERT_THAT(titlesOf(now.topics), ElementsAre("予算", "日程"));
  EXPECT_EQ((*now.topics)[0].startSegmentID, session.segments[0].id);
  EXPECT_EQ((*now.topics)[1].startSegmentID, session.segments[1].id);
  // The point echoes the topic's first transcript line, which shows that speaker names are written
  // into the transcript sent for a summary.
  EXPECT_THAT((*now.topics)[1].points, ElementsAre("要点 佐藤：" + session.segments[1].text));
  EXPECT_THAT((*now.topics)[1].decisions, ElementsAre("決定 佐藤：" + session.segments[1].text));
  // Only the start is checked because row 0's line is very long.
  EXPECT_THAT((*now.topics)[0].points[0], ::testing::StartsWith("要点 話者A：一"));
  EXPECT_EQ(summaryRequests(), 2u);
}

TEST_F(MinutesJobTest, TopicsAndSummariesReplaceTheOldOnesTogetherWhenTheJobEnds) {
  VoiceSession session = conversation("会議", 30, 10);
  session.topics = std::vector<TopicTag>{TopicTag{QUuid::createUuid(), "古い話題", session.segments[0].id, {"古い"}, {}}};
  stored(session);
  // With sentences 10 s apart, both spans are 15 rows long, enough to survive coarsen.
  boundaryAnswers = {topicsAnswer({{0, "予算"}, {15, "日程"}})};
  holdSummaries = true;
  live().makeMinutes(session.id);
  // Summaries are held, so the job stops after sending its first summary request.
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return summaryRequests() == 1; }));

  // The headings are found, and still nothing has changed in memory or on disk.
  EXPECT_EQ(*onDisk(session.id), session);
  EXPECT_EQ(live().session(session.id)->topics, session.topics);
  // Mid-run the job text shows the summary count.
  EXPECT_EQ(live().jobs().at(session.id), "議事録をまとめています… 1/2");

  fake_.release();
  ASSERT_TRUE(finishes(session.id));
  const auto settled = onDisk(session.id);
  EXPECT_EQ(settled, *live().session(session.id)) << "written at once, no debounce";
  ASSERT_THAT(titlesOf(settled->topics), ElementsAre("予算", "日程"));
  EXPECT_THAT((*settled->topics)[0].points, ElementsAre("要点 話者A：発言0"));
  EXPECT_THAT((*settled->topics)[1].points, ElementsAre("要点 話者A：発言15"));
}

TEST_F(MinutesJobTest, ConversationWithoutSentencesGetsAnEmptyListAndNoRequest) {
  const VoiceSession session = stored(conversation("空", 0));
  live().makeMinutes(session.id);
  ASSERT_TRUE(finishes(session.id));
  ASSERT_TRUE(live().session(session.id)->topics);
  EXPECT_THAT(*live().session(session.id)->topics, IsEmpty());
  const auto saved = onDisk(session.id);
  ASSERT_TRUE(saved && saved->topics);
  EXPECT_THAT(*saved->topics, IsEmpty());
  EXPECT_THAT(fake_.requests(), IsEmpty());
}

// The two boundaries at row 0 give the first topic the empty range 0 to 0 and the second topic all
// 12 rows. Only the second topic is summarised.
TEST_F(MinutesJobTest, TwoBoundariesAtOneRowGiveTheFirstAnEmptyRangeAndNoRequest) {
  const VoiceSession session = stored(conversation("会議", 12));
  boundaryAnswers = {topicsAnswer({{0, "予算"}, {0, "日程"}})};
  live().makeMinutes(session.id);
  ASSERT_TRUE(finishes(session.id));
  const auto& topics = *live().session(session.id)->topics;
  ASSERT_THAT(titlesOf(topics), ElementsAre("予算", "日程"));
  EXPECT_THAT(topics[0].points, IsEmpty());
  EXPECT_THAT(topics[1].points, ElementsAre("要点 話者A：発言0"));
  EXPECT_EQ(summaryRequests(), 1u);
}

TEST_F(MinutesJobTest, TopicsTakeNoEditsWhileTheJobRuns) {
  VoiceSession session = conversation("会議", 4);
  session.topics = std::vector<TopicTag>{TopicTag{QUuid::createUuid(), "古い話題", session.segments[0].id, {}, {}}};
  stored(session);
  const QUuid old = session.topics->front().id;
  boundaryAnswers = {topicsAnswer({{0, "予算"}})};
  holdSummaries = true;
  live().makeMinutes(session.id);
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return summaryRequests() == 1; }));
  // Rename, add and delete must all be ignored while the topics are locked.
  EXPECT_TRUE(live().topicsLocked(session.id));
  live().renameTopic(session.id, old, "名前を変えた");
  live().addTopic(session.id, session.segments[2].id);
  live().deleteTopic(session.id, old);
  EXPECT_EQ(live().session(session.id)->topics, session.topics);

  fake_.release();
  ASSERT_TRUE(finishes(session.id));
  EXPECT_FALSE(live().topicsLocked(session.id));
  // Once the job ends, the new topics take edits again.
  const QUuid made = live().session(session.id)->topics->front().id;
  live().renameTopic(session.id, made, "予算の見直し");
  EXPECT_EQ(live().session(session.id)->topics->front().title, "予算の見直し");
  EXPECT_THAT(live().session(session.id)->topics->front().points, ElementsAre("要点 話者A：発言0"));
}

TEST_F(MinutesJobTest, AConversationDeletedMeanwhileGetsNothingWritten) {
  const VoiceSession session = stored(conversation("会議", 4));
  boundaryAnswers = {topicsAnswer({{0, "予算"}})};
  holdSummaries = true;
  live().makeMinutes(session.id);
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return summaryRequests() == 1; }));
  live().deleteSession(session.id);
  fake_.release();
  ASSERT_TRUE(finishes(session.id));
  // Moves the clock past any delayed save, which must not write the deleted conversation back to
  // disk.
  clock_->advance(10);
  EXPECT_FALSE(fs::exists(store().conversationFile(session.id)));
  EXPECT_EQ(live().session(session.id), nullptr);
  EXPECT_EQ(live().notice(), std::nullopt);
}

TEST_F(MinutesJobTest, AFailedSaveShowsItsNoticeAndTheJobGoesOn) {
  const VoiceSession session = stored(conversation("会議", 4));
  boundaryAnswers = {topicsAnswer({{0, "予算"}})};
  // Builds the model while the file is still intact; replacing the file with a folder afterwards
  // makes the next save fail.
  live();
  fs::remove(store().conversationFile(session.id));
  fs::create_directory(store().conversationFile(session.id));
  live().makeMinutes(session.id);
  ASSERT_TRUE(finishes(session.id));
  ASSERT_TRUE(live().notice());
  EXPECT_THAT(live().notice()->text, ::testing::StartsWith("保存できませんでした: "));
  // The topics stay in memory even though they could not be written.
  EXPECT_THAT(live().session(session.id)->topics->front().points, ElementsAre("要点 話者A：発言0"));
}

// ---- Ending -------------------------------------------------------------------------------------

QCoro::Task<> failing(std::exception_ptr error) {
  // Suspends once so the exception is raised from the event loop after the runner has taken the
  // task, rather than straight away.
  co_await QCoro::sleepFor(std::chrono::milliseconds(1));
  std::rethrow_exception(error);
}

TEST_F(MinutesJobTest, AFailureIsLoggedAndShownACancellationIsSilentAndBothEntriesGo) {
  const VoiceSession session = stored(conversation("会議", 1));
  const std::string id = LiveModel::idText(session.id);
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::vector<std::string> log;
    std::optional<std::string> notice;
  };
  // The log line carries the conversation id, type, domain, code and description; the notice
  // carries the description alone.
  const Case cases[] = {
      {"failure", std::make_exception_ptr(platform::Error("TestError", "VeltoTest", 7, "壊れた")),
       {"議事録の失敗: 会話 " + id + " TestError VeltoTest#7: 壊れた"},
       "議事録を作れませんでした: 壊れた"},
      {"cancellation", std::make_exception_ptr(platform::CancellationError()), {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model per case, so no notice carries over from the previous case.
    live_.reset();
    // Lines logged before this case are dropped, so the comparison sees only what this run added.
    const std::size_t before = errorLines().size();
    live().startMinutesLike(session.id, failing(c.error));
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return live().jobs().empty(); }));
    std::vector<std::string> lines = errorLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    if (c.notice) {
      ASSERT_TRUE(live().notice());
      EXPECT_EQ(live().notice()->text, *c.notice);
    } else {
      EXPECT_EQ(live().notice(), std::nullopt);
    }
    EXPECT_EQ(lines, c.log);
    // The run's entry is removed after a failure and after a cancellation alike.
    EXPECT_TRUE(live().table.empty());
  }
}

TEST(ConversationJobsTest, AnEndingRunRemovesOnlyItsOwnHandle) {
  const QUuid id = QUuid::createUuid();
  ConversationJobs jobs;
  const auto earlier = jobs.start(id);
  // Starting again for the same id replaces the entry and asks the earlier run to stop.
  const auto later = jobs.start(id);
  EXPECT_TRUE(earlier.stop.stop_requested()) << "a replaced run is asked to stop";
  EXPECT_FALSE(later.stop.stop_requested());
  // A stale run number cannot remove the entry: finish returns false and the later run's entry
  // stays.
  EXPECT_FALSE(jobs.finish(id, earlier.run));
  EXPECT_TRUE(jobs.contains(id));
  // stopAll asks the current run to stop but leaves its entry in place.
  jobs.stopAll();
  EXPECT_TRUE(jobs.find(id)->stop.stop_requested());
  EXPECT_TRUE(jobs.finish(id, later.run));
  EXPECT_FALSE(jobs.contains(id));
}

// ---- Progress from other threads ----------------------------------------------------------------

TEST_F(MinutesJobTest, ProgressFromAWorkerReachesTheJobTextOnlyWhileTheJobRuns) {
  const VoiceSession session = stored(conversation("会議", 1));
  live().setJob(session.id, "読んでいます…");
  // The returned callback appends a percentage to the given base text, but only while that job's
  // text is still set.
  const auto report = live().jobProgress(session.id, "読んでいます…");
  // Calling it from another thread gives 37% for 0.376, so the fraction is cut down, not rounded.
  std::thread([&] { report(0.376); }).join();
  // The update arrives through the event loop, so the test waits for it.
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return live().jobs().at(session.id) != "読んでいます…"; }));
  EXPECT_EQ(live().jobs().at(session.id), "読んでいます… 37%");
  live().setJob(session.id, std::nullopt);
  // The job text has been cleared, so this later report must not bring the entry back.
  std::thread([&] { report(0.9); }).join();
  testsupport::settleEvents();
  EXPECT_THAT(live().jobs(), IsEmpty());
}

// ---- Merging boundaries -------------------------------------------------------------------------

TEST(MinutesCoarsenTest, KeepsLongOrNewTopicsAndDropsShortOrRepeatedOnes) {
  // 60 rows; row r starts at r * step seconds unless a case says otherwise.
  const auto evenly = [](double step) {
    std::vector<std::optional<double>> starts;
    for (int r = 0; r < 60; ++r) starts.push_back(r * step);
    return starts;
  };
  // As the cases show, a boundary is dropped when its span has fewer than ten rows and lasts under
  // 120 s, with the span measured from its first row's start to its last row's start. It is also
  // dropped when its title repeats or contains the last kept title. The boundary at row 0 is
  // always kept.
  auto shortThenLong = evenly(1);
  // The span of rows 5 to 9 now lasts 125 − 5 = 120 s, so it is kept.
  shortThenLong[9] = 5 + 120;  // row 9 starts 120 s after row 5
  auto missingStarts = evenly(100);
  // Missing starts count as 0, so the span of rows 5 to 9 lasts 0 s and is dropped.
  missingStarts[5] = std::nullopt;
  missingStarts[9] = std::nullopt;
  struct Case {
    const char* name;
    std::vector<Boundary> boundaries;
    std::vector<std::optional<double>> starts;
    int count;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"short span of 5 rows under 120 s is dropped", {{0, "予算"}, {5, "日程"}, {10, "採用"}}, evenly(1), 60, {0, 10}},
      {"short span lasting 120 s is kept", {{0, "予算"}, {5, "日程"}, {10, "採用"}}, shortThenLong, 60, {0, 5, 10}},
      {"ten rows are kept however short", {{0, "予算"}, {5, "日程"}, {15, "採用"}}, evenly(1), 60, {0, 5, 15}},
      {"repeated title is dropped even when long", {{0, "予算"}, {5, "予算"}}, evenly(100), 60, {0}},
      {"similar to the last kept, not the last seen", {{0, "予算"}, {5, "雑談"}, {10, "予算の件"}}, evenly(1), 60, {0}},
      {"missing starts count as 0", {{0, "予算"}, {5, "日程"}, {10, "採用"}}, missingStarts, 60, {0, 10}},
      {"start rows outside the list count as 0", {{0, "予算"}, {5, "日程"}}, {}, 10, {0}},
      {"only boundary at row 0", {{0, "予算"}}, evenly(1), 60, {0}},
      {"two at one row: the first is kept with an empty span", {{0, "予算"}, {0, "日程"}}, evenly(1), 12, {0, 0}},
      {"no boundaries", {}, evenly(1), 60, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> kept;
    // coarsen takes the boundaries, each row's start and the row count, and returns the boundaries
    // it keeps.
    for (const Boundary& b : LiveModel::coarsen(c.boundaries, c.starts, c.count)) kept.push_back(b.index);
    EXPECT_EQ(kept, c.kept);
  }
}

// ---- Copying ------------------------------------------------------------------------------------

TEST_F(MinutesJobTest, CopyMinutesWritesTitleDateMinutesAndTasks) {
  VoiceSession withBoth = conversation("定例会", 2);
  withBoth.topics = std::vector<TopicTag>{
      TopicTag{QUuid::createUuid(), "予算", withBoth.segments[1].id, {"上限を決めた"}, {"百万円"}}};
  TaskItem root;
  root.title = "見積を送る";
  root.assignee = "佐藤";
  root.done = true;
  TaskItem child;
  child.title = "金額を確認";
  child.due = "金曜";
  child.parentID = root.id;
  // The child is indented under its parent through parentID; done shows as [x], and the assignee
  // and due date appear in brackets.
  withBoth.tasks = std::vector<TaskItem>{root, child};
  VoiceSession tasksOnly = withBoth;
  tasksOnly.id = QUuid::createUuid();
  // A topic with no points or decisions gives no minutes section, but the tasks are still copied.
  tasksOnly.topics = std::vector<TopicTag>{TopicTag{QUuid::createUuid(), "予算", withBoth.segments[0].id, {}, {}}};
  VoiceSession neither = conversation("雑談", 1);
  // A 10000-character title is copied whole.
  VoiceSession longTitle = conversation(std::string(10000, 'T'), 0);
  // The date comes from kDecember10 in the Japanese locale.
  const std::string date = "\n\n- 日時: 2026年12月10日 14:05\n\n";
  const std::string taskBlock = "## タスク\n\n- [x] 見積を送る（佐藤）\n  - [ ] 金額を確認（金曜）\n";
  struct Case {
    const char* name;
    VoiceSession session;
    std::string text;
  };
  const Case cases[] = {
      {"minutes and tasks", withBoth,
       "# 定例会" + date + "## 議事録\n\n### 予算（00:10〜）\n\n- 上限を決めた\n- **決定**：百万円\n\n" + taskBlock},
      {"topics without points, with tasks", tasksOnly, "# 定例会" + date + taskBlock},
      {"neither", neither, "# 雑談" + date},
      {"ten thousand character title", longTitle, "# " + longTitle.title + date},
  };
  for (const Case& c : cases) stored(c.session);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard_->text.reset();
    live().copyMinutes(c.session.id);
    ASSERT_TRUE(clipboard_->text);
    EXPECT_EQ(*clipboard_->text, c.text);
  }
  clipboard_->text.reset();
  // For an unknown id the clipboard is left untouched.
  live().copyMinutes(QUuid::createUuid());
  EXPECT_EQ(clipboard_->text, std::nullopt);
}

}  // namespace
}  // namespace veltovoice
