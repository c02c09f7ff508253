// The temporary files of the atomic writes: their name form, the replacement through a writer of
// the caller's, and the sweep of those a dead process left behind.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Sorted names make any leftover temporary file show up in an exact comparison.
std::vector<std::string> temporaryEntriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileIOTemporariesTest, NameFormIsExactlyOurs) {
  struct Case {
    const char* name;
    bool ours;
  };
  // The accepted form is a dot, exactly sixteen lowercase hex digits and ".tmp", with nothing
  // after it. The rejected cases change one of these at a time: uppercase digits, fifteen or
  // seventeen digits, no dot, a non-hex digit, an uppercase extension, or an extra suffix.
  const Case cases[] = {
      {".0123456789abcdef.tmp", true},  {".ffffffffffffffff.tmp", true},
      {".0123456789ABCDEF.tmp", false}, {".0123456789abcde.tmp", false},
      {".0123456789abcdef0.tmp", false}, {"0123456789abcdef.tmp", false},
      {".0123456789abcdeg.tmp", false}, {".0123456789abcdef.TMP", false},
      {".0123456789abcdef.tmp.json", false}, {"notes.tmp", false},
      {".tmp", false},                  {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTemporaryFileName(c.name), c.ours);
  }
}

TEST(FileIOTemporariesTest, ReplaceThroughAWriterTakesTheNewFileOrKeepsTheOld) {
  testsupport::TemporaryFolder folder;
  const fs::path target = folder / "a.m4a";
  testsupport::writeBytes(target, "old");

  fs::path given;
  // The writer is handed a new empty file in the target's own folder, and its content becomes the
  // target only after the writer returns.
  replaceFileAtomically(target, [&](const fs::path& temporary) {
    given = temporary;
    EXPECT_EQ(fs::file_size(temporary), 0u);
    testsupport::writeBytes(temporary, "new");
  });
  EXPECT_EQ(given.parent_path(), folder.path());
  // The sweep knows the form of every temporary file we make.
  EXPECT_TRUE(isTemporaryFileName(given.filename().string())) << given;
  EXPECT_EQ(testsupport::fileBytes(target), "new");
  // Only the target remains, so the temporary file was renamed onto it.
  EXPECT_EQ(temporaryEntriesOf(folder.path()), std::vector<std::string>{"a.m4a"});

  // A throwing writer gets its own exception back unchanged. The target keeps "new", and the
  // half-written temporary file is removed.
  EXPECT_THROW(replaceFileAtomically(target,
                                     [](const fs::path& temporary) {
                                       testsupport::writeBytes(temporary, "half");
                                       throw std::runtime_error("writer failed");
                                     }),
               std::runtime_error);
  EXPECT_EQ(testsupport::fileBytes(target), "new");
  EXPECT_EQ(temporaryEntriesOf(folder.path()), std::vector<std::string>{"a.m4a"});

  // A target in a missing folder fails with FileError.
  EXPECT_THROW(replaceFileAtomically(folder / "missing" / "a.m4a", [](const fs::path&) {}), FileError);
}

TEST(FileIOTemporariesTest, SweepRemovesOnlyOurTemporaryFilesOlderThanTheAge) {
  testsupport::TemporaryFolder folder;
  testsupport::TemporaryFolder elsewhere;
  testsupport::writeBytes(elsewhere / "target", "somebody's file");
  struct Case {
    const char* name;
    std::string content;  // empty: a folder or a link, see below
    int ageSeconds;
    bool removed;
  };
  // With an age of 60 seconds, the files of our form aged 120 and 3600 seconds go, and the
  // 10-second one, perhaps still being written, stays. Names of any other form stay however old
  // they are.
  const Case cases[] = {
      {".0123456789abcdef.tmp", "left by a killed write", 120, true},
      {".fedcba9876543210.tmp", "left by a killed copy, a large one", 3600, true},
      {".00000000000000aa.tmp", "being written right now", 10, false},
      {".0123456789ABCDEF.tmp", "not our form", 3600, false},
      {"upload.tmp", "a user's temporary file", 3600, false},
      {"C0FFEE00-0000-4000-8000-000000000001.json", "{}", 3600, false},
      {"2025-03-05 1407 会議.md", "# 会議", 3600, false},
      {"C0FFEE00-0000-4000-8000-000000000001.m4a", "audio", 3600, false},
  };
  std::uintmax_t removedBytes = 0;
  for (const Case& c : cases) {
    testsupport::writeBytes(folder / c.name, c.content);
    testsupport::makeOlder(folder / c.name, c.ageSeconds);
    // The expected byte total adds up the content sizes of the removed cases only: 22 + 34 bytes
    // here.
    if (c.removed) removedBytes += c.content.size();
  }
  // A folder and a link named like ours are not files of ours.
  fs::create_directory(folder / ".1111111111111111.tmp");
  testsupport::makeOlder(folder / ".1111111111111111.tmp", 3600);
  // The link points at a file in another folder, and the sweep must neither remove the link nor
  // touch its target.
  fs::create_symlink(elsewhere / "target", folder / ".2222222222222222.tmp");
  testsupport::makeOlder(folder / ".2222222222222222.tmp", 3600);

  const RemovedFiles removed = removeStaleTemporaryFiles(folder.path(), std::chrono::seconds(60));
  // Only the two old regular files of our form count. The folder and the link named like ours do
  // not.
  EXPECT_EQ(removed.count, 2u);
  EXPECT_EQ(removed.bytes, removedBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!fs::exists(folder / c.name), c.removed);
  }
  EXPECT_TRUE(fs::is_directory(folder / ".1111111111111111.tmp"));
  EXPECT_TRUE(fs::is_symlink(folder / ".2222222222222222.tmp"));
  EXPECT_EQ(testsupport::fileBytes(elsewhere / "target"), "somebody's file");

  // A missing folder yields an empty result instead of an error.
  const RemovedFiles none = removeStaleTemporaryFiles(folder / "missing", std::chrono::seconds(60));
  EXPECT_EQ(none.count, 0u);
}

}  // namespace
}  // namespace platform
