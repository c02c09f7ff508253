#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/crypto/HashFunction.h"
#include "speech/Shared/Download/RemoteFile.h"
#include "speech/Shared/Download/SetLockClock.h"

namespace platform {
class FileError;
}  // namespace platform

namespace tesselaudio {
class AppLogger;
}

// The on-disk model cache, one folder tree per repository under the models root
// (MLModelConfigurationUtils::defaultModelsDirectory):
//
//   <models root>/<Repo::folderName()>/            the repository folder, `at` of every operation
//     .tesselaudio-revision                        revision marker: the revision and one line feed,
//                                                  UTF-8, written atomically; only for revisions
//                                                  other than "main"; read back trimmed and
//                                                  compared case-sensitively
//     <path>                                       a cached file: its hub path, less "<subPath>/"
//     .tesselaudio-download                        download record (see DownloadRecord), written
//                                                  into the staged set once it is whole and opens
//     .tesselaudio-listing                         what the hub's listing said of each file when it
//                                                  was fetched: "tesselaudio-listing 1", then one
//                                                  line "<size>\t<content id>\t<path>" per file
//                                                  (keepStagedMatching)
//     <path>.partial, <path>.partial.etag          a download in progress (see FileDownloader)
//     <Name>.mlmodelc/model.onnx                   the compiled model: a bundle (".mlmodelc" or
//                                                  ".mlpackage") is complete once it holds this;
//                                                  coremldata.bin beside it is optional
//   <models root>/.<folderName>.incoming/<folderName>/   the staging folder of a download ("/" in
//                                                  the first folderName written as "-")
//   <models root>/.<folderName>.held-<tag>.incoming/<folderName>/   the same, of a holder of a
//                                                  ".held" file (claimStaging)
//   <models root>/.<folder>.replaced, .<folder>.discarded   a downloaded set on its way out
//   <models root>/.<folder>.lock, .<folder>.held   the set's lock while a load changes it (SetLock)
//   <models root>/.<folder>.does-not-open          the hub's listing of a set whose content the
//                                                  runtime of this version refused (rememberUnopenable)
//
// The rules live in one file each: the record (whose a set is, what it lists) in
// ModelCacheRecord.cpp, the staging folder in ModelCacheStaging.cpp, the swap with its lock and its
// moves on file systems without renameat2's RENAME_NOREPLACE in ModelCacheSwap.cpp.
//
// A repository folder holding anything but no download record is the user's: placed by hand, or
// downloaded by a version that wrote no record (see isUsersSet). This namespace is the only code
// that removes, renames, links or writes in the models folder; it never does so in the user's set,
// and replaces a downloaded set only by renaming a whole staged set into its place.
// Stateless functions on local folders, safe from any thread; concurrent callers work on different
// files. Log lines go to the logger of model delivery (category "DownloadUtils"). File-system
// failures are platform::FileError values; a missing file (see isMissingFile) is never an error for
// the purges, attributesIfPresent or the legacy adoption.
namespace tesselaudio::ModelCache {

inline constexpr const char* kRevisionMarkerName = ".tesselaudio-revision";
inline constexpr const char* kDownloadRecordName = ".tesselaudio-download";
inline constexpr const char* kListingNoteName = ".tesselaudio-listing";
inline constexpr const char* kCompiledModelFile = "model.onnx";

// What lstat(2) says of an item; a symbolic link is reported as itself.
struct FileAttributes {
  enum class Type { regular, directory, symbolicLink, other };
  Type type = Type::other;
  int64_t size = 0;

  bool operator==(const FileAttributes&) const = default;
};

// The folder `path` names, without "." and ".." parts or a trailing separator ("/a/b/" and
// "/a/b/." name "/a/b"), so that its parent is the folder above it; the root stays the root.
std::filesystem::path folderPath(const std::filesystem::path& path);

// Ties the folder to `revision` before a download: keeps it when its marker holds the revision, or
// when the revision is "main" and it has no marker (creating the folder when absent); otherwise
// removes whatever is at `at`, creates the folder again and, for a revision other than "main",
// writes the marker. Throws FileError.
void prepareForDownload(const std::filesystem::path& at, const std::string& revision);

// What a download record says. A record is a regular file (not a link) that reads as one of two
// forms: today's, "tesselaudio-download 1" on its first line and then one line each
// "repository <remote path>", "revision <revision>" and "file <size> <path>" for every file the
// download left in the set; or an earlier version's, the revision alone on one line, which lists
// no files. Anything else named like a record is not one.
struct DownloadRecord {
  std::string repository;                               // empty in an earlier version's record
  std::string revision;
  std::optional<std::map<std::string, int64_t>> files;  // none in an earlier version's record

