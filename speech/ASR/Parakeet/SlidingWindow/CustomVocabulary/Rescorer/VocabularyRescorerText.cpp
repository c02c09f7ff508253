// The rescorer's text helpers: normal form, similarity, spellings of terms, capitalisation and
// byte ranges of words.
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClasses.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Scalars.h"
#include "speech/Shared/StringUtils.h"

namespace tesselaudio {
namespace {

using CharacterSet = std::unordered_set<std::string_view>;

// Wrappers that lexicalUTF8Range strips from the front of a word range. Each entry is compared
// against one whole grapheme, so a wrapper followed by a combining mark does not match.
const CharacterSet& leadingQuotationWrappers() {
  static const CharacterSet set{"\"", "\u201C", "\u00AB", "\u2039", "\u300C", "\u300E"};
  return set;
}

// Closing wrappers that lexicalUTF8Range strips from the end of a range, in any mix with
// trailingSentencePunctuation.
const CharacterSet& trailingQuotationWrappers() {
  static const CharacterSet set{"\"", "\u201D", "\u00BB", "\u203A", "\u300D", "\u300F"};
  return set;
}

// Stripped only from the end of a range, never from the front. The trailing "." is therefore
// removed while a leading "." survives to the boundary check.
const CharacterSet& trailingSentencePunctuation() {
  static const CharacterSet set{".", ",", ";", "\u2026", "\u3002", "\u3001", "\uFF1B"};
  return set;
}

// Characters that may border a word after stripping. This lets ".net" keep its leading "." and
// "c#" keep its trailing "#". A trailing "." or "'" never gets this far, because the strip loop
// removes it first only when it is sentence punctuation; "'" is not, so "rock'" keeps it.
const CharacterSet& technicalPunctuation() {
  static const CharacterSet set{"#", ".", "@", "%", "&", "*", "/", "\\", "_", "-", "`", "'", "\u2019", "^"};
  return set;
}

// The number of bytes of `scalar` in UTF-8.
std::size_t utf8Length(char32_t scalar) {
  // The thresholds follow the UTF-8 encoding lengths. For example, U+00E9 is below 0x800, so it
  // takes 2 bytes, and U+20AC is below 0x10000, so it takes 3.
  if (scalar < 0x80) return 1;
  if (scalar < 0x800) return 2;
  if (scalar < 0x10000) return 3;
  return 4;
}

// The apostrophe and hyphen are kept so that "don't" and "e-mail" stay single words after
// normalisation.
bool isKeptForSimilarity(char32_t scalar) {
  return platform::text::isAlphanumeric(scalar) || scalar == U'\'' || scalar == U'-';
}

// Counts maximal runs of non-space bytes; only ' ' separates. Used on normalizeForSimilarity
// output, which has single spaces and no leading or trailing one. "new york city" gives 3, and ""
// gives 0.
std::int64_t spaceSeparatedWordCount(std::string_view text) {
  std::int64_t count = 0;
  bool inWord = false;
  for (char c : text) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

// Both tests take a whole grapheme, not a scalar.
bool isLetterOrNumber(std::string_view character) {
  return platform::text::isLetterCharacter(character) || platform::text::isNumberCharacter(character);
}

// Letters, numbers and technical punctuation may border a word; so may a character made only of
// math or currency symbols and marks, with at least one symbol.
bool isSafeLexicalBoundary(std::string_view character) {
  // Unparseable text fails. Marks are ignored, but a character of marks alone fails because
  // sawSymbol stays false. "+" and "$" pass; "!" and "(" fail.
  if (isLetterOrNumber(character) || technicalPunctuation().contains(character)) return true;
  if (character.empty()) return false;
  const auto scalars = platform::text::unicodeScalars(character);
  if (!scalars) return false;
  bool sawSymbol = false;
  for (char32_t scalar : *scalars) {
    if (platform::text::isMark(scalar)) continue;
    if (!platform::text::isMathSymbol(scalar) && !platform::text::isCurrencySymbol(scalar)) return false;
    sawSymbol = true;
  }
  return sawSymbol;
}

// A text split into user-perceived characters, addressed by character position.
class CharacterText {
 public:
  // boundaries_ holds each character's start offset followed by the end offset of the text. This
  // is why count() is size()-1 and why byteOffset(count()) is the text's byte length.
  explicit CharacterText(std::string_view text)
      : text_(text), boundaries_(platform::text::graphemeBoundaries(text)) {}

  std::size_t count() const { return boundaries_.size() - 1; }
  std::size_t byteOffset(std::size_t position) const { return boundaries_[position]; }
  std::string_view character(std::size_t position) const {
    return text_.substr(boundaries_[position], boundaries_[position + 1] - boundaries_[position]);
  }
  // The position that begins at byte `offset`, or none when `offset` falls inside a character.
  std::optional<std::size_t> positionAt(std::size_t offset) const {
    // boundaries_ is ascending, so lower_bound finds the exact offset or the first one past it. An
    // offset in the middle of a multi-byte character finds a larger boundary and returns none.
    const auto found = std::lower_bound(boundaries_.begin(), boundaries_.end(), offset);
    if (found == boundaries_.end() || *found != offset) return std::nullopt;
    return static_cast<std::size_t>(found - boundaries_.begin());
  }

 private:
  // Only a view is kept, so the text passed in must outlive this object.
  std::string_view text_;
  std::vector<std::size_t> boundaries_;
};

// The byte range of the word between positions lo and hi without its quotation wrappers and
// closing sentence punctuation; none when what is left is empty or borders on other punctuation.
std::optional<VocabularyRescorer::IndexRange> lexicalUTF8Range(std::size_t lo, std::size_t hi,
                                                               const CharacterText& text) {
  // lo and hi are character positions and the range is half-open; an empty range has no word.
  if (lo >= hi) return std::nullopt;
  // If every character is a leading wrapper, nothing is left and the result is none.
  while (leadingQuotationWrappers().contains(text.character(lo))) {
    if (++lo == hi) return std::nullopt;
  }
  // Peels closing wrappers and sentence punctuation in any order. For `word."`, the `"` is removed
  // first, then the `.`, leaving `word`.
  while (true) {
    const std::string_view last = text.character(hi - 1);
    if (!trailingQuotationWrappers().contains(last) && !trailingSentencePunctuation().contains(last)) break;
    // Stops when one character would remain, so a range made only of such characters gives none
    // instead of an empty range.
    if (lo >= hi - 1) return std::nullopt;
    --hi;
  }
  // Anything else left at an edge rejects the whole word. "word!" keeps "!" at its end and fails;
  // "(word" fails at its start.
  if (!isSafeLexicalBoundary(text.character(lo)) || !isSafeLexicalBoundary(text.character(hi - 1))) {
    return std::nullopt;
  }
  return VocabularyRescorer::IndexRange{static_cast<std::int64_t>(text.byteOffset(lo)),
                                        static_cast<std::int64_t>(text.byteOffset(hi))};
}

// Depth-first search for the placements of words in a text, remembering the (words placed,
// position) states from which no placement completes, and stopping at the second complete one.
class WordAligner {
 public:
  // nextLetterOrNumber_ is filled back to front, with the end position as sentinel. For "a, b",
  // the positions are 'a',',',' ','b' and the table is [0,3,3,3,4].
  WordAligner(std::string_view baseText, const std::vector<std::string>& words)
      : baseText_(baseText), words_(words), text_(baseText) {
    const std::size_t count = text_.count();
    nextLetterOrNumber_.assign(count + 1, count);
    for (std::size_t p = count; p-- > 0;) {
      nextLetterOrNumber_[p] = isLetterOrNumber(text_.character(p)) ? p : nextLetterOrNumber_[p + 1];
    }
  }

  // Ranges are produced only when exactly one complete placement exists. When there are none or at
  // least two, every entry stays none. Even a unique placement can give none for a word that
  // lexicalUTF8Range rejects.
  std::vector<std::optional<VocabularyRescorer::IndexRange>> align() {
    std::vector<std::optional<VocabularyRescorer::IndexRange>> ranges(words_.size());
    if (search() != 1) return ranges;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      ranges[i] = lexicalUTF8Range(alignment_[i].first, alignment_[i].second, text_);
    }
    return ranges;
  }

 private:
  struct State {
    std::size_t wordIndex = 0;
    std::size_t cursor = 0;
  };

  struct Frame {
    State state;
    // The last position at which the next word may start.
    std::size_t limit = 0;
    // The next start to try; none once exhausted.
    std::optional<std::size_t> next;
    // The complete count when this frame was pushed. If it is unchanged when the frame is popped,
    // no placement was completed below this state.
    int alignmentsAtEntry = 0;
    // Where the word that led to this state starts.
    std::size_t matchStart = 0;
  };

  // Unique per state because cursor never exceeds count(). With 10 characters, (word 2, cursor 3)
  // maps to 2*11+3 = 25.
  std::uint64_t key(State state) const {
    return static_cast<std::uint64_t>(state.wordIndex) * (text_.count() + 1) + state.cursor;
  }

  // The position after `word` placed at `start`, when it is there and ends between characters.
  std::optional<std::size_t> matchEnd(const std::string& word, std::size_t start) const {
    // The comparison is byte for byte and case sensitive. std::string_view::compare clips the
    // substring at the end of the text, so a word running past the end does not compare equal.
    const std::size_t offset = text_.byteOffset(start);
    if (baseText_.compare(offset, word.size(), word) != 0) return std::nullopt;
    // The match must also end on a grapheme boundary; a word that matches only part of a combined
    // character is rejected.
    return text_.positionAt(offset + word.size());
  }

  // The number of complete alignments found, at most 2; the first is kept in alignment_.
  int search() {
    const std::size_t end = text_.count();
    std::unordered_set<std::uint64_t> failing;
    int complete = 0;
    // The root frame has no words placed. The first word may start at position 0 or at any later
    // position up to the first letter or number, so only leading punctuation or spaces can be
    // skipped.
    std::vector<Frame> stack{Frame{State{0, 0}, nextLetterOrNumber_[0], 0, 0, 0}};
    while (!stack.empty()) {
      Frame& top = stack.back();
      // All words are placed. The placement counts only if limit is the end, meaning that no
      // letter or number follows the last word; trailing punctuation is allowed.
      if (top.state.wordIndex == words_.size()) {
        if (top.limit == end && ++complete == 1) keepAlignment(stack);
        // A second complete placement makes the alignment ambiguous, so the search stops there.
        if (complete == 2) return complete;
        stack.pop_back();
        continue;
      }
      // A start at the end position cannot hold a non-empty word.
      if (top.next && *top.next < end) {
        const std::size_t start = *top.next;
        // Starts are tried from the cursor up to limit. Words may therefore be separated only by
        // characters that are not letters or numbers.
        top.next = start == top.limit ? std::nullopt : std::optional<std::size_t>(start + 1);
        const auto matched = matchEnd(words_[top.state.wordIndex], start);
        if (!matched) continue;
        const State state{top.state.wordIndex + 1, *matched};
        // States already known to lead to no complete placement are not searched again.
        if (failing.contains(key(state))) continue;
        // push_back can reallocate, which leaves `top` dangling, so the loop continues at once
        // instead of touching it.
        stack.push_back(Frame{state, nextLetterOrNumber_[*matched], *matched, complete, start});
        continue;
      }
      // A state is recorded as failing only if nothing completed beneath it. States that led to
      // the first placement stay open, so a second placement through them can still be found.
      if (complete == top.alignmentsAtEntry) failing.insert(key(top.state));
      stack.pop_back();
    }
    return complete;
  }

  // stack[0] is the root frame with no word. Frame i holds word i-1's start (matchStart) and end
  // (its cursor).
  void keepAlignment(const std::vector<Frame>& stack) {
    alignment_.clear();
    for (std::size_t i = 1; i < stack.size(); ++i) alignment_.emplace_back(stack[i].matchStart, stack[i].state.cursor);
  }

  std::string_view baseText_;
  const std::vector<std::string>& words_;
  CharacterText text_;
  // The first position at or after p that holds a letter or number; the end when none does.
  std::vector<std::size_t> nextLetterOrNumber_;
  // The (start, end) character positions of each word in the first complete placement.
  std::vector<std::pair<std::size_t, std::size_t>> alignment_;
};

// The forms of a term given the terms whose aliases it shares.
std::vector<VocabularyRescorer::NormalizedForm> formsOf(const CustomVocabularyTerm& term,
                                                        const std::vector<std::string>& sharedAliases) {
  // The pooled aliases come first and the term's own follow. normalizedForms drops the duplicates
  // this creates by normalised text.
  std::vector<std::string> aliases = sharedAliases;
  if (term.aliases) aliases.insert(aliases.end(), term.aliases->begin(), term.aliases->end());
  return VocabularyRescorer::normalizedForms(term.text, aliases);
}

// An absent alias list and an empty one give the same key.
VocabularyRescorer::TermFormKey keyOf(const CustomVocabularyTerm& term) {
  return VocabularyRescorer::TermFormKey{term.text, term.aliases.value_or(std::vector<std::string>{})};
}

}  // namespace

// Only the first grapheme is considered. ("Hello","world") gives "World"; ("hello","world") and
// ("Hello","World") come back unchanged; ("HELLO","world") gives "World", not "WORLD".
std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
  if (original.empty() || replacement.empty()) return std::string(replacement);
  const auto originalBoundaries = platform::text::graphemeBoundaries(original);
  if (!platform::text::isUppercaseCharacter(original.substr(0, originalBoundaries[1]))) {
    return std::string(replacement);
  }
  const auto replacementBoundaries = platform::text::graphemeBoundaries(replacement);
  const std::string_view first = replacement.substr(0, replacementBoundaries[1]);
  if (!platform::text::isLowercaseCharacter(first)) return std::string(replacement);
  return platform::text::uppercased(first) + std::string(replacement.substr(first.size()));
}

