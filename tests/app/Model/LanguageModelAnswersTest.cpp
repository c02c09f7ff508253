#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Model/LiveModel.h"
#include "app/Processing/MinutesMaker.h"
#include "app/Processing/TaskExtractor.h"
#include "tests/app/Model/LanguageModelAnswerShapes.h"
#include "tests/app/Model/LanguageModelJobFixture.h"
#include "tests/app/Model/LanguageModelJobsScene.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LanguageModelFake.h"

namespace veltovoice {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::AnswerShape;
using testing::LanguageModelJob;
using testing::Reach;
using testing::rendered;
using Fake = testsupport::LanguageModelFake;

const std::string kUnreadable = "言語モデルの答えを読み取れませんでした。";

// The meeting stored, with the loopback language model answering well up to the request that a
// case answers in a shape of its own.
class LanguageModelAnswersTest : public testing::LanguageModelJobTest {
 protected:
  // Requests before `first` get the meeting's answers; request `first` and every later one get
  // the unreadable answer of `shape`, held until released.
  void serve(std::size_t first, AnswerShape shape) {
    fake_.setScript([this, first, shape](const Fake::Request& request) {
      if (asked_++ < first) return testing::meetingAnswer(request);
      Fake::Answer answer = Fake::content(testing::unreadableContent(shape, request));
      answer.held = true;
      return answer;
    });
  }
};

struct UnreadableCase {
  LanguageModelJob job;
  AnswerShape shape;
  Reach reach;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) {
  *out << testing::jobName(c.job) << " " << testing::shapeName(c.shape) << (c.reach == Reach::later ? " later" : " every");
}

class UnreadableAnswerTest : public LanguageModelAnswersTest, public ::testing::WithParamInterface<UnreadableCase> {};

// An answer of which nothing can be read fails the job as a failed request does: the files are
// the ones before the job plus the user's edits made meanwhile (after a recording, plus what the
// chunks before it found and the scanned point at their end), and the notice says the answer could
// not be read.
TEST_P(UnreadableAnswerTest, FailsTheJobAndKeepsTheStateBeforePlusTheEdits) {
  const UnreadableCase c = GetParam();
  const std::size_t first = testing::firstWrong(c.job, c.reach);
  serve(first, c.shape);
  testing::startJob(model(), id_, c.job);
  ASSERT_TRUE(arrived(first + 1));
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return model().jobs().count(id_) > 0; }));
  const QUuid added = testing::editMeanwhile(model(), id_);

  fake_.release();
  waitForTheEnd();
  ASSERT_TRUE(model().notice().has_value());
  EXPECT_EQ(model().notice()->text, testing::failureWords(c.job) + kUnreadable);
  EXPECT_EQ(fake_.requests().size(), first + 1) << "nothing is asked after the unreadable answer";
  expectTheStateBeforePlusTheEdits(c.job, c.reach, added);
}

