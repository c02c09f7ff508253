/*
 * Turns a budget of the constructing thread's processor time into a stop request. A watcher thread
 * polls that thread's CPU clock every millisecond, stores the reading once the budget is spent,
 * and then requests the stop. processorTimeSinceStop measures from that stored reading.
 */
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

std::chrono::nanoseconds threadProcessorTime() { return elapsed(CLOCK_THREAD_CPUTIME_ID); }

ProcessorTimeStop::ProcessorTimeStop(std::chrono::milliseconds cpu) {
  // The clock id is taken here, on the constructing thread, because inside the watcher
  // pthread_self would name the watcher's own clock.
  pthread_getcpuclockid(pthread_self(), &clock_);
  const auto start = elapsed(clock_);
  watcher_ = std::jthread([this, start, cpu](std::stop_token finished) {
    while (!finished.stop_requested()) {
      const auto now = elapsed(clock_);
      if (now - start >= cpu) {
        // Stored before request_stop, so a reader that sees the stop also sees a reading rather
        // than -1.
        stoppedAt_ = now.count();
        source_.request_stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

std::chrono::nanoseconds ProcessorTimeStop::processorTimeSinceStop() const {
  const std::int64_t stoppedAt = stoppedAt_.load();
  if (stoppedAt < 0) return std::chrono::nanoseconds(0);
  return elapsed(clock_) - std::chrono::nanoseconds(stoppedAt);
}

}  // namespace testsupport