  bool operator==(const DownloadRecord&) const = default;
};

// The record in the folder `at`, or none when there is none that reads as one. Never throws.
std::optional<DownloadRecord> readDownloadRecord(const std::filesystem::path& at);
// Whether `at` holds a record (readDownloadRecord is not none).
bool hasDownloadRecord(const std::filesystem::path& at);
// Writes today's record into the folder `at` atomically, listing every file below it with its
// size. Throws FileError.
void writeDownloadRecord(const std::filesystem::path& at, const std::string& revision,
                         const std::string& repository = {});
// Whether something is at `at` that is the user's: anything but a folder; a folder that is not
// empty and holds no record; one whose record lists its files and that holds an item the record
// does not list; or one with an earlier version's record that holds a file outside its bundles
// (".mlmodelc", ".mlpackage" folders), which that record cannot vouch for. The temporary files of
// the cache's own atomic writes count for nothing. The cache never removes, moves or writes into
// such a set.
bool isUsersSet(const std::filesystem::path& at);
// The same, where the repository's file set is known (its required names, a name standing for all
// below it): an earlier version's record then vouches for what lies in that set and nothing else.
bool isUsersSet(const std::filesystem::path& at, const std::set<std::string>& fileSet);

// What tells the set in place from one put there later: its folder's device and inode.
struct SetIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const SetIdentity&) const = default;
};
// The identity of the folder at `at`, or none when no folder is there. Never throws.
std::optional<SetIdentity> setIdentity(const std::filesystem::path& at);

// Keeps other loads away from the set at `at` (a repository folder) while one changes it, from the
// settling of an interrupted replacement to the swap: other threads of this process and other
// processes alike. An flock(2) on ".<folder>.lock" beside the set; where the file system refuses
// locks (ENOLCK: NFS without a lock daemon, maybe shared by several machines), ".<folder>.held"
// created exclusively with the holder's host, process id, start time and a renewal count. Its
// holder renews it every few seconds while it holds it; a waiter takes it over once its holder is
// a process of this host that is gone, or once it went unrenewed for longer than a lease on the
// waiter's own clock, whatever host wrote it. The lock file goes when the lock does. The wait
// polls, logging once that it waits, so that `stop` ends it. Where this process may not write
// beside the set, it could not change the set either: the lock holds nothing.
// A holder paused past the lease (a suspended machine) may wake to find its ".held" taken over:
// each renewal looks, and once another holder's file is there the lock is lost: stopToken() is
// requested and checkHeld() throws, so that the woken holder changes nothing its successor owns.
// Not reentrant: a thread holding the lock of a set must not take it again.
class SetLock {
 public:
  // A holder without flock rewrites its ".held" this often, flushed, so that other hosts see it
  // alive.
  static constexpr std::chrono::seconds kRenewal{5};
  // A ".held" unchanged for longer than this lost its holder: six renewals in a row may go missing
  // (a stalled NFS server, a starved machine) before a crashed holder's set is freed, which then
  // waits half a minute at most. Timed by the waiter's own clock, since the hosts sharing the
  // folder need not agree on the time.
  static constexpr std::chrono::seconds kLease{30};

  // Throws CancellationError once `stop` is requested while waiting; FileError when no lock file
  // can be made beside the set. `clock` times the waits and the lease of a ".held" file.
  // REQUIRES: `clock` outlives the lock.
  SetLock(const std::filesystem::path& at, std::stop_token stop,
          const SetLockClock& clock = SetLockClock::steady());
  ~SetLock();
  SetLock(const SetLock&) = delete;
  SetLock& operator=(const SetLock&) = delete;

