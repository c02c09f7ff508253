/*
 * Supplies the production SetLockClock, which reads std::chrono::steady_clock and sleeps through
 * platform::sleepFor. It is shared as one static instance.
 */
#include "speech/Shared/Download/SetLockClock.h"

#include <utility>

#include "platform/sys/Sleep.h"

namespace tesselaudio {
namespace {

class SteadyClock final : public SetLockClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) const override {
    platform::sleepFor(duration, std::move(stop));
  }
};

}  // namespace

const SetLockClock& SetLockClock::steady() {
  // Function-local static, built on the first call; every caller gets the same object.
  static const SteadyClock clock;
  return clock;
}

}  // namespace tesselaudio
