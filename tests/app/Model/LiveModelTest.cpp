/*
 * Tests LiveModel against a real session store and log kept in temporary folders, with time driven
 * by a ManualClock that the tests advance by hand. The fixture points XDG_DATA_HOME at one folder
 * and gives the model another as its root. It builds the model lazily, so a test can store
 * conversations first, and it reads the log file back to compare messages. The tests cover load
 * order and selection, change signals that fire only on real changes, the latest-lines summary,
 * debounced per-conversation saving, failure notices, deletion with selection repair and path
 * containment, and the default services. A save is observed as done as soon as clock_->advance
 * returns.
 */
#include "app/Model/LiveModel.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include <QCoreApplication>
#include <QSignalSpy>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Model/AppLog.h"
#include "app/Model/Clipboard.h"
#include "app/Model/DesktopServices.h"
#include "app/Model/ModelClock.h"
#include "platform/lm/SystemLanguageModel.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// 2025-03-05 14:07:09 in Tokyo, as seconds since 2001.
constexpr double kMarch5 = 762844029.0;

// Splits on newlines with getline, so a trailing newline adds no empty last element and empty text
// gives an empty vector.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives the test access to the fields that only the model's own operations write.
class TestModel : public LiveModel {
 public:
  using LiveModel::LiveModel;
  using LiveModel::setElapsed;
  using LiveModel::setLevels;
  using LiveModel::setLiveID;
  using LiveModel::setPhase;
  using LiveModel::setSpeakersAvailable;
  using LiveModel::setStatus;
  using LiveModel::setVolatileText;
};

// Builds an unsaved conversation whose markdown name is derived from the title, so "古い" gives
// "古い.md". It adds one segment per text, each with its default speaker.
VoiceSession conversation(const std::string& title, double startedAt,
                          std::vector<std::string> texts = {}) {
  VoiceSession session;
  session.title = title;
  session.startedAt = startedAt;
  session.markdownFile = title + ".md";
  for (const std::string& text : texts) {
    LiveSegment segment;
    segment.text = text;
    session.segments.push_back(segment);
  }
  return session;
}

// A root folder with the real store and log, a hand-driven clock and a model made on demand.
class LiveModelTest : public ::testing::Test {
 protected:
  // Runs after the member folders exist, so the variable points at a fresh folder before any model
  // or log is made. The final argument 1 overwrites any value already set.
  LiveModelTest() { setenv("XDG_DATA_HOME", data_.path().c_str(), 1); }

  // Destroys the model before the members, then delivers any events it posted while being
  // destroyed, so they still find a live QCoreApplication.
  ~LiveModelTest() override {
    model_.reset();
    QCoreApplication::processEvents();
  }

  fs::path root() const { return root_.path(); }
  fs::path sessionsFolder() const { return root() / "Sessions"; }
  fs::path fileOf(const VoiceSession& session) const {
    return store().conversationFile(session.id);
  }
  // Returns a new store for the same root on each call, so the helpers read and write exactly the
  // folder the model uses.
  SessionStore store() const { return SessionStore::inFolder(root()); }

  // Writes `session` as a stored conversation.
  VoiceSession stored(VoiceSession session) {
    // Writes through the same store the model loads from, so a model made afterwards sees this
    // conversation.
    store().save(session);
    return session;
  }

  // Makes the model once per test, with default services except the clock. Sharing clock_ lets
  // clock_->advance fire the model's timed saves. Tests that need stored data call stored() before
  // this.
  TestModel& model() {
    if (!model_) {
      LiveModelServices services;
      services.clock = clock_;
      model_ = std::make_unique<TestModel>(root(), services);
    }
    return *model_;
  }

  // The conversation on disk, or nothing when its file is missing.
  std::optional<VoiceSession> onDisk(const QUuid& id) const {
    // Missing files map to nullopt, so a test can tell "not written" apart from "written with
    // other content".
    const fs::path file = store().conversationFile(id);
    if (!fs::exists(file)) return std::nullopt;
    return VoiceSession::fromJsonText(testsupport::fileBytes(file));
  }

  std::vector<std::string> logLines() const {
    // Flushes first so that lines still buffered are in the file before it is read.
    AppLog::flush();
    return linesOf(testsupport::fileBytes(AppLog::directory() / "veltovoice.log"));
  }

