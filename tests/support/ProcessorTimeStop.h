#pragma once

#include <chrono>
#include <stop_token>
#include <thread>

namespace testsupport {

// A stop that is asked for once the thread that made it has spent `cpu` more processor time: a run
// that thread starts right after is by then well inside its first long node, however busy the
// machine (a wall-clock delay could land before the run gets there). Made and read on one thread.
class ProcessorTimeStop {
 public:
  explicit ProcessorTimeStop(std::chrono::milliseconds cpu);

  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread watcher_;
};

}  // namespace testsupport
