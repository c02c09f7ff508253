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

constexpr size_t kHashChunkBytes = 1 << 20;
constexpr const char* kMainRevision = "main";

const AppLogger& logger() {
  static const AppLogger instance("DownloadUtils");
  return instance;
}

// The error of `operation` on `path` from a std::filesystem error code.
FileError fileError(const std::string& operation, const fs::path& path, const std::error_code& code) {
  return FileError::fromErrno(operation, path, code.value());
}

bool itemExists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

bool isFolder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

// lstat(2) of `path`: 0, or the errno.
int lstatOf(const fs::path& path, struct stat& info) { return ::lstat(path.c_str(), &info) == 0 ? 0 : errno; }

bool isPresent(const fs::path& path) {
  struct stat info {};
  return lstatOf(path, info) == 0;
}

// `path` with "<subPath>/" taken off its front when it starts with it.
std::string localPath(const std::string& path, const std::optional<std::string>& subPath) {
  if (!subPath) return path;
  const std::string prefix = *subPath + "/";
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

// True when `path` lies strictly below `root`, comparing lexically normal forms.
bool isStrictlyBelow(const fs::path& path, const fs::path& root) {
  const fs::path normalPath = path.lexically_normal();
  const fs::path normalRoot = root.lexically_normal();
  auto p = normalPath.begin();
  for (auto r = normalRoot.begin(); r != normalRoot.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == normalRoot.end()) break;  // a trailing separator
    if (p == normalPath.end() || *p != *r) return false;
  }
  for (; p != normalPath.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

bool isAtOrBelow(const fs::path& path, const fs::path& root) {
  return path.lexically_normal() == root.lexically_normal() || isStrictlyBelow(path, root);
}

std::optional<std::string> readMarker(const fs::path& at) {
  try {
    return platform::readFile(at / kRevisionMarkerName);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

bool isEmptyFolder(const fs::path& at) {
  std::error_code code;
  return fs::is_directory(at, code) && fs::is_empty(at, code) && !code;
}

void createDirectories(const fs::path& at) {
  std::error_code code;
  fs::create_directories(at, code);
  if (code) throw fileError("create directory", at, code);
}

// Removes whatever is at `path` (a link as itself). Throws FileError, ENOENT included.
void removeItem(const fs::path& path) {
  struct stat info {};
  if (int error = lstatOf(path, info); error != 0) throw FileError::fromErrno("remove", path, error);
  std::error_code code;
  fs::remove_all(path, code);
  if (code) throw fileError("remove", path, code);
}

// A file open for reading, closed on destruction (a close error after reading changes nothing).
struct ReadDescriptor {
  explicit ReadDescriptor(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0) throw FileError::fromErrno("open", path, errno);
  }
  ~ReadDescriptor() { ::close(fd); }
  ReadDescriptor(const ReadDescriptor&) = delete;
  ReadDescriptor& operator=(const ReadDescriptor&) = delete;

  const int fd;
};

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

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool isLowerHex(const std::string& text, size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isPartialName(std::string_view name) {
  // The extension rule of a path: a name that is only ".partial" has none.
  return name.size() > std::string_view(".partial").size() && name.ends_with(".partial");
}

enum class Walk { clean, partial, stopped };

// Walks `folder` without following links, as a directory iterator does, with fewer calls per
// folder: this runs for every bundle on every load. A sub-folder it may not read is skipped; any
// other failure stops the walk.
Walk walkForPartialItems(const std::string& folder, bool top) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return !top && errno == EACCES ? Walk::clean : Walk::stopped;
  Walk result = Walk::clean;
  while (result == Walk::clean) {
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
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      isDirectory = ::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    if (isDirectory) result = walkForPartialItems(folder + "/" + entry->d_name, false);
  }
  ::closedir(directory);
  return result;
}

bool hasPartialItem(const fs::path& bundle) {
  // A walk that cannot start, or stops early, finds nothing to object to.
  return walkForPartialItems(bundle.string(), true) == Walk::partial;
}

enum class BundleCheck { complete, incomplete, unsure };

// A folder open for listing (fd < 0 when it would not open), closed on destruction.
struct FolderDescriptor {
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
  alignas(dirent64) char listing[8192];
  while (true) {
    const ssize_t length = ::getdents64(fd, listing, sizeof listing);
    if (length < 0) return BundleCheck::unsure;
    if (length == 0) break;
    for (ssize_t offset = 0; offset < length;) {
      const auto& entry = *reinterpret_cast<const dirent64*>(listing + offset);
      offset += entry.d_reclen;
      const std::string_view name(entry.d_name);
      if (name == "." || name == "..") continue;
      if (isPartialName(name)) return BundleCheck::unsure;
      if (name == kCompiledModelFile && isPresentEntry(fd, entry)) marker = true;
      if (isFolderEntry(fd, entry)) folders.emplace_back(name);
    }
  }
  if (!marker) return BundleCheck::unsure;
  // The first sub-folder that is not clean decides, as in the walk; one it cannot finish ends it.
  for (const std::string& name : folders) {
    const Walk walk = walkForPartialItems(bundle.string() + "/" + name, false);
    if (walk == Walk::partial) return BundleCheck::incomplete;
    if (walk == Walk::stopped) break;
  }
  return BundleCheck::complete;
}

bool isBundleName(const std::string& name) { return name.ends_with(".mlmodelc") || name.ends_with(".mlpackage"); }

bool isIncomplete(const fs::path& at, const std::string& name) {
  if (!isBundleName(name)) return !itemExists(at / name);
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
  std::error_code code;
  const fs::path resolved = fs::canonical(item, code);
  if (code || !isStrictlyBelow(resolved, root)) return std::nullopt;
  return resolved.lexically_relative(root).generic_string();
}

// The first components of `localPath` up to the first that ends in ".mlmodelc", or none.
std::optional<std::string> bundleOf(const std::string& localPath) {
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
    if (local.find('\0') != std::string::npos || !isStrictlyBelow(at / local, at)) {
      logger().error("Listed path leaves the repository folder: " + file.path);
      throw DownloadError::invalidResponse();
    }
    paths.push_back(fs::path(local).lexically_normal().generic_string());
  }
  return paths;
}

// Removes `path` as adoption does: a missing item is fine, and nothing is removed through a folder
// that resolves outside `root` (the repository folder itself apart). Throws FileError.
void removeForAdoption(const fs::path& path, const fs::path& at, const fs::path& root) {
  if (path.lexically_normal() != at.lexically_normal()) {
    std::error_code code;
    const fs::path folder = fs::weakly_canonical(path.parent_path(), code);
    if (!code && !isAtOrBelow(folder, root)) {
      logger().warning("Not removing " + path.string() + ": its folder lies outside " + root.string());
      return;
    }
  }
  try {
    removeItem(path);
  } catch (const FileError& error) {
    if (!isMissingFile(error)) throw;
  }
}


constexpr const char* kRecordHeader = "tesselaudio-download 1";
constexpr off_t kMaxRecordBytes = 16 << 20;

// A revision as an earlier version wrote it: one line of printable characters without blanks.
bool isBareRevision(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
  });
}

