/*
 * Builds and searches the edit-distance tree declared with BKTree. The constructor inserts each
 * term by descending from nodes_[0], following the child keyed by its distance to each node until
 * no child has that key. walk traverses the tree with an explicit stack and prunes children by the
 * triangle inequality. search and the two detail helpers both drive walk with their own visitors.
 * Each node's characters are split once at build time, so a search only splits the query.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.h"

#include <algorithm>

#include "platform/text/CaseMapping.h"
#include "speech/Shared/StringUtils.h"

namespace tesselaudio {
namespace {

// Both sides are already split into characters, so the distance counts those units rather than
// bytes.
std::int64_t distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return static_cast<std::int64_t>(StringUtils::levenshteinDistance(a, b));
}

}  // namespace

// Inserting the terms one by one gives the same shape as bucketing the later terms by their
// distance to the first and building each bucket alike, without recursion.
BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<std::int64_t>(terms.size())) {
  nodes_.reserve(terms.size());
  for (const CustomVocabularyTerm& term : terms) {
    const std::size_t added = nodes_.size();
    // push_back may reallocate nodes_, so the loop below reaches nodes by index and takes its
    // children reference only after the push.
    nodes_.push_back(Node{term, term.textLowercased, StringUtils::characters(term.textLowercased), {}});
    // The first term becomes the root and has nothing to be compared with.
    if (added == 0) continue;
    std::size_t at = 0;
    while (true) {
      const std::int64_t d = distance(nodes_[added].characters, nodes_[at].characters);
      auto& children = nodes_[at].children;
      // Inserting at the lower_bound position keeps children sorted by distance, which lets walk
      // find its first candidate by binary search.
      const auto slot = std::lower_bound(children.begin(), children.end(), d,
                                         [](const auto& child, std::int64_t key) { return child.first < key; });
      // An existing child at the same distance, including 0 for an equal text, sends the new node
      // one level deeper.
      if (slot != children.end() && slot->first == d) {
        at = slot->second;
        continue;
      }
      children.insert(slot, {d, added});
      break;
    }
  }
}

template <class Visit>
void BKTree::walk(std::string_view lowercasedQuery, std::int64_t maxDistance, Visit&& visit) const {
  // A negative bound can match nothing, and an empty tree has no root at index 0.
  if (nodes_.empty() || maxDistance < 0) return;
  const std::vector<std::string> query = StringUtils::characters(lowercasedQuery);
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    stack.pop_back();
    const std::int64_t d = distance(query, node.characters);
    visit(node, d);
    // A match lies within maxDistance of the query, so its distance to this node differs from d by
    // at most maxDistance. Only children keyed from d - maxDistance to d + maxDistance can lead to
    // a match; d = 5 with maxDistance = 2 visits keys 3 to 7.
    const std::int64_t low = std::max<std::int64_t>(d - maxDistance, 0);
    const std::int64_t high = d + maxDistance;
    auto child = std::lower_bound(node.children.begin(), node.children.end(), low,
                                  [](const auto& entry, std::int64_t key) { return entry.first < key; });
    // Children are pushed in ascending key order and popped from the back, so the largest key is
    // visited first.
    for (; child != node.children.end() && child->first <= high; ++child) stack.push_back(child->second);
  }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, std::int64_t maxDistance) const {
  std::vector<SearchResult> results;
  walk(platform::text::lowercased(query), maxDistance, [&](const Node& node, std::int64_t d) {
    // walk also reports visited nodes that lie beyond the bound; only those within it are kept.
    if (d <= maxDistance) results.push_back(SearchResult{node.term, node.normalizedText, d});
  });
  return results;
}

namespace detail {

std::vector<BKTreeNodeView> nodesOf(const BKTree& tree) {
  std::vector<BKTreeNodeView> views(tree.nodes_.size());
  for (std::size_t i = 0; i < tree.nodes_.size(); ++i) {
    views[i].normalizedText = tree.nodes_[i].normalizedText;
    for (const auto& [d, child] : tree.nodes_[i].children) {
      // Every node except the root is inserted as a child exactly once. Each non-root view gets
      // its parent and key here, and the root keeps -1 and 0.
      views[child].parent = static_cast<std::int64_t>(i);
      views[child].distance = d;
    }
  }
  return views;
}

std::vector<std::string> textsVisitedBySearch(const BKTree& tree, std::string_view query, std::int64_t maxDistance) {
  std::vector<std::string> visited;
  // Records every node whose distance was computed, including those beyond maxDistance.
  tree.walk(platform::text::lowercased(query), maxDistance,
            [&](const BKTree::Node& node, std::int64_t) { visited.push_back(node.normalizedText); });
  return visited;
}

}  // namespace detail
}  // namespace tesselaudio
