/*
 * Replaces every global operator new and delete form so that each request first passes through
 * hooks installed at run time, then falls back to malloc, posix_memalign and free. The three
 * atomic function pointers are the only shared state: installAllocationHooks stores them and each
 * request loads them afresh, so hooks can change while other threads allocate. Each allocation
 * asks the refusal hook, then the allocate hook, then malloc.
 */
#include "tests/support/AllocationHooks.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<void* (*)(std::size_t, std::size_t)> gAllocate{nullptr};
std::atomic<bool (*)(void*)> gRelease{nullptr};
std::atomic<bool (*)(std::size_t)> gRefuses{nullptr};

void* allocateThroughHooks(std::size_t size, std::size_t alignment = 0) {
  // Refusal is asked before the allocate hook, so it wins even for a size the hook would serve; a
  // hook that returns null falls through to malloc.
  if (auto* refuses = gRefuses.load(); refuses != nullptr && refuses(size)) throw std::bad_alloc();
  if (auto* hook = gAllocate.load(); hook != nullptr) {
    if (void* block = hook(size, alignment)) return block;
  }
  // malloc(0) may return null, which would read as failure; one byte keeps zero-byte new non-null.
  if (size == 0) size = 1;
  void* p = nullptr;
  // malloc already meets alignments up to max_align_t; a larger one, such as 64 for an alignas(64)
  // type, goes to posix_memalign, whose blocks free releases too.
  if (alignment > alignof(std::max_align_t)) {
    if (posix_memalign(&p, alignment, size) != 0) p = nullptr;
  } else {
    p = std::malloc(size);
  }
  if (!p) throw std::bad_alloc();
  return p;
}

void releaseThroughHooks(void* p) noexcept {
  // The release hook sees only non-null blocks; when it answers false the block goes to free, so
  // it must claim only blocks it handed out.
  if (auto* hook = gRelease.load(); hook != nullptr && p != nullptr && hook(p)) return;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocateThroughHooks(size); }
void* operator new[](std::size_t size) { return allocateThroughHooks(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateThroughHooks(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateThroughHooks(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Both a refusal's bad_alloc and malloc's failure become null here.
  try {
    return allocateThroughHooks(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocateThroughHooks(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { releaseThroughHooks(p); }
void operator delete[](void* p) noexcept { releaseThroughHooks(p); }
// Size and alignment are ignored: every block, whichever way it was made, is released by free.
void operator delete(void* p, std::size_t) noexcept { releaseThroughHooks(p); }
void operator delete[](void* p, std::size_t) noexcept { releaseThroughHooks(p); }
void operator delete(void* p, std::align_val_t) noexcept { releaseThroughHooks(p); }
void operator delete[](void* p, std::align_val_t) noexcept { releaseThroughHooks(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { releaseThroughHooks(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { releaseThroughHooks(p); }

namespace testsupport {

void installAllocationHooks(const AllocationHooks& hooks) {
  // Three separate stores: a request racing with this call may see some old hooks and some new.
  gAllocate.store(hooks.allocate);
  gRelease.store(hooks.release);
  gRefuses.store(hooks.refuses);
}

}  // namespace testsupport
