#pragma once

#include <string>
#include <string_view>

// Word marks of token pieces: a piece that starts a word begins with "▁" (U+2581) or, once the
// marks have become spaces, with a space. Pure functions; safe from any thread.
namespace tesselaudio {

// True when `text` begins with "▁" or a space; false for the empty text.
bool isWordBoundary(std::string_view text);

// `text` without one leading "▁" or space; other texts unchanged.
std::string stripWordBoundaryPrefix(std::string_view text);

}  // namespace tesselaudio
