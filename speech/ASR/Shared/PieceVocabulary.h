#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tesselaudio {
class AppLogger;
}

// The "vocab.json" of the Paraformer and SenseVoice model sets, in either of two shapes:
//
//   ["<blank>", "<s>", "</s>", "你", ...]   the piece at position i is token i
//   {"0": "<blank>", "3": "你", ...}         keys are decimal token ids; other keys are skipped
//
// Any other shape (an array or object with a value that is not a string, a number, text that is no
// JSON) is refused. Safe from any thread.
namespace tesselaudio::PieceVocabulary {

// The token map of the vocabulary file `file`.
// Throws platform::FileError when the file cannot be read; ASRError::processingFailed("Failed to
// parse vocab.json (expected array or dict)") for any other shape.
std::map<int, std::string> load(const std::filesystem::path& file);

// `ids` in order without those `vocabulary` has no piece for. A vocabulary file may leave out ids
// the network's rows have (its last ones, say): such an id costs its piece, not the transcript, and
// one warning on `logger` names the ids skipped.
std::vector<int> knownIds(const std::vector<int>& ids, const std::map<int, std::string>& vocabulary,
                          const AppLogger& logger);

}  // namespace tesselaudio::PieceVocabulary
