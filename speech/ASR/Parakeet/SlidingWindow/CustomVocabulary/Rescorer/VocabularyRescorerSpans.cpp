// Span protection: terms the transcript already spells, the audio a candidate may search, and the
// punctuation and possessive endings a replacement keeps.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClasses.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Scalars.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/FrameArithmetic.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/Shared/StringUtils.h"

namespace tesselaudio {
namespace {

using IndexRange = VocabularyRescorer::IndexRange;
using CharacterSet = std::unordered_set<std::string_view>;

// Time slack in seconds used when comparing word times with the candidate's times, and as a nudge
// before times are turned into frames.
constexpr double kTimeTolerance = 0.001;
// Heard and spelled texts must differ by fewer than two edits, that is by at most one, to count as
// a repetition.
constexpr std::size_t kRepetitionEditBound = 2;
const std::string kTypographicApostrophe = "\u2019";

// Single-character strings that preservingBoundaryPunctuation may carry from the end of the last
// heard word onto a replacement. The straight double quote is in both this set and the opening
// set.
const CharacterSet& closingPunctuation() {
  static const CharacterSet set{".", ",", "!", "?", ";", ":", "\u2026", ")", "]", "}", "\"", "\u201D", "\u00BB"};
  return set;
}

const CharacterSet& openingPunctuation() {
  static const CharacterSet set{"(", "[", "{", "\"", "\u201C", "\u00AB", "\u00BF", "\u00A1"};
  return set;
}

// Scans byte by byte and turns each U+2019 into one ASCII apostrophe, copying every other byte
// unchanged. Near the end of the text the compare sees fewer than three bytes, so it cannot match
// there.
std::string replacingTypographicApostrophes(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, kTypographicApostrophe.size(), kTypographicApostrophe) == 0) {
      folded += '\'';
      i += kTypographicApostrophe.size();
    } else {
      folded += text[i++];
    }
  }
  return folded;
}

// Splits on single ASCII spaces only. Leading, trailing and repeated spaces produce no empty
// words, so "a  b " gives {"a", "b"}. When no space is left, find returns npos, which clamps to
// the size and ends the loop.
std::vector<std::string> splitAtSpaces(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The separator goes only between words, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += separator;
    text += word;
  }
  return text;
}

// Ranges are half-open and an empty range overlaps nothing. For example, [0,2) and [2,3) only
// touch and do not overlap.
bool overlaps(IndexRange a, IndexRange b) {
  return !a.isEmpty() && !b.isEmpty() && a.lowerBound < b.upperBound && b.lowerBound < a.upperBound;
}

template <class Sequence>
bool beginsWith(const Sequence& whole, const Sequence& part) {
  // An empty part always matches, and a part longer than the whole never does.
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

template <class Sequence>
bool endsWith(const Sequence& whole, const Sequence& part) {
  return part.size() <= whole.size() && std::equal(part.rbegin(), part.rend(), whole.rbegin());
}

// Gives the number of UTF-8 bytes a scalar takes, so that counts of trimmed scalars can be turned
// back into byte offsets.
std::size_t utf8Length(char32_t scalar) {
  if (scalar < 0x80) return 1;
  if (scalar < 0x800) return 2;
  if (scalar < 0x10000) return 3;
  return 4;
}

// The candidate's word range [first index, last index + 1).
IndexRange wordRangeOf(const VocabularyRescorer::CTCMatchCandidate& candidate) {
  // Takes the front index as the lower bound and the back index plus one as the upper bound. Both
  // callers return early when spanIndices is empty, so front and back are not read on an empty
  // vector.
  return {candidate.spanIndices.front(), candidate.spanIndices.back() + 1};
}

const VocabularyRescorer::WordTiming* wordAt(const std::vector<VocabularyRescorer::WordTiming>& words,
                                             std::int64_t index) {
  // Out-of-range and negative indices give null, and callers skip those words.
  if (index < 0 || index >= static_cast<std::int64_t>(words.size())) return nullptr;
  return &words[static_cast<std::size_t>(index)];
}

// Whether `part` occurs in `whole` at a position that puts it at the same sides of the spelling
// as the span sits in the candidate's words.
bool occursAtMatchingSide(const std::vector<std::string>& whole, const std::vector<std::string>& part,
                          bool spanStartsInside, bool spanEndsInside) {
  // Tries every start position a. A match counts only if it starts inside the spelling exactly
  // when the span starts after the candidate's first word, and ends before the spelling's end
  // exactly when the span ends before the candidate's last word. For example, candidate words
  // [3,6) and span [4,6) require the part to be a suffix of the spelling that does not also start
  // it.
  if (part.size() > whole.size()) return false;
  for (std::size_t a = 0; a + part.size() <= whole.size(); ++a) {
    if (!std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(a))) continue;
    const std::size_t b = a + part.size();
    if (spanStartsInside == (a != 0) && spanEndsInside == (b != whole.size())) return true;
  }
  return false;
}

