#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace testsupport {

// Catches the moment the code under test first writes a chosen place of a block it allocates, and
// tells how many of the block's pages it had written then and by the time it freed the block: the
// work done after an event, counted without a clock and whatever else the machine runs.
//
// The `nth` allocation of exactly `bytes` bytes that an armed thread makes through the global operator
// new comes from fresh pages of their own; the first write to the page that holds byte `offset` of it
// waits while `onWrite` runs on the trap's thread, then goes on. Served through the replaced operator
// new of AllocationHooks.cpp, which a binary that links WriteTrap.cpp links too: a binary of its own.
// One trap lives at a time; made and destroyed on one thread.
class WriteTrap {
 public:
  // Throws std::system_error when the system offers no handling of page faults in user space.
  // REQUIRES: nth >= 1, offset < bytes, no other trap lives.
  WriteTrap(std::size_t bytes, int nth, std::size_t offset, std::function<void()> onWrite);
  ~WriteTrap();
  WriteTrap(const WriteTrap&) = delete;
  WriteTrap& operator=(const WriteTrap&) = delete;

  // Runs `body` with the calling thread armed.
  void armedWhile(const std::function<void()>& body);

  // The block's pages.
  int64_t pages() const;
  // Pages of the block written before the trapped write; -1 while that write has not come.
  int64_t pagesWrittenWhenSprung() const { return writtenWhenSprung_.load(); }
  // Pages of the block written before it was freed (the trapped one among them); -1 while it lives.
  int64_t pagesWrittenWhenFreed() const;

 private:
  void handleFaults();

  std::size_t bytes_;
  std::function<void()> onWrite_;
  int faults_ = -1;  // the user-fault descriptor
  int wake_ = -1;    // an event that ends handleFaults
  std::atomic<int64_t> writtenWhenSprung_{-1};
  std::jthread handler_;
};

}  // namespace testsupport
