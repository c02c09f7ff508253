// The swap of a set: its lock, the moves that never replace what is there (also on file systems
// without renameat2's RENAME_NOREPLACE), the replacement of a downloaded set by a staged one, and
// the settling of one a killed process left.

#include "speech/Shared/Download/ModelCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/CancellationError.h"
#include "speech/Shared/AppLogger.h"

namespace tesselaudio::ModelCache {
namespace {

namespace fs = std::filesystem;
using platform::FileError;
using detail::besideFolder;
using detail::isPresent;
using detail::logger;
using detail::removeQuietly;

constexpr auto kLockPoll = std::chrono::milliseconds(25);

bool isPosix(const FileError& error, int code) {
  return error.domain() == FileError::kPosixDomain && error.code() == code;
}

bool isOccupied(const FileError& error) { return isPosix(error, EEXIST) || isPosix(error, ENOTEMPTY); }

// Renames `from` to `to` without replacing what is there. Where the file system has neither
// RENAME_NOREPLACE nor hard links, the check and the rename are two steps; the set's lock, which
// the caller holds, keeps every other load out between them.
void moveWithoutReplacing(const fs::path& from, const fs::path& to) {
  try {
    platform::renameWithoutReplacing(from, to);
  } catch (const FileError& error) {
    if (error.domain() != FileError::kPosixDomain || !platform::isLinkRefusal(error.code()) || error.filePath() != to) {
      throw;
    }
    if (isPresent(to)) throw FileError::fromErrno("rename", from, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) throw FileError::fromErrno("rename", from, errno);
  }
}

// A set folder that is a mount point (EBUSY) or lies on another file system than its staging
// (EXDEV) can never be swapped: the staged set goes, and the error names the folder.
[[noreturn]] void cannotSwap(const fs::path& staged, const fs::path& folder, const FileError& error) {
  logger().error(fmt::format("The model set at {} cannot be replaced here ({}): it is {}; put the set there by hand",
                             folder.string(), error.description(),
                             error.code() == EBUSY ? "a mount point" : "on another file system than " + staged.string()));
  discardStaging(staged);
  throw FileError::fromErrno("rename", folder, error.code());
}

bool cannotEverSwap(const FileError& error) { return isPosix(error, EXDEV) || isPosix(error, EBUSY); }

Replacement refuse(const fs::path& staged, const fs::path& folder) {
  logger().warning("A model set that was not downloaded here is at " + folder.string() +
                   "; it is kept and the download staged at " + staged.string() + " is discarded");
  discardStaging(staged);
  return Replacement::refused;
}

// Puts a set renamed aside back in its place, never over what is there now.
void putBack(const fs::path& aside, const fs::path& folder) {
  try {
    moveWithoutReplacing(aside, folder);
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
    moveWithoutReplacing(aside, discarded);
  } catch (const FileError& error) {
    logger().warning("Could not remove " + aside.string() + ": " + error.description());
    return;
  }
  removeQuietly(discarded);
}

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat), or
// none when there is no such process.
std::optional<unsigned long long> startTimeOf(pid_t pid) {
  std::string stat;
  try {
    stat = platform::readFile(fmt::format("/proc/{}/stat", pid));
  } catch (const platform::Error&) {
    return std::nullopt;
  }
  // The command name in parentheses may hold blanks; the fields after it do not.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  unsigned long long start = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &start) != 1) {
    return std::nullopt;
  }
  return start;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "?";
  return name;
}

// Whether the holder named by a ".held" file's `content` is a process of this host that is gone:
// no process with its id, or one that started at another time.
bool processOfThisHostIsGone(const std::string& content) {
  char host[256] = {};
  long pid = 0;
  unsigned long long start = 0;
  if (std::sscanf(content.c_str(), "%255s %ld %llu", host, &pid, &start) != 3 || pid <= 0) return false;
  if (host != hostName()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  const auto now = startTimeOf(static_cast<pid_t>(pid));
  return !now || *now != start;
}

// What ".held" holds after `renewals` renewals: the holder's token and a count of fixed width,
// so that every renewal rewrites the whole file in place.
std::string heldContent(const std::string& token, std::uint64_t renewals) {
  return fmt::format("{} {:016x}\n", token, renewals);
}

std::string randomHex() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}", static_cast<uint64_t>(random()));
}

std::string readOrEmpty(const fs::path& path) {
  try {
    return platform::readFile(path);
  } catch (const platform::Error&) {
    return {};
  }
}

}  // namespace

SetLock::SetLock(const fs::path& at, std::stop_token stop, const SetLockClock& clock)
    : clock_(clock),
      lockPath_(besideFolder(folderPath(at), ".lock")),
      heldPath_(besideFolder(folderPath(at), ".held")) {
  detail::createDirectories(lockPath_.parent_path());
  bool waiting = false;
  while (!lockFile()) {
    if (!waiting) logger().info("Waiting for another load of " + folderPath(at).string());
    waiting = true;
    clock_.sleepFor(kLockPoll, stop);
  }
  onCallerStop_.emplace(std::move(stop), RequestStop{&fence_});
}

