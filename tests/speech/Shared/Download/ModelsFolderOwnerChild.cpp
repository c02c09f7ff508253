// A process that loads the test's Sortformer set once through the model hub, on a file system the
// test chooses, and is killed (SIGKILL) once it has made a given number of renames that never
// replace: the moments a set moves during a replacement.
//
//   models_owner_child <models root> <hub address> <renames before the kill, -1 for none> [faults]
//
// `faults`, a comma-separated list: "einval" (renameat2 refuses RENAME_NOREPLACE), "enolck" (flock
// finds no lock daemon), "log" (every log line goes to standard error as it is written).
// Exits 0 when the load succeeds, 1 when it fails.

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/ml/MLComputeUnits.h"
#include "platform/sys/SystemLog.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Repo.h"
#include "tests/speech/Shared/Download/FileSystemFaults.h"

namespace {

// Each record as one line on standard error, so that the test sees where the load is.
class StandardErrorSink : public platform::SystemLog::Sink {
 public:
  bool isEnabled(platform::SystemLog::Level) const override { return true; }
  void write(const platform::SystemLog::Record& record) override {
    const std::string line = record.message + "\n";
    [[maybe_unused]] const auto written = ::write(2, line.data(), line.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  using namespace tesselaudio;
  AppLogger::setMirrorsToConsole(false);
  ModelRegistry::setBaseURL(argv[2]);
  const std::string faults = argc == 5 ? argv[4] : "";
  if (faults.find("einval") != std::string::npos) filesystemfaults::setRenameError(EINVAL);
  if (faults.find("enolck") != std::string::npos) filesystemfaults::setLockError(ENOLCK);
  if (faults.find("log") != std::string::npos) platform::SystemLog::replaceSink(std::make_shared<StandardErrorSink>());
  filesystemfaults::killAfterRenames(std::atoi(argv[3]));
  try {
    ModelHub::loadModels(Repo::sortformer, {"Model.mlmodelc"}, std::filesystem::path(argv[1]),
                         platform::MLComputeUnits::cpuOnly, std::string("Model.mlmodelc"));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
