/*
 * Installs a release archive into a user-local installation folder, a root holding bin and a
 * marker file, so that a kill at any point leaves either the old release or a new one that can be
 * finished. replace writes a journal in the root, first in the staging state, listing each
 * temporary and its target plus each file of the old release to drop. It then unpacks every file
 * into a temporary beside its target and marks the journal committed. commit renames the
 * temporaries over their targets, removes dropped files, rewrites the marker and deletes the
 * journal. finishPending undoes a journal still in staging or finishes a committed one; recover
 * runs it at start after restoring folders left by an older whole-folder swap.
 */
#include "platform/update/Installation.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <regex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/sys/CancellationError.h"
#include "platform/sys/FileError.h"
#include "platform/sys/FileHandle.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/LogDetail.h"
#include "platform/sys/SystemLog.h"
#include "platform/sys/Uuid.h"
#include "platform/update/ArchiveExtractor.h"
#include "platform/update/ReleaseArchive.h"
#include "platform/update/UpdateError.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kJournalHeader = "veltovoice-update 1";
constexpr const char* kStaging = "staging";
constexpr const char* kCommit = "commit";

bool isInside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  // A path equal to the folder gives "." and does not count as inside. The test is lexical, so
  // locate and recover pass canonical paths.
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Checks with the process's real user, as access(2) does.
bool isWritable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

bool isFile(const fs::path& path) {
  std::error_code ignored;
  const fs::file_status status = fs::symlink_status(path, ignored);
  // symlink_status does not follow links, so a link itself counts as a file to rename over or
  // remove; its target is never touched.
  return fs::is_regular_file(status) || fs::is_symlink(status);
}

// A name beside `target` that no release file and no user file takes.
fs::path temporaryFor(const fs::path& target, const std::string& id) {
  // Works for relative and full paths alike: "bin/app" with id "1a2b3c4d" gives a hidden name in
  // bin made of a dot, "app", a fixed suffix and the id.
  return target.parent_path() / fmt::format(".{}.veltovoice-{}", target.filename().string(), id);
}

void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing is best effort: a folder that cannot be opened is skipped, and the result of fsync is
  // ignored.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// rename(2) over whatever is at `to`, through renameat2 like every move of the file layer.
void renameOver(const fs::path& from, const fs::path& to) {
  // Flags 0 make this a plain rename that replaces whatever is at `to` in one step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) throw FileError::fromErrno("rename", from, errno);
}

// Creates `path` empty with `mode` (less the umask); an existing file is an error.
void createEmpty(const fs::path& path, int mode) {
  // O_EXCL fails on any existing name, including a stale temporary. Masking with 07777 keeps only
  // the permission, setuid, setgid and sticky bits.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) throw FileError::fromErrno("create", path, errno);
  ::close(fd);
}

// Replaces `path` with `bytes` through a synced temporary beside it, and syncs the folder.
void writeDurably(const fs::path& path, const std::string& bytes) {
  // Each call takes a fresh id, so two writes of the same path never share a temporary.
  const fs::path temporary = temporaryFor(path, Uuid::random().toString().substr(0, 8));
  try {
    createEmpty(temporary, 0644);
    FileHandle out = FileHandle::forWritingAtPath(temporary);
    out.write(std::as_bytes(std::span(bytes.data(), bytes.size())));
    // The bytes reach the disk before the rename, so a crash never leaves `path` pointing at
    // unwritten content.
    out.synchronize();
    out.close();
    renameOver(temporary, path);
  } catch (...) {
    std::error_code ignored;
    // On any failure the temporary is removed and the original error is rethrown, and `path` keeps
    // its old content.
    fs::remove(temporary, ignored);
    throw;
  }
  // Syncing the folder makes the rename itself durable.
  syncFolder(path.parent_path());
}

// The pending renames of one install, as its journal holds them; names relative to the root.
struct Journal {
  // Both names are relative to the root, and temporary is the temporaryFor name beside target.
  struct Write {
    fs::path temporary;
    fs::path target;
  };
  // False while files are being unpacked, in which case a restart undoes the install. True once
  // every temporary is written, in which case a restart finishes it.
  bool committed = false;
  std::vector<Write> writes;
  std::vector<fs::path> removals;

  std::string text() const {
    // The header line and the state line come first, then one tab-separated record per line, such
    // as "remove\tlib/old.so".
    std::string text = fmt::format("{}\n{}\n", kJournalHeader, committed ? kCommit : kStaging);
    for (const Write& write : writes) text += fmt::format("write\t{}\t{}\n", write.temporary.string(), write.target.string());
    for (const fs::path& removal : removals) text += fmt::format("remove\t{}\n", removal.string());
    return text;
  }

