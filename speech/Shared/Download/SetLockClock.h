#pragma once

#include <chrono>
#include <stop_token>

namespace tesselaudio {

// The time a set's lock goes by where the file system has no locks: how long a holder's ".held"
// file went unrenewed, the pause between two looks of a waiter, and the pause between two
// renewals of a holder (ModelCache::SetLock). The steady clock serves every load; tests give one
// that moves only when told. Safe from any thread.
class SetLockClock {
 public:
  virtual ~SetLockClock() = default;

  // The time now; only differences between two readings mean anything.
  virtual std::chrono::steady_clock::time_point now() const = 0;

  // Blocks for `duration` of this clock, or until a stop is requested on `stop`. Throws
  // CancellationError when a stop ended the wait (also one requested before the call).
  virtual void sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) const = 0;

  // The machine's steady clock. Lives as long as the program.
  static const SetLockClock& steady();
};

}  // namespace tesselaudio
