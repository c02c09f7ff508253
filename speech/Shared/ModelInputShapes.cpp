/*
 * Sizes open input axes for a needed element count. Any extent below 1 counts as open.
 */
#include "speech/Shared/ModelInputShapes.h"

#include <algorithm>
#include <cassert>

namespace tesselaudio {

bool hasOpenAxis(const std::vector<std::int64_t>& shape) {
  return std::any_of(shape.begin(), shape.end(), [](std::int64_t extent) { return extent < 1; });
}

std::vector<std::int64_t> shapeHolding(const std::vector<std::int64_t>& shape, std::int64_t count) {
  assert(count >= 1);
  // Searching from the end makes the last open axis the one that takes the count.
  const auto open = std::find_if(shape.rbegin(), shape.rend(), [](std::int64_t extent) { return extent < 1; });
  if (open == shape.rend()) return shape;
  // Fixed axes past `count` leave the open one 1; capping the product there keeps it from overflowing.
  std::int64_t fixed = 1;
  for (const std::int64_t extent : shape) {
    // Saturates at count, since a larger product leaves the open axis at 1 anyway. Example: {0,
    // 80, 0} with count 1000 gives fixed 80 and sized {1, 80, ceil(1000/80) = 13}.
    if (extent >= 1) fixed = extent > count / fixed ? count : fixed * extent;
  }
  std::vector<std::int64_t> sized = shape;
  for (auto& extent : sized) extent = std::max<std::int64_t>(extent, 1);
  // rend() − open − 1 turns the reverse iterator into a forward index: the last element gives 3 −
  // 0 − 1 = 2.
  sized[static_cast<std::size_t>(shape.rend() - open - 1)] = (count + fixed - 1) / fixed;
  return sized;
}

}  // namespace tesselaudio
