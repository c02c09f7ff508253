#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace tesselaudio::ModelHub {

// A stretch of one thread during which the hub's cache check is run once per repository folder: a
// loader that takes a set's models one at a time through loadModels has the folder checked by the
// first call, and the later calls on this thread trust that finding for the names it covered. A
// download or a purge by the hub, or a cleared cache, on this thread ends the trust. Other threads
// are not affected; a scope inside another adds nothing.
// Create and destroy on one thread.
//
//   ModelHub::CacheCheckScope scope;
//   auto front = ModelHub::loadModels(repo, {"Preprocessor.mlmodelc"}, root, units);  // checks
//   auto decoder = ModelHub::loadModels(repo, {"Decoder.mlmodelc"}, root, units);    // trusts
class CacheCheckScope {
 public:
  CacheCheckScope();
  ~CacheCheckScope();

  CacheCheckScope(const CacheCheckScope&) = delete;
  CacheCheckScope& operator=(const CacheCheckScope&) = delete;

  // For the hub. Whether a check on this thread, in the scope open now, found `folder` tied to
  // `revision` with every one of `names` complete. False outside a scope.
  static bool trusts(const std::filesystem::path& folder, const std::string& revision,
                     const std::set<std::string>& names);
  // Notes that a check found `names` complete in `folder` tied to `revision`. Nothing outside a scope.
  static void remember(const std::filesystem::path& folder, const std::string& revision,
                       const std::set<std::string>& names);
  // Drops what this thread's scope has noted: the cache is about to change.
  static void forget();

 private:
  struct Findings;
  // The findings of this thread's open scope, or null.
  static Findings*& active();

  std::unique_ptr<Findings> findings_;  // null for a scope inside another
};

}  // namespace tesselaudio::ModelHub
