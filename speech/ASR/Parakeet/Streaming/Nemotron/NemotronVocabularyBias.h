#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

namespace tesselaudio {

// Boosts for the multilingual recogniser's greedy decode toward a custom vocabulary. Each usable
// surface of a term (its text and aliases) is spelt in the tokenizer's piece alphabet (lower case,
// NFC, "▁" before every word of Latin-first text) and kept in a character trie. Tokens that begin a
// term are proposed at every step; tokens that continue a term the recent output has begun are
// proposed while the output's tail matches. Pieces of the form "<...>" (language tags and other
// special tokens) are never boosted and never enter the tail.
//
// Not thread-safe: the recogniser touches it only under its lock.
class NemotronVocabularyBias {
 public:
  struct Candidate {
    std::int64_t tokenId = 0;
    float boost = 0;

    bool operator==(const Candidate&) const = default;
  };

  // A weight above this is a rescoring value of another recogniser, not a per-token bonus.
  static constexpr float kLargestPerTokenWeight = 6.0f;
  // The boost of terms without a usable weight.
  static constexpr float kDefaultBoost = 4.5f;

  // Nothing when no term leaves a usable surface. `pieces` maps token ids to their raw pieces.
  static std::optional<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                    const std::map<std::int64_t, std::string>& pieces,
                                                    float defaultBoost);

  // The weight when present and not above kLargestPerTokenWeight, else `defaultBoost` (a NaN
  // weight too). At 0 or below (or NaN) the term is unusable.
  static float boostOf(const CustomVocabularyTerm& term, float defaultBoost);
  // The text and then the aliases, each kept when it has at least 2 characters (3 when it holds no
  // CJK-range scalar) besides white space; empty for an unusable boost.
  static std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost);
  // A surface spelt in pieces: 'New York' → '▁new▁york', '東京 駅' → '東京駅'.
  static std::u32string pieceForm(const std::string& surface);
  // Hiragana, Katakana, CJK ideographs, Hangul syllables and CJK compatibility ideographs.
  static bool isCjkRange(char32_t scalar);

  // Records an emitted id; ids without a boostable piece change nothing.
  void observe(std::int64_t tokenId);
  // Forgets the output seen so far.
  void resetMatchState();
  // Puts back a tail taken from tail() earlier, as when a failed chunk's ids are dropped.
  void restoreMatchState(const std::u32string& tail);
  // The boosts for the next step, one per token id in ascending id order. Computed once per change
  // of the tail.
  const std::vector<Candidate>& candidates();

  // How often candidates() had to compute its list (the rest were cache hits).
  std::uint64_t candidateComputations() const { return computations_; }
  // The longest piece form, in scalars: the tail never holds more.
  std::size_t tailCap() const { return tailCap_; }
  const std::u32string& tail() const { return tail_; }

 private:
  struct Entry {
    std::u32string pieceForm;
    float boost = 0;
  };
  struct TrieNode {
    std::map<char32_t, std::size_t> children;  // index into trie_
    std::vector<std::size_t> entryIndices;
  };
  using Boosts = std::map<std::int64_t, float>;

  NemotronVocabularyBias() = default;
  // Adds the tokens spelling the next piece of `entry` past its first `offset` scalars.
  void accumulate(const Entry& entry, std::size_t offset, Boosts& into) const;

  std::vector<Entry> entries_;
  std::vector<TrieNode> trie_;  // [0] is the root
  // In ascending id order. A list rather than a map: every computation starts from it, and copying
  // a map of a few hundred nodes was most of a computation's time.
  std::vector<Candidate> freshStartCandidates_;
  std::unordered_map<std::u32string, std::vector<std::int64_t>> idsByPiece_;
  std::unordered_map<std::int64_t, std::u32string> pieceById_;
  std::u32string tail_;
  std::size_t tailCap_ = 0;
  std::optional<std::vector<Candidate>> cached_;
  std::uint64_t computations_ = 0;
};

}  // namespace tesselaudio