  // Requested once the caller's stop is, or once the lock is lost to another holder.
  std::stop_token stopToken() const { return fence_.get_token(); }
  // Whether this lock took over a ".held" whose holder was judged gone: what that holder left
  // beside the set may still be written by it, should it wake.
  bool tookOver() const { return tookOver_; }
  // Throws FileError (ENOLCK, naming ".held") when another holder's ".held" is in place of this
  // lock's. Reads the file; nothing to check under flock(2).
  void checkHeld() const;
  // What names this holder's own staging folder (see claimStaging): the random part of its token;
  // empty under flock(2), where no holder is taken over.
  std::string tag() const;

 private:
  struct RequestStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  // What a waiter last found in ".held", and since when by its clock.
  struct Sighting {
    std::string content;
    std::chrono::steady_clock::time_point since;
  };

  bool lockFile();
  bool createHeldFile();
  bool holderIsGone(const std::string& content);
  void renewHeldFile(std::stop_token stop);

  const SetLockClock& clock_;
  std::filesystem::path lockPath_;
  std::filesystem::path heldPath_;
  int fd_ = -1;        // the flock(2)ed file, or -1
  int heldFd_ = -1;    // the ".held" file this lock created, or -1
  std::string token_;  // what names this holder at the start of ".held" while it holds it, or empty
  std::optional<Sighting> sighting_;
  bool tookOver_ = false;
  mutable std::stop_source fence_;
  std::optional<std::stop_callback<RequestStop>> onCallerStop_;
  std::jthread renewal_;  // renews ".held" while this lock holds it
};

// Remembers beside the set at `at` that this version's runtime refused the content of the set the
// hub lists as `listing`, and why (one line): the next download of the same listing by the same
// version is refused at once. Never throws: a note that cannot be written is logged.
void rememberUnopenable(const std::filesystem::path& at, const std::vector<RemoteFile>& listing,
                        const std::string& reason);
// Why the set listed as `listing` did not open here before, or none when no note holds this listing
// (paths, sizes and content ids, whatever their order) for this version (kBuildVersion): a note of
// another version, or of another listing, refuses nothing. Never throws.
std::optional<std::string> unopenableReason(const std::filesystem::path& at, const std::vector<RemoteFile>& listing);
// Whether a note beside the set at `at` remembers a refusal by this version (kBuildVersion), of
// whichever listing: a note of another version, or one that does not read as a note, does not.
// Never throws.
bool remembersUnopenable(const std::filesystem::path& at);
// The note's place: ".<folder>.does-not-open" beside the set at `at`.
std::filesystem::path unopenableNotePath(const std::filesystem::path& at);
// The version of this build, which a does-not-open note is written for.
std::string_view buildVersion();
// Drops the note, once a set opened. Never throws.
void forgetUnopenable(const std::filesystem::path& at);

// The staging folder of the repository folder `folderName` (which may hold a "/") under the models
// root `directory`: <directory>/.<folderName, "/" as "-">.incoming/<folderName>.
std::filesystem::path stagingFolder(const std::filesystem::path& directory, const std::string& folderName);
// Makes the staging folder of the holder of `lock` the one a download into the set whose plain
// staged set is `staged` (stagingFolder) resumes, and returns that holder's staged set. A holder
// of a ".held" file stages in ".<name>.held-<tag>.incoming" beside the plain staging folder, so
// that a holder woken after a takeover, which still names its own folder, writes, renames and
// creates nothing in its successor's; under flock(2) the plain folder serves. Of the staging folders
// left (the plain one, and those of holders whose lock went), one is adopted by a rename: one whose
// set carries its record (a replacement to finish), else the one changed last; the others go. When
// there were several, the adopted one is distrusted (distrustStaging). Never throws: a folder that
// cannot be adopted goes, and the download starts afresh.
// REQUIRES: the caller holds `lock`.
std::filesystem::path claimStaging(const std::filesystem::path& staged, const SetLock& lock);
// The staged set a claim would adopt now (see claimStaging), or `staged` when no staging folder is
// there. Without the lock: for looking only. Never throws.
std::filesystem::path foundStaging(const std::filesystem::path& staged);

// Fills the staging folder `staged` with hard links to what the downloaded set at `at` holds, so
// that a download into it fetches only the rest; the entries `leaving` (paths relative to `at`, with their
// partial files), the download record and partial files are left out. Items that cannot be linked
// are left out too (they are fetched again). A linked file is noted as fetched under no listing, so
// that keepStagedMatching checks its bytes. Nothing at `at` changes; nothing is linked
// from a set that is the user's. Never throws.
void seedStaging(const std::filesystem::path& at, const std::filesystem::path& staged,
                 const std::set<std::string>& leaving);
