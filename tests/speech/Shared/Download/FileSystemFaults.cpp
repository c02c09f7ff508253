/*
 * Replaces the C library's renameat2, link and flock for the whole process. Each replacement finds
 * the next definition once through dlsym(RTLD_NEXT) and either fails with the errno chosen through
 * the filesystemfaults setters or forwards the call. The counters are atomics shared by every
 * thread. renameat2 also counts its calls and can kill the process with SIGKILL before or after
 * the rename whose count matches.
 */
#include "tests/speech/Shared/Download/FileSystemFaults.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> renameError{0};  // file-scope names stay apart from a batch neighbour's
std::atomic<int> linkError{0};
std::atomic<int> lockError{0};
// -1 means never, since the rename count starts at 0 and only grows.
std::atomic<int> killAfter{-1};
std::atomic<int> renames{0};

template <typename Function>
Function nextDefinition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace filesystemfaults {

void setRenameError(int error) { renameError = error; }
void setLinkError(int error) { linkError = error; }
void setLockError(int error) { lockError = error; }
void killAfterRenames(int count) { killAfter = count; }
int renameCount() { return renames.load(); }

}  // namespace filesystemfaults

// The model cache's moves, links and locks pass here first.
extern "C" int renameat2(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath,
                         unsigned int flags) noexcept {
  using Rename = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = nextDefinition<Rename>("renameat2");
  // Checking before the call lets killAfterRenames(renameCount()) kill at the next call before it
  // renames anything.
  if (renames.load() == killAfter.load()) ::raise(SIGKILL);
  int result = -1;
  if (const int error = renameError.load(); error != 0) {
    errno = error;
  } else {
    result = real(oldDirectory, oldPath, newDirectory, newPath, flags);
  }
  // Failed renames also count; this check kills right after the call that reaches the target.
  if (++renames == killAfter.load()) ::raise(SIGKILL);
  return result;
}

extern "C" int link(const char* from, const char* to) noexcept {
  using Link = int (*)(const char*, const char*);
  static const auto real = nextDefinition<Link>("link");
  if (const int error = linkError.load(); error != 0) {
    errno = error;
    return -1;
  }
  return real(from, to);
}

extern "C" int flock(int fd, int operation) noexcept {
  using Lock = int (*)(int, int);
  static const auto real = nextDefinition<Lock>("flock");
  if (const int error = lockError.load(); error != 0) {
    errno = error;
    return -1;
  }
  return real(fd, operation);
}
