/*
 * Lists the two LocalVQE variants in a fixed order and maps each to and from its raw string form.
 */
#include "speech/Enhancement/LocalVQE/LocalVqeVariant.h"

#include <array>

#include "platform/sys/RawValue.h"

namespace tesselaudio {
namespace {

constexpr std::array<LocalVqeVariant, 2> kAllCases = {LocalVqeVariant::v13, LocalVqeVariant::v12};

}  // namespace

std::span<const LocalVqeVariant> LocalVqeVariant::allCases() { return kAllCases; }

std::optional<LocalVqeVariant> LocalVqeVariant::fromRawValue(std::string_view rawValue) {
  // The lookup over that same list is delegated to platform::caseWithRawValue.
  return platform::caseWithRawValue(kAllCases, rawValue);
}

// Any value other than v13 reads as "v1.2".
std::string_view LocalVqeVariant::rawValue() const { return value_ == v13 ? "v1.3" : "v1.2"; }

}  // namespace tesselaudio
