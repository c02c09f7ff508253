/*
 * Loads model sets from a local cache that is filled from the hub and is never changed in place. A
 * load first checks the set against its revision marker or download record. Any missing files are
 * fetched into a staging folder while the set's lock is held. The networks are opened there, a
 * download record is written, and the staged set then replaces the one in place. When a load
 * fails, a recovery table decides whether to pass the error on or to fetch the set again. After a
 * second failure, the published file sizes are compared with local ones to tell a truncated
 * download from a set that cannot run here. Subdirectory downloads take the same staging path but
 * fetch their files through a bounded window of concurrent tasks.
 */
#include "speech/Shared/Download/ModelHub.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "platform/ml/MLModelError.h"
#include "platform/net/PercentEncoding.h"
#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/TaskGroup.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Whitespace.h"
#include "speech/Shared/Download/CacheCheckScope.h"
#include "speech/Shared/Download/ConcurrentProgress.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/FileDownloader.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelCachePreservingError.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/ProgressReporter.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/SystemInfo.h"
#include "speech/Shared/SystemInfoReporter.h"

namespace tesselaudio::ModelHub {

namespace fs = std::filesystem;

namespace {

// Passed to every FileDownloader::download call as the attempt count for one file, in both the
// repository and the subdirectory download.
constexpr int kFileAttempts = 4;
// Passed to FileDownloader::download next to the attempt count as its minimum backoff; this file
// does no waiting of its own.
constexpr double kFileMinBackoff = 1.0;
// The transfer fills the first half of the progress bar and opening the networks fills the second.
// For example, 300 of 600 bytes done reports 0.25, and loadModelsOnce starts its compile phase at
// 0.5.
constexpr double kDownloadPhaseWeight = 0.5;

// Rethrows only to reach the message; an exception that is not a std::exception is described as
// "unknown error" rather than escaping.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// An empty suffix always matches; a suffix longer than the text never does.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "a/b/c.json" gives "c.json", and a path without a slash comes back whole.
std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ["a", "b"]
std::string arrayLiteral(const std::vector<std::string>& names) {
  // An empty list gives "[]"; names are quoted as they are.
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + names[i] + "\"";
  }
  return text + "]";
}

// The separator goes only between names, so one name comes back unchanged and none gives an empty
// string.
std::string joined(const std::vector<std::string>& names, const char* separator) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += separator;
    text += names[i];
  }
  return text;
}

// A null handler is allowed and simply receives nothing.
void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
  if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

// Runs at the start of each public load so the host line goes to the same logger as the load.
void logHostLine() { SystemInfoReporter::shared().logIfNeeded(logger()); }

// --- repository download -------------------------------------------------------------------

// The place of a listed file in the repository folder: its path less "<subPath>/".
std::string localPath(const std::string& path, const std::optional<std::string>& subPath) {
  // The prefix includes the slash, so subPath "int8" strips "int8/Encoder.mlmodelc/x" to
  // "Encoder.mlmodelc/x" but leaves "int8x/y" and the root file "config.json" unchanged.
  if (subPath && startsWith(path, *subPath + "/")) return path.substr(subPath->size() + 1);
  return path;
}

// Matches a bundle folder itself and every path inside one, e.g. "A.mlmodelc" and
// "A.mlmodelc/weights/w.bin".
bool isBundlePath(const std::string& path) {
  return endsWith(path, ".mlmodelc") || endsWith(path, ".mlpackage") ||
         path.find(".mlmodelc/") != std::string::npos || path.find(".mlpackage/") != std::string::npos;
}

bool isCompiledOrPackage(const std::string& name) {
  return endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage");
}

// A hostile listing must never make us write outside the repository folder, whatever the lister
// let through.
void checkDestinations(const std::vector<RemoteFile>& files, const fs::path& repoFolder,
                       const std::optional<std::string>& subPath) {
  // Normalized once so that a trailing slash or dot in the folder does not throw off
  // lexically_relative below.
  const fs::path root = repoFolder.lexically_normal();
  for (const RemoteFile& file : files) {
    const std::string relative = localPath(file.path, subPath);
    // Empty, absolute or NUL-bearing paths are refused before any joining, since an absolute path
    // would replace repoFolder in the join.
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string::npos) {
      throw DownloadError::invalidResponse();
    }
    const fs::path destination = (repoFolder / relative).lexically_normal();
    const fs::path inside = destination.lexically_relative(root);
    // The check compares normalized paths without touching the disk. "../x" gives a relative path
    // starting with "..", and "a/.." normalizes to the folder itself, which gives "."; both fail
    // the whole listing.
    if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") {
      throw DownloadError::invalidResponse();
    }
  }
}

