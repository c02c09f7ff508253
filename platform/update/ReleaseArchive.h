#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// A release archive: a gzip-compressed tar whose top holds the program and the installation
// marker, whose lines name the release's files (relative paths, one a line). Only the listed files
// are the release: they are what an update writes, and what a later update may remove. Values.
class ReleaseArchive {
 public:
  struct File {
    std::filesystem::path name;  // relative to the installation, without "." or ".." parts
    std::int64_t size = 0;
    int mode = 0644;  // permission bits from the archive
  };

  // The listed files of the marker text `list`, in its order. Throws UpdateError::archiveInvalid
  // when a line is absolute, climbs with "..", is not in plain form, names the marker or another
  // file of the installation's own, repeats, or lies under another listed file.
  static std::vector<std::filesystem::path> parseList(const std::string& list);

  // Reads and vets the archive at `path`: every entry lands inside the installation and is a
  // folder, a regular file or a link that stays inside; the marker lists at least the program and
  // only regular files that the archive holds; no unlisted file rides along.
  // Throws UpdateError::archiveUnsafe naming the entry, or UpdateError::archiveInvalid.
  static ReleaseArchive read(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // The marker's lines as the installation will hold them.
  const std::string& list() const { return list_; }
  const std::vector<File>& files() const { return files_; }
  // The bytes of all listed files.
  std::int64_t totalBytes() const;

  // Writes each listed file's bytes into the new file that `create` makes for it (it returns the
  // path of a file it created empty), then syncs it. Throws UpdateError::diskFull when the disk
  // fills up, UpdateError::archiveInvalid when the archive cannot be read, or FileError.
  void unpack(const std::function<std::filesystem::path(const File& file)>& create) const;

 private:
  std::filesystem::path path_;
  std::string list_;
  std::vector<File> files_;
};

}  // namespace platform
