#pragma once

namespace platform {

// A store-load fence split between a thread that passes it often and one that passes it rarely:
// a store before light() and a load after it on one thread, a store before heavy() and a load
// after it on another, and at least one of the two loads sees the other thread's store. light()
// is a compiler barrier when the kernel can fence every thread of the process on demand
// (membarrier(2)), which heavy() then asks for with a system call; otherwise both are full fences.
// Safe from any thread.
namespace AsymmetricFence {

// Registers the process for the kernel's fences, once; light() and heavy() do it on first use.
// A thread that must make no system call later calls this first.
void prepare();

// The frequent side: no system call, and no hardware fence once prepared.
void light();

// The rare side: one system call.
void heavy();

}  // namespace AsymmetricFence
}  // namespace platform
