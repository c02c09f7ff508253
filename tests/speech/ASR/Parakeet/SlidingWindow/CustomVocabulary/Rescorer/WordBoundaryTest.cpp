#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/WordBoundary.h"

#include <gtest/gtest.h>

namespace tesselaudio {
namespace {

TEST(WordBoundaryTest, MarkOrSpaceStartsAWord) {
  const struct {
    const char* text;
    bool boundary;
    const char* stripped;
  } cases[] = {
      {"\u2581hello", true, "hello"}, {" hello", true, "hello"},      {"hello", false, "hello"},
      {"", false, ""},                {"\u2581", true, ""},           {"\u2581\u2581a", true, "\u2581a"},
      {"  a", true, " a"},            {"\ta", false, "\ta"},          {"a\u2581", false, "a\u2581"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isWordBoundary(c.text), c.boundary);
    EXPECT_EQ(stripWordBoundaryPrefix(c.text), c.stripped);
  }
}

}  // namespace
}  // namespace tesselaudio
