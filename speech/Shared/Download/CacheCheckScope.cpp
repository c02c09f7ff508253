/*
 * Keeps a thread's cache-check findings for the lifetime of the outermost scope on that thread.
 * The first scope creates a Findings map and publishes it through a thread-local pointer, and
 * nested scopes leave that pointer alone. The static calls read or change whatever the pointer
 * holds, and do nothing when it is null.
 */
#include "speech/Shared/Download/CacheCheckScope.h"

#include <algorithm>
#include <map>
#include <utility>

namespace tesselaudio::ModelHub {

struct CacheCheckScope::Findings {
  struct Folder {
    std::string revision;
    std::set<std::string> complete;
  };
  std::map<std::filesystem::path, Folder> folders;
};

CacheCheckScope::Findings*& CacheCheckScope::active() {
  thread_local Findings* findings = nullptr;
  return findings;
}

CacheCheckScope::CacheCheckScope() {
  if (active() != nullptr) return;
  findings_ = std::make_unique<Findings>();
  active() = findings_.get();
}

CacheCheckScope::~CacheCheckScope() {
  // Only the scope that installed the findings clears the pointer; a nested scope's destructor
  // does nothing.
  if (findings_ && active() == findings_.get()) active() = nullptr;
}

bool CacheCheckScope::trusts(const std::filesystem::path& folder, const std::string& revision,
                             const std::set<std::string>& names) {
  const Findings* findings = active();
  if (findings == nullptr) return false;
  const auto found = findings->folders.find(folder);
  if (found == findings->folders.end() || found->second.revision != revision) return false;
  const std::set<std::string>& complete = found->second.complete;
  // Both ranges are std::set, so they are already sorted as std::includes requires. An empty
  // `names` is trusted whenever the folder and revision match.
  return std::includes(complete.begin(), complete.end(), names.begin(), names.end());
}

void CacheCheckScope::remember(const std::filesystem::path& folder, const std::string& revision,
                               const std::set<std::string>& names) {
  if (active() == nullptr) return;
  Findings::Folder& noted = active()->folders[folder];
  // A different revision replaces the folder's entry, so names found under an older revision are
  // never trusted for a newer one.
  if (noted.revision != revision) noted = {revision, {}};
  noted.complete.insert(names.begin(), names.end());
}

void CacheCheckScope::forget() {
  if (active() != nullptr) active()->folders.clear();
}

}  // namespace tesselaudio::ModelHub
