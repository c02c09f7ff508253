/*
 * Makes and removes per-test folders and offers small file helpers: read a whole file, write one
 * with its folders, list a tree and backdate times.
 */
#include "tests/support/TemporaryFolder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace testsupport {

TemporaryFolder::TemporaryFolder() {
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot make a temporary folder", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // Errors are ignored so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

std::string fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened gives a failed stream, so the range reads nothing.
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> folderContents(const std::filesystem::path& folder) {
  std::set<std::string> out;
  // Throws std::filesystem::filesystem_error when `folder` cannot be read; a file a/b yields both
  // "a" and "a/b".
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    out.insert(std::filesystem::relative(entry.path(), folder).string());
  }
  return out;
}

void makeOlder(const std::filesystem::path& path, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // Access and change times both become now minus `seconds`; 60 puts them a minute back.
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::filesystem::filesystem_error("cannot set the file's times", path,
                                            std::error_code(errno, std::generic_category()));
  }
}

}  // namespace testsupport