// Makes the staged set at `staged` hold only what `listing` (paths relative to `staged`) names as
// it is now, before anything is fetched into it: a file or partial download kept from a download
// cut short, or lent by the set in place, stays only when the listing it was fetched under gave
// the same size and content id; otherwise it goes, with its partial download, and is fetched again.
// What was fetched under which listing is in the staged set's ".tesselaudio-listing", so that a
// resume under an unchanged listing reads no kept file; a kept file that no note covers is hashed
// against the listing's content id (or, without one, compared by size). Then notes `listing` for
// the staged set. Never throws: what cannot be removed is logged, and a note that cannot be written
// leaves the next resume to hash.
void keepStagedMatching(const std::filesystem::path& staged, const std::vector<RemoteFile>& listing);
// Checks every file `listing` names (paths relative to `staged`) by its bytes, as keepStagedMatching
// checks a file no note covers. Throws DownloadError::notAsListed for the first that does not match,
// which is removed first, so that the next download fetches it again.
void verifyStaged(const std::filesystem::path& staged, const std::vector<RemoteFile>& listing);
// Throws FileError (EBUSY, EXDEV), naming `at`, when a set staged at `staged` could never take
// the place of `at`: `at` is a mount point, or lies on another mount than the staging folder.
// Found by a trial rename of an empty folder and by the mounts of the two places, before anything
// is fetched; leaves nothing behind. Other failures of the trial are not its business: they pass.
// REQUIRES: the caller holds the set's SetLock.
void checkReplaceable(const std::filesystem::path& staged, const std::filesystem::path& at);
// Whether `error` is such a refusal: a POSIX EBUSY or EXDEV that names the folder it concerns.
bool isUnreplaceable(const platform::FileError& error);
// After a failed download into `staged`: removes the links seedStaging made to the set at `at` (so
// that removing that set frees its space), keeps what was downloaded for a resume, and removes
// folders left empty, up to the staging folder's own. Never throws.
void releaseStaging(const std::filesystem::path& staged, const std::filesystem::path& at);
// Removes the staged set and its staging folder. Never throws.
void discardStaging(const std::filesystem::path& staged);
// Makes a download into `staged` trust nothing a holder of the set's lock that was taken over may
// still write to through a file it has open: partial downloads go, and the note of what was fetched
// under which listing, so that every kept file is checked by its bytes. Never throws.
void distrustStaging(const std::filesystem::path& staged);
// Removes staging that no download will resume, logging why. Never throws.
void abandonStaging(const std::filesystem::path& staged, const std::string& why);
// Marks a whole staged set whose networks do not open: it never moves in and stays only for the
// size diagnosis of this process's load (a changed listing, the diagnosis, or
// settleInterruptedReplacement in another process discards it). Never throws.
void markUnopenable(const std::filesystem::path& staged);
// Whether the staged set is so marked, and whether by this process.
bool isUnopenable(const std::filesystem::path& staged);
bool isUnopenableOfThisProcess(const std::filesystem::path& staged);

enum class Replacement { placed, refused };

// Puts the staged set, which carries its record, in the place of `at`, by renames that never
// replace: nothing there, the staged set is renamed in; a downloaded set there is renamed aside to
// ".<folder>.replaced", checked again, the staged set renamed in and the old one removed. Whenever
// the user's set is found at `at` or aside (placed before or during the download), it stays or is
// put back, and the staged set is discarded with a log line (refused). A process killed between the
// renames leaves what settleInterruptedReplacement finishes or rolls back. On failure `at` is as
// it was. A set folder that is a mount point (EBUSY) or on another file system than its staging
// (EXDEV) gets an error naming it, and the staged set is discarded. Throws FileError.
// REQUIRES: the caller holds the set's SetLock.
Replacement replaceWithStaged(const std::filesystem::path& staged, const std::filesystem::path& at);
// Finishes or rolls back a replacement that a killed process left: a staged set that carries its
// record goes in place (refused as above when the user's set is there), else a set renamed aside
// goes back; a downloaded set left aside beside one in place is removed; a staged set another
// process marked unopenable is discarded, and so is a download to resume when the set in place is
// the user's; the
// temporary files of a killed write of the record go. A staging folder without a record is
// otherwise a download to resume and stays. Never throws;
// what it cannot settle is logged.
// REQUIRES: the caller holds the set's SetLock.
void settleInterruptedReplacement(const std::filesystem::path& staged, const std::filesystem::path& at);
// Whether anything is left for settleInterruptedReplacement: a staging folder, a set aside or
// discarded, or a temporary file in the set. Without the lock: a replacement in progress always
// leaves one of these, and with none of them the set in place is whole.
bool needsSettling(const std::filesystem::path& staged, const std::filesystem::path& at);

