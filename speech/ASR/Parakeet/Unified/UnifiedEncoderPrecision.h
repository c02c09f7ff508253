#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tesselaudio {

// The precision of a unified recogniser's encoder file: 8-bit integer or 16-bit float weights.
// A plain value, compared by case; safe from any thread.
class UnifiedEncoderPrecision {
 public:
  enum class Case : std::uint8_t { int8, fp16 };
  using enum Case;

  constexpr UnifiedEncoderPrecision(Case value) noexcept : value_(value) {}
  constexpr operator Case() const noexcept { return value_; }

  // The case whose raw value is exactly `rawValue` ("int8", "fp16"; case-sensitive), or none.
  static std::optional<UnifiedEncoderPrecision> fromRawValue(std::string_view rawValue);

  // int8, fp16. The span refers to static storage.
  static std::span<const UnifiedEncoderPrecision> allCases();

  std::string_view rawValue() const;

 private:
  Case value_;
};

}  // namespace tesselaudio