SetLock::~SetLock() {
  if (fd_ >= 0) {
    // Unlinked while still held: a waiter that opened this file finds on locking it that the
    // name now leads elsewhere, and starts again.
    ::unlink(lockPath_.c_str());
    ::close(fd_);
    return;
  }
  if (heldFd_ < 0) return;
  renewal_.request_stop();
  if (renewal_.joinable()) renewal_.join();
  // A waiter that judged this holder gone may have put its own file there.
  if (readOrEmpty(heldPath_).starts_with(token_ + " ")) ::unlink(heldPath_.c_str());
  ::close(heldFd_);
}

void SetLock::checkHeld() const {
  if (heldFd_ < 0 || readOrEmpty(heldPath_).starts_with(token_ + " ")) return;
  logger().error("The lock " + heldPath_.string() + " is another load's now; this one places nothing");
  fence_.request_stop();
  throw FileError::fromErrno("hold the lock", heldPath_, ENOLCK);
}

std::string SetLock::tag() const { return token_.empty() ? std::string() : token_.substr(token_.rfind(' ') + 1); }

bool SetLock::lockFile() {
  for (;;) {
    const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // A folder this process may not write to it cannot change either: there is nothing to keep out.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) return true;
    if (fd < 0) throw FileError::fromErrno("create", lockPath_, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK || error == EINTR) return false;
      if (error != ENOLCK) throw FileError::fromErrno("lock", lockPath_, error);
      // No lock daemon behind this file system: the file is no lock here, the exclusive ".held" is.
      ::unlink(lockPath_.c_str());
      return createHeldFile();
    }
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd, &locked) == 0 && ::stat(lockPath_.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      fd_ = fd;
      return true;
    }
    ::close(fd);  // its holder removed it while we opened it: the name leads to another file now
  }
}

bool SetLock::createHeldFile() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string token =
        fmt::format("{} {} {} {}", hostName(), ::getpid(), startTimeOf(::getpid()).value_or(0), randomHex());
    const std::string first = heldContent(token, 0);
    const int fd = ::open(heldPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      const bool written = ::write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size());
      if (!written) {
        const int error = errno == 0 ? EIO : errno;
        ::close(fd);
        ::unlink(heldPath_.c_str());
        throw FileError::fromErrno("write", heldPath_, error);
      }
      heldFd_ = fd;
      token_ = token;
      renewal_ = std::jthread([this](std::stop_token stop) { renewHeldFile(stop); });
      return true;
    }
    if (errno != EEXIST) throw FileError::fromErrno("create", heldPath_, errno);
    const std::string content = readOrEmpty(heldPath_);
    if (!holderIsGone(content)) return false;
    // Take exactly that file away (a rename is one step), and check it is the one judged gone.
    const fs::path taken = heldPath_.string() + "." + randomHex() + ".taken";
    if (::rename(heldPath_.c_str(), taken.c_str()) != 0) continue;
    if (readOrEmpty(taken) == content) {
      logger().warning("Took over the lock " + heldPath_.string() + " from a load that is gone: " + content);
      ::unlink(taken.c_str());
      sighting_.reset();
      tookOver_ = true;
      continue;
    }
    // A live holder's file, or its renewal, came between the judging and the taking: it goes back.
    if (::link(taken.c_str(), heldPath_.c_str()) != 0) {
      logger().error("Could not give the lock " + heldPath_.string() + " back to its holder");
    }
    ::unlink(taken.c_str());
    return false;
  }
  return false;
}

bool SetLock::holderIsGone(const std::string& content) {
  const auto now = clock_.now();
  // Any change, a renewal or another holder, starts the lease again.
  if (!sighting_ || sighting_->content != content) sighting_ = Sighting{content, now};
  return now - sighting_->since > kLease || processOfThisHostIsGone(content);
}

void SetLock::renewHeldFile(std::stop_token stop) {
  bool failed = false;
  for (std::uint64_t renewals = 1;; ++renewals) {
    try {
      clock_.sleepFor(kRenewal, stop);
    } catch (const platform::CancellationError&) {
      return;
    }
    // A holder that woke after a takeover changes nothing more: its successor owns the set.
    if (!readOrEmpty(heldPath_).starts_with(token_ + " ")) {
      logger().error("The lock " + heldPath_.string() + " was taken over while this load was paused; it stops");
      fence_.request_stop();
      return;
    }
    // Into the file this lock made, wherever its name leads now: a taken-over file is nobody's.
    const std::string content = heldContent(token_, renewals);
    const bool renewed = ::pwrite(heldFd_, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()) &&
                         ::fdatasync(heldFd_) == 0;
    if (!renewed && !failed) {
      logger().warning("Could not renew the lock " + heldPath_.string() + ": " + std::strerror(errno));
    }
    failed = !renewed;
  }
}

