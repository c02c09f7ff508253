#pragma once

#include <cstdint>
#include <vector>

// Sizes for the inputs of a network whose description leaves axes open. An input axis a network
// leaves open reads 0 in its description (MLMultiArrayConstraint::shape); an engine that knows how
// many values it feeds an input gives them to that axis. Plain functions.
namespace tesselaudio {

// True when `shape` has an open axis (one that reads 0).
bool hasOpenAxis(const std::vector<std::int64_t>& shape);

// `shape` with its open axes sized to hold at least `count` elements, as few as the fixed axes
// allow: the last open axis takes `count` over the product of the fixed axes, rounded up, the other
// open axes 1. `shape` itself when no axis is open.
// REQUIRES: count >= 1.
std::vector<std::int64_t> shapeHolding(const std::vector<std::int64_t>& shape, std::int64_t count);

}  // namespace tesselaudio