  // The marker of the release being installed: its files in its order.
  std::string list() const {
    std::string list;
    for (const Write& write : writes) list += write.target.string() + "\n";
    return list;
  }

  static Journal parse(const std::string& text) {
    Journal journal;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      // A last line without a final newline is still read, and a final newline adds no empty line
      // because the loop stops at the end of the text.
      const std::size_t end = std::min(text.find('\n', start), text.size());
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // The header and the state line must both be present and known; otherwise nothing in the
    // journal is acted on.
    if (lines.size() < 2 || lines[0] != kJournalHeader || (lines[1] != kStaging && lines[1] != kCommit)) {
      throw std::runtime_error("the journal has no known header");
    }
    journal.committed = lines[1] == kCommit;
    const auto contained = [](const std::string& name) {
      const auto path = ArchiveExtractor::containedPath(name);
      // A name must be relative, non-empty and free of "..", and already in the form containedPath
      // gives it. So "./bin/app" and "bin//app" are refused rather than reinterpreted.
      if (!path || path->empty() || path->string() != name) throw std::runtime_error("the journal names \"" + name + "\"");
      return *path;
    };
    for (std::size_t i = 2; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.starts_with("write\t")) {
        // The temporary runs from after "write\t" up to the next tab, and the target is the rest
        // of the line.
        const std::size_t tab = line.find('\t', 6);
        if (tab == std::string::npos) throw std::runtime_error("a journal line lacks its target");
        journal.writes.push_back({contained(line.substr(6, tab - 6)), contained(line.substr(tab + 1))});
      } else if (line.starts_with("remove\t")) {
        journal.removals.push_back(contained(line.substr(7)));
      } else if (!line.empty()) {
        throw std::runtime_error("the journal holds an unknown line");
      }
    }
    return journal;
  }
};

std::set<fs::path> foldersOf(const fs::path& root, const std::vector<Journal::Write>& writes) {
  std::set<fs::path> folders;
  // A set, so each folder is synced once however many files it receives.
  for (const Journal::Write& write : writes) folders.insert((root / write.target).parent_path());
  return folders;
}

// Removes an install's temporaries and the folders it made for them, then its journal.
void undoStaging(const fs::path& root, const Journal& journal, const std::vector<fs::path>& createdFolders) {
  std::error_code ignored;
  for (const Journal::Write& write : journal.writes) {
    // Only temporaries that exist are removed, because a kill during unpacking can leave some
    // never created.
    if (isFile(root / write.temporary)) fs::remove(root / write.temporary, ignored);
  }
  // Folders go newest first, so a child is removed before its parent. fs::remove only removes
  // empty folders, so a folder that still holds anything stays.
  for (auto folder = createdFolders.rbegin(); folder != createdFolders.rend(); ++folder) fs::remove(*folder, ignored);
  // The journal goes last, so a kill before this line leaves a journal that a later start undoes
  // again.
  fs::remove(root / Installation::kJournalFile, ignored);
  syncFolder(root);
}

// Moves every written temporary over its target, removes what the release dropped, writes the new
// marker and ends the journal. Each step may already have happened: a start after a kill repeats it.
void commit(const fs::path& root, const Journal& journal) {
  for (const Journal::Write& write : journal.writes) {
    // A temporary already renamed by an earlier, killed attempt is gone and is skipped, which
    // makes this loop safe to run again.
    if (isFile(root / write.temporary)) renameOver(root / write.temporary, root / write.target);
  }
  // The targets' folders are synced so the renames are on disk before any old file is removed.
  for (const fs::path& folder : foldersOf(root, journal.writes)) syncFolder(folder);
  std::set<fs::path> removedFrom;
  for (const fs::path& removal : journal.removals) {
    const fs::path path = root / removal;
    if (!isFile(path)) continue;
    // fs::remove returns false when nothing was there. An error here throws and stops the commit
    // with the journal still in place.
    if (!fs::remove(path)) continue;
    removedFrom.insert(path.parent_path());
  }
  for (const fs::path& folder : removedFrom) syncFolder(folder);
  // The marker is rewritten before the journal goes, so a kill in between repeats the commit and
  // writes the same marker again.
  writeDurably(root / Installation::kMarkerFile, journal.list());
  // Removing the journal ends the install; until then, every start finishes it again.
  fs::remove(root / Installation::kJournalFile);
  syncFolder(root);
}

