// Copying a file through a temporary file beside the target, with real files, pipes and sparse
// files in a temporary folder.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/LogDetail.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sorting gives a fixed order, so a temporary file left beside the target shows up as an extra
// element.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FileIOCopyTest : public ::testing::Test {
 protected:
  fs::path from() const { return folder_ / "source"; }
  // The target sits in its own subfolder, so that folder holds only the target and whatever the
  // copy leaves behind.
  fs::path target() const { return folder_ / "copies" / "target.m4a"; }
  void SetUp() override { fs::create_directories(target().parent_path()); }

  testsupport::TemporaryFolder folder_;
};

TEST_F(FileIOCopyTest, CopiesEveryByteAndReplacesTheTarget) {
  std::string binary;
  // Multiplying by 7, which is coprime to 256, cycles through every byte value, e.g. i = 37 gives
  // 259 % 256 = 3.
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) binary.push_back(static_cast<char>(i * 7 % 256));
  const struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty", ""}, {"small", "abc\0def"}, {"larger than one block", binary}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeBytes(from(), c.bytes);
    // Every case starts with an existing target, so replacement is tested rather than creation.
    testsupport::writeBytes(target(), "old content");
    copyFileAtomically(from(), target());
    EXPECT_EQ(testsupport::fileBytes(target()), c.bytes);
    EXPECT_EQ(testsupport::fileBytes(from()), c.bytes);
    // A single entry means the temporary file was renamed onto the target and nothing else was
    // left.
    EXPECT_THAT(entries(target().parent_path()), ElementsAre("target.m4a"));
  }
}

TEST_F(FileIOCopyTest, SparseSourceKeepsItsLengthAndData) {
  // A few hundred megabytes of which only the ends hold data: streamed, never held in memory.
  constexpr off_t kLength = 300LL * 1024 * 1024;
  {
    std::ofstream out(from(), std::ios::binary);
    out << "head";
    out.seekp(kLength / 2);
    out << "middle";
    out.seekp(kLength - 4);
    out << "tail";
  }
  ASSERT_EQ(fs::file_size(from()), static_cast<std::uintmax_t>(kLength));
  copyFileAtomically(from(), target());
  ASSERT_EQ(fs::file_size(target()), static_cast<std::uintmax_t>(kLength));
  std::ifstream a(from(), std::ios::binary);
  std::ifstream b(target(), std::ios::binary);
  std::vector<char> left(1 << 20);
  std::vector<char> right(1 << 20);
  // The files are compared 1 MiB at a time, so neither one is read whole into memory.
  for (off_t at = 0; at < kLength; at += static_cast<off_t>(left.size())) {
    a.read(left.data(), static_cast<std::streamsize>(left.size()));
    b.read(right.data(), static_cast<std::streamsize>(right.size()));
    ASSERT_EQ(a.gcount(), b.gcount());
    ASSERT_TRUE(std::equal(left.begin(), left.begin() + a.gcount(), right.begin())) << "at " << at;
  }
}