// Case is folded first. The score is 1 minus the edit distance over the longer grapheme count.
// "Kitten" against "sitting" has distance 3 and length 7, giving about 0.571. Two empty strings
// score 1.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
  const std::string lowerA = platform::text::lowercased(a);
  const std::string lowerB = platform::text::lowercased(b);
  const std::size_t longer = std::max(platform::text::graphemeCount(lowerA), platform::text::graphemeCount(lowerB));
  if (longer == 0) return 1.0f;
  const std::size_t distance = StringUtils::levenshteinDistance(lowerA, lowerB);
  return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

// Lowercases the text, keeps letters, numbers, ' and -, and collapses runs of tab, newline and
// space to one space. Other characters vanish without leaving a gap, so "Hello,  World!" becomes
// "hello world" and "a.b" becomes "ab".
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
  const std::string lowered = platform::text::lowercased(text);
  // Case mapping hands back well-formed UTF-8.
  const std::u32string scalars = platform::text::unicodeScalars(lowered).value_or(std::u32string{});
  std::string normalized;
  normalized.reserve(lowered.size());
  bool afterSeparator = true;
  std::size_t offset = 0;
  for (char32_t scalar : scalars) {
    // offset walks the bytes of `lowered` in step with its scalars, so each kept scalar is copied
    // as its original bytes.
    const std::size_t length = utf8Length(scalar);
    if (isKeptForSimilarity(scalar)) {
      normalized.append(lowered, offset, length);
      afterSeparator = false;
    } else if (scalar == U'\t' || scalar == U'\n' || scalar == U' ') {
      // Leading whitespace adds nothing, because `normalized` is still empty.
      if (!afterSeparator && !normalized.empty()) normalized += ' ';
      afterSeparator = true;
    }
    offset += length;
  }
  if (!normalized.empty() && normalized.back() == ' ') normalized.pop_back();
  return normalized;
}

