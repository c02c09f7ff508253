#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::ml {

// Memory of the executor's working values (tensor buffers, their counts, shapes, kernel scratch) is
// handed back to a per-thread pool when freed and handed out again for the next request of the same
// size class. A network run again on inputs of the same shapes asks for the same sizes in the same
// order, so from the second prediction on it takes everything from the pool and calls the heap for
// nothing. Blocks freed on another thread join that thread's pool.
//
// Returns at least `bytes` bytes aligned for any scalar type. Throws std::bad_alloc.
void* poolAllocate(std::size_t bytes);
// The same, filled with zeros. A block larger than the pool ever keeps comes as fresh pages that
// nothing touches until they are written: a large zero tensor costs no memory it does not use.
void* poolAllocateZeroed(std::size_t bytes);
// REQUIRES: `block` came from poolAllocate(bytes) or poolAllocateZeroed(bytes) (on any thread).
void poolFree(void* block, std::size_t bytes) noexcept;

// A standard allocator over the pool, for the executor's containers.
template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit for allocators
  T* allocate(std::size_t n) { return static_cast<T*>(poolAllocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { poolFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

// Kernel scratch on pool memory.
template <class T>
using PoolVector = std::vector<T, PoolAllocator<T>>;

}  // namespace platform::ml
