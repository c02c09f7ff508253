#include "app/Model/LiveModel.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/lm/SystemLanguageModel.h"
#include "platform/sys/FileIO.h"
#include "tests/app/Processing/AssistantFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LanguageModelFake.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Sentence = devadevev::LiveTranscriber::Sentence;

// Writes past this size fail as on a full disk. The conversations below are larger; the log, the
// preferences and the assistant's request files stay below it.
constexpr rlim_t kSpaceLeft = 32 * 1024;

// Answers every request with a correction of line 0, or fails when $HOME/fail exists.
const char* const kAssistant =
    "cat > /dev/null\n"
    "if [ -e \"$HOME/fail\" ]; then echo 'サービスに接続できません' >&2; exit 1; fi\n"
    "echo '{\"lines\":[{\"n\":0,\"text\":\"直した文です\"}]}'\n";

LiveSegment sentence(std::string text, double start, double end) {
  LiveSegment segment;
  segment.text = std::move(text);
  segment.start = start;
  segment.end = end;
  return segment;
}

std::vector<std::string> textsOf(const std::vector<LiveSegment>& segments) {
  std::vector<std::string> texts;
  for (const LiveSegment& segment : segments) texts.push_back(segment.text);
  return texts;
}

// The conversation model over a temporary root with the real store, a recording in its Audio
// folder, a file recogniser that hears one new sentence at 20 s, no speakers, and a shell script
// as the chosen clean-up assistant. The conversation's file is larger than the space left once
// the disk is made full.
class SaveFailuresTest : public AssistantFixture {
 public:  // the road table reaches the fixture through a reference
  SaveFailuresTest() {
    install(CLIAssistant::claude, kAssistant);
    choose("claude");
    CLIAssistant(CLIAssistant::claude).setConsented(true);
  }

  ~SaveFailuresTest() override {
    full_.reset();
    if (live_) testsupport::processEventsUntil([&] { return live_->jobs().empty(); });
    live_.reset();
    QCoreApplication::processEvents();
  }

  SessionStore store() const { return SessionStore::inFolder(root_.path()); }

  // A stored conversation of one sentence at 0 s with a 30 s recording and a long task list.
  VoiceSession stored() {
    VoiceSession session;
    session.title = "定例会議";
    session.segments = {sentence("えーと、直した文です", 0, 2)};
    session.tasks.emplace();
    for (int i = 0; i < 400; ++i) {
      TaskItem task;
      task.title = "確認事項 " + std::to_string(i);
      session.tasks->push_back(task);
    }
    session.audioFile = LiveModel::idText(session.id) + ".m4a";
    fs::create_directories(store().audioDirectory);
    testsupport::writeAac(*store().audioPath(session), 8000, {std::vector<float>(30 * 8000, 0.0f)});
    store().save(session);
    EXPECT_GT(fs::file_size(store().conversationFile(session.id)), kSpaceLeft);
    return session;
  }

  LiveModel& live() {
    if (!live_) {
      LiveModelServices services;
      services.clock = clock_;
      services.transcribeFile = [](const fs::path&, const std::vector<LiveModel::TimeRange>&,
                                   const std::function<void(double)>&, std::stop_token) {
        return std::vector<Sentence>{{"聞き落としていた文", 20.0, 21.0}};
      };
      services.diarizeFile = [](const fs::path&, const std::vector<LiveModel::TimeRange>&, const fs::path&,
                                const std::function<void(double)>&, std::stop_token) {
        return std::vector<devadevev::SpeakerDiarizer::Turn>{};
      };
      if (languageModel_) {
        services.languageModel = std::make_shared<platform::SystemLanguageModel>(languageModel_->configuration());
        services.languageModel->refreshAvailability();
      }
      live_ = std::make_unique<LiveModel>(root_.path(), services);
      QCoreApplication::processEvents();
    }
    return *live_;
  }

  void fillDisk() { full_.emplace(kSpaceLeft); }
  void freeSpace() { full_.reset(); }
  void failAssistant() { platform::writeFileAtomically(home() / "fail", ""); }
  // The model gets the loopback language model, answering by `script`.
  void useLanguageModel(testsupport::LanguageModelFake::Script script) {
    languageModel_.emplace();
    languageModel_->setScript(std::move(script));
  }

