/*
 * Keeps the process-wide download settings in one mutex-guarded registry and builds hub addresses
 * from them. Each address builder reads baseURL() afresh and maps model repositories through the
 * repository overrides. It then joins the pieces with fmt and parses the text, throwing
 * Error::invalidURL when parsing fails. Getters copy a map under the lock, and matching works on
 * that copy, so the lock is never held while searching or formatting. Proxy settings are read
 * straight from the environment and logged; they are not stored here.
 */
#include "speech/Shared/Download/ModelRegistry.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/sys/Environment.h"
#include "speech/Shared/AppLogger.h"

namespace tesselaudio::ModelRegistry {

namespace {

// All mutable state of this namespace. Every read and write takes mutex, and the getters return
// copies, so no caller holds a map while another thread replaces it.
struct Registry {
  std::mutex mutex;
  // Set only by setBaseURL; once present it shadows both environment variables for every later
  // call.
  std::optional<std::string> assignedBaseURL;          // guarded by mutex
  std::map<std::string, std::string> repoOverrides;      // guarded by mutex
  std::map<std::string, std::string> revisionOverrides;  // guarded by mutex
};

Registry& registry() {
  static Registry instance;
  return instance;
}

const AppLogger& logger() {
  static const AppLogger instance("ModelRegistry");
  return instance;
}

struct Match {
  std::string key;
  std::string value;
};

// The longest key equal to `path` or followed in it by "/".
std::optional<Match> findOverride(const std::map<std::string, std::string>& overrides,
                                  const std::string& path) {
  // Pointers avoid copying the map's strings. Sorting by key length, longest first, makes the
  // first hit the longest match. Two different keys of equal length cannot both match one path, so
  // ties never change the result.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  for (const auto& entry : overrides) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  for (const auto* entry : entries) {
    const std::string& key = entry->first;
    const bool equal = path == key;
    // The character after the key must be "/": key "org/a" matches "org/a" and "org/a/b" but not
    // "org/ab".
    const bool prefix = path.size() > key.size() && path.compare(0, key.size(), key) == 0 &&
                        path[key.size()] == '/';
    if (equal || prefix) return Match{key, entry->second};
  }
  return std::nullopt;
}

// Takes the text by value so it can be moved into the error when the parser rejects it.
platform::Url parsed(std::string text) {
  auto url = platform::Url::parse(text);
  if (!url) throw Error::invalidURL(std::move(text));
  return *url;
}

}  // namespace

Error::Error(std::string text)
    : platform::Error("ModelRegistry.Error", "TesselAudio.ModelRegistry.Error", 0,
                      "Invalid URL construction: " + text),
      text_(std::move(text)) {
  // The localized notice is a fixed sentence; the joined text itself is kept in the message and in
  // text().
  setLocalizedDescription("モデルの配布元のアドレスが正しくありません。環境変数 REGISTRY_URL を確かめてください。");
}

Error Error::invalidURL(std::string text) { return Error(std::move(text)); }

// The lock covers only the assigned value. The environment is read outside it, so a setBaseURL
// racing with this call may or may not be seen.
std::string baseURL() {
  {
    Registry& r = registry();
    std::scoped_lock lock(r.mutex);
    if (r.assignedBaseURL) return *r.assignedBaseURL;
  }
  // A bare host:port names a mirror over http, as the language model's address may.
  if (auto url = platform::Environment::value("REGISTRY_URL")) return platform::Url::httpIfBareHostPort(*url);
  if (auto url = platform::Environment::value("MODEL_REGISTRY_URL")) return platform::Url::httpIfBareHostPort(*url);
  return kDefaultBaseURL;
}

void setBaseURL(std::string url) {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  r.assignedBaseURL = std::move(url);
}

std::map<std::string, std::string> repoOverrides() {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  return r.repoOverrides;
}

void setRepoOverrides(std::map<std::string, std::string> overrides) {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  r.repoOverrides = std::move(overrides);
}

std::map<std::string, std::string> revisionOverrides() {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  return r.revisionOverrides;
}

void setRevisionOverrides(std::map<std::string, std::string> overrides) {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  r.revisionOverrides = std::move(overrides);
}

// Example: with override {"org": "mirror"}, "org/model" matches key "org" and becomes "mirror" +
// "/model" = "mirror/model"; "orgx/model" matches nothing and is returned unchanged.
std::string mapRepoPath(const std::string& repo) {
  const auto match = findOverride(repoOverrides(), repo);
  if (!match) return repo;
  return match->value + repo.substr(match->key.size());
}

// Unlike mapRepoPath, the rest of the path is dropped: a prefix key pins one revision for every
// repository under it.
std::string mapRevision(const std::string& repo, const std::string& defaultRevision) {
  const auto match = findOverride(revisionOverrides(), repo);
  return match ? match->value : defaultRevision;
}

// Only the repository is mapped here; revision is used exactly as passed, and this builder does
// not consult mapRevision.
platform::Url resolveModel(const std::string& repo, const std::string& path,
                           const std::string& revision) {
  return parsed(fmt::format("{}/{}/resolve/{}/{}", baseURL(), mapRepoPath(repo), revision, path));
}

platform::Url apiModels(const std::string& repo, const std::string& path) {
  return parsed(fmt::format("{}/api/models/{}/{}", baseURL(), mapRepoPath(repo), path));
}

// Dataset names go into the address unmapped; repository overrides apply only to the model
// builders.
platform::Url apiDatasets(const std::string& dataset, const std::string& path) {
  return parsed(fmt::format("{}/api/datasets/{}/{}", baseURL(), dataset, path));
}

platform::Url resolveDataset(const std::string& dataset, const std::string& path,
                             const std::string& revision) {
  return parsed(fmt::format("{}/datasets/{}/resolve/{}/{}", baseURL(), dataset, revision, path));
}

// Skips parsing, so it throws no Error even for text the URL parser would reject.
std::string resolveDatasetBase(const std::string& dataset, const std::string& revision) {
  return fmt::format("{}/datasets/{}/resolve/{}", baseURL(), dataset, revision);
}

// Only the lowercase variable names are read. An invalid value leaves that scheme unset instead of
// failing, and settings.empty() decides whether anything is returned.
std::optional<platform::ProxySettings> configureProxySettings() {
  platform::ProxySettings settings;
  if (auto text = platform::Environment::value("https_proxy")) settings.https = parseProxyURL(*text, "HTTPS");
  if (auto text = platform::Environment::value("http_proxy")) settings.http = parseProxyURL(*text, "HTTP");
  if (settings.empty()) return std::nullopt;
  return settings;
}

std::optional<platform::ProxySettings::Entry> parseProxyURL(const std::string& text,
                                                            const std::string& type) {
  auto entry = platform::ProxySettings::parseProxyURL(text);
  if (!entry) {
    logger().warning(fmt::format("Invalid {} proxy URL: {}", type, text));
    return std::nullopt;
  }
  // The type is checked after parsing, so an invalid text logs its warning whatever the type; a
  // valid text with another type returns nullopt without logging.
  if (type != "HTTPS" && type != "HTTP") return std::nullopt;
  logger().info(fmt::format("Configured {} proxy: {}:{}", type, entry->host, entry->port));
  return entry;
}

}  // namespace tesselaudio::ModelRegistry
