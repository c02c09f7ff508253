// Linking conversations to their Voice Memos recordings, on the real model, store, finder and
// FFmpeg files, with the pauses on the hand-driven clock.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <semaphore>

#include <QMetaObject>
#include <QThreadPool>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "tests/app/Model/ImportLinkFixture.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/AtomBuilder.h"

namespace veltovoice::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const char* const kNotFound = "この会話の録音がボイスメモに見つかりませんでした。";
// Builds the exact notice a user's link shows when the recordings folder cannot be read; the
// folder path is part of the text, so tests pass recordings() to compare the whole string.
std::string linkAccess(const fs::path& folder) {
  return "ボイスメモの録音フォルダ（" + folder.string() +
         "）を読めません。フォルダの場所と読み取りの許可を確かめてから、会話の「録音を探す」を押します。";
}
// The start-up pass's version of the same notice; only the closing instruction differs from
// linkAccess, so an equality check tells which path raised it.
std::string startupAccess(const fs::path& folder) {
  return "ボイスメモの録音フォルダ（" + folder.string() +
         "）を読めません。フォルダの場所と読み取りの許可を確かめてから VELTO VOICE を開き直します（0.5 以前の会話だけに必要です）。";
}
// Only the prefix of a failed copy's notice; the rest carries the platform's error description,
// which tests check with HasSubstr.
const char* const kCopyFailed = "録音をコピーできませんでした: ";
// Expected when the size never settles or changes around the copy, and only for links that are not
// quiet.
const char* const kStillWritten =
    "ボイスメモの録音はまだ書き込み中です。書き込みが終わってから、もう一度「録音を探す」を押します。";
// Quiet links put the conversation's title in 「」 in front of this text, as the not-playable test
// builds it.
const char* const kNotPlayable = "見つかったボイスメモのファイルは、再生できる録音ではありません。";
// Every refused link logs one line with this prefix; refusals() filters the captured log by it.
const char* const kRefused = "ボイスメモの録音をリンクしません: ";

// Drives linkAudio on the hand-driven clock. recordings() is where the finder looks, and
// audioFolder() is where copies named after the conversation's id land. Helpers below shape the
// source file between pauses.
class LinkTest : public ImportLinkFixture {
 protected:
  // A Voice Memos recording of `seconds` named `name`.
  fs::path recording(const std::string& name, double seconds = 1.0) {
    // Creating the folder here means the first recording of a test also makes the folder; it is
    // idempotent for later ones.
    fs::create_directories(recordings());
    writeTone(recordings() / name, seconds);
    return recordings() / name;
  }

  // A conversation started on 2 January 2025 at 10:00:00 in Tokyo, stored, loaded by a model whose
  // start-up pass has ended before the recordings appear.
  VoiceSession tenOClock(const std::function<void(VoiceSession&)>& change = {}) {
    // The start at 10:00:00 makes a recording name's time part read directly as an offset:
    // "100020" is 20 s after, "095935" 25 s before.
    VoiceSession session = conversation("十時の会議", jan2Tokyo(10, 0, 0));
    if (change) change(session);
    stored(session);
    // The model is made after the conversation is stored so it loads it. Its start-up pass ends
    // first, so it does not link the recordings a test writes afterwards.
    modelAfterStartupPass();
    return session;
  }

  // Links `id` and drives the clock until the link ends; returns the seconds it took.
  double link(const QUuid& id, bool waitForFile = false, bool quiet = false) {
    // Elapsed virtual time counts only the link's own pauses, e.g. 0.7 s for a recording whose
    // size settled at the first reading.
    const double before = clock_->elapsed();
    // drive keeps advancing the clock until the coroutine completes, so the call returns with the
    // link ended.
    QCoro::Task<> linking = model().linkAudio(id, waitForFile, quiet);
    drive(linking);
    return clock_->elapsed() - before;
  }

  const VoiceSession& linked(const QUuid& id) { return *model().session(id); }
  std::string copyName(const QUuid& id, const std::string& extension) {
    // The copy keeps the source extension as written, so ".M4A" and ".qta" stay as they are after
    // the id.
    return LiveModel::idText(id) + extension;
  }

  // A Voice Memos file named `name` holding `bytes`.
  fs::path memo(const std::string& name, const std::string& bytes) {
    fs::create_directories(recordings());
    testsupport::writeBytes(recordings() / name, bytes);
    return recordings() / name;
  }

  // The bytes of an FFmpeg recording of `seconds`.
  std::string tone(double seconds = 1.0) {
    // The tone is made under sources_, not recordings(), so producing its bytes never puts a
    // candidate where the finder looks.
    const fs::path made = sources_ / "tone.m4a";
    writeTone(made, seconds);
    return testsupport::fileBytes(made);
  }

  // Puts `bytes` at `file` in one step, as a copy that has just finished does.
  static void replaceWith(const fs::path& file, const std::string& bytes) {
    // The temporary file sits in the same folder so the rename stays on one file system. Its
    // dotted name is not in the recording stamp form.
    const fs::path aside = file.parent_path() / ".arriving";
    testsupport::writeBytes(aside, bytes);
    // The rename swaps the file in one step: a reader that already opened the old file keeps
    // reading it, while any later size reading sees the new bytes.
    fs::rename(aside, file);
  }

  // The log lines of links refused since the test began.
  std::vector<std::string> refusals() const {
    std::vector<std::string> lines;
    // log_ starts capturing when the fixture is built, so this covers the whole test, including
    // earlier loop cases.
    for (const std::string& line : log_.messages()) {
      if (line.starts_with(kRefused)) lines.push_back(line);
    }
    return lines;
  }

