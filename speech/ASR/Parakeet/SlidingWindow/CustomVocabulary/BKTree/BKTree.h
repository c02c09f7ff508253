#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

namespace tesselaudio {

class BKTree;

namespace detail {

// One node of a tree as its tests see it: its text, the index of its parent in build order (-1
// for the root) and its distance from the parent's text.
struct BKTreeNodeView {
  std::string normalizedText;
  std::int64_t parent = -1;
  std::int64_t distance = 0;

  bool operator==(const BKTreeNodeView&) const = default;
};

// The nodes of `tree` in build order (the order of the terms it was built from).
std::vector<BKTreeNodeView> nodesOf(const BKTree& tree);

// The texts whose distance to the query search(query, maxDistance) computes, in that order.
std::vector<std::string> textsVisitedBySearch(const BKTree& tree, std::string_view query, std::int64_t maxDistance);

}  // namespace detail

// A metric tree over the lower-cased texts of vocabulary terms, searched by edit distance
// (StringUtils::levenshteinDistance over user-perceived characters). Every node below the child
// stored under distance k of a node lies at distance exactly k from that node's text, so a search
// visits only the children whose key lies within maxDistance of the query's distance. The shape
// follows the order of the terms alone; terms with equal texts stay separate nodes, each later one
// under distance 0 of the earlier. Immutable once built; a value, safe to use from several threads.
//
//   BKTree tree(vocabulary.terms);
//   for (const auto& hit : tree.search("cubernetes", 2)) use(hit.term, hit.distance);
class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;
    // Edit distance between the lower-cased query and normalizedText.
    std::int64_t distance = 0;

    bool operator==(const SearchResult&) const = default;
  };

  // An empty tree.
  BKTree() = default;
  // The tree of `terms`, keyed by their textLowercased, built in the given order.
  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  // Every term whose text lies within `maxDistance` of `query` lower-cased (full case mapping),
  // duplicates included, in the order the search finds them (callers must not rely on it).
  // Nothing for an empty tree or a negative maxDistance. Computes distances only for the nodes it
  // visits, with an explicit stack.
  std::vector<SearchResult> search(std::string_view query, std::int64_t maxDistance) const;

  bool isEmpty() const { return nodes_.empty(); }
  // The number of terms the tree was built from, duplicates included.
  std::int64_t count() const { return termCount_; }

  bool operator==(const BKTree&) const = default;

 private:
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    // normalizedText split as the distance compares it, once for every search.
    std::vector<std::string> characters;
    // (distance, index into nodes_), ordered by distance.
    std::vector<std::pair<std::int64_t, std::size_t>> children;

    bool operator==(const Node&) const = default;
  };

  template <class Visit>
  void walk(std::string_view lowercasedQuery, std::int64_t maxDistance, Visit&& visit) const;

  friend std::vector<detail::BKTreeNodeView> detail::nodesOf(const BKTree& tree);
  friend std::vector<std::string> detail::textsVisitedBySearch(const BKTree& tree, std::string_view query,
                                                               std::int64_t maxDistance);

  // The root is nodes_[0]; nodes are stored in build order.
  std::vector<Node> nodes_;
  std::int64_t termCount_ = 0;
};

}  // namespace tesselaudio
