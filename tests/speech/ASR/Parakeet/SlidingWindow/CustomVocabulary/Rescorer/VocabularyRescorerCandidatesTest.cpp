#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerWorld.h"

namespace tesselaudio {
namespace {

using Words = std::vector<std::string>;
// (term text, similarity, span), the way the matches read best.
using Found = std::tuple<std::string, float, std::int64_t>;

// 1 - distance / longer length, computed as the rescorer computes it.
float similarity(int distance, int longer) { return 1.0f - static_cast<float>(distance) / static_cast<float>(longer); }

std::vector<Found> found(const std::vector<VocabularyRescorer::CandidateMatch>& matches) {
  std::vector<Found> result;
  for (const auto& match : matches) result.emplace_back(match.term.text, match.similarity, match.spanLength);
  return result;
}

class VocabularyRescorerCandidatesTest : public ::testing::Test {
 protected:
  std::vector<Found> linear(const std::vector<CustomVocabularyTerm>& terms, const std::string& word,
                            const Words& following, float minSimilarity,
                            std::optional<float> searchFloor = std::nullopt) {
    return found(world_.rescorer(terms).findCandidateTermsForWord(word, following, minSimilarity, searchFloor));
  }

  std::vector<Found> tree(const std::vector<CustomVocabularyTerm>& terms, const std::string& word,
                          const Words& following, float minSimilarity,
                          std::optional<float> searchFloor = std::nullopt) {
    return found(world_.rescorer(terms, true).findCandidateTermsForWord(word, following, minSimilarity, searchFloor));
  }

  static std::vector<CustomVocabularyTerm> terms(const Words& texts) {
    return testsupport::RescorerWorld::termsOf(texts);
  }