  std::string bytesOnDisk(const QUuid& id) const { return platform::readFile(store().conversationFile(id)); }
  VoiceSession onDisk(const QUuid& id) const { return VoiceSession::fromJsonText(bytesOnDisk(id)); }
  std::string noticeText() { return live().notice() ? live().notice()->text : std::string(); }

  int argc_ = 0;
  QCoreApplication app_{argc_, nullptr};
  testsupport::TemporaryFolder root_;
  std::shared_ptr<testsupport::ManualClock> clock_ = std::make_shared<testsupport::ManualClock>();
  std::optional<testsupport::LanguageModelFake> languageModel_;
  std::unique_ptr<LiveModel> live_;
  std::optional<testsupport::FileSizeLimit> full_;
};

// A job or command that saves the conversation, then tells the user how it went.
struct Road {
  const char* name;
  // Makes the road's world before the model starts; may change the stored conversation.
  std::function<void(SaveFailuresTest&, VoiceSession&)> prepare;
  std::function<void(LiveModel&, const QUuid&)> take;
  // The start of the notice the road shows after a save that worked.
  const char* ownNotice;
  // Whether a conversation holds what the road made of it.
  std::function<bool(const VoiceSession&)> holdsResult;
  // Whether the road's notice tells of a failure, or of a part left undone.
  bool failed = false;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

bool addedTheMissedSentence(const VoiceSession& s) {
  return textsOf(s.segments) == std::vector<std::string>{"えーと、直した文です", "聞き落としていた文"};
}

// A second sentence long enough to be a stretch of its own for the task extractor; the first
// stretch's answer finds one task, the second's is `second`. Minutes exist, so none are made after.
void twoStretches(SaveFailuresTest& test, VoiceSession& s, testsupport::LanguageModelFake::Answer second) {
  s.segments.push_back(sentence(std::string(1400, 'x'), 10, 30));
  s.topics.emplace();
  test.store().save(s);
  test.useLanguageModel([second](const testsupport::LanguageModelFake::Request& request) {
    if (request.user.find("直した文") == std::string::npos) return second;
    return testsupport::LanguageModelFake::content(
        R"({"items":[{"title":"会場を押さえる","assignee":"","due":"","time":"00:00","parent":""}]})");
  });
}

bool foundTheVenueTask(const VoiceSession& s, std::size_t tasks, double scannedThrough) {
  return s.tasks && s.tasks->size() == tasks && s.tasks->back().title == "会場を押さえる" &&
         s.tasksScannedThrough == scannedThrough;
}

const Road kRoads[] = {
    {"Redo", [](SaveFailuresTest&, VoiceSession&) {},
     [](LiveModel& live, const QUuid& id) { live.redoTranscript(id); }, "文字起こしをやり直しました。",
     [](const VoiceSession& s) { return addedTheMissedSentence(s) && s.segmentsBackup; }},
    {"AddMissing", [](SaveFailuresTest&, VoiceSession&) {},
     [](LiveModel& live, const QUuid& id) { live.fillTranscript(id); }, "1文を追加しました。",
     [](const VoiceSession& s) { return addedTheMissedSentence(s) && !s.segmentsBackup; }},
    {"CleanUp", [](SaveFailuresTest&, VoiceSession&) {},
     [](LiveModel& live, const QUuid& id) { live.cleanTranscript(id); }, "Claude Code で清書しました。",
     [](const VoiceSession& s) { return textsOf(s.segments) == std::vector<std::string>{"直した文です"}; }},
    {"CleanUpThatFails", [](SaveFailuresTest& test, VoiceSession&) { test.failAssistant(); },
     [](LiveModel& live, const QUuid& id) { live.cleanTranscript(id); }, "清書できませんでした：",
     [](const VoiceSession& s) { return s.segmentsBackup.has_value(); }, true},
    {"RestoreBeforeRedo",
     [](SaveFailuresTest& test, VoiceSession& s) {
       s.segmentsBackup = std::vector<LiveSegment>{sentence("やり直す前の文", 0, 2)};
       test.store().save(s);
     },
     [](LiveModel& live, const QUuid& id) { live.restoreTranscriptBackup(id); }, "やり直す前の文字起こしに戻しました。",
     [](const VoiceSession& s) {
       return textsOf(s.segments) == std::vector<std::string>{"やり直す前の文"} && !s.segmentsBackup;
     }},
    // The declined stretch keeps the tasks made before (they have no time), the other's find joins.
    {"ReextractionWithADeclinedStretch",
     [](SaveFailuresTest& test, VoiceSession& s) {
       twoStretches(test, s, testsupport::LanguageModelFake::refusal("お答えできません。"));
     },
     [](LiveModel& live, const QUuid& id) { live.reextractTasks(id); }, "00:10〜00:10 の部分は、",
     [](const VoiceSession& s) { return foundTheVenueTask(s, 401, 10); }, true},
    // The first stretch's find is kept, and the scanned point stands at its end.
    {"ExtractionAfterARecordingFailingMidway",
     [](SaveFailuresTest& test, VoiceSession& s) {
       twoStretches(test, s, testsupport::LanguageModelFake::error(500, "Internal Server Error"));
     },
     [](LiveModel& live, const QUuid& id) { live.extractTasksIfNeeded(id, false); },
     "タスクを抜き出せませんでした: サーバーでエラーが起きました。",
     [](const VoiceSession& s) { return foundTheVenueTask(s, 401, 0); }, true},
};

class SaveFailuresRoadTest : public SaveFailuresTest, public ::testing::WithParamInterface<Road> {};

TEST_P(SaveFailuresRoadTest, FailedSaveStaysTheNoticeAndTheResultIsWrittenLater) {
  const Road& road = GetParam();
  VoiceSession session = stored();
  road.prepare(*this, session);
  const std::string before = bytesOnDisk(session.id);

  fillDisk();
  road.take(live(), session.id);
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return live().jobs().empty(); }));
  // The save's failure is in front; a failure of the road, or a part it left undone, follows it.
  const std::string saveFailure = noticeText().substr(0, noticeText().find('\n'));
  EXPECT_THAT(saveFailure, StartsWith("保存できませんでした: ファイルを書き込めませんでした。"));
  if (road.failed) {
    EXPECT_THAT(noticeText().substr(saveFailure.size()), StartsWith("\n" + std::string(road.ownNotice)));
  } else {
    EXPECT_EQ(noticeText(), saveFailure) << "what the road would have said goes to the log";
  }
  EXPECT_EQ(bytesOnDisk(session.id), before);
  EXPECT_TRUE(road.holdsResult(*live().session(session.id)));
  EXPECT_THAT(live().unsavedSessions(),
              ElementsAre(LiveModel::UnsavedSession{session.id, "定例会議", saveFailure.substr(std::string("保存できませんでした: ").size())}));

  // Nothing waits for a debounced save now: the end of the application writes it.
  freeSpace();
  live().saveAllPending();
  EXPECT_TRUE(road.holdsResult(onDisk(session.id)));
  EXPECT_TRUE(live().unsavedSessions().empty());
}

TEST_P(SaveFailuresRoadTest, WorkingSaveShowsTheRoadsOwnNotice) {
  const Road& road = GetParam();
  VoiceSession session = stored();
  road.prepare(*this, session);

  road.take(live(), session.id);
  ASSERT_TRUE(testsupport::processEventsUntil([&] { return live().jobs().empty(); }));
  EXPECT_THAT(noticeText(), StartsWith(road.ownNotice));
  EXPECT_TRUE(road.holdsResult(onDisk(session.id)));
  EXPECT_TRUE(live().unsavedSessions().empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, SaveFailuresRoadTest, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveFailuresTest, DeletedConversationIsNoLongerUnsaved) {
  const VoiceSession session = stored();
  fillDisk();
  live().updateMemo(session.id, "書けないメモ");
  clock_->advance(LiveModel::kSaveDebounceSeconds);
  ASSERT_EQ(live().unsavedSessions().size(), 1u);

  live().deleteSession(session.id);
  EXPECT_TRUE(live().unsavedSessions().empty());
  live().saveAllPending();
  EXPECT_FALSE(fs::exists(store().conversationFile(session.id)));
}

}  // namespace
}  // namespace veltovoice
