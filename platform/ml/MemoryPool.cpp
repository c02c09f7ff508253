#include "platform/ml/MemoryPool.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include <sanitizer/asan_interface.h>

namespace platform::ml {
namespace {

// Blocks up to 64 KiB come in power-of-two classes from 16 bytes; larger ones are kept by exact
// size (a network's activations come back in the same sizes). A thread keeps at most 256 MiB.
constexpr std::size_t kSmallest = 16;
constexpr std::size_t kSmallLimit = std::size_t{64} << 10;
constexpr std::size_t kClasses = 13;  // 16 B .. 64 KiB
constexpr std::size_t kHeldLimit = std::size_t{256} << 20;

std::size_t classOf(std::size_t bytes) { return static_cast<std::size_t>(std::countr_zero(std::bit_ceil(std::max(bytes, kSmallest)))) - 4; }

std::size_t blockSize(std::size_t bytes) { return bytes <= kSmallLimit ? kSmallest << classOf(bytes) : bytes; }

// Under AddressSanitizer a block is readable only as far as it was asked for: the rest of its size
// class and every block resting in the pool are poisoned, so a kernel that reads past a tensor is
// reported instead of reading a neighbour's or a stale value. Without the sanitizer these do nothing.
void handOut(void* block, std::size_t bytes) {
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + bytes, blockSize(bytes) - bytes);
}

// Blocks larger than a pool keeps come from the C heap, where calloc can hand out fresh zero pages.
bool beyondPool(std::size_t size) { return size > kHeldLimit; }

void deleteBlock(void* block, std::size_t size) {
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  if (beyondPool(size)) std::free(block);
  else ::operator delete(block);
}

struct Pool {
  std::array<std::vector<void*>, kClasses> small;
  std::unordered_map<std::size_t, std::vector<void*>> large;
  std::size_t held = 0;

  std::vector<void*>& listFor(std::size_t bytes) { return bytes <= kSmallLimit ? small[classOf(bytes)] : large[bytes]; }

  ~Pool() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (void* block : small[c]) deleteBlock(block, kSmallest << c);
    }
    for (auto& entry : large) {
      for (void* block : entry.second) deleteBlock(block, entry.first);
    }
  }
};

// Trivially destructible, so frees that run late in a thread's exit still see valid values.
thread_local Pool* tPool = nullptr;
thread_local bool tPoolClosed = false;

struct PoolOwner {
  ~PoolOwner() {
    delete tPool;
    tPool = nullptr;
    tPoolClosed = true;
  }
};
thread_local PoolOwner tPoolOwner;

Pool* threadPool() {
  if (tPool == nullptr && !tPoolClosed) {
    (void)&tPoolOwner;  // makes sure the owner exists and frees the pool when the thread ends
    tPool = new Pool();
  }
  return tPool;
}

}  // namespace

void* poolAllocate(std::size_t bytes) {
  bytes = std::max<std::size_t>(bytes, 1);
  if (beyondPool(bytes)) {
    void* block = std::malloc(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  if (Pool* pool = threadPool()) {
    auto& list = pool->listFor(bytes);
    if (!list.empty()) {
      void* block = list.back();
      list.pop_back();
      pool->held -= blockSize(bytes);
      handOut(block, bytes);
      return block;
    }
  }
  void* block = ::operator new(blockSize(bytes));
  handOut(block, bytes);
  return block;
}

void* poolAllocateZeroed(std::size_t bytes) {
  bytes = std::max<std::size_t>(bytes, 1);
  if (beyondPool(bytes)) {
    void* block = std::calloc(bytes, 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  void* block = poolAllocate(bytes);
  std::memset(block, 0, bytes);
  return block;
}

void poolFree(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  bytes = std::max<std::size_t>(bytes, 1);
  const std::size_t size = blockSize(bytes);
  try {
    Pool* pool = threadPool();
    if (pool != nullptr && pool->held + size <= kHeldLimit) {
      pool->listFor(bytes).push_back(block);
      pool->held += size;
      ASAN_POISON_MEMORY_REGION(block, size);
      return;
    }
  } catch (const std::bad_alloc&) {
    // No room to remember the block: it goes back to the heap.
  }
  deleteBlock(block, size);
}

}  // namespace platform::ml
