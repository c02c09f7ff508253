#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tesselaudio {

// Which execution back end an LFM3 audio model set uses. Only coreML loads and runs; coreAI is
// named so that a caller's choice can be refused with a clear error. A plain value, compared by
// case; safe from any thread.
class LFM3AudioBackend {
 public:
  enum class Case : std::uint8_t { coreML, coreAI };
  using enum Case;

  constexpr LFM3AudioBackend(Case value) noexcept : value_(value) {}
  constexpr operator Case() const noexcept { return value_; }

  // The case whose raw value is exactly `rawValue` ("coreml", "coreai"; case-sensitive), or none.
  static std::optional<LFM3AudioBackend> fromRawValue(std::string_view rawValue);

  // coreML, coreAI. The span refers to static storage.
  static std::span<const LFM3AudioBackend> allCases();

  std::string_view rawValue() const;

 private:
  Case value_;
};

}  // namespace tesselaudio
