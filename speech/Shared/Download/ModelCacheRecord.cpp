// The record of a downloaded set: what it says, whose a set is by it, and the files written into a
// downloaded set, each listed before it arrives. Also the note of a listing that did not open.

#include "speech/Shared/Download/ModelCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto/HashFunction.h"
#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Whitespace.h"
#include "speech/Shared/AppLogger.h"

namespace tesselaudio::ModelCache {
namespace {

namespace fs = std::filesystem;
using platform::FileError;
using detail::logger;

constexpr const char* kRecordHeader = "tesselaudio-download 1";
// A note of an earlier version (header "... 1") was written for any failure, and keyed by the
// listing alone: it refuses nothing.
constexpr const char* kUnopenableHeader = "tesselaudio-does-not-open 2";
constexpr off_t kMaxRecordBytes = 16 << 20;

// A revision as an earlier version wrote it: one line of printable characters without blanks.
bool isBareRevision(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
  });
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

std::optional<DownloadRecord> parseRecord(const std::string& text) {
  const std::vector<std::string_view> lines = linesOf(text);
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

// What a record never lists: the record, the marker, and what the cache's own atomic writes leave
// when a kill stops them.
bool isBookkeeping(const fs::path& relative) {
  const std::string text = relative.generic_string();
  return text == kDownloadRecordName || text == kRevisionMarkerName || text == kListingNoteName ||
         platform::isTemporaryFileName(relative.filename().string());
}

// Every file below `at` (not folders), by path relative to it, with its size. Throws FileError.
std::map<std::string, int64_t> filesBelow(const fs::path& at) {
  std::error_code code;
  fs::recursive_directory_iterator it(at, fs::directory_options::none, code);
  if (code) throw FileError::fromErrno("list", at, code.value());
  std::map<std::string, int64_t> files;
  for (; it != fs::recursive_directory_iterator(); it.increment(code)) {
    if (code) throw FileError::fromErrno("list", at, code.value());
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    const fs::path relative = it->path().lexically_relative(at);
    if (isBookkeeping(relative)) continue;
    files[relative.generic_string()] = static_cast<int64_t>(info.st_size);
  }
  return files;
}

// Whether the folder holds a file that `vouches` does not vouch for (a folder that cannot be
// listed to its end holds one, as far as anyone can tell).
bool holdsUnvouchedFile(const fs::path& at, const std::function<bool(const std::string&)>& vouches) {
  std::error_code code;
  fs::recursive_directory_iterator it(at, fs::directory_options::none, code);
  if (code) return true;
  for (; it != fs::recursive_directory_iterator(); it.increment(code)) {
    if (code) return true;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;  // gone meanwhile
    if (S_ISDIR(info.st_mode)) continue;
    const fs::path relative = it->path().lexically_relative(at);
    if (isBookkeeping(relative)) continue;
    if (!vouches(relative.generic_string())) return true;
  }
  return false;
}

// `relative` less a partial download's ending: a part of what it is being downloaded as.
std::string_view downloadedAs(std::string_view relative) {
  for (const std::string_view ending : {std::string_view(".partial.etag"), std::string_view(".partial")}) {
    if (relative.size() > ending.size() && relative.ends_with(ending)) return relative.substr(0, relative.size() - ending.size());
  }
  return relative;
}

// Whether `relative` lies in a bundle folder at any depth.
bool liesInBundle(std::string_view relative) {
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/', slash + 1)) {
    if (detail::isBundleName(relative.substr(0, slash))) return true;
  }
  return false;
}

bool liesInFileSet(std::string_view relative, const std::set<std::string>& fileSet) {
  return std::any_of(fileSet.begin(), fileSet.end(), [relative](const std::string& name) {
    return relative == name || (relative.starts_with(name) && relative.size() > name.size() && relative[name.size()] == '/');
  });
}

bool usersSet(const fs::path& at, const std::set<std::string>* fileSet) {
  struct stat info {};
  if (::lstat(at.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return true;
  std::error_code code;
  if (fs::is_empty(at, code) && !code) return false;
  const auto record = readDownloadRecord(at);
  if (!record) return true;
  if (record->files) {
    const auto& files = *record->files;
    return holdsUnvouchedFile(at, [&files](const std::string& relative) { return files.contains(relative); });
  }
  // An earlier version's record lists nothing: it vouches for the repository's files only.
  if (fileSet) {
    return holdsUnvouchedFile(at, [fileSet](const std::string& relative) {
      return liesInFileSet(downloadedAs(relative), *fileSet);
    });
  }
  return holdsUnvouchedFile(at, [](const std::string& relative) { return liesInBundle(relative); });
}

void writeRecord(const fs::path& at, const std::string& revision, const std::string& repository,
                 const std::map<std::string, int64_t>& files) {
  std::string text = std::string(kRecordHeader) + "\n";
  text += "repository " + repository + "\n";
  text += "revision " + revision + "\n";
  for (const auto& [path, size] : files) text += fmt::format("file {} {}\n", size, path);
  platform::writeFileAtomically(at / kDownloadRecordName, text);
}

// What the listing says of its files, whatever their order, in a few bytes.
std::string listingKey(const std::vector<RemoteFile>& listing) {
  std::vector<std::string> lines;
  lines.reserve(listing.size());
  for (const RemoteFile& file : listing) {
    std::string id;
    if (file.contentID) id = fmt::format("{}:{}", static_cast<int>(file.contentID->kind), file.contentID->text);
    lines.push_back(fmt::format("{}\t{}\t{}\n", file.path, file.size, id));
  }
  std::sort(lines.begin(), lines.end());
  platform::HashFunction hash = platform::HashFunction::sha256();
  for (const std::string& line : lines) hash.update(line.data(), line.size());
  return detail::hex(hash.finalize());
}

// The text of a note of the cache's own: a regular file (not a link) of a sensible size.
std::optional<std::string> readNote(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxRecordBytes) return std::nullopt;
  try {
    return platform::readFile(path);
  } catch (const platform::Error&) {
    return std::nullopt;
  }
}

}  // namespace

fs::path unopenableNotePath(const fs::path& at) { return detail::besideFolder(folderPath(at), ".does-not-open"); }

std::string_view buildVersion() { return TESSELAUDIO_BUILD_VERSION; }

std::optional<DownloadRecord> readDownloadRecord(const fs::path& at) {
  const auto text = readNote(at / kDownloadRecordName);
  if (!text || !platform::text::isValidUtf8(*text)) return std::nullopt;
  return parseRecord(*text);
}

bool hasDownloadRecord(const fs::path& at) { return readDownloadRecord(at).has_value(); }

void writeDownloadRecord(const fs::path& at, const std::string& revision, const std::string& repository) {
  writeRecord(at, revision, repository, filesBelow(at));
}

bool isUsersSet(const fs::path& at) { return usersSet(at, nullptr); }

bool isUsersSet(const fs::path& at, const std::set<std::string>& fileSet) { return usersSet(at, &fileSet); }

namespace detail {

void listInRecord(const fs::path& set, const std::map<std::string, int64_t>& added) {
  const auto record = readDownloadRecord(set);
  std::map<std::string, int64_t> files = record && record->files ? *record->files : filesBelow(set);
  for (const auto& [path, size] : added) files[path] = size;
  // A set without a record is downloaded here only when empty, under the default revision.
  writeRecord(set, record ? record->revision : std::string("main"), record ? record->repository : std::string(), files);
}

}  // namespace detail

bool writeIntoDownloadedSet(const fs::path& at, const std::string& name, std::string_view bytes,
                            std::stop_token stop) {
  const fs::path folder = folderPath(at);
  const fs::path path = folder / name;
  if (!detail::isFolder(folder) || !detail::isStrictlyBelow(path, folder)) {
    logger().warning("Not writing " + name + " into " + folder.string() + ": no set downloaded here is there");
    return false;
  }
  try {
    const SetLock lock(folder, std::move(stop));
    if (isUsersSet(folder)) {
      logger().warning("Not writing " + name + " into " + folder.string() + ": no set downloaded here is there");
      return false;
    }
    // Listed first: a write that fails or is killed leaves a damaged download, never the user's set.
    detail::listInRecord(folder, {{path.lexically_relative(folder).generic_string(), static_cast<int64_t>(bytes.size())}});
    detail::createDirectories(path.parent_path());
    platform::writeFileAtomically(path, bytes);
    return true;
  } catch (const FileError& error) {
    logger().warning("Could not write " + path.string() + ": " + error.description());
    return false;
  }
}

void rememberUnopenable(const fs::path& at, const std::vector<RemoteFile>& listing, const std::string& reason) {
  std::string line = reason;
  std::replace(line.begin(), line.end(), '\n', ' ');
  const fs::path note = unopenableNotePath(at);
  try {
    platform::writeFileAtomically(note, fmt::format("{}\nversion {}\nlisting {}\nreason {}\n", kUnopenableHeader,
                                                    buildVersion(), listingKey(listing), line));
  } catch (const FileError& error) {
    logger().warning("Could not note at " + note.string() + " that the set does not open: " + error.description());
  }
}

namespace {

// The note's listing key and reason when it is one of this version's.
std::optional<std::pair<std::string, std::string>> noteOfThisVersion(const fs::path& at) {
  const auto text = readNote(unopenableNotePath(at));
  if (!text) return std::nullopt;
  const std::vector<std::string_view> lines = linesOf(*text);
  // Another version's runtime may open what this one refused, and the other way round.
  if (lines.size() != 4 || lines[0] != kUnopenableHeader || lines[1] != fmt::format("version {}", buildVersion()) ||
      !lines[2].starts_with("listing ") || !lines[3].starts_with("reason ")) {
    return std::nullopt;
  }
  return std::pair{std::string(lines[2].substr(8)), std::string(lines[3].substr(7))};
}

}  // namespace

std::optional<std::string> unopenableReason(const fs::path& at, const std::vector<RemoteFile>& listing) {
  const auto note = noteOfThisVersion(at);
  if (!note || note->first != listingKey(listing)) return std::nullopt;
  return note->second;
}

bool remembersUnopenable(const fs::path& at) { return noteOfThisVersion(at).has_value(); }

void forgetUnopenable(const fs::path& at) { ::unlink(unopenableNotePath(at).c_str()); }

}  // namespace tesselaudio::ModelCache
