/*
 * Implements a byte-level BPE tokenizer. The constructor reads the vocabulary, id-to-token table,
 * merge ranks, added tokens and split pattern from tokenizer.json once. encode() scans the text
 * for added tokens and hands each gap between them to encodeOrdinary(). encodeOrdinary() splits a
 * gap with the pattern, byte-maps each piece and resolves it through the piece cache, a
 * whole-vocabulary lookup or bpe(). decode() reverses the byte map using the same process-wide
 * ByteMap. The cache is the only state that encoding writes.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioTokenizer.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/sys/FileIO.h"
#include "platform/sys/JsonCodingError.h"
#include "platform/text/Graphemes.h"
#include "platform/text/RegularExpression.h"
#include "platform/text/Scalars.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"

namespace tesselaudio {
namespace {

using Json = nlohmann::json;

// Substitute code points start at U+0100 and cover 68 values, one for each byte that does not
// stand for itself.
constexpr char32_t kFirstSubstitute = 256;
constexpr std::size_t kSubstitutes = 68;

// The bytes outside these ranges are 0–32, 127–160 and 173. That is 33 + 34 + 1 = 68, which
// matches kSubstitutes, so the substitutes end exactly at U+0143.
bool standsForItself(int byte) { return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174; }

// Every byte's printable stand-in, as UTF-8, and the way back from a stand-in code point.
struct ByteMap {
  std::array<std::string, 256> byteToChar;
  // The table is sized 256 + 68 so that it covers every code point byteToChar can produce. Entries
  // left at -1 mark code points that stand for no byte.
  std::array<int, kFirstSubstitute + kSubstitutes> charToByte{};

  ByteMap() {
    charToByte.fill(-1);
    char32_t next = kFirstSubstitute;
    for (int byte = 0; byte < 256; ++byte) {
      // Substitutes are handed out in byte order. Bytes 0–31 take U+0100–U+011F, so byte 32
      // (space) gets U+0120.
      const char32_t character = standsForItself(byte) ? static_cast<char32_t>(byte) : next++;
      byteToChar[static_cast<std::size_t>(byte)] = platform::text::utf8(std::u32string(1, character));
      charToByte[character] = byte;
    }
  }
};

const ByteMap& byteMap() {
  // A function-local static is built on first use, and the language runs that initialisation once
  // even when callers arrive concurrently.
  static const ByteMap map;
  return map;
}

// The id a JSON value holds, or none when it is no integer or does not fit 32 bits.
std::optional<std::int32_t> readId(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Unsigned values take their own path. A uint64 above the int64 range would wrap if it were read
  // as int64; for example, 3000000000 is rejected here rather than being misread.
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(id);
  }
  const auto id = value.get<std::int64_t>();
  if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(id);
}

// The check is applied through a pointer to a json predicate such as is_string. An empty list
// passes, because all_of holds on no entries.
bool isListOf(const Json& list, bool (Json::*kind)() const noexcept) {
  return std::all_of(list.begin(), list.end(), [kind](const Json& entry) { return (entry.*kind)(); });
}

// Every entry must be an array of strings; the pair length is checked later, in readRanks. An
// empty merges array matches this form and yields no ranks.
bool isListOfStringLists(const Json& merges) {
  return std::all_of(merges.begin(), merges.end(),
                     [](const Json& entry) { return entry.is_array() && isListOf(entry, &Json::is_string); });
}

// Ranks follow file position in both accepted forms, and both produce keys of the form "left
// right". For example, ["a b", "c d"] gives {"a b": 0, "c d": 1}. A missing merges value, a
// non-array, or a list mixing forms gives no ranks. A repeated key keeps the later position.
std::unordered_map<std::string, int> readRanks(const Json* merges) {
  std::unordered_map<std::string, int> ranks;
  ranks.reserve(300000);
  if (merges == nullptr || !merges->is_array()) return ranks;
  int rank = 0;
  if (isListOfStringLists(*merges)) {
    for (const Json& pair : *merges) {
      // Entries of another length are skipped but keep their position.
      if (pair.size() == 2) ranks[pair[0].get<std::string>() + " " + pair[1].get<std::string>()] = rank;
      ++rank;
    }
  } else if (isListOf(*merges, &Json::is_string)) {
    for (const Json& text : *merges) ranks[text.get<std::string>()] = rank++;
  }
  return ranks;
}

// Scans every Split step and keeps the last one that has a string Regex. When there is none, or
// the structure is of the wrong kind, the default pattern is returned.
std::string readPattern(const Json& root) {
  std::string pattern(LFM3AudioTokenizer::kDefaultPattern);
  const auto preTokenizer = root.find("pre_tokenizer");
  if (preTokenizer == root.end() || !preTokenizer->is_object()) return pattern;
  const auto steps = preTokenizer->find("pretokenizers");
  if (steps == preTokenizer->end() || !steps->is_array()) return pattern;
  for (const Json& step : *steps) {
    if (!step.is_object() || step.value("type", Json()) != "Split") continue;
    const auto split = step.find("pattern");
    if (split == step.end() || !split->is_object()) continue;
    const auto regex = split->find("Regex");
    if (regex != split->end() && regex->is_string()) pattern = regex->get<std::string>();
  }
  return pattern;
}

// Splits a byte-mapped piece into its characters.
std::vector<std::string> characters(std::string_view mapped) {
  std::vector<std::string> symbols;
  // A character runs from its lead byte up to the next byte that is not a continuation byte
  // (10xxxxxx). For example, "Ġa" (C4 A0 61) splits into "Ġ" and "a".
  for (std::size_t i = 0; i < mapped.size();) {
    std::size_t end = i + 1;
    while (end < mapped.size() && (static_cast<unsigned char>(mapped[end]) & 0xC0) == 0x80) ++end;
    symbols.emplace_back(mapped.substr(i, end - i));
    i = end;
  }
  return symbols;
}

}  // namespace

LFM3AudioTokenizer::LFM3AudioTokenizer(const std::filesystem::path& url) {
  const std::string name = url.filename().string();
  // Parsing with exceptions turned off yields a discarded value instead of nlohmann's own parse
  // error, which lets the failure be reported as JsonCodingError.
  const Json root = Json::parse(platform::readFile(url), nullptr, false);
  if (root.is_discarded()) throw platform::JsonCodingError::dataCorrupted(name + " is not JSON");
  const auto notBpe = [&name] { return LFM3AudioError::invalidModel(name + " is not a BPE tokenizer.json"); };
  if (!root.is_object()) throw notBpe();
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) throw notBpe();
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) throw notBpe();

  vocab_.reserve(vocab->size() + 200);
  idToToken_.reserve(vocab->size() + 200);
  for (const auto& [token, value] : vocab->items()) {
    const auto id = readId(value);
    // A vocab value that is not an integer, or that does not fit 32 bits, rejects the whole file.
    if (!id) throw notBpe();
    vocab_[token] = *id;
    // When two tokens share one id, idToToken_ keeps whichever comes later in the object's
    // iteration order.
    idToToken_[*id] = token;
  }

  const auto merges = model->find("merges");
  ranks_ = readRanks(merges == model->end() ? nullptr : &*merges);
  const auto ignoreMerges = model->find("ignore_merges");
  // Merges are ignored only when the value is a boolean true; any other type counts as false.
  ignoreMerges_ = ignoreMerges != model->end() && ignoreMerges->is_boolean() && ignoreMerges->get<bool>();

  const auto addedTokens = root.find("added_tokens");
  if (addedTokens != root.end() && addedTokens->is_array()) {
    for (const Json& entry : *addedTokens) {
      if (!entry.is_object()) continue;
      const auto content = entry.find("content");
      const auto idValue = entry.find("id");
      // Entries that lack string content or an integer id are skipped silently. An integer id too
      // large for 32 bits still throws below.
      if (content == entry.end() || !content->is_string() || idValue == entry.end() || !idValue->is_number_integer()) {
        continue;
      }
      const auto id = readId(*idValue);
      if (!id) throw notBpe();
      const std::string text = content->get<std::string>();
      added_.push_back({text, *id});
      // Added tokens are read after the vocab, so they overwrite any vocab entry that has the same
      // text or the same id.
      vocab_[text] = *id;
      idToToken_[*id] = text;
      const auto special = entry.find("special");
      if (special != entry.end() && special->is_boolean() && special->get<bool>()) specialIds_.insert(*id);
    }
  }
  // Tokens are ordered longest first by grapheme count, and the stable sort keeps file order among
  // equal lengths. encode() breaks ties between tokens found at the same position by the earlier
  // index, so the longest token wins there: "<|a|>" is chosen over "<|a" at the same spot.
  std::stable_sort(added_.begin(), added_.end(), [](const AddedToken& a, const AddedToken& b) {
    return platform::text::graphemeCount(a.content) > platform::text::graphemeCount(b.content);
  });
  // decode() uses this set to emit added tokens verbatim instead of byte-unmapping them.
  for (const AddedToken& token : added_) addedIds_.insert(token.id);

  // The regex is compiled last, so a pattern that does not compile throws only after everything
  // else has been read.
  regex_ = std::make_unique<platform::text::RegularExpression>(readPattern(root));
}

LFM3AudioTokenizer::~LFM3AudioTokenizer() = default;

const std::string& LFM3AudioTokenizer::pattern() const { return regex_->pattern(); }

// Worked example: for "hi<|im_start|>x" with the 12-byte added token found at 2, "hi" is encoded,
// then the token id is pushed and start becomes 14. The refreshed search from 14 finds nothing, so
// the loop breaks and "x" is encoded as ordinary text.
std::vector<std::int32_t> LFM3AudioTokenizer::encode(std::string_view text) {
  std::vector<std::int32_t> ids;
  if (text.empty()) return ids;
  // The next occurrence of each added token at or after `start`; refreshed only once passed.
  std::vector<std::size_t> next(added_.size());
  // An empty added token occurs nowhere; found everywhere, it would never let the text advance.
  for (std::size_t i = 0; i < added_.size(); ++i) {
    next[i] = added_[i].content.empty() ? std::string_view::npos : text.find(added_[i].content);
  }
  std::size_t start = 0;
  while (!added_.empty()) {
    std::size_t chosen = added_.size();
    for (std::size_t i = 0; i < added_.size(); ++i) {
      // Only positions behind `start` are searched again, including an occurrence that overlapped
      // the token just taken. A position of npos stays npos, because a search from a later start
      // cannot find it either.
      if (next[i] != std::string_view::npos && next[i] < start) next[i] = text.find(added_[i].content, start);
      // The strict `<` keeps the earlier index on equal positions, and because of the sort order
      // that is the longer token.
      if (next[i] != std::string_view::npos && (chosen == added_.size() || next[i] < next[chosen])) chosen = i;
    }
    if (chosen == added_.size()) break;
    // The gap is encoded only when it is non-empty, so two adjacent added tokens produce no
    // ordinary ids between them.
    if (next[chosen] > start) encodeOrdinary(text.substr(start, next[chosen] - start), ids);
    ids.push_back(added_[chosen].id);
    start = next[chosen] + added_[chosen].content.size();
    // When the text ends on an added token, there is no trailing ordinary text to encode.
    if (start >= text.size()) return ids;
  }
  encodeOrdinary(text.substr(start), ids);
  return ids;
}

void LFM3AudioTokenizer::encodeOrdinary(std::string_view text, std::vector<std::int32_t>& into) {
  const ByteMap& map = byteMap();
  // Only the pattern's matches are encoded, so any bytes that no match covers produce no ids.
  for (const auto& match : regex_->matches(text)) {
    const std::string& piece = match.text;
    // The cache is keyed by the raw piece, not by its byte-mapped form, so a hit skips both the
    // mapping and the merging.
    if (const auto cached = cache_.find(piece); cached != cache_.end()) {
      into.insert(into.end(), cached->second.begin(), cached->second.end());
      continue;
    }
    std::string mapped;
    mapped.reserve(piece.size() * 2);
    for (const char byte : piece) mapped += map.byteToChar[static_cast<unsigned char>(byte)];
    std::vector<std::int32_t> ids;
    // With ignore_merges, a piece that is itself a vocab token is taken whole. Without it, every
    // piece goes through bpe().
    const auto whole = ignoreMerges_ ? vocab_.find(mapped) : vocab_.end();
    if (whole != vocab_.end()) {
      ids.push_back(whole->second);
    } else {
      ids = bpe(mapped);
    }
    into.insert(into.end(), ids.begin(), ids.end());
    // A full cache keeps what it has; new pieces are still encoded, just not remembered.
    if (cache_.size() < kCacheLimit) cache_.emplace(piece, std::move(ids));
  }
}

// Each round finds the adjacent pair with the lowest rank, taking the leftmost on ties, and merges
// every non-overlapping occurrence of that pair from left to right. The loop ends when no pair has
// a rank or one symbol remains. Example: a,b,a,b with "a b" ranked 0 becomes ab,ab; it then
// becomes a single abab only if "ab ab" is ranked.
std::vector<std::int32_t> LFM3AudioTokenizer::bpe(std::string_view mapped) const {
  std::vector<std::string> symbols = characters(mapped);
  std::string key;
  while (symbols.size() >= 2) {
    int bestRank = std::numeric_limits<int>::max();
    std::size_t best = symbols.size();
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      // One key buffer is reused for every pair, so it is not reallocated on each lookup.
      key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
      const auto rank = ranks_.find(key);
      if (rank != ranks_.end() && rank->second < bestRank) {
        bestRank = rank->second;
        best = i;
      }
    }
    if (best == symbols.size()) break;
    // Copies rather than references are needed here, because the loop below moves strings out of
    // `symbols` and a reference could read a moved-from value.
    const std::string left = symbols[best];
    const std::string right = symbols[best + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        // Skips the right half of the pair that was just merged.
        ++i;
      } else {
        merged.push_back(std::move(symbols[i]));
      }
    }
    symbols = std::move(merged);
  }
  std::vector<std::int32_t> ids;
  ids.reserve(symbols.size());
  for (const std::string& symbol : symbols) {
    const auto id = vocab_.find(symbol);
    ids.push_back(id == vocab_.end() ? 0 : id->second);
  }
  return ids;
}

// Worked example: the token "Ġhi" decodes to the scalars U+0120, 'h' and 'i', which map back to
// the bytes 32, 104 and 105, giving " hi". Special ids are dropped before any lookup.
std::string LFM3AudioTokenizer::decode(std::span<const std::int32_t> ids, bool skipSpecial) const {
  const ByteMap& map = byteMap();
  std::string bytes;
  for (const std::int32_t id : ids) {
    if (skipSpecial && specialIds_.contains(id)) continue;
    const auto token = idToToken_.find(id);
    if (token == idToToken_.end()) continue;
    // Added tokens are stored as plain text, not in byte-mapped form, so they skip the map.
    if (addedIds_.contains(id)) {
      bytes += token->second;
      continue;
    }
    const auto scalars = platform::text::unicodeScalars(token->second);
    // Token text that is not valid UTF-8 contributes nothing.
    if (!scalars) continue;
    for (const char32_t scalar : *scalars) {
      // Characters that stand for no byte are dropped.
      if (scalar < map.charToByte.size() && map.charToByte[scalar] >= 0) bytes += static_cast<char>(map.charToByte[scalar]);
    }
  }
  // Concatenated token bytes can end partway through a multibyte character, so they are repaired
  // rather than returned as they stand.
  return platform::text::repairedUtf8(bytes);
}

}  // namespace tesselaudio