// The key of a phrase's possessive-free stem, and the candidate's heard phrase in that form.
std::string possessiveFreeKeyOfText(std::string_view text) {
  // "doe's" loses both characters of the ending, while "jones'" loses only the apostrophe and
  // keeps its s.
  return VocabularyRescorer::possessiveFreeKey(VocabularyRescorer::protectionKey(text));
}

// The texts the heard phrase is compared with: the term, then its matched alias.
std::vector<std::string_view> spellingsOf(const VocabularyRescorer::CTCMatchCandidate& candidate) {
  // The views point into the candidate's strings, so they are only valid while the candidate
  // lives.
  std::vector<std::string_view> spellings{candidate.vocabTerm};
  if (candidate.matchedAlias) spellings.push_back(*candidate.matchedAlias);
  return spellings;
}

// `text` without leading and trailing punctuation scalars, apostrophes excepted.
std::string trimmedOfPunctuation(std::string_view text) {
  const auto decoded = platform::text::unicodeScalars(text);
  // Text that does not decode as UTF-8 is returned as it is.
  if (!decoded) return std::string(text);
  const std::u32string& scalars = *decoded;
  const auto trimmable = [](char32_t c) { return platform::text::isPunctuation(c) && c != U'\'' && c != U'\u2019'; };
  std::size_t begin = 0;
  std::size_t beginOffset = 0;
  while (begin < scalars.size() && trimmable(scalars[begin])) beginOffset += utf8Length(scalars[begin++]);
  // The scalars trimmed from each side are turned into byte offsets by summing their UTF-8
  // lengths. Straight and typographic apostrophes stop trimming, so a possessive ending survives.
  std::size_t end = scalars.size();
  std::size_t endOffset = text.size();
  while (end > begin && trimmable(scalars[end - 1])) endOffset -= utf8Length(scalars[--end]);
  return std::string(text.substr(beginOffset, endOffset - beginOffset));
}

// Works on grapheme boundaries rather than bytes, and clamps the count to the number of
// characters. For "Bob's", the boundaries run from 0 to 5; with a count of 2 it cuts at boundary 3
// and gives "Bob", while a count of 9 gives "".
std::string withoutLastCharacters(std::string_view text, std::size_t count) {
  const std::vector<std::size_t> boundaries = platform::text::graphemeBoundaries(text);
  const std::size_t characters = boundaries.size() - 1;
  return std::string(text.substr(0, boundaries[characters - std::min(count, characters)]));
}

// Uses the same boundaries, so "Bob's" with a count of 2 gives "'s", and a count larger than the
// text gives the whole text.
std::string lastCharacters(std::string_view text, std::size_t count) {
  const std::vector<std::size_t> boundaries = platform::text::graphemeBoundaries(text);
  const std::size_t characters = boundaries.size() - 1;
  return std::string(text.substr(boundaries[characters - std::min(count, characters)]));
}

