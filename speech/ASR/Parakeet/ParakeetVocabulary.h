#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "speech/ASR/Parakeet/TokenVocabulary.h"

// A Parakeet vocabulary file is JSON in one of two shapes:
//
//   ["<unk>", "▁the", ...]            the piece at position i is token i
//   {"0": "<unk>", "1": "▁the", ...}   keys are decimal token ids (a leading "+" or "-" allowed)
//
// Object keys that are empty or not integers are skipped; keys naming the same id ("7", "07")
// keep one piece.
namespace tesselaudio::ParakeetVocabulary {

// The token map of `json`, or none when its top level is neither an array of strings nor an object
// of strings. Throws nlohmann::json::exception for text that is no JSON.
std::optional<std::map<int, std::string>> fromJson(std::string_view json);

// fromJson of `json`, the content just read from the file `path`, shared with the earlier reads of
// that file while its content is the same: a warm model load reads the same vocabulary again. A
// few recently read files are kept; a failed or misfit read is not. Safe from any thread.
// Throws what fromJson throws.
std::optional<TokenVocabulary> fromFileContent(const std::filesystem::path& path, std::string json);

// fromFileContent of the file at `path`, without reading it again while it is, by device, inode,
// size and modification and change times, the regular file read before, stamped before that read
// began (a change within the same tick of the file clock could keep all of these). Safe from any
// thread. Throws platform::FileError when the file does not read; what fromJson throws.
std::optional<TokenVocabulary> fromFile(const std::filesystem::path& path);

}  // namespace tesselaudio::ParakeetVocabulary
