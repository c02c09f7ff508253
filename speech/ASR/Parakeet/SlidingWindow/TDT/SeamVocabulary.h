#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tesselaudio {

// The vocabulary of an installed model set with the tables that joining windows at their seams
// reads: ChunkProcessor::spliceSafeTokenIds and ChunkProcessor::caseVariantCanonicalIds of it.
// Worked out once per set (AsrManager::seamVocabulary) and then only read, from any thread.
struct SeamVocabulary {
  std::shared_ptr<const std::map<int, std::string>> vocabulary;  // never null
  std::optional<std::unordered_set<std::int64_t>> spliceSafeTokenIds;
  std::optional<std::unordered_map<std::int64_t, std::int64_t>> caseVariantIds;
};

}  // namespace tesselaudio