std::optional<SetIdentity> setIdentity(const fs::path& at) {
  struct stat info {};
  if (::lstat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return SetIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

Replacement replaceWithStaged(const fs::path& staged, const fs::path& at) {
  const fs::path folder = folderPath(at);
  const fs::path aside = besideFolder(folder, ".replaced");
  if (!isPresent(folder)) {
    detail::createDirectories(folder.parent_path());
    try {
      moveWithoutReplacing(staged, folder);
      return Replacement::placed;
    } catch (const FileError& error) {
      if (cannotEverSwap(error)) cannotSwap(staged, folder, error);
      if (!isOccupied(error)) throw;
    }
    return refuse(staged, folder);
  }
  if (isUsersSet(folder)) return refuse(staged, folder);
  try {
    moveWithoutReplacing(folder, aside);
  } catch (const FileError& error) {
    if (cannotEverSwap(error)) cannotSwap(staged, folder, error);
    throw;
  }
  // What was renamed aside may have become the user's since it was looked at.
  if (isUsersSet(aside)) {
    putBack(aside, folder);
    return refuse(staged, folder);
  }
  try {
    moveWithoutReplacing(staged, folder);
  } catch (const FileError& error) {
    if (!isOccupied(error)) {
      putBack(aside, folder);
      if (cannotEverSwap(error)) cannotSwap(staged, folder, error);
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
  // One marked by this process waits for its load's size diagnosis.
  if (isUnopenable(staged) && !isUnopenableOfThisProcess(staged)) discardStaging(staged);
  const bool ready = hasDownloadRecord(staged);
  try {
    if (isPresent(aside)) {
      if (!isPresent(folder)) {
        if (ready) {
          logger().info("Finishing the replacement of " + folder.string() + " that was interrupted");
          moveWithoutReplacing(staged, folder);
        } else {
          logger().info("Rolling back the replacement of " + folder.string() + " that was interrupted");
          moveWithoutReplacing(aside, folder);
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
  if (isUsersSet(folder)) {
    abandonStaging(staged, "the set at " + folder.string() + " was not downloaded here, so no download will resume");
  } else if (hasDownloadRecord(folder)) {
    // Left by a write of the record that a kill stopped; no write of ours runs under the lock.
    platform::removeStaleTemporaryFiles(folder, std::chrono::seconds(-1));
  }
}

bool needsSettling(const fs::path& staged, const fs::path& at) {
  const fs::path folder = folderPath(at);
  if (isPresent(besideFolder(folder, ".discarded")) || isPresent(besideFolder(folder, ".replaced")) ||
      !detail::stagingRootsOf(staged).empty()) {
    return true;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
  if (!listing) return false;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (platform::isTemporaryFileName(entry->d_name)) return true;
  }
  return false;
}

bool moveIntoDownloadedSet(const fs::path& from, const fs::path& to, std::stop_token stop) {
  const fs::path target = folderPath(to);
  fs::path set = target.parent_path();
  while (set.has_relative_path() && !hasDownloadRecord(set)) set = set.parent_path();
  if (!set.has_relative_path()) return false;
  const SetLock lock(set, std::move(stop));
  if (isUsersSet(set)) return false;
  // Listed first: a move that fails or is killed leaves a damaged download, never the user's set.
  std::map<std::string, int64_t> arriving;
  const std::string base = target.lexically_relative(set).generic_string();
  std::error_code code;
  if (detail::isFolder(from)) {
    for (fs::recursive_directory_iterator it(from, code); !code && it != fs::recursive_directory_iterator();
         it.increment(code)) {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
      arriving[base + "/" + it->path().lexically_relative(from).generic_string()] = static_cast<int64_t>(info.st_size);
    }
  } else if (struct stat info {}; ::lstat(from.c_str(), &info) == 0) {
    arriving[base] = static_cast<int64_t>(info.st_size);
  }
  detail::listInRecord(set, arriving);
  try {
    moveWithoutReplacing(from, target);
  } catch (const FileError& error) {
    if (!isPosix(error, EXDEV)) throw;
    const fs::path copy = besideFolder(target, ".incoming");
    removeQuietly(copy);
    fs::copy(from, copy, fs::copy_options::recursive, code);
    if (code) {
      removeQuietly(copy);
      throw FileError::fromErrno("copy", from, code.value());
    }
    try {
      moveWithoutReplacing(copy, target);
    } catch (const FileError&) {
      removeQuietly(copy);
      throw;
    }
    removeQuietly(from);
  }
  return true;
}

bool removeDownloadedSet(const fs::path& at, std::stop_token stop) {
  const fs::path folder = folderPath(at);
  if (!isPresent(folder)) return true;
  try {
    const SetLock lock(folder, std::move(stop));
    if (isUsersSet(folder)) {
      logger().warning("The model set at " + folder.string() + " was not downloaded here and is left as it is");
      return false;
    }
    const fs::path discarded = besideFolder(folder, ".discarded");
    removeQuietly(discarded);
    moveWithoutReplacing(folder, discarded);
    removeQuietly(discarded);
    return true;
  } catch (const FileError& error) {
    logger().warning("Could not remove " + folder.string() + ": " + error.description());
    return false;
  }
}

}  // namespace tesselaudio::ModelCache