  // One more link was refused since `before` lines, and its line names the conversation, the file
  // and the reason.
  void expectRefusal(std::size_t before, const std::string& title, const fs::path& file, const std::string& reason) {
    // Counting from `before` keeps refusals from earlier loop cases out. The ASSERT guarantees
    // back() below is the new line.
    ASSERT_EQ(refusals().size(), before + 1);
    EXPECT_THAT(refusals().back(), HasSubstr("「" + title + "」"));
    EXPECT_THAT(refusals().back(), HasSubstr(file.string()));
    EXPECT_THAT(refusals().back(), HasSubstr(reason));
  }

  // Lets `linking` settle the size of its recording as it is, and runs `beforeCopy` after the last
  // reading and before the copy opens the file. The pool runs one worker at a time and is held
  // while the clock moves, so that the reading waits on the pool; the link goes on to the copy
  // only on the event loop.
  void betweenReadingAndCopy(const QCoro::Task<>& linking, const std::function<void()>& beforeCopy) {
    QThreadPool& pool = *QThreadPool::globalInstance();
    // With one worker, the blocking task started below occupies the pool, so the size reading
    // posted when the pause ends has to queue behind it.
    pool.setMaxThreadCount(1);
    settle(linking);
    // settle has run the event loop until the coroutine waits; a pending sleep shows it is inside
    // a size-settling pause rather than already copying.
    ASSERT_GT(clock_->pendingSleeps(), 0) << "waiting for the size to settle";
    std::binary_semaphore held{0};
    pool.start([&held] { held.acquire(); });
    // Ending the 0.7 s pause schedules the next size reading, which waits behind `held`.
    clock_->advance(0.7);
    held.release();
    // waitForDone returns once the reading has run. The link's continuation to the copy is queued
    // on the event loop, which has not turned yet, so beforeCopy lands exactly between the two.
    pool.waitForDone();
    beforeCopy();
  }

  // Puts a named pipe in the place of the recording `file` once its size settled: the copy reads
  // what releasePipe() writes.
  void holdCopyOnPipe(const QCoro::Task<>& linking, const fs::path& file) {
    betweenReadingAndCopy(linking, [&] {
      const fs::path pipe = file.parent_path() / ".pipe";
      // The FIFO is made beside the file and renamed over it, so the recording's path becomes a
      // pipe in one step. The copy then blocks reading it until releasePipe writes.
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
      fs::rename(pipe, file);
    });
    bool delivered = false;
    // This queued call runs only when the event loop turns, so `delivered` becoming true shows the
    // loop stays live while the copy's worker is blocked on the pipe.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { delivered = true; }, Qt::QueuedConnection);
    runUntil([&] { return delivered; });
    EXPECT_FALSE(linking.isReady()) << "the event loop runs while the copy waits";
  }

  // Captures the application's log lines; refusals() reads them.
  testsupport::AppLogCapture log_;
};

TEST_F(LinkTest, TakesTheNearestRecordingWithinThirtySecondsAndSavesAtOnce) {
  const VoiceSession session = tenOClock();
  // Time parts 20 s after, 40 s after (out of reach) and 25 s before: the 20 s one is nearest
  // within 30 s and must win.
  const fs::path near = recording("20250102 100020.m4a", 1.0);
  recording("20250102 100040.m4a", 2.0);
  recording("20250102 095935.m4a", 3.0);  // 25 s before: within reach, but farther
  link(session.id);
  const VoiceSession& now = linked(session.id);
  EXPECT_EQ(now.audioFile, copyName(session.id, ".m4a"));
  EXPECT_EQ(testsupport::fileBytes(audioFolder() / *now.audioFile), testsupport::fileBytes(near));
  ASSERT_TRUE(now.duration);
  // The duration comes from the copied file, a 1.0 s tone.
  EXPECT_NEAR(*now.duration, 1.0, 0.01);
  EXPECT_EQ(model().notice(), std::nullopt);
  // Read back from the store without advancing the clock past the pause, so the link writes
  // without waiting for a save debounce.
  const std::optional<VoiceSession> saved = onDisk(session.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->audioFile, now.audioFile);
  EXPECT_EQ(saved->duration, now.duration);
  // Only the one copy lands in the audio folder; the other recordings are not copied.
  EXPECT_THAT(audioEntries(), ElementsAre(*now.audioFile));
}