// The installed release's files, from its marker; none for the empty marker of earlier versions or
// one that cannot be read as a list (nothing is removed then).
std::vector<fs::path> installedFiles(const fs::path& root) {
  try {
    // A cancellation passes through unchanged, so it is not reported as an unusable list.
    return ReleaseArchive::parseList(readFile(root / Installation::kMarkerFile));
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    SystemLog::write(SystemLog::Level::error, "VeltoVoice", "Update",
                     fmt::format("the installed list of files is unusable, nothing will be removed: {}", logDescription(error)));
    // No list means no removals: the new release is installed over the old files and nothing is
    // deleted.
    return {};
  }
}

// Creates the missing folders above `file` inside `root`, oldest first, recording each it made.
void createFoldersFor(const fs::path& root, const fs::path& file, std::vector<fs::path>& created) {
  fs::path folder = root;
  for (const fs::path& part : file.parent_path()) {
    folder /= part;
    std::error_code error;
    // create_directory returns true only for a folder it made, so folders that already existed are
    // neither recorded nor later removed by undoStaging.
    if (fs::create_directory(folder, error)) {
      created.push_back(folder);
    } else if (error) {
      // A part that exists but is not a folder, or that cannot be made, stops staging with a file
      // error.
      throw FileError::fromErrno("create", folder, error.value());
    }
  }
}

[[noreturn]] void throwInstallFailure(std::exception_ptr failure, std::int64_t neededBytes) {
  try {
    // Rethrowing sorts the failure by type, and each new error keeps the original as its cause.
    std::rethrow_exception(failure);
  } catch (const UpdateError&) {
    // An UpdateError already says what went wrong, so it passes through unchanged.
    throw;
  } catch (const Error& error) {
    // A full disk is reported together with the number of bytes the release needs.
    if (UpdateError::isDiskFull(error)) throw UpdateError::diskFull(neededBytes, logDescription(error), failure);
    throw UpdateError::installationFailed(logDescription(error), failure);
  } catch (const std::exception& error) {
    // Anything not derived from std::exception leaves as it was thrown.
    throw UpdateError::installationFailed(error.what(), failure);
  }
}

// The whole-folder swap of earlier versions left ".<name>.old-…" and ".<name>.new-…" beside the
// installation; their names, sorted.
std::vector<fs::path> swapLeftovers(const fs::path& root) {
  // The root's name is escaped for the regex, so root "voice.app" matches
  // ".voice.app.old-1A2B3C4D" but not ".voiceXapp.old-1A2B3C4D".
  const std::regex pattern("\\." + std::regex_replace(root.filename().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                           "\\.(old|new)-[0-9A-Fa-f]{8}");
  std::vector<fs::path> leftovers;
  std::error_code error;
  // If the folder cannot be listed, or an error occurs midway, the search ends with what it has
  // found so far.
  for (fs::directory_iterator entry(root.parent_path(), error), end; !error && entry != end; entry.increment(error)) {
    std::error_code ignored;
    // symlink_status is used, so a symbolic link to a folder is not taken as a leftover.
    if (fs::is_directory(entry->symlink_status(ignored)) && std::regex_match(entry->path().filename().string(), pattern)) {
      leftovers.push_back(entry->path());
    }
  }
  // Sorting makes the order of restoring and of the notes independent of the directory listing
  // order.
  std::sort(leftovers.begin(), leftovers.end());
  return leftovers;
}

// A kill between creating and renaming the temporary of the journal or the marker leaves it.
void removeStrayTemporaries(const fs::path& root) {
  // Whole names directly in the root are matched, and only regular files are removed.
  static const std::regex ours(R"(\.\.veltovoice-install(\.pending)?\.veltovoice-[0-9A-Fa-f]{8})");
  std::error_code error;
  for (fs::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code ignored;
    if (fs::is_regular_file(entry->symlink_status(ignored)) && std::regex_match(entry->path().filename().string(), ours)) {
      fs::remove(entry->path(), ignored);
    }
  }
}

bool isOldLeftover(const fs::path& folder) {
  const std::string name = folder.filename().string();
  // The last 12 characters are "old-" followed by the 8 id digits, so ".voice.old-1a2b3c4d" ends
  // in "old-1a2b3c4d".
  return name.size() > 12 && name.compare(name.size() - 12, 4, "old-") == 0;
}

void restoreLeftovers(const fs::path& root, std::vector<Installation::Note>& notes) {
  const std::vector<fs::path> leftovers = swapLeftovers(root);
  std::error_code ignored;
  // A root that already has its program needs nothing restored; each leftover is then only noted.
  bool restored = fs::is_regular_file(fs::symlink_status(root / Installation::kProgram, ignored));
  for (const fs::path& leftover : leftovers) {
    if (!restored && isOldLeftover(leftover) &&
        fs::is_regular_file(fs::symlink_status(leftover / Installation::kProgram, ignored))) {
      // rename(2) moves a folder only onto nothing or an empty folder: nothing at the root is lost.
      if (::renameat2(AT_FDCWD, leftover.c_str(), AT_FDCWD, root.c_str(), 0) == 0) {
        // Syncing the parent folder makes the move durable.
        syncFolder(root.parent_path());
        restored = true;
        notes.push_back({false, fmt::format("中断された更新の前のインストールを戻しました: {} → {}", leftover.string(), root.string())});
        continue;
      }
      // The failure is noted as an error, and the leftover is then noted as kept, like any other.
      notes.push_back({true, fmt::format("中断された更新の前のインストールを戻せませんでした: {} → {}: {}", leftover.string(),
                                         root.string(), std::strerror(errno))});
    }
    // Leftover folders are never deleted here; each remaining one is only reported.
    notes.push_back({false, fmt::format("以前の更新が残したフォルダをそのまま残しています: {}", leftover.string())});
  }
}

}  // namespace

