/*
 * Maps each back-end case to a fixed lowercase raw string and back. Parsing tries the two cases of
 * kAllCases in order and returns the one whose raw value matches.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioBackend.h"

#include <array>

#include "platform/sys/RawValue.h"

namespace tesselaudio {
namespace {

constexpr std::array<LFM3AudioBackend, 2> kAllCases = {LFM3AudioBackend::coreML, LFM3AudioBackend::coreAI};

}  // namespace

std::optional<LFM3AudioBackend> LFM3AudioBackend::fromRawValue(std::string_view rawValue) {
  return platform::caseWithRawValue(kAllCases, rawValue);
}

std::span<const LFM3AudioBackend> LFM3AudioBackend::allCases() { return kAllCases; }

std::string_view LFM3AudioBackend::rawValue() const {
  switch (value_) {
    case coreML:
      return "coreml";
    case coreAI:
      return "coreai";
  }
  // Reached only when value_ holds no named case, which gives an empty view.
  return {};
}

}  // namespace tesselaudio
