/*
 * Tests SessionStore against a real temporary folder. Saving writes a JSON conversation file named
 * by the upper-case id, plus a Markdown rendering when markdownFile is set. loadAll reads the JSON
 * files back newest first, skips any file it cannot read, and converts a legacy Markdown file into
 * a conversation once. Each test gets its own TemporaryFolder, a store rooted in its VeltoVoice
 * subfolder, and Japanese as the default QLocale. Failures are provoked for real, through
 * FileSizeLimit, folders standing where files should go, or values that cannot be encoded, and
 * every case checks that the files already on disk keep their bytes.
 */
#include "app/Model/SessionStore.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <set>

#include <sys/resource.h>

#include <QLocale>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/sys/FileIO.h"
#include "platform/sys/JsonCodingError.h"
#include "platform/sys/FileError.h"
#include "platform/text/Graphemes.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;

// 2025-03-05 14:07:09 in Tokyo (the test time zone), as seconds since 2001.
constexpr double kMarch5At140709 = 762844029.0;

// Makes every write of this process past `bytes` fail (EFBIG) while it lives: a real write error
// that even root cannot write through.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored first, so that a write past the limit fails with EFBIG instead of ending
  // the process. Only the soft limit (rlim_cur) changes; the old handler and the old limits are
  // kept for the destructor.
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  // The old limit is restored before the old SIGXFSZ handler, so no write can go past the limit
  // while the signal would again end the process.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  // The limits in force before construction, including the hard limit that the soft one is put
  // back under.
  rlimit previous_{};
  void (*previousHandler_)(int);
};

// folder_ is declared before store_, so the folder exists when SessionStore::inFolder is called,
// and the store is destroyed before the folder is removed.
class SessionStoreTest : public ::testing::Test {
 protected:
  // Every test runs with Japanese as the default QLocale, and TearDown resets it to C, so no test
  // leaves its locale to the next.
  void SetUp() override { QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan)); }
  void TearDown() override { QLocale::setDefault(QLocale::c()); }

  // The folder where the store writes both the conversation JSON files and their renderings.
  fs::path sessions() const { return store_.sessionsDirectory; }

  // Names of every entry of the sessions folder.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sessions())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // The second segment has no end and is marked edited, so an equality check after a round trip
  // also covers optional and flag fields. The rendering name comes from the same start time and
  // title that markdownFileName gets elsewhere.
  static VoiceSession conversation(const std::string& title, double startedAt) {
    VoiceSession s;
    s.title = title;
    s.startedAt = startedAt;
    s.markdownFile = SessionStore::markdownFileName(startedAt, title);
    s.segments = {LiveSegment{.text = "おはようございます", .start = 0.0, .end = 2.0, .speaker = 0},
                  LiveSegment{.text = "はい", .start = 3.5, .speaker = 1, .edited = true}};
    s.speakerNames = {{0, "司会"}};
    return s;
  }

  // The JSON file name save is expected to use: the id in upper case without braces, with .json
  // appended.
  static std::string uuidName(const VoiceSession& s) {
    return s.id.toString(QUuid::WithoutBraces).toUpper().toStdString() + ".json";
  }

  testsupport::TemporaryFolder folder_;
  SessionStore store_ = SessionStore::inFolder(folder_ / "VeltoVoice");
};

// A new store lists nothing, yet loadAll already leaves the sessions folder behind. The audio
// folder sits under the store's root.
TEST_F(SessionStoreTest, StartsEmptyAndCreatesTheFolder) {
  EXPECT_TRUE(store_.loadAll().empty());
  EXPECT_TRUE(fs::is_directory(sessions()));
  EXPECT_EQ(store_.audioDirectory, folder_ / "VeltoVoice" / "Audio");
}

// The saves run in a mixed order, so the result shows that loadAll sorts by startedAt, newest
// first, and not by save order. twinB has no rendering and its optional lists are set to empty,
// and it must still come back equal to what was saved.
TEST_F(SessionStoreTest, LoadsWhatItSavedNewestFirst) {
  VoiceSession old = conversation("古い", 1000);
  VoiceSession newest = conversation("新しい", 3000);
  VoiceSession twinA = conversation("同時A", 2000);
  VoiceSession twinB = conversation("同時B", 2000);
  twinB.markdownFile.reset();
  twinB.tasks = std::vector<TaskItem>{};
  twinB.topics = std::vector<TopicTag>{};
  twinB.segmentsBackup = std::vector<LiveSegment>{};
  for (const VoiceSession& s : {old, twinA, newest, twinB}) store_.save(s);

  std::vector<VoiceSession> loaded = store_.loadAll();
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded[0], newest);
  EXPECT_EQ(loaded[3], old);
  // Equal start times keep the listing order, which the file system chooses.
  EXPECT_TRUE((loaded[1] == twinA && loaded[2] == twinB) || (loaded[1] == twinB && loaded[2] == twinA));
}

