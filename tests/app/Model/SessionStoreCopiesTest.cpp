/*
 * Checks how the session store and the live model treat extra JSON files of one conversation lying
 * beside its own file. The fixture writes conversations and copies straight into the store's
 * folders, then builds a LiveModel with a manual clock on first use, so the model reads whatever
 * the folders hold at that moment. resetFolders closes any model before emptying the folders,
 * which lets one test loop over many cases from a clean start. The tests cover which file loads,
 * that saves touch only the own file, that an unreadable own file blocks its copies, and what a
 * deletion does with copies and renderings.
 */
#include "app/Model/SessionStore.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Model/LiveModel.h"
#include "platform/sys/FileIO.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TemporaryFolder.h"

// Second files of one conversation, as sync tools and file managers leave them beside its own
// "<ID>.json": one of them loads, and none is written over or lost, also when the conversation is
// deleted.
namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::fileBytes;
using testsupport::writeBytes;

// A conversation with `sentences` sentences, so that two versions of it tell apart by their count.
VoiceSession version(const VoiceSession& of, int sentences) {
  // Copies `of` whole, so id, title and file names match, and only the sentences differ;
  // version(base, 3) gives "1番目の発言です。" at 0 s, "2番目…" at 2 s and "3番目…" at 4 s.
  VoiceSession session = of;
  session.segments.clear();
  for (int i = 0; i < sentences; ++i) {
    LiveSegment said;
    said.text = fmt::format("{}番目の発言です。", i + 1);
    said.start = i * 2.0;
    session.segments.push_back(said);
  }
  return session;
}

// Fixed start time and rendering name, so tests can find the Markdown file by name; the audio name
// follows this session's id text.
VoiceSession conversation(const std::string& title) {
  VoiceSession session;
  session.title = title;
  session.startedAt = 700000000;
  session.markdownFile = "2023-03-06 0926 " + title + ".md";
  session.audioFile = LiveModel::idText(session.id) + ".m4a";
  return session;
}

std::string idText(const VoiceSession& session) { return LiveModel::idText(session.id); }

class SessionStoreCopiesTest : public ::testing::Test {
 protected:
  SessionStoreCopiesTest() {
    // A QCoreApplication is made only when the process has none yet, and app_ then owns it.
    if (!QCoreApplication::instance()) app_ = std::make_unique<QCoreApplication>(argc_, nullptr);
  }
  // The body runs before the members are destroyed, so the model is gone and its queued events are
  // handled while root_'s folder still exists.
  ~SessionStoreCopiesTest() override { closeModel(); }

  SessionStore store() const { return SessionStore::inFolder(root_.path()); }
  fs::path sessions() const { return store().sessionsDirectory; }

  // Writes `session` under `name` in the sessions folder, as a copy made elsewhere would be.
  fs::path writeCopy(const std::string& name, const VoiceSession& session) const {
    writeBytes(sessions() / name, session.toJsonText());
    return sessions() / name;
  }

  // Built lazily: anything a test writes before the first call is what the model loads.
  LiveModel& model() {
    if (!model_) {
      LiveModelServices services;
      services.clock = std::make_shared<testsupport::ManualClock>();
      model_ = std::make_unique<LiveModel>(root_.path(), services);
    }
    return *model_;
  }

  void closeModel() {
    model_.reset();
    // Lets queued events left by the destroyed model run now rather than inside the next case.
    QCoreApplication::processEvents();
  }

  // The sentences count of the conversation that `file` holds.
  static std::size_t sentencesIn(const fs::path& file) {
    return VoiceSession::fromJsonText(platform::readFile(file)).segments.size();
  }

  // A new start: no model, empty folders.
  void resetFolders() {
    // The model is closed first, so none built on the previous case's files outlives them.
    closeModel();
    fs::remove_all(store().sessionsDirectory);
    fs::remove_all(store().audioDirectory);
  }

  // The lines of `log` that name `file`.
  static std::size_t linesNaming(const testsupport::AppLogCapture& log, const fs::path& file) {
    std::size_t lines = 0;
    // Counts each captured message that contains the path text once, however often it repeats it.
    for (const std::string& message : log.messages()) lines += message.find(file.string()) != std::string::npos;
    return lines;
  }

  testsupport::AppLogCapture log_;
  int argc_ = 0;
  std::unique_ptr<QCoreApplication> app_;
  testsupport::TemporaryFolder root_;
  std::unique_ptr<LiveModel> model_;
};

