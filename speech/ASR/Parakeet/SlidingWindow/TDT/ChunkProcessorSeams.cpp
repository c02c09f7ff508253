// The seam operations of ChunkProcessor: joining the token lists of consecutive windows, removing
// words repeated across a seam in another letter case, and the vocabulary tables they use.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClasses.h"
#include "platform/text/Folding.h"
#include "platform/text/Scalars.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/TokenDeduplication/SequenceMatcher.h"
#include "speech/Shared/ASRConstants.h"

namespace tesselaudio {
namespace {

using Tokens = std::vector<DecodedToken>;

constexpr char32_t kWordMark = U'\u2581';
constexpr std::string_view kWordMarkUtf8 = "\u2581";
constexpr double kSecondsPerFrame = 0.08;
// Realigned timing stays with the earlier window for a token this close to the later one's start.
constexpr std::int64_t kSeamEdgeFrames = 5;
// How far before the later list the search for the overlap goes beyond twice the overlap.
constexpr double kOrderSlackFrames = 2.0 / kSecondsPerFrame;

// overlapSeconds as frames; negative or non-finite counts as none.
double overlapFrames(double overlapSeconds) {
  if (!std::isfinite(overlapSeconds) || overlapSeconds < 0) return 0;
  return overlapSeconds / kSecondsPerFrame;
}

std::u32string scalarsOf(std::string_view utf8) {
  return platform::text::unicodeScalars(platform::text::repairedUtf8(utf8)).value_or(std::u32string());
}

// Vocabulary keys are int, so an id outside the int range has no piece and gives null instead of
// being truncated onto some other key; an id absent from the vocabulary also gives null.
const std::string* pieceOf(const ChunkProcessor::Vocabulary& vocabulary, std::int64_t id) {
  if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return nullptr;
  const auto found = vocabulary.find(static_cast<int>(id));
  return found == vocabulary.end() ? nullptr : &found->second;
}

// A piece opens a word when it starts with the word mark's UTF-8 bytes or with an ASCII space; the
// check is on bytes, so no decoding is needed.
bool startsWord(std::string_view piece) { return piece.starts_with(kWordMarkUtf8) || piece.starts_with(' '); }

// Membership is by id alone; spliceSafeTokenIds fills the set with word-initial pieces and pieces
// made only of punctuation or symbols.
bool isSpliceSafe(const ChunkProcessor::TokenIdSet& safe, const DecodedToken& token) {
  return safe.contains(token.token);
}

// A token of one side's overlap: its position in that side's list.
struct IndexedToken {
  std::size_t index = 0;
  DecodedToken token;
};

// Positions in the full left and right lists, not in the overlap vectors; mergeChunks maps overlap
// entries back through IndexedToken::index.
struct MatchedPair {
  std::size_t left = 0;
  std::size_t right = 0;
};

// The last splice-safe position of `tokens` at or before `endingAt`.
std::optional<std::size_t> wordInitialIndex(const Tokens& tokens, std::size_t endingAt,
                                            const ChunkProcessor::TokenIdSet& safeIds) {
  // Counts down from endingAt to 0 inclusive; the i-- > 0 form avoids unsigned wrap-around.
  // endingAt must be a valid position in tokens.
  for (std::size_t i = endingAt + 1; i-- > 0;) {
    if (isSpliceSafe(safeIds, tokens[i])) return i;
  }
  return std::nullopt;
}

// Removes the last word of `tokens`, from its last splice-safe token on; false when it has none.
bool popSeamWord(Tokens& tokens, const ChunkProcessor::TokenIdSet& safeIds) {
  // For example [▁the, ▁cat, s] with word-initial ids as safe: the last safe token is ▁cat at 1,
  // so the list is cut to [▁the].
  for (std::size_t i = tokens.size(); i-- > 0;) {
    if (isSpliceSafe(safeIds, tokens[i])) {
      tokens.resize(i);
      return true;
    }
  }
  return false;
}

// Builds the merged list around matched positions of `left` and `right`, in increasing order.
class MatchMerge {
 public:
  // pairs must be non-empty and increase on both sides. The merge keeps references to pairs,
  // right, safe and seam, so it must not outlive them; mergeChunks uses it only as a temporary.
  MatchMerge(const std::vector<MatchedPair>& pairs, Tokens left, const Tokens& right,
             const std::optional<ChunkProcessor::TokenIdSet>& safe,
             const std::optional<ChunkProcessor::SeamWindows>& seam)
      : pairs_(pairs), right_(right), safe_(safe), seam_(seam), firstLeft_(pairs.front().left),
        leftCount_(left.size()) {
    // Only the part of `left` from the first match on is read again; the rest stays in place.
    leftTail_.assign(left.begin() + static_cast<std::ptrdiff_t>(firstLeft_), left.end());
    // The result starts as the untouched prefix of left before the first match, so that prefix is
    // moved once rather than copied.
    left.resize(firstLeft_);
    result_ = std::move(left);
  }