// Uses symlink_status so a dangling link still counts as present; a status error counts as absent.
bool existsAt(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Files of the repository root whose names a sub-path repository still misses (required plain
// files that live beside the sub-path's folder).
std::vector<RemoteFile> rootFiles(const Repo& repo, const std::string& revision, const std::set<std::string>& required,
                                  const std::vector<RemoteFile>& listed, const HFTreeLister::PageFetcher& fetch) {
  std::set<std::string> listedNames;
  // Compared by last component, so "int8/config.json" already listed covers a required
  // "config.json".
  for (const RemoteFile& file : listed) listedNames.insert(lastComponent(file.path));
  std::set<std::string> missing;
  for (const std::string& name : required) {
    // Bundles never come from the root here: only plain files beside the sub-path folder are
    // looked for.
    if (isCompiledOrPackage(name)) continue;
    if (!listedNames.contains(lastComponent(name))) missing.insert(name);
  }
  // Nothing missing means no second listing request.
  if (missing.empty()) return {};
  return HFTreeLister::listTree(
      repo.remotePath(), revision, "",
      [&missing](const std::string& path, bool isDirectory) {
        // Every directory entry is refused; a file is kept when its last component names a missing
        // file.
        return !isDirectory && missing.contains(lastComponent(path));
      },
      fetch);
}

// What to list so that an unmarked older cache keeps the files it already holds.
std::vector<RemoteFile> filesForLegacyAdoption(const ModelCache::LegacyContents& legacy, const Repo& repo,
                                               const std::string& revision, const std::optional<std::string>& subPath,
                                               bool includeRepoRootFiles, const HFTreeLister::PageFetcher& fetch) {
  // Keeps what an unmarked older cache already holds. An empty bundle name matches everything. A
  // directory is also kept when a legacy bundle or file lies below it, so the lister can reach it.
  const auto inLegacy = [&legacy, &subPath](const std::string& path, bool isDirectory) {
    const std::string q = localPath(path, subPath);
    for (const std::string& bundle : legacy.bundles) {
      if (bundle.empty() || bundle == q || startsWith(q, bundle + "/")) return true;
    }
    if (legacy.files.contains(q)) return true;
    if (isDirectory) {
      for (const std::string& bundle : legacy.bundles) {
        if (startsWith(bundle, q + "/")) return true;
      }
      for (const std::string& file : legacy.files) {
        if (startsWith(file, q + "/")) return true;
      }
    }
    return false;
  };
  std::vector<RemoteFile> files = HFTreeLister::listTree(repo.remotePath(), revision, subPath.value_or(""), inLegacy, fetch);
  // Root files are only added for a sub-path repository and only when the caller asks for them.
  if (!includeRepoRootFiles || !subPath) return files;

  std::set<std::string> listedLocal;
  for (const RemoteFile& file : files) listedLocal.insert(localPath(file.path, subPath));
  std::set<std::string> rootNames;
  for (const std::string& file : legacy.files) {
    // Only slash-free legacy names that the sub-path listing did not already bring, e.g. a root
    // "tokenizer.json" kept next to "int8/".
    if (file.find('/') == std::string::npos && !listedLocal.contains(file)) rootNames.insert(file);
  }
  if (rootNames.empty()) return files;
  auto root = HFTreeLister::listTree(
      repo.remotePath(), revision, "",
      [&rootNames](const std::string& path, bool isDirectory) { return !isDirectory && rootNames.contains(path); },
      fetch);
  files.insert(files.end(), root.begin(), root.end());
  return files;
}

// Required bundles that the listing holds without their network could not run here: fetching
// any of the set would only cost the user the transfer.
void refuseBundlesWithoutNetwork(const std::string& folderName, const std::set<std::string>& required,
                                 const std::vector<RemoteFile>& files, const std::optional<std::string>& subPath) {
  std::vector<std::string> refused;
  // Only required bundles are checked. A bundle with no listed file at all is not refused here;
  // verifyModelsPresent reports it after the download.
  for (const std::string& name : required) {
    if (!isCompiledOrPackage(name)) continue;
    bool listed = false;
    bool network = false;
    for (const RemoteFile& file : files) {
      const std::string local = localPath(file.path, subPath);
      if (!startsWith(local, name + "/")) continue;
      listed = true;
      // For example, a listing with "Encoder.mlmodelc/weights/w.bin" but no "Encoder.mlmodelc/"
      // plus kCompiledModelFile lists the bundle without its network, so the bundle is refused.
      network = network || local == name + "/" + ModelCache::kCompiledModelFile;
    }
    if (listed && !network) refused.push_back(name);
  }
  if (refused.empty()) return;
  logger().error(fmt::format("{} lists no {} in {}; nothing of it is downloaded", folderName,
                             ModelCache::kCompiledModelFile, joined(refused, ", ")));
  // Thrown before anything is fetched; decideRecovery treats this case as known not to run and
  // keeps the cache.
  throw DownloadError::notRunnableHere(folderName, std::move(refused));
}

void moveIntoPlace(const fs::path& downloaded, const fs::path& destination) {
  // Whatever sits at the destination, even a folder, is removed first, because rename cannot
  // replace a non-empty folder. A failed removal is ignored and shows up as the rename's error.
  if (existsAt(destination)) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
  }
  if (std::rename(downloaded.c_str(), destination.c_str()) != 0) {
    throw platform::FileError::fromErrno("move", destination, errno);
  }
}

// Steps one file through presence, folder, empty file or transfer, and the move. Returns whether
// it was transferred.
bool fetchFile(const Repo& repo, const std::string& revision, const RemoteFile& file, const fs::path& repoFolder,
               const std::optional<std::string>& subPath, const DownloadConfig& config,
               const ByteProgressCallback& onProgress, const platform::HttpClient* client, std::stop_token stop) {
  const fs::path destination = repoFolder / localPath(file.path, subPath);
  // Anything already at the destination counts as done and is not transferred again, which is how
  // a staged download resumes.
  if (existsAt(destination)) return false;
  ModelCache::createDirectoryRobustly(destination.parent_path(), repoFolder);
  // Empty files are created without a request and count as not transferred, so they never advance
  // the log or the progress report.
  if (file.size == 0) {
    std::ofstream{destination, std::ios::binary};
    return false;
  }
  const platform::Url url =
      ModelRegistry::resolveModel(repo.remotePath(), platform::percentEncodePath(file.path), revision);
  const platform::HttpRequest request = HFClient::authorizedRequest(url, config.timeout);
  // The transfer goes to "<destination>.partial", e.g. "a/b.json.partial", and the file only takes
  // its final name once download returns.
  fs::path partial = destination;
  partial += ".partial";
  const fs::path downloaded = FileDownloader::download(request, file.path, file.size, file.contentID, partial,
                                                       onProgress, kFileAttempts, kFileMinBackoff, config, client, stop);
  moveIntoPlace(downloaded, destination);
  return true;
}

// --- subdirectory download ----------------------------------------------------------------

// The folder a subdirectory download ties to the revision (and may empty) must itself lie in `to`.
fs::path localFolderOf(const fs::path& base, const std::string& subdirectory) {
  // An empty subdirectory means the whole set folder.
  if (subdirectory.empty()) return base;
  if (subdirectory.front() == '/' || subdirectory.find('\0') != std::string::npos) {
    throw DownloadError::invalidResponse();
  }
  const fs::path folder = ModelCache::folderPath(base / subdirectory);
  const fs::path inside = folder.lexically_relative(base);
  // For example, "../other" gives a relative path starting with "..", and a subdirectory that
  // resolves to the base gives an empty one; both are refused.
  if (inside.empty() || *inside.begin() == "..") throw DownloadError::invalidResponse();
  return folder;
}

// What the file tasks of one subdirectory download share; they only read it (the progress has
// its own lock).
struct SubdirectoryJob {
  // The fields are filled once by downloadSubdirectoryInto before any task starts. files keeps
  // list order, and task indexes refer to it.
  std::string remotePath;
  std::string revision;
  std::string subdirectory;
  fs::path base;
  DownloadConfig config;
  // Null when the caller gave no client.
  const platform::HttpClient* client = nullptr;
  std::vector<RemoteFile> files;
};

void fetchSubdirectoryFile(const SubdirectoryJob& job, ConcurrentProgress& progress, std::size_t index,
                           std::stop_token stop) {
  const RemoteFile& file = job.files[index];
  const auto i = static_cast<std::int64_t>(index);
  // Listing paths keep the subdirectory, so they are joined to the set folder unchanged.
  const fs::path destination = job.base / file.path;
  // A file already present still reports its full size, so totals stay consistent on a resume.
  if (existsAt(destination)) {
    progress.fileCompleted(i, file.size);
    return;
  }
  // create_directories also returns false when the folder exists; only a set error code fails the
  // task.
  if (std::error_code error; !fs::create_directories(destination.parent_path(), error) && error) {
    throw platform::FileError::fromErrno("create directory", destination.parent_path(), error.value());
  }
  if (file.size == 0) {
    platform::createEmptyFile(destination);
  } else {
    const platform::Url url =
        ModelRegistry::resolveModel(job.remotePath, platform::percentEncodePath(file.path), job.revision);
    const platform::HttpRequest request = HFClient::authorizedRequest(url, job.config.timeout);
    fs::path partial = destination;
    partial += ".partial";
    // This branch handles any nonzero size, so a negative size gets no live byte callback.
    const ByteProgressCallback onProgress = file.size > 0 ? progress.liveBytesCallback(i) : ByteProgressCallback{};
    const fs::path downloaded = FileDownloader::download(request, file.path, file.size, file.contentID, partial,
                                                         onProgress, kFileAttempts, kFileMinBackoff, job.config,
                                                         job.client, stop);
    moveIntoPlace(downloaded, destination);
  }
  const std::int64_t completed = progress.fileCompleted(i, file.size);
  const auto count = static_cast<std::int64_t>(job.files.size());
  // fileCompleted returns the running count across all tasks, so with 12 files the lines come at
  // 5, 10 and 12, from whichever task completes them.
  if (completed % 5 == 0 || completed == count) {
    logger().info(fmt::format("Downloaded {}/{} {} files", completed, count, job.subdirectory));
  }
}

// A sliding window over the files in list order: each file that finishes starts the next one; the
// first failure stops the others, waits for them and is passed on.
void fetchSubdirectoryFiles(const SubdirectoryJob& job, ConcurrentProgress& progress, std::stop_token stop) {
  const std::size_t count = job.files.size();
  // A zero or negative maxConcurrentFiles still runs one file at a time.
  const std::int64_t widest = std::max<std::int64_t>(1, job.config.maxConcurrentFiles);
  // For example, 12 files with maxConcurrentFiles 4 start 4 tasks, and 3 files with 8 allowed
  // start 3.
  const std::size_t window = std::min(count, static_cast<std::size_t>(widest));
  platform::TaskGroup group(std::move(stop));
  std::size_t nextIndex = 0;
  const auto addNextTask = [&] {
    if (nextIndex >= count) return;
    // The index is copied into the task, so each task keeps its own file while nextIndex moves on.
    const std::size_t index = nextIndex++;
    // job and progress are captured by reference; both belong to the caller and outlive the group,
    // which is local here.
    group.add([&job, &progress, index](std::stop_token token) {
      fetchSubdirectoryFile(job, progress, index, std::move(token));
    });
  };
  for (std::size_t i = 0; i < window; ++i) addNextTask();
  while (group.next()) addNextTask();
}

// --- loading -------------------------------------------------------------------------------

struct RepoPlace {
  // directory/folderName(), the place the set occupies in the cache.
  fs::path folder;
  // The repository's revision after ModelRegistry::mapRevision; it is compared with the marker and
  // written into the record.
  std::string revision;
  // The required names for the variant, before any names the caller adds.
  std::set<std::string> catalogue;
};

RepoPlace placeOf(const Repo& repo, const fs::path& directory, const std::optional<std::string>& variant) {
  return RepoPlace{directory / repo.folderName(), ModelRegistry::mapRevision(repo.remotePath(), repo.revision()),
                   ModelNames::getRequiredModelNames(repo, variant)};
}

std::set<std::string> without(const std::set<std::string>& names, const std::set<std::string>& removed) {
  std::set<std::string> rest;
  // Both inputs are sorted sets, as set_difference requires; e.g. {"A","B","C"} without {"B"}
  // gives {"A","C"}.
  std::set_difference(names.begin(), names.end(), removed.begin(), removed.end(), std::inserter(rest, rest.end()));
  return rest;
}

// The repository's file set: the catalogue's names and those the caller adds.
std::set<std::string> fileSetOf(const RepoPlace& place, const std::set<std::string>& names) {
  // Plain set union, so a caller's name that the catalogue already holds adds nothing.
  std::set<std::string> set = place.catalogue;
  set.insert(names.begin(), names.end());
  return set;
}

// Settles what a killed process left of a replacement, with the set's lock held.
void settleUnderLock(const fs::path& folder, const fs::path& staged, std::stop_token stop) {
  // Every load of a set in place passes here: it takes the lock only when something is left.
  if (!ModelCache::needsSettling(staged, folder)) return;
  // The lock is held until return, and claimStaging takes it so the staging folder is claimed only
  // under it.
  const ModelCache::SetLock lock(folder, std::move(stop));
  ModelCache::settleInterruptedReplacement(ModelCache::claimStaging(staged, lock), folder);
}

// What a staged download checks once it holds the set's lock, so that a second load of the set
// finds what the first one did.
struct StageOptions {
  // Nothing is fetched when these names are complete in the set by then.
  std::optional<std::set<std::string>> unlessComplete;
  // Nothing is fetched when the set in place is no longer this one (another load replaced it).
  std::optional<ModelCache::SetIdentity> failedSet;
  // Tells "no set stood there when the load failed" (failedSet empty, as setIdentity gives for a
  // missing folder) apart from "no identity was given at all".
  bool failedSetKnown = false;
  // The user's set in place is taken as it is (true) or fails the call with what it lacks.
  bool usersSetMayLack = true;
};

// Declared ahead so that fetchMissing can call it. leaving names the files not to be copied from
// the downloaded set into staging; keepsRest false discards the staging folder before fetching.
void stageAndReplace(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                     const std::set<std::string>& additionalModelNames, const std::set<std::string>& leaving,
                     bool keepsRest, const DownloadConfig& config, const ProgressHandler& progressHandler,
                     const platform::HttpClient* configuration, const StageOptions& options, std::stop_token stop);

// The check-set names to download, sorted: the incomplete ones when the marker matches (or, under
// "main", is absent), all of them otherwise.
std::vector<std::string> namesToDownload(const RepoPlace& place, const std::set<std::string>& checkSet) {
  // A result remembered earlier in this scope skips all disk checks.
  if (CacheCheckScope::trusts(place.folder, place.revision, checkSet)) return {};
  // A set the user placed is taken as it is, whatever revision its marker names.
  if (ModelCache::isUsersSet(place.folder, fileSetOf(place, checkSet))) {
    // The revision marker plays no part here: only what the user's set lacks is reported.
    std::vector<std::string> incomplete = ModelCache::incompleteFiles(place.folder, checkSet);
    if (incomplete.empty()) CacheCheckScope::remember(place.folder, place.revision, checkSet);
    return incomplete;
  }
  bool markerMatches = false;
  std::optional<std::string> marker;
  const fs::path markerPath = place.folder / ModelCache::kRevisionMarkerName;
  // Most caches have no marker: finding that out costs no thrown error.
  if (::access(markerPath.c_str(), F_OK) == 0 || errno != ENOENT) {
    try {
      marker = platform::readFile(markerPath);
    } catch (const platform::Error&) {
      marker.reset();
    }
  }
  if (!marker) {
    // A missing marker matches only the "main" revision.
    markerMatches = place.revision == "main";
  } else if (platform::text::isValidUtf8(*marker)) {
    // An invalid UTF-8 marker never matches. A valid one is compared after trimming, so "v2\n"
    // matches revision "v2".
    markerMatches = platform::text::trimWhitespaceAndNewlines(*marker) == place.revision;
  }
  // A mismatched marker sends every checked name, sorted as the set keeps them.
  if (!markerMatches) return {checkSet.begin(), checkSet.end()};
  std::vector<std::string> incomplete = ModelCache::incompleteFiles(place.folder, checkSet);
  if (incomplete.empty()) CacheCheckScope::remember(place.folder, place.revision, checkSet);
  return incomplete;
}

// Downloads what the cache check asks for. Returns whether anything was missing.
bool fetchMissing(const Repo& repo, const RepoPlace& place, const fs::path& directory,
                  const std::optional<std::string>& variant, const std::set<std::string>& checkSet,
                  const std::set<std::string>& extraNames, const DownloadConfig& config,
                  const ProgressHandler& progressHandler, std::stop_token stop) {
  // Leftovers of a killed replacement are settled before the set is judged, so a half-done swap is
  // not mistaken for missing files.
  settleUnderLock(place.folder, ModelCache::stagingFolder(directory, repo.folderName()), stop);
  const std::vector<std::string> missing = namesToDownload(place, checkSet);
  if (missing.empty()) {
    logger().info(fmt::format("Found {} locally, no download needed", repo.folderName()));
    return false;
  }
  // A user's set is never downloaded over: an incomplete one fails the call with what it lacks.
  if (ModelCache::isUsersSet(place.folder, fileSetOf(place, checkSet))) {
    logger().error(fmt::format("The model set at {} was not downloaded here and is left as it is; it lacks {}",
                               place.folder.string(), arrayLiteral(missing)));
    throw DownloadError::modelMissing(repo.folderName(), missing);
  }
  if (offlineMode()) {
    logger().error(fmt::format("Offline mode: required models missing or incomplete at {}: {}",
                               place.folder.string(), arrayLiteral(missing)));
    throw DownloadError::modelMissing(repo.folderName(), missing);
  }
  logger().info(fmt::format("Models missing or incomplete in cache at {}: {}", place.folder.string(),
                            arrayLiteral(missing)));
  StageOptions options;
  // A second load waiting on the lock finds this set already complete and fetches nothing.
  options.unlessComplete = checkSet;
  // The whole set is staged from a fresh listing, not just the names found missing; seeded files
  // already present are not transferred again.
  stageAndReplace(repo, directory, variant, extraNames, {}, true, config, progressHandler, nullptr, options,
                  std::move(stop));
  return true;
}

// passOn rethrows the load's error with the cache kept; purge stages the set anew.
enum class Recovery { passOn, purge };

// A listing with nothing this build runs, or one whose set did not open here before: fetching it
// again brings the same set.
bool isKnownNotToRun(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DownloadError& download) {
    return download.errorCase() == DownloadError::Case::notRunnableHere ||
           download.errorCase() == DownloadError::Case::doesNotOpen;
  } catch (...) {
    return false;
  }
}

