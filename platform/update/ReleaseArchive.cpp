/*
 * Reads a gzip-compressed tar release in two walks. read() passes over every entry once to check
 * its name, links and type, keeps the marker's text and records each regular file; it then matches
 * the marker's list against those files and rebuilds the marker text in list order. unpack() opens
 * the archive again and streams only the listed regular files into paths that the caller's
 * callback supplies, syncing each one. Both walks go through forEachEntry, which refuses any entry
 * whose name containedPath rejects. parseList holds the rules for the list's lines.
 */
#include "platform/update/ReleaseArchive.h"

#include <fcntl.h>

#include <map>
#include <memory>
#include <set>
#include <span>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "platform/sys/FileError.h"
#include "platform/sys/FileHandle.h"
#include "platform/sys/LogDetail.h"
#include "platform/update/ArchiveExtractor.h"
#include "platform/update/Installation.h"
#include "platform/update/UpdateError.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

using ReadHandle = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// Serves both as libarchive's read block size and as the size of the buffers that data reads fill.
constexpr std::size_t kBlockBytes = 64 * 1024;
// A list longer than this is no list of ours.
constexpr std::int64_t kMaxListBytes = 1024 * 1024;

// libarchive may give no message, so the error text is never empty.
std::string readError(struct archive* handle) {
  const char* message = archive_error_string(handle);
  return message != nullptr ? message : "unknown archive error";
}

// Each call builds a fresh reader with only the gzip filter and the tar format enabled, so
// libarchive refuses any other format.
ReadHandle open(const fs::path& path) {
  ReadHandle reader(archive_read_new(), &archive_read_free);
  if (!reader) throw UpdateError::archiveInvalid("out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), kBlockBytes) != ARCHIVE_OK) {
    throw UpdateError::archiveInvalid(fmt::format("{}: {}", path.string(), readError(reader.get())));
  }
  return reader;
}

// Calls `visit` with each entry's contained name; returns at the archive's end.
template <class Visit>
void forEachEntry(struct archive* reader, Visit visit) {
  for (;;) {
    struct archive_entry* entry = nullptr;
    // Any status other than OK or EOF, ARCHIVE_WARN included, ends the whole walk as an invalid
    // archive.
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return;
    if (status != ARCHIVE_OK) throw UpdateError::archiveInvalid(readError(reader));
    const char* rawName = archive_entry_pathname(entry);
    // A null pathname becomes the empty string, which containedPath then judges like any other
    // name.
    const std::string name = rawName != nullptr ? rawName : "";
    const auto relative = ArchiveExtractor::containedPath(name);
    if (!relative) throw UpdateError::archiveUnsafe(name);
    // visit gets the contained name for lookups and the raw name for error messages.
    visit(*relative, entry, name);
  }
}

// Names the installation writes itself; a list naming them could overwrite the marker or the
// journal.
bool isOwnName(const fs::path& name) {
  return name == Installation::kMarkerFile || name == Installation::kJournalFile;
}

// Whether `name` lies inside the folder `folder` names (both relative).
bool isUnder(const fs::path& name, const fs::path& folder) {
  // Example: name "bin/veltovoice" under folder "bin" matches the step "bin" and still has
  // "veltovoice" left, so it is true; name "bin" under folder "bin" runs out of parts, so a path
  // is never under itself.
  auto part = name.begin();
  for (const fs::path& step : folder) {
    if (part == name.end() || *part != step) return false;
    ++part;
  }
  return part != name.end();
}

}  // namespace

std::vector<fs::path> ReleaseArchive::parseList(const std::string& list) {
  std::vector<fs::path> names;
  std::set<fs::path> seen;
  std::size_t start = 0;
  // Lines split on '\n'. A trailing newline ends the loop because start reaches the size, and
  // empty lines are skipped, so "a\n\nb\n" gives a and b.
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    for (const unsigned char c : line) {
      // '\r' counts as a control character, so a list with CRLF line endings is refused.
      if (c < 0x20 || c == 0x7f) throw UpdateError::archiveInvalid("the list of files holds a control character");
    }
    const auto name = ArchiveExtractor::containedPath(line);
    // A line must equal its contained form exactly, so any line that containedPath would alter is
    // refused rather than rewritten.
    if (!name || name->empty() || name->string() != line || isOwnName(*name)) {
      throw UpdateError::archiveInvalid(fmt::format("the list of files names \"{}\"", line));
    }
    if (!seen.insert(*name).second) throw UpdateError::archiveInvalid(fmt::format("the list names {} twice", line));
    names.push_back(*name);
  }
  // Pairwise and quadratic. Example: "bin" beside "bin/veltovoice" is refused, since one name
  // would have to be both a file and a folder.
  for (const fs::path& name : names) {
    for (const fs::path& other : names) {
      if (isUnder(name, other)) {
        throw UpdateError::archiveInvalid(fmt::format("the list names {} inside {}", name.string(), other.string()));
      }
    }
  }
  return names;
}