// Whether the possessive ending belongs to the last word of a stem of several words rather than to
// a word the replacement does not cover.
bool replacementCoversLastStemWord(const std::string& stem, const std::string& replacementKey) {
  // A stem of one word always passes. Otherwise the letters of the whole stem and of the stem
  // without its last word are compared with the replacement's letters. Only a strictly better
  // score for the whole stem ties the possessive word to the replacement; if dropping the last
  // word matches as well or better, that word lies outside the replacement and the ending is not
  // copied.
  std::vector<std::string> words = splitAtSpaces(stem);
  if (words.size() < 2) return true;
  words.pop_back();
  const std::string replacementLetters = VocabularyRescorer::lettersAndDigitsKey(replacementKey);
  const float whole =
      VocabularyRescorer::stringSimilarity(VocabularyRescorer::lettersAndDigitsKey(stem), replacementLetters);
  const std::string shorter = VocabularyRescorer::protectionKey(joined(words, " "));
  const float withoutLast =
      VocabularyRescorer::stringSimilarity(VocabularyRescorer::lettersAndDigitsKey(shorter), replacementLetters);
  return whole > withoutLast;
}

// The longest run of characters from `set` at the start (or end) of `characters`.
std::vector<std::string> openingRun(const std::vector<std::string>& characters, const CharacterSet& set) {
  std::vector<std::string> run;
  for (const std::string& c : characters) {
    // The run stops at the first character outside the set.
    if (!set.contains(c)) break;
    run.push_back(c);
  }
  return run;
}

std::vector<std::string> closingRun(const std::vector<std::string>& characters, const CharacterSet& set) {
  std::vector<std::string> run;
  // Walks backward and inserts at the front, so the run keeps its original order.
  for (auto c = characters.rbegin(); c != characters.rend() && set.contains(*c); ++c) run.insert(run.begin(), *c);
  return run;
}

std::string concatenated(std::vector<std::string>::const_iterator first,
                         std::vector<std::string>::const_iterator last) {
  std::string text;
  for (; first != last; ++first) text += *first;
  return text;
}

}  // namespace

std::string VocabularyRescorer::protectionKey(std::string_view text) {
  // Folding first means text typed with either apostrophe yields the same key.
  return normalizeForSimilarity(replacingTypographicApostrophes(text));
}

std::string VocabularyRescorer::possessiveFreeKey(std::string_view key) {
  // "'s" is checked first. An "s'" ending keeps its s: "jones'" becomes "jones", but "doe's"
  // becomes "doe".
  if (key.ends_with("'s")) return std::string(key.substr(0, key.size() - 2));
  if (key.ends_with("s'")) return std::string(key.substr(0, key.size() - 1));
  return std::string(key);
}

std::string VocabularyRescorer::lettersAndDigitsKey(std::string_view key) {
  std::string kept;
  // Every grapheme that is neither a letter nor a number is dropped, so spaces and apostrophes do
  // not affect the comparisons that use this key.
  for (const std::string& character : platform::text::graphemes(key)) {
    if (platform::text::isLetterCharacter(character) || platform::text::isNumberCharacter(character)) {
      kept += character;
    }
  }
  return kept;
}