// The rendering name is the local date and minute of the start, then the title with its colon made
// full-width, then .md. The folder holds exactly the JSON and the rendering, byte for byte equal
// to toJsonText and markdown. A conversation without markdownFile adds only its JSON, which makes
// three entries.
TEST_F(SessionStoreTest, WritesConversationFileAndRenderingOnly) {
  VoiceSession s = conversation("3月5日 14:07 の録音", kMarch5At140709);
  store_.save(s);
  const std::string markdownName = "2025-03-05 1407 3月5日 14：07 の録音.md";
  EXPECT_EQ(entries(), (std::set<std::string>{uuidName(s), markdownName}));
  EXPECT_EQ(platform::readFile(sessions() / uuidName(s)), s.toJsonText());
  EXPECT_EQ(platform::readFile(sessions() / markdownName), s.markdown());

  VoiceSession withoutRendering = conversation("x", 1);
  withoutRendering.markdownFile.reset();
  store_.save(withoutRendering);
  EXPECT_EQ(entries().size(), 3u);
}

// A save after a title change rewrites the rendering under its old file name, with the new title
// as heading, instead of adding a second file. That leaves two entries.
TEST_F(SessionStoreTest, RenamingKeepsTheRenderingsName) {
  VoiceSession s = conversation("旧題", kMarch5At140709);
  store_.save(s);
  s.title = "新題";
  store_.save(s);
  const fs::path rendering = sessions() / "2025-03-05 1407 旧題.md";
  EXPECT_EQ(platform::readFile(rendering).rfind("# 新題\n", 0), 0u);
  EXPECT_EQ(entries().size(), 2u);
}

// Each case is a file that loadAll must skip and leave untouched: JSON that is cut, mistyped or of
// another shape, empty or binary content, names not ending in lower-case .json, and a folder named
// like a JSON file. Only the valid conversation loads, and the listing and every file's bytes are
// unchanged afterwards.
TEST_F(SessionStoreTest, SkipsFilesItCannotReadAndLeavesThemAlone) {
  const VoiceSession good = conversation("読める", 5);
  const std::string goodJson = good.toJsonText();
  std::string wrongType = goodJson;
  // The title becomes a number, which is valid JSON of the wrong type.
  wrongType.replace(wrongType.find("\"title\": \"読める\""), std::string("\"title\": \"読める\"").size(),
                    "\"title\": 7");
  std::string badUuid = goodJson;
  // The first eight characters of the id are overwritten with letters outside hexadecimal, so the
  // id no longer parses while the JSON stays well formed.
  badUuid.replace(badUuid.find(uuidName(good).substr(0, 8)), 8, "ZZZZZZZZ");
  std::string badSlot = goodJson;
  // The speaker-name key is no longer a number, so the map's key cannot be read as a speaker slot.
  badSlot.replace(badSlot.find("\"0\": \"司会\""), std::string("\"0\": \"司会\"").size(),
                  "\"first\": \"司会\"");
  struct Case {
    const char* file;
    std::string content;
  };
  const Case cases[] = {
      {"truncated.json", goodJson.substr(0, goodJson.size() / 2)},
      {"wrongType.json", wrongType},
      {"badUuid.json", badUuid},
      {"badSlot.json", badSlot},
      {"otherJson.json", "{\"version\": 3, \"items\": [1, 2]}"},
      {"array.json", "[1, 2, 3]"},
      {"empty.json", ""},
      {"binary.json", std::string("\x00\xff\xfe{", 4)},
      {"CAPITALS.JSON", VoiceSession{.title = "大文字"}.toJsonText()},
      {"text.txt", VoiceSession{.title = "テキスト"}.toJsonText()},
      {".hidden.json~", VoiceSession{.title = "隠し"}.toJsonText()},
  };
  store_.save(good);
  // These files are written after save(good), which has made the sessions folder.
  for (const Case& c : cases) testsupport::writeBytes(sessions() / c.file, c.content);
  fs::create_directory(sessions() / "folder.json");
  const std::set<std::string> before = entries();

  std::vector<VoiceSession> loaded = store_.loadAll();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], good);
  EXPECT_EQ(entries(), before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(platform::readFile(sessions() / c.file), c.content);
  }
}

