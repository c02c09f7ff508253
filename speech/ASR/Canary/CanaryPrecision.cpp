/*
 * Maps each CanaryPrecision case to its raw string name and back; fromRawValue matches the text
 * against every case listed in kAllCases through platform::caseWithRawValue.
 */
#include "speech/ASR/Canary/CanaryPrecision.h"

#include <array>

#include "platform/sys/RawValue.h"

namespace tesselaudio {
namespace {

// The order allCases() hands out: int4, fp16, int8, which differs from no other list here but is
// the order lookups search.
constexpr std::array<CanaryPrecision, 3> kAllCases = {CanaryPrecision::int4, CanaryPrecision::fp16,
                                                      CanaryPrecision::int8};

}  // namespace

std::optional<CanaryPrecision> CanaryPrecision::fromRawValue(std::string_view rawValue) {
  return platform::caseWithRawValue(kAllCases, rawValue);
}

std::span<const CanaryPrecision> CanaryPrecision::allCases() { return kAllCases; }

std::string_view CanaryPrecision::rawValue() const {
  switch (value_) {
    case int4:
      return "int4";
    case fp16:
      return "fp16";
    case int8:
      return "int8";
  }
  return {};
}

}  // namespace tesselaudio
