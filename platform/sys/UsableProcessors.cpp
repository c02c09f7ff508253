#include "platform/sys/UsableProcessors.h"

#include <algorithm>
#include <thread>

#include <sched.h>

namespace platform {

unsigned usableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  // More processors than a cpu_set_t holds: the machine's count is the closest we know.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform
