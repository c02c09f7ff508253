/*
 * Tests BKTree over CustomVocabularyTerm lists. Terms are inserted in input order under their
 * lowercased text, and each node is stored with its parent and its edit distance to that parent.
 * Searches lowercase the query and return every term within maxDistance, duplicates included. The
 * detail helpers expose the node layout and the texts a search visits, and a random test compares
 * each search with a scan of every term.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/CaseMapping.h"
#include "speech/Shared/StringUtils.h"

namespace tesselaudio {
namespace {

using detail::BKTreeNodeView;
// (text, distance, weight): the weight tells equal texts apart.
using Hit = std::tuple<std::string, std::int64_t, float>;

// The weight is the input index, so equal texts remain distinguishable in the results.
std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
  std::vector<CustomVocabularyTerm> terms;
  for (std::size_t i = 0; i < texts.size(); ++i) terms.emplace_back(texts[i], static_cast<float>(i));
  return terms;
}

std::vector<Hit> hits(const std::vector<BKTree::SearchResult>& results) {
  std::vector<Hit> sorted;
  // Hits are sorted so that results compare regardless of the order the tree returns them.
  for (const auto& result : results) sorted.emplace_back(result.normalizedText, result.distance, *result.term.weight);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

TEST(BKTreeTest, ShapeFollowsTheInputOrder) {
  const std::vector<std::string> texts = {"book", "books", "cake", "boo", "cape", "Book"};
  // Each view is (text, parent index, distance to parent). For example, "boo" is 1 from the root,
  // meets "books" under key 1, and lands under it at distance 2. "Book" lowercases to "book" and
  // sits under the root at key 0.
  EXPECT_EQ(detail::nodesOf(BKTree(termsOf(texts))), (std::vector<BKTreeNodeView>{
                                                          {"book", -1, 0},
                                                          {"books", 0, 1},
                                                          {"cake", 0, 4},
                                                          {"boo", 1, 2},
                                                          {"cape", 2, 1},
                                                          {"book", 0, 0},
                                                      }));
  const std::vector<std::string> reversed(texts.rbegin(), texts.rend());
  // In reverse order, "cake" is 4 from the root, goes on to "cape" and lands at distance 1.
  // "books" is 1 from the root, goes on to "boo" and lands at distance 2.
  EXPECT_EQ(detail::nodesOf(BKTree(termsOf(reversed))), (std::vector<BKTreeNodeView>{
                                                             {"book", -1, 0},
                                                             {"cape", 0, 4},
                                                             {"boo", 0, 1},
                                                             {"cake", 1, 1},
                                                             {"books", 2, 2},
                                                             {"book", 0, 0},
                                                         }));
}

TEST(BKTreeTest, SearchFindsEveryTextWithinTheDistanceDuplicatesIncluded) {
  const BKTree tree(termsOf({"book", "books", "cake", "boo", "cape", "Book"}));
  EXPECT_EQ(tree.count(), 6);
  EXPECT_FALSE(tree.isEmpty());
  // The upper-case query matches both "book" terms at distance 0, told apart by weights 0 and 5.
  EXPECT_EQ(hits(tree.search("BOOK", 0)), (std::vector<Hit>{{"book", 0, 0.0f}, {"book", 0, 5.0f}}));
  EXPECT_EQ(hits(tree.search("boot", 1)), (std::vector<Hit>{{"boo", 1, 3.0f}, {"book", 1, 0.0f}, {"book", 1, 5.0f}}));
  EXPECT_EQ(hits(tree.search("cakes", 2)), (std::vector<Hit>{{"cake", 1, 2.0f}, {"cape", 2, 4.0f}}));
  EXPECT_TRUE(tree.search("zzzzzz", 3).empty());
  // A negative maxDistance gives no results, not even exact matches.
  EXPECT_TRUE(tree.search("book", -1).empty());
}

TEST(BKTreeTest, EmptyTreeFindsNothing) {
  for (const BKTree& tree : {BKTree(), BKTree(std::vector<CustomVocabularyTerm>{})}) {
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 0);
    EXPECT_TRUE(tree.search("", 5).empty());
    EXPECT_TRUE(tree.search("book", 5).empty());
  }
}

TEST(BKTreeTest, SearchVisitsOnlyChildrenWithinTheWindow) {
  const BKTree tree(termsOf({"aaaa", "aaab", "aabb", "abbb", "bbbb"}));
  const auto visited = [&](const std::string& query, std::int64_t maxDistance) {
    const auto texts = detail::textsVisitedBySearch(tree, query, maxDistance);
    return std::multiset<std::string>(texts.begin(), texts.end());
  };
  // "bbbb" is 4 from the root: keys 3 to 5 only.
  EXPECT_EQ(visited("bbbb", 1), (std::multiset<std::string>{"aaaa", "abbb", "bbbb"}));
  // Keys never go below 0: 0 to 2.
  EXPECT_EQ(visited("aaaa", 2), (std::multiset<std::string>{"aaaa", "aaab", "aabb"}));
  // All four words are direct children of "aaaa" with keys 1 to 4. "aabb" is 2 from the root, so
  // with maxDistance 0 only key 2 is opened.
  EXPECT_EQ(visited("aabb", 0), (std::multiset<std::string>{"aaaa", "aabb"}));
}

TEST(BKTreeTest, LongChainsOfEqualTextsAreSearchedWithoutRecursion) {
  // Every copy is 0 from each node it meets, so each insert goes down the key-0 chain and the tree
  // becomes a 400-deep path.
  const std::vector<std::string> texts(400, "tessel");
  const BKTree tree(termsOf(texts));
  EXPECT_EQ(tree.count(), 400);
  EXPECT_EQ(tree.search("Tessel", 0).size(), 400u);
}

TEST(BKTreeTest, SearchAgreesWithAScanOfEveryTerm) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> length(0, 6);
  std::uniform_int_distribution<int> letter(0, 3);
  const auto word = [&] {
    std::string text;
    // The capital 'D' checks that tree texts and queries are matched in lowercase.
    for (int n = length(random); n > 0; --n) text += "abcD"[letter(random)];
    return text;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(word());
  const auto terms = termsOf(texts);
  const BKTree tree(terms);
  for (int q = 0; q < 40; ++q) {
    const std::string query = word();
    for (std::int64_t maxDistance = 0; maxDistance <= 3; ++maxDistance) {
      std::vector<Hit> scanned;
      for (const auto& term : terms) {
        // The reference scan lowercases the query as search does and measures it against each
        // term's lowercased text.
        const auto d = static_cast<std::int64_t>(StringUtils::levenshteinDistance(platform::text::lowercased(query), term.textLowercased));
        if (d <= maxDistance) scanned.emplace_back(term.textLowercased, d, *term.weight);
      }
      std::sort(scanned.begin(), scanned.end());
      ASSERT_EQ(hits(tree.search(query, maxDistance)), scanned) << query << " within " << maxDistance;
    }
  }
}

}  // namespace
}  // namespace tesselaudio
