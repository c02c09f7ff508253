/*
 * Keeps one repository's model folder on disk consistent with a revision. A revision marker file
 * decides whether an existing folder is kept or wiped before download. Required items are checked
 * for completeness: a compiled bundle must hold the model file and no ".partial" item anywhere
 * below it. Corrupt entries are removed together with their .partial and .partial.etag resume
 * files. A folder without a marker, asked for a revision other than main, is adopted instead of
 * wiped: listed files whose size and hash match are kept, everything else is removed, and then the
 * marker is written. Content is hashed in 1 MiB reads as a git blob SHA-1 or as SHA-256.
 */
#include "speech/Shared/Download/ModelCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Whitespace.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadError.h"

namespace tesselaudio::ModelCache {
namespace {

namespace fs = std::filesystem;
using platform::FileError;

// The 1 MiB read buffer used by hashFile.
constexpr size_t kHashChunkBytes = 1 << 20;
// The main revision gets no marker file, so a folder without a marker counts as main.
constexpr const char* kMainRevision = "main";

using detail::createDirectories;
using detail::isFolder;
using detail::isPresent;
using detail::isStrictlyBelow;
using detail::logger;

// The error of `operation` on `path` from a std::filesystem error code.
FileError fileError(const std::string& operation, const fs::path& path, const std::error_code& code) {
  // Only the code's value is kept, and it is passed on as an errno.
  return FileError::fromErrno(operation, path, code.value());
}

// Follows links, so a dangling link counts as absent, and so does any error, such as denied
// permission.
bool itemExists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// lstat(2) of `path`: 0, or the errno.
int lstatOf(const fs::path& path, struct stat& info) { return ::lstat(path.c_str(), &info) == 0 ? 0 : errno; }

// `path` with "<subPath>/" taken off its front when it starts with it.
std::string localPath(const std::string& path, const std::optional<std::string>& subPath) {
  // For example subPath "models" turns "models/a/b.bin" into "a/b.bin"; a path without the
  // "models/" prefix comes back unchanged.
  if (!subPath) return path;
  const std::string prefix = *subPath + "/";
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

// Purely lexical; no link is resolved.
bool isAtOrBelow(const fs::path& path, const fs::path& root) {
  return path.lexically_normal() == root.lexically_normal() || isStrictlyBelow(path, root);
}

// Any FileError, whether the marker is missing or unreadable, counts as no marker.
std::optional<std::string> readMarker(const fs::path& at) {
  try {
    return platform::readFile(at / kRevisionMarkerName);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

// Removes whatever is at `path` (a link as itself). Throws FileError, ENOENT included.
void removeItem(const fs::path& path) {
  // lstat comes first so that a missing item throws ENOENT, which remove_all would not report, and
  // so that a dangling link is still seen and removed as itself.
  struct stat info {};
  if (int error = lstatOf(path, info); error != 0) throw FileError::fromErrno("remove", path, error);
  std::error_code code;
  fs::remove_all(path, code);
  if (code) throw fileError("remove", path, code);
}

// A file open for reading, closed on destruction (a close error after reading changes nothing).
struct ReadDescriptor {
  // O_CLOEXEC keeps the descriptor out of child processes.
  explicit ReadDescriptor(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0) throw FileError::fromErrno("open", path, errno);
  }
  ~ReadDescriptor() { ::close(fd); }
  ReadDescriptor(const ReadDescriptor&) = delete;
  ReadDescriptor& operator=(const ReadDescriptor&) = delete;

  const int fd;
};

// Characters pass through unsigned char, because std::tolower on a negative char is undefined.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Needs the exact length and lower-case digits only: 40 for SHA-1 and 64 for SHA-256 in
// hasMatchingContent.
bool isLowerHex(const std::string& text, size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isPartialName(std::string_view name) {
  // The extension rule of a path: a name that is only ".partial" has none.
  return name.size() > std::string_view(".partial").size() && name.ends_with(".partial");
}

// clean: the whole tree was read and no partial item was found. partial: a ".partial" name was
// found. stopped: the walk could not finish.
enum class Walk { clean, partial, stopped };

// Walks `folder` without following links, as a directory iterator does, with fewer calls per
// folder: this runs for every bundle on every load. A sub-folder it may not read is skipped; any
// other failure stops the walk.
Walk walkForPartialItems(const std::string& folder, bool top) {
  DIR* directory = ::opendir(folder.c_str());
  // An unreadable sub-folder counts as clean, but a top folder that will not open, or any other
  // error, stops the walk.
  if (directory == nullptr) return !top && errno == EACCES ? Walk::clean : Walk::stopped;
  Walk result = Walk::clean;
  while (result == Walk::clean) {
    // readdir returns null both at the end and on error, and only a cleared errno tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) result = Walk::stopped;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (isPartialName(name)) {
      result = Walk::partial;
      break;
    }
    // Some file systems report DT_UNKNOWN. fstatat is then used with AT_SYMLINK_NOFOLLOW, so a
    // link to a folder is never entered and the walk cannot loop or leave the bundle.
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      isDirectory = ::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    // A sub-folder's partial or stopped result becomes this walk's result and ends the loop.
    if (isDirectory) result = walkForPartialItems(folder + "/" + entry->d_name, false);
  }
  ::closedir(directory);
  return result;
}

bool hasPartialItem(const fs::path& bundle) {
  // A walk that cannot start, or stops early, finds nothing to object to.
  return walkForPartialItems(bundle.string(), true) == Walk::partial;
}

// unsure means the quick check cannot decide, so isIncomplete runs the full check.
enum class BundleCheck { complete, incomplete, unsure };

// A folder open for listing (fd < 0 when it would not open), closed on destruction.
struct FolderDescriptor {
  // Does not throw on failure; the caller tests fd.
  explicit FolderDescriptor(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~FolderDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FolderDescriptor(const FolderDescriptor&) = delete;
  FolderDescriptor& operator=(const FolderDescriptor&) = delete;

  const int fd;
};

// A directory entry of `folder` (open as `fd`) that is a folder, without following a link.
bool isFolderEntry(int fd, const dirent64& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info {};
  return ::fstatat(fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// A directory entry of `folder` (open as `fd`) that exists, following a link.
bool isPresentEntry(int fd, const dirent64& entry) {
  // A link is followed, so a dangling link named like the model file does not count as present.
  if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) return true;
  struct stat info {};
  return ::fstatat(fd, entry.d_name, &info, 0) == 0;
}

// The usual bundle in one read of its folder: the layout check and the top level of the walk for
// partial items come from the same listing, and sub-folders are walked as before. Unsure when the
// folder does not open or read as one, lacks model.onnx or holds a partial item at its top: the
// full check then decides.
BundleCheck quickBundleCheck(const fs::path& bundle) {
  const FolderDescriptor folder(bundle);
  const int fd = folder.fd;
  if (fd < 0) return BundleCheck::unsure;
  bool marker = false;
  std::vector<std::string> folders;  // in listing order, as the walk visits them
  // getdents64 packs variable-length records into this buffer and d_reclen steps from one to the
  // next; the alignment makes the dirent64 cast valid.
  alignas(dirent64) char listing[8192];
  while (true) {
    // Read until a result of 0, which marks the end of the directory.
    const ssize_t length = ::getdents64(fd, listing, sizeof listing);
    if (length < 0) return BundleCheck::unsure;
    if (length == 0) break;
    for (ssize_t offset = 0; offset < length;) {
      const auto& entry = *reinterpret_cast<const dirent64*>(listing + offset);
      offset += entry.d_reclen;
      const std::string_view name(entry.d_name);
      if (name == "." || name == "..") continue;
      // The full check then finds this item through hasPartialItem and reports the bundle
      // incomplete.
      if (isPartialName(name)) return BundleCheck::unsure;
      if (name == kCompiledModelFile && isPresentEntry(fd, entry)) marker = true;
      if (isFolderEntry(fd, entry)) folders.emplace_back(name);
    }
  }
  // Without the model file, validateCompiledModelLayout throws in the full check, which makes the
  // bundle incomplete.
  if (!marker) return BundleCheck::unsure;
  // The first sub-folder that is not clean decides, as in the walk; one it cannot finish ends it.
  for (const std::string& name : folders) {
    const Walk walk = walkForPartialItems(bundle.string() + "/" + name, false);
    if (walk == Walk::partial) return BundleCheck::incomplete;
    // A stopped walk ends the search and counts as complete, matching hasPartialItem.
    if (walk == Walk::stopped) break;
  }
  return BundleCheck::complete;
}


// A name that is not a bundle is incomplete only when it is absent. A bundle goes through the
// quick check first. Otherwise any platform::Error from the layout check, such as a non-folder at
// that name, marks it incomplete, and the partial-item walk decides the rest.
bool isIncomplete(const fs::path& at, const std::string& name) {
  if (!detail::isBundleName(name)) return !itemExists(at / name);
  if (const BundleCheck quick = quickBundleCheck(at / name); quick != BundleCheck::unsure) {
    return quick == BundleCheck::incomplete;
  }
  try {
    validateCompiledModelLayout(at / name, name);
  } catch (const platform::Error&) {
    return true;
  }
  return hasPartialItem(at / name);
}

// The path of `item` relative to `root` after resolving its links, or none when it cannot be
// resolved (vanished, dangling or looping) or resolves to `root` or outside it.
// REQUIRES: `root` is canonical.
std::optional<std::string> resolvedRelativePath(const fs::path& root, const fs::path& item) {
  // canonical resolves every link and fails on a vanished, dangling or looping one.
  std::error_code code;
  const fs::path resolved = fs::canonical(item, code);
  if (code || !isStrictlyBelow(resolved, root)) return std::nullopt;
  return resolved.lexically_relative(root).generic_string();
}

// The first components of `localPath` up to the first that ends in ".mlmodelc", or none.
std::optional<std::string> bundleOf(const std::string& localPath) {
  // For example "a/b.mlmodelc/weights/w.bin" gives "a/b.mlmodelc" and "x.bin" gives none. The last
  // component runs to the end of the text, and start then passes the size, which ends the loop.
  size_t start = 0;
  while (start <= localPath.size()) {
    const size_t slash = std::min(localPath.find('/', start), localPath.size());
    if (std::string_view(localPath).substr(start, slash - start).ends_with(".mlmodelc")) return localPath.substr(0, slash);
    start = slash + 1;
  }
  return std::nullopt;
}

// The listed paths made local, lexically normal, and checked to stay below `at`.
std::vector<std::string> checkedLocalPaths(const fs::path& at, const std::vector<RemoteFile>& files,
                                           const std::optional<std::string>& subPath) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const RemoteFile& file : files) {
    const std::string local = localPath(file.path, subPath);
    // An embedded NUL would cut the path short at the system call, and the lexical check rejects
    // ".." escapes and absolute listed paths. One bad path refuses the whole listing.
    if (local.find('\0') != std::string::npos || !isStrictlyBelow(at / local, at)) {
      logger().error("Listed path leaves the repository folder: " + file.path);
      throw DownloadError::invalidResponse();
    }
    // Normalised so that listed paths compare equal to the relative paths that legacyCacheContents
    // produces.
    paths.push_back(fs::path(local).lexically_normal().generic_string());
  }
  return paths;
}

// Removes `path` as adoption does: a missing item is fine, and nothing is removed through a folder
// that resolves outside `root` (the repository folder itself apart). Throws FileError.
void removeForAdoption(const fs::path& path, const fs::path& at, const fs::path& root) {
  // The repository folder itself is exempt, since its parent naturally lies outside root; it is
  // named when the folder is itself a stale bundle.
  if (path.lexically_normal() != at.lexically_normal()) {
    std::error_code code;
    // weakly_canonical resolves links in the parent, so a folder link that points elsewhere is
    // caught.
    const fs::path folder = fs::weakly_canonical(path.parent_path(), code);
    if (!code && !isAtOrBelow(folder, root)) {
      logger().warning("Not removing " + path.string() + ": its folder lies outside " + root.string());
      return;
    }
  }
  try {
    removeItem(path);
  } catch (const FileError& error) {
    // A missing item is accepted, so resume files that were never made can be named freely.
    if (!isMissingFile(error)) throw;
  }
}

}  // namespace

namespace detail {

const AppLogger& logger() {
  // Created once, on the first call.
  static const AppLogger instance("DownloadUtils");
  return instance;
}

bool isPresent(const fs::path& path) {
  struct stat info {};
  // lstat, so a dangling link counts as present.
  return lstatOf(path, info) == 0;
}

bool isFolder(const fs::path& path) {
  std::error_code ignored;
  // Follows links; an error counts as not a folder.
  return fs::is_directory(path, ignored);
}

// Compares normalised components, so it is purely lexical. For example path "/c/m/a.bin" against
// root "/c/m/" is true, while "/c/m/" against "/c/m" is false, because only an empty component
// remains.
bool isStrictlyBelow(const fs::path& path, const fs::path& root) {
  const fs::path normalPath = path.lexically_normal();
  const fs::path normalRoot = root.lexically_normal();
  auto p = normalPath.begin();
  for (auto r = normalRoot.begin(); r != normalRoot.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == normalRoot.end()) break;  // a trailing separator
    if (p == normalPath.end() || *p != *r) return false;
  }
  for (; p != normalPath.end(); ++p) {
    // An empty trailing component does not count, so "root/" is not below root.
    if (!p->empty()) return true;
  }
  return false;
}

void createDirectories(const fs::path& at) {
  std::error_code code;
  fs::create_directories(at, code);
  if (code) throw fileError("create directory", at, code);
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// For example "/cache/repo" with suffix ".x" gives the hidden sibling "/cache/.repo.x".
fs::path besideFolder(const fs::path& folder, const char* suffix) {
  return folder.parent_path() / ("." + folder.filename().string() + suffix);
}

bool isBundleName(std::string_view name) { return name.ends_with(".mlmodelc") || name.ends_with(".mlpackage"); }

// Each byte becomes two lower-case digits, high nibble first: 0x3A gives "3a".
std::string hex(const std::vector<uint8_t>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xf]);
  }
  return text;
}

}  // namespace detail