std::optional<DownloadRecord> parseRecord(const std::string& text) {
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (lines.empty()) return std::nullopt;
  if (lines.front() != kRecordHeader) {
    const std::string revision = platform::text::trimWhitespaceAndNewlines(text);
    if (lines.size() != 1 || !isBareRevision(revision)) return std::nullopt;
    return DownloadRecord{{}, revision, std::nullopt};
  }
  if (lines.size() < 3 || !lines[1].starts_with("repository ") || !lines[2].starts_with("revision ")) {
    return std::nullopt;
  }
  DownloadRecord record{std::string(lines[1].substr(11)), std::string(lines[2].substr(9)), std::map<std::string, int64_t>{}};
  if (!isBareRevision(record.revision)) return std::nullopt;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!line.starts_with("file ")) return std::nullopt;
    const auto blank = line.find(' ', 5);
    if (blank == std::string_view::npos || blank == 5) return std::nullopt;
    int64_t size = 0;
    const char* first = line.data() + 5;
    const char* last = line.data() + blank;
    const auto [end, error] = std::from_chars(first, last, size);
    if (error != std::errc() || end != last || size < 0) return std::nullopt;
    const std::string path(line.substr(blank + 1));
    if (path.empty() || path.front() == '/' || !record.files->emplace(path, size).second) return std::nullopt;
  }
  return record;
}