// Writes the file `name` (relative to `at`) holding `bytes` into the downloaded set at `at`
// atomically, under the set's lock, listing it in the set's record first (an earlier version's
// record becomes today's), so that the set stays one downloaded here whatever stops the write.
// Nothing is written into the user's set or where no set is. Returns whether it was written. Throws
// CancellationError when `stop` is requested while it waits for the lock; any other failure is
// logged.
bool writeIntoDownloadedSet(const std::filesystem::path& at, const std::string& name, std::string_view bytes,
                            std::stop_token stop);

// Moves `from` (a model compiled elsewhere, say) to `to` inside a downloaded set, under the set's
// lock, never over what is there, listing its files in the set's record first; across file systems
// it is copied first beside `to`. Returns false, moving nothing, when no downloaded set holds `to`
// or the set there is the user's. Throws FileError when the move fails (`to` is then as it was), and
// CancellationError when `stop` is requested while it waits for the lock.
bool moveIntoDownloadedSet(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::stop_token stop);

// Removes the set at `at` for a fresh download, under the set's lock, only when it is not the
// user's; the user's set is left as it is with a log line. Returns whether nothing is at `at`
// afterwards. Throws CancellationError when `stop` is requested while it waits for the lock; any
// other failure is logged.
bool removeDownloadedSet(const std::filesystem::path& at, std::stop_token stop);

// The required names (relative to `at`) that are not usable yet, sorted ascending: a bundle
// (".mlmodelc" or ".mlpackage") without model.onnx at its top, or holding a ".partial" item
// anywhere inside; any other name with nothing at its place (a folder counts as present). Never
// throws.
std::vector<std::string> incompleteFiles(const std::filesystem::path& at, const std::set<std::string>& requiredFiles);
// incompleteFiles is empty.
bool isCacheComplete(const std::filesystem::path& at, const std::set<std::string>& requiredFiles);

// The names with nothing at their place, sorted ascending. Never throws.
std::vector<std::string> missingModels(const std::filesystem::path& at, const std::set<std::string>& models);
// Throws DownloadError::modelNotFound with the first missing name in sorted order.
void verifyModelsPresent(const std::filesystem::path& at, const std::set<std::string>& models);

// Checks a compiled model's folder. Throws FileError in the platform's file-error domain, in this
// order: fileNoSuchFile (4) for nothing at `at`, "Model file not found: <name>"; fileReadCorruptFile
// (259) for a non-folder, "Model path is not a directory: <name>"; fileReadCorruptFile (259) with the
// path of the missing "model.onnx", "Missing model.onnx in model: <name>".
void validateCompiledModelLayout(const std::filesystem::path& at, const std::string& name);

// Removes at/name, at/name.partial and at/name.partial.etag for each name in order (folders with
// their contents, links as themselves), logging each removal; a missing item is passed over
// silently, any other failure is logged as a warning. Never throws.
void purgeCorruptedFiles(const std::vector<std::string>& names, const std::filesystem::path& at);

// Removes the whole folder and logs the outcome; never throws.
void purgeCorruptedCache(const std::filesystem::path& at);

// Creates the folder `at` with its ancestors even where a plain file blocks one of them: a blocking
// item strictly below `within` (the repository folder or the models root) is logged, removed and
// replaced by a folder. A blocking item at or above `within`, or anywhere when `at` does not lie
// below `within`, is left alone and the creation fails. Throws FileError.
void createDirectoryRobustly(const std::filesystem::path& at, const std::filesystem::path& within);

// For the listed files with a published size above 0 whose local copy (the listed path less
// "<subPath>/") is smaller (0 when missing or unreadable): "<local path> (<local>/<published> bytes)",
// sorted ascending. Never throws.
std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const std::filesystem::path& at,
                                         const std::optional<std::string>& subPath);