TEST_F(FileIOCopyTest, FileThatKeepsGrowingIsCopiedAsAPrefixOfItself) {
  // A recorder still appending: each copy holds what the file held at some moment, never zeros
  // where the file grew past the copy's last look for data.
  constexpr std::size_t kGrowth = 1 << 20;
  // The 5 bytes of "start" are the smallest copy any round may produce.
  testsupport::writeBytes(from(), "start");
  std::atomic<bool> stop = false;
  std::thread grower([&] {
    const int fd = ::open(from().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    for (std::size_t written = 0; !stop && written < kGrowth; written += 16) {
      (void)!::write(fd, "gggggggggggggggg", 16);
      // The grower yields once every 256 writes, which lets copies start while it is still
      // appending.
      if (written % 4096 == 0) std::this_thread::yield();
    }
    ::close(fd);
  });
  for (int i = 0; i < 200; ++i) {
    copyFileAtomically(from(), target());
    const std::string copy = testsupport::fileBytes(target());
    // The source is read after the copy, and the file only grows, so a faithful copy must be a
    // prefix of this later reading.
    const std::string now = testsupport::fileBytes(from());
    ASSERT_GE(copy.size(), 5u);
    ASSERT_LE(copy.size(), now.size());
    // The grower writes only 'g' and "start" holds no zero byte, so a zero in the copy can only
    // come from the copy itself.
    ASSERT_EQ(copy.find('\0'), std::string::npos) << "a copy of " << copy.size() << " bytes";
    ASSERT_EQ(copy, now.substr(0, copy.size()));
  }
  stop = true;
  grower.join();
}

TEST_F(FileIOCopyTest, PipeIsCopiedUpToItsEnd) {
  ASSERT_EQ(::mkfifo(from().c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer runs on its own
  // thread while the copy reads until the writer closes.
  std::thread writer([&] { testsupport::writeBytes(from(), std::string(200000, 'p')); });
  copyFileAtomically(from(), target());
  writer.join();
  EXPECT_EQ(testsupport::fileBytes(target()), std::string(200000, 'p'));
}

TEST_F(FileIOCopyTest, CopyOntoItselfThroughALinkLeavesItWhole) {
  testsupport::writeBytes(target(), "recording");
  // The source is a link to the target, so the copy must notice it is the same file. The direct
  // self-copy below must do the same, keeping the bytes intact.
  fs::create_symlink(target(), from());
  copyFileAtomically(from(), target());
  EXPECT_EQ(testsupport::fileBytes(target()), "recording");
  copyFileAtomically(target(), target());
  EXPECT_EQ(testsupport::fileBytes(target()), "recording");
}

TEST_F(FileIOCopyTest, FailureKeepsTheOldTargetAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> undo;
    fs::path named;  // the path the error names
    int code;
  };
  // The original file size limit is saved so that each case's undo can restore it.
  rlimit unlimited{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  const Case cases[] = {
      {"missing source", [&] { fs::remove(from()); }, [] {}, from(), ENOENT},
      {"source is a folder", [&] { fs::remove(from()); fs::create_directory(from()); }, [&] { fs::remove(from()); },
       from(), EISDIR},
      {"full disk", [&] {
         testsupport::writeBytes(from(), std::string(256 * 1024, 'x'));
         // With SIGXFSZ ignored, writing past the size limit fails with EFBIG instead of killing
         // the test process.
         std::signal(SIGXFSZ, SIG_IGN);
         // A 64 KiB limit is below the 256 KiB source, so the write into the temporary fails
         // partway through.
         const rlimit full{64 * 1024, unlimited.rlim_max};
         ::setrlimit(RLIMIT_FSIZE, &full);
       }, [&] { ::setrlimit(RLIMIT_FSIZE, &unlimited); }, target().parent_path(), EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeBytes(from(), "new");
    testsupport::writeBytes(target(), "old content");
    c.prepare();
    try {
      copyFileAtomically(from(), target());
      // undo runs before ADD_FAILURE, so the limit is lifted even when no error came.
      c.undo();
      ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
      // undo runs before the checks below, which read and write files under the normal limit
      // again.
      c.undo();
      EXPECT_EQ(error.code(), c.code);
      // The description is for the user; the log's description names the path.
      EXPECT_THAT(logDescription(error), HasSubstr(c.named.string()));
    }
    EXPECT_EQ(testsupport::fileBytes(target()), "old content");
    // After a failure the partly written temporary file must be gone and the old target untouched.
    EXPECT_THAT(entries(target().parent_path()), ElementsAre("target.m4a"));
  }
}

TEST_F(FileIOCopyTest, MissingTargetFolderIsAnError) {
  testsupport::writeBytes(from(), "x");
  EXPECT_THROW(copyFileAtomically(from(), folder_ / "nowhere" / "t.m4a"), FileError);
  // The copy reports the missing folder and does not create it.
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));
}

}  // namespace
}  // namespace platform
