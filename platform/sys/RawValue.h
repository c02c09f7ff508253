#pragma once

#include <optional>
#include <ranges>

namespace platform {

// The first of `cases` whose rawValue() equals `rawValue`, or none: how a value type made of named
// cases is read back from its raw value.
template <std::ranges::input_range Cases, class Raw>
std::optional<std::ranges::range_value_t<Cases>> caseWithRawValue(const Cases& cases, const Raw& rawValue) {
  for (const auto& value : cases) {
    if (value.rawValue() == rawValue) return value;
  }
  return std::nullopt;
}

}  // namespace platform
