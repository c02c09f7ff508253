/*
 * Builds a byte-level BPE tokenizer.json. Each byte gets a printable character, and the vocabulary
 * holds "<unk>" and those 256 characters. byteLevelTokenizerJson then adds one merge per letter of
 * each word, spaced and bare, so every prefix gets its own id after the byte ids.
 */
#include "tests/support/ByteLevelBpeBuilder.h"

#include <set>

#include "platform/text/Scalars.h"

namespace testsupport {
namespace {

bool standsForItself(int byte) { return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174; }

}  // namespace

std::string byteLevelCharacter(int byte) {
  char32_t character = static_cast<char32_t>(byte);
  if (!standsForItself(byte)) {
    character = 256;
    // A remapped byte becomes 256 plus the count of remapped bytes below it: space (32) has the 32
    // bytes 0–31 below it, giving 288, U+0120.
    for (int before = 0; before < byte; ++before) {
      if (!standsForItself(before)) ++character;
    }
  }
  return platform::text::utf8(std::u32string(1, character));
}

nlohmann::json byteLevelTokenizerJson(const std::vector<std::string>& words, const std::vector<std::string>& markers) {
  using nlohmann::json;
  const std::string space = byteLevelCharacter(' ');
  json vocab = json::object();
  vocab["<unk>"] = 0;
  for (int byte = 0; byte < 256; ++byte) vocab[byteLevelCharacter(byte)] = byte + 1;
  json merges = json::array();
  std::set<std::string> seen;
  for (const std::string& word : words) {
    // The spaced form first, so that " word" merges its space before any inner pair.
    for (const std::string& start : {space, std::string()}) {
      std::string left = start.empty() ? word.substr(0, 1) : start;
      // Letters are single raw bytes, so merge texts match the byte characters only for bytes that
      // stand for themselves.
      for (std::size_t i = start.empty() ? 1 : 0; i < word.size(); ++i) {
        const std::string right = word.substr(i, 1);
        // Each pair is merged once across all words. vocab.size() is the next id, so with the
        // first word "hi" the spaced "h" gets 257, the spaced "hi" 258 and the bare "hi" 259.
        if (seen.insert(left + " " + right).second) {
          merges.push_back(left + " " + right);
          if (!vocab.contains(left + right)) vocab[left + right] = static_cast<int>(vocab.size());
        }
        left += right;
      }
    }
  }
  json added = json::array();
  for (const std::string& marker : markers) {
    // Markers take the ids right after the last vocabulary entry, in order.
    added.push_back({{"id", static_cast<int>(vocab.size() + added.size())}, {"content", marker}, {"special", true}});
  }
  return {{"version", "1.0"},
          {"added_tokens", added},
          {"pre_tokenizer",
           {{"type", "Sequence"}, {"pretokenizers", json::array({{{"type", "ByteLevel"}, {"add_prefix_space", false}}})}}},
          {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
}

}  // namespace testsupport