// Whether the folder holds an item its record does not list. A listed file of another size is a
// damaged download, which a failed load may replace.
bool holdsUnrecordedFile(const fs::path& at, const std::map<std::string, int64_t>& files) {
  std::error_code code;
  fs::recursive_directory_iterator it(at, fs::directory_options::none, code);
  if (code) return true;
  for (; it != fs::recursive_directory_iterator(); it.increment(code)) {
    if (code) return true;
    struct stat info {};
    if (lstatOf(it->path(), info) != 0) continue;  // gone meanwhile
    if (S_ISDIR(info.st_mode)) continue;
    const std::string relative = it->path().lexically_relative(at).generic_string();
    if (relative == kDownloadRecordName || relative == kRevisionMarkerName) continue;
    if (!files.contains(relative)) return true;
  }
  return false;
}

// The folder beside the set `folder` that names a step of its way out: ".<name><suffix>".
fs::path besideFolder(const fs::path& folder, const char* suffix) {
  return folder.parent_path() / ("." + folder.filename().string() + suffix);
}

// The ".<name>.incoming" folder that holds a staged set, whatever depth its folder name has.
fs::path stagingRootOf(const fs::path& staged) {
  fs::path root = folderPath(staged);
  while (root.has_parent_path() && !root.filename().string().ends_with(".incoming")) {
    if (root.parent_path() == root) break;
    root = root.parent_path();
  }
  return root.filename().string().ends_with(".incoming") ? root : folderPath(staged);
}

// Beside the staged set, inside its staging folder.
fs::path unopenableMark(const fs::path& staged) { return stagingRootOf(staged) / ".unopenable"; }

bool isOccupied(const FileError& error) {
  return error.domain() == FileError::kPosixDomain && (error.code() == EEXIST || error.code() == ENOTEMPTY);
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

Replacement refuse(const fs::path& staged, const fs::path& folder) {
  logger().warning("A model set that was not downloaded here is at " + folder.string() +
                   "; it is kept and the download staged at " + staged.string() + " is discarded");
  discardStaging(staged);
  return Replacement::refused;
}

// Puts a set renamed aside back in its place, never over what is there now.
void putBack(const fs::path& aside, const fs::path& folder) {
  try {
    platform::renameWithoutReplacing(aside, folder);
  } catch (const FileError& error) {
    logger().error("Could not put the model set back from " + aside.string() + " to " + folder.string() + ": " +
                   error.description() + "; it stays at " + aside.string());
  }
}

// Removes a downloaded set renamed aside: under a name that says it is on its way out, so that a
// process killed while removing leaves nothing that reads as the user's. A set aside that is not
// a download goes nowhere: an empty folder is removed, anything else stays with a log line.
void removeSetAside(const fs::path& aside) {
  if (isUsersSet(aside)) {
    logger().error("The model set at " + aside.string() + " was not downloaded here and is left there");
    return;
  }
  if (!hasDownloadRecord(aside)) {
    ::rmdir(aside.c_str());
    return;
  }
  fs::path discarded = aside;
  discarded.replace_extension(".discarded");
  removeQuietly(discarded);
  try {
    platform::renameWithoutReplacing(aside, discarded);
  } catch (const FileError& error) {
    logger().warning("Could not remove " + aside.string() + ": " + error.description());
    return;
  }
  removeQuietly(discarded);
}

}  // namespace

fs::path folderPath(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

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
  if (revision != kMainRevision) platform::writeFileAtomically(at / kRevisionMarkerName, revision + "\n");
}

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

std::vector<std::string> missingModels(const fs::path& at, const std::set<std::string>& models) {
  std::vector<std::string> missing;
  for (const std::string& name : models) {
    if (!itemExists(at / name)) missing.push_back(name);
  }
  return missing;
}