std::vector<UnreadableCase> unreadableCases() {
  std::vector<UnreadableCase> cases;
  for (LanguageModelJob job : {LanguageModelJob::minutes, LanguageModelJob::reextraction,
                               LanguageModelJob::afterRecording, LanguageModelJob::regrouping}) {
    for (AnswerShape shape : testing::kAnswerShapes) {
      cases.push_back(UnreadableCase{job, shape, Reach::every});
      // The grouping is one request.
      if (job != LanguageModelJob::regrouping) cases.push_back(UnreadableCase{job, shape, Reach::later});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(JobsShapesAndReach, UnreadableAnswerTest, ::testing::ValuesIn(unreadableCases()),
                         [](const ::testing::TestParamInfo<UnreadableCase>& info) {
                           return std::string(testing::jobName(info.param.job)) + "_" +
                                  testing::shapeName(info.param.shape) + "_" +
                                  (info.param.reach == Reach::later ? "later" : "every");
                         });

// Answers that are partly unreadable, or read as "nothing found", are answers: the job ends well
// with what they hold, and says nothing.
struct ReadableCase {
  const char* name;
  LanguageModelJob job;
  // The content answered to the requests of the job's kind (others get the meeting's answers).
  const char* boundaries;
  const char* summary;
  const char* items;
  const char* groups;
  std::function<void(const VoiceSession&)> check;
};

void PrintTo(const ReadableCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> pointsOf(const VoiceSession& session) {
  std::vector<std::string> texts;
  for (const TopicTag& topic : *session.topics) {
    texts.push_back(topic.title);
    for (const auto& point : topic.points) texts.push_back("・" + point);
    for (const auto& decision : topic.decisions) texts.push_back("決定 " + decision);
  }
  return texts;
}

class ReadableAnswerTest : public LanguageModelAnswersTest, public ::testing::WithParamInterface<ReadableCase> {};

TEST_P(ReadableAnswerTest, EndsWellWithWhatItHolds) {
  const ReadableCase& c = GetParam();
  fake_.setScript([&c](const Fake::Request& request) {
    const char* content = nullptr;
    if (request.system == MinutesMaker::kBoundaryInstructions) content = c.boundaries;
    if (request.system == MinutesMaker::kSummaryInstructions) content = c.summary;
    if (request.system == TaskExtractor::kExtractionInstructions) content = c.items;
    if (request.system == TaskExtractor::kGroupingInstructions) content = c.groups;
    return content ? Fake::content(content) : testing::meetingAnswer(request);
  });
  testing::startJob(model(), id_, c.job);
  ASSERT_TRUE(arrived(1));
  waitForTheEnd();
  EXPECT_FALSE(model().notice().has_value()) << model().notice()->text;
  const VoiceSession written = stored(id_);
  EXPECT_EQ(onDisk(), rendered(written)) << "what is in memory is on disk";
  c.check(written);
}

std::vector<std::string> outlineOf(const VoiceSession& session) { return session.taskOutline(); }

const ReadableCase kReadableCases[] = {
    {"summaryWithoutDecisions", LanguageModelJob::minutes, nullptr, R"({"points":["三件送る"]})", nullptr, nullptr,
     [](const VoiceSession& s) { EXPECT_THAT(pointsOf(s), ElementsAre("見積もりの段取り", "・三件送る")); }},
    {"emptySummary", LanguageModelJob::minutes, nullptr, R"({"points":[],"decisions":[]})", nullptr, nullptr,
     [](const VoiceSession& s) { EXPECT_THAT(pointsOf(s), ElementsAre("見積もりの段取り")); }},
    {"pointsWithANumberAmongThem", LanguageModelJob::minutes, nullptr, R"({"points":[3,"三件送る"],"decisions":[]})",
     nullptr, nullptr,
     [](const VoiceSession& s) { EXPECT_THAT(pointsOf(s), ElementsAre("見積もりの段取り", "・三件送る")); }},
    {"pointsBesideANote", LanguageModelJob::minutes, nullptr, R"({"points":["三件送る"],"note":"水曜に決める"})", nullptr,
     nullptr, [](const VoiceSession& s) { EXPECT_THAT(pointsOf(s), ElementsAre("見積もりの段取り", "・三件送る")); }},
    {"boundaryAmongUnreadableOnes", LanguageModelJob::minutes,
     R"({"topics":[{"n":"0","title":"文字の番号"},"見出しだけ",{"n":0,"title":"見積もりの段取り"}]})", nullptr,
     nullptr, nullptr,
     [](const VoiceSession& s) {
       EXPECT_THAT(pointsOf(s), ElementsAre("見積もりの段取り", "・三件送る", "決定 水曜に決める"));
     }},
    {"itemAmongUnreadableOnes", LanguageModelJob::reextraction, nullptr, nullptr,
     R"({"items":[{"title":{"text":"読めない"}},"文字だけ",)"
     R"({"title":"会場を押さえる","assignee":"","due":"","time":"01:30","parent":""},)"
     R"({"title":"日程表を配る","assignee":{"name":"話者A"},"due":"","time":"01:40","parent":""}]})",
     nullptr,
     [](const VoiceSession& s) { EXPECT_THAT(outlineOf(s), ElementsAre("- [ ] 会場を押さえる", "- [ ] 日程表を配る")); }},
    {"itemWithoutItsOtherFieldsAmongWholeOnes", LanguageModelJob::reextraction, nullptr, nullptr,
     R"({"items":[{"title":"日程表を配る","assignee":null},)"
     R"({"title":"会場を押さえる","assignee":"話者A","due":"","time":"01:30","parent":""}]})",
     nullptr,
     [](const VoiceSession& s) {
       EXPECT_THAT(outlineOf(s), ElementsAre("- [ ] 日程表を配る", "- [ ] 会場を押さえる（話者A）"));
     }},
    {"itemWithANumberForItsTime", LanguageModelJob::reextraction, nullptr, nullptr,
     R"({"items":[{"title":"会場を押さえる","assignee":"","due":"","time":90,"parent":""}]})", nullptr,
     [](const VoiceSession& s) {
       EXPECT_THAT(outlineOf(s), ElementsAre("- [ ] 会場を押さえる"));
       EXPECT_EQ(s.tasks->front().sourceStart, std::nullopt);
     }},
    {"emptyItems", LanguageModelJob::reextraction, nullptr, nullptr, R"({"items":[]})", nullptr,
     [](const VoiceSession& s) { EXPECT_THAT(outlineOf(s), IsEmpty()); }},
    {"groupAmongUnreadableOnes", LanguageModelJob::regrouping, nullptr, nullptr, nullptr,
     R"({"groups":[{"name":"読めない"},{"title":"書類","members":["0"]},{"title":"書類","members":[0,1]}]})",
     [](const VoiceSession& s) {
       EXPECT_THAT(outlineOf(s), ElementsAre("- [ ] 書類", "  - [ ] 見積書を送る", "  - [ ] 日程を決める"));
     }},
    {"emptyGroups", LanguageModelJob::regrouping, nullptr, nullptr, nullptr, R"({"groups":[]})",
     [](const VoiceSession& s) { EXPECT_THAT(outlineOf(s), ElementsAre("- [ ] 見積書を送る", "- [ ] 日程を決める")); }},
};

INSTANTIATE_TEST_SUITE_P(Answers, ReadableAnswerTest, ::testing::ValuesIn(kReadableCases),
                         [](const ::testing::TestParamInfo<ReadableCase>& info) { return info.param.name; });

const std::string kNoModelText =
    "言語モデルのサーバーにモデルがありません。サーバーでモデルを読み込むか取得（pull）してから、もう一度試してください。";

// A chat request answered 404 while the server's models list answers names a model the server
// does not have: the notice names the configured model and where it is set; the log keeps the
// server's words. A models list with no model in it is a server to give a model; without a models
// list at the address it stays a wrong address.
struct UnknownModelCase {
  const char* name;
  const char* configured;
  int probeStatus;
  std::string text;
  // The models list's body once the job has asked; a list with the model when null.
  const char* probeBody = nullptr;
};

void PrintTo(const UnknownModelCase& c, std::ostream* out) { *out << c.name; }

class UnknownModelTest : public LanguageModelAnswersTest, public ::testing::WithParamInterface<UnknownModelCase> {};

TEST_P(UnknownModelTest, NamesTheModelToCheck) {
  const UnknownModelCase& c = GetParam();
  testsupport::AppLogCapture log;
  platform::LanguageModelConfiguration configuration = fake_.configuration();
  configuration.model = c.configured;
  languageModel_ = std::make_shared<platform::SystemLanguageModel>(configuration);
  languageModel_->refreshAvailability();
  const std::string serverWords = "model 'llama-3-8b' not found, try pulling it first";
  fake_.setScript([&](const Fake::Request&) {
    Fake::Answer answer = Fake::error(404, serverWords, "not_found_error");
    answer.held = true;
    return answer;
  });

  // The models list changes only once the job has asked: the model's own first probe, late under
  // load, must not find it gone before the job starts.
  model().reextractTasks(id_);
  ASSERT_TRUE(arrived(1));
  if (c.probeBody) {
    fake_.setProbeAnswer(c.probeStatus, c.probeBody, "application/json");
  } else {
    fake_.setProbeAnswer(c.probeStatus);
  }
  fake_.release();
  waitForTheEnd();
  ASSERT_TRUE(model().notice().has_value());
  EXPECT_EQ(model().notice()->text, "タスクを抜き出せませんでした: " + c.text);
  EXPECT_THAT(log.messages("ERROR"), Contains(HasSubstr(serverWords)));
  EXPECT_EQ(onDisk(), rendered(before_));

  // Once the server lists its model again, the language model is usable without a restart.
  fake_.setProbeAnswer(200);
  EXPECT_TRUE(testsupport::processEventsUntil([&] { return languageModel_->availability().isAvailable(); }));
}

const UnknownModelCase kUnknownModelCases[] = {
    {"configuredModel", "llama-3-8b", 200,
     "言語モデルのサーバーにモデル「llama-3-8b」がありません。VELTOVOICE_LM_MODEL か設定ファイルの languageModel/model を確かめてください。"},
    {"noModelConfigured", "", 200,
     "言語モデルのサーバーにモデル「（指定なし）」がありません。VELTOVOICE_LM_MODEL か設定ファイルの languageModel/model を確かめてください。"},
    {"noModelsListThere", "llama-3-8b", 404,
     "このアドレスに言語モデルのサーバーが見つかりません。VELTOVOICE_LM_URL か設定ファイルの languageModel/url を確かめてください。"},
    {"noModelPulled", "llama-3-8b", 200, kNoModelText, R"({"object":"list","data":null})"},
    {"emptyModelsList", "llama-3-8b", 200, kNoModelText, R"({"object":"list","data":[]})"},
};

INSTANTIATE_TEST_SUITE_P(Servers, UnknownModelTest, ::testing::ValuesIn(kUnknownModelCases),
                         [](const ::testing::TestParamInfo<UnknownModelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace veltovoice