// Finds each run of heard words whose keys, joined with spaces, equal a term's key either directly
// or once a possessive ending is removed. Terms are grouped by the word count of their key, so
// only windows of that many heard words are tried. The windows are visited by increasing length
// and then by start.
VocabularyRescorer::RecognizedVocabularySpans VocabularyRescorer::recognizedVocabularySpans(
    const std::vector<WordTiming>& in, const std::vector<CustomVocabularyTerm>& canonicalTerms) {
  const std::size_t wordCount = in.size();
  std::map<std::size_t, std::unordered_set<std::string>> keysByLength;
  for (const CustomVocabularyTerm& term : canonicalTerms) {
    std::string key = protectionKey(term.text);
    const std::size_t length = splitAtSpaces(key).size();
    // Terms whose key has no words, or more words than the transcript has, can never match and are
    // left out.
    if (length >= 1 && wordCount >= length) keysByLength[length].insert(std::move(key));
  }

  std::vector<std::string> wordKeys;
  wordKeys.reserve(wordCount);
  for (const WordTiming& word : in) wordKeys.push_back(protectionKey(word.word));

  RecognizedVocabularySpans result;
  std::set<std::pair<std::int64_t, std::int64_t>> spans;
  for (const auto& [length, keys] : keysByLength) {
    for (std::size_t i = 0; i + length <= wordCount; ++i) {
      std::vector<std::string> pieces;
      for (std::size_t j = i; j < i + length; ++j) {
        // Heard words whose key is empty still take a slot in the window but add nothing to the
        // phrase.
        if (!wordKeys[j].empty()) pieces.push_back(wordKeys[j]);
      }
      const std::string phrase = joined(pieces, " ");
      std::vector<std::string> forms{phrase};
      // The endings are two ASCII characters, so a longer text has at least three characters.
      if (phrase.ends_with("'s") && phrase.size() > 2) {
        // Drops "'s": "doe's" also tries "doe".
        forms.push_back(phrase.substr(0, phrase.size() - 2));
      } else if (phrase.ends_with("s'") && phrase.size() >= 3) {
        // Drops only the apostrophe: "jones'" also tries "jones".
        forms.push_back(phrase.substr(0, phrase.size() - 1));
      }
      const IndexRange span{static_cast<std::int64_t>(i), static_cast<std::int64_t>(i + length)};
      for (const std::string& form : forms) {
        if (!keys.contains(form)) continue;
        // The set removes spans found again under another form or term and sorts them by lower and
        // then upper bound. spansByKey, by contrast, keeps every hit under each key it matched.
        spans.emplace(span.lowerBound, span.upperBound);
        result.spansByKey[form].push_back(span);
      }
    }
  }
  for (const auto& [lower, upper] : spans) result.spans.push_back({lower, upper});
  return result;
}

// A heard "X's" matches X unless the canonical key itself ends in "'s". A heard "Xs'" matches only
// when the canonical key ends in s, as with "jones'" and "jones".
bool VocabularyRescorer::isCanonicalMatch(std::string_view lexical, std::string_view canonicalKey) {
  if (lexical == canonicalKey) return true;
  if (lexical.ends_with("'s") && !canonicalKey.ends_with("'s") &&
      lexical.substr(0, lexical.size() - 2) == canonicalKey) {
    return true;
  }
  if (lexical.ends_with("s'") && canonicalKey.ends_with("s")) {
    return lexical.substr(0, lexical.size() - 1) == canonicalKey;
  }
  return false;
}

std::string VocabularyRescorer::lexicalPhrase(const std::vector<std::string>& words,
                                              const std::vector<std::int64_t>& indices) {
  std::vector<std::string> kept;
  for (std::int64_t index : indices) {
    // Each index is looked up directly in words. Empty words are dropped so they add no double
    // spaces.
    const std::string& word = words[static_cast<std::size_t>(index)];
    if (!word.empty()) kept.push_back(word);
  }
  return joined(kept, " ");
}

bool VocabularyRescorer::preservesRecognizedSpans(const CTCMatchCandidate& candidate,
                                                  const RecognizedVocabularySpans& recognizedSpans,
                                                  const std::vector<WordTiming>& wordTimings) {
  // Without word indices there is no range to check the recognized spans against.
  if (candidate.spanIndices.empty()) return false;
  const IndexRange words = wordRangeOf(candidate);
  // The text the candidate would write, including any possessive ending copied from the heard
  // phrase, reduced to letters and digits.
  const std::vector<std::string> spelling = platform::text::graphemes(
      lettersAndDigitsKey(protectionKey(preservingPossessive(candidate.vocabTerm, candidate.originalPhrase))));
  // Each recognized span that touches the candidate must lie wholly inside its words, and its
  // letters must sit in the replacement spelling at the matching side. For example, a recognized
  // "Doe" at word 5 inside candidate words [4,6) that become "John Doe" passes, because "doe" ends
  // "johndoe" without starting it. A span that crosses the candidate's edge rejects the candidate.
  for (const IndexRange span : recognizedSpans.spans) {
    if (!overlaps(span, words)) continue;
    if (span.lowerBound < words.lowerBound || span.upperBound > words.upperBound) return false;
    std::string spanText;
    for (std::int64_t i = span.lowerBound; i < span.upperBound; ++i) {
      // Word texts are joined without spaces, because the letters-and-digits key drops spaces
      // anyway.
      if (const WordTiming* word = wordAt(wordTimings, i)) spanText += word->word;
    }
    const std::vector<std::string> spanLetters =
        platform::text::graphemes(lettersAndDigitsKey(protectionKey(spanText)));
    // A span with no letters or digits cannot be checked against the spelling, so it constrains
    // nothing.
    if (spanLetters.empty()) continue;
    if (spelling.empty()) return false;
    if (!occursAtMatchingSide(spelling, spanLetters, span.lowerBound > words.lowerBound,
                              span.upperBound < words.upperBound)) {
      return false;
    }
  }
  return true;
}