TEST_F(LinkTest, CopyKeepsTheRecordingsExtensionAndReplacesEarlierRecordingAndDuration) {
  struct Case {
    const char* name;
    const char* recordingName;
    std::optional<double> earlierDuration;
  };
  // The quicktime case also replaces an earlier duration of 99 s. The capital-extension case
  // starts with no duration and checks that ".M4A" is kept.
  const Case cases[] = {
      {"quicktime", "20250102 100005 会議.qta", 99.0},
      {"capital extension", "20250102 100005.M4A", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder per case stops the previous case's recording from competing; both names
    // are 5 s after the start.
    fs::remove_all(recordings());
    fs::create_directories(recordings());
    const fs::path source = recordings() / c.recordingName;
    testsupport::writeBytes(source, tone(1.5));
    VoiceSession session = conversation(c.name, jan2Tokyo(10, 0, 0));
    session.duration = c.earlierDuration;
    const std::string extension = fs::path(c.recordingName).extension().string();
    session.audioFile = copyName(session.id, extension);
    fs::create_directories(audioFolder());
    // A stale copy already sits under the same name, so the link has to overwrite it rather than
    // pick a new one.
    testsupport::writeBytes(audioFolder() / *session.audioFile, "an earlier copy");
    stored(session);
    // A fresh model is built so it loads this case's stored conversation.
    model_.reset();
    modelAfterStartupPass();

    link(session.id);
    const VoiceSession& now = linked(session.id);
    EXPECT_EQ(now.audioFile, copyName(session.id, extension));
    EXPECT_EQ(testsupport::fileBytes(audioFolder() / *now.audioFile), testsupport::fileBytes(source));
    ASSERT_TRUE(now.duration);
    EXPECT_NEAR(*now.duration, 1.5, 0.01);
    EXPECT_EQ(onDisk(session.id)->audioFile, now.audioFile);
  }
}

TEST_F(LinkTest, NothingFoundShowsANoticeOnlyWhenTheUserAskedAndDidNotWait) {
  struct Case {
    const char* name;
    bool folderExists;
    bool waitForFile;
    bool quiet;
    bool notice;
    double seconds;  // virtual time the link takes
  };
  // A link that does not wait ends after one 1.0 s pause. One that waits keeps looking for 20 s. A
  // notice appears only for the user's non-waiting link, whether or not the folder exists.
  const Case cases[] = {
      {"user, empty folder", true, false, false, true, 1.0},
      {"user, no folder", false, false, false, true, 1.0},
      {"quiet", true, false, true, false, 1.0},
      {"quiet, no folder", false, false, true, false, 1.0},
      {"waiting", true, true, false, false, 20.0},
      {"waiting, no folder", false, true, false, false, 20.0},
  };
  const VoiceSession session = tenOClock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recordings());
    if (c.folderExists) {
      // 31 s after the start, one second past the 30 s reach, so even an existing folder yields
      // nothing.
      recording("20250102 100031.m4a");  // one second too far
    }
    // Cleared so a notice from the previous case cannot satisfy this one.
    model().setNotice(std::nullopt);
    QCoro::Task<> linking = model().linkAudio(session.id, c.waitForFile, c.quiet);
    settle(linking);
    // The not-found notice comes only after the pause, never as soon as the search fails.
    EXPECT_EQ(model().notice(), std::nullopt) << "nothing before the pause";
    const double before = clock_->elapsed();
    drive(linking);
    EXPECT_NEAR(clock_->elapsed() - before, c.seconds, 0.07);
    if (c.notice) {
      EXPECT_EQ(model().notice(), (LiveModel::Notice{kNotFound, std::nullopt}));
    } else {
      EXPECT_EQ(model().notice(), std::nullopt);
    }
    EXPECT_EQ(linked(session.id), session);
    // A link that finds nothing creates no audio folder.
    EXPECT_FALSE(fs::exists(audioFolder()));
  }
}

TEST_F(LinkTest, NamesThatAreNoRecordingStampsAndFoldersAreNotFound) {
  const VoiceSession session = tenOClock();
  // A folder with a valid stamp name must be skipped as well as every malformed file name below.
  fs::create_directories(recordings() / "20250102 100000.m4a");  // a folder named like one
  // Short digits, a dash separator, day 32, a .wav extension and a leading word: none of these is
  // in the accepted stamp form.
  for (const char* name : {"2025010 10000.m4a", "20250102-100000.m4a", "20250132 100000.m4a",
                           "20250102 100000.wav", "録音 20250102 100000.m4a"}) {
    writeTone(recordings() / name, 0.25);
  }
  // Exactly the single 1.0 s pause after finding nothing, as with an empty folder.
  EXPECT_DOUBLE_EQ(link(session.id), 1.0);
  EXPECT_EQ(model().notice(), (LiveModel::Notice{kNotFound, std::nullopt}));
  EXPECT_EQ(linked(session.id), session);
  EXPECT_FALSE(fs::exists(audioFolder()));
}

TEST_F(LinkTest, WaitingLooksAgainEachSecondUntilTheRecordingAppears) {
  const VoiceSession session = tenOClock();
  const double start = clock_->elapsed();
  QCoro::Task<> linking = model().linkAudio(session.id, true, false);
  fs::path appeared;
  // The clock moves in 0.0625 s steps and the callback runs after each. The recording appears once
  // 5.5 s have passed, 1 s after the start by its name.
  drive(linking, 0.0625, [&] {
    if (appeared.empty() && clock_->elapsed() - start > 5.5) appeared = recording("20250102 100001.m4a");
  });
  // Found by the search at 6 s, copied after one pause of 0.7 s with the same size.
  EXPECT_NEAR(clock_->elapsed() - start, 6.7, 0.07);
  EXPECT_EQ(linked(session.id).audioFile, copyName(session.id, ".m4a"));
  EXPECT_EQ(testsupport::fileBytes(audioFolder() / copyName(session.id, ".m4a")), testsupport::fileBytes(appeared));
  EXPECT_EQ(model().notice(), std::nullopt);
}