// A disk without room for the set, or a set folder that can never be replaced: fetching again
// meets the same.
bool isPlaceProblem(const std::exception_ptr& error, const fs::path& folder) {
  try {
    std::rethrow_exception(error);
  } catch (const DownloadError& download) {
    // Only the disk-full case counts here; other download errors fall through to the remaining
    // checks.
    return download.errorCase() == DownloadError::Case::diskFull;
  } catch (const platform::FileError& file) {
    // Counts only when the error names the set folder itself, as cannotSwap reports it, not some
    // file inside the set.
    return ModelCache::isUnreplaceable(file) && file.filePath() == ModelCache::folderPath(folder);
  } catch (...) {
    return false;
  }
}

// The recovery table: which failures keep the set at `folder` and are passed on, logged with their
// reason.
Recovery decideRecovery(const std::exception_ptr& error, const fs::path& folder, const AppLogger& log = logger()) {
  const std::string description = describe(error);
  // The order matters. Offline mode passes on even a retryable error, because no download could
  // follow.
  if (offlineMode()) {
    log.warning("Offline mode: load failed and re-download blocked. " + description);
    return Recovery::passOn;
  }
  if (RetryPolicy::isCancellation(error)) {
    log.info("Load cancelled; preserving model cache. " + description);
    return Recovery::passOn;
  }
  if (RetryPolicy::isRetryable(error)) {
    log.warning("Load failed with transient network error; preserving model cache for resume. " + description);
    return Recovery::passOn;
  }
  // A ModelCachePreservingError that does not preserve the cache, and any other exception, falls
  // through to the checks below.
  try {
    std::rethrow_exception(error);
  } catch (const ModelCachePreservingError& preserving) {
    if (preserving.preservesModelCache()) {
      log.warning("Load failed for a reason outside the model cache; preserving it. " + description);
      return Recovery::passOn;
    }
  } catch (...) {
  }
  if (platform::MLModelError::ranShortOfMemory(error)) {
    log.warning("Load ran short of memory; preserving the model cache, which a download would bring back the same. " +
                description);
    return Recovery::passOn;
  }
  if (isKnownNotToRun(error)) {
    log.warning("Load failed: the hub offers nothing this build runs; preserving the model cache. " + description);
    return Recovery::passOn;
  }
  if (isPlaceProblem(error, folder)) {
    log.warning("Load failed for want of room or a folder it cannot replace; preserving the model cache. " +
                description);
    return Recovery::passOn;
  }
  // Checked last among the keeping cases: a user's set is never purged, whatever the error.
  if (ModelCache::isUsersSet(folder)) {
    log.error(fmt::format("Load failed for the model set at {}, which was not downloaded here; it is left as it is. {}",
                          folder.string(), description));
    return Recovery::passOn;
  }
  log.warning("First load failed: " + description);
  // Only a failure that none of the checks above claims leads to a new download.
  return Recovery::purge;
}

}  // namespace