// Drops a trailing separator: "/cache/repo/" becomes "/cache/repo". "/" has no relative path and
// stays as it is.
fs::path folderPath(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The folder is kept when it has no marker and the revision is main, or when the marker's trimmed
// UTF-8 text equals the revision. Otherwise it is wiped and recreated. For example a folder marked
// "v2" and asked for main is wiped and left without a marker. adoptLegacyCache writes the marker,
// and once it has, this keeps the folder.
void prepareForDownload(const fs::path& at, const std::string& revision) {
  const auto marker = readMarker(at);
  if (!marker && revision == kMainRevision) {
    createDirectories(at);
    return;
  }
  if (marker && platform::text::isValidUtf8(*marker) && platform::text::trimWhitespaceAndNewlines(*marker) == revision) {
    createDirectories(at);
    return;
  }
  if (isPresent(at)) removeItem(at);
  createDirectories(at);
  // The trailing newline is removed again by the trim in the comparison above.
  if (revision != kMainRevision) platform::writeFileAtomically(at / kRevisionMarkerName, revision + "\n");
}

// Names come out in the set's sorted order.
std::vector<std::string> incompleteFiles(const fs::path& at, const std::set<std::string>& requiredFiles) {
  std::vector<std::string> incomplete;
  for (const std::string& name : requiredFiles) {
    if (isIncomplete(at, name)) incomplete.push_back(name);
  }
  return incomplete;
}

bool isCacheComplete(const fs::path& at, const std::set<std::string>& requiredFiles) {
  return incompleteFiles(at, requiredFiles).empty();
}

// Only existence is checked, following links.
std::vector<std::string> missingModels(const fs::path& at, const std::set<std::string>& models) {
  std::vector<std::string> missing;
  for (const std::string& name : models) {
    if (!itemExists(at / name)) missing.push_back(name);
  }
  return missing;
}

void verifyModelsPresent(const fs::path& at, const std::set<std::string>& models) {
  const auto missing = missingModels(at, models);
  // Only the first missing name, in sorted order, is reported.
  if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void validateCompiledModelLayout(const fs::path& at, const std::string& name) {
  // One stat(2) answers both questions.
  struct stat info {};
  // stat follows links, so a link to a bundle folder passes.
  if (::stat(at.c_str(), &info) != 0) {
    throw FileError::cocoa(FileError::fileNoSuchFile, at, "Model file not found: " + name);
  }
  if (!S_ISDIR(info.st_mode)) {
    throw FileError::cocoa(FileError::fileReadCorruptFile, at, "Model path is not a directory: " + name);
  }
  // Here the network is the compiled model; a Core ML marker file alone runs nothing.
  const fs::path network = at / kCompiledModelFile;
  if (!itemExists(network)) {
    throw FileError::cocoa(FileError::fileReadCorruptFile, network,
                           std::string("Missing ") + kCompiledModelFile + " in model: " + name);
  }
}


// Each name's item and its two resume files are removed. Missing ones are skipped quietly, and
// other failures are logged rather than thrown, so one failure does not stop the rest.
void purgeCorruptedFiles(const std::vector<std::string>& names, const fs::path& at) {
  for (const std::string& name : names) {
    for (const fs::path& path : {at / name, at / (name + ".partial"), at / (name + ".partial.etag")}) {
      try {
        removeItem(path);
        logger().info("Deleted corrupted cache entry at " + path.string());
      } catch (const FileError& error) {
        if (!isMissingFile(error)) logger().warning(fmt::format("Failed to delete {}: {}", path.string(), error.description()));
      }
    }
  }
}

// A missing folder logs nothing; any other failure is logged, not thrown.
void purgeCorruptedCache(const fs::path& at) {
  try {
    removeItem(at);
    logger().info("Successfully deleted corrupted cache at " + at.string());
  } catch (const FileError& error) {
    if (isMissingFile(error)) return;
    logger().warning("Failed to delete cache: " + error.description());
    logger().info("Will attempt to overwrite during re-download");
  }
}

// Walks the path one component at a time from "/". At the first missing component,
// create_directories makes the rest. A non-folder item blocking the way inside `within` is
// replaced by a folder. For example, within "/c/repo" and at "/c/repo/a/b", with a file at
// "/c/repo/a", that file is removed, "/c/repo/a" is made, and "b" is then created.
void createDirectoryRobustly(const fs::path& at, const fs::path& within) {
  if (isFolder(at)) return;
  fs::path current = "/";
  for (const fs::path& component : at.lexically_normal().relative_path()) {
    if (component.empty()) continue;
    current /= component;
    struct stat info {};
    if (int error = lstatOf(current, info); error != 0) {
      // Errors other than ENOENT, such as EACCES, are thrown.
      if (error != ENOENT) throw FileError::fromErrno("inspect", current, error);
      createDirectories(at);
      return;
    }
    // isFolder follows links, so a link to a folder is passed through.
    if (isFolder(current)) continue;
    // Only items inside the folder we were given are ours to replace.
    if (!isStrictlyBelow(current, within)) {
      // create_directories then fails on the blocking item, and its error is thrown.
      createDirectories(at);
      return;
    }
    logger().warning("Removing file blocking directory creation: " + current.string());
    removeItem(current);
    if (::mkdir(current.c_str(), 0777) != 0) throw FileError::fromErrno("create directory", current, errno);
  }
}

std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& at,
                                         const std::optional<std::string>& subPath) {
  std::vector<std::string> undersized;
  for (const RemoteFile& file : remote) {
    if (file.size <= 0) continue;
    const std::string local = localPath(file.path, subPath);
    int64_t localSize = 0;
    try {
      if (const auto attributes = attributesIfPresent(at / local)) localSize = attributes->size;
    } catch (const platform::Error&) {
      localSize = 0;
    }
    if (localSize < file.size) undersized.push_back(fmt::format("{} ({}/{} bytes)", local, localSize, file.size));
  }
  std::sort(undersized.begin(), undersized.end());
  return undersized;
}

// A std::system_error is compared with ENOENT. A platform::Error chain is followed through
// underlying(), and the seen set ends the walk on a cycle.
bool isMissingFile(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return system->code() == std::errc::no_such_file_or_directory;
  }
  std::set<const platform::Error*> seen;
  for (const auto* record = dynamic_cast<const platform::Error*>(&error); record != nullptr;
       record = record->underlying()) {
    if (!seen.insert(record).second) return false;
    if (record->domain() == FileError::kCocoaDomain &&
        (record->code() == FileError::fileNoSuchFile || record->code() == FileError::fileReadNoSuchFile)) {
      return true;
    }
    if (record->domain() == FileError::kPosixDomain && record->code() == ENOENT) return true;
  }
  return false;
}