// Gives the frame range in which the candidate's audio may be searched. The range starts as the
// candidate's frames widened by the margin on both sides and clipped to [0, frameCount). It is
// then cut short of recognized vocabulary spans near the candidate, so the search cannot run into
// them. The flag reports a protected span right next to the candidate that lies within the margin.
VocabularyRescorer::ProtectedSearchWindow VocabularyRescorer::protectedSearchWindow(
    const CTCMatchCandidate& for_, const std::vector<WordTiming>& wordTimings,
    const RecognizedVocabularySpans& recognizedSpans, double frameDuration, std::int64_t frameCount,
    double marginSeconds) {
  using detail::FrameRounding;
  const ProtectedSearchWindow nothing{};
  const auto margin = detail::frameAt(marginSeconds, frameDuration, FrameRounding::towardZero);
  const auto start = detail::frameAt(for_.spanStartTime, frameDuration, FrameRounding::towardZero);
  const auto end = detail::frameAt(for_.spanEndTime, frameDuration, FrameRounding::towardZero);
  // If any time fails to convert to a frame, the default window is returned.
  if (!margin || !start || !end) return nothing;
  // Clamping keeps the window inside the audio: a start frame of 1 with a margin of 3 gives a
  // lower bound of 0.
  std::int64_t lower = std::max<std::int64_t>(*start - *margin, 0);
  std::int64_t upper = std::min(*end + *margin, frameCount);
  // Without word indices no span protection applies, and max keeps the upper bound from falling
  // below the lower one.
  if (for_.spanIndices.empty()) return {{lower, std::max(lower, upper)}, false};

  const IndexRange candidateWords = wordRangeOf(for_);
  const std::string termKey = protectionKey(for_.vocabTerm);
  const std::vector<std::string> termWords = splitAtSpaces(termKey);
  std::vector<std::string> heardWords;
  // The candidate's heard words are keyed and split into single words for the prefix and suffix
  // tests below, and words without timings are skipped.
  for (std::int64_t i = candidateWords.lowerBound; i < candidateWords.upperBound; ++i) {
    const WordTiming* word = wordAt(wordTimings, i);
    if (!word) continue;
    for (std::string& piece : splitAtSpaces(protectionKey(word->word))) heardWords.push_back(std::move(piece));
  }

  std::vector<IndexRange> protectedSpans;
  for (const auto& [key, ranges] : recognizedSpans.spansByKey) {
    if (key == termKey) {
      for (const IndexRange range : ranges) {
        // The term is already spelled at this spot, so the window is returned empty at lower.
        if (overlaps(range, candidateWords)) return {{lower, lower}, false};
      }
      // Other occurrences of the term itself are all protected.
      protectedSpans.insert(protectedSpans.end(), ranges.begin(), ranges.end());
      continue;
    }
    const std::vector<std::string> keyWords = splitAtSpaces(key);
    // Only a key with fewer words than the term can be a proper prefix or suffix of it.
    if (keyWords.size() >= termWords.size()) continue;
    // Take a term "john doe" and a candidate heard as "doe". A recognized "john" begins the term
    // but not the heard words, so a "john" just before the candidate is protected; otherwise the
    // replacement would write the term next to it.
    const bool prefix = beginsWith(termWords, keyWords) && !beginsWith(heardWords, keyWords);
    const bool suffix = endsWith(termWords, keyWords) && !endsWith(heardWords, keyWords);
    for (const IndexRange range : ranges) {
      // Only ranges wholly outside the candidate's words are protected here. A prefix key counts
      // only before the candidate, and a suffix key only after it.
      if (overlaps(range, candidateWords)) continue;
      if ((prefix && range.upperBound <= candidateWords.lowerBound) ||
          (suffix && range.lowerBound >= candidateWords.upperBound)) {
        protectedSpans.push_back(range);
      }
    }
  }

  bool createsAdjacentDuplicate = false;
  for (const IndexRange range : protectedSpans) {
    const WordTiming* first = wordAt(wordTimings, range.lowerBound);
    const WordTiming* last = wordAt(wordTimings, range.upperBound - 1);
    // A range whose first or last word has no timing cannot be turned into frames and is ignored.
    if (!first || !last) continue;
    const double a = first->startTime;
    const double b = last->endTime;
    // The difference is the length of the time overlap. A protected span that overlaps the
    // candidate's time by more than the tolerance is skipped and does not narrow the window.
    if (std::min(for_.spanEndTime, b) - std::max(for_.spanStartTime, a) > kTimeTolerance) continue;
    // Adjacency is judged by word index.
    if (range.upperBound == candidateWords.lowerBound || range.lowerBound == candidateWords.upperBound) {
      // Exactly one of the two differences is the silence between the spans. For example, a span
      // ending at 2.00 s and a candidate starting at 2.15 s give a gap of 0.15, which is flagged
      // with a 0.2 s margin.
      const double gap = std::max(a - for_.spanEndTime, for_.spanStartTime - b);
      if (gap <= marginSeconds + kTimeTolerance) createsAdjacentDuplicate = true;
    }
    // The protected span lies after the candidate, so the upper bound stops at the span's first
    // frame. The tolerance nudge keeps a time that sits just under a frame boundary from dropping
    // a frame.
    if (candidateWords.lowerBound < range.upperBound) {
      const auto spanStart = detail::frameAt(a + kTimeTolerance, frameDuration, FrameRounding::down);
      if (!spanStart) return {{lower, lower}, false};
      upper = std::min(upper, *spanStart);
    } else {
      // The protected span lies before the candidate, so the lower bound rises to the span's last
      // frame, which is rounded up after pulling the time back by the tolerance.
      const auto spanEnd = detail::frameAt(b - kTimeTolerance, frameDuration, FrameRounding::up);
      if (!spanEnd) return {{lower, lower}, false};
      lower = std::max(lower, *spanEnd);
    }
  }
  // If the clipping from both sides crosses, the window becomes empty at lower instead of
  // inverted.
  return {{lower, std::max(lower, upper)}, createsAdjacentDuplicate};
}

