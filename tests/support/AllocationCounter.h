#pragma once

#include <functional>

namespace testsupport {

// Heap allocations made on this thread while `body` runs: OpenBLAS or gtest threads do not blur the
// figure. Counted through the replaced global operator new of AllocationHooks.cpp, which a binary
// that links AllocationCounter.cpp links too: a binary of its own.
long allocationsOf(const std::function<void()>& body);

}  // namespace testsupport
