#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

// The resident set of this process as the kernel counts it, and the pages a thread faults in, for
// the memory targets.
namespace benchmemory {

// A field of /proc/self/status in MiB ("VmRSS:", "VmHWM:"), 0 when absent.
inline double statusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}

// Page faults taken so far by the calling thread: a page of a mapping touched for the first time.
inline std::int64_t threadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Resets the kernel's peak resident-set mark so that the next read measures from now.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident-set growth over `call`, in MiB. Free heap pages go back to the system first:
// an earlier pass leaves pages the allocator would hand out again without a new fault, and the
// call's own allocations would then not show.
template <typename Call>
double peakGrowthMiB(Call&& call) {
  malloc_trim(0);
  resetPeak();
  const double before = statusMiB("VmRSS:");
  call();
  return statusMiB("VmHWM:") - before;
}

}  // namespace benchmemory