// Loads and downloads write to the same FileDownloader logger.
const AppLogger& logger() { return FileDownloader::logger(); }

bool offlineMode() { return HFClient::offlineMode(); }

void setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }

// patterns are "<name>/" or "<subPath>/<name>/" as downloadInto builds them. The returned filter
// keeps its own copies of subPath and patterns.
HFTreeLister::IncludeFilter repoIncludeRule(const std::optional<std::string>& subPath,
                                            std::vector<std::string> patterns, bool sweepsRootMetadata) {
  return [subPath, patterns = std::move(patterns), sweepsRootMetadata](const std::string& path, bool isDirectory) {
    const bool none = patterns.empty();
    const auto matches = [&] {
      return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return startsWith(path, p); });
    };
    const auto leadsTo = [&] {
      return std::any_of(patterns.begin(), patterns.end(),
                         [&](const std::string& p) { return startsWith(p, path + "/"); });
    };
    if (!subPath) {
      // A directory is entered when there are no patterns, when it lies under a pattern, or when
      // it leads toward one.
      if (isDirectory) return none || matches() || leadsTo();
      // path+"/" equal to a pattern keeps a required name that is a plain file, e.g. "config.json"
      // against "config.json/".
      if (none || matches() || std::any_of(patterns.begin(), patterns.end(),
                                           [&](const std::string& p) { return path + "/" == p; })) {
        return true;
      }
      // Any .json or .txt file is swept in when asked, at whatever depth the lister reaches.
      return sweepsRootMetadata && (endsWith(path, ".json") || endsWith(path, ".txt"));
    }
    const std::string& s = *subPath;
    if (isDirectory) {
      // A bundle folder in the sub-path is entered only when it is, or lies inside, a required
      // bundle. With pattern "int8/Encoder.mlmodelc/", "int8/Encoder.mlmodelc" passes and
      // "int8/Decoder.mlmodelc" does not.
      if (isBundlePath(path) && !none) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return startsWith(path + "/", p); }) ||
               leadsTo();
      }
      return path == s || startsWith(path, s + "/") || (!none && (matches() || leadsTo()));
    }
    // Files outside the sub-path are refused here; rootFiles fetches the ones still required.
    if (!startsWith(path, s + "/")) return false;
    if (isBundlePath(path)) return none || matches();
    // Plain sub-path files also pass by extension, e.g. "int8/vocab.json", whatever the patterns.
    return none || matches() || endsWith(path, ".json") || endsWith(path, ".model") || endsWith(path, ".bin");
  };
}

void download(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
              const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
              const ProgressHandler& progressHandler, std::stop_token stop) {
  // Forwards with no client, so the shared HF session is used.
  download(repo, to, variant, additionalModelNames, config, progressHandler, nullptr, std::move(stop));
}

namespace {

// Told what a download is about to fetch, once the staged set is tied to the revision and before
// any file is fetched; may refuse it by throwing. The files lie in the staged set at their paths
// less "<subPath>/".
using Listed = std::function<void(const std::vector<RemoteFile>& files, const std::optional<std::string>& subPath)>;

// The repository download into `to`/repo.folderName(), which only ever is a staging folder.
void downloadInto(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                  const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                  const ProgressHandler& progressHandler, const platform::HttpClient* configuration,
                  const Listed& listed, std::stop_token stop) {
  const std::string folderName = repo.folderName();
  // Files on disk are about to change, so remembered completeness checks are dropped first.
  CacheCheckScope::forget();
  logger().info(fmt::format("Downloading {} from HuggingFace...", folderName));

  const platform::HttpClient& session = configuration != nullptr ? *configuration : HFClient::session();
  const fs::path repoFolder = to / folderName;
  const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
  std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
  required.insert(additionalModelNames.begin(), additionalModelNames.end());
  const std::optional<std::string> subPath = repo.subPath();
  std::vector<std::string> patterns;
  // The trailing slash makes "Encoder.mlmodelc" a prefix only of that bundle's paths and not of
  // "Encoder.mlmodelcX".
  for (const std::string& name : required) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");
  const bool sweepsRootMetadata = repo != Repo::kokoro;

  report(progressHandler, 0.0, DownloadPhase::listing());
  const HFTreeLister::PageFetcher fetch = HFTreeLister::fetch(session, stop);
  // Files under the sub-path; root files the set still needs are added just below.
  std::vector<RemoteFile> files = HFTreeLister::listTree(repo.remotePath(), revision, subPath.value_or(""),
                                                         repoIncludeRule(subPath, patterns, sweepsRootMetadata), fetch);
  if (subPath) {
    auto root = rootFiles(repo, revision, required, files, fetch);
    files.insert(files.end(), root.begin(), root.end());
  }
  // Runs on the full list before any write, so one bad path fails the download with nothing
  // fetched.
  checkDestinations(files, repoFolder, subPath);
  refuseBundlesWithoutNetwork(folderName, required, files, subPath);

  // What the include rule chose. Legacy adoption below may list more, but only these are fetched.
  std::set<std::string> wanted;
  for (const RemoteFile& file : files) wanted.insert(file.path);
  // An older cache without a record gets its existing files adopted under a listing that covers
  // them, so they are kept rather than fetched again.
  if (const auto legacy = ModelCache::legacyCacheContents(repoFolder, revision)) {
    std::vector<RemoteFile> merged = files;
    std::set<std::string> seen = wanted;
    for (RemoteFile& file : filesForLegacyAdoption(*legacy, repo, revision, subPath, true, fetch)) {
      if (seen.insert(file.path).second) merged.push_back(std::move(file));
    }
    ModelCache::adoptLegacyCache(repoFolder, revision, merged, subPath);
  } else {
    ModelCache::adoptLegacyCache(repoFolder, revision, files, subPath);
  }
  // Runs after adoption, with the same folder and revision.
  ModelCache::prepareForDownload(repoFolder, revision);
  std::erase_if(files, [&wanted](const RemoteFile& file) { return !wanted.contains(file.path); });
  // May throw to refuse the listing; by then staging is tied to the revision and nothing has been
  // fetched.
  listed(files, subPath);

  const auto count = static_cast<std::int64_t>(files.size());
  logger().info(fmt::format("Found {} files to download", count));
  std::int64_t totalBytes = 0;
  // Negative sizes count as zero.
  for (const RemoteFile& file : files) totalBytes += std::max<std::int64_t>(file.size, 0);
  std::int64_t bytesDone = 0;
  const ProgressReporter reporter{progressHandler, kDownloadPhaseWeight};

  for (std::int64_t i = 0; i < count; ++i) {
    const RemoteFile& file = files[static_cast<std::size_t>(i)];
    const ByteProgressCallback onProgress =
        progressHandler ? reporter.liveBytesCallback(bytesDone, totalBytes, i, count) : ByteProgressCallback{};
    const bool transferred = fetchFile(repo, revision, file, repoFolder, subPath, config, onProgress, configuration, stop);
    // bytesDone advances for skipped files too, so the next transfer's fraction starts from the
    // right place.
    bytesDone += std::max<std::int64_t>(file.size, 0);
    if (!transferred) continue;
    if ((i + 1) % 10 == 0 || i == count - 1) logger().info(fmt::format("Downloaded {}/{} files", i + 1, count));
    // Falls back to file counts when no bytes are known. For example, 100 of 400 bytes gives 0.25,
    // reported as 0.125.
    const double done = totalBytes >= 1 ? static_cast<double>(bytesDone) / static_cast<double>(totalBytes)
                                        : static_cast<double>(i + 1) / static_cast<double>(count);
    report(progressHandler, kDownloadPhaseWeight * std::min(done, 1.0), DownloadPhase::downloading(i + 1, count));
  }

  // The final check that every required name arrived in the staged set.
  ModelCache::verifyModelsPresent(repoFolder, required);
  logger().info(fmt::format("Downloaded all required models for {}", folderName));
}

bool isBundleName(const std::string& name) { return isCompiledOrPackage(name); }

// Opens every network of the staged set, so that a set that cannot run here never takes the
// place of one that may.
void openStagedNetworks(const fs::path& staged, const std::set<std::string>& required, const std::stop_token& stop) {
  platform::MLModelConfiguration configuration;
  // Opened on CPU only: this open only proves that the set loads here.
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  for (const std::string& name : required) {
    // Only bundles hold networks; plain files are skipped.
    if (!isBundleName(name)) continue;
    const fs::path path = staged / name;
    // The layout is checked before the runtime sees the bundle.
    ModelCache::validateCompiledModelLayout(path, name);
    try {
      openCompiledModel(path, configuration, stop);
    } catch (const platform::MLModelError& error) {
      // Keeps the runtime's error code, so refusesContent and recovery classify it unchanged, and
      // prefixes the bundle's path.
      throw platform::MLModelError(error.errorCode(), path.string() + ": " + error.description());
    }
  }
}

bool preservesModelCache(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ModelCachePreservingError& preserving) {
    // Only the error's own flag counts; any other exception type is treated as not preserving.
    return preserving.preservesModelCache();
  } catch (...) {
    return false;
  }
}

