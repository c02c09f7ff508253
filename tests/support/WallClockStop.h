#pragma once

#include <chrono>
#include <stop_token>
#include <thread>

namespace testsupport {

// A stop asked for once `after` has passed on the wall clock, unless the object went away before.
class WallClockStop {
 public:
  explicit WallClockStop(std::chrono::milliseconds after);

  std::stop_token token() const { return source_.get_token(); }
  // Time since the stop was asked for; zero before.
  std::chrono::duration<double> sinceAsked() const;

 private:
  std::stop_source source_;
  std::chrono::steady_clock::time_point askedAt_;
  std::jthread watcher_;
};

}  // namespace testsupport
