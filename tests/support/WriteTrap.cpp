#include "tests/support/WriteTrap.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "tests/support/AllocationHooks.h"

namespace {

// The terms of the living trap.
std::atomic<bool> gTrapLives{false};
std::size_t gBytes = 0;
std::size_t gOffset = 0;
int gNth = 0;
int gFaults = -1;
std::atomic<int> gSeen{0};
thread_local bool tArmed = false;

// The trapped block, which may outlive the trap: a pool can hold it until its thread ends.
std::atomic<void*> gBlock{nullptr};
std::size_t gMapped = 0;
std::atomic<int64_t> gWrittenWhenFreed{-1};

std::size_t pageBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Pages of [block, block + mapped) that are resident, which for fresh anonymous pages means written.
// Allocates nothing: it runs inside operator delete.
int64_t pagesWritten(void* block, std::size_t mapped) {
  const std::size_t page = pageBytes();
  unsigned char resident[4096];
  int64_t written = 0;
  for (std::size_t done = 0; done < mapped; done += sizeof resident * page) {
    const std::size_t length = std::min(mapped - done, sizeof resident * page);
    if (mincore(static_cast<char*>(block) + done, length, resident) != 0) return -1;
    for (std::size_t i = 0; i < length / page; ++i) written += resident[i] & 1;
  }
  return written;
}

// Fresh pages for the trapped allocation, the page that holds byte gOffset handed to the fault handler.
void* trappedBlock(std::size_t size) {
  const std::size_t page = pageBytes();
  const std::size_t mapped = (size + page - 1) / page * page;
  void* block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Huge pages would make one write count as 512.
  madvise(block, mapped, MADV_NOHUGEPAGE);
  uffdio_register range{};
  range.range.start = reinterpret_cast<uintptr_t>(block) + gOffset / page * page;
  range.range.len = page;
  range.mode = UFFDIO_REGISTER_MODE_MISSING;
  if (ioctl(gFaults, UFFDIO_REGISTER, &range) != 0) {
    std::perror("WriteTrap: UFFDIO_REGISTER");
    std::abort();
  }
  gMapped = mapped;
  gBlock.store(block);
  return block;
}

// Hands out the trapped block in place of malloc; anything else is malloc's.
void* allocateTrapped(std::size_t size, std::size_t alignment) {
  if (tArmed && alignment == 0 && gTrapLives.load() && size == gBytes && gSeen.fetch_add(1) + 1 == gNth) return trappedBlock(size);
  return nullptr;
}

bool releaseTrapped(void* p) {
  if (p != gBlock.load()) return false;
  gWrittenWhenFreed.store(pagesWritten(p, gMapped));
  munmap(p, gMapped);
  gBlock.store(nullptr);
  return true;
}

}  // namespace

namespace testsupport {

WriteTrap::WriteTrap(std::size_t bytes, int nth, std::size_t offset, std::function<void()> onWrite)
    : bytes_(bytes), onWrite_(std::move(onWrite)) {
  assert(nth >= 1 && offset < bytes && !gTrapLives.load() && gBlock.load() == nullptr);
  // Faults of this process's own code are all it handles, which needs no privilege.
  faults_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
  if (faults_ < 0 && errno == EINVAL) faults_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
  if (faults_ < 0) throw std::system_error(errno, std::generic_category(), "userfaultfd");
  uffdio_api api{};
  api.api = UFFD_API;
  if (ioctl(faults_, UFFDIO_API, &api) != 0) {
    const int error = errno;
    close(faults_);
    throw std::system_error(error, std::generic_category(), "UFFDIO_API");
  }
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    const int error = errno;
    close(faults_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  gBytes = bytes;
  gOffset = offset;
  gNth = nth;
  gFaults = faults_;
  gSeen.store(0);
  gWrittenWhenFreed.store(-1);
  gTrapLives.store(true);
  installAllocationHooks({allocateTrapped, releaseTrapped});
  handler_ = std::jthread([this] { handleFaults(); });
}

WriteTrap::~WriteTrap() {
  const uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
  handler_.join();
  gTrapLives.store(false);
  close(wake_);
  close(faults_);
}

void WriteTrap::armedWhile(const std::function<void()>& body) {
  tArmed = true;
  try {
    body();
  } catch (...) {
    tArmed = false;
    throw;
  }
  tArmed = false;
}

int64_t WriteTrap::pages() const { return static_cast<int64_t>((bytes_ + pageBytes() - 1) / pageBytes()); }

int64_t WriteTrap::pagesWrittenWhenFreed() const { return gWrittenWhenFreed.load(); }

void WriteTrap::handleFaults() {
  const std::size_t page = pageBytes();
  const std::vector<char> zeros(page, 0);
  for (;;) {
    pollfd events[2] = {{faults_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(events, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (events[1].revents != 0) return;
    uffd_msg message{};
    if (read(faults_, &message, sizeof message) != static_cast<ssize_t>(sizeof message) || message.event != UFFD_EVENT_PAGEFAULT) continue;
    // The writer waits until the page is filled: what it wrote so far is all it will have written.
    writtenWhenSprung_.store(pagesWritten(gBlock.load(), gMapped));
    onWrite_();
    uffdio_copy fill{};
    fill.dst = message.arg.pagefault.address / page * page;
    fill.src = reinterpret_cast<uintptr_t>(zeros.data());
    fill.len = page;
    if (ioctl(faults_, UFFDIO_COPY, &fill) != 0) {
      std::perror("WriteTrap: UFFDIO_COPY");
      std::abort();
    }
  }
}

}  // namespace testsupport
