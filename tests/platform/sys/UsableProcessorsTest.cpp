/*
 * Checks that usableProcessorCount equals the number of CPUs in the calling thread's affinity
 * mask, first for the test thread and then for new threads narrowed to one and two allowed CPUs.
 */
#include "platform/sys/UsableProcessors.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

namespace platform {
namespace {

// The count follows the calling thread's affinity, not the machine's cores.
TEST(UsableProcessorsTest, CountsTheCoresTheThreadMayUse) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  EXPECT_EQ(usableProcessorCount(), allowed.size());

  // Each narrowing happens in a new thread, so the test thread's own mask stays whole; a count
  // larger than the allowed set is skipped.
  for (std::size_t pinned : {std::size_t{1}, std::size_t{2}}) {
    if (pinned > allowed.size()) continue;
    SCOPED_TRACE(pinned);
    unsigned counted = 0;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < pinned; ++i) CPU_SET(allowed[i], &set);
      // A failed ASSERT here leaves only the lambda, so counted stays 0 and the check below fails.
      ASSERT_EQ(::sched_setaffinity(0, sizeof(set), &set), 0);
      counted = usableProcessorCount();
    }).join();
    EXPECT_EQ(counted, pinned);
  }
}

}  // namespace
}  // namespace platform
