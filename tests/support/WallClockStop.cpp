/*
 * Runs a watcher thread that requests a stop on source_ once the delay has passed, unless the
 * jthread's own stop, requested when the object is destroyed, comes first.
 */
#include "tests/support/WallClockStop.h"

#include <condition_variable>
#include <mutex>

namespace testsupport {

WallClockStop::WallClockStop(std::chrono::milliseconds after)
    : watcher_([this, after](std::stop_token finished) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // Woken early only by the object's end.
        if (wake.wait_for(lock, finished, after, [] { return false; }) || finished.stop_requested()) return;
        // Set before request_stop, so a caller that sees the stop also sees this time.
        askedAt_ = std::chrono::steady_clock::now();
        source_.request_stop();
      }) {}

std::chrono::duration<double> WallClockStop::sinceAsked() const {
  return source_.stop_requested() ? std::chrono::steady_clock::now() - askedAt_ : std::chrono::duration<double>::zero();
}

}  // namespace testsupport