  // Callable only on an rvalue because it moves result_ out. Every matched token is built first,
  // because appendBetween clamps the tokens between two matches to the timestamps of both
  // neighbours.
  Tokens merge() && {
    std::vector<DecodedToken> matched;
    matched.reserve(pairs_.size());
    for (const MatchedPair& pair : pairs_) matched.push_back(matchedToken(pair));
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
      result_.push_back(matched[k]);
      if (k + 1 < pairs_.size()) appendBetween(k, matched[k], matched[k + 1]);
    }
    appendTail();
    return std::move(result_);
  }

 private:
  // Valid only for positions from firstLeft_ up to leftCount_, since leftTail_ holds just that
  // range.
  const DecodedToken& leftAt(std::size_t position) const { return leftTail_[position - firstLeft_]; }

  // The left token with the later window's timing unless it sits in that window's first frames
  // and the earlier window saw it at least as far from its own edge.
  DecodedToken matchedToken(const MatchedPair& pair) const {
    DecodedToken token = leftAt(pair.left);
    if (!seam_) return token;
    const DecodedToken& later = right_[pair.right];
    const std::int64_t rightDistance = later.timestamp - seam_->right.decodeStart;
    const std::int64_t leftDistance = seam_->left.end - token.timestamp;
    if (rightDistance <= kSeamEdgeFrames && leftDistance >= rightDistance) return token;
    token.timestamp = later.timestamp;
    token.duration = later.duration;
    return token;
  }

  // The tokens strictly between matches k and k + 1, from the side that has more of them (the
  // left on a tie), held between the two matched timestamps when realigning.
  void appendBetween(std::size_t k, const DecodedToken& matched, const DecodedToken& nextMatched) {
    const MatchedPair& pair = pairs_[k];
    const MatchedPair& next = pairs_[k + 1];
    // The two timings may come from different windows and so run backwards.
    const std::int64_t low = std::min(matched.timestamp, nextMatched.timestamp);
    const std::int64_t high = std::max(matched.timestamp, nextMatched.timestamp);
    // Compares the two gaps, each one more than its token count. For example, pairs (3,1) and
    // (6,2) give 1 against 3, so the two left tokens at 4 and 5 are kept.
    if (next.right - pair.right > next.left - pair.left) {
      for (std::size_t p = pair.right + 1; p < next.right; ++p) {
        DecodedToken token = right_[p];
        if (seam_) token.timestamp = std::clamp(token.timestamp, low, high);
        result_.push_back(token);
      }
      return;
    }
    // The offset realignment gave the matched token. It is zero when matchedToken kept the left
    // timing, so the left tokens between the matches move with their match.
    const std::int64_t shift = matched.timestamp - leftAt(pair.left).timestamp;
    for (std::size_t p = pair.left + 1; p < next.left; ++p) {
      DecodedToken token = leftAt(p);
      if (seam_) token.timestamp = std::clamp(token.timestamp + shift, low, high);
      result_.push_back(token);
    }
  }

  void appendRight(std::size_t from) {
    result_.insert(result_.end(), right_.begin() + static_cast<std::ptrdiff_t>(from), right_.end());
  }