// Whether the sessions folder lists `copy` before `own`.
bool listedBefore(const fs::path& copy, const fs::path& own) {
  // Directory listing order is unspecified, so this reports what the file system actually did; it
  // returns false when neither path is listed.
  for (const auto& entry : fs::directory_iterator(copy.parent_path())) {
    if (entry.path() == copy) return true;
    if (entry.path() == own) return false;
  }
  return false;
}

TEST_F(SessionStoreCopiesTest, OwnFileLoadsWhateverTheCopyAndNothingIsWrittenOverIt) {
  struct Case {
    std::string suffix;  // after the id; empty: a copy renamed by hand, "会議のメモ.json"
    bool copyIsNewer;
    bool copyWrittenFirst;  // some file systems list in the order files were made
  };
  // Record which listing orders were actually seen, so both get checked below.
  bool sawListedBefore = false;
  bool sawListedAfter = false;
  auto check = [&](const Case& c) {
    SCOPED_TRACE(fmt::format("copy \"{}\", {}, written {}", c.suffix, c.copyIsNewer ? "newer" : "older",
                             c.copyWrittenFirst ? "first" : "second"));
    resetFolders();
    testsupport::AppLogCapture log;
    const VoiceSession base = conversation("定例会");
    // The own file always holds the version that should load; 10 against 36 sentences tells the
    // two apart.
    const VoiceSession own = version(base, c.copyIsNewer ? 10 : 36);
    const VoiceSession copy = version(base, c.copyIsNewer ? 36 : 10);
    // An empty suffix stands for a copy renamed by hand, whose name holds no id at all.
    const std::string copyName = (c.suffix.empty() ? std::string("会議のメモ") : idText(base) + c.suffix) + ".json";
    const fs::path ownFile = store().conversationFile(base.id);
    const fs::path copyFile = sessions() / copyName;
    if (c.copyWrittenFirst) writeCopy(copyName, copy);
    store().save(own);
    if (!c.copyWrittenFirst) writeCopy(copyName, copy);
    // Whichever file should be older is aged, so copyIsNewer sets the modification order whatever
    // the write order was.
    testsupport::makeOlder(c.copyIsNewer ? ownFile : copyFile, 600);
    (listedBefore(copyFile, ownFile) ? sawListedBefore : sawListedAfter) = true;
    const std::string copyBytes = fileBytes(copyFile);

    ASSERT_EQ(model().sessionCount(), 1);
    EXPECT_EQ(model().sessions().front().segments, own.segments);
    // Exactly one log line names the copy, in every case.
    EXPECT_EQ(linesNaming(log, copyFile), 1u);
    // A notice appears only when the skipped copy is newer than the file that loaded, and it names
    // that copy.
    if (c.copyIsNewer) {
      ASSERT_TRUE(model().notice());
      EXPECT_THAT(model().notice()->text, HasSubstr(copyName));
    } else {
      EXPECT_EQ(model().notice(), std::nullopt);
    }

    // Renaming and saving must rewrite the own file and its rendering while leaving the copy's
    // bytes alone.
    model().renameSession(base.id, "定例会（改）");
    EXPECT_TRUE(model().saveNow(base.id));
    const VoiceSession saved = VoiceSession::fromJsonText(platform::readFile(ownFile));
    EXPECT_EQ(saved.title, "定例会（改）");
    EXPECT_EQ(saved.segments, own.segments);
    EXPECT_EQ(fileBytes(copyFile), copyBytes);
    EXPECT_THAT(platform::readFile(sessions() / *base.markdownFile), HasSubstr("定例会（改）"));
  };
  // Five suffixes, each with both ages and both write orders: twenty cases.
  for (const char* suffix :
       {" (1)", " (コピー)", ".sync-conflict-20261214-101500-ABCDEFG", " (conflicted copy 2026-12-14)", ""}) {
    for (bool copyIsNewer : {false, true}) {
      for (bool copyWrittenFirst : {false, true}) check({suffix, copyIsNewer, copyWrittenFirst});
    }
  }
  // Where the listing follows the names' hashes, more names until it has put a copy on both sides.
  for (int n = 2; n < 64 && !(sawListedBefore && sawListedAfter); ++n) check({fmt::format(" ({})", n), true, false});
  // Without both orders the test would not show that the result is independent of listing order.
  EXPECT_TRUE(sawListedBefore);
  EXPECT_TRUE(sawListedAfter);
}

