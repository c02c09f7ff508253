#include "tests/support/ProcessorTimeStop.h"

#include <pthread.h>
#include <time.h>

namespace testsupport {
namespace {

std::chrono::nanoseconds elapsed(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

ProcessorTimeStop::ProcessorTimeStop(std::chrono::milliseconds cpu) {
  clockid_t clock{};
  pthread_getcpuclockid(pthread_self(), &clock);
  const auto start = elapsed(clock);
  watcher_ = std::jthread([this, clock, start, cpu](std::stop_token finished) {
    while (!finished.stop_requested()) {
      if (elapsed(clock) - start >= cpu) {
        source_.request_stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

}  // namespace testsupport