// Whether a file write in the error's chain failed for want of room.
bool fillsTheDisk(const std::exception_ptr& error) {
  // The chain is walked through underlying(); the seen set stops a cycle from looping forever.
  const auto record = platform::Error::recordOf(error);
  std::set<const platform::Error*> seen;
  for (const platform::Error* cause = record.get(); cause != nullptr && seen.insert(cause).second;
       cause = cause->underlying()) {
    if (cause->domain() != platform::FileError::kPosixDomain) continue;
    // No space, quota exceeded, or a file too large all mean the disk cannot take the set.
    if (cause->code() == ENOSPC || cause->code() == EDQUOT || cause->code() == EFBIG) return true;
  }
  return false;
}

// Whether the runtime refused what the set holds (its files, a node, an operator or an element
// type): fetching the same listing again brings the same refusal. Not a file it could not read,
// memory, or a stop: those may pass.
bool refusesContent(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const UnsupportedModelFormatError&) {
    // openCompiledModel turns files beyond the runtime into this type.
    return true;
  } catch (const platform::MLModelError& refusal) {
    return platform::MLModelError::refusesContent(refusal.errorCode());
  } catch (...) {
    return false;
  }
}

// Runs `fetch` (a listing of the hub and the fetch of what it names) once more when a file came
// that is not the one listed: the hub published another export meanwhile, and a new listing names
// it. What the first listing brought stays only where the new one lists it the same. A second
// mismatch fails the download.
void fetchUnderOneListing(const std::function<void()>& fetch) {
  try {
    fetch();
    return;
  } catch (const DownloadError& error) {
    // Only a file that differs from its listing earns a second try; every other error passes
    // straight on.
    if (error.errorCase() != DownloadError::Case::notAsListed) throw;
    logger().warning(error.description() + " Listing the hub again.");
  }
  // Runs outside the try, so a second mismatch or any other failure propagates as it is.
  fetch();
}

// Refuses a listing whose set this version's runtime refused before; keeps the listing to remember
// should this one be refused too, and keeps of the staged set only what the listing names as it is
// now.
Listed checkingListing(const fs::path& staged, const fs::path& folder, const std::string& folderName,
                       std::vector<RemoteFile>& kept, std::vector<RemoteFile>& keptLocally) {
  // staged, folder, kept and keptLocally are captured by reference and must outlive the fetch;
  // landStaged's locals and parameters do.
  return [&staged, &folder, folderName, &kept, &keptLocally](const std::vector<RemoteFile>& files,
                                                             const std::optional<std::string>& subPath) {
    // Stored before the check so that the listing is known even when the check throws.
    kept = files;
    // Remote paths are compared as listed, so only a listing identical to the refused one is
    // refused again.
    if (const auto reason = ModelCache::unopenableReason(folder, files)) {
      logger().error(fmt::format("The set {} lists did not open here before and its listing has not changed; it "
                                 "is not fetched again: {}",
                                 folderName, *reason));
      throw DownloadError::doesNotOpen(folderName, *reason, ModelCache::unopenableNotePath(folder).string());
    }
    // Another listing: what did not open before is no part of it.
    if (ModelCache::isUnopenable(staged)) ModelCache::discardStaging(staged);
    std::vector<RemoteFile> local = files;
    // The staged set holds local paths, so the sub-path is stripped before the staged files are
    // matched.
    for (RemoteFile& file : local) file.path = localPath(file.path, subPath);
    ModelCache::keepStagedMatching(staged, local);
    keptLocally = std::move(local);
  };
}

std::int64_t bytesOf(const std::vector<RemoteFile>& files) {
  std::int64_t total = 0;
  // Negative sizes count as zero; this total is the size reported with diskFull.
  for (const RemoteFile& file : files) total += std::max<std::int64_t>(file.size, 0);
  return total;
}