// True when the error, or an error in its chain of underlying errors, says that a file does not
// exist: file-error codes 4 and 260, POSIX ENOENT (also as a std::system_error). A chain that loops
// back on itself ends with false.
bool isMissingFile(const std::exception& error);
bool isMissingFile(const std::exception_ptr& error);

// The item's attributes, or none when nothing is there. Throws FileError for any other failure.
std::optional<FileAttributes> attributesIfPresent(const std::filesystem::path& at);

// What a legacy folder holds: compiled-model folders ("" for the repository folder itself when its
// name ends in ".mlmodelc") and regular files outside them, as paths relative to the folder.
struct LegacyContents {
  std::set<std::string> bundles;
  std::set<std::string> files;

  bool operator==(const LegacyContents&) const = default;
};

// The contents of a legacy folder: one for a revision other than "main", without a marker. None
// for any other folder or when nothing is at `at`. Items whose links lead outside the folder,
// partial downloads and items that vanish meanwhile are passed over. Throws FileError.
std::optional<LegacyContents> legacyCacheContents(const std::filesystem::path& at, const std::string& revision);

// Keeps what a legacy folder holds of the revision's listing `files` and writes the marker, so that
// only the rest is downloaded again: files whose size and content id match stay, except in a
// compiled model with any mismatching file, which goes as a whole; unlisted files and compiled
// models, files without a content id and partial downloads beside kept files are removed. Nothing
// outside the folder is removed (links are removed as themselves). Does nothing for a folder that
// is not a legacy one.
// Throws DownloadError::invalidResponse, before anything is hashed or removed, for a listed path
// that leaves the folder; FileError or CryptoError for other failures (missing files apart), which
// leave the marker unwritten.
void adoptLegacyCache(const std::filesystem::path& at, const std::string& revision,
                      const std::vector<RemoteFile>& files, const std::optional<std::string>& subPath);

// True when the regular file at `at` has the listed size (unless it is negative) and the listed
// content id (compared in lower case). False without a content id, for anything but a regular file,
// or when the file vanishes while being hashed. Throws FileError or CryptoError for other failures.
bool hasMatchingContent(const RemoteFile& file, const std::filesystem::path& at);

// The lower-case hexadecimal digest of a copy of `using_` (which may hold a fed prefix) fed with
// the file's bytes, read in 1 MiB chunks. Throws FileError when the file cannot be opened or read.
std::string hashFile(const std::filesystem::path& at, const platform::HashFunction& using_);

// What the files of the cache share; not for its users.
namespace detail {

// The logger of model delivery, category "DownloadUtils".
const AppLogger& logger();
// Whether anything (a dangling link too) is at `path`.
bool isPresent(const std::filesystem::path& path);
// Whether a folder is at `path`, following links.
bool isFolder(const std::filesystem::path& path);
// Whether `path` lies strictly below `root`, comparing lexically normal forms.
bool isStrictlyBelow(const std::filesystem::path& path, const std::filesystem::path& root);
// Creates the folder with its ancestors. Throws FileError.
void createDirectories(const std::filesystem::path& at);
// Removes whatever is at `path`, ignoring failures.
void removeQuietly(const std::filesystem::path& path);
// The item beside the set `folder` that names a step of its way: ".<name><suffix>".
std::filesystem::path besideFolder(const std::filesystem::path& folder, const char* suffix);
// The ".<name>.incoming" folder that holds a staged set, whatever depth its folder name has.
std::filesystem::path stagingRootOf(const std::filesystem::path& staged);
// The staging folders of the plain staged set `staged` there are: its own and every holder's.
// Never throws.
std::vector<std::filesystem::path> stagingRootsOf(const std::filesystem::path& staged);
// A ".mlmodelc" or ".mlpackage" name.
bool isBundleName(std::string_view name);
// Lower-case hexadecimal digits of `digest`.
std::string hex(const std::vector<uint8_t>& digest);
// Lists `added` (paths relative to the downloaded set `set`, with their sizes) in the set's record
// before they arrive, turning an earlier version's record into today's. Throws FileError.
void listInRecord(const std::filesystem::path& set, const std::map<std::string, int64_t>& added);

}  // namespace detail

}  // namespace tesselaudio::ModelCache
