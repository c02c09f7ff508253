/*
 * Builds and queries the table of token boosts that steer greedy decoding toward custom vocabulary
 * terms. make() spells each usable surface as a piece form and indexes the tokenizer's pieces by
 * their normalised text. It also stores every piece form in a character trie and precomputes the
 * tokens that can start a term. observe() appends each emitted token's normalised piece to a tail
 * capped at the longest piece form. candidates() then walks every suffix of that tail through the
 * trie to collect tokens that continue a started term, and merges them with the fresh starts. The
 * list is cached until the tail changes.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"

#include <algorithm>
#include <cmath>

#include "platform/text/CaseMapping.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/Scalars.h"
#include "platform/text/Whitespace.h"

namespace tesselaudio {

namespace {

// This is the word-start marker that pieceForm inserts before each word. accumulate does not count
// it as a letter.
constexpr char32_t kWordStart = U'\u2581';
constexpr std::size_t kShortestCjkSurface = 2;
constexpr std::size_t kShortestSurface = 3;
// A Latin-first term never starts on a one-letter word piece such as '▁t'.
constexpr std::size_t kShortestFreshWord = 2;

// Invalid UTF-8 becomes an empty string, which later steps treat as nothing to match.
std::u32string scalarsOf(const std::string& utf8) {
  return platform::text::unicodeScalars(utf8).value_or(std::u32string{});
}

// This uses the same lowercase-then-NFC order as pieceForm, so tokenizer pieces and term forms
// compare in one alphabet.
std::u32string normalised(const std::string& text) {
  return scalarsOf(platform::text::toNfc(platform::text::lowercased(text)));
}

// Any piece wrapped in angle brackets counts as special, including "<>" itself.
bool isSpecialPiece(const std::string& piece) {
  return piece.size() >= 2 && piece.front() == '<' && piece.back() == '>';
}

// A grapheme counts only when each of its scalars is white space or a newline. An empty or
// undecodable grapheme does not count.
bool isWhitespaceCharacter(const std::string& grapheme) {
  const std::u32string scalars = scalarsOf(grapheme);
  return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), platform::text::isWhitespaceOrNewline);
}

}  // namespace

bool NemotronVocabularyBias::isCjkRange(char32_t scalar) {
  return (scalar >= 0x3040 && scalar <= 0x30FF) || (scalar >= 0x3400 && scalar <= 0x4DBF) ||
         (scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0xAC00 && scalar <= 0xD7AF) ||
         (scalar >= 0xF900 && scalar <= 0xFAFF);
}

float NemotronVocabularyBias::boostOf(const CustomVocabularyTerm& term, float defaultBoost) {
  if (term.weight && *term.weight <= kLargestPerTokenWeight) return *term.weight;
  return defaultBoost;
}

std::vector<std::string> NemotronVocabularyBias::usableSurfaces(const CustomVocabularyTerm& term,
                                                                float defaultBoost) {
  const float boost = boostOf(term, defaultBoost);
  // Writing !(boost > 0) rejects NaN as well as zero and negative boosts.
  if (!(boost > 0)) return {};
  std::vector<std::string> surfaces{term.text};
  if (term.aliases) surfaces.insert(surfaces.end(), term.aliases->begin(), term.aliases->end());
  std::vector<std::string> usable;
  for (const std::string& surface : surfaces) {
    std::size_t characters = 0;
    for (const std::string& grapheme : platform::text::graphemes(surface)) {
      // Characters are counted as graphemes, not scalars. "NYC" (3) is kept, "NY" (2) is dropped,
      // and "東京" (2) is kept under the CJK limit.
      if (!isWhitespaceCharacter(grapheme)) ++characters;
    }
    const std::u32string scalars = scalarsOf(surface);
    // A single CJK-range scalar anywhere in the surface lowers the limit to 2, so "A東" is kept.
    const bool cjk = std::any_of(scalars.begin(), scalars.end(), isCjkRange);
    if (characters >= (cjk ? kShortestCjkSurface : kShortestSurface)) usable.push_back(surface);
  }
  return usable;
}

std::u32string NemotronVocabularyBias::pieceForm(const std::string& surface) {
  const std::string text = platform::text::toNfc(platform::text::lowercased(surface));
  const std::u32string all = scalarsOf(text);
  // CJK text runs on without word markers; anything else (a leading space too) gets one per word.
  const bool cjkFirst = !all.empty() && isCjkRange(all.front());
  bool wordStarted = cjkFirst;
  std::u32string form;
  for (const std::string& character : platform::text::graphemes(text)) {
    if (isWhitespaceCharacter(character)) {
      // In CJK-first text, no marker is added even after a space, so '東京 tower' becomes '東京tower'.
      // Latin-first text marks every word, including CJK ones: 'tokyo 東京' becomes '▁tokyo▁東京'.
      wordStarted = cjkFirst;
      continue;
    }
    if (!wordStarted) form.push_back(kWordStart);
    form += scalarsOf(character);
    wordStarted = true;
  }
  return form;
}

std::optional<NemotronVocabularyBias> NemotronVocabularyBias::make(const std::vector<CustomVocabularyTerm>& terms,
                                                                   const std::map<std::int64_t, std::string>& pieces,
                                                                   float defaultBoost) {
  NemotronVocabularyBias bias;
  for (const CustomVocabularyTerm& term : terms) {
    const float boost = boostOf(term, defaultBoost);
    for (const std::string& surface : usableSurfaces(term, defaultBoost)) {
      // The term's boost is computed once and shared by its text and all of its aliases.
      Entry entry{pieceForm(surface), boost};
      // A surface of white space and marks alone spells nothing to boost.
      if (entry.pieceForm.empty()) continue;
      // tailCap_ ends up as the length of the longest piece form. observe() trims the tail to this
      // length.
      bias.tailCap_ = std::max(bias.tailCap_, entry.pieceForm.size());
      bias.entries_.push_back(std::move(entry));
    }
  }
  if (bias.entries_.empty()) return std::nullopt;

  // Several ids can share one normalised key (pieces differing only in case, for instance), so
  // idsByPiece_ holds a list of ids. pieceById_ keeps the normalised piece for observe() to
  // append.
  for (const auto& [id, piece] : pieces) {
    if (isSpecialPiece(piece)) continue;
    std::u32string key = normalised(piece);
    bias.idsByPiece_[key].push_back(id);
    bias.pieceById_[id] = std::move(key);
  }

  // Node 0 is the root. Child indices point into trie_, and trie_ grows with emplace_back while
  // this loop runs.
  bias.trie_.emplace_back();
  for (std::size_t i = 0; i < bias.entries_.size(); ++i) {
    std::size_t node = 0;
    for (const char32_t scalar : bias.entries_[i].pieceForm) {
      const auto found = bias.trie_[node].children.find(scalar);
      std::size_t child = 0;
      if (found == bias.trie_[node].children.end()) {
        child = bias.trie_.size();
        bias.trie_[node].children.emplace(scalar, child);
        bias.trie_.emplace_back();
      } else {
        child = found->second;
      }
      // Each node lists every entry whose form passes through it. The node for '▁new' therefore
      // lists both '▁new▁york' and '▁newark'.
      bias.trie_[child].entryIndices.push_back(i);
      node = child;
    }
  }

  Boosts freshStarts;
  // Offset 0 yields the tokens that spell the start of each entry. Because Boosts is an ordered
  // map, the list comes out in ascending id order with the highest boost per id, and the merge in
  // candidates() relies on that order.
  for (const Entry& entry : bias.entries_) bias.accumulate(entry, 0, freshStarts);
  bias.freshStartCandidates_.reserve(freshStarts.size());
  for (const auto& [id, boost] : freshStarts) bias.freshStartCandidates_.push_back({id, boost});
  return bias;
}

void NemotronVocabularyBias::accumulate(const Entry& entry, std::size_t offset, Boosts& into) const {
  const std::u32string& form = entry.pieceForm;
  if (offset >= form.size()) return;
  // Only a start at offset 0 of a marked word counts as a fresh word. Continuations from a later
  // offset may use one-letter pieces.
  const bool freshWord = offset == 0 && form.front() == kWordStart;
  std::u32string piece;
  std::size_t letters = 0;
  for (std::size_t j = offset; j < form.size(); ++j) {
    piece.push_back(form[j]);
    if (form[j] != kWordStart) ++letters;
    // A lone '▁' is never proposed, since on its own it spells no letter of the term.
    if (piece.size() == 1 && piece.front() == kWordStart) continue;
    const auto ids = idsByPiece_.find(piece);
    if (ids == idsByPiece_.end()) continue;
    // For '▁new' at offset 0, the piece '▁n' (one letter) is skipped while '▁ne' and '▁new' are
    // proposed if the vocabulary has them.
    if (freshWord && letters < kShortestFreshWord) continue;
    for (const std::int64_t id : ids->second) {
      // When several entries propose the same id, that id keeps the largest boost.
      const auto [at, inserted] = into.emplace(id, entry.boost);
      if (!inserted && at->second < entry.boost) at->second = entry.boost;
    }
  }
}

void NemotronVocabularyBias::observe(std::int64_t tokenId) {
  const auto piece = pieceById_.find(tokenId);
  if (piece == pieceById_.end()) return;
  tail_ += piece->second;
  // Only the last tailCap_ scalars are kept. For example, with a cap of 9, a tail of 7 plus a
  // piece of 4 drops its first 2 scalars.
  if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
  cached_.reset();
}

void NemotronVocabularyBias::resetMatchState() {
  tail_.clear();
  cached_.reset();
}

void NemotronVocabularyBias::restoreMatchState(const std::u32string& tail) {
  // An unchanged tail keeps the cached list, so restoring the same state costs no recomputation.
  if (tail == tail_) return;
  tail_ = tail;
  cached_.reset();
}

const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
  if (cached_) return *cached_;
  ++computations_;
  // Only the continuations of the tail go into the map; the fresh starts join them in one merge.
  Boosts boosts;
  const std::size_t n = tail_.size();
  // Suffix starts run from n - min(tailCap_, n) to n - 1. On an empty tail no suffix is tried, and
  // the result is the fresh starts alone.
  for (std::size_t s = n - std::min(tailCap_, n); s < n; ++s) {
    std::size_t node = 0;
    bool matched = true;
    for (std::size_t k = s; k < n; ++k) {
      const auto child = trie_[node].children.find(tail_[k]);
      if (child == trie_[node].children.end()) {
        matched = false;
        break;
      }
      node = child->second;
    }
    if (!matched) continue;
    // The whole suffix tail_[s, n) is a prefix of every entry listed at this node, so each entry's
    // continuation starts at offset n - s. A suffix equal to a full entry adds nothing, because
    // accumulate stops at the form's end.
    for (const std::size_t e : trie_[node].entryIndices) accumulate(entries_[e], n - s, boosts);
  }
  std::vector<Candidate> list;
  list.reserve(freshStartCandidates_.size() + boosts.size());
  auto fresh = freshStartCandidates_.begin();
  // Both inputs are in ascending id order, so one pass merges them and a shared id keeps the
  // larger boost. For example, continuations {5: 4.5, 9: 3} with fresh starts {2: 4, 9: 5} give
  // [2: 4, 5: 4.5, 9: 5].
  for (const auto& [id, boost] : boosts) {
    for (; fresh != freshStartCandidates_.end() && fresh->tokenId < id; ++fresh) list.push_back(*fresh);
    float best = boost;
    if (fresh != freshStartCandidates_.end() && fresh->tokenId == id) best = std::max(best, (fresh++)->boost);
    list.push_back({id, best});
  }
  // Any fresh starts with ids above the last continuation are appended as they are.
  list.insert(list.end(), fresh, freshStartCandidates_.end());
  cached_ = std::move(list);
  return *cached_;
}

}  // namespace tesselaudio
