/*
 * Converts the three model placements to and from raw strings, with aneState written as
 * "ane-state"; fromRawValue searches the three cases through the platform lookup helper.
 */
#include "speech/TTS/PocketTtsModelPlacement.h"

#include <array>

#include "platform/sys/RawValue.h"

namespace tesselaudio {

std::optional<PocketTtsModelPlacement> PocketTtsModelPlacement::fromRawValue(
    std::string_view rawValue) {
  return platform::caseWithRawValue(std::array<PocketTtsModelPlacement, 3>{gpu, ane, aneState}, rawValue);
}

std::string_view PocketTtsModelPlacement::rawValue() const {
  switch (value_) {
    case gpu:
      return "gpu";
    case ane:
      return "ane";
    case aneState:
      return "ane-state";
  }
  // Reached only for a value outside the three cases.
  return {};
}

}  // namespace tesselaudio