TEST_F(LinkTest, LinksOnlyAfterTwoEqualSizesAboveZeroWithinTwentyPauses) {
  // The recording is split into 24 parts; a case fixes how many exist at the start and before
  // which pauses more arrive.
  struct Case {
    const char* name;
    std::size_t initialParts;          // of the recording's 24 parts, there from the start
    std::vector<int> growBeforePause;  // pauses (from 1) before which the next part arrives, the
                                       // last one bringing the rest
    int pauses;
    bool linked;
  };
  // E.g. "grows once": 23 parts at first, the rest arrives before pause 1, so the reading after
  // pause 1 is larger and the one after pause 2 equal, giving 2 pauses. "grows until the last
  // reading" grows before pause 19, so readings differ up to the twentieth pause and the link is
  // refused. An empty file never counts as settled.
  const Case cases[] = {
      {"settled", 24, {}, 1, true},
      {"grows once", 23, {1}, 2, true},
      {"grows on two pauses in a row", 22, {1, 2}, 3, true},
      {"empty until it arrives", 0, {5}, 6, true},
      {"settles at the last reading", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, 19, true},
      {"grows until the last reading", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 20, false},
      {"grows before every pause", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 20, false},
      {"always empty", 0, {}, 20, false},
  };
  const VoiceSession session = tenOClock();
  const std::string whole = tone();
  // Ceiling division, so 24 parts cover the whole file. The min below clamps the last part, which
  // can come out shorter.
  const std::size_t part = (whole.size() + 23) / 24;
  const fs::path copy = audioFolder() / copyName(session.id, ".m4a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recordings());
    fs::create_directories(recordings());
    fs::remove_all(audioFolder());
    model().setNotice(std::nullopt);
    const VoiceSession before = linked(session.id);
    const std::size_t refusedBefore = refusals().size();
    const fs::path file = recordings() / "20250102 100000.m4a";
    std::size_t parts = c.initialParts;
    // Written before the link starts so its first reading sees this size.
    testsupport::writeBytes(file, whole.substr(0, std::min(whole.size(), parts * part)));
    QCoro::Task<> linking = model().linkAudio(session.id, false, false);
    int pause = 0;
    // Each time the coroutine is left waiting, one pause is counted, the file may grow, and the
    // clock ends the pause.
    for (settle(linking); !linking.isReady(); settle(linking)) {
      ++pause;
      if (std::count(c.growBeforePause.begin(), c.growBeforePause.end(), pause)) {
        // The last listed growth brings all 24 parts, so a linked case copies the whole tone.
        parts = pause == c.growBeforePause.back() ? 24 : parts + 1;
        testsupport::writeBytes(file, whole.substr(0, std::min(whole.size(), parts * part)));
      }
      // No copy may appear while the size is still being judged.
      EXPECT_FALSE(fs::exists(copy)) << "pause " << pause;
      clock_->advance(0.7);
    }
    EXPECT_EQ(pause, c.pauses);
    if (c.linked) {
      EXPECT_EQ(testsupport::fileBytes(copy), whole);
      EXPECT_EQ(linked(session.id).audioFile, copy.filename().string());
      ASSERT_TRUE(linked(session.id).duration);
      EXPECT_NEAR(*linked(session.id).duration, 1.0, 0.01);
      EXPECT_EQ(model().notice(), std::nullopt);
      EXPECT_EQ(refusals().size(), refusedBefore);
    } else {
      EXPECT_FALSE(fs::exists(audioFolder())) << "nothing copied";
      EXPECT_EQ(linked(session.id), before);
      EXPECT_EQ(model().notice(), (LiveModel::Notice{kStillWritten, std::nullopt}));
      // The refusal line names the conversation, the source path and that it is still being
      // written.
      expectRefusal(refusedBefore, "十時の会議", file, "まだ書き込み中");
    }
  }
}

// The conversation is stored but no model is made yet, so the start-up pass below is the one that
// meets the growing file.
TEST_F(LinkTest, StartupPassLeavesARecordingThatKeepsGrowingAndLinksItOnceWhole) {
  const VoiceSession session = stored(conversation("十時の会議", jan2Tokyo(10, 0, 0)));
  const std::string whole = tone();
  fs::create_directories(recordings());
  const fs::path file = recordings() / "20250102 100000.m4a";
  // A quarter is there at first; the loop below adds 1/64 before ending each pause.
  std::size_t arrived = whole.size() / 4;
  testsupport::writeBytes(file, whole.substr(0, arrived));

  LiveModel& live = model();
  runUntil([&] {
    QCoreApplication::processEvents();
    // A pending sleep means the pass is in a pause: the file grows and the pause ends, so every
    // reading exceeds the previous one.
    if (clock_->pendingSleeps() > 0) {
      // Every reading after this pause is larger than the one before it.
      arrived += whole.size() / 64;
      testsupport::writeBytes(file, whole.substr(0, arrived));
      clock_->advance(0.7);
    }
    return !refusals().empty();
  });
  // The pass gives up after 20 pauses of 0.7 s, i.e. 14 s.
  EXPECT_NEAR(clock_->elapsed(), 20 * 0.7, 0.01);
  EXPECT_EQ(*live.session(session.id), session);
  EXPECT_EQ(onDisk(session.id), session);
  EXPECT_FALSE(fs::exists(audioFolder()));
  EXPECT_EQ(live.notice(), std::nullopt) << "the start-up pass only logs it";
  expectRefusal(0, "十時の会議", file, "まだ書き込み中");

  // The next start finds it whole.
  testsupport::writeBytes(file, whole);
  // Resetting and calling model() again builds a new model, whose start-up pass meets the
  // now-whole file.
  model_.reset();
  LiveModel& next = model();
  runUntil([&] {
    QCoreApplication::processEvents();
    // Pauses end without growth, so the size settles and the pass links.
    if (clock_->pendingSleeps() > 0) clock_->advance(0.7);
    return next.session(session.id)->audioFile.has_value();
  });
  EXPECT_EQ(testsupport::fileBytes(audioFolder() / *next.session(session.id)->audioFile), whole);
  ASSERT_TRUE(next.session(session.id)->duration);
  EXPECT_NEAR(*next.session(session.id)->duration, 1.0, 0.01);
  EXPECT_EQ(next.notice(), std::nullopt);
}

