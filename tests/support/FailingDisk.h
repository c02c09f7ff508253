#pragma once

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/sys/FileIO.h"

namespace testsupport {

// A disk for writers that take a platform::PositionedWrite: writes reach their files as pwrite(2)
// makes them until the disk is full, then fail with `error` (ENOSPC unless given) until it is
// freed. Only files whose path `affects` accepts are refused (all when none is given). Safe from
// any thread; write() stays usable after the disk goes.
class FailingDisk {
 public:
  explicit FailingDisk(int error = ENOSPC);

  // The write function to hand to the writer.
  platform::PositionedWrite write() const;

  // Refuses the writes from the `nth` one on (1: the next), `refusals` of them and then frees
  // itself, or all until free() when `refusals` is negative. Counts only affected files' writes.
  void fillAtWrite(int nth, int refusals = -1);
  void fill() { fillAtWrite(1); }
  void free();
  void limitTo(std::function<bool(const std::filesystem::path& file)> affects);

  // Writes refused so far.
  int refused() const { return state_->refused; }

 private:
  struct State {
    int error;
    std::atomic<int> untilFull{-1};  // affected writes to let through; -1: never full
    std::atomic<int> refusals{-1};   // refusals left before the disk frees itself; -1: no end
    std::atomic<int> refused{0};
    std::function<bool(const std::filesystem::path&)> affects;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
