/*
 * Resolves the XDG data and cache folders, the home folder and the temporary folder from
 * environment variables, reading them afresh on each call. Data and caches fall back to a
 * home-relative folder and then to the temporary folder. Home falls back to the password database.
 */
#include "platform/sys/StandardPaths.h"

#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "platform/sys/Environment.h"

namespace platform::StandardPaths {

std::filesystem::path applicationSupportDirectory() {
  // The base-directory rules ignore a relative XDG_DATA_HOME.
  const auto xdg = Environment::value("XDG_DATA_HOME");
  // An unset, empty or relative XDG_DATA_HOME all fall through to the home-based folder.
  if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  // Without a usable home, a relative ".local/share" would land in whatever folder the process runs in.
  const auto home = homeDirectory();
  if (home.is_absolute()) return home / ".local" / "share";
  return temporaryDirectory();
}

std::filesystem::path cachesDirectory() {
  const auto xdg = Environment::value("XDG_CACHE_HOME");
  if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  const auto home = homeDirectory();
  if (home.is_absolute()) return home / ".cache";
  return temporaryDirectory();
}

std::filesystem::path homeDirectory() {
  const auto home = Environment::value("HOME");
  // An empty HOME is treated like an unset one and falls through to the password database.
  if (home && !home->empty()) return *home;
  // sysconf gives -1 when it suggests no size, so a 16384-byte buffer is used instead.
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A nonzero result (including a buffer that is too small) or a null result for an unknown uid
  // both yield an empty path, which the callers above treat as no absolute home.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

std::filesystem::path temporaryDirectory() {
  const auto tmp = Environment::value("TMPDIR");
  if (tmp && !tmp->empty()) return *tmp;
  return "/tmp";
}

}  // namespace platform::StandardPaths