// A null pointer, or an exception not derived from std::exception, gives false.
bool isMissingFile(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isMissingFile(e);
  } catch (...) {
    return false;
  }
}

// lstat does not follow links. A file of any other type, such as a FIFO, leaves type at its
// default.
std::optional<FileAttributes> attributesIfPresent(const fs::path& at) {
  struct stat info {};
  if (int error = lstatOf(at, info); error != 0) {
    if (error == ENOENT) return std::nullopt;
    throw FileError::fromErrno("read attributes of", at, error);
  }
  FileAttributes attributes;
  if (S_ISREG(info.st_mode)) {
    attributes.type = FileAttributes::Type::regular;
  } else if (S_ISDIR(info.st_mode)) {
    attributes.type = FileAttributes::Type::directory;
  } else if (S_ISLNK(info.st_mode)) {
    attributes.type = FileAttributes::Type::symbolicLink;
  }
  attributes.size = static_cast<int64_t>(info.st_size);
  return attributes;
}


// Gives none for main, for a folder with a marker, and for a path that is not a folder. It lists
// .mlmodelc bundles and regular files as paths relative to the canonical root after resolving
// links; a link that leads outside is skipped. If the root is itself a bundle, it is listed as "".
std::optional<LegacyContents> legacyCacheContents(const fs::path& at, const std::string& revision) {
  if (revision == kMainRevision || itemExists(at / kRevisionMarkerName) || !isFolder(at)) return std::nullopt;
  std::error_code code;
  const fs::path root = fs::canonical(at, code);
  if (code) throw fileError("resolve", at, code);

  LegacyContents contents;
  if (root.extension() == ".mlmodelc") contents.bundles.insert("");
  // Unreadable folders are skipped, and any iteration error ends the walk with what has been
  // gathered.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, code);
  if (code) return contents;
  for (; it != fs::recursive_directory_iterator(); it.increment(code)) {
    if (code) break;
    const auto relative = resolvedRelativePath(root, it->path());
    if (!relative) continue;
    if (fs::path(*relative).extension() == ".mlmodelc") {
      contents.bundles.insert(*relative);
      // A bundle's contents are judged as a unit, so the walk does not descend into it.
      it.disable_recursion_pending();
      continue;
    }
    // Resume files are not listed, so they never count as unlisted content; adoptLegacyCache names
    // them explicitly.
    if (relative->ends_with(".partial") || relative->ends_with(".partial.etag")) continue;
    const auto attributes = attributesIfPresent(root / *relative);
    if (attributes && attributes->type == FileAttributes::Type::regular) contents.files.insert(*relative);
  }
  return contents;
}

