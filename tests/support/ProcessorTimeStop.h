#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

namespace testsupport {

// The processor time the calling thread has spent so far.
std::chrono::nanoseconds threadProcessorTime();

// A stop that is asked for once the thread that made it has spent `cpu` more processor time: a run
// that thread starts right after is by then well inside its first long node, however busy the
// machine (a wall-clock delay could land before the run gets there). Made and read on one thread.
class ProcessorTimeStop {
 public:
  explicit ProcessorTimeStop(std::chrono::milliseconds cpu);

  std::stop_token token() const { return source_.get_token(); }

  // The processor time the thread that made the stop has spent since it was asked for (the work
  // done after it, whatever else the machine runs); zero while it has not been asked for.
  std::chrono::nanoseconds processorTimeSinceStop() const;

 private:
  std::stop_source source_;
  clockid_t clock_{};
  // The thread's processor time when the stop was asked for, in nanoseconds; -1 before.
  std::atomic<std::int64_t> stoppedAt_{-1};
  std::jthread watcher_;
};

}  // namespace testsupport