// An exact similarity of 1 passes at once. Otherwise the heard phrase and either the term or its
// matched alias, both without possessive endings, must be within one edit: "jon" against "john"
// passes.
bool VocabularyRescorer::isTextSupportedRepetition(const CTCMatchCandidate& candidate) {
  if (candidate.similarity == 1.0f) return true;
  const std::string heard = possessiveFreeKeyOfText(candidate.originalPhrase);
  for (std::string_view spelling : spellingsOf(candidate)) {
    if (StringUtils::levenshteinDistance(heard, possessiveFreeKeyOfText(spelling)) < kRepetitionEditBound) {
      return true;
    }
  }
  return false;
}

// Shaped like isTextSupportedRepetition, but with the similarity threshold from the constants in
// place of edit distance, tried on the candidate's own score and then on each spelling.
bool VocabularyRescorer::isCloseSpelling(const CTCMatchCandidate& candidate) {
  if (candidate.similarity >= ContextBiasingConstants::closeSpellingSimilarity) return true;
  const std::string heard = possessiveFreeKeyOfText(candidate.originalPhrase);
  for (std::string_view spelling : spellingsOf(candidate)) {
    if (stringSimilarity(heard, possessiveFreeKeyOfText(spelling)) >=
        ContextBiasingConstants::closeSpellingSimilarity) {
      return true;
    }
  }
  return false;
}