// A listed file whose content matches is kept. A mismatch inside a bundle condemns the whole
// bundle, and a mismatch outside one deletes the file. Bundles and files on disk that are not
// listed go too. Stale bundles are removed first, then deleted files with their resume files, then
// the resume files of kept files. The marker is written last, so prepareForDownload keeps the
// folder afterwards.
void adoptLegacyCache(const fs::path& at, const std::string& revision, const std::vector<RemoteFile>& files,
                      const std::optional<std::string>& subPath) {
  const auto contents = legacyCacheContents(at, revision);
  if (!contents) return;
  const std::vector<std::string> localPaths = checkedLocalPaths(at, files, subPath);
  std::error_code code;
  const fs::path root = fs::canonical(at, code);
  if (code) throw fileError("resolve", at, code);
  // When the folder itself is named *.mlmodelc, every listed file belongs to bundle "", and a
  // stale "" removes the whole folder.
  const bool folderIsBundle = at.extension() == ".mlmodelc";

  std::set<std::string> expectedBundles;
  std::set<std::string> expectedFiles;
  std::set<std::string> rejectedBundles;
  std::vector<std::pair<fs::path, std::optional<std::string>>> matching;
  std::vector<fs::path> toDelete;
  // localPaths matches files index for index.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& local = localPaths[i];
    const std::optional<std::string> bundle = folderIsBundle ? std::optional<std::string>("") : bundleOf(local);
    if (bundle) expectedBundles.insert(*bundle);
    expectedFiles.insert(local);
    const fs::path location = at / local;
    // Without a content id this is false, so such a file is never kept.
    if (hasMatchingContent(files[i], location)) {
      matching.emplace_back(location, bundle);
    } else if (bundle) {
      rejectedBundles.insert(*bundle);
    } else {
      toDelete.push_back(location);
    }
  }

  std::set<std::string> staleBundles = rejectedBundles;
  for (const std::string& bundle : contents->bundles) {
    if (!expectedBundles.contains(bundle)) staleBundles.insert(bundle);
  }
  for (const std::string& file : contents->files) {
    if (!expectedFiles.contains(file)) toDelete.push_back(at / file);
  }

  std::vector<fs::path> removals;
  // Bundle "" stands for the folder itself.
  for (const std::string& bundle : staleBundles) removals.push_back(bundle.empty() ? at : at / bundle);
  removals.insert(removals.end(), toDelete.begin(), toDelete.end());
  for (const fs::path& location : toDelete) {
    removals.push_back(location.string() + ".partial");
    removals.push_back(location.string() + ".partial.etag");
  }
  for (const auto& [location, bundle] : matching) {
    // Resume files inside a stale bundle went with the bundle.
    if (bundle && staleBundles.contains(*bundle)) continue;
    removals.push_back(location.string() + ".partial");
    removals.push_back(location.string() + ".partial.etag");
  }
  for (const fs::path& path : removals) removeForAdoption(path, at, root);

  // Recreated because removing a stale "" bundle removes the folder itself.
  createDirectories(at);
  platform::writeFileAtomically(at / kRevisionMarkerName, revision + "\n");
}