  // What follows the last match: the later window's tokens, with the word through the seam whole.
  void appendTail() {
    const MatchedPair& last = pairs_.back();
    const std::size_t tailStart = last.right + 1;
    // With no right tokens after the last match, nothing more is added. Any left tokens past the
    // last match are dropped, and the result ends at the last matched token.
    if (tailStart >= right_.size()) return;
    // With no safe set, or when the later window's next token begins a word, the seam already
    // falls between words and the rest of right is added as is.
    if (!safe_ || isSpliceSafe(*safe_, right_[tailStart])) return appendRight(tailStart);
    // The seam runs through a word: take it whole from the later window when it starts there.
    if (const auto wordStart = wordInitialIndex(right_, last.right, *safe_)) {
      if (popSeamWord(result_, *safe_)) return appendRight(*wordStart);
    }
    // Else finish it from the earlier window and go on at the later window's next word.
    for (std::size_t p = last.left + 1; p < leftCount_ && !isSpliceSafe(*safe_, leftAt(p)); ++p) {
      result_.push_back(leftAt(p));
    }
    std::size_t from = tailStart;
    while (from < right_.size() && !isSpliceSafe(*safe_, right_[from])) ++from;
    // When right has no later safe token, the skip would lose its whole tail, so the tail is added
    // from tailStart instead.
    appendRight(from < right_.size() ? from : tailStart);
  }

  const std::vector<MatchedPair>& pairs_;
  const Tokens& right_;
  const std::optional<ChunkProcessor::TokenIdSet>& safe_;
  const std::optional<ChunkProcessor::SeamWindows>& seam_;
  const std::size_t firstLeft_;
  const std::size_t leftCount_;
  Tokens leftTail_;
  Tokens result_;
};

// One word of a merged list for the case-duplicate pass.
struct Word {
  // Words cover the token list contiguously: each word's end is the next word's first.
  std::size_t first = 0;  // token positions [first, end)
  std::size_t end = 0;
  // The word's text with leading and trailing punctuation and white space removed; for example
  // "(hello)." gives "hello".
  std::string core;
  std::int64_t startTimestamp = 0;
  // Set when the untrimmed text's last byte is '.', '?', '!' or ':'.
  bool endsSentence = false;
};

std::string coreOf(std::string_view text) {
  const std::u32string scalars = scalarsOf(text);
  const auto trimmed = [](char32_t c) { return platform::text::isPunctuation(c) || platform::text::isWhiteSpace(c); };
  const auto begin = std::find_if_not(scalars.begin(), scalars.end(), trimmed);
  // The reverse search stops at begin, so text made only of punctuation or spaces gives an empty
  // core instead of crossing the ends.
  const auto end = std::find_if_not(scalars.rbegin(), std::make_reverse_iterator(begin), trimmed).base();
  return platform::text::utf8(std::u32string(begin, end));
}

// tokens must be non-empty, because finish reads words.back(). A token whose id has no piece adds
// no text and stays in the current word. Only token 0 and word-initial pieces open a word.
std::vector<Word> wordsOf(const Tokens& tokens, const ChunkProcessor::Vocabulary& vocabulary) {
  std::vector<Word> words;
  std::string text;
  const auto finish = [&](std::size_t end) {
    Word& word = words.back();
    word.end = end;
    word.core = coreOf(text);
    word.endsSentence = !text.empty() && std::string_view(".?!:").find(text.back()) != std::string_view::npos;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string* found = pieceOf(vocabulary, tokens[i].token);
    std::string_view piece = found ? std::string_view(*found) : std::string_view();
    const bool boundary = startsWord(piece);
    if (i == 0 || boundary) {
      if (i > 0) finish(i);
      words.push_back({i, i, {}, tokens[i].timestamp, false});
      text.clear();
    }
    // The mark or space is stripped, so the core and the sentence-end check see only the word's
    // characters.
    if (piece.starts_with(kWordMarkUtf8)) piece.remove_prefix(kWordMarkUtf8.size());
    else if (piece.starts_with(' ')) piece.remove_prefix(1);
    text += piece;
  }
  finish(tokens.size());
  return words;
}

bool startsWithLetter(std::string_view text) {
  const std::u32string scalars = scalarsOf(text);
  return !scalars.empty() && platform::text::isLetter(scalars.front());
}

}  // namespace