// With no own file, the copy with the later modification time (aged 60 rather than 600) is the one
// that loads, and it holds 7 sentences.
TEST_F(SessionStoreCopiesTest, WithoutItsOwnFileTheCopyModifiedLastLoadsAndTheSaveWritesTheOwnFile) {
  const VoiceSession base = conversation("週次");
  const fs::path older = writeCopy(idText(base) + " (1).json", version(base, 3));
  const fs::path newer = writeCopy(idText(base) + ".sync-conflict-20261214-101500-ABCDEFG.json", version(base, 7));
  testsupport::makeOlder(older, 600);
  testsupport::makeOlder(newer, 60);
  const std::string olderBytes = fileBytes(older), newerBytes = fileBytes(newer);

  ASSERT_EQ(model().sessionCount(), 1);
  EXPECT_EQ(model().sessions().front().segments.size(), 7u);
  EXPECT_EQ(model().notice(), std::nullopt) << "nothing is newer than what loaded";
  // Loading alone does not create the own file; only the save below does.
  EXPECT_FALSE(fs::exists(store().conversationFile(base.id)));

  model().renameSession(base.id, "週次（改）");
  EXPECT_TRUE(model().saveNow(base.id));
  // The save writes the loaded 7 sentences to the own file and leaves both copies byte for byte as
  // they were.
  EXPECT_EQ(sentencesIn(store().conversationFile(base.id)), 7u);
  EXPECT_EQ(fileBytes(older), olderBytes);
  EXPECT_EQ(fileBytes(newer), newerBytes);

  // From now on the own file loads: the copies are older than it.
  closeModel();
  std::vector<fs::path> newerCopies;
  // loadAll reports newer copies through the out vector; it stays empty since the fresh own file
  // is now the newest.
  const std::vector<VoiceSession> loaded = store().loadAll(&newerCopies);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.front().title, "週次（改）");
  EXPECT_THAT(newerCopies, IsEmpty());
}

