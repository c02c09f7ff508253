// The staging folder of a download: where it is, what a downloaded set in place lends it, and how
// it goes when the download fails, lands or will never be resumed.

#include "speech/Shared/Download/ModelCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/sys/Error.h"
#include "platform/sys/FileIO.h"
#include "speech/Shared/AppLogger.h"

namespace tesselaudio::ModelCache {
namespace {

namespace fs = std::filesystem;
using detail::isFolder;
using detail::isPresent;
using detail::logger;

// Beside the staged set, inside its staging folder.
fs::path unopenableMark(const fs::path& staged) { return detail::stagingRootOf(staged) / ".unopenable"; }

}  // namespace

namespace detail {

fs::path stagingRootOf(const fs::path& staged) {
  fs::path root = folderPath(staged);
  while (root.has_parent_path() && !root.filename().string().ends_with(".incoming")) {
    if (root.parent_path() == root) break;
    root = root.parent_path();
  }
  return root.filename().string().ends_with(".incoming") ? root : folderPath(staged);
}

}  // namespace detail

fs::path stagingFolder(const fs::path& directory, const std::string& folderName) {
  std::string flat = folderName;
  std::replace(flat.begin(), flat.end(), '/', '-');
  return directory / ("." + flat + ".incoming") / folderName;
}

void seedStaging(const fs::path& at, const fs::path& staged, const std::set<std::string>& leaving) {
  if (isUsersSet(at)) return;
  std::set<std::string> left(leaving.begin(), leaving.end());
  for (const std::string& name : leaving) {
    left.insert(name + ".partial");
    left.insert(name + ".partial.etag");
  }
  left.insert(kDownloadRecordName);
  std::error_code code;
  if (!isFolder(at)) return;
  fs::recursive_directory_iterator it(at, fs::directory_options::none, code);
  if (code) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(code)) {
    if (code) return;
    const fs::path relative = it->path().lexically_relative(at);
    const std::string name = it->path().filename().string();
    if (left.contains(relative.generic_string()) || name.ends_with(".partial") || name.ends_with(".partial.etag")) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code ignored;
    const fs::file_status status = it->symlink_status(ignored);
    if (fs::is_directory(status)) {
      fs::create_directories(staged / relative, ignored);
    } else if (fs::is_regular_file(status) && !isPresent(staged / relative)) {
      fs::create_directories((staged / relative).parent_path(), ignored);
      fs::create_hard_link(it->path(), staged / relative, ignored);
    }
  }
}

void releaseStaging(const fs::path& staged, const fs::path& at) {
  std::error_code code;
  std::vector<fs::path> linked;
  std::vector<fs::path> folders;
  if (isFolder(staged)) {
    fs::recursive_directory_iterator it(staged, fs::directory_options::none, code);
    for (; !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        folders.push_back(it->path());
        continue;
      }
      struct stat original {};
      const fs::path relative = it->path().lexically_relative(staged);
      if (S_ISREG(info.st_mode) && ::lstat((at / relative).c_str(), &original) == 0 && original.st_ino == info.st_ino &&
          original.st_dev == info.st_dev) {
        linked.push_back(it->path());
      }
    }
  }
  for (const fs::path& path : linked) ::unlink(path.c_str());
  // Deepest first, so that a folder emptied by its children goes too; rmdir(2) keeps any that are not empty.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
  for (const fs::path& folder : folders) ::rmdir(folder.c_str());
  const fs::path above = detail::stagingRootOf(staged).parent_path();
  for (fs::path folder = folderPath(staged); folder != above && folder.has_relative_path(); folder = folder.parent_path()) {
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) break;
  }
}

void discardStaging(const fs::path& staged) {
  std::error_code ignored;
  fs::remove_all(detail::stagingRootOf(staged), ignored);
}

void abandonStaging(const fs::path& staged, const std::string& why) {
  if (!isPresent(detail::stagingRootOf(staged))) return;
  logger().info("Removing the download staged at " + staged.string() + ": " + why);
  discardStaging(staged);
}

void markUnopenable(const fs::path& staged) {
  try {
    platform::writeFileAtomically(unopenableMark(staged), std::to_string(::getpid()));
  } catch (const platform::Error&) {
    discardStaging(staged);
  }
}

bool isUnopenable(const fs::path& staged) { return isPresent(unopenableMark(staged)); }

bool isUnopenableOfThisProcess(const fs::path& staged) {
  try {
    return platform::readFile(unopenableMark(staged)) == std::to_string(::getpid());
  } catch (const platform::Error&) {
    return false;
  }
}

}  // namespace tesselaudio::ModelCache
