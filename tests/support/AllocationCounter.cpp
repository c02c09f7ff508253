#include "tests/support/AllocationCounter.h"

#include <atomic>
#include <cstddef>

#include "tests/support/AllocationHooks.h"

namespace {

// Only the thread that asked counts: OpenBLAS or gtest threads must not blur the figure.
thread_local bool tCounting = false;
std::atomic<long> gAllocations{0};

void* countAllocation(std::size_t, std::size_t) {
  if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

}  // namespace

namespace testsupport {

long allocationsOf(const std::function<void()>& body) {
  installAllocationHooks({countAllocation, nullptr});
  gAllocations = 0;
  tCounting = true;
  body();
  tCounting = false;
  return gAllocations.load();
}

}  // namespace testsupport