Installation Installation::locate(const fs::path& program, const fs::path& home) {
  std::error_code error;
  // canonical resolves symbolic links, so a program started through a link is located at its real
  // folder.
  const fs::path resolved = fs::canonical(program, error);
  if (error || resolved.parent_path().filename() != "bin") {
    throw UpdateError::notUserLocal(fmt::format("{} is not in a bin folder", program.string()));
  }
  // The root is the folder above bin: /home/u/voice/bin/app gives /home/u/voice.
  const fs::path root = resolved.parent_path().parent_path();
  const fs::path homeFolder = fs::canonical(home, error);
  if (error || !isInside(root, homeFolder)) {
    throw UpdateError::notUserLocal(fmt::format("{} is outside the home folder", root.string()));
  }
  // The marker file sets an installation made by this code apart from any other folder that has a
  // bin.
  if (!fs::is_regular_file(root / kMarkerFile)) {
    throw UpdateError::notUserLocal(fmt::format("{} holds no {}", root.string(), kMarkerFile));
  }
  // The root must be writable, because the journal, the temporaries and the marker are all written
  // in it.
  if (!isWritable(root)) throw UpdateError::notUserLocal(fmt::format("{} is not writable", root.string()));
  return Installation(root);
}

fs::path Installation::replace(const fs::path& archive) const {
  // A journal left by an earlier, interrupted install is settled first, and its notes are logged.
  if (fs::exists(root_ / kJournalFile)) {
    std::vector<Note> notes;
    finishPending(notes);
    for (const Note& note : notes) {
      SystemLog::write(note.error ? SystemLog::Level::error : SystemLog::Level::info, "VeltoVoice", "Update", note.text);
    }
    // A journal that could be neither finished nor undone blocks this install, because writing a
    // new journal would replace its record.
    if (fs::exists(root_ / kJournalFile)) throw UpdateError::installationFailed("an earlier install cannot be finished");
  }
  // The release is read before anything is written, so a bad archive leaves the installation
  // untouched.
  const ReleaseArchive release = ReleaseArchive::read(archive);

  // One id serves every temporary of this install, which is how undoStaging and commit find them
  // by name.
  const std::string id = Uuid::random().toString().substr(0, 8);
  Journal journal;
  std::set<fs::path> listed;
  for (const ReleaseArchive::File& file : release.files()) {
    const fs::path target = root_ / file.name;
    std::error_code ignored;
    // A user's folder where the release has a file stops the install before anything is written.
    for (fs::path above = target; above != root_; above = above.parent_path()) {
      const fs::file_status status = fs::symlink_status(above, ignored);
      // The target itself must not be a folder, and each folder above it must be absent or a
      // folder. fs::status follows links, so a link to a folder passes. For example, a user's file
      // named "lib" stops a release file "lib/x.so".
      if (above == target ? fs::is_directory(status) : (fs::exists(status) && !fs::is_directory(fs::status(above, ignored)))) {
        throw UpdateError::installationFailed(fmt::format("{} is in the way of {}", above.string(), file.name.string()));
      }
    }
    // The journal stores names relative to the root, and the root is joined on each use.
    journal.writes.push_back({temporaryFor(file.name, id), file.name});
    listed.insert(file.name);
  }
  for (const fs::path& name : installedFiles(root_)) {
    // Files of the old release that the new one does not ship are removed at commit.
    if (!listed.contains(name)) journal.removals.push_back(name);
  }

  std::vector<fs::path> createdFolders;
  try {
    // The staging journal lands before any temporary exists, so from here on a kill leaves
    // something the next start can undo. If writing it fails, there is nothing to undo.
    writeDurably(root_ / kJournalFile, journal.text());
  } catch (...) {
    throwInstallFailure(std::current_exception(), release.totalBytes());
  }
  try {
    release.unpack([&](const ReleaseArchive::File& file) {
      // Folders are made, and recorded, before the temporary, so a failure can remove exactly the
      // folders this install created.
      createFoldersFor(root_, file.name, createdFolders);
      const fs::path temporary = root_ / temporaryFor(file.name, id);
      createEmpty(temporary, file.mode);
      return temporary;
    });
    // The temporaries must be on disk before the journal says committed; otherwise a crash could
    // commit files that were never written.
    for (const fs::path& folder : foldersOf(root_, journal.writes)) syncFolder(folder);
    journal.committed = true;
    // Rewriting the journal as committed is the point of no return: after it, a kill leaves an
    // install that the next start finishes.
    writeDurably(root_ / kJournalFile, journal.text());
  } catch (...) {
    // Any staging failure removes the temporaries, the created folders and the journal before
    // reporting, so the old release stays as it was.
    undoStaging(root_, journal, createdFolders);
    throwInstallFailure(std::current_exception(), release.totalBytes());
  }
  // From here the install only goes forward: what stops it now, the next start finishes.
  try {
    commit(root_, journal);
  } catch (const std::exception& error) {
    // The committed journal stays in place, so the next start or the next replace finishes the
    // commit.
    throw UpdateError::installationInterrupted(logDescription(error), std::current_exception());
  }
  return root_ / kProgram;
}

