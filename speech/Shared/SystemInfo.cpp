/*
 * Builds a one-line description of the host (OS, architecture, chip, cores, memory) and reports
 * the process's memory use. The line is cached behind a mutex and rebuilt only when the host
 * environment object changes. Each memory query reads the process memory figures afresh, and a
 * figure the host cannot give comes back empty.
 */
#include "speech/Shared/SystemInfo.h"

#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/sys/HostEnvironment.h"
#include "platform/sys/HostInfo.h"
#include "speech/Shared/SystemInfoReporter.h"

namespace tesselaudio::SystemInfo {
namespace {

namespace host = platform::HostInfo;

// 1024-based, the largest unit that keeps the number at 1 or above, one decimal unless whole.
std::string byteCount(std::uint64_t bytes) {
  // Units start at KB because values under 1024 return as bytes before the loop.
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Divides until the value falls below 1024 or the largest unit is reached: 1,572,864 bytes is
  // 1536 KB, then 1.5 MB.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  double rounded = std::round(value * 10.0) / 10.0;
  // 1023.96 GB reads as 1 TB, not as 1024 GB.
  if (rounded >= 1024.0 && unit + 1 < std::size(kUnits)) {
    rounded = 1.0;
    ++unit;
  }
  // Whole values drop the decimal, so 2.0 prints as "2 GB".
  if (rounded == std::floor(rounded)) return fmt::format("{:.0f} {}", rounded, kUnits[unit]);
  return fmt::format("{:.1f} {}", rounded, kUnits[unit]);
}

std::string osName() {
  if (auto name = host::osPrettyName()) return *name;
  // Without a pretty name, falls back to the kernel release, then to a bare name.
  if (auto release = host::kernelRelease()) return "Linux " + *release;
  return "Linux";
}

std::string chipName() {
  if (auto name = host::cpuModelName()) return *name;
  if (auto name = host::productName()) return *name;
  return "UnknownChip";
}

std::string composeSummary() {
  const auto memory = host::physicalMemoryBytes();
  return fmt::format("{}, arch={}, chip={}, cores={}/{}, mem={}, rosetta=false", osName(),
                     host::architecture().value_or("unknown"), chipName(),
                     host::activeProcessorCount().value_or(0), host::processorCount().value_or(0),
                     byteCount(memory.value_or(0)));
}

}  // namespace

// Made once per host environment: reading /proc/cpuinfo alone costs a good part of a millisecond,
// and every model load logs the line.
std::string summary() {
  static std::mutex mutex;
  static std::shared_ptr<const platform::HostEnvironment> madeFor;  // held, so never a reused address
  static std::string made;
  auto environment = platform::HostEnvironment::current();
  std::lock_guard lock(mutex);
  // Composing happens under the lock, so concurrent callers wait for one result instead of each
  // building the line.
  if (environment != madeFor) {
    made = composeSummary();
    madeFor = std::move(environment);
  }
  return made;
}

void logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

std::optional<std::uint64_t> currentResidentMemoryBytes() {
  return host::processMemory().residentBytes;
}

std::optional<std::uint64_t> peakResidentMemoryBytes() {
  return host::processMemory().peakResidentBytes;
}

std::optional<std::uint64_t> currentPhysicalFootprintBytes() {
  const auto memory = host::processMemory();
  // The footprint here is anonymous plus shared memory; if either figure is unknown, no sum is
  // given.
  if (!memory.anonymousBytes || !memory.sharedMemoryBytes) return std::nullopt;
  return *memory.anonymousBytes + *memory.sharedMemoryBytes;
}

std::optional<std::uint64_t> peakPhysicalFootprintBytes() {
  // The peak footprint is given as the peak resident size.
  return host::processMemory().peakResidentBytes;
}

}  // namespace tesselaudio::SystemInfo