// Joins two consecutive windows' lists. It concatenates when they do not overlap in time. It cuts
// at the timing midpoint when either side has fewer than two overlap tokens or no match is found.
// Otherwise it merges around matched positions.
std::vector<DecodedToken> ChunkProcessor::mergeChunks(std::vector<DecodedToken> left,
                                                      const std::vector<DecodedToken>& right,
                                                      const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                                      const std::optional<CaseVariantMap>& caseVariantIds,
                                                      const std::optional<SeamWindows>& seam) const {
  if (left.empty()) return right;
  if (right.empty()) return left;
  // One frame past the left list's last token start. For example, a last left token at 49 gives
  // 50, and a right list starting at 50 is simply appended.
  const std::int64_t leftEnd = left.back().timestamp + 1;
  const std::int64_t rightStart = right.front().timestamp;
  if (leftEnd <= rightStart) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
  }

  const double overlap = overlapFrames(overlapSeconds);
  // The search goes back from the end of `left` to its first token that ends this early.
  const double searchFloor = static_cast<double>(rightStart) - 2 * overlap - kOrderSlackFrames;
  std::size_t searchBegin = left.size();
  while (searchBegin > 0 && static_cast<double>(left[searchBegin - 1].timestamp + 1) > searchFloor) --searchBegin;

  std::vector<IndexedToken> leftOverlap;
  for (std::size_t i = searchBegin; i < left.size(); ++i) {
    // Left tokens ending after rightStart − overlap, for example after frame 80, are candidates.
    if (static_cast<double>(left[i].timestamp + 1) > static_cast<double>(rightStart) - overlap) {
      leftOverlap.push_back({i, left[i]});
    }
  }
  std::vector<IndexedToken> rightOverlap;
  for (std::size_t i = 0; i < right.size(); ++i) {
    // Right tokens starting before leftEnd + overlap are candidates.
    if (static_cast<double>(right[i].timestamp) < static_cast<double>(leftEnd) + overlap) {
      rightOverlap.push_back({i, right[i]});
    }
  }

  // Cuts both lists at the mean of leftEnd and rightStart, for example (110 + 100) / 2 = 105. With
  // safe ids, a left cut strictly inside the list moves forward to the next word start, so the
  // earlier window keeps its last word whole. The right cut moves forward to its next word start
  // only when one exists.
  const auto midpointCut = [&] {
    const double mid = (static_cast<double>(leftEnd) + static_cast<double>(rightStart)) / 2;
    const auto atOrAfterMid = [&](const DecodedToken& token) { return static_cast<double>(token.timestamp) >= mid; };
    auto leftCut = static_cast<std::size_t>(
        std::find_if(left.begin() + static_cast<std::ptrdiff_t>(searchBegin), left.end(), atOrAfterMid) - left.begin());
    auto rightCut = static_cast<std::size_t>(std::find_if(right.begin(), right.end(), atOrAfterMid) - right.begin());
    if (spliceSafeTokenIds) {
      const auto safe = [&](const DecodedToken& token) { return isSpliceSafe(*spliceSafeTokenIds, token); };
      if (leftCut > 0 && leftCut < left.size()) {
        leftCut = static_cast<std::size_t>(
            std::find_if(left.begin() + static_cast<std::ptrdiff_t>(leftCut), left.end(), safe) - left.begin());
      }
      const auto safeRight = std::find_if(right.begin() + static_cast<std::ptrdiff_t>(rightCut), right.end(), safe);
      if (safeRight != right.end()) rightCut = static_cast<std::size_t>(safeRight - right.begin());
    }
    left.resize(leftCut);
    left.insert(left.end(), right.begin() + static_cast<std::ptrdiff_t>(rightCut), right.end());
    return std::move(left);
  };
  if (leftOverlap.size() < 2 || rightOverlap.size() < 2) return midpointCut();

  const bool withVariants = caseVariantIds && !caseVariantIds->empty();
  // Ids are the same when equal, or when both are in the case-variant map with one canonical id,
  // so "▁The" and "▁the" match.
  const auto sameId = [&](std::int64_t a, std::int64_t b) {
    if (a == b) return true;
    if (!withVariants) return false;
    const auto first = caseVariantIds->find(a);
    const auto second = caseVariantIds->find(b);
    return first != caseVariantIds->end() && second != caseVariantIds->end() && first->second == second->second;
  };
  // Tokens also have to lie within half the overlap in time: with 20 overlap frames, starts less
  // than 10 frames apart.
  const auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
    return sameId(a.token.token, b.token.token) &&
           std::abs(static_cast<double>(a.token.timestamp - b.token.timestamp)) < overlap / 2;
  };

  // The first longest diagonal run of matching tokens.
  std::size_t bestLeft = 0;
  std::size_t bestRight = 0;
  std::size_t bestLength = 0;
  // Tries every start pair and extends each diagonal. The strict > keeps the first run found among
  // runs of equal length.
  for (std::size_t i = 0; i < leftOverlap.size(); ++i) {
    for (std::size_t j = 0; j < rightOverlap.size(); ++j) {
      std::size_t length = 0;
      while (i + length < leftOverlap.size() && j + length < rightOverlap.size() &&
             matches(leftOverlap[i + length], rightOverlap[j + length])) {
        ++length;
      }
      if (length > bestLength) {
        bestLeft = i;
        bestRight = j;
        bestLength = length;
      }
    }
  }

  std::vector<MatchedPair> pairs;
  // Integer half of the left overlap size, at least 1. For example, 9 candidates need a run of 4,
  // and 2 candidates need 1. A run is therefore never empty here, as MatchMerge requires.
  if (bestLength >= std::max<std::size_t>(leftOverlap.size(), 3) / 2) {
    for (std::size_t k = 0; k < bestLength; ++k) {
      pairs.push_back({leftOverlap[bestLeft + k].index, rightOverlap[bestRight + k].index});
    }
  } else {
    // Falls back to SequenceMatcher's subsequence matches when no single run is long enough. Each
    // match's start indices point into the overlap vectors and are mapped back to list positions.
    for (const SequenceMatch& match : SequenceMatcher::findLongestCommonSubsequence(leftOverlap, rightOverlap, matches)) {
      pairs.push_back({leftOverlap[static_cast<std::size_t>(match.leftStartIndex)].index,
                       rightOverlap[static_cast<std::size_t>(match.rightStartIndex)].index});
    }
    if (pairs.empty()) return midpointCut();
  }
  return MatchMerge(pairs, std::move(left), right, spliceSafeTokenIds, seam).merge();
}

