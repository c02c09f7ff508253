// The staging folder of a download: where it is, what a downloaded set in place lends it, which
// kept files a download may reuse, whether its set could ever take the set's place, and how it
// goes when the download fails, lands or will never be resumed.

#include "speech/Shared/Download/ModelCache.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/sys/Error.h"
#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadError.h"

namespace tesselaudio::ModelCache {
namespace {

namespace fs = std::filesystem;
using detail::isFolder;
using detail::isPresent;
using detail::logger;

// Beside the staged set, inside its staging folder.
fs::path unopenableMark(const fs::path& staged) { return detail::stagingRootOf(staged) / ".unopenable"; }

constexpr const char* kListingHeader = "tesselaudio-listing 1";

// What the listing said of each file of a set when it was fetched: path → "<size>\t<content id>".
using ListingNote = std::map<std::string, std::string>;

std::string entryOf(const RemoteFile& file) {
  std::string id;
  if (file.contentID) {
    id = file.contentID->kind == RemoteFile::ContentID::Kind::lfsSHA256 ? "sha256:" : "blob:";
    for (const char c : file.contentID->text) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return fmt::format("{}\t{}", file.size, id);
}

// The set's note, or nothing when it has none that reads as one (every kept file is then checked).
ListingNote readListingNote(const fs::path& set) {
  const fs::path path = set / kListingNoteName;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  std::string text;
  try {
    text = platform::readFile(path);
  } catch (const platform::Error&) {
    return {};
  }
  ListingNote note;
  std::string_view rest(text);
  bool header = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (header) {
      if (line != kListingHeader) return {};
      header = false;
      continue;
    }
    const auto sizeEnd = line.find('\t');
    const auto idEnd = sizeEnd == std::string_view::npos ? sizeEnd : line.find('\t', sizeEnd + 1);
    if (idEnd == std::string_view::npos || idEnd + 1 >= line.size()) return {};
    note[std::string(line.substr(idEnd + 1))] = std::string(line.substr(0, idEnd));
  }
  return note;
}

void writeListingNote(const fs::path& set, const ListingNote& note) {
  std::string text = std::string(kListingHeader) + "\n";
  for (const auto& [path, entry] : note) text += entry + "\t" + path + "\n";
  try {
    detail::createDirectories(set);
    platform::writeFileAtomically(set / kListingNoteName, text);
  } catch (const platform::Error& error) {
    logger().warning("Could not note at " + set.string() + " what the hub listed: " + error.description());
  }
}

// A kept file no note covers: the listed content id decides (the file is read whole), else the size.
bool matchesWithoutNote(const RemoteFile& file, const fs::path& at) {
  struct stat info {};
  if (::lstat(at.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (file.size >= 0 && info.st_size != file.size) return false;
  if (!file.contentID) return true;
  try {
    return hasMatchingContent(file, at);
  } catch (const platform::Error&) {
    return false;
  }
}

// The mount of the folder `path` leads to, links followed (its device where the kernel names no
// mount), or none when it cannot be looked at. A models folder linked to a bigger disk stands there.
std::optional<uint64_t> mountOf(const fs::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0) return std::nullopt;
  if ((info.stx_mask & STATX_MNT_ID) != 0) return info.stx_mnt_id;
  return (static_cast<uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
}

[[noreturn]] void cannotReplace(const fs::path& folder, const fs::path& stagingRoot, int error) {
  logger().error(fmt::format("The model set at {} cannot be replaced here: it is {}; nothing is fetched, put the set "
                             "there by hand",
                             folder.string(),
                             error == EBUSY ? "a mount point" : "on another file system than " + stagingRoot.string()));
  throw platform::FileError::fromErrno("rename", folder, error);
}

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

std::vector<fs::path> stagingRootsOf(const fs::path& staged) {
  const fs::path root = stagingRootOf(staged);
  const std::string plain = root.filename().string();
  if (!plain.ends_with(".incoming")) return isFolder(root) ? std::vector<fs::path>{root} : std::vector<fs::path>{};
  const std::string stem = plain.substr(0, plain.size() - std::string_view(".incoming").size()) + ".held-";
  std::vector<fs::path> roots;
  std::error_code code;
  for (fs::directory_iterator it(root.parent_path(), code); !code && it != fs::directory_iterator();
       it.increment(code)) {
    const std::string name = it->path().filename().string();
    const bool holders = name.size() > stem.size() + std::string_view(".incoming").size() && name.starts_with(stem) &&
                         name.ends_with(".incoming") &&
                         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()),
                                     name.end() - static_cast<std::ptrdiff_t>(std::string_view(".incoming").size()),
                                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    struct stat info {};
    if ((name == plain || holders) && ::lstat(it->path().c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      roots.push_back(it->path());
    }
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

}  // namespace detail

namespace {

// The staging folder of `roots` to resume: one whose set carries its record, else the one changed last.
fs::path adoptable(const std::vector<fs::path>& roots, const fs::path& relative) {
  const auto changed = [&relative](const fs::path& root) {
    struct stat info {};
    if (::lstat((root / relative).c_str(), &info) != 0 && ::lstat(root.c_str(), &info) != 0) return std::int64_t{0};
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  };
  const auto ready = std::find_if(roots.begin(), roots.end(),
                                  [&relative](const fs::path& root) { return hasDownloadRecord(root / relative); });
  if (ready != roots.end()) return *ready;
  return *std::max_element(roots.begin(), roots.end(),
                           [&changed](const fs::path& a, const fs::path& b) { return changed(a) < changed(b); });
}

}  // namespace

fs::path claimStaging(const fs::path& staged, const SetLock& lock) {
  const fs::path root = detail::stagingRootOf(staged);
  const fs::path relative = folderPath(staged).lexically_relative(root);
  const std::string plain = root.filename().string();
  const fs::path own =
      lock.tag().empty() || !plain.ends_with(".incoming")
          ? root
          : root.parent_path() / (plain.substr(0, plain.size() - std::string_view(".incoming").size()) + ".held-" +
                                  lock.tag() + ".incoming");
  const std::vector<fs::path> roots = detail::stagingRootsOf(staged);
  if (roots.empty() || (roots.size() == 1 && roots.front() == own)) return own / relative;
  const fs::path adopted = adoptable(roots, relative);
  for (const fs::path& other : roots) {
    if (other == adopted) continue;
    logger().info("Removing the download staged at " + other.string() + ": another one is resumed");
    std::error_code ignored;
    fs::remove_all(other, ignored);
  }
  if (adopted != own && ::rename(adopted.c_str(), own.c_str()) != 0) {
    logger().warning(fmt::format("Could not take over the download staged at {} ({}); it goes and the download "
                                 "starts afresh",
                                 adopted.string(), std::generic_category().message(errno)));
    std::error_code ignored;
    fs::remove_all(adopted, ignored);
    return own / relative;
  }
  // Which holder wrote what in which is not known.
  if (roots.size() > 1) distrustStaging(own / relative);
  return own / relative;
}

fs::path foundStaging(const fs::path& staged) {
  const std::vector<fs::path> roots = detail::stagingRootsOf(staged);
  if (roots.empty()) return staged;
  const fs::path relative = folderPath(staged).lexically_relative(detail::stagingRootOf(staged));
  return adoptable(roots, relative) / relative;
}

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
  left.insert(kListingNoteName);
  std::error_code code;
  if (!isFolder(at)) return;
  ListingNote note = readListingNote(staged);
  bool linked = false;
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
      if (ignored) continue;
      linked = true;
      // A lent file is checked against the listing by its bytes: the set's note says what it was
      // fetched as, not what it holds now (a damaged file, say).
      note.erase(relative.generic_string());
    }
  }
  if (linked) writeListingNote(staged, note);
}

void keepStagedMatching(const fs::path& staged, const std::vector<RemoteFile>& listing) {
  ListingNote note = readListingNote(staged);
  std::size_t dropped = 0;
  for (const RemoteFile& file : listing) {
    const std::string entry = entryOf(file);
    const fs::path path = staged / file.path;
    const fs::path partial = path.string() + ".partial";
    const fs::path validator = path.string() + ".partial.etag";
    const bool resuming = isPresent(partial) || isPresent(validator);
    if (isPresent(path) || resuming) {
      // A partial download without a note may be of another export: it starts again.
      const auto noted = note.find(file.path);
      const bool same = noted != note.end() ? noted->second == entry : !resuming && matchesWithoutNote(file, path);
      if (!same) {
        detail::removeQuietly(path);
        detail::removeQuietly(partial);
        detail::removeQuietly(validator);
        ++dropped;
      }
    }
    note[file.path] = entry;
  }
  if (dropped > 0) {
    logger().info(fmt::format("{} file(s) kept in {} are not the ones the hub lists now; they are fetched again",
                              dropped, staged.string()));
  }
  writeListingNote(staged, note);
}

void verifyStaged(const fs::path& staged, const std::vector<RemoteFile>& listing) {
  for (const RemoteFile& file : listing) {
    const fs::path path = staged / file.path;
    if (matchesWithoutNote(file, path)) continue;
    detail::removeQuietly(path);
    throw DownloadError::notAsListed(file.path, "changed in " + staged.string() + " after it was fetched");
  }
}

void checkReplaceable(const fs::path& staged, const fs::path& at) {
  const fs::path folder = folderPath(at);
  const fs::path stagingRoot = detail::stagingRootOf(staged);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    const auto own = mountOf(folder);
    if (own && own != mountOf(folder.parent_path())) cannotReplace(folder, stagingRoot, EBUSY);
  }
  // What the mounts do not show (a bind mount, a file system that moves no folders) a trial shows.
  const bool rootWasThere = isPresent(stagingRoot);
  const fs::path trial = stagingRoot / ".replaceable";
  const fs::path landed = detail::besideFolder(folder, ".replaceable");
  int refusal = 0;
  try {
    detail::createDirectories(folder.parent_path());
    detail::createDirectories(trial);
    // An empty folder left by a trial cut short may be renamed over; anything else makes the trial
    // fail with a reason that is not its business.
    ::rmdir(landed.c_str());
    if (::renameat(AT_FDCWD, trial.c_str(), AT_FDCWD, landed.c_str()) != 0 && (errno == EXDEV || errno == EBUSY)) {
      refusal = errno;
    }
  } catch (const platform::FileError&) {
    // No folder for the trial: the download meets the same and says so.
  }
  ::rmdir(landed.c_str());
  ::rmdir(trial.c_str());
  if (!rootWasThere) ::rmdir(stagingRoot.c_str());
  if (refusal != 0) cannotReplace(folder, stagingRoot, refusal);
}

bool isUnreplaceable(const platform::FileError& error) {
  return error.domain() == platform::FileError::kPosixDomain && (error.code() == EBUSY || error.code() == EXDEV) &&
         error.filePath().has_value();
}

void releaseStaging(const fs::path& staged, const fs::path& at) {
  std::error_code code;
  std::vector<fs::path> linked;
  std::vector<fs::path> folders;
  std::size_t kept = 0;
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
      } else if (relative != kListingNoteName) {
        ++kept;
      }
    }
  }
  for (const fs::path& path : linked) ::unlink(path.c_str());
  // A note of what was listed is nothing to resume once it is all the staged set holds.
  if (kept == 0) ::unlink((staged / kListingNoteName).c_str());
  // Deepest first, so that a folder emptied by its children goes too; rmdir(2) keeps any that are not empty.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
  for (const fs::path& folder : folders) ::rmdir(folder.c_str());
  const fs::path above = detail::stagingRootOf(staged).parent_path();
  for (fs::path folder = folderPath(staged); folder != above && folder.has_relative_path(); folder = folder.parent_path()) {
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) break;
  }
}

void distrustStaging(const fs::path& staged) {
  if (!isFolder(staged)) return;
  std::vector<fs::path> partials;
  std::error_code code;
  for (fs::recursive_directory_iterator it(staged, fs::directory_options::none, code);
       !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".partial") || name.ends_with(".partial.etag")) partials.push_back(it->path());
  }
  for (const fs::path& partial : partials) detail::removeQuietly(partial);
  detail::removeQuietly(staged / kListingNoteName);
  logger().info("The download staged at " + staged.string() + " was left by a load whose lock was taken over; "
                "its partial files go and its files are checked by their bytes");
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