  // Log lines written after the first `before` ones, without time, level and version.
  std::vector<std::string> logMessagesSince(std::size_t before) const {
    std::vector<std::string> messages;
    const std::vector<std::string> lines = logLines();
    for (std::size_t i = before; i < lines.size(); ++i) {
      // Finds the end of the bracketed prefix just before the version, which starts with "v".
      const std::size_t version = lines[i].find("] v");
      // version + 3 skips "] v", the next space ends the version text, and + 1 starts the message.
      // So a line "…] vX 知らせ: a" yields "知らせ: a".
      messages.push_back(lines[i].substr(lines[i].find(' ', version + 3) + 1));
    }
    return messages;
  }

  // Declared before app_ because QCoreApplication keeps a reference to its argc, which must
  // outlive it.
  int argc_ = 0;
  // Declared before the folders and the model, so it is destroyed after them in reverse member
  // order.
  QCoreApplication app_{argc_, nullptr};
  testsupport::TemporaryFolder data_;
  testsupport::TemporaryFolder root_;
  // Shared with every model this fixture makes, through services.clock.
  std::shared_ptr<testsupport::ManualClock> clock_ = std::make_shared<testsupport::ManualClock>();
  std::unique_ptr<TestModel> model_;
};

// Only the Sessions folder may appear; the Audio and Models paths are reported but must not be
// created just by loading.
TEST_F(LiveModelTest, EmptyRootGivesNothingAndCreatesOnlyTheSessionsFolder) {
  TestModel& live = model();
  EXPECT_EQ(live.sessionCount(), 0);
  EXPECT_EQ(live.selectedID(), std::nullopt);
  EXPECT_EQ(live.selected(), nullptr);
  EXPECT_EQ(live.notice(), std::nullopt);
  EXPECT_EQ(live.phase(), LiveModel::Phase::idle);
  EXPECT_EQ(live.liveID(), std::nullopt);
  EXPECT_EQ(live.volatileText(), "");
  EXPECT_EQ(live.elapsed(), 0);
  EXPECT_THAT(live.levels(), IsEmpty());
  EXPECT_FALSE(live.speakersAvailable());
  EXPECT_EQ(live.status(), "");
  EXPECT_THAT(live.jobs(), IsEmpty());
  EXPECT_EQ(live.lastSegmentDeletion(), std::nullopt);
  EXPECT_EQ(live.scrollRequest(), std::nullopt);
  EXPECT_EQ(live.store().sessionsDirectory, sessionsFolder());
  EXPECT_EQ(live.store().audioDirectory, root() / "Audio");
  EXPECT_EQ(live.modelsDirectory(), root() / "Models");
  EXPECT_FALSE(fs::exists(root() / "Audio"));
  EXPECT_FALSE(fs::exists(root() / "Models"));
}

TEST_F(LiveModelTest, LoadsStoredConversationsNewestFirstAndSelectsTheNewest) {
  // Stored out of time order, so the checks below prove that sorting follows startedAt and not
  // save order.
  const VoiceSession older = stored(conversation("古い", kMarch5 - 7200));
  const VoiceSession newest = stored(conversation("新しい", kMarch5));
  const VoiceSession middle = stored(conversation("中間", kMarch5 - 3600));
  TestModel& live = model();
  ASSERT_EQ(live.sessionCount(), 3);
  EXPECT_EQ(live.sessionAt(0), newest);
  EXPECT_EQ(live.sessionAt(1), middle);
  EXPECT_EQ(live.sessionAt(2), older);
  EXPECT_EQ(live.selectedID(), newest.id);
  ASSERT_NE(live.selected(), nullptr);
  EXPECT_EQ(live.selected()->title, "新しい");
  EXPECT_EQ(live.rowOf(older.id), 2);
  // Unknown ids give no row and no conversation instead of failing.
  EXPECT_EQ(live.rowOf(QUuid::createUuid()), std::nullopt);
  EXPECT_EQ(live.session(QUuid::createUuid()), nullptr);
  EXPECT_EQ(live.notice(), std::nullopt);
}

TEST_F(LiveModelTest, SelectionNamingNoConversationSelectsNothing) {
  stored(conversation("一つ", kMarch5));
  TestModel& live = model();
  // A selected id that matches no loaded conversation is kept, but selected() resolves it to null.
  live.setSelectedID(QUuid::createUuid());
  EXPECT_EQ(live.selected(), nullptr);
}

