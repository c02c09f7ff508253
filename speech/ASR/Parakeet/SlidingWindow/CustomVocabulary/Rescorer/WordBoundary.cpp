/*
 * Recognises and strips the single leading word mark, "▁" or a space, that opens the first piece
 * of a word.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/WordBoundary.h"

namespace tesselaudio {
namespace {

constexpr std::string_view kWordMark = "\u2581";

}  // namespace

bool isWordBoundary(std::string_view text) { return text.starts_with(kWordMark) || text.starts_with(' '); }

std::string stripWordBoundaryPrefix(std::string_view text) {
  // The mark takes three bytes in UTF-8, hence its size rather than 1.
  if (text.starts_with(kWordMark)) return std::string(text.substr(kWordMark.size()));
  if (text.starts_with(' ')) return std::string(text.substr(1));
  return std::string(text);
}

}  // namespace tesselaudio
