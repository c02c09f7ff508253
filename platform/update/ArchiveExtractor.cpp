/*
 * Unpacks a gzip tar archive with libarchive, streaming each entry from a reader handle to a
 * disk-writer handle. prepareEntry vets and rewrites every header before it reaches the writer:
 * names and hard-link targets become paths under the canonical destination, symbolic-link targets
 * are checked lexically, and other entry types are refused. The disk writer's own options add
 * checks against "..", against writing through symbolic links and against overwriting. Errors
 * surface as UpdateError exceptions, and an unsafe entry is refused before any of its bytes are
 * written.
 */
#include "platform/update/ArchiveExtractor.h"

#include <memory>
#include <optional>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "platform/update/UpdateError.h"

namespace platform::ArchiveExtractor {

namespace {

namespace fs = std::filesystem;

using ReadHandle = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using WriteHandle = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// The block size the reader asks for on each read of the archive file.
constexpr std::size_t kBlockBytes = 64 * 1024;

// Whether a symbolic link at `entry` (relative) pointing to `target` stays inside the destination.
bool linkStaysInside(const fs::path& entry, const std::string& target) {
  const fs::path path(target);
  if (target.empty() || path.is_absolute()) return false;
  // The target is resolved lexically from the entry's own folder. With entry "bin/app", the target
  // "../lib/x" gives "lib/x" and stays inside, while "../../x" gives "../x" and is refused.
  const fs::path resolved = (entry.parent_path() / path).lexically_normal();
  return !resolved.empty() && *resolved.begin() != "..";
}

std::string readError(struct archive* handle) {
  const char* message = archive_error_string(handle);
  // libarchive may provide no message, so a fixed text keeps the error readable.
  return message != nullptr ? message : "unknown archive error";
}

void copyData(struct archive* reader, struct archive* writer, const std::string& name) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    // Each block comes with its offset, and writing it at that offset keeps the gaps of sparse
    // files.
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return;
    if (status != ARCHIVE_OK) throw UpdateError::archiveInvalid(fmt::format("{}: {}", name, readError(reader)));
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
      throw UpdateError::archiveInvalid(fmt::format("{}: {}", name, readError(writer)));
    }
  }
}

// Vets one entry and points its names into `root`; false when it is the root folder itself.
bool prepareEntry(struct archive_entry* entry, const fs::path& root) {
  const char* rawName = archive_entry_pathname(entry);
  const std::string name = rawName != nullptr ? rawName : "";
  // Refused here, before anything is written: empty or absolute names and any ".." part, even one
  // that would end inside, as in "a/../b".
  const auto relative = containedPath(name);
  if (!relative) throw UpdateError::archiveUnsafe(name);

  const mode_t type = archive_entry_filetype(entry);
  const char* hardlink = archive_entry_hardlink(entry);
  if (hardlink != nullptr) {
    const auto target = containedPath(hardlink);
    if (!target || target->empty()) throw UpdateError::archiveUnsafe(name);
    // The writer gets the hard-link target as a full path under root, so it links to the file
    // unpacked there instead of resolving against the working folder.
    archive_entry_set_hardlink(entry, (root / *target).c_str());
  } else if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    // A symbolic link keeps its relative target as written; only where that target leads is
    // checked.
    if (target == nullptr || !linkStaysInside(*relative, target)) throw UpdateError::archiveUnsafe(name);
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    // Devices, pipes, sockets and any other type are refused.
    throw UpdateError::archiveUnsafe(name);
  }
  // An entry named "./" or "." is the destination itself. Only a folder may take that name, and it
  // is skipped so the archive's metadata is never applied to the destination.
  if (relative->empty()) {
    if (type != AE_IFDIR) throw UpdateError::archiveUnsafe(name);
    return false;
  }
  // The name becomes a full path under root, so the writer does not depend on the working folder.
  archive_entry_set_pathname(entry, (root / *relative).c_str());
  return true;
}

}  // namespace

std::optional<fs::path> containedPath(const std::string& name) {
  const fs::path path(name);
  // Empty and absolute names give nullopt, so "/etc/x" is refused.
  if (path.is_absolute() || name.empty()) return std::nullopt;
  fs::path relative;
  for (const fs::path& part : path) {
    // Any ".." is refused outright, so "a/../b" fails even though it would stay inside.
    if (part == "..") return std::nullopt;
    // "." parts are dropped, and so is the empty part that a trailing slash gives: "./bin/" gives
    // "bin", and "./" gives an empty path.
    if (part == "." || part.empty()) continue;
    relative /= part;
  }
  return relative;
}

void extract(const fs::path& archive, const fs::path& destination) {
  // Resolved once, so that the symbolic-link guard below never trips over the folder's own parents.
  const fs::path root = fs::canonical(destination);

  ReadHandle reader(archive_read_new(), &archive_read_free);
  WriteHandle writer(archive_write_disk_new(), &archive_write_free);
  if (!reader || !writer) throw UpdateError::archiveInvalid("out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // PERM restores mode bits, SECURE_SYMLINKS refuses paths through symbolic links, SECURE_NODOTDOT
  // refuses ".." names, and NO_OVERWRITE refuses a name that already exists on disk.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(reader.get(), archive.c_str(), kBlockBytes) != ARCHIVE_OK) {
    throw UpdateError::archiveInvalid(fmt::format("{}: {}", archive.string(), readError(reader.get())));
  }

  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) throw UpdateError::archiveInvalid(readError(reader.get()));
    // The name is copied before prepareEntry rewrites the pathname, so messages name the entry as
    // the archive gives it rather than its full destination path.
    const std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (!prepareEntry(entry, root)) continue;
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      throw UpdateError::archiveUnsafe(fmt::format("{}: {}", name, readError(writer.get())));
    }
    // Folders, links and empty files have no data to copy.
    if (archive_entry_size(entry) > 0) copyData(reader.get(), writer.get(), name);
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      throw UpdateError::archiveInvalid(fmt::format("{}: {}", name, readError(writer.get())));
    }
  }
  // Closing can report errors in work the writer put off until the end, so its result is checked
  // as well.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) throw UpdateError::archiveInvalid(readError(writer.get()));
}

}  // namespace platform::ArchiveExtractor