  testsupport::RescorerWorld world_;
};

TEST_F(VocabularyRescorerCandidatesTest, RunTogetherWordsMatchAOneWordTerm) {
  // "cuber" alone: distance 6 over 10 characters.
  EXPECT_EQ(linear(terms({"Kubernetes"}), "cuber", {"netes"}, 0.55f),
            (std::vector<Found>{{"Kubernetes", similarity(1, 10), 2}}));
  EXPECT_EQ(linear(terms({"Kubernetes"}), "cuber", {"netes"}, 0.3f),
            (std::vector<Found>{{"Kubernetes", similarity(1, 10), 2}, {"Kubernetes", similarity(6, 10), 1}}));
  // A join of unequal length pays sqrt(shorter / longer).
  EXPECT_EQ(linear(terms({"abcd"}), "ab", {"cdef"}, 0.0f),
            (std::vector<Found>{{"abcd", similarity(2, 6) * std::sqrt(4.0f / 6.0f), 2}, {"abcd", 0.5f, 1}}));
}

TEST_F(VocabularyRescorerCandidatesTest, ThreeWordJoinsNeedSixCharacters) {
  // "abc" would match exactly, but joins of three are tried only from six characters on.
  const auto short_ = linear(terms({"abc"}), "a", {"b", "c"}, 0.0f);
  ASSERT_EQ(short_.size(), 2u);
  EXPECT_EQ(std::get<2>(short_[0]), 2);
  EXPECT_EQ(std::get<2>(short_[1]), 1);
  EXPECT_EQ(linear(terms({"abcdef"}), "ab", {"cd", "ef"}, 0.9f), (std::vector<Found>{{"abcdef", 1.0f, 3}}));
  // An empty following word stops the joins.
  EXPECT_EQ(linear(terms({"abcdef"}), "abcd", {"", "ef"}, 0.9f), (std::vector<Found>{}));
}

TEST_F(VocabularyRescorerCandidatesTest, TermsOfSeveralWordsNeedFollowingWords) {
  EXPECT_TRUE(linear(terms({"New York"}), "newyork", {}, 0.0f).empty());
  EXPECT_EQ(linear(terms({"New York"}), "new", {"york"}, 0.9f), (std::vector<Found>{{"New York", 1.0f, 2}}));
  // At most three following words are used.
  EXPECT_EQ(linear(terms({"one two three four"}), "one", {"two", "three", "four", "five"}, 0.9f),
            (std::vector<Found>{{"one two three four", 1.0f, 4}}));
  EXPECT_TRUE(linear(terms({"one two three four five"}), "one", {"two", "three", "four", "five"}, 0.9f).empty());
}

TEST_F(VocabularyRescorerCandidatesTest, ATermsOwnMinimumOverridesTheCalls) {
  // 13 deletions from 20 characters: 0.35.
  const CustomVocabularyTerm lenient("abcdefghijklmnopqrst", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.3f);
  EXPECT_EQ(linear({lenient}, "abcdefg", {}, 0.6f), (std::vector<Found>{{"abcdefghijklmnopqrst", similarity(13, 20), 1}}));
  const CustomVocabularyTerm strict("ward", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.9f);
  EXPECT_TRUE(linear({strict}, "word", {}, 0.5f).empty());
}

TEST_F(VocabularyRescorerCandidatesTest, EqualMatchesKeepVocabularyOrderLongerSpanFirst) {
  EXPECT_EQ(linear(terms({"bat", "cat", "hat"}), "rat", {}, 0.5f),
            (std::vector<Found>{{"bat", similarity(1, 3), 1}, {"cat", similarity(1, 3), 1}, {"hat", similarity(1, 3), 1}}));
  EXPECT_EQ(linear(terms({"hat", "cat", "bat"}), "rat", {}, 0.5f),
            (std::vector<Found>{{"hat", similarity(1, 3), 1}, {"cat", similarity(1, 3), 1}, {"bat", similarity(1, 3), 1}}));
  // "ab" equals the first term, "ab" + "cd" the second: the span of two comes first.
  EXPECT_EQ(linear(terms({"ab", "abcd"}), "ab", {"cd"}, 0.9f),
            (std::vector<Found>{{"abcd", 1.0f, 2}, {"ab", 1.0f, 1}}));
}

TEST_F(VocabularyRescorerCandidatesTest, OnlyTheTermsOwnTextIsCompared) {
  const CustomVocabularyTerm withAlias("Kubernetes", std::nullopt, std::vector<std::string>{"k8s"});
  EXPECT_TRUE(linear({withAlias}, "k8s", {}, 0.6f).empty());
  // A term that normalises to nothing is skipped even where any similarity would do.
  EXPECT_EQ(linear(terms({"!!!", "Tessel"}), "tesla", {}, 0.0f), (std::vector<Found>{{"Tessel", 0.5f, 1}}));
  EXPECT_TRUE(linear(terms({"Tessel"}), "", {"tessel"}, 0.0f).empty());
  EXPECT_TRUE(tree(terms({"Tessel"}), "", {"tessel"}, 0.0f).empty());
}

TEST_F(VocabularyRescorerCandidatesTest, TreeModeFindsTheOneWordMatchesOfTheScan) {
  const auto vocabulary = terms({"tessel", "vessel", "kessel", "tinsel", "tassel", "morsel", "weasel", "hassle"});
  const auto linearRescorer = world_.rescorer(vocabulary);
  const auto treeRescorer = world_.rescorer(vocabulary, true);
  // Heard words no shorter than the terms: the tree's distance bound, 35 % of the word's length,
  // is then the scan's.
  for (const char* word : {"tessel", "vassel", "tinsal", "morsal", "hazels", "tessell", "xxxxxx"}) {
    SCOPED_TRACE(word);
    auto scanned = found(linearRescorer.findCandidateTermsForWord(word, {}, 0.65f, std::nullopt));
    auto searched = found(treeRescorer.findCandidateTermsForWord(word, {}, 0.65f, std::nullopt));
    std::sort(scanned.begin(), scanned.end());
    std::sort(searched.begin(), searched.end());
    EXPECT_EQ(searched, scanned);
  }
}

TEST_F(VocabularyRescorerCandidatesTest, TreeModeBoundsTheSearchByTheFloor) {
  const CustomVocabularyTerm cats("cats", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.5f);
  // Without a floor 10 % of three characters allows no edit; the floor of 0.5 allows one.
  EXPECT_TRUE(tree({cats}, "cat", {}, 0.9f).empty());
  EXPECT_EQ(tree({cats}, "cat", {}, 0.9f, 0.5f), (std::vector<Found>{{"cats", 0.75f, 1}}));
  // The scan has no bound.
  EXPECT_EQ(linear({cats}, "cat", {}, 0.9f), (std::vector<Found>{{"cats", 0.75f, 1}}));
}

TEST_F(VocabularyRescorerCandidatesTest, TreeModeMatchesSpacedPhrasesAgainstEveryTerm) {
  const auto matches = tree(terms({"New York"}), "new", {"york"}, 0.6f);
  // "newyork" against "new york" is found as a run-together join too.
  EXPECT_EQ(matches, (std::vector<Found>{{"New York", 1.0f, 2}, {"New York", similarity(1, 8) * std::sqrt(7.0f / 8.0f), 2}}));
  // "cuber netes" is two edits from "kubernetes": the one-word term matches the spaced phrase too.
  EXPECT_EQ(tree(terms({"Kubernetes"}), "cuber", {"netes"}, 0.55f),
            (std::vector<Found>{{"Kubernetes", similarity(1, 10), 2}, {"Kubernetes", similarity(2, 11), 2}}));
}

TEST_F(VocabularyRescorerCandidatesTest, TreeModeWithoutAFiniteFloorFindsNothing) {
  const CustomVocabularyTerm lenient("tessel", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.0f);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(tree({lenient}, "tessel", {}, 0.6f).empty());
  EXPECT_TRUE(tree({lenient}, "tessel", {}, kNaN).empty());
  EXPECT_TRUE(tree({lenient}, "tessel", {}, 0.6f, kNaN).empty());
  EXPECT_TRUE(tree({lenient}, "tessel", {}, 0.6f, -kInfinity).empty());
  EXPECT_TRUE(tree({lenient}, "tessel", {}, kInfinity).empty());
  // A huge but finite floor caps the bound instead of overflowing it.
  EXPECT_EQ(tree({lenient}, "tessel", {}, 0.6f, -1e30f), (std::vector<Found>{{"tessel", 1.0f, 1}}));
}

}  // namespace
}  // namespace tesselaudio
