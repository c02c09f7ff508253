/*
 * Resolves model folders through ModelCache, tests whether a path exists, and guards forced
 * removal of a downloaded set by requiring the folder's trailing components to equal the expected
 * folder name.
 */
#include "speech/ASR/Parakeet/ParakeetModelFolder.h"

#include <system_error>
#include <utility>
#include <vector>

#include "platform/sys/FileError.h"
#include "speech/ASR/Parakeet/AsrModelsError.h"
#include "speech/Shared/Download/ModelCache.h"

namespace tesselaudio::ParakeetModelFolder {

namespace fs = std::filesystem;

fs::path folderPath(const fs::path& path) { return ModelCache::folderPath(path); }

bool exists(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as present; the error_code
  // form keeps errors from throwing, and an error reads as absent.
  return fs::exists(fs::symlink_status(path, error));
}

bool isNamedAfter(const fs::path& folder, const std::string& folderName) {
  const fs::path name = fs::path(folderName).lexically_normal();
  const std::vector<fs::path> wanted(name.begin(), name.end());
  fs::path rest = folderPath(folder);
  // Compares from the last component back: folderName "a/b" matches ".../a/b" but not ".../x/b".
  for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
    if (!rest.has_filename() || rest.filename() != *it) return false;
    rest = rest.parent_path();
  }
  return true;
}

void removeForForcedDownload(const fs::path& target, const std::string& folderName, std::stop_token stop) {
  if (!isNamedAfter(target, folderName)) {
    throw AsrModelsError::loadingFailed("Refusing to remove " + target.string() +
                                        " for a fresh download: the models belong in a folder named " +
                                        folderName);
  }
  ModelCache::removeDownloadedSet(target, std::move(stop));
}

}  // namespace tesselaudio::ParakeetModelFolder