// Copies a possessive ending heard at the end of the phrase onto the replacement. With the
// replacement "Doe", the heard "doe's," is trimmed to "doe's" and gives "Doe's". With the
// replacement "Jones", the heard "jones'" gives "Jones'".
std::string VocabularyRescorer::preservingPossessive(std::string_view replacement, std::string_view from) {
  const std::string phrase = trimmedOfPunctuation(from);
  const std::string folded = platform::text::lowercased(replacingTypographicApostrophes(phrase));
  const bool apostropheS = folded.ends_with("'s");
  if (!apostropheS && !folded.ends_with("s'")) return std::string(replacement);
  // Anything shorter than three characters, such as a bare "'s", is not treated as a possessive.
  if (platform::text::graphemeCount(phrase) < 3) return std::string(replacement);
  const std::string replacementKey = protectionKey(replacement);
  // A replacement that already ends in an apostrophe or in "'s" keeps its own ending.
  if (replacementKey.ends_with("'s") || replacementKey.ends_with("'")) return std::string(replacement);

  // The stem is the heard phrase without its ending: two characters for "'s", only the apostrophe
  // for "s'".
  const std::string stem = protectionKey(withoutLastCharacters(phrase, apostropheS ? 2 : 1));
  if (!replacementCoversLastStemWord(stem, replacementKey)) return std::string(replacement);
  const bool replacementEndsInS = replacementKey.ends_with("s");
  if (apostropheS) {
    // A heard "'s" that was the term's own final s is not a possessive.
    if (replacementEndsInS && StringUtils::levenshteinDistance(stem, withoutLastCharacters(replacementKey, 1)) <
                                  StringUtils::levenshteinDistance(stem, replacementKey)) {
      // Take a heard "jame's" with the replacement "James". The stem "jame" is 0 edits from "jame"
      // but 1 from "james", so the heard s was the term's own letter and nothing is appended.
      return std::string(replacement);
    }
    // The ending is copied from the untouched phrase, so its casing and apostrophe style stay as
    // heard.
    return std::string(replacement) + lastCharacters(phrase, 2);
  }
  // An "s'" ending is kept only on a replacement that ends in s. For a replacement such as
  // "Smith", a heard "smiths'" adds nothing.
  return replacementEndsInS ? std::string(replacement) + "'" : std::string(replacement);
}

// Copies the opening punctuation of the first non-empty span word and the closing punctuation of
// the last onto the replacement.
std::string VocabularyRescorer::preservingBoundaryPunctuation(std::string_view replacement,
                                                              const std::vector<std::string>& spanWords) {
  std::vector<std::string> words;
  for (const std::string& word : spanWords) {
    if (!word.empty()) words.push_back(word);
  }
  if (words.empty() || replacement.empty()) return std::string(replacement);

  const std::vector<std::string> firstCharacters = platform::text::graphemes(words.front());
  const std::vector<std::string> finalCharacters = platform::text::graphemes(words.back());
  const std::vector<std::string> closing = closingRun(finalCharacters, closingPunctuation());
  const std::vector<std::string> opening = openingRun(firstCharacters, openingPunctuation());
  // A word that is all punctuation contributes nothing, since there is no word for its punctuation
  // to surround.
  if (closing.size() == finalCharacters.size() || opening.size() == firstCharacters.size()) {
    return std::string(replacement);
  }

  // Punctuation the replacement already ends or begins with is not doubled.
  std::size_t k = closing.size();
  // k becomes the longest start of the closing run that the replacement already ends with, and
  // only the rest is appended. For example, the run {")", "."} and the replacement "Foo)" give k =
  // 1 and the result "Foo).".
  while (k > 0 &&
         !replacement.ends_with(concatenated(closing.begin(), closing.begin() + static_cast<std::ptrdiff_t>(k))))
    --k;
  const std::string closed =
      std::string(replacement) + concatenated(closing.begin() + static_cast<std::ptrdiff_t>(k), closing.end());
  std::size_t j = opening.size();
  while (j > 0 && !closed.starts_with(concatenated(opening.end() - static_cast<std::ptrdiff_t>(j), opening.end()))) --j;
  // j becomes the longest tail of the opening run that the text already starts with, and only what
  // comes before it is prepended. For example, the run {"(", "["} and "[Foo" give j = 1 and the
  // result "([Foo".
  return concatenated(opening.begin(), opening.end() - static_cast<std::ptrdiff_t>(j)) + closed;
}

}  // namespace tesselaudio
