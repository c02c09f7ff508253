/*
 * Runs one table of token-stream joins through both the free mergeTokenStreams and
 * CanaryManager::mergeTokenStreams, which must agree on every case. A join looks for a common run
 * of at least the minimum length between the prefix's tail and the suffix's head. When found, it
 * keeps the prefix through the run and the suffix after it; otherwise it concatenates the two.
 * windowTokens bounds how deep into the two streams the run may lie.
 */
#include "speech/ASR/Shared/TokenStreamMerge.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Canary/CanaryManager.h"

namespace tesselaudio {
namespace {

using Tokens = std::vector<std::int32_t>;

// Letters for readability: a … f.
constexpr std::int32_t a = 101, b = 102, c = 103, d = 104, e = 105, f = 106;

struct Case {
  const char* name;
  Tokens prefix;
  Tokens suffix;
  int windowTokens;
  Tokens joined;
};

// In PrefixTailAfterTheRunIsReplaced the run 2 3 4 5 ends the kept prefix, so the trailing 9 is
// dropped and 7 follows. In EarliestHeadEnd the run 1 2 3 4 could end 4 or 8 ids into the suffix;
// the earlier end wins. In RunBeforeTheTail, a window of 5 searches only the prefix's last five
// ids, all 9.
const Case kCases[] = {
    {"RunOfFourAtTheSeam", {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, 48, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"PrefixTailAfterTheRunIsReplaced", {1, 2, 3, 4, 5, 9}, {2, 3, 4, 5, 7}, 48, {1, 2, 3, 4, 5, 7}},
    {"PrefixTailAfterTheRunIsReplacedAtThirtyTwo", {a, b, c, d, e, 9}, {b, c, d, e, 7}, 32, {a, b, c, d, e, 7}},
    {"RunOfThreeIsConcatenated", {a, b, c, d, e}, {c, d, e, f}, 32, {a, b, c, d, e, c, d, e, f}},
    {"RunOfFourAtTheHeadsStart", {a, b, c, d, e}, {b, c, d, e, f}, 32, {a, b, c, d, e, f}},
    {"LaterOfTwoEqualRunsWins", {7, 8, 9, 10, 1, 7, 8, 9, 10, 2}, {7, 8, 9, 10, 5}, 48,
     {7, 8, 9, 10, 1, 7, 8, 9, 10, 5}},
    {"EarliestHeadEndOfOneTailEndWins", {1, 2, 3, 4}, {1, 2, 3, 4, 1, 2, 3, 4, 9}, 48, {1, 2, 3, 4, 1, 2, 3, 4, 9}},
    // The run ends 4 ids before the tail's end and 8 ids into the head: 12 is beyond a window of 8.
    {"FarRunIsConcatenated", {1, 2, 3, 4, 10, 11, 12, 13}, {20, 21, 22, 23, 1, 2, 3, 4, 5}, 8,
     {1, 2, 3, 4, 10, 11, 12, 13, 20, 21, 22, 23, 1, 2, 3, 4, 5}},
    {"RunBeforeTheTailIsNotSearched", {1, 2, 3, 4, 5, 9, 9, 9, 9, 9}, {1, 2, 3, 4, 5}, 5,
     {1, 2, 3, 4, 5, 9, 9, 9, 9, 9, 1, 2, 3, 4, 5}},
    {"EmptyWindowJoinsAsNothing", {1, 2, 3}, {}, 48, {1, 2, 3}},
    {"EmptyListTakesTheWindowWhole", {}, {4, 5, 6}, 48, {4, 5, 6}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TokenStreamMergeTest : public testing::TestWithParam<Case> {};

TEST_P(TokenStreamMergeTest, JoinsAtTheLongestCommonRun) {
  const Case& c = GetParam();
  // The last argument, 4, is the shortest run accepted, which is why RunOfThree concatenates.
  EXPECT_EQ(mergeTokenStreams(c.prefix, c.suffix, c.windowTokens, 4), c.joined);
  EXPECT_EQ(CanaryManager::mergeTokenStreams(c.prefix, c.suffix, c.windowTokens, 4), c.joined);
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenStreamMergeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// With a minimum of 0, disjoint streams still concatenate, while a single shared id is enough to
// join them.
TEST(TokenStreamMergeLimitsTest, ZeroMinimumStillNeedsACommonId) {
  EXPECT_EQ(mergeTokenStreams(Tokens{1, 2}, Tokens{3, 4}, 32, 0), (Tokens{1, 2, 3, 4}));
  EXPECT_EQ(mergeTokenStreams(Tokens{1, 2}, Tokens{2, 4}, 32, 0), (Tokens{1, 2, 4}));
}

}  // namespace
}  // namespace tesselaudio
