/*
 * Maps each of the three encoder precisions to its text name and to its encoder file, and parses a
 * name back to a precision by searching the same table of cases.
 */
#include "speech/Shared/ParakeetEncoderPrecision.h"

#include <array>

#include "platform/sys/RawValue.h"
#include "speech/Shared/ModelNames.h"

namespace tesselaudio {
namespace {

// The cases in the order allCases() returns them and fromRawValue matches a name against.
constexpr std::array<ParakeetEncoderPrecision, 3> kAllCases = {
    ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2,
    ParakeetEncoderPrecision::int4};

}  // namespace

std::optional<ParakeetEncoderPrecision> ParakeetEncoderPrecision::fromRawValue(
    std::string_view rawValue) {
  return platform::caseWithRawValue(kAllCases, rawValue);
}

std::span<const ParakeetEncoderPrecision> ParakeetEncoderPrecision::allCases() {
  return kAllCases;
}

std::string_view ParakeetEncoderPrecision::rawValue() const {
  switch (value_) {
    case int8:
      return "int8";
    case int8V2:
      return "int8-v2";
    case int4:
      return "int4";
  }
  // Reached only for a value outside the three cases; the result is an empty name.
  return {};
}

std::string_view ParakeetEncoderPrecision::encoderFileName() const {
  switch (value_) {
    case int8:
      return ModelNames::ASR::encoderFile;
    case int8V2:
      return ModelNames::ASR::encoderV2File;
    case int4:
      return ModelNames::ASR::encoderInt4File;
  }
  return {};
}

}  // namespace tesselaudio