// False without a content id, for a missing or non-regular item, when a known size differs, or for
// a malformed id. Upper-case ids are accepted after lowering. A git blob is hashed as "blob
// <size>" plus a NUL, followed by the bytes; an 11-byte file's header is "blob 11\0". A file that
// vanishes during hashing gives false, and other errors are thrown.
bool hasMatchingContent(const RemoteFile& file, const fs::path& at) {
  if (!file.contentID) return false;
  const auto attributes = attributesIfPresent(at);
  if (!attributes || attributes->type != FileAttributes::Type::regular) return false;
  if (file.size >= 0 && attributes->size != file.size) return false;

  const bool isBlob = file.contentID->kind == RemoteFile::ContentID::Kind::gitBlobSHA1;
  const std::string expected = lowercased(file.contentID->text);
  if (!isLowerHex(expected, isBlob ? 40 : 64)) return false;

  std::string digest;
  try {
    if (isBlob) {
      auto state = platform::HashFunction::sha1();
      const std::string header = fmt::format("blob {}", attributes->size);
      state.update(header.data(), header.size() + 1);  // with its terminating zero byte
      digest = hashFile(at, state);
    } else {
      digest = hashFile(at, platform::HashFunction::sha256());
    }
  } catch (const std::exception& error) {
    if (isMissingFile(error)) return false;
    throw;
  }
  return digest == expected;
}

// Works on a copy of the given state, so the blob header already fed into it counts and the
// caller's state stays untouched. Reads to the end, retrying on EINTR, and returns lower-case hex.
std::string hashFile(const fs::path& at, const platform::HashFunction& using_) {
  platform::HashFunction state = using_;
  const ReadDescriptor file(at);
  std::vector<char> chunk(kHashChunkBytes);
  while (true) {
    const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError::fromErrno("read", at, errno);
    }
    if (n == 0) break;
    state.update(chunk.data(), static_cast<size_t>(n));
  }
  return detail::hex(state.finalize());
}

}  // namespace tesselaudio::ModelCache
