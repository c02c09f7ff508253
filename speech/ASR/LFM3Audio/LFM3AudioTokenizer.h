#pragma once

// Reads the byte-level BPE tokenizer.json of an LFM3 audio model pack. Only these keys are read:
//
//   {"model": {"vocab": {"<token>": id, ...},              required; ids fit 32 bits
//              "merges": ["a b", ...] or [["a", "b"], ...],  optional; rank = position
//              "ignore_merges": true},                       optional
//    "added_tokens": [{"content": "<|im_start|>", "id": 7, "special": true}, ...],  optional
//    "pre_tokenizer": {"pretokenizers": [{"type": "Split", "pattern": {"Regex": "..."}}, ...]}}
//
// Token texts are byte-mapped: bytes 33–126, 161–172 and 174–255 stand for the character of the
// same number, the other 68 bytes in increasing order for U+0100 … U+0143 (a space is U+0120).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::text {
class RegularExpression;
}

namespace tesselaudio {

// Encodes prompt text to LFM3 audio token ids and decodes generated ids to text. Added tokens
// (the chat markers) are found anywhere in a text, also inside words, and never split; other
// text is cut into pieces by the pre-tokenizer pattern, and each piece is byte-mapped and merged.
// Pieces already encoded are remembered, up to 50,000 of them. Not locked, and encode() writes
// that memory: one owner at a time.
//
//   LFM3AudioTokenizer tokenizer(folder / "assets/tokenizer.json");
//   std::vector<std::int32_t> ids = tokenizer.encode(prompt.prefix);
//   std::string text = tokenizer.decode(generated, /*skipSpecial=*/true);
class LFM3AudioTokenizer {
 public:
  struct AddedToken {
    std::string content;
    std::int32_t id = 0;

    bool operator==(const AddedToken&) const = default;
  };

  static constexpr std::size_t kCacheLimit = 50000;
  // The pre-tokenizer pattern of a file that names none.
  static constexpr std::string_view kDefaultPattern =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

  // Reads the tokenizer.json at `url`. Throws platform::FileError when it cannot be read;
  // platform::JsonCodingError when it is not JSON; LFM3AudioError::invalidModel("<file name> is not
  // a BPE tokenizer.json") when the root, "model" or "model"."vocab" is of the wrong kind or an id
  // does not fit 32 bits; platform::text::RegularExpressionError for a pattern that does not compile.
  explicit LFM3AudioTokenizer(const std::filesystem::path& url);
  ~LFM3AudioTokenizer();
  LFM3AudioTokenizer(const LFM3AudioTokenizer&) = delete;
  LFM3AudioTokenizer& operator=(const LFM3AudioTokenizer&) = delete;

  // The ids of `text`; a symbol missing from the vocabulary becomes 0.
  std::vector<std::int32_t> encode(std::string_view text);

  // The text of `ids`: added tokens as written, other tokens mapped back to their bytes, the bytes
  // read as UTF-8 with U+FFFD for what is not. With `skipSpecial`, special ids are left out; ids
  // without a token are always left out. Never fails.
  std::string decode(std::span<const std::int32_t> ids, bool skipSpecial) const;

  const std::unordered_map<std::string, std::int32_t>& vocab() const { return vocab_; }
  // Merge ranks by "<left> <right>".
  const std::unordered_map<std::string, int>& ranks() const { return ranks_; }
  // Longest content first; equal lengths in file order.
  const std::vector<AddedToken>& added() const { return added_; }
  const std::unordered_set<std::int32_t>& specialIds() const { return specialIds_; }
  bool ignoreMerges() const { return ignoreMerges_; }
  const std::string& pattern() const;
  // How many pieces are remembered.
  std::size_t cacheCount() const { return cache_.size(); }

 private:
  // Encodes text that holds no added token.
  void encodeOrdinary(std::string_view text, std::vector<std::int32_t>& into);
  // The ids of one byte-mapped piece.
  std::vector<std::int32_t> bpe(std::string_view mapped) const;

  std::unordered_map<std::string, std::int32_t> vocab_;
  std::unordered_map<std::int32_t, std::string> idToToken_;
  std::unordered_map<std::string, int> ranks_;
  std::vector<AddedToken> added_;
  std::unordered_set<std::int32_t> addedIds_;
  std::unordered_set<std::int32_t> specialIds_;
  std::unique_ptr<platform::text::RegularExpression> regex_;
  bool ignoreMerges_ = false;
  std::unordered_map<std::string, std::vector<std::int32_t>> cache_;
};

}  // namespace tesselaudio