// The canonical term comes first and carries no alias. Forms are de-duplicated by normalised text,
// and empty ones are dropped. "GitHub" with aliases ["git hub", "Github"] gives "github" (1 word)
// and "git hub" (2 words, alias "git hub"); "Github" is a duplicate and is dropped.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    std::string_view canonicalTerm, const std::vector<std::string>& aliases) {
  std::vector<NormalizedForm> forms;
  std::unordered_set<std::string> seen;
  auto consider = [&](std::string_view text, std::optional<std::string> matchedAlias) {
    std::string normalized = normalizeForSimilarity(text);
    if (normalized.empty() || !seen.insert(normalized).second) return;
    const std::int64_t wordCount = spaceSeparatedWordCount(normalized);
    forms.push_back(NormalizedForm{std::move(normalized), wordCount, std::move(matchedAlias)});
  };
  consider(canonicalTerm, std::nullopt);
  for (const std::string& alias : aliases) consider(alias, alias);
  return forms;
}

// Two passes. The first pools the aliases of all terms that share a lowercased text. The second
// gives each term the forms built from that pool plus its own aliases, so "github" and "GitHub"
// match each other's aliases.
VocabularyRescorer::NormalizedTermForms VocabularyRescorer::prepareNormalizedForms(const CustomVocabularyContext& for_) {
  std::unordered_map<std::string, std::vector<std::string>> aliasesByLowercasedText;
  for (const CustomVocabularyTerm& term : for_.terms) {
    if (!term.aliases) continue;
    auto& shared = aliasesByLowercasedText[term.textLowercased];
    shared.insert(shared.end(), term.aliases->begin(), term.aliases->end());
  }
  NormalizedTermForms forms;
  for (const CustomVocabularyTerm& term : for_.terms) {
    const auto shared = aliasesByLowercasedText.find(term.textLowercased);
    // Terms with equal text and aliases share a key, and the later one overwrites the earlier with
    // the same forms.
    forms.insert_or_assign(keyOf(term), formsOf(term, shared == aliasesByLowercasedText.end()
                                                          ? std::vector<std::string>{}
                                                          : shared->second));
  }
  return forms;
}

