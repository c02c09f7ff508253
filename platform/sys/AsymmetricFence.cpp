#include "platform/sys/AsymmetricFence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace platform::AsymmetricFence {
namespace {

// Whether the kernel fences this process's threads on request; asked once.
bool kernelFences() {
  static const bool registered = [] {
    const long commands = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
  }();
  return registered;
}

}  // namespace

void prepare() { kernelFences(); }

void light() {
  if (kernelFences()) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

void heavy() {
  if (!kernelFences()) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return;
  }
  // Once registered the command cannot fail; should it, the light side's barrier is a compiler
  // barrier only and a lost wake-up could follow, so stop here rather than go on unfenced.
  if (::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) != 0) std::abort();
}

}  // namespace platform::AsymmetricFence