// Each case makes the same change twice. The first call must emit exactly once, and the identical
// second call must emit nothing.
TEST_F(LiveModelTest, EveryPublishedFieldSignalsRealChangesOnly) {
  TestModel& live = model();
  struct Case {
    const char* name;
    void (LiveModel::*signal)();
    std::function<void()> change;
  };
  const QUuid id = QUuid::createUuid();
  SegmentDeletion deletion{id, {{1, LiveSegment{}}}};
  const Case cases[] = {
      {"phase", &LiveModel::phaseChanged, [&] { live.setPhase(LiveModel::Phase::recording); }},
      {"selectedID", &LiveModel::selectedIDChanged, [&] { live.setSelectedID(id); }},
      {"liveID", &LiveModel::liveIDChanged, [&] { live.setLiveID(id); }},
      {"volatileText", &LiveModel::volatileTextChanged, [&] { live.setVolatileText("あ"); }},
      {"elapsed", &LiveModel::elapsedChanged, [&] { live.setElapsed(0.5); }},
      {"levels", &LiveModel::levelsChanged, [&] { live.setLevels({0.1f, 0.2f}); }},
      {"speakersAvailable", &LiveModel::speakersAvailableChanged,
       [&] { live.setSpeakersAvailable(true); }},
      {"status", &LiveModel::statusChanged, [&] { live.setStatus("準備中"); }},
      {"notice", &LiveModel::noticeChanged,
       [&] { live.setNotice(LiveModel::Notice{"お知らせ", std::nullopt}); }},
      {"jobs", &LiveModel::jobsChanged, [&] { live.setJob(id, "作業中"); }},
      {"lastSegmentDeletion", &LiveModel::lastSegmentDeletionChanged,
       [&] { live.setLastSegmentDeletion(deletion); }},
      {"scrollRequest", &LiveModel::scrollRequestChanged, [&] { live.setScrollRequest(id); }},
  };
  // SCOPED_TRACE names the failing case, because all cases share the same checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QSignalSpy spy(&live, c.signal);
    c.change();
    EXPECT_EQ(spy.count(), 1);
    c.change();
    EXPECT_EQ(spy.count(), 1);
  }
  // After the loop the job for id is "作業中". Clearing it emits once, and the second clear is a
  // no-op that leaves no jobs.
  QSignalSpy jobs(&live, &LiveModel::jobsChanged);
  live.setJob(id, std::nullopt);
  live.setJob(id, std::nullopt);
  EXPECT_EQ(jobs.count(), 1);
  EXPECT_THAT(live.jobs(), IsEmpty());
}

// Logs the first notice, skips the identical repeat, logs nothing on either clear, logs the same
// text again after the clear, and logs it once more when only the action differs. That gives three
// lines.
TEST_F(LiveModelTest, NoticeIsLoggedOnlyWhenANewOneAppears) {
  TestModel& live = model();
  using Notice = LiveModel::Notice;
  const std::size_t before = logLines().size();
  live.setNotice(Notice{"一つ目", std::nullopt});
  live.setNotice(Notice{"一つ目", std::nullopt});
  live.setNotice(std::nullopt);
  live.setNotice(std::nullopt);
  live.setNotice(Notice{"一つ目", std::nullopt});
  live.setNotice(Notice{"一つ目", Notice::Action::microphone});
  EXPECT_THAT(logMessagesSince(before),
              ElementsAre("知らせ: 一つ目", "知らせ: 一つ目", "知らせ: 一つ目"));
}

class LatestLinesTest : public LiveModelTest {
 protected:
  // Stores an older conversation with five sentences (the last by speaker 1) and a newer one
  // with the given texts, then makes the model.
  void SetUp() override {
    // Speaker 1 on the fifth sentence shows as the prefix "話者B：". Sentences with no speaker have
    // no prefix.
    VoiceSession five = conversation("五文", kMarch5 - 60, {"一", "二", "三", "四", "五"});
    five.segments[4].speaker = 1;
    five_ = stored(five);
  }
  VoiceSession five_;
};

