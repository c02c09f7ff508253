/*
 * Maps the two capacity cases to and from their raw strings and sizes two buckets for each case:
 * extended doubles standard, going from 500 to 1000 flow tokens and from 1000 to 2000 mel frames.
 */
#include "speech/TTS/ChatterboxNanoOutputCapacity.h"

#include <array>

#include "platform/sys/RawValue.h"

namespace tesselaudio {
namespace {

// Both lookups by raw value and allCases read this list, in this order.
constexpr std::array<ChatterboxNanoOutputCapacity, 2> kAllCases = {
    ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended};

}  // namespace

std::optional<ChatterboxNanoOutputCapacity> ChatterboxNanoOutputCapacity::fromRawValue(
    std::string_view rawValue) {
  return platform::caseWithRawValue(kAllCases, rawValue);
}

std::span<const ChatterboxNanoOutputCapacity> ChatterboxNanoOutputCapacity::allCases() {
  return kAllCases;
}

std::string_view ChatterboxNanoOutputCapacity::rawValue() const {
  return value_ == standard ? "standard" : "extended";
}

int ChatterboxNanoOutputCapacity::flowTokenBucket() const { return value_ == standard ? 500 : 1000; }

int ChatterboxNanoOutputCapacity::melFrameBucket() const { return value_ == standard ? 1000 : 2000; }

}  // namespace tesselaudio
