/*
 * Hands out a positioned-write function that forwards writes to platform::writeAt until a shared
 * countdown reaches zero, then returns the negated error code. The setters change the shared
 * State, which the returned lambda co-owns.
 */
#include "tests/support/FailingDisk.h"

#include <string>

namespace testsupport {

namespace {

std::filesystem::path pathOf(int fd) {
  std::error_code ignored;
  // Resolves the descriptor through /proc/self/fd; on failure the error is dropped and the path is
  // empty.
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
}

}  // namespace

FailingDisk::FailingDisk(int error) : state_(std::make_shared<State>()) { state_->error = error; }

platform::PositionedWrite FailingDisk::write() const {
  return [state = state_](int fd, const std::uint8_t* bytes, std::size_t size, std::uint64_t offset) -> std::int64_t {
    if (!state->affects || state->affects(pathOf(fd))) {
      int left = state->untilFull.load();
      // Decrements only while positive, retrying on races. fillAtWrite(3, 2) passes two affected
      // writes, refuses the third and fourth, then sets -1 so later writes pass.
      while (left > 0 && !state->untilFull.compare_exchange_weak(left, left - 1)) {
      }
      if (left == 0) {
        ++state->refused;
        if (state->refusals > 0 && --state->refusals == 0) state->untilFull = -1;
        return -state->error;
      }
    }
    return platform::writeAt(fd, bytes, size, offset);
  };
}

void FailingDisk::fillAtWrite(int nth, int refusals) {
  state_->refusals = refusals;
  state_->untilFull = nth - 1;
}

void FailingDisk::free() { state_->untilFull = -1; }

void FailingDisk::limitTo(std::function<bool(const std::filesystem::path& file)> affects) {
  state_->affects = std::move(affects);
}

}  // namespace testsupport