// Damaged JSON that still names its rendering must not cause that rendering to be converted as a
// legacy file. loadAll returns nothing, both files keep their bytes, and the folder holds exactly
// those two. The third case also gives the rendering a name with a quote and a backslash.
TEST_F(SessionStoreTest, UnreadableConversationKeepsItsRenderingFromConversion) {
  struct Case {
    const char* name;
    std::string markdownFile;
    std::string (*damage)(const std::string& json);
  };
  const Case cases[] = {
      {"cutAfterTheName", "2025-03-05 1407 定例会.md",
       [](const std::string& json) { return json.substr(0, json.find("\"segments\"")); }},
      {"newerVersion", "2025-03-05 1407 定例会.md",
       [](const std::string& json) {
         std::string changed = json;
         // 17 is the length of "speakerNames": {, so only that opening is replaced and the object
         // becomes the start of an array.
         changed.replace(changed.find("\"speakerNames\": {"), 17, "\"speakerNames\": [{");
         return changed;
       }},
      {"escapedName", "a \"quoted\" \\ name.md",
       [](const std::string& json) { return json + "garbage"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so the count of two entries is not disturbed by the files of
    // other cases.
    testsupport::TemporaryFolder root;
    const SessionStore store = SessionStore::inFolder(root.path());
    VoiceSession s = conversation("定例会", kMarch5At140709);
    s.markdownFile = c.markdownFile;
    store.save(s);
    const fs::path json = store.conversationFile(s.id);
    const std::string damaged = c.damage(platform::readFile(json));
    testsupport::writeBytes(json, damaged);
    const std::string rendering = platform::readFile(store.sessionsDirectory / c.markdownFile);

    EXPECT_TRUE(store.loadAll().empty());
    EXPECT_EQ(platform::readFile(json), damaged);
    EXPECT_EQ(platform::readFile(store.sessionsDirectory / c.markdownFile), rendering);
    EXPECT_EQ(std::distance(fs::directory_iterator(store.sessionsDirectory), fs::directory_iterator()), 2);
  }
}

// Sixty conversations start at 0, 1000, …, 59000. The nine with n a multiple of seven (0, 7, …,
// 56) are cut to 300 bytes. The expected list is the other 51 in descending start order, and
// nothing on disk changes.
TEST_F(SessionStoreTest, ManyConversationsLoadLikeFew) {
  // Enough files for loadAll() to decode on several threads.
  std::vector<VoiceSession> saved;
  for (int n = 0; n < 60; ++n) {
    saved.push_back(conversation(fmt::format("会議{}", n), 1000.0 * n));
    store_.save(saved.back());
  }
  for (int n = 0; n < 60; n += 7) {
    const fs::path json = store_.conversationFile(saved[n].id);
    testsupport::writeBytes(json, platform::readFile(json).substr(0, 300));
  }
  const std::set<std::string> before = entries();

  std::vector<VoiceSession> expected;
  for (int n = 59; n >= 0; --n) {
    if (n % 7 != 0) expected.push_back(saved[n]);
  }
  EXPECT_EQ(store_.loadAll(), expected);
  EXPECT_EQ(entries(), before);
}

// A Markdown file with no JSON beside it is parsed into a conversation, with a continuation line
// as part of the text before it. The first loadAll rewrites the .md as that conversation's
// rendering under the same name and adds its JSON, making four entries. A second loadAll returns
// the same list and adds no file.
TEST_F(SessionStoreTest, ConvertsALegacyFileOnce) {
  const VoiceSession named = conversation("保存済み", 10);
  store_.save(named);
  const std::string legacyName = "定例会メモ.md";
  testsupport::writeBytes(sessions() / legacyName,
             "# 定例会\n- 開始: 2024/4/1 9:05:00\n[00:05] 司会：おはようございます\n続きの行\n"
             "[00:12] 話者B：はい\n");

  std::vector<VoiceSession> first = store_.loadAll();
  ASSERT_EQ(first.size(), 2u);
  // The order of the two is not checked, so the converted one is picked by its title.
  const VoiceSession& converted = first[0].title == "定例会" ? first[0] : first[1];
  EXPECT_EQ(converted.markdownFile, legacyName);
  EXPECT_EQ(platform::readFile(sessions() / legacyName), converted.markdown());
  EXPECT_EQ(platform::readFile(store_.conversationFile(converted.id)), converted.toJsonText());
  EXPECT_EQ(entries().size(), 4u);

  std::vector<VoiceSession> second = store_.loadAll();
  EXPECT_EQ(second, first);
  EXPECT_EQ(entries().size(), 4u);
}

// A legacy file that is not valid UTF-8 is skipped: its bytes stay and no JSON is added beside it.
TEST_F(SessionStoreTest, LegacyFileThatIsNotUtf8IsLeftForLater) {
  const std::string bytes = "# 題\n[00:01] \xff\xfe\n";
  // The folder is made by hand because the file is written before any loadAll or save.
  fs::create_directories(sessions());
  testsupport::writeBytes(sessions() / "壊れた.md", bytes);
  EXPECT_TRUE(store_.loadAll().empty());
  EXPECT_EQ(platform::readFile(sessions() / "壊れた.md"), bytes);
  EXPECT_EQ(entries().size(), 1u);
}

// 200 segments of 500 bytes add at least 100000 bytes to the JSON, far beyond the 1000 bytes of
// headroom, so writing the new file fails with FileError. The old file keeps its bytes and no new
// entry remains in the folder.
TEST_F(SessionStoreTest, FailedConversationWriteLeavesThePreviousFile) {
  VoiceSession s = conversation("定例会", kMarch5At140709);
  store_.save(s);
  const std::string before = platform::readFile(store_.conversationFile(s.id));
  const std::set<std::string> entriesBefore = entries();

  s.segments.resize(200, LiveSegment{.text = std::string(500, 'x')});
  {
    // The limit applies only inside this block and is lifted again before the files are read.
    FileSizeLimit limit(before.size() + 1000);
    EXPECT_THROW(store_.save(s), platform::FileError);
  }
  EXPECT_EQ(platform::readFile(store_.conversationFile(s.id)), before);
  EXPECT_EQ(entries(), entriesBefore);
}

// The JSON is written before the rendering. Each rendering target fails: a folder already has the
// name, the name leads out of the sessions folder, or the name is the parent folder itself. save
// throws FileError, yet the new JSON is on disk, and nothing is written inside the blocking folder
// or beside the sessions folder.
TEST_F(SessionStoreTest, FailedRenderingWriteKeepsTheNewConversationFile) {
  struct Case {
    const char* name;
    std::string markdownFile;
  };
  const Case cases[] = {
      {"folderInTheWay", "in the way.md"},
      {"folderPart", "../outside.md"},
      {"parentFolder", ".."},
  };
  fs::create_directories(sessions() / "in the way.md");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceSession s = conversation("題", 1);
    s.markdownFile = c.markdownFile;
    EXPECT_THROW(store_.save(s), platform::FileError);
    EXPECT_EQ(platform::readFile(store_.conversationFile(s.id)), s.toJsonText());
  }
  EXPECT_TRUE(fs::is_empty(sessions() / "in the way.md"));
  EXPECT_FALSE(fs::exists(sessions().parent_path() / "outside.md"));
}

// A NaN duration cannot be encoded, so save throws JsonCodingError before writing either file. The
// JSON and the rendering's old heading stay.
TEST_F(SessionStoreTest, EncodingFailureWritesNothing) {
  VoiceSession s = conversation("題", 1);
  store_.save(s);
  const std::string before = platform::readFile(store_.conversationFile(s.id));
  s.duration = std::numeric_limits<double>::quiet_NaN();
  s.title = "変更";
  EXPECT_THROW(store_.save(s), platform::JsonCodingError);
  EXPECT_EQ(platform::readFile(store_.conversationFile(s.id)), before);
  EXPECT_EQ(platform::readFile(sessions() / *s.markdownFile).rfind("# 題\n", 0), 0u);
}

// A plain file stands where the store's folder should be. loadAll gives an empty list instead of
// throwing, while save throws FileError.
TEST_F(SessionStoreTest, FolderThatCannotBeMadeFailsSavesButNotLoads) {
  testsupport::writeBytes(folder_ / "plain file", "");
  const SessionStore blocked = SessionStore::inFolder(folder_ / "plain file");
  EXPECT_TRUE(blocked.loadAll().empty());
  EXPECT_THROW(blocked.save(conversation("題", 1)), platform::FileError);
}

// The name is the local date and minute (16 bytes with its space), then the title with / and :
// made full-width, then the suffix and .md, and it is never longer than 255 bytes. A long title is
// cut at whole characters. 255 - 16 - 3 leaves 236 bytes, room for 13 of the 18-byte characters
// (234). With the 3-byte suffix, 233 bytes remain, room for 12 (216).
TEST_F(SessionStoreTest, MarkdownFileNames) {
  const std::string family = "👨‍👩‍👧";  // one character of 18 bytes
  std::string longTitle;
  for (int i = 0; i < 20; ++i) longTitle += family;
  struct Case {
    const char* name;
    std::string title;
    std::string suffix;
    std::string expected;
  };
  const Case cases[] = {
      {"defaultTitle", "3月5日 14:07 の録音", "", "2025-03-05 1407 3月5日 14：07 の録音.md"},
      {"slashesAndColons", "a/b:c//", "", "2025-03-05 1407 a／b：c／／.md"},
      {"emptyTitle", "", "", "2025-03-05 1407 .md"},
      {"withSuffix", "題", " 2", "2025-03-05 1407 題 2.md"},
      // 16 bytes of date, then 13 whole characters (234 bytes) of the title, then ".md".
      {"longTitleCutAtCharacter", longTitle, "", "2025-03-05 1407 " + [&] {
         std::string s;
         for (int i = 0; i < 13; ++i) s += family;
         return s;
       }() + ".md"},
      {"longTitleCutWithSuffix", longTitle, " 12", "2025-03-05 1407 " + [&] {
         std::string s;
         for (int i = 0; i < 12; ++i) s += family;
         return s;
       }() + " 12.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = SessionStore::markdownFileName(kMarch5At140709, c.title, c.suffix);
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(name.size(), 255u);
  }

  // Each : becomes a 3-byte full-width colon. 236 bytes hold 78 of them (234), so the name is 16 +
  // 234 + 3 = 253 bytes, and a save under that name succeeds.
  std::string colons(200, ':');  // 600 bytes once widened
  const std::string name = SessionStore::markdownFileName(kMarch5At140709, colons);
  EXPECT_EQ(name.size(), 16u + 78 * 3 + 3);
  VoiceSession s = conversation(colons, kMarch5At140709);
  s.markdownFile = name;
  EXPECT_NO_THROW(store_.save(s));
}

// newMarkdownFileName appends " 2", " 3", … while the base name is taken, either by a conversation
// in the list it is given or by a file already in the folder. The empty stray .md is later read as
// a legacy conversation.
TEST_F(SessionStoreTest, SameMinuteSameTitleGetsItsOwnRendering) {
  VoiceSession first = conversation("定例会", kMarch5At140709);
  first.markdownFile = store_.newMarkdownFileName(first.startedAt, first.title, {});
  store_.save(first);

  VoiceSession second = conversation("定例会", kMarch5At140709 + 20);
  second.markdownFile = store_.newMarkdownFileName(second.startedAt, second.title, {first});
  VoiceSession third = conversation("定例会", kMarch5At140709 + 40);
  // The second is not saved yet: only the list knows its name.
  third.markdownFile = store_.newMarkdownFileName(third.startedAt, third.title, {first, second});
  // A stray file holds the first name: the folder alone is enough to see it.
  testsupport::writeBytes(sessions() / "2025-03-05 1407 別件.md", "");
  const std::string fourth = store_.newMarkdownFileName(kMarch5At140709, "別件", {});

  EXPECT_EQ(first.markdownFile, "2025-03-05 1407 定例会.md");
  EXPECT_EQ(second.markdownFile, "2025-03-05 1407 定例会 2.md");
  EXPECT_EQ(third.markdownFile, "2025-03-05 1407 定例会 3.md");
  EXPECT_EQ(fourth, "2025-03-05 1407 別件 2.md");

  store_.save(second);
  store_.save(third);
  EXPECT_EQ(platform::readFile(sessions() / *first.markdownFile), first.markdown());
  EXPECT_EQ(platform::readFile(sessions() / *second.markdownFile), second.markdown());
  // Three conversations, and the stray file read as a legacy conversation.
  EXPECT_EQ(store_.loadAll().size(), 4u);
}

}  // namespace
}  // namespace veltovoice