// Fetches a set into `staged`, opens its networks there, records it and puts it in the place of
// `folder`. A set folder that could never be replaced fails before anything is fetched. A failed
// fetch keeps what arrived for a resume (unless it filled the disk); a set that does not open
// never moves in: one whose content the runtime refused is remembered so that it is not fetched
// again, one that failed for a passing reason (a file it could not read, memory) stays staged for
// the next try.
void landStaged(const ModelCache::SetLock& lock, const fs::path& staged, const fs::path& folder,
                const std::string& revision, const std::string& repository,
                const std::function<void(const Listed&)>& fetch, const std::function<void()>& open) {
  // A holder that lost the lock while paused may still write through the files it had open.
  if (lock.tookOver()) ModelCache::distrustStaging(staged);
  try {
    // Checked before any transfer, so a mount point or a folder on another file system costs
    // nothing to download.
    ModelCache::checkReplaceable(staged, folder);
  } catch (const platform::FileError&) {
    ModelCache::abandonStaging(staged, "the set's folder can never be replaced");
    throw;
  }
  // Separates a failed fetch, whose files are kept for a resume, from a failed open, which judges
  // the set.
  bool fetched = false;
  std::vector<RemoteFile> listing;
  std::vector<RemoteFile> staging;
  try {
    // The Listed callback fills listing and staging as a side effect, for use below.
    fetch(checkingListing(staged, folder, repository, listing, staging));
    // What a woken holder may have written meanwhile is caught by the bytes.
    if (lock.tookOver()) ModelCache::verifyStaged(staged, staging);
    fetched = true;
    open();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Woken after a takeover: the staging folder and the set are the successor's.
    lock.checkHeld();
    // Only a fetch that filled the disk abandons staging, since resuming would meet the same lack
    // of room.
    if (!fetched && fillsTheDisk(error)) {
      ModelCache::abandonStaging(staged, "the download filled the disk");
      throw DownloadError::diskFull(repository, bytesOf(listing), error);
    }
    // A cancelled open also keeps the staged set for the next try.
    if (!fetched || RetryPolicy::isCancellation(error)) {
      ModelCache::releaseStaging(staged, folder);
      throw;
    }
    if (!refusesContent(error)) {
      logger().warning(fmt::format("The set downloaded into {} could not be opened ({}); it stays there for the next "
                                   "try and {} stays as it was",
                                   staged.string(), describe(error), folder.string()));
      ModelCache::releaseStaging(staged, folder);
      throw;
    }
    logger().error(fmt::format("The set downloaded into {} does not open; it is discarded and {} stays as it was",
                               staged.string(), folder.string()));
    // A set this build cannot run gets no recovery and so no size diagnosis that would look at it.
    if (preservesModelCache(error)) {
      ModelCache::discardStaging(staged);
    } else {
      ModelCache::markUnopenable(staged);
    }
    // Recorded against the set folder with the remote listing, so that checkingListing refuses the
    // same listing next time.
    ModelCache::rememberUnopenable(folder, listing, describe(error));
    throw;
  }
  // Checked again before each step that writes, because the open may have run long enough for the
  // lock to be taken over.
  lock.checkHeld();
  ModelCache::writeDownloadRecord(staged, revision, repository);
  lock.checkHeld();
  // The result is not looked at: a refused swap keeps the set in place and still releases staging.
  ModelCache::replaceWithStaged(staged, folder);
  ModelCache::releaseStaging(staged, folder);
  // Reached only after a successful swap.
  ModelCache::forgetUnopenable(folder);
}

// Opens every compiled bundle below `folder` that holds a network.
void openNetworksBelow(const fs::path& folder, const std::stop_token& stop) {
  std::error_code error;
  // A missing or unreadable folder opens nothing and is not an error here.
  if (!fs::is_directory(folder, error)) return;
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  // An iteration error ends the walk quietly.
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Only bundle folders that hold the network file are opened; others are walked into like any
    // folder.
    if (!isCompiledOrPackage(it->path().filename().string()) || !existsAt(it->path() / ModelCache::kCompiledModelFile)) {
      continue;
    }
    // The bundle's insides are not walked, so no nested folder is opened on its own.
    it.disable_recursion_pending();
    try {
      openCompiledModel(it->path(), configuration, stop);
    } catch (const platform::MLModelError& failure) {
      // Keeps the error code and prefixes the bundle's path, as openStagedNetworks does.
      throw platform::MLModelError(failure.errorCode(), it->path().string() + ": " + failure.description());
    }
  }
}

void stageAndReplace(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                     const std::set<std::string>& additionalModelNames, const std::set<std::string>& leaving,
                     bool keepsRest, const DownloadConfig& config, const ProgressHandler& progressHandler,
                     const platform::HttpClient* configuration, const StageOptions& options, std::stop_token stop) {
  const RepoPlace place = placeOf(repo, directory, variant);
  // The set may change under the lock, so nothing remembered may vouch for it.
  CacheCheckScope::forget();
  const ModelCache::SetLock lock(place.folder, stop);
  const fs::path staged = ModelCache::claimStaging(ModelCache::stagingFolder(directory, repo.folderName()), lock);
  // Settles only after the claim, under the lock, so a leftover swap is finished or rolled back
  // before the set is judged.
  ModelCache::settleInterruptedReplacement(staged, place.folder);
  std::set<std::string> required = fileSetOf(place, additionalModelNames);
  if (ModelCache::isUsersSet(place.folder, required)) {
    const std::vector<std::string> missing = ModelCache::incompleteFiles(place.folder, required);
    // usersSetMayLack false (public download) turns an incomplete user's set into a failure
    // instead of a silent return.
    if (missing.empty() || options.usersSetMayLack) {
      logger().info(fmt::format("The model set at {} was not downloaded here and is taken as it is",
                                place.folder.string()));
      return;
    }
    logger().error(fmt::format("The model set at {} was not downloaded here and is left as it is; it lacks {}",
                               place.folder.string(), arrayLiteral(missing)));
    throw DownloadError::modelMissing(repo.folderName(), missing);
  }
  // A record without a file list is rewritten under the same revision, and a failed rewrite only
  // logs. For example, a record of revision "v1" is written again as "v1".
  if (const auto record = ModelCache::readDownloadRecord(place.folder); record && !record->files) {
    // An earlier version's record vouches for the repository's files alone, which it now lists, so
    // that every later look at the set sees a download.
    try {
      ModelCache::writeDownloadRecord(place.folder, record->revision, repo.remotePath());
    } catch (const platform::FileError& error) {
      logger().warning("Could not bring the record of " + place.folder.string() + " up to date: " + error.description());
    }
  }
  // A load that waited for this lock finds the set completed by the holder before it.
  if (options.unlessComplete && namesToDownload(place, *options.unlessComplete).empty()) {
    logger().info(fmt::format("Found {} locally, no download needed", repo.folderName()));
    return;
  }
  // Compares device and inode with those seen when the load failed. A different folder, or one
  // that appeared or vanished, means another load already replaced the set.
  if (options.failedSetKnown && ModelCache::setIdentity(place.folder) != options.failedSet) {
    logger().info(fmt::format("The model set at {} was replaced by another load meanwhile; it is loaded as it is",
                              place.folder.string()));
    return;
  }
  // The download lays the set out as <to>/<folderName>.
  fs::path stagingRoot = staged;
  // Climbs one level per component of folderName, because downloadInto writes to
  // <to>/<folderName>. For example, "org/model" staged at ".../s/org/model" gives ".../s".
  for ([[maybe_unused]] const fs::path& component : fs::path(repo.folderName())) stagingRoot = stagingRoot.parent_path();
  // keepsRest false empties staging so every file is fetched again; otherwise a downloaded set
  // seeds staging, less the names in leaving.
  if (!keepsRest) {
    ModelCache::discardStaging(staged);
  } else if (ModelCache::hasDownloadRecord(place.folder)) {
    ModelCache::seedStaging(place.folder, staged, leaving);
  }
  // Fetch and open run under the lock's token. The constructor forwards the caller's stop to the
  // lock's fence, and a lost hold stops that fence too.
  const std::stop_token fenced = lock.stopToken();
  landStaged(lock, staged, place.folder, place.revision, repo.remotePath(),
             [&](const Listed& listed) {
               fetchUnderOneListing([&] {
                 downloadInto(repo, stagingRoot, variant, additionalModelNames, config, progressHandler,
                              configuration, listed, fenced);
               });
             },
             [&] { openStagedNetworks(staged, required, fenced); });
}

}  // namespace

void download(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
              const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
              const ProgressHandler& progressHandler, const platform::HttpClient* configuration,
              std::stop_token stop) {
  // Fails at once in offline mode, before any lock is taken.
  if (offlineMode()) throw DownloadError::networkDisabled("download(" + repo.folderName() + ")");
  StageOptions options;
  // An explicit download must deliver the set, so a user's set that lacks names fails the call.
  options.usersSetMayLack = false;
  stageAndReplace(repo, to, variant, additionalModelNames, {}, true, config, progressHandler, configuration, options,
                  std::move(stop));
}

void download(Repo repo, const std::string& subdirectory, const fs::path& to, const DownloadConfig& config,
              const ProgressHandler& progressHandler, const ShouldSkip& shouldSkip, std::stop_token stop) {
  download(repo, subdirectory, to, config, progressHandler, shouldSkip, nullptr, std::move(stop));
}