void verifyModelsPresent(const fs::path& at, const std::set<std::string>& models) {
  const auto missing = missingModels(at, models);
  if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void validateCompiledModelLayout(const fs::path& at, const std::string& name) {
  // One stat(2) answers both questions.
  struct stat info {};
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

std::optional<DownloadRecord> readDownloadRecord(const fs::path& at) {
  const fs::path path = at / kDownloadRecordName;
  struct stat info {};
  if (lstatOf(path, info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxRecordBytes) return std::nullopt;
  std::string text;
  try {
    text = platform::readFile(path);
  } catch (const platform::Error&) {
    return std::nullopt;
  }
  if (!platform::text::isValidUtf8(text)) return std::nullopt;
  return parseRecord(text);
}

bool hasDownloadRecord(const fs::path& at) { return readDownloadRecord(at).has_value(); }

void writeDownloadRecord(const fs::path& at, const std::string& revision, const std::string& repository) {
  std::string text = std::string(kRecordHeader) + "\n";
  text += "repository " + repository + "\n";
  text += "revision " + revision + "\n";
  std::error_code code;
  fs::recursive_directory_iterator it(at, fs::directory_options::none, code);
  if (code) throw fileError("list", at, code);
  std::map<std::string, int64_t> files;
  for (; it != fs::recursive_directory_iterator(); it.increment(code)) {
    if (code) throw fileError("list", at, code);
    struct stat info {};
    if (lstatOf(it->path(), info) != 0 || S_ISDIR(info.st_mode)) continue;
    const std::string relative = it->path().lexically_relative(at).generic_string();
    if (relative == kDownloadRecordName) continue;
    files[relative] = static_cast<int64_t>(info.st_size);
  }
  for (const auto& [path, size] : files) text += fmt::format("file {} {}\n", size, path);
  platform::writeFileAtomically(at / kDownloadRecordName, text);
}

bool isUsersSet(const fs::path& at) {
  struct stat info {};
  if (lstatOf(at, info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return true;
  if (isEmptyFolder(at)) return false;
  const auto record = readDownloadRecord(at);
  if (!record) return true;
  if (!record->files) return false;
  return holdsUnrecordedFile(at, *record->files);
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
      if (lstatOf(it->path(), info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        folders.push_back(it->path());
        continue;
      }
      struct stat original {};
      const fs::path relative = it->path().lexically_relative(staged);
      if (S_ISREG(info.st_mode) && lstatOf(at / relative, original) == 0 && original.st_ino == info.st_ino &&
          original.st_dev == info.st_dev) {
        linked.push_back(it->path());
      }
    }
  }
  for (const fs::path& path : linked) ::unlink(path.c_str());
  // Deepest first, so that a folder emptied by its children goes too; rmdir(2) keeps any that are not empty.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
  for (const fs::path& folder : folders) ::rmdir(folder.c_str());
  const fs::path above = stagingRootOf(staged).parent_path();
  for (fs::path folder = folderPath(staged); folder != above && folder.has_relative_path(); folder = folder.parent_path()) {
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) break;
  }
}

void discardStaging(const fs::path& staged) {
  std::error_code ignored;
  fs::remove_all(stagingRootOf(staged), ignored);
}

void markUnopenable(const fs::path& staged) {
  if (!platform::createEmptyFile(unopenableMark(staged))) discardStaging(staged);
}

bool isUnopenable(const fs::path& staged) { return isPresent(unopenableMark(staged)); }

Replacement replaceWithStaged(const fs::path& staged, const fs::path& at) {
  const fs::path folder = folderPath(at);
  const fs::path aside = besideFolder(folder, ".replaced");
  if (!isPresent(folder)) {
    createDirectories(folder.parent_path());
    try {
      platform::renameWithoutReplacing(staged, folder);
      return Replacement::placed;
    } catch (const FileError& error) {
      if (!isOccupied(error)) throw;
    }
    return refuse(staged, folder);
  }
  if (isUsersSet(folder)) return refuse(staged, folder);
  platform::renameWithoutReplacing(folder, aside);
  // What was renamed aside may have become the user's since it was looked at.
  if (isUsersSet(aside)) {
    putBack(aside, folder);
    return refuse(staged, folder);
  }
  try {
    platform::renameWithoutReplacing(staged, folder);
  } catch (const FileError& error) {
    if (!isOccupied(error)) {
      putBack(aside, folder);
      throw;
    }
    removeSetAside(aside);
    return refuse(staged, folder);
  }
  removeSetAside(aside);
  return Replacement::placed;
}

void settleInterruptedReplacement(const fs::path& staged, const fs::path& at) {
  const fs::path folder = folderPath(at);
  const fs::path aside = besideFolder(folder, ".replaced");
  const fs::path discarded = besideFolder(folder, ".discarded");
  if (isPresent(discarded)) removeQuietly(discarded);
  if (isUnopenable(staged)) discardStaging(staged);
  const bool ready = hasDownloadRecord(staged);
  try {
    if (isPresent(aside)) {
      if (!isPresent(folder)) {
        if (ready) {
          logger().info("Finishing the replacement of " + folder.string() + " that was interrupted");
          platform::renameWithoutReplacing(staged, folder);
        } else {
          logger().info("Rolling back the replacement of " + folder.string() + " that was interrupted");
          platform::renameWithoutReplacing(aside, folder);
          return;
        }
      }
      removeSetAside(aside);
    }
    if (hasDownloadRecord(staged)) {
      logger().info("Finishing the replacement of " + folder.string() + " that was interrupted");
      replaceWithStaged(staged, folder);
    }
    if (!isPresent(staged)) releaseStaging(staged, folder);
  } catch (const FileError& error) {
    logger().warning("Could not settle the interrupted replacement of " + folder.string() + ": " + error.description());
  }
}

bool writeIntoDownloadedSet(const fs::path& at, const std::string& name, std::string_view bytes) {
  const fs::path folder = folderPath(at);
  if (!isFolder(folder) || isUsersSet(folder)) {
    logger().warning("Not writing " + name + " into " + folder.string() + ": no set downloaded here is there");
    return false;
  }
  const fs::path path = folder / name;
  if (!isStrictlyBelow(path, folder)) return false;
  try {
    createDirectories(path.parent_path());
    platform::writeFileAtomically(path, bytes);
    const auto record = readDownloadRecord(folder);
    if (!record) {
      writeDownloadRecord(folder, kMainRevision);
    } else if (record->files) {
      writeDownloadRecord(folder, record->revision, record->repository);
    }
    return true;
  } catch (const FileError& error) {
    logger().warning("Could not write " + path.string() + ": " + error.description());
    return false;
  }
}

bool moveIntoDownloadedSet(const fs::path& from, const fs::path& to) {
  const fs::path target = folderPath(to);
  fs::path set = target.parent_path();
  while (set.has_relative_path() && !hasDownloadRecord(set)) set = set.parent_path();
  if (!set.has_relative_path() || isUsersSet(set)) return false;
  try {
    platform::renameWithoutReplacing(from, target);
  } catch (const FileError& error) {
    if (error.domain() != FileError::kPosixDomain || error.code() != EXDEV) throw;
    const fs::path copy = besideFolder(target, ".incoming");
    removeQuietly(copy);
    std::error_code code;
    fs::copy(from, copy, fs::copy_options::recursive, code);
    if (code) {
      removeQuietly(copy);
      throw fileError("copy", from, code);
    }
    try {
      platform::renameWithoutReplacing(copy, target);
    } catch (const FileError&) {
      removeQuietly(copy);
      throw;
    }
    removeQuietly(from);
  }
  const auto record = readDownloadRecord(set);
  if (record && record->files) writeDownloadRecord(set, record->revision, record->repository);
  return true;
}

bool removeDownloadedSet(const fs::path& at) {
  const fs::path folder = folderPath(at);
  if (!isPresent(folder)) return true;
  if (isUsersSet(folder)) {
    logger().warning("The model set at " + folder.string() + " was not downloaded here and is left as it is");
    return false;
  }
  const fs::path discarded = besideFolder(folder, ".discarded");
  removeQuietly(discarded);
  try {
    platform::renameWithoutReplacing(folder, discarded);
  } catch (const FileError& error) {
    logger().warning("Could not remove " + folder.string() + ": " + error.description());
    return false;
  }
  removeQuietly(discarded);
  return true;
}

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

void createDirectoryRobustly(const fs::path& at, const fs::path& within) {
  if (isFolder(at)) return;
  fs::path current = "/";
  for (const fs::path& component : at.lexically_normal().relative_path()) {
    if (component.empty()) continue;
    current /= component;
    struct stat info {};
    if (int error = lstatOf(current, info); error != 0) {
      if (error != ENOENT) throw FileError::fromErrno("inspect", current, error);
      createDirectories(at);
      return;
    }
    if (isFolder(current)) continue;
    // Only items inside the folder we were given are ours to replace.
    if (!isStrictlyBelow(current, within)) {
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


std::optional<LegacyContents> legacyCacheContents(const fs::path& at, const std::string& revision) {
  if (revision == kMainRevision || itemExists(at / kRevisionMarkerName) || !isFolder(at)) return std::nullopt;
  std::error_code code;
  const fs::path root = fs::canonical(at, code);
  if (code) throw fileError("resolve", at, code);

  LegacyContents contents;
  if (root.extension() == ".mlmodelc") contents.bundles.insert("");
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, code);
  if (code) return contents;
  for (; it != fs::recursive_directory_iterator(); it.increment(code)) {
    if (code) break;
    const auto relative = resolvedRelativePath(root, it->path());
    if (!relative) continue;
    if (fs::path(*relative).extension() == ".mlmodelc") {
      contents.bundles.insert(*relative);
      it.disable_recursion_pending();
      continue;
    }
    if (relative->ends_with(".partial") || relative->ends_with(".partial.etag")) continue;
    const auto attributes = attributesIfPresent(root / *relative);
    if (attributes && attributes->type == FileAttributes::Type::regular) contents.files.insert(*relative);
  }
  return contents;
}

void adoptLegacyCache(const fs::path& at, const std::string& revision, const std::vector<RemoteFile>& files,
                      const std::optional<std::string>& subPath) {
  const auto contents = legacyCacheContents(at, revision);
  if (!contents) return;
  const std::vector<std::string> localPaths = checkedLocalPaths(at, files, subPath);
  std::error_code code;
  const fs::path root = fs::canonical(at, code);
  if (code) throw fileError("resolve", at, code);
  const bool folderIsBundle = at.extension() == ".mlmodelc";

  std::set<std::string> expectedBundles;
  std::set<std::string> expectedFiles;
  std::set<std::string> rejectedBundles;
  std::vector<std::pair<fs::path, std::optional<std::string>>> matching;
  std::vector<fs::path> toDelete;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& local = localPaths[i];
    const std::optional<std::string> bundle = folderIsBundle ? std::optional<std::string>("") : bundleOf(local);
    if (bundle) expectedBundles.insert(*bundle);
    expectedFiles.insert(local);
    const fs::path location = at / local;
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
  for (const std::string& bundle : staleBundles) removals.push_back(bundle.empty() ? at : at / bundle);
  removals.insert(removals.end(), toDelete.begin(), toDelete.end());
  for (const fs::path& location : toDelete) {
    removals.push_back(location.string() + ".partial");
    removals.push_back(location.string() + ".partial.etag");
  }
  for (const auto& [location, bundle] : matching) {
    if (bundle && staleBundles.contains(*bundle)) continue;
    removals.push_back(location.string() + ".partial");
    removals.push_back(location.string() + ".partial.etag");
  }
  for (const fs::path& path : removals) removeForAdoption(path, at, root);

  createDirectories(at);
  platform::writeFileAtomically(at / kRevisionMarkerName, revision + "\n");
}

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
  return hex(state.finalize());
}

}  // namespace tesselaudio::ModelCache
