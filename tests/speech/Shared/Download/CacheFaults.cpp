#include "tests/speech/Shared/Download/CacheFaults.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

#include <atomic>
#include <string_view>

namespace {

std::atomic<const char*> failingSuffix{nullptr};  // file-scope names stay apart from a batch neighbour's
std::atomic<int> openError{0};
std::atomic<int> renameatError{0};

// Whether fopen of `path` is to fail now, setting errno when it is.
bool failsNow(const char* path) {
  const int error = openError.load();
  const char* suffix = failingSuffix.load();
  if (error == 0 || suffix == nullptr || path == nullptr || !std::string_view(path).ends_with(suffix)) return false;
  errno = error;
  return true;
}

template <typename Function>
Function nextDefinition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using Open = FILE* (*)(const char*, const char*);

}  // namespace

namespace cachefaults {

void setOpenError(const char* suffix, int error) {
  failingSuffix = suffix;
  openError = error;
}

void setRenameatError(int error) { renameatError = error; }

}  // namespace cachefaults

// std::ifstream opens through one of these.
extern "C" FILE* fopen(const char* path, const char* mode) {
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
  if (const int error = renameatError.load(); error != 0) {
    errno = error;
    return -1;
  }
  return real(oldDirectory, oldPath, newDirectory, newPath);
}
