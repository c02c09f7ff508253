/*
 * Decides whether vocabulary tokens are written in a wanted script, and from a top-k list picks
 * the best-scoring token that is, with its softmax probability over that list. Tokens are stripped
 * of the word-boundary mark before the check, so a token made only of marks passes for any script.
 * Scores rank as ranksAbove defines, with NaN lowest.
 */
#include "speech/Shared/TokenLanguageFilter.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/text/Scalars.h"
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio::TokenLanguageFilter {
namespace {

bool isAsciiWithoutLetters(char32_t c) {
  // Printable ASCII digits, punctuation and symbols, plus DEL; ASCII letters are left out so Latin
  // letters never pass as Cyrillic or Greek.
  return (c >= 0x20 && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7F);
}

bool inScript(char32_t c, Script script) {
  switch (script) {
    case Script::latin:
      // Latin takes all of ASCII, Latin-1 through Latin Extended-B, combining diacritics and Latin
      // Extended Additional.
      return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
             (c >= 0x1E00 && c <= 0x1EFF);
    case Script::cyrillic:
      return isAsciiWithoutLetters(c) || (c >= 0x400 && c <= 0x4FF);
    case Script::greek:
      return isAsciiWithoutLetters(c) || (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF);
  }
  return false;
}

std::string withoutWordBoundaries(std::string_view text) {
  constexpr std::string_view kMark = ASRConstants::sentencePieceWordBoundary;
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (text.substr(at, kMark.size()) == kMark) {
      at += kMark.size();
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}


}  // namespace

bool matches(std::string_view text, Script script) {
  const auto scalars = platform::text::unicodeScalars(text);
  // Text that cannot be decoded into scalars matches no script.
  if (!scalars) return false;
  return std::all_of(scalars->begin(), scalars->end(), [&](char32_t c) { return inScript(c, script); });
}

std::optional<Choice> filterTopK(const std::vector<int>& topKIds,
                                 const std::vector<float>& topKLogits,
                                 const std::map<int, std::string>& vocabulary,
                                 Script preferredScript) {
  // Reads only as many entries as both lists hold.
  const size_t n = std::min(topKIds.size(), topKLogits.size());
  std::optional<size_t> best;
  for (size_t j = 0; j < n; ++j) {
    const auto entry = vocabulary.find(topKIds[j]);
    if (entry == vocabulary.end()) continue;
    const std::string text = withoutWordBoundaries(entry->second);
    if (!text.empty() && !matches(text, preferredScript)) continue;
    // Ties keep the earlier entry, since ranksAbove is strict.
    if (!best || ranksAbove(topKLogits[j], topKLogits[*best])) best = j;
  }
  if (!best) return std::nullopt;
  // The probability is taken over all n logits, including those filtered out: with logits 2 and 1
  // and only the second passing, it is about 0.27.
  return Choice{topKIds[*best], softmaxOf(topKLogits[*best], topKLogits, n)};
}

float softmaxOf(float logit, const std::vector<float>& logits, size_t n) {
  n = std::min(n, logits.size());
  if (n == 0) return 0.0f;
  // The comparator puts NaN below every number, so the largest is a number whenever any logit is
  // one.
  const float largest = *std::max_element(logits.begin(), logits.begin() + static_cast<std::ptrdiff_t>(n),
                                          [](float a, float b) { return ranksAbove(b, a); });
  // An infinite or NaN maximum leaves no usable scale, so the probability is 0.
  if (!std::isfinite(largest)) return 0.0f;
  // A NaN logit weighs nothing, as it ranks below every number.
  float sum = 0.0f;
  for (size_t j = 0; j < n; ++j) {
    if (logits[j] == logits[j]) sum += std::exp(logits[j] - largest);
  }
  // Guards against a zero or NaN sum before dividing.
  if (!(sum > 0.0f)) return 0.0f;
  const float p = std::exp(logit - largest) / sum;
  if (std::isnan(p)) return 0.0f;
  return std::clamp(p, 0.0f, 1.0f);
}

}  // namespace tesselaudio::TokenLanguageFilter
