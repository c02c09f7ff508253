/*
 * Replaces fopen, fopen64, renameat and statx for the whole process by defining them here. Each
 * replacement finds the real function through dlsym with RTLD_NEXT and calls it unless a fault set
 * through the cachefaults functions applies. The fopen settings (a suffix with an errno, a suffix
 * with a hook) and the renameat errno are held in atomics. The other-mount folder is a string
 * guarded by a mutex, and statx consults it only after a successful real call. A setting lasts
 * until it is set again, so tests must reset it to 0, null or an empty path.
 */
#include "tests/speech/Shared/Download/CacheFaults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace {

std::atomic<const char*> failingSuffix{nullptr};  // file-scope names stay apart from a batch neighbour's
// 0 means fopen is not made to fail.
std::atomic<int> openError{0};
std::atomic<int> renameatError{0};

std::atomic<const char*> hookedSuffix{nullptr};
std::atomic<void (*)()> openHook{nullptr};

// Whether fopen of `path` is to fail now, setting errno when it is; runs the open hook first.
bool failsNow(const char* path) {
  const char* hooked = hookedSuffix.load();
  if (auto* hook = openHook.load(); hook != nullptr && hooked != nullptr && path != nullptr &&
                                    std::string_view(path).ends_with(hooked)) {
    hook();
  }
  const int error = openError.load();
  const char* suffix = failingSuffix.load();
  if (error == 0 || suffix == nullptr || path == nullptr || !std::string_view(path).ends_with(suffix)) return false;
  errno = error;
  return true;
}

// RTLD_NEXT skips this object and returns the next definition in search order, so the replacements
// never call themselves.
template <typename Function>
Function nextDefinition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using Open = FILE* (*)(const char*, const char*);

std::mutex otherMountMutex;
std::string otherMount;  // guarded by otherMountMutex; its real path, or empty

constexpr unsigned kOtherMountId = 0x7ffe0001;

// Where `path` really is: every link resolved, the last one only when `followLast`.
std::string realLocation(const char* path, bool followLast) {
  char resolved[PATH_MAX];
  if (followLast) return ::realpath(path, resolved) != nullptr ? resolved : "";
  const std::filesystem::path given(path);
  const std::string parent = given.has_parent_path() ? given.parent_path().string() : ".";
  if (::realpath(parent.c_str(), resolved) == nullptr) return "";
  return (std::filesystem::path(resolved) / given.filename()).string();
}

// The "/" suffix keeps "/x/models2" from counting as inside "/x/models"; an empty otherMount
// matches nothing.
bool liesInOtherMount(const char* path, bool followLast) {
  std::scoped_lock lock(otherMountMutex);
  if (otherMount.empty()) return false;
  const std::string location = realLocation(path, followLast);
  return location == otherMount || location.starts_with(otherMount + "/");
}

}  // namespace

namespace cachefaults {

void setOpenError(const char* suffix, int error) {
  failingSuffix = suffix;
  openError = error;
}

void setRenameatError(int error) { renameatError = error; }

void setOpenHook(const char* suffix, void (*hook)()) {
  hookedSuffix = suffix;
  openHook = hook;
}

// canonical runs before the lock is taken and throws if the folder does not exist; an empty path
// clears the setting.
void setOtherMount(const std::filesystem::path& folder) {
  std::string real;
  if (!folder.empty()) real = std::filesystem::canonical(folder).string();
  std::scoped_lock lock(otherMountMutex);
  otherMount = real;
}

}  // namespace cachefaults

// std::ifstream opens through one of these.
extern "C" FILE* fopen(const char* path, const char* mode) {
  // The static local is initialised once, safely across threads, on the first call.
  static const auto real = nextDefinition<Open>("fopen");
  return failsNow(path) ? nullptr : real(path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode) {
  static const auto real = nextDefinition<Open>("fopen64");
  return failsNow(path) ? nullptr : real(path, mode);
}

extern "C" int renameat(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath) noexcept {
  using Rename = int (*)(int, const char*, int, const char*);
  static const auto real = nextDefinition<Rename>("renameat");
  // When set, every renameat fails, whatever the paths.
  if (const int error = renameatError.load(); error != 0) {
    errno = error;
    return -1;
  }
  return real(oldDirectory, oldPath, newDirectory, newPath);
}

extern "C" int statx(int directory, const char* path, int flags, unsigned mask, struct statx* info) noexcept {
  using Statx = int (*)(int, const char*, int, unsigned, struct statx*);
  static const auto real = nextDefinition<Statx>("statx");
  // The real call comes first, so only successful results are altered and errors pass through
  // unchanged.
  const int result = real(directory, path, flags, mask, info);
  // Paths relative to a folder descriptor are the kernel's to resolve; the cache uses none.
  if (result == 0 && (directory == AT_FDCWD || path[0] == '/') && liesInOtherMount(path, (flags & AT_SYMLINK_NOFOLLOW) == 0)) {
    // Setting the STATX_MNT_ID bit tells the caller that stx_mnt_id is valid. The device numbers
    // are derived from the same constant, so both mount checks agree.
    info->stx_mask |= STATX_MNT_ID;
    info->stx_mnt_id = kOtherMountId;
    info->stx_dev_major = kOtherMountId >> 16;
    info->stx_dev_minor = kOtherMountId & 0xffff;
  }
  return result;
}
