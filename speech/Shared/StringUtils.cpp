/*
 * Splits UTF-8 text into user-perceived characters in composed form and measures edit distance
 * over those lists rather than over bytes.
 */
#include "speech/Shared/StringUtils.h"

#include <string>

#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"

namespace tesselaudio::StringUtils {

// Composed, so that equal-looking characters compare equal.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out = platform::text::graphemes(text);
  for (std::string& c : out) c = platform::text::toNfc(c);
  return out;
}

std::size_t levenshteinDistance(std::string_view a, std::string_view b) {
  // For example, café against cafe gives 1: one substituted character.
  return levenshteinDistance(characters(a), characters(b));
}

}  // namespace tesselaudio::StringUtils