// Folds the windows left to right, so each merge sees everything merged so far as its left side.
// seamBefore is called once for each window after the first, with that window's index.
std::vector<DecodedToken> ChunkProcessor::mergeWindows(
    const std::vector<std::vector<DecodedToken>>& windows, const std::optional<TokenIdSet>& spliceSafeTokenIds,
    const std::optional<CaseVariantMap>& caseVariantIds,
    const std::function<std::optional<SeamWindows>(std::size_t)>& seamBefore) const {
  if (windows.empty()) return {};
  std::size_t total = 0;
  for (const auto& window : windows) total += window.size();
  std::vector<DecodedToken> merged;
  // The sum of all window sizes bounds the merged size, since merging only drops or reorders
  // tokens.
  merged.reserve(total);
  merged.assign(windows.front().begin(), windows.front().end());
  for (std::size_t i = 1; i < windows.size(); ++i) {
    merged = mergeChunks(std::move(merged), windows[i], spliceSafeTokenIds, caseVariantIds, seamBefore(i));
  }
  return merged;
}

std::vector<DecodedToken> ChunkProcessor::collapseSeamWordDuplicates(std::vector<DecodedToken> tokens,
                                                                     const Vocabulary& vocabulary) const {
  if (vocabulary.empty() || tokens.size() <= 1) return tokens;
  // The cap keeps the rounded frame count inside int64 before the cast. For example, a 1.6 s
  // overlap gives 20 frames, so a maxGap of 20.
  const double frames = std::min(overlapFrames(overlapSeconds), 1e15);
  const auto maxGap = static_cast<std::int64_t>(std::round(frames));

  const std::vector<Word> words = wordsOf(tokens, vocabulary);
  // Each word is compared with the one after it, so its lower case is worked out once.
  std::vector<std::string> lower;
  lower.reserve(words.size());
  for (const Word& word : words) lower.push_back(platform::text::lowercased(word.core));
  std::vector<bool> kept(words.size(), true);
  // The index of the word the next one is compared with. It stays on the kept earlier word when
  // the later word is dropped, so a run of variants is checked against one survivor.
  std::size_t comparison = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const Word& earlier = words[comparison];
    const Word& later = words[i];
    const std::string& earlierLower = lower[comparison];
    const std::string& laterLower = lower[i];
    // Only words that differ yet agree in lower case count as duplicates. Identical repeats like
    // "the the" stay. A sentence end before the later word, or a later word not starting with a
    // letter, also keeps both.
    const bool duplicate = !earlier.core.empty() && !later.core.empty() && earlier.core != later.core &&
                           earlierLower == laterLower && startsWithLetter(later.core) && !earlier.endsSentence &&
                           later.startTimestamp - earlier.startTimestamp <= maxGap;
    if (!duplicate) {
      comparison = i;
    } else if (laterLower != later.core) {
      kept[i] = false;
    } else if (earlierLower != earlier.core) {
      kept[comparison] = false;
      comparison = i;
    } else {
      kept[i] = false;
    }
  }

  std::vector<DecodedToken> collapsed;
  collapsed.reserve(tokens.size());
  // The kept words' token ranges are copied in order, so the output preserves the input's order.
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (!kept[w]) continue;
    collapsed.insert(collapsed.end(), tokens.begin() + static_cast<std::ptrdiff_t>(words[w].first),
                     tokens.begin() + static_cast<std::ptrdiff_t>(words[w].end));
  }
  return collapsed;
}

