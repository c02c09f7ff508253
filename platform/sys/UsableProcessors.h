#pragma once

namespace platform {

// The processors the calling thread may run on (its affinity mask), at least 1. A process pinned
// to a few cores (taskset, a container's cpuset) should not start a thread for every core the
// machine has: std::thread::hardware_concurrency counts them all.
unsigned usableProcessorCount();

}  // namespace platform