TEST_F(LinkTest, RecordingThatGrowsDuringTheCopyIsNotLinked) {
  const std::string whole = tone();
  // An earlier link (duration 42, its own file) must survive a refused new one untouched.
  const VoiceSession session = tenOClock([this](VoiceSession& s) {
    s.audioFile = copyName(s.id, ".m4a");
    s.duration = 42.0;
  });
  // quiet stands for the start-up pass, which gets no notice but still logs the refusal.
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "start-up pass" : "asked by the user");
    fs::remove_all(recordings());
    fs::create_directories(recordings());
    fs::create_directories(audioFolder());
    testsupport::writeBytes(audioFolder() / *session.audioFile, "the earlier recording");
    model().setNotice(std::nullopt);
    const std::size_t refusedBefore = refusals().size();
    const fs::path file = recordings() / "20250102 100000.m4a";
    testsupport::writeBytes(file, whole.substr(0, whole.size() / 4));

    // It grows once, stalls for a pause, and goes on while the copy reads it.
    QCoro::Task<> linking = model().linkAudio(session.id, false, quiet);
    settle(linking);
    // Half after the first pause; the next reading is equal, so the link goes on to the copy with
    // the half size.
    testsupport::writeBytes(file, whole.substr(0, whole.size() / 2));
    clock_->advance(0.7);
    holdCopyOnPipe(linking, file);
    // The pipe delivers the half that was measured; then the whole file replaces the source, so
    // the size read after the copy differs.
    releasePipe(file, whole.substr(0, whole.size() / 2), [&] { replaceWith(file, whole); });
    finish(linking);

    EXPECT_EQ(linked(session.id), session);
    // The copy's temporary file is removed and the earlier copy is not replaced.
    EXPECT_THAT(audioEntries(), ElementsAre(*session.audioFile)) << "no temporary file is left";
    EXPECT_EQ(testsupport::fileBytes(audioFolder() / *session.audioFile), "the earlier recording");
    if (quiet) {
      EXPECT_EQ(model().notice(), std::nullopt);
    } else {
      EXPECT_EQ(model().notice(), (LiveModel::Notice{kStillWritten, std::nullopt}));
    }
    expectRefusal(refusedBefore, "十時の会議", file, "コピーの間に大きさが変わりました");
  }
}

TEST_F(LinkTest, SettledFileThatDoesNotOpenAsAudioIsNotLinked) {
  const std::string whole = tone();
  struct Case {
    const char* name;
    std::string bytes;
    bool growsAfterTheCopy;  // in the pause after the refused copy
  };
  const Case cases[] = {
      {"a movie without an audio stream", asString(testsupport::voiceMemosFile(R"({"attributedString":"x"})")), false},
      {"no media at all", "not a recording", false},
      {"a recording whose copy stopped half way", whole.substr(0, whole.size() / 2), false},
      {"a recording whose copy paused half way", whole.substr(0, whole.size() / 2), true},
  };
  const VoiceSession session = tenOClock([this](VoiceSession& s) {
    s.audioFile = copyName(s.id, ".m4a");
    s.duration = 42.0;
  });
  for (const Case& c : cases) {
    for (bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (quiet ? ", start-up pass" : ", asked by the user"));
      fs::remove_all(audioFolder());
      fs::create_directories(audioFolder());
      testsupport::writeBytes(audioFolder() / *session.audioFile, "the earlier recording");
      // Another conversation's copy in the same folder must survive each refusal.
      testsupport::writeBytes(audioFolder() / "other.m4a", "another conversation's");
      const fs::path file = memo("20250102 100000.m4a", c.bytes);
      model().setNotice(std::nullopt);
      const std::size_t refusedBefore = refusals().size();

      QCoro::Task<> linking = model().linkAudio(session.id, false, quiet);
      settle(linking);
      // With the size settled after this pause, the copy is made and found not to open as audio.
      clock_->advance(0.7);  // the size settles: the copy is made, and does not open
      settle(linking);
      // The link waits one more pause before refusing, to tell a source still being written from
      // one that is simply no audio.
      ASSERT_FALSE(linking.isReady()) << "one more pause tells a copy cut short";
      EXPECT_THAT(audioEntries(), ElementsAre(*session.audioFile, "other.m4a"));
      // In the paused case the source grows during that pause, which switches the reason to a size
      // change after the copy.
      if (c.growsAfterTheCopy) testsupport::writeBytes(file, whole);
      clock_->advance(0.7);
      finish(linking);

      EXPECT_EQ(linked(session.id), session);
      EXPECT_EQ(onDisk(session.id), session);
      EXPECT_THAT(audioEntries(), ElementsAre(*session.audioFile, "other.m4a"));
      EXPECT_EQ(testsupport::fileBytes(audioFolder() / *session.audioFile), "the earlier recording");
      if (c.growsAfterTheCopy) {
        EXPECT_EQ(model().notice(), quiet ? std::nullopt : std::optional(LiveModel::Notice{kStillWritten, std::nullopt}));
        expectRefusal(refusedBefore, "十時の会議", file, "コピーの後に大きさが変わりました");
      } else {
        // For a quiet link the notice carries the conversation's title prefix; for the user's link
        // it is bare.
        const std::string named = quiet ? "「十時の会議」: " : "";
        EXPECT_EQ(model().notice(), (LiveModel::Notice{named + kNotPlayable, std::nullopt}));
        expectRefusal(refusedBefore, "十時の会議", file, "音声として開けません");
      }
    }
  }
}