TEST_F(LatestLinesTest, ShowsTheNewestWhileIdleAndTheLiveConversationWhileRecording) {
  // This one is newer than five_, so it is the newest while idle. Its first sentence has speaker
  // 0, which has a stored name, so the name is used as the prefix.
  VoiceSession two = conversation("二文", kMarch5, {"いち", "に"});
  two.segments[0].speaker = 0;
  two.speakerNames[0] = "佐藤";
  stored(two);
  struct Case {
    const char* name;
    std::optional<QUuid> liveID;
    std::string volatileText;
    std::vector<std::string> expected;
  };
  // The window holds three lines. While recording, live text takes the last slot, leaving two
  // sentences. While idle, or with a live id that names no loaded conversation, the newest is
  // shown and the live text is ignored.
  const Case cases[] = {
      {"idle shows the newest, without live text", std::nullopt, "途中", {"佐藤：いち", "に"}},
      {"recording two sentences with live text", two.id, "途中", {"佐藤：いち", "に", "途中"}},
      {"recording five sentences with live text", five_.id, "途中", {"四", "話者B：五", "途中"}},
      {"recording five sentences without live text", five_.id, "", {"三", "四", "話者B：五"}},
      {"live id naming nothing counts as idle", QUuid::createUuid(), "途中", {"佐藤：いち", "に"}},
  };
  TestModel& live = model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The model is reused across cases, so each case sets both fields to avoid inheriting the
    // previous one's state.
    live.setLiveID(c.liveID);
    live.setVolatileText(c.volatileText);
    EXPECT_EQ(live.latestLines(), c.expected);
  }
}

// Only five_ is stored here, so it is the newest. While idle the live text is left out, and the
// last three of its five sentences show.
TEST_F(LatestLinesTest, IdleShowsTheLastThreeSentencesOfTheNewest) {
  TestModel& live = model();
  live.setVolatileText("途中");
  EXPECT_THAT(live.latestLines(), ElementsAre("三", "四", "話者B：五"));
}

TEST_F(LiveModelTest, LatestLinesAreEmptyWithoutConversations) {
  TestModel& live = model();
  live.setVolatileText("途中");
  EXPECT_THAT(live.latestLines(), IsEmpty());
}

// The tests below observe writes by removing the conversation file and watching it come back.
class SavingTest : public LiveModelTest {
 protected:
  // Loads both conversations into the model, then deletes their files, so any file that appears
  // later can only be a write by the model.
  void SetUp() override {
    first_ = stored(conversation("一", kMarch5 - 60, {"はい"}));
    second_ = stored(conversation("二", kMarch5, {"いいえ"}));
    model();
    fs::remove(fileOf(first_));
    fs::remove(fileOf(second_));
  }

  bool written(const VoiceSession& session) const { return fs::exists(fileOf(session)); }
  std::string titleOnDisk(const VoiceSession& session) const { return onDisk(session.id)->title; }

  VoiceSession first_;
  VoiceSession second_;
};

// Edits land at 0, 0.25 and 0.5 s, and each restarts the one-second wait, so the write is due at
// 1.5 s. It is absent at 1.499 and present at 1.5. Afterwards, ten more seconds bring no second
// write and leave no pending sleeps.
TEST_F(SavingTest, ABurstOfEditsWritesOnceOneSecondAfterTheLast) {
  TestModel& live = model();
  live.renameSession(first_.id, "A");
  clock_->advance(0.25);
  live.renameSession(first_.id, "B");
  clock_->advance(0.25);
  live.renameSession(first_.id, "C");
  clock_->advance(0.999);
  EXPECT_FALSE(written(first_));
  clock_->advance(0.001);
  ASSERT_TRUE(written(first_));
  EXPECT_EQ(titleOnDisk(first_), "C");
  // The debounced save also writes the markdown file beside the JSON one.
  EXPECT_TRUE(fs::exists(sessionsFolder() / "一.md"));
  fs::remove(fileOf(first_));
  clock_->advance(10);
  EXPECT_FALSE(written(first_));
  EXPECT_EQ(clock_->pendingSleeps(), 0);
}

// saveNow writes before returning, and the timed save it voids must not write again after the file
// is removed.
TEST_F(SavingTest, SaveNowWritesAtOnceAndVoidsThePendingSave) {
  TestModel& live = model();
  live.renameSession(first_.id, "今すぐ");
  live.saveNow(first_.id);
  ASSERT_TRUE(written(first_));
  EXPECT_EQ(titleOnDisk(first_), "今すぐ");
  fs::remove(fileOf(first_));
  // Lets the voided save wind down before time moves, so a late write would be caught by the check
  // below.
  QCoreApplication::processEvents();
  clock_->advance(5);
  EXPECT_FALSE(written(first_));
}