namespace {

// The subdirectory download into `to`, which only ever is a staging folder.
void downloadSubdirectoryInto(Repo repo, const std::string& subdirectory, const fs::path& to,
                              const DownloadConfig& config, const ProgressHandler& progressHandler,
                              const ShouldSkip& shouldSkip, const platform::HttpClient* configuration,
                              const Listed& listed, std::stop_token stop) {
  const std::string folderName = repo.folderName();
  CacheCheckScope::forget();
  // A given client serves the listing and every file; otherwise the shared HF session does.
  const platform::HttpClient& session = configuration != nullptr ? *configuration : HFClient::session();
  report(progressHandler, 0.0, DownloadPhase::listing());

  SubdirectoryJob job{repo.remotePath(), ModelRegistry::mapRevision(repo.remotePath(), repo.revision()), subdirectory,
                      ModelCache::folderPath(to), config, configuration, {}};
  const fs::path localFolder = localFolderOf(job.base, subdirectory);
  const HFTreeLister::PageFetcher fetch = HFTreeLister::fetch(session, stop);
  // The skip test is applied to directories and files alike; with no shouldSkip every entry is
  // listed.
  job.files = HFTreeLister::listTree(
      job.remotePath, job.revision, subdirectory,
      [&shouldSkip](const std::string& path, bool) { return !(shouldSkip && shouldSkip(path)); }, fetch);
  // Listing paths keep the subdirectory, so there is no sub-path to strip.
  checkDestinations(job.files, job.base, std::nullopt);

  std::set<std::string> wanted;
  for (const RemoteFile& file : job.files) wanted.insert(file.path);
  const std::optional<std::string> subPath =
      subdirectory.empty() ? std::nullopt : std::optional<std::string>(subdirectory);
  if (const auto legacy = ModelCache::legacyCacheContents(localFolder, job.revision)) {
    std::vector<RemoteFile> merged = job.files;
    std::set<std::string> seen = wanted;
    // Root files are not added here; only the subdirectory's legacy files are.
    for (RemoteFile& file : filesForLegacyAdoption(*legacy, repo, job.revision, subPath, false, fetch)) {
      if (seen.insert(file.path).second) merged.push_back(std::move(file));
    }
    ModelCache::adoptLegacyCache(localFolder, job.revision, merged, subPath);
  } else {
    ModelCache::adoptLegacyCache(localFolder, job.revision, job.files, subPath);
  }
  ModelCache::prepareForDownload(localFolder, job.revision);
  std::erase_if(job.files, [&wanted](const RemoteFile& file) { return !wanted.contains(file.path); });
  // The files lie in the staged set at their listed paths, hence no sub-path.
  listed(job.files, std::nullopt);

  const auto count = static_cast<std::int64_t>(job.files.size());
  logger().info(fmt::format("Found {} files in {}", count, subdirectory));
  std::int64_t totalBytes = 0;
  for (const RemoteFile& file : job.files) totalBytes += std::max<std::int64_t>(file.size, 0);
  // An empty listing reports completion at once.
  report(progressHandler, count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count));
  // Weight 1.0: here the transfer fills the whole bar, unlike the repository download's half.
  ConcurrentProgress progress(ProgressReporter{progressHandler, 1.0}, totalBytes, count);
  fetchSubdirectoryFiles(job, progress, std::move(stop));
  logger().info(fmt::format("Downloaded {} from {}", subdirectory, folderName));
}

// The subdirectory download through staging; `leaving` as in the public form.
void stageSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to, const DownloadConfig& config,
                       const ProgressHandler& progressHandler, const ShouldSkip& shouldSkip,
                       const std::set<std::string>& leaving, const platform::HttpClient* configuration,
                       std::stop_token stop);

}  // namespace

void download(Repo repo, const std::string& subdirectory, const fs::path& to, const DownloadConfig& config,
              const ProgressHandler& progressHandler, const ShouldSkip& shouldSkip,
              const platform::HttpClient* configuration, std::stop_token stop) {
  // Forwards with nothing left out of the seed.
  stageSubdirectory(repo, subdirectory, to, config, progressHandler, shouldSkip, {}, configuration, std::move(stop));
}

void download(Repo repo, const std::string& subdirectory, const fs::path& to, const DownloadConfig& config,
              const ProgressHandler& progressHandler, const ShouldSkip& shouldSkip,
              const std::set<std::string>& leaving, std::stop_token stop) {
  // Forwards with the shared session; leaving keeps those files from being copied into staging.
  stageSubdirectory(repo, subdirectory, to, config, progressHandler, shouldSkip, leaving, nullptr, std::move(stop));
}

namespace {

void stageSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to, const DownloadConfig& config,
                       const ProgressHandler& progressHandler, const ShouldSkip& shouldSkip,
                       const std::set<std::string>& leaving, const platform::HttpClient* configuration,
                       std::stop_token stop) {
  const std::string folderName = repo.folderName();
  if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + "/" + subdirectory + ")");
  const fs::path folder = ModelCache::folderPath(to);
  // Called only for its check, so a subdirectory that leaves the set fails before any lock is
  // taken.
  localFolderOf(folder, subdirectory);
  const ModelCache::SetLock lock(folder, stop);
  const fs::path staged =
      ModelCache::claimStaging(ModelCache::stagingFolder(folder.parent_path(), folder.filename().string()), lock);
  ModelCache::settleInterruptedReplacement(staged, folder);
  if (ModelCache::isUsersSet(folder)) {
    // A user's set is taken when the subdirectory exists in it; the subdirectory's contents are
    // not checked.
    if (subdirectory.empty() || existsAt(folder / subdirectory)) {
      logger().info(fmt::format("The model set at {} was not downloaded here and is taken as it is", folder.string()));
      return;
    }
    logger().error(fmt::format("The model set at {} was not downloaded here and is left as it is; it lacks {}",
                               folder.string(), arrayLiteral({subdirectory})));
    throw DownloadError::modelMissing(folderName, {subdirectory});
  }
  // A subdirectory download always seeds from the downloaded set and never starts staging empty.
  if (ModelCache::hasDownloadRecord(folder)) ModelCache::seedStaging(folder, staged, leaving);
  const std::stop_token fenced = lock.stopToken();
  landStaged(lock, staged, folder, ModelRegistry::mapRevision(repo.remotePath(), repo.revision()), repo.remotePath(),
             [&](const Listed& listed) {
               fetchUnderOneListing([&] {
                 // Writes straight into staged, whose folder is the set itself, so no staging root
                 // is computed.
                 downloadSubdirectoryInto(repo, subdirectory, staged, config, progressHandler, shouldSkip,
                                          configuration, listed, fenced);
               });
             },
             [&] { openNetworksBelow(staged / subdirectory, fenced); });
}

}  // namespace