TEST_F(LinkTest, WithoutAccessTheLinkShowsTheFullDiskAccessNoticeEvenWhenQuiet) {
  const VoiceSession session = tenOClock();
  fs::create_directories(recordings().parent_path());
  // A regular file at the recordings path makes the folder unreadable.
  testsupport::writeBytes(recordings(), "a file where the folder should be");
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    model().setNotice(std::nullopt);
    const double seconds = link(session.id, false, quiet);
    // An unreadable folder ends the link before any pause.
    EXPECT_EQ(seconds, 0) << "no pause";
    EXPECT_EQ(model().notice(),
              (LiveModel::Notice{linkAccess(recordings()), LiveModel::Notice::Action::fullDiskAccess}));
    EXPECT_EQ(linked(session.id), session);
  }
}

// The start-up pass meets the unreadable folder at its first conversation needing a recording and
// stops there with the start-up wording.
TEST_F(LinkTest, StartupPassWithoutAccessAsksToReopenAndStopsAtTheFirst) {
  VoiceSession withAudio = conversation("録音あり", jan2Tokyo(12, 0, 0));
  withAudio.audioFile = LiveModel::idText(withAudio.id) + ".m4a";
  stored(withAudio);
  stored(conversation("録音なし1", jan2Tokyo(11, 0, 0)));
  stored(conversation("録音なし2", jan2Tokyo(10, 0, 0)));
  fs::create_directories(recordings().parent_path());
  testsupport::writeBytes(recordings(), "a file where the folder should be");
  LiveModel& live = model();
  QCoreApplication::processEvents();
  EXPECT_EQ(live.notice(),
            (LiveModel::Notice{startupAccess(recordings()), LiveModel::Notice::Action::fullDiskAccess}));
  // No sleep is pending, so no later conversation is tried after the failure.
  EXPECT_EQ(clock_->pendingSleeps(), 0) << "the pass ended at once";
}

TEST_F(LinkTest, StartupPassLinksWhatItFindsQuietlyOneAfterTheOther) {
  VoiceSession withAudio = conversation("録音あり", jan2Tokyo(12, 0, 0));
  withAudio.audioFile = LiveModel::idText(withAudio.id) + ".m4a";
  stored(withAudio);
  const VoiceSession found = stored(conversation("見つかる", jan2Tokyo(11, 0, 0)));
  const VoiceSession missing = stored(conversation("見つからない", jan2Tokyo(10, 0, 0)));
  const VoiceSession alsoFound = stored(conversation("これも", jan2Tokyo(9, 0, 0)));
  const fs::path eleven = recording("20250102 110003.m4a", 1.0);
  const fs::path nine = recording("20250102 090010.m4a", 0.5);
  // 12:00:00 matches the conversation that already has a copy; the pass leaves that one alone.
  recording("20250102 120000.m4a", 2.0);  // the conversation that has its recording keeps it

  LiveModel& live = model();
  QCoreApplication::processEvents();
  runUntil([&] {
    QCoreApplication::processEvents();
    // Small 0.05 s steps keep the total elapsed close to the sum of the real pauses, within the
    // 0.2 tolerance below.
    if (clock_->pendingSleeps() > 0) clock_->advance(0.05);
    return live.session(alsoFound.id)->audioFile.has_value();
  });
  EXPECT_EQ(live.notice(), std::nullopt);
  EXPECT_EQ(live.session(withAudio.id)->audioFile, withAudio.audioFile);
  EXPECT_EQ(live.session(missing.id)->audioFile, std::nullopt);
  EXPECT_EQ(testsupport::fileBytes(audioFolder() / *live.session(found.id)->audioFile), testsupport::fileBytes(eleven));
  EXPECT_EQ(testsupport::fileBytes(audioFolder() / *live.session(alsoFound.id)->audioFile), testsupport::fileBytes(nine));
  // One settled-size pause each, and the pause after finding nothing for the one in between.
  EXPECT_NEAR(clock_->elapsed(), 0.7 + 1.0 + 0.7, 0.2);
}

TEST_F(LinkTest, MissingLibraryShowsNoAccessNoticeAnywhere) {
  // No recordings folder exists at all: the start-up pass shows nothing, and a user's link reports
  // only not found.
  stored(conversation("録音なし", jan2Tokyo(10, 0, 0)));
  LiveModel& live = modelAfterStartupPass();
  EXPECT_EQ(live.notice(), std::nullopt);
  link(live.sessionAt(0).id);
  EXPECT_EQ(live.notice(), (LiveModel::Notice{kNotFound, std::nullopt}));
}