// The precomputed map is used when it has the key. Otherwise the alias pool is rebuilt by a linear
// scan of vocabulary_.terms, as prepareNormalizedForms does.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& for_) const {
  if (const auto stored = normalizedTermForms_.find(keyOf(for_)); stored != normalizedTermForms_.end()) {
    return stored->second;
  }
  std::vector<std::string> shared;
  for (const CustomVocabularyTerm& term : vocabulary_.terms) {
    if (term.aliases && term.textLowercased == for_.textLowercased) {
      shared.insert(shared.end(), term.aliases->begin(), term.aliases->end());
    }
  }
  return formsOf(for_, shared);
}

std::optional<std::string_view> VocabularyRescorer::substring(std::string_view in, IndexRange utf8Range) {
  // The bounds are bytes, the range is half-open, and lower == upper yields an empty view.
  if (utf8Range.lowerBound < 0 || utf8Range.upperBound < utf8Range.lowerBound ||
      utf8Range.upperBound > static_cast<std::int64_t>(in.size())) {
    return std::nullopt;
  }
  const CharacterText text(in);
  const auto lower = static_cast<std::size_t>(utf8Range.lowerBound);
  const auto upper = static_cast<std::size_t>(utf8Range.upperBound);
  // Both ends must fall on grapheme boundaries. Otherwise the slice would split a character.
  if (!text.positionAt(lower) || !text.positionAt(upper)) return std::nullopt;
  return in.substr(lower, upper - lower);
}

std::vector<std::optional<VocabularyRescorer::IndexRange>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(
    std::string_view baseText, const std::vector<std::string>& words) {
  // No words means no ranges. Any empty word makes every entry none, with one entry per word.
  if (words.empty()) return {};
  if (std::any_of(words.begin(), words.end(), [](const std::string& word) { return word.empty(); })) {
    return std::vector<std::optional<IndexRange>>(words.size());
  }
  return WordAligner(baseText, words).align();
}

}  // namespace tesselaudio
