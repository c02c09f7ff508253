#pragma once

#include <ctime>

// Wall-clock and calling-thread CPU time of benchmark passes. The thread's CPU time counts the
// work done on it and nothing a busy shared host adds, so ratios between passes read off it.
namespace benchtimes {

// A repetition's minimum time for pairs whose medians at 0.1 s stayed within the spread the default
// 0.5 s gave: the table runs each pair ten times, and the shorter runs keep it within its time.
inline constexpr double kPairMinTime = 0.1;

inline double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The processor time of all the process's threads: for work handed to threads of its own.
inline double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Times {
  double wall = 0;
  double cpu = 0;
  Times& operator+=(const Times& other) {
    wall += other.wall;
    cpu += other.cpu;
    return *this;
  }
};

}  // namespace benchtimes
