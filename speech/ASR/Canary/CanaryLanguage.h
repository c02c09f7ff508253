#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tesselaudio {

// One of the 25 languages the Canary model hears and writes: its two-letter code (the raw value)
// and the id of its token in the task prompt. A plain value, compared by case; safe from any thread.
class CanaryLanguage {
 public:
  enum class Case : std::uint8_t {
    bulgarian,
    croatian,
    czech,
    danish,
    dutch,
    english,
    estonian,
    finnish,
    french,
    german,
    greek,
    hungarian,
    italian,
    latvian,
    lithuanian,
    maltese,
    polish,
    portuguese,
    romanian,
    russian,
    slovak,
    slovenian,
    spanish,
    swedish,
    ukrainian,
  };
  using enum Case;

  constexpr CanaryLanguage(Case value) noexcept : value_(value) {}
  constexpr operator Case() const noexcept { return value_; }

  // The language whose code is exactly `rawValue` ("de", "en", ...; case-sensitive, no regions),
  // or none.
  static std::optional<CanaryLanguage> fromRawValue(std::string_view rawValue);

  // The 25 languages in declaration order. The span refers to static storage.
  static std::span<const CanaryLanguage> allCases();

  std::string_view rawValue() const;
  std::int32_t tokenId() const;

 private:
  Case value_;
};

}  // namespace tesselaudio