// Null for an empty vocabulary. Empty pieces never qualify, which matters because
// isSpliceSafePiece holds for an empty piece.
std::optional<ChunkProcessor::TokenIdSet> ChunkProcessor::spliceSafeTokenIds(const Vocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  TokenIdSet safe;
  for (const auto& [id, piece] : vocabulary) {
    if (!piece.empty() && (startsWord(piece) || isSpliceSafePiece(piece))) safe.insert(id);
  }
  return safe;
}

// Groups pieces by their lower case. Each group of two or more maps to the id whose piece is
// already lower case, or else to its first id. For example, "▁The" (5), "▁the" (9) and "▁THE" (12)
// all map to 9. The result is null when no piece has a case variant.
std::optional<ChunkProcessor::CaseVariantMap> ChunkProcessor::caseVariantCanonicalIds(const Vocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  // Ids ascend in the vocabulary, so each group's ids do too.
  std::map<std::string, std::vector<std::pair<std::int64_t, const std::string*>>> groups;
  for (const auto& [id, piece] : vocabulary) groups[platform::text::lowercased(piece)].push_back({id, &piece});
  CaseVariantMap canonical;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    std::int64_t chosen = members.front().first;
    const auto lower = std::find_if(members.begin(), members.end(), [&](const auto& m) { return *m.second == key; });
    if (lower != members.end()) chosen = lower->first;
    for (const auto& member : members) canonical[member.first] = chosen;
  }
  if (canonical.empty()) return std::nullopt;
  return canonical;
}

// Joins the pieces of the ids, dropping the word mark, punctuation and symbols, then folds width,
// case and diacritics. An unknown id adds "#" and its number, so it only compares equal with the
// same unknown id.
std::string ChunkProcessor::comparableWord(const std::vector<std::int64_t>& tokenIds, const Vocabulary& vocabulary) {
  std::u32string kept;
  for (const std::int64_t id : tokenIds) {
    const std::string* piece = pieceOf(vocabulary, id);
    if (!piece) {
      for (const char c : "#" + std::to_string(id)) kept.push_back(static_cast<char32_t>(c));
      continue;
    }
    for (const char32_t c : scalarsOf(*piece)) {
      if (c != kWordMark && !platform::text::isPunctuation(c) && !platform::text::isSymbol(c)) kept.push_back(c);
    }
  }
  return platform::text::foldCaseAndDiacritics(platform::text::foldWidth(platform::text::utf8(kept)));
}

bool ChunkProcessor::isSpliceSafePiece(std::string_view piece) {
  // Unlike scalarsOf, this does not repair the text first; a piece that is not valid UTF-8 is
  // never splice-safe.
  const auto scalars = platform::text::unicodeScalars(piece);
  if (!scalars) return false;
  return std::all_of(scalars->begin(), scalars->end(),
                     [](char32_t c) { return platform::text::isPunctuation(c) || platform::text::isSymbol(c); });
}

}  // namespace tesselaudio