ReleaseArchive ReleaseArchive::read(const fs::path& path) {
  ReleaseArchive release;
  release.path_ = path;
  // Keyed by contained name. A later entry with the same name replaces the earlier record.
  std::map<fs::path, File> regularFiles;
  bool hasMarker = false;
  ReadHandle reader = open(path);
  forEachEntry(reader.get(), [&](const fs::path& name, struct archive_entry* entry, const std::string& rawName) {
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      const auto target = ArchiveExtractor::containedPath(hardlink);
      // The link's target must also stay inside and be non-empty, even though the link itself is
      // skipped.
      if (!target || target->empty()) throw UpdateError::archiveUnsafe(rawName);
      // Hard links are no release files; the list check below refuses one that is listed.
      return;
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // A relative target is resolved against the entry's folder. Example: "lib/a.so" → "../bin/x"
      // gives "bin/x", which is accepted; "lib/a.so" → "../../x" gives "../x", which is refused.
      const fs::path resolved = (name.parent_path() / (target != nullptr ? target : "")).lexically_normal();
      if (target == nullptr || *target == '\0' || fs::path(target).is_absolute() || resolved.empty() ||
          *resolved.begin() == "..") {
        throw UpdateError::archiveUnsafe(rawName);
      }
      return;
    }
    // Folders are skipped, and a listed name that is only a folder fails the list match later.
    if (type == AE_IFDIR) return;
    // Devices, fifos and other types are refused, as is a regular file whose contained name is
    // empty.
    if (type != AE_IFREG || name.empty()) throw UpdateError::archiveUnsafe(rawName);
    if (name == Installation::kMarkerFile) {
      const std::int64_t size = archive_entry_size(entry);
      // The header's size is checked before reading, and the text read so far after each block, so
      // the limit holds even if the two disagree. A second marker entry replaces the first one's
      // text.
      if (size > kMaxListBytes) throw UpdateError::archiveInvalid("the list of files is too long");
      std::string list;
      std::vector<char> block(kBlockBytes);
      for (;;) {
        const la_ssize_t n = archive_read_data(reader.get(), block.data(), block.size());
        if (n < 0) throw UpdateError::archiveInvalid(fmt::format("{}: {}", rawName, readError(reader.get())));
        if (n == 0) break;
        list.append(block.data(), static_cast<std::size_t>(n));
        if (static_cast<std::int64_t>(list.size()) > kMaxListBytes) throw UpdateError::archiveInvalid("the list of files is too long");
      }
      release.list_ = std::move(list);
      hasMarker = true;
      return;
    }
    // Masking with 07777 keeps the setuid, setgid and sticky bits with the permissions and drops
    // the file-type bits.
    regularFiles[name] = File{name, archive_entry_size(entry), static_cast<int>(archive_entry_perm(entry) & 07777)};
  });
  if (!hasMarker) throw UpdateError::archiveInvalid(fmt::format("the archive holds no {}", Installation::kMarkerFile));

  const std::vector<fs::path> names = parseList(release.list_);
  if (names.empty()) throw UpdateError::archiveInvalid("the list of files is empty");
  bool hasProgram = false;
  for (const fs::path& name : names) {
    const auto found = regularFiles.find(name);
    if (found == regularFiles.end()) {
      throw UpdateError::archiveInvalid(fmt::format("the list names {}, which the archive holds no file of", name.string()));
    }
    // files_ follows the list order. Erasing each match leaves in the map exactly the unlisted
    // regular files.
    release.files_.push_back(found->second);
    regularFiles.erase(found);
    hasProgram = hasProgram || name == Installation::kProgram;
  }
  if (!hasProgram) throw UpdateError::archiveInvalid(fmt::format("the list does not name {}", Installation::kProgram));
  if (!regularFiles.empty()) {
    // Only the first leftover in path order is named.
    throw UpdateError::archiveInvalid(
        fmt::format("the archive holds {}, which the list does not name", regularFiles.begin()->first.string()));
  }
  // The marker as the installation keeps it: the list in its own order, one name a line.
  release.list_.clear();
  // The rebuilt text drops blank lines and always ends with a newline; each name is otherwise its
  // line unchanged.
  for (const fs::path& name : names) release.list_ += name.string() + "\n";
  return release;
}

std::int64_t ReleaseArchive::totalBytes() const {
  std::int64_t total = 0;
  // Sums the sizes from the headers, not the bytes actually read.
  for (const File& file : files_) total += file.size;
  return total;
}

void ReleaseArchive::unpack(const std::function<fs::path(const File& file)>& create) const {
  std::map<fs::path, const File*> listed;
  // Each entry is erased once it is written, so a repeated name in the archive is written only for
  // its first occurrence.
  for (const File& file : files_) listed[file.name] = &file;
  std::vector<char> buffer(kBlockBytes);
  ReadHandle reader = open(path_);
  forEachEntry(reader.get(), [&](const fs::path& name, struct archive_entry* entry, const std::string& rawName) {
    const auto found = listed.find(name);
    // Unlisted entries, non-regular entries and hard links are passed over without reading their
    // data.
    if (found == listed.end() || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return;
    }
    const File& file = *found->second;
    listed.erase(found);
    // create runs first and makes the empty file, which forWritingAtPath then opens.
    const fs::path target = create(file);
    FileHandle out = FileHandle::forWritingAtPath(target);
    try {
      for (;;) {
        const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
        if (n < 0) throw UpdateError::archiveInvalid(fmt::format("{}: {}", rawName, readError(reader.get())));
        if (n == 0) break;
        out.write(std::as_bytes(std::span(buffer.data(), static_cast<std::size_t>(n))));
      }
      out.synchronize();
      out.close();
    } catch (const FileError& error) {
      // Only a disk-full FileError is converted. It reports the whole release's size, not this
      // file's, and carries the original error. Other FileErrors pass unchanged, and
      // archiveInvalid is no FileError.
      if (!UpdateError::isDiskFull(error)) throw;
      throw UpdateError::diskFull(totalBytes(), logDescription(error),
                                  std::current_exception());
    }
  });
  // A listed file not met in this second walk makes the archive invalid.
  if (!listed.empty()) {
    throw UpdateError::archiveInvalid(fmt::format("{} went missing from the archive", listed.begin()->first.string()));
  }
}

}  // namespace platform
