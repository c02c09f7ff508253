#pragma once

#include <functional>

namespace testsupport {

// Heap allocations made on this thread while `body` runs: OpenBLAS or gtest threads do not blur the
// figure. Counted through a replaced global operator new, so a binary that links
// AllocationCounter.cpp replaces it for the whole process and should be a binary of its own.
long allocationsOf(const std::function<void()>& body);

}  // namespace testsupport
