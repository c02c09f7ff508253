/*
 * Answers HostEnvironment's questions from the real system through POSIX calls, reporting each
 * failure as nullopt rather than throwing, and keeps the process-wide environment in a registry.
 * current() and replace() share one shared_ptr behind one mutex, so a caller holding the old
 * environment keeps it alive after a replacement. The registry is allocated once and never freed,
 * so it outlives static destruction.
 */
#include "platform/sys/HostEnvironment.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <mutex>
#include <utility>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<const HostEnvironment> environment = std::make_shared<HostEnvironment>();
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

std::optional<std::string> HostEnvironment::readFile(const std::filesystem::path& path) const {
  // Plain read(2): files under /proc report a size of 0, so read until the end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // A return of 0 means end of file, so the whole file has been appended by now.
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::optional<HostEnvironment::Uname> HostEnvironment::uname() const {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  // The utsname fields are fixed char arrays, copied here into strings.
  return Uname{names.sysname, names.release, names.machine};
}

std::optional<long> HostEnvironment::sysconf(int name) const {
  const long value = ::sysconf(name);
  // A -1 with no errno check covers both a failed call and a limit with no fixed value.
  if (value == -1) return std::nullopt;
  return value;
}

std::optional<std::int64_t> HostEnvironment::availableCapacity(const std::filesystem::path& path) const {
  // A caches folder nobody has created yet still lies on the volume of its nearest existing parent.
  std::filesystem::path probe = path;
  std::error_code error;
  // Climbs while the path is missing, e.g. "/home/u/.cache/app" to "/home/u/.cache" to "/home/u".
  // A relative "a" climbs to an empty path and gives nullopt. An exists() error counts as missing.
  while (!probe.empty() && !std::filesystem::exists(probe, error) && probe.has_relative_path()) {
    probe = probe.parent_path();
  }
  if (probe.empty()) return std::nullopt;
  struct statvfs volume {};
  if (::statvfs(probe.c_str(), &volume) != 0) return std::nullopt;
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t blocks = volume.f_bavail;
  const std::uint64_t blockBytes = volume.f_frsize;
  // Clamps instead of overflowing: with 4096-byte blocks, any count above max/4096 yields the
  // int64 maximum. A block size of 0 skips the check and gives 0.
  if (blockBytes != 0 && blocks > kLargest / blockBytes) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * blockBytes);
}

HostEnvironment::OperatingSystemVersion HostEnvironment::operatingSystemVersion() const {
  return {15, 0, 0};
}

std::shared_ptr<const HostEnvironment> HostEnvironment::current() {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  return r.environment;
}

std::shared_ptr<const HostEnvironment> HostEnvironment::replace(
    std::shared_ptr<const HostEnvironment> environment) {
  // A null argument installs a fresh real environment, so current() never returns null.
  if (!environment) environment = std::make_shared<HostEnvironment>();
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  // The swap and the return of the previous environment happen under the same lock as current().
  return std::exchange(r.environment, std::move(environment));
}

}  // namespace platform
