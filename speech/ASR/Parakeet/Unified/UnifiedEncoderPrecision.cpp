/*
 * Maps the two precision cases to and from their raw strings; the static case list drives both the
 * parse and allCases().
 */
#include "speech/ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"

#include <array>

#include "platform/sys/RawValue.h"

namespace tesselaudio {
namespace {

// The order here is the order that allCases() reports.
constexpr std::array<UnifiedEncoderPrecision, 2> kAllCases = {UnifiedEncoderPrecision::int8,
                                                              UnifiedEncoderPrecision::fp16};

}  // namespace

std::optional<UnifiedEncoderPrecision> UnifiedEncoderPrecision::fromRawValue(std::string_view rawValue) {
  return platform::caseWithRawValue(kAllCases, rawValue);
}

std::span<const UnifiedEncoderPrecision> UnifiedEncoderPrecision::allCases() { return kAllCases; }

std::string_view UnifiedEncoderPrecision::rawValue() const {
  switch (value_) {
    case int8:
      return "int8";
    case fp16:
      return "fp16";
  }
  // Reached only by a Case value outside the two enumerators, which gets an empty view.
  return {};
}

}  // namespace tesselaudio
