/*
 * Gives fuzz targets one scratch folder for the whole process and two file helpers that abort
 * rather than return an error, so each input can be set up from the same empty state.
 */
#include "fuzz/FuzzFolder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "tests/support/TemporaryFolder.h"

namespace fuzzsupport {

const std::filesystem::path& scratchFolder() {
  // A function-local static, made on the first call, so every call returns the same path.
  static const testsupport::TemporaryFolder folder;
  return folder.path();
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  file.close();
  // Tested after close(), so a failure to flush the buffered bytes aborts too.
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

void emptyFolder(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::filesystem::remove_all(entry.path(), error);
    if (error) break;
  }
  if (error) {
    std::fprintf(stderr, "cannot empty %s: %s\n", folder.c_str(), error.message().c_str());
    std::abort();
  }
}

}  // namespace fuzzsupport