// The edit to first_ at 0 s is due at 1.0 s, and the edit to second_ at 0.6 s is due at 1.6 s. A
// later edit to one conversation never delays the other.
TEST_F(SavingTest, ConversationsAreDebouncedIndependently) {
  TestModel& live = model();
  live.renameSession(first_.id, "A");
  clock_->advance(0.6);
  live.renameSession(second_.id, "B");
  clock_->advance(0.4);
  EXPECT_TRUE(written(first_));
  EXPECT_FALSE(written(second_));
  clock_->advance(0.6);
  EXPECT_TRUE(written(second_));
  EXPECT_EQ(titleOnDisk(first_), "A");
  EXPECT_EQ(titleOnDisk(second_), "B");
}

// Each pass edits both conversations and moves 0.019 s, so the last edits come at 0.931 s and are
// due at 1.931 s. No file may appear during the loop. After the loop ends at 0.95 s, one more
// second passes 1.931 s, so both write once with their final titles.
TEST_F(SavingTest, FiftyEditsWithinOneSecondWriteOncePerConversation) {
  TestModel& live = model();
  for (int i = 0; i < 50; ++i) {
    live.renameSession(first_.id, "一の" + std::to_string(i));
    live.renameSession(second_.id, "二の" + std::to_string(i));
    clock_->advance(0.019);
    ASSERT_FALSE(written(first_) || written(second_)) << "edit " << i;
  }
  clock_->advance(1.0);
  EXPECT_EQ(titleOnDisk(first_), "一の49");
  EXPECT_EQ(titleOnDisk(second_), "二の49");
  fs::remove(fileOf(first_));
  fs::remove(fileOf(second_));
  QCoreApplication::processEvents();
  clock_->advance(10);
  EXPECT_FALSE(written(first_) || written(second_));
}

// A directory at the conversation file's path makes the write fail. The failure must reach the log
// and a notice while the edited conversation stays in memory.
TEST_F(SavingTest, FailedSaveIsLoggedAndShownAndKeepsTheConversation) {
  TestModel& live = model();
  live.setSelectedID(first_.id);  // on screen: the notice needs no name
  live.renameSession(first_.id, "新しい題");
  const VoiceSession inMemory = *live.session(first_.id);
  // Created after the rename, so the only write that can fail is the saveNow below.
  fs::create_directory(fileOf(first_));
  const std::size_t before = logLines().size();
  live.saveNow(first_.id);
  ASSERT_TRUE(live.notice());
  EXPECT_THAT(live.notice()->text, StartsWith("保存できませんでした: "));
  // The notice must carry a reason after the fixed prefix, not just the prefix.
  EXPECT_GT(live.notice()->text.size(), std::string("保存できませんでした: ").size());
  EXPECT_EQ(live.notice()->action, std::nullopt);
  // The log names the conversation by its id in upper case and without braces.
  const std::string id = first_.id.toString(QUuid::WithoutBraces).toUpper().toStdString();
  const std::vector<std::string> messages = logMessagesSince(before);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0], StartsWith("保存の失敗: 会話 " + id + " FileError "));
  EXPECT_EQ(messages[1], "知らせ: " + live.notice()->text);
  EXPECT_EQ(*live.session(first_.id), inMemory);
  EXPECT_TRUE(fs::is_directory(fileOf(first_)));
}

// A regular file where the Sessions folder should be makes the timed save fail with a notice and
// leaves the file's bytes untouched.
TEST_F(SavingTest, SessionsPathThatIsAFileGivesNoticesNotACrash) {
  TestModel& live = model();
  fs::remove_all(sessionsFolder());
  std::ofstream(sessionsFolder()) << "kein Ordner";
  live.renameSession(second_.id, "x");
  clock_->advance(1);
  ASSERT_TRUE(live.notice());
  EXPECT_THAT(live.notice()->text, StartsWith("保存できませんでした: "));
  EXPECT_EQ(testsupport::fileBytes(sessionsFolder()), "kein Ordner");

  // A second model on the same root loads nothing from the non-folder and raises no notice while
  // loading.
  TestModel again(root(), [&] {
    LiveModelServices services;
    services.clock = clock_;
    return services;
  }());
  EXPECT_EQ(again.sessionCount(), 0);
  EXPECT_EQ(again.notice(), std::nullopt);
}

