#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

// Folder rules shared by the Parakeet model sets. A set lives in <models root>/<cache folder
// name>; the hub is handed the models root and keeps the files in that folder.
namespace tesselaudio::ParakeetModelFolder {

// `path` without a trailing separator, so that its parent is the folder above it.
std::filesystem::path folderPath(const std::filesystem::path& path);

// Whether anything (file, folder, link) is at `path`. Never throws.
bool exists(const std::filesystem::path& path);

// Whether the last components of `folder` are those of `folderName` ("a/b" names two).
bool isNamedAfter(const std::filesystem::path& folder, const std::string& folderName);

// Removes `target` with everything in it before a forced download, when it was downloaded here
// (ModelCache::removeDownloadedSet): the user's set stays, and the download then takes it as it is.
// A target not named after `folderName` is refused: the hub would store the models beside it.
// Throws AsrModelsError::loadingFailed for such a folder (nothing removed), CancellationError when
// `stop` ends the wait for the set's lock. Nothing at `target` is no error.
void removeForForcedDownload(const std::filesystem::path& target, const std::string& folderName,
                             std::stop_token stop);

}  // namespace tesselaudio::ParakeetModelFolder
