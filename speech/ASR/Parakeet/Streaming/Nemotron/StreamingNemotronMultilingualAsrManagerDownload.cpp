// Variant download of StreamingNemotronMultilingualAsrManager. The cache keeps one folder per
// language group and chunk length:
//
//   <models root or `to`>/nemotron-multilingual/<latin|multilingual>/<chunkMs>ms/
//       metadata.json  tokenizer.json  encoder.mlmodelc/  decoder_joint.mlmodelc/ ...
//
// mirroring the folder of the same path in the hub repository, without its packages.

#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/sys/CancellationError.h"
#include "platform/sys/FileError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tesselaudio {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;

namespace {

constexpr const char* kCategory = "NemotronMultilingualStreaming";

// For example, "en-US" at 160 ms gives "latin/160ms".
std::string variantPath(const std::string& languageCode, std::int64_t chunkMs) {
  return fmt::format("{}/{}ms", Manager::languageDirectory(languageCode), chunkMs);
}

fs::path cacheRoot(const std::optional<fs::path>& to) {
  return (to ? *to : MLModelConfigurationUtils::defaultModelsDirectory()) / "nemotron-multilingual";
}

// The error_code overload turns a failed lookup into "absent" instead of an exception.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// A download stopped after "metadata.json" arrived leaves a folder that must not pass for whole.
bool variantComplete(const fs::path& folder) {
  // Only metadata, the tokenizer and an encoder in either form are checked; the decoder models are
  // not.
  return present(folder / "metadata.json") && present(folder / "tokenizer.json") &&
         (present(folder / "encoder.mlmodelc") || present(folder / "encoder.mlpackage"));
}

// A whole key of decimal digits with an optional sign, within int64.
std::optional<std::int64_t> decimalKey(const std::string& key) {
  // "+7" gives 7 and "-7" gives -7. "+-7", "7a", "" and values beyond int64 give nullopt.
  std::string_view digits = key;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void downloadFiles(const std::string& path, const fs::path& root, const ProgressHandler& progressHandler,
                   std::stop_token stop, const std::set<std::string>& leaving = {}) {
  // The predicate matches any path containing ".mlpackage", which includes files inside a package
  // folder. `leaving` and `stop` are passed through unchanged.
  ModelHub::download(
      Repo::nemotronMultilingual, path, root, DownloadConfig::default_(), progressHandler,
      [](const std::string& file) { return file.find(".mlpackage") != std::string::npos; }, leaving, stop);
}

// Fetches the variant again without its damaged tokenizer; the cached one stays until the fetched
// set takes its place, and for good when the fetch fails or the set is the user's.
void repairTokenizer(const fs::path& folder, const std::string& path, const fs::path& root,
                     const ProgressHandler& progressHandler, std::stop_token stop, const AppLogger& logger) {
  const fs::path tokenizer = folder / "tokenizer.json";
  logger.warning(fmt::format(
      "Cached tokenizer.json at {} has a corrupt duplicate '<blank>' entry — re-downloading the fixed file",
      tokenizer.string()));
  // A model set the user supplied is never fetched into, so its damaged tokenizer stays.
  if (ModelCache::isUsersSet(root)) {
    logger.warning(fmt::format("Could not re-download tokenizer.json (the models at {} were not downloaded here); "
                               "keeping the cached copy",
                               root.string()));
    return;
  }
  try {
    downloadFiles(path, root, progressHandler, stop, {path + "/tokenizer.json"});
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& failure) {
    logger.warning(
        fmt::format("Could not re-download tokenizer.json ({}); keeping the cached copy", failure.what()));
    return;
  }
  logger.info("Repaired tokenizer.json for " + path);
}

}  // namespace

std::string Manager::languageDirectory(const std::string& forLanguage) {
  std::string code = forLanguage;
  // The code is lower-cased first, so "FR-ca" and "fr-CA" map alike. Any code that starts with one
  // of these prefixes counts: "pt-BR" maps to latin, and "ja" maps to multilingual.
  for (auto& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"}) {
    if (code.starts_with(prefix)) return "latin";
  }
  return "multilingual";
}

bool Manager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath, const fs::path& metadataPath) {
  try {
    // The metadata is read first, so a missing or unreadable metadata.json ends the check as "not
    // corrupt" through the catch below.
    const NemotronMultilingualStreamingConfig config(metadataPath);
    std::ifstream in(tokenizerPath, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions turns malformed JSON into a discarded value, which fails the
    // object test.
    const auto vocabulary = nlohmann::json::parse(text.str(), nullptr, false);
    if (!vocabulary.is_object()) return false;
    for (const auto& [key, piece] : vocabulary.items()) {
      // A single non-string value means this is not a flat id-to-piece map, and the check answers
      // false before any "<blank>" is looked at.
      if (!piece.is_string()) return false;
    }
    for (const auto& [key, piece] : vocabulary.items()) {
      if (piece.get<std::string>() != "<blank>") continue;
      const auto id = decimalKey(key);
      // The file is corrupt when "<blank>" also sits under a numeric id other than blankIdx. With
      // blankIdx 1024, entries "1024" and "17" both mapped to "<blank>" give true. Non-numeric
      // keys are ignored.
      if (id && *id != config.blankIdx) return true;
    }
    return false;
  } catch (const std::exception&) {
    // Any failure counts as no corruption, so the cached set is used as it stands.
    return false;
  }
}

fs::path Manager::downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                  const std::optional<fs::path>& to, const ProgressHandler& progressHandler,
                                  std::stop_token stop) {
  const AppLogger logger(kCategory);
  const std::string path = variantPath(languageCode, chunkMs);
  const fs::path root = cacheRoot(to);
  const fs::path folder = root / path;
  if (variantComplete(folder)) {
    if (!tokenizerHasCorruptBlankEntry(folder / "tokenizer.json", folder / "metadata.json")) {
      logger.info("Using cached multilingual variant at " + folder.string());
      return folder;
    }
    // The folder is returned whether or not the repair succeeded.
    repairTokenizer(folder, path, root, progressHandler, stop, logger);
    return folder;
  }
  logger.info(fmt::format("Downloading multilingual variant {} (.mlmodelc only)...", path));
  std::error_code error;
  fs::create_directories(root, error);
  // Only the cache root is created here. A failure to create it is raised as a FileError carrying
  // the OS error code.
  if (error) throw platform::FileError::fromErrno("create the model cache folder", root, error.value());
  downloadFiles(path, root, progressHandler, stop);
  return folder;
}

SharedNemotronMultilingualModels Manager::downloadAndPreloadShared(
    const std::string& languageCode, std::int64_t chunkMs, const std::optional<fs::path>& to,
    std::optional<platform::MLModelConfiguration> configuration, const ProgressHandler& progressHandler,
    std::stop_token stop) {
  // Models are loaded from the folder even when a tokenizer repair failed and the cached tokenizer
  // was kept.
  const fs::path folder = downloadVariant(languageCode, chunkMs, to, progressHandler, stop);
  return preloadShared(folder, std::move(configuration));
}

}  // namespace tesselaudio