// Destroying the model must cancel its pending save rather than leave it to write later.
TEST_F(SavingTest, ModelDestroyedWithASavePendingWritesNothing) {
  model().renameSession(first_.id, "未保存");
  model_.reset();
  clock_->advance(5);
  EXPECT_FALSE(written(first_));
}

// Titles are stored exactly as given, with no trimming. The repeated "" is a no-op, so
// sessionChanged fires twice for three calls. Renaming keeps the original markdown file name.
TEST_F(LiveModelTest, RenameKeepsTheTitleAsGivenAndChangesOnce) {
  const VoiceSession session = stored(conversation("元", kMarch5));
  TestModel& live = model();
  QSignalSpy changed(&live, &LiveModel::sessionChanged);
  for (const std::string title : {"  空白つき \n", "", ""}) {
    SCOPED_TRACE(title);
    live.renameSession(session.id, title);
    EXPECT_EQ(live.session(session.id)->title, title);
  }
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(changed.at(0).at(0).value<QUuid>(), session.id);
  clock_->advance(1);
  EXPECT_EQ(onDisk(session.id)->title, "");
  EXPECT_EQ(onDisk(session.id)->markdownFile, "元.md");
}

// Deleting the selected conversation removes its JSON, its markdown and its own recording. Other
// recordings and other conversations stay.
TEST_F(LiveModelTest, DeleteRemovesFilesAndRepairsTheSelection) {
  const VoiceSession older = stored(conversation("古い", kMarch5 - 60));
  VoiceSession newest = conversation("新しい", kMarch5);
  newest.audioFile = newest.id.toString(QUuid::WithoutBraces).toUpper().toStdString() + ".m4a";
  stored(newest);
  fs::create_directories(root() / "Audio");
  std::ofstream(root() / "Audio" / *newest.audioFile) << "audio";
  std::ofstream(root() / "Audio" / "他の録音.m4a") << "audio";
  TestModel& live = model();
  ASSERT_EQ(live.selectedID(), newest.id);

  QSignalSpy removed(&live, &LiveModel::sessionRemoved);
  QSignalSpy selection(&live, &LiveModel::selectedIDChanged);
  live.deleteSession(newest.id);
  EXPECT_FALSE(fs::exists(fileOf(newest)));
  EXPECT_FALSE(fs::exists(sessionsFolder() / "新しい.md"));
  EXPECT_FALSE(fs::exists(root() / "Audio" / *newest.audioFile));
  EXPECT_TRUE(fs::exists(root() / "Audio" / "他の録音.m4a"));
  EXPECT_TRUE(fs::exists(fileOf(older)));
  ASSERT_EQ(removed.count(), 1);
  EXPECT_EQ(removed.at(0).at(0).value<QUuid>(), newest.id);
  // The second argument is the row the conversation held before removal, here 0 as the newest.
  EXPECT_EQ(removed.at(0).at(1).toInt(), 0);
  EXPECT_EQ(live.sessionCount(), 1);
  // The selection moves to the conversation that takes the freed row, with one signal. Deleting
  // the last one leaves no selection.
  EXPECT_EQ(live.selectedID(), older.id);
  EXPECT_EQ(selection.count(), 1);

  live.deleteSession(older.id);
  EXPECT_EQ(live.sessionCount(), 0);
  EXPECT_EQ(live.selectedID(), std::nullopt);
}

TEST_F(LiveModelTest, DeletingAnotherConversationKeepsTheSelection) {
  const VoiceSession older = stored(conversation("古い", kMarch5 - 60));
  const VoiceSession newest = stored(conversation("新しい", kMarch5));
  TestModel& live = model();
  QSignalSpy selection(&live, &LiveModel::selectedIDChanged);
  live.deleteSession(older.id);
  EXPECT_EQ(live.selectedID(), newest.id);
  EXPECT_EQ(selection.count(), 0);
  EXPECT_EQ(live.sessionCount(), 1);
}