void Installation::finishPending(std::vector<Note>& notes) const {
  const fs::path path = root_ / kJournalFile;
  try {
    // Read and parse errors land in the catch below as an error note, and the journal stays in
    // place.
    const Journal journal = Journal::parse(readFile(path));
    // A committed journal means every temporary was written, so the install can go forward. In
    // staging some temporaries may be missing, so the only option is to undo.
    if (journal.committed) {
      commit(root_, journal);
      notes.push_back({false, fmt::format("中断された更新のインストールを終えました: {}", root_.string())});
    } else {
      // No folder list is passed here, so only the temporaries and the journal are removed.
      undoStaging(root_, journal, {});
      notes.push_back({false, fmt::format("中断された更新の一時ファイルを取り除きました: {}", root_.string())});
    }
  } catch (const std::exception& error) {
    // Errors are collected as notes and never thrown, so the start goes on whatever state the
    // journal is in.
    notes.push_back({true, fmt::format("中断された更新を片付けられませんでした: {}: {}", path.string(), logDescription(error))});
  }
}

std::vector<Installation::Note> Installation::recover(const fs::path& program, const fs::path& home) {
  std::vector<Note> notes;
  std::error_code error;
  const fs::path resolved = fs::canonical(program, error);
  const fs::path homeFolder = fs::canonical(home, error);
  // Without a program that resolves inside a bin folder, there is nothing to recover and no note.
  if (error || resolved.parent_path().filename() != "bin") return notes;
  const fs::path self = resolved.parent_path().parent_path();
  // A program started from a folder that the old swap left aside belongs to the folder it came from.
  static const std::regex aside(R"(\.(.+)\.(old|new)-[0-9A-Fa-f]{8})");
  std::smatch match;
  const std::string selfName = self.filename().string();
  // For example, a program in /home/u/.voice.old-1a2b3c4d/bin belongs to /home/u/voice.
  const fs::path root = std::regex_match(selfName, match, aside) ? self.parent_path() / match[1].str() : self;
  if (!isInside(root, homeFolder)) return notes;
  // Leftovers are restored first, so a root that the old swap emptied gets its program back before
  // its journal is looked at.
  restoreLeftovers(root, notes);
  removeStrayTemporaries(root);
  // Only a root that holds a marker, which makes it an installation, has its journal acted on.
  if (fs::is_regular_file(root / kMarkerFile, error) && fs::exists(root / kJournalFile, error)) {
    Installation(root).finishPending(notes);
  }
  return notes;
}

}  // namespace platform