TEST_F(LinkTest, FailedCopyKeepsTheEarlierRecordingAndTheConversation) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;  // runs once the size settled, before the copy
    std::string mention;            // a part of the error's description
  };
  // The stored conversation already links a copy with duration 42, which every failed copy must
  // leave in place.
  const VoiceSession session = tenOClock([this](VoiceSession& s) {
    s.audioFile = copyName(s.id, ".m4a");
    s.duration = 42.0;
  });
  const fs::path source = recordings() / "20250102 100000.m4a";
  const Case cases[] = {
      {"recording deleted before the copy", [&] { fs::remove(source); },
       "ファイルを開けませんでした。ファイルまたはフォルダが見つかりません。"},
      {"audio path is a file", [&] {
         // The folder is moved aside, keeping the earlier copy, and a plain file takes its path so
         // the folder cannot be made.
         fs::rename(audioFolder(), root() / "Audio.away");
         testsupport::writeBytes(audioFolder(), "not a folder");
       }, "フォルダを作成できませんでした。"},
      {"full disk", [&] {
         // With SIGXFSZ ignored, writing past the limit fails with an error instead of ending the
         // test process.
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{};
         ::getrlimit(RLIMIT_FSIZE, &limit);
         // A 32 KiB soft limit against the 200 KiB source below. The hard limit is kept so the
         // original can be restored.
         const rlimit full{32 * 1024, limit.rlim_max};
         ::setrlimit(RLIMIT_FSIZE, &full);
       }, "ファイルが大きすぎます。"},
  };
  rlimit unlimited{};
  // The original limits are saved here and restored after every case at the setrlimit call below.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This undoes the previous case's moved folder before setting up the next.
    if (fs::is_regular_file(audioFolder())) fs::remove(audioFolder());
    if (fs::exists(root() / "Audio.away")) fs::rename(root() / "Audio.away", audioFolder());
    fs::create_directories(audioFolder());
    testsupport::writeBytes(audioFolder() / *session.audioFile, "the earlier recording");
    fs::create_directories(recordings());
    // 200 KiB of filler is larger than the 32 KiB limit; the copy fails before anything is opened
    // as audio.
    testsupport::writeBytes(source, std::string(200 * 1024, 'r'));
    model().setNotice(std::nullopt);

    const std::size_t refusedBefore = refusals().size();

    QCoro::Task<> linking = model().linkAudio(session.id, false, false);
    betweenReadingAndCopy(linking, c.breakIt);
    finish(linking);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);

    ASSERT_TRUE(model().notice());
    EXPECT_THAT(model().notice()->text, StartsWith(kCopyFailed));
    EXPECT_THAT(model().notice()->text, HasSubstr(c.mention));
    EXPECT_EQ(model().notice()->action, std::nullopt);
    EXPECT_EQ(linked(session.id), session);
    // The earlier copy is looked for wherever the case left the folder.
    const fs::path earlier = fs::is_directory(audioFolder()) ? audioFolder() : root() / "Audio.away";
    EXPECT_EQ(testsupport::fileBytes(earlier / *session.audioFile), "the earlier recording");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(earlier)) left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, ElementsAre(*session.audioFile)) << "no temporary file is left";
    expectRefusal(refusedBefore, "十時の会議", source, "コピーできません");
  }
}

TEST_F(LinkTest, StartupPassNamesTheConversationWhoseCopyFailed) {
  stored(conversation("九時の会議", jan2Tokyo(9, 0, 0)));
  memo("20250102 090000.m4a", tone());
  // The audio folder's path is a file, so the pass's copy cannot create its folder.
  testsupport::writeBytes(audioFolder(), "a file where the folder should be");
  LiveModel& live = model();
  runUntil([&] {
    QCoreApplication::processEvents();
    if (clock_->pendingSleeps() > 0) clock_->advance(0.7);
    return live.notice().has_value();
  });
  // Although the pass is quiet, a failed copy still sets a notice, prefixed with the
  // conversation's title.
  EXPECT_THAT(live.notice()->text, StartsWith(std::string("「九時の会議」: ") + kCopyFailed));
  EXPECT_THAT(live.notice()->text, HasSubstr("フォルダを作成できませんでした。"));
  EXPECT_EQ(live.notice()->action, std::nullopt);
  EXPECT_EQ(live.sessionAt(0).audioFile, std::nullopt);
}

TEST_F(LinkTest, CopyCutShortOffersTheLinkAgainAndTheLinkReplacesIt) {
  const std::string whole = tone();
  const std::string half = whole.substr(0, whole.size() / 2);
  struct Case {
    const char* name;
    int hour;                   // of the conversation's start, on 2 January 2025
    const char* recordingName;  // in Voice Memos
    const char* copyExtension;
    std::string copyBytes;
    bool offered;
  };
  // By this data only the two half copies whose extension matches their Voice Memos recording are
  // offered a new link. A whole copy, a copy that does not open, a mismatched extension and a
  // recording 31 s away are not.
  const Case cases[] = {
      {"a copy cut short", 10, "20250102 100002.m4a", ".m4a", half, true},
      {"a quicktime copy cut short", 11, "20250102 110002.qta", ".qta", half, true},
      {"a whole copy", 12, "20250102 120002.m4a", ".m4a", whole, false},
      {"our own recording that does not open", 13, "20250102 130002.m4a", ".m4a", "damaged", false},
      {"a copy under another extension", 14, "20250102 140002.m4a", ".qta", half, false},
      {"no recording near its start", 15, "20250102 150031.m4a", ".m4a", half, false},
  };
  std::vector<VoiceSession> sessions;
  fs::create_directories(audioFolder());
  for (const Case& c : cases) {
    VoiceSession session = conversation(c.name, jan2Tokyo(c.hour, 0, 0));
    session.audioFile = copyName(session.id, c.copyExtension);
    session.duration = 0.5;
    testsupport::writeBytes(audioFolder() / *session.audioFile, c.copyBytes);
    sessions.push_back(stored(session));
    // Each case has a whole recording at its own hour, so none competes with another conversation.
    memo(c.recordingName, whole);
  }
  LiveModel& live = model();
  // The start-up pass checks them off the event loop and logs each it offers the link to.
  runUntil([&] {
    // Waiting for the pool first lets the off-loop checks post their results before processEvents
    // delivers them.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    const std::vector<std::string> lines = log_.messages();
    // Two log lines are expected, one per offered case.
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.starts_with("ボイスメモの録音のコピーを再生できません");
           }) == 2;
  });
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const VoiceSession& before = sessions[i];
    EXPECT_EQ(live.needsRecording(*live.session(before.id)), cases[i].offered);
    // The check only marks the conversation; the stored conversation stays as it was.
    EXPECT_EQ(*live.session(before.id), before) << "the check changes no conversation";
    if (!cases[i].offered) continue;
    link(before.id);
    const VoiceSession& now = linked(before.id);
    EXPECT_EQ(now.audioFile, before.audioFile);
    EXPECT_EQ(testsupport::fileBytes(audioFolder() / *now.audioFile), whole);
    ASSERT_TRUE(now.duration);
    EXPECT_NEAR(*now.duration, 1.0, 0.01);
    EXPECT_FALSE(live.needsRecording(now));
    EXPECT_EQ(live.notice(), std::nullopt);
  }
}