// The conversation named by liveID is refused whole: it stays in memory, on disk and selected.
TEST_F(LiveModelTest, DeleteRefusesTheConversationBeingRecorded) {
  const VoiceSession session = stored(conversation("録音中", kMarch5));
  TestModel& live = model();
  live.setLiveID(session.id);
  live.deleteSession(session.id);
  EXPECT_EQ(live.sessionCount(), 1);
  EXPECT_EQ(live.selectedID(), session.id);
  EXPECT_TRUE(fs::exists(fileOf(session)));
  EXPECT_TRUE(fs::exists(sessionsFolder() / "録音中.md"));
}

// Failing to remove the recording still removes the conversation and its file, and raises no
// notice.
TEST_F(LiveModelTest, FilesThatCannotBeRemovedStayWhileTheConversationLeaves) {
  VoiceSession session = conversation("消せない", kMarch5);
  session.audioFile = "録音.m4a";
  stored(session);
  // A non-empty folder where the recording should be cannot be removed as a file.
  fs::create_directories(root() / "Audio" / "録音.m4a");
  std::ofstream(root() / "Audio" / "録音.m4a" / "中身") << "x";
  TestModel& live = model();
  live.deleteSession(session.id);
  EXPECT_EQ(live.sessionCount(), 0);
  EXPECT_TRUE(fs::exists(root() / "Audio" / "録音.m4a" / "中身"));
  EXPECT_FALSE(fs::exists(fileOf(session)));
  EXPECT_EQ(live.notice(), std::nullopt);
}

// Names containing ".." must not lead deletion out of the Sessions or Audio folder, yet each
// conversation file is still removed.
TEST_F(LiveModelTest, DeleteLeavesFilesOutsideItsFoldersAlone) {
  // Names read from a conversation file that point out of the Sessions or Audio folder.
  struct Case {
    const char* name;
    std::optional<std::string> markdownFile;
    std::optional<std::string> audioFile;
  };
  const Case cases[] = {
      {"markdown above the sessions folder", "../outside.md", std::nullopt},
      {"recording above the audio folder", std::nullopt, "../Sessions/kept.txt"},
      {"recording as the parent folder", std::nullopt, ".."},
  };
  fs::create_directories(sessionsFolder());
  fs::create_directories(root() / "Audio");
  std::ofstream(root() / "outside.md") << "x";
  std::ofstream(sessionsFolder() / "kept.txt") << "x";
  std::vector<QUuid> ids;
  for (const Case& c : cases) {
    VoiceSession session = conversation(c.name, kMarch5);
    session.markdownFile = c.markdownFile;
    session.audioFile = c.audioFile;
    // Written as raw JSON rather than through the store, so these out-of-folder names reach the
    // model exactly as given.
    std::ofstream(fileOf(session), std::ios::binary) << session.toJsonText();
    ids.push_back(session.id);
  }
  TestModel& live = model();
  ASSERT_EQ(live.sessionCount(), 3);
  for (const QUuid& id : ids) live.deleteSession(id);
  EXPECT_EQ(live.sessionCount(), 0);
  EXPECT_TRUE(fs::exists(root() / "outside.md"));
  EXPECT_TRUE(fs::exists(sessionsFolder() / "kept.txt"));
  EXPECT_TRUE(fs::exists(root() / "Audio"));
  for (const QUuid& id : ids) EXPECT_FALSE(fs::exists(store().conversationFile(id)));
}

// Deleting a conversation voids its pending save, so neither the JSON nor the markdown comes back.
TEST_F(LiveModelTest, PendingSaveOfADeletedConversationWritesNothing) {
  const VoiceSession session = stored(conversation("消す", kMarch5));
  TestModel& live = model();
  live.renameSession(session.id, "消す前の編集");
  live.deleteSession(session.id);
  clock_->advance(2);
  EXPECT_FALSE(fs::exists(fileOf(session)));
  EXPECT_FALSE(fs::exists(sessionsFolder() / "消す.md"));
}

