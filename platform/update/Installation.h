#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// A user-local installation of the program: a folder under the user's home holding `bin/veltovoice`
// and the marker file `.veltovoice-install`, whose lines name the installed release's files. The
// folder may be shared with anything else (such as ~/.local): an update writes and removes only the
// files the releases list, file by file, and never touches anything else in it. A build tree (no
// marker) is never updated. Not thread-safe; one at a time (the application runs once per user).
class Installation {
 public:
  static constexpr const char* kMarkerFile = ".veltovoice-install";
  static constexpr const char* kProgram = "bin/veltovoice";
  // The list of pending renames of an install under way; see replace().
  static constexpr const char* kJournalFile = ".veltovoice-install.pending";

  // The installation that `program` (the running executable) belongs to: the folder above its
  // `bin/`. Throws UpdateError::notUserLocal unless that folder lies under `home`, is writable and
  // holds the marker file.
  static Installation locate(const std::filesystem::path& program, const std::filesystem::path& home);

  const std::filesystem::path& root() const { return root_; }

  // Installs the release in the verified archive `archive` (a ReleaseArchive) and returns the
  // program's path. Each listed file is written as a temporary beside its target and synced with
  // its folder; then the journal of pending renames is written, each temporary renamed over its
  // target, the files that the installed marker lists and the new one does not removed (an empty
  // installed marker removes nothing), the new marker written and the journal removed. Killed at
  // any step, the installation holds one whole release's program, and recover() at the next start
  // finishes the install (once the journal is written) or removes its temporaries (before).
  // Throws UpdateError: archiveUnsafe, archiveInvalid, diskFull or installationFailed with the old
  // release untouched; installationInterrupted when a rename failed after the journal was written
  // (the journal stays for the next start).
  std::filesystem::path replace(const std::filesystem::path& archive) const;

  // One line for the log about what recover() found or did.
  struct Note {
    bool error = false;
    std::string text;
  };

  // What the start of `program` finds of an interrupted update, put right: an install of this
  // version that was killed is finished or undone from its journal; a folder that an earlier
  // version's whole-folder swap left beside the installation ".<name>.old-…" is moved back when
  // the installation's program is missing; every other such ".old-…" or ".new-…" folder is kept
  // (it may hold the user's data) and named in the notes. Does nothing for a program that is no
  // installation under `home`. Never throws.
  static std::vector<Note> recover(const std::filesystem::path& program, const std::filesystem::path& home);

 private:
  explicit Installation(std::filesystem::path root) : root_(std::move(root)) {}

  void finishPending(std::vector<Note>& notes) const;

  std::filesystem::path root_;
};

}  // namespace platform