TEST_F(SessionStoreCopiesTest, OwnFileThatGivesNoConversationKeepsItsCopiesFromLoading) {
  const VoiceSession base = conversation("読めない会話");
  const VoiceSession other = conversation("別の会話");
  struct Case {
    const char* name;
    std::optional<std::string> ownBytes;  // none: a folder in its place, which cannot be read
  };
  // Three ways an own file can fail to give this conversation: cut-off JSON, another
  // conversation's JSON, or a folder that cannot be read as a file.
  const Case cases[] = {
      {"damaged", "{\"id\": \"" + idText(base) + "\", \"title\": "},
      {"holding another conversation", other.toJsonText()},
      {"unreadable", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetFolders();
    const fs::path ownFile = store().conversationFile(base.id);
    if (c.ownBytes) {
      writeBytes(ownFile, *c.ownBytes);
    } else {
      // A directory at the own file's path makes reading it fail.
      fs::create_directories(ownFile);
    }
    const fs::path copy = writeCopy(idText(base) + " (1).json", version(base, 4));

    // The copy must not load in its place, and the error log names the copy.
    EXPECT_EQ(model().session(base.id), nullptr);
    EXPECT_THAT(log_.messages("ERROR"), Contains(HasSubstr(copy.string())));
    // Nothing of it loaded, so nothing of it is saved over the file that did not read.
    EXPECT_TRUE(model().saveNow(base.id));
    if (c.ownBytes) {
      EXPECT_EQ(fileBytes(ownFile), *c.ownBytes);
    } else {
      EXPECT_TRUE(fs::is_directory(ownFile));
    }
  }
}

// `json` with the text of `id` spelled as `spelled`, as another writer may have written it.
std::string respelled(std::string json, const QUuid& id, const std::string& spelled) {
  // Replaces the first occurrence only; `json` must contain the id text, otherwise find returns
  // npos and std::string::replace throws std::out_of_range.
  const std::string text = LiveModel::idText(id);
  json.replace(json.find(text), text.size(), spelled);
  return json;
}

TEST_F(SessionStoreCopiesTest, DeletedConversationStaysGoneAndItsCopiesAreMovedAside) {
  enum class Spelling { asWritten, lowerCase, escaped };
  struct Case {
    const char* name;
    bool hasOwnFile;
    bool nameTakenAside;  // an earlier copy of that name already lies in the folder of deleted copies
    Spelling idInCopy;
  };
  const Case cases[] = {
      {"beside its own file", true, false, Spelling::asWritten},
      {"loaded from the copy", false, false, Spelling::asWritten},
      {"a copy of that name moved aside before", true, true, Spelling::asWritten},
      {"the copy's id in lower case", true, false, Spelling::lowerCase},
      {"the copy's id with an escape", true, false, Spelling::escaped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetFolders();
    const VoiceSession base = version(conversation("消す会話"), 5);
    const VoiceSession kept = version(conversation("残す会話"), 2);
    store().save(kept);
    if (c.hasOwnFile) store().save(base);
    // Any bytes will do: the deletion must remove the audio file whatever it contains.
    writeBytes(store().audioDirectory / *base.audioFile, "audio");
    VoiceSession copy = version(base, 3);
    copy.markdownFile = "2023-03-06 0926 消す会話 (1).md";  // a rendering that only the copy names
    writeBytes(sessions() / *copy.markdownFile, "rendering of the copy");
    const std::string copyName = idText(base) + " (conflicted copy 2026-12-14).json";
    const std::string id = idText(base);
    std::string copyJson = copy.toJsonText();
    if (c.idInCopy == Spelling::lowerCase) {
      // Same id, lower case letters, so the store must compare ids by value rather than by text.
      copyJson = respelled(copyJson, base.id, QString::fromStdString(id).toLower().toStdString());
    } else if (c.idInCopy == Spelling::escaped) {
      copyJson = respelled(copyJson, base.id, fmt::format("\\u{:04x}{}", id[0], id.substr(1)));
    }
    // The respelled copy must still parse to the same id, or the case would test nothing.
    ASSERT_EQ(VoiceSession::fromJsonText(copyJson).id, base.id);
    writeBytes(sessions() / copyName, copyJson);
    const fs::path aside = store().deletedCopiesDirectory();
    // Pre-fills the target name in the deleted-copies folder to force a name clash.
    if (c.nameTakenAside) writeBytes(aside / copyName, "an earlier copy");

    ASSERT_NE(model().session(base.id), nullptr);
    model().deleteSession(base.id);
    EXPECT_EQ(model().session(base.id), nullptr);
    closeModel();

    // Loading from disk after the model is closed shows what would come back at the next start.
    const std::vector<VoiceSession> loaded = store().loadAll();
    EXPECT_THAT(loaded, ElementsAre(kept)) << "the deleted conversation came back";
    EXPECT_FALSE(fs::exists(store().conversationFile(base.id)));
    EXPECT_FALSE(fs::exists(sessions() / *base.markdownFile));
    EXPECT_FALSE(fs::exists(store().audioDirectory / *base.audioFile));
    // On a clash the moved copy gets " 2" before ".json", and the earlier file keeps its name and
    // bytes.
    const std::string movedName =
        c.nameTakenAside ? id + " (conflicted copy 2026-12-14) 2.json" : copyName;
    EXPECT_EQ(fileBytes(aside / movedName), copyJson);
    // With an own file, the copy's rendering goes aside with the copy; when the conversation was
    // loaded from the copy, that rendering was its own and is deleted.
    if (c.hasOwnFile) {
      EXPECT_EQ(fileBytes(aside / *copy.markdownFile), "rendering of the copy");
    } else {
      // Loaded from the copy, it was that conversation's own rendering, which goes with it.
      EXPECT_FALSE(fs::exists(sessions() / *copy.markdownFile));
    }
    if (c.nameTakenAside) {
      EXPECT_EQ(fileBytes(aside / copyName), "an earlier copy");
    }
    // The other conversation's file stays byte for byte as saved.
    EXPECT_EQ(fileBytes(store().conversationFile(kept.id)), kept.toJsonText());
  }
}

TEST_F(SessionStoreCopiesTest, RenderingThatOnlyACopyNamesIsNoLegacyFile) {
  const VoiceSession base = version(conversation("名前の違う写し"), 2);
  store().save(base);
  VoiceSession copy = version(base, 6);
  copy.markdownFile = "2023-03-06 0926 名前の違う写し (1).md";
  // A real rendering of the copy, so it looks like any other Markdown file the store might read.
  const std::string rendering = copy.markdown();
  writeBytes(sessions() / *copy.markdownFile, rendering);
  writeCopy(idText(base) + " (1).json", copy);

  // Only the own file's conversation loads; the copy's rendering is neither loaded as a
  // conversation nor changed.
  const std::vector<VoiceSession> loaded = store().loadAll();
  ASSERT_EQ(loaded.size(), 1u) << "the copy's rendering became a conversation";
  EXPECT_EQ(loaded.front().segments, base.segments);
  EXPECT_EQ(fileBytes(sessions() / *copy.markdownFile), rendering);
}

}  // namespace
}  // namespace veltovoice