// Every operation given an unknown id must emit no signal, touch no file, create no file and log
// nothing.
TEST_F(LiveModelTest, UnknownIdsChangeAndReportNothing) {
  const VoiceSession session = stored(conversation("既存", kMarch5, {"はい"}));
  const std::string before = testsupport::fileBytes(fileOf(session));
  TestModel& live = model();
  const std::size_t logBefore = logLines().size();
  QSignalSpy inserted(&live, &LiveModel::sessionInserted);
  QSignalSpy removed(&live, &LiveModel::sessionRemoved);
  QSignalSpy changed(&live, &LiveModel::sessionChanged);
  QSignalSpy selection(&live, &LiveModel::selectedIDChanged);
  QSignalSpy notice(&live, &LiveModel::noticeChanged);
  const QUuid unknown = QUuid::createUuid();
  live.saveNow(unknown);
  live.scheduleSave(unknown);
  live.renameSession(unknown, "題");
  live.deleteSession(unknown);
  clock_->advance(2);
  for (const QSignalSpy* spy : {&inserted, &removed, &changed, &selection, &notice}) {
    EXPECT_EQ(spy->count(), 0);
  }
  EXPECT_EQ(live.sessionCount(), 1);
  EXPECT_EQ(live.sessionAt(0), session);
  EXPECT_EQ(testsupport::fileBytes(fileOf(session)), before);
  EXPECT_FALSE(fs::exists(store().conversationFile(unknown)));
  EXPECT_THAT(logMessagesSince(logBefore), IsEmpty());
}

// The default services do nothing for the clipboard and desktop. They refuse the file chooser and
// consent prompts, fail transcription, and report the language model as unavailable.
TEST(LiveModelServicesTest, DefaultsReadAsNotAvailable) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  LiveModelServices services;
  ASSERT_NE(services.clock, nullptr);
  ASSERT_NE(services.desktop, nullptr);
  ASSERT_NE(services.clipboard, nullptr);
  services.clipboard->setText("x");
  services.desktop->openAddress("https://example.invalid/");
  EXPECT_EQ(services.chooseFile("選んでください", {}), std::nullopt);
  EXPECT_FALSE(services.askConsent({"送ります", "よろしいですか", "送る", "キャンセル"}));
  // No speech backend is installed and the file does not exist.
  EXPECT_THROW(services.transcribeFile("a.m4a", {{0, 1}}, [](double) {}, {}), platform::Error);
  // The diarizer's model is not in an empty Models folder and the hub is out of reach.
  const testsupport::TemporaryFolder models;
  EXPECT_THROW(services.diarizeFile("a.m4a", {{0, 1}}, models.path(), [](double) {}, {}),
               platform::Error);
  // With no time ranges, diarization returns an empty result instead of reaching for a model.
  EXPECT_THAT(services.diarizeFile("a.m4a", {}, models.path(), [](double) {}, {}), IsEmpty());
  ASSERT_NE(services.languageModel, nullptr);
  EXPECT_EQ(services.languageModel->availability().unavailableReason,
            platform::SystemLanguageModel::UnavailableReason::appleIntelligenceNotEnabled);
  auto diarizer = services.makeDiarizer();
  ASSERT_NE(diarizer, nullptr);
  // prepare must fail without ever calling its publish callback.
  EXPECT_THROW(diarizer->prepare(models.path(), [](const auto&) { FAIL() << "published"; }, {}),
               platform::Error);
  const float samples[] = {0.1f, 0.2f};
  // After a failed prepare, feeding, finishing and cancelling must not throw.
  diarizer->append(samples, 16000);
  diarizer->finish();
  diarizer->cancel();
}

// A coroutine of its own rather than a lambda, whose captures would not outlive the first suspension.
QCoro::Task<> sleepThenMark(std::shared_ptr<ModelClock> clock, std::stop_token stop, bool* ended) {
  // The sleep lasts an hour, so within the test only the stop token can end it.
  co_await clock->sleep(3600, std::move(stop));
  *ended = true;
}

// The short sleep ends on its own. Requesting the stop ends the long sleep, so the task resumes
// and sets ended. A token that is already stopped makes an hour-long sleep return at once instead
// of hanging the test.
TEST(ModelClockTest, SystemSleepEndsAfterItsTimeOrOnStop) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  const std::shared_ptr<ModelClock> clock = ModelClock::system();
  QCoro::waitFor(clock->sleep(0.01, {}));
  std::stop_source stop;
  bool ended = false;
  QCoro::Task<> sleeping = sleepThenMark(clock, stop.get_token(), &ended);
  // The task has run only up to its first suspension, the sleep, so ended is still false.
  EXPECT_FALSE(ended);
  stop.request_stop();
  QCoro::waitFor(sleeping);
  EXPECT_TRUE(ended);
  std::stop_source stopped;
  stopped.request_stop();
  QCoro::waitFor(clock->sleep(3600, stopped.get_token()));
}

}  // namespace
}  // namespace veltovoice
