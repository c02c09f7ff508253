/*
 * Loads vocab.json as a map from token id to piece, and drops decoded ids the map lacks with one
 * warning.
 */
#include "speech/ASR/Shared/PieceVocabulary.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/sys/FileIO.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/ParakeetVocabulary.h"
#include "speech/Shared/AppLogger.h"

namespace tesselaudio::PieceVocabulary {

std::map<int, std::string> load(const std::filesystem::path& file) {
  const std::string text = platform::readFile(file);
  std::optional<std::map<int, std::string>> vocabulary;
  try {
    // A JSON exception leaves `vocabulary` empty, so malformed text meets the same error as any
    // other wrong shape; other exceptions pass through.
    vocabulary = ParakeetVocabulary::fromJson(text);
  } catch (const nlohmann::json::exception&) {
    // Text that is no JSON counts as a wrong shape.
  }
  if (!vocabulary) throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
  return std::move(*vocabulary);
}

std::vector<int> knownIds(const std::vector<int>& ids, const std::map<int, std::string>& vocabulary,
                          const AppLogger& logger) {
  // A network may name many ids the file lacks: the line names a few.
  constexpr std::size_t kNamed = 8;
  std::vector<int> known;
  known.reserve(ids.size());
  std::set<int> missing;
  std::size_t skipped = 0;
  for (const int id : ids) {
    if (vocabulary.contains(id)) {
      known.push_back(id);
      continue;
    }
    // `skipped` counts every occurrence while `missing` keeps distinct ids: ids 5, 5, 9 all
    // missing log "Skipped 3 token(s) … ids 5, 9".
    ++skipped;
    missing.insert(id);
  }
  if (skipped > 0) {
    // The first eight missing ids in ascending order; an ellipsis follows when there are more.
    std::vector<int> named(missing.begin(), std::next(missing.begin(), static_cast<std::ptrdiff_t>(std::min(kNamed, missing.size()))));
    logger.warning(fmt::format("Skipped {} token(s) the vocabulary has no piece for: ids {}{}", skipped,
                               fmt::join(named, ", "), missing.size() > kNamed ? ", …" : ""));
  }
  return known;
}

}  // namespace tesselaudio::PieceVocabulary
