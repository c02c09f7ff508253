#pragma once

#include <sys/resource.h>

namespace testsupport {

// Makes every write of this process past `bytes` into a file fail with EFBIG while it lives (a
// real write error that even root cannot write through); SIGXFSZ is ignored meanwhile. Both come
// back on destruction. Process-wide: for tests that run one process each.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

}  // namespace testsupport