std::shared_ptr<platform::MLModel> openCompiledModel(const fs::path& contentsOf,
                                                     const platform::MLModelConfiguration& configuration,
                                                     std::stop_token stop) {
  try {
    return std::make_shared<platform::MLModel>(contentsOf, configuration, std::move(stop));
  } catch (const platform::MLModelError& error) {
    // Files this build cannot run come back the same from the hub: keep them rather than download again.
    if (!platform::MLModelError::isBeyondRuntime(error.errorCode())) throw;
    throw UnsupportedModelFormatError(contentsOf, std::current_exception());
  }
}

ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                        const DownloadConfig& config, const ProgressHandler& progressHandler, std::stop_token stop) {
  logHostLine();
  const RepoPlace place = placeOf(repo, directory, variant);
  const std::set<std::string> names(modelNames.begin(), modelNames.end());
  std::set<std::string> checkSet = place.catalogue;
  checkSet.insert(names.begin(), names.end());
  // A folder this thread's scope has found complete exists: no need to create it again.
  if (!CacheCheckScope::trusts(place.folder, place.revision, checkSet)) {
    if (std::error_code error; !fs::create_directories(directory, error) && error) {
      throw platform::FileError::fromErrno("create directory", directory, error.value());
    }
  }
  // Names outside the catalogue are fetched as extra names; checkSet covers both.
  if (!fetchMissing(repo, place, directory, variant, checkSet, without(names, place.catalogue), config,
                    progressHandler, stop)) {
    // Nothing was fetched, so the bar jumps to the start of the compile phase.
    report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
  }
  // The scope's check has just passed each bundle's layout; others still take the check and fail it.
  const bool layoutChecked = CacheCheckScope::trusts(place.folder, place.revision, checkSet);

  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  ModelMap models;
  std::optional<std::string> hostSummary;  // read once per attempt: it reads several /proc files
  const double n = static_cast<double>(modelNames.size());
  for (std::size_t i = 0; i < modelNames.size(); ++i) {
    const std::string& name = modelNames[i];
    const fs::path path = place.folder / name;
    // Bundles other than .mlmodelc are always checked, because the scope's check covers only
    // compiled bundles' layout.
    if (!layoutChecked || !name.ends_with(".mlmodelc")) ModelCache::validateCompiledModelLayout(path, name);
    // For example, 4 models report 0.5, 0.625, 0.75 and 0.875, then 1.0 after the loop.
    report(progressHandler, 0.5 + static_cast<double>(i) * 0.5 / n, DownloadPhase::compiling(name));
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<platform::MLModel> model;
    try {
      model = openCompiledModel(path, configuration, stop);
    } catch (const platform::MLModelError& error) {
      // The runtime's text does not say which bundle it refused.
      throw platform::MLModelError(error.errorCode(), path.string() + ": " + error.description());
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    models[name] = std::move(model);
    // Read after the first compile and reused for every later model in this attempt.
    if (!hostSummary) hostSummary = SystemInfo::summary();
    logger().info(fmt::format("Compiled model {} in {:.2f} ms :: {}", name, elapsed.count(), *hostSummary));
  }
  report(progressHandler, 1.0, DownloadPhase::compiling(""));
  return models;
}

ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                    platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                    const DownloadConfig& config, const ProgressHandler& progressHandler, std::stop_token stop) {
  logHostLine();
  const RepoPlace place = placeOf(repo, directory, variant);
  // Identity of the set the first attempt meets, taken before that attempt, so a replacement by
  // another load can be seen.
  const auto loadedSet = ModelCache::setIdentity(place.folder);
  std::exception_ptr first;
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler, stop);
  } catch (...) {
    first = std::current_exception();
  }
  // A kept cache rethrows the first error itself, not a wrapper.
  if (decideRecovery(first, place.folder) == Recovery::passOn) std::rethrow_exception(first);

  logger().info("Deleting " + joined(modelNames, ", ") + " and re-downloading\u2026");
  const std::set<std::string> names(modelNames.begin(), modelNames.end());
  try {
    // The failing names go into leaving, so they are fetched afresh while the other files are
    // seeded from the set.
    replaceThroughStaging(repo, directory, variant, without(names, place.catalogue), names, true, config,
                          progressHandler, loadedSet, stop);
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler, stop);
  } catch (...) {
    const std::exception_ptr second = std::current_exception();
    // A stop is rethrown without the diagnosis, which would need the network.
    if (RetryPolicy::isCancellation(second)) throw;
    std::set<std::string> checked = place.catalogue;
    checked.insert(modelNames.begin(), modelNames.end());
    logLoadFailureSizeDiagnosis(repo, directory, checked, stop);
    throw;
  }
}

void loadWithRecovery(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                      const std::optional<std::string>& variant, const DownloadConfig& config,
                      const ProgressHandler& progressHandler, const std::function<void()>& load,
                      std::stop_token stop) {
  logHostLine();
  const RepoPlace place = placeOf(repo, directory, variant);
  const std::set<std::string> extraNames = without(requiredFiles, place.catalogue);
  // Missing files are fetched before the caller's load runs; its failures propagate without
  // recovery.
  fetchMissing(repo, place, directory, variant, requiredFiles, extraNames, config, progressHandler, stop);
  // Taken after fetchMissing, so it is the set that the load below meets.
  const auto loadedSet = ModelCache::setIdentity(place.folder);
  std::exception_ptr first;
  try {
    load();
    return;
  } catch (...) {
    first = std::current_exception();
  }
  if (decideRecovery(first, place.folder) == Recovery::passOn) std::rethrow_exception(first);

  logger().info("Deleting cache and re-downloading\u2026");
  // keepsRest false: the whole set is fetched again, nothing seeded. Its failures propagate
  // without the diagnosis.
  replaceThroughStaging(repo, directory, variant, extraNames, {}, false, config, progressHandler, loadedSet, stop);
  try {
    load();
  } catch (...) {
    if (RetryPolicy::isCancellation(std::current_exception())) throw;
    logLoadFailureSizeDiagnosis(repo, directory, requiredFiles, stop);
    throw;
  }
}

bool replacesAfterFailedLoad(const std::exception_ptr& error, const fs::path& folder, const AppLogger& log) {
  // decideRecovery with the caller's logger; true means the set would be staged anew.
  return decideRecovery(error, folder, log) == Recovery::purge;
}

void replaceThroughStaging(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                           const std::set<std::string>& additionalModelNames, const std::set<std::string>& leaving,
                           bool keepsRest, const DownloadConfig& config, const ProgressHandler& progressHandler,
                           const std::optional<ModelCache::SetIdentity>& failedSet, std::stop_token stop) {
  StageOptions options;
  options.failedSet = failedSet;
  // Always set, so a failed set that had no folder (empty identity) still makes stageAndReplace
  // return if a set has appeared since.
  options.failedSetKnown = true;
  stageAndReplace(repo, directory, variant, additionalModelNames, leaving, keepsRest, config, progressHandler, nullptr,
                  options, std::move(stop));
}

void logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                                 std::stop_token stop) {
  // Offline mode gives no listing to compare with, so nothing is logged.
  if (offlineMode()) return;
  const fs::path repoFolder = directory / repo.folderName();
  const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
  const std::optional<std::string> subPath = repo.subPath();
  std::vector<std::string> wanted;
  // Required names carry the sub-path so they match listing paths.
  for (const std::string& name : requiredFiles) wanted.push_back(subPath ? *subPath + "/" + name : name);
  const auto include = [&wanted](const std::string& path, bool isDirectory) {
    return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& p) {
      // Keeps a wanted path, anything beneath it, and directories that lead down to it.
      return path == p || startsWith(path, p + "/") || (isDirectory && startsWith(p, path + "/"));
    });
  };

  std::vector<RemoteFile> published;
  try {
    published = HFTreeLister::listTree(repo.remotePath(), revision, subPath.value_or(""), include,
                                       HFTreeLister::fetch(HFClient::session(), stop));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // A stop ends the diagnosis silently; other listing failures are logged as unavailable.
    if (RetryPolicy::isCancellation(error)) return;
    logger().warning("Load-failure size diagnosis unavailable: " + describe(error));
    return;
  }
  // A download cut short left its files in the staging folder, not in the set.
  const fs::path staged = ModelCache::foundStaging(ModelCache::stagingFolder(directory, repo.folderName()));
  std::error_code error;
  // The staged folder is compared when it exists, otherwise the set in place.
  const fs::path compared = fs::is_directory(staged, error) ? staged : repoFolder;
  const std::vector<std::string> undersized = ModelCache::undersizedFiles(published, compared, subPath);
  // A set marked unopenable was kept only for this comparison, so it is dropped now.
  if (ModelCache::isUnopenable(staged)) ModelCache::discardStaging(staged);
  // Any undersized file points to truncation; no undersized file means the published bytes arrived
  // intact.
  if (!undersized.empty()) {
    logger().error(fmt::format(
        "Load still failing and {} {} file(s) are smaller than their published HuggingFace size \u2014 the cache "
        "is truncated; clear it (ModelHub.clearCache) and re-download: {}",
        undersized.size(), repo.folderName(), joined(undersized, ", ")));
    return;
  }
  logger().error(fmt::format(
      "Load still failing but all {} required {} files match their published HuggingFace sizes \u2014 the download "
      "is intact and re-downloading cannot fix this. The model likely cannot run on this hardware/OS; try a "
      "different precision or variant.",
      published.size(), repo.folderName()));
}

}  // namespace tesselaudio::ModelHub
