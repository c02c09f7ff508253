// A process that loads the test's Sortformer set once through the model hub, and is killed
// (SIGKILL) once it has made a given number of renames that never replace: the moments a set
// moves during a replacement.
//
//   models_owner_child <models root> <hub address> <renames before the kill, -1 for none>
//
// Exits 0 when the load succeeds, 1 when it fails.

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "platform/ml/MLComputeUnits.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Repo.h"

namespace {

std::atomic<int> killAfter{-1};
std::atomic<int> renames{0};

}  // namespace

// Stands in for the C library's: the model cache's renames pass here first.
extern "C" int renameat2(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath,
                         unsigned int flags) noexcept {
  using Rename = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "renameat2"));
  if (renames.load() == killAfter.load()) ::raise(SIGKILL);
  const int result = next(oldDirectory, oldPath, newDirectory, newPath, flags);
  if (++renames == killAfter.load()) ::raise(SIGKILL);
  return result;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  using namespace tesselaudio;
  AppLogger::setMirrorsToConsole(false);
  ModelRegistry::setBaseURL(argv[2]);
  killAfter = std::atoi(argv[3]);
  try {
    ModelHub::loadModels(Repo::sortformer, {"Model.mlmodelc"}, std::filesystem::path(argv[1]),
                         platform::MLComputeUnits::cpuOnly, std::string("Model.mlmodelc"));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
