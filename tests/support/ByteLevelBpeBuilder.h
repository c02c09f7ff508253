#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// The printable stand-in of `byte` in byte-level BPE token texts, as UTF-8: the character of the
// same number for 33–126, 161–172 and 174–255, U+0100 … U+0143 in order for the other bytes (a
// space is U+0120).
std::string byteLevelCharacter(int byte);

// A byte-level BPE tokenizer.json: "<unk>" is id 0, the 256 byte stand-ins ids 1 to 256, then
// every prefix of each word, after a space (U+0120) and bare, built by one merge per letter, in
// word order. The merges are "<left> <right>" texts. `markers` become special added tokens with
// the next ids. Words whose inner letter pairs start other words may not merge whole; the caller
// picks its words.
nlohmann::json byteLevelTokenizerJson(const std::vector<std::string>& words, const std::vector<std::string>& markers);

}  // namespace testsupport