TEST_F(LinkTest, RecordingThatLinksToTheTargetItselfStaysWhole) {
  const VoiceSession session = tenOClock([this](VoiceSession& s) { s.audioFile = copyName(s.id, ".m4a"); });
  fs::create_directories(audioFolder());
  const fs::path target = audioFolder() / *session.audioFile;
  writeTone(target, 1.0);
  const std::string original = testsupport::fileBytes(target);
  fs::create_directories(recordings());
  // The Voice Memos entry is a symlink to the very copy the link writes to, so the copy reads its
  // own target.
  fs::create_symlink(target, recordings() / "20250102 100000.m4a");
  link(session.id);
  EXPECT_EQ(model().notice(), std::nullopt);
  // The target keeps its bytes instead of being truncated by the copy onto itself.
  EXPECT_EQ(testsupport::fileBytes(target), original);
  ASSERT_TRUE(linked(session.id).duration);
  EXPECT_NEAR(*linked(session.id).duration, 1.0, 0.01);
}

TEST_F(LinkTest, ConversationDeletedWhileWaitingEndsTheLinkWithoutACopy) {
  const VoiceSession session = tenOClock();
  recording("20250102 100000.m4a");
  QCoro::Task<> linking = model().linkAudio(session.id, false, false);
  settle(linking);
  // The conversation is deleted during the settle pause, before any copy.
  model().deleteSession(session.id);
  drive(linking);
  EXPECT_THAT(audioEntries(), IsEmpty());
  EXPECT_FALSE(onDisk(session.id));
}

TEST_F(LinkTest, CopyRunsOffTheEventLoopAndADeletedConversationKeepsNoCopy) {
  const std::string whole = tone(0.5);
  const VoiceSession kept = stored(conversation("残す会議", jan2Tokyo(10, 0, 0)));
  const VoiceSession deleted = stored(conversation("消す会議", jan2Tokyo(11, 0, 0)));
  modelAfterStartupPass();
  struct Case {
    const VoiceSession& session;
    const char* recordingName;
    bool deleteIt;
  };
  // Case holds references to kept and deleted, which live past the loop.
  for (const Case& c : {Case{kept, "20250102 100000.m4a", false}, Case{deleted, "20250102 110000.m4a", true}}) {
    SCOPED_TRACE(c.session.title);
    fs::remove_all(recordings());
    const fs::path file = memo(c.recordingName, whole);
    QCoro::Task<> linking = model().linkAudio(c.session.id, false, false);
    holdCopyOnPipe(linking, file);
    // Deleted while the copy's worker is blocked on the pipe, so the copy finishes after the
    // conversation is gone.
    if (c.deleteIt) model().deleteSession(c.session.id);
    releasePipe(file, whole, [&] { replaceWith(file, whole); });
    finish(linking);
    EXPECT_EQ(model().notice(), std::nullopt);
  }
  // Only the kept conversation's copy remains; the deleted one's finished copy is not kept.
  EXPECT_THAT(audioEntries(), ElementsAre(copyName(kept.id, ".m4a"))) << "nothing left of the deleted one";
  EXPECT_FALSE(onDisk(deleted.id));
  EXPECT_EQ(testsupport::fileBytes(audioFolder() / copyName(kept.id, ".m4a")), whole);
  ASSERT_TRUE(linked(kept.id).duration);
  EXPECT_NEAR(*linked(kept.id).duration, 0.5, 0.01);
}

TEST_F(LinkTest, UnknownConversationDoesNothing) {
  recording("20250102 100000.m4a");
  modelAfterStartupPass();
  // An id the model does not know ends the link with no pause, no notice and no audio folder.
  EXPECT_EQ(link(QUuid::createUuid()), 0);
  EXPECT_EQ(model().notice(), std::nullopt);
  EXPECT_FALSE(fs::exists(audioFolder()));
}

TEST_F(LinkTest, ModelGoneWhileALinkPausesEndsIt) {
  const VoiceSession session = tenOClock();
  QCoro::Task<> linking = model().linkAudio(session.id, true, false);
  settle(linking);
  // The model is destroyed while the waiting link sleeps on the clock.
  model_.reset();
  finish(linking);
  // No sleep is left pending, so the link's pause ended along with the model.
  EXPECT_EQ(clock_->pendingSleeps(), 0);
}

}  // namespace
}  // namespace veltovoice::testing
