#pragma once

#include <cstddef>

namespace testsupport {

// What the global operator new and delete of a test binary that links AllocationHooks.cpp ask before
// they pass a request to malloc or free. A replaced operator new serves the whole process, so such a
// binary should be one of its own. Both hooks may be called on any thread, at any time after they are
// installed, and must not throw.
struct AllocationHooks {
  // Called for each allocation of `size` bytes (`alignment` 0 unless the request names one): a block
  // it hands out itself, aligned so, or null to let malloc serve the request.
  void* (*allocate)(std::size_t size, std::size_t alignment) = nullptr;
  // Called for each block freed: true when it took `block` back itself.
  bool (*release)(void* block) = nullptr;
  // Called first for each allocation: true makes it fail as an exhausted machine's does
  // (std::bad_alloc, null from the nothrow forms).
  bool (*refuses)(std::size_t size) = nullptr;
};

// Installs `hooks` in place of those installed before; a default AllocationHooks removes them.
void installAllocationHooks(const AllocationHooks& hooks);

}  // namespace testsupport
