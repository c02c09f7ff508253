#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tesselaudio {

// The language prompt of the multilingual unified recogniser; `auto_` (raw value "auto") lets the
// model choose. A plain value, compared by case; safe from any thread.
class NemotronUnifiedLanguage {
 public:
  enum class Case : std::uint8_t {
    auto_, bg, cs, da, de, el, en, es, et, fi, fr, hr, hu,
    it, lt, lv, mt, nl, pl, pt, ro, ru, sk, sl, sv, uk,
  };
  using enum Case;

  constexpr NemotronUnifiedLanguage(Case value) noexcept : value_(value) {}
  constexpr operator Case() const noexcept { return value_; }

  // The case whose raw value is exactly `rawValue` (one of the 26 lower-case codes), or none.
  static std::optional<NemotronUnifiedLanguage> fromRawValue(std::string_view rawValue);

  // The 26 cases in declaration order. The span refers to static storage.
  static std::span<const NemotronUnifiedLanguage> allCases();

  // The case name ("auto" for auto_).
  std::string_view rawValue() const;

  // The index of the language prompt the multilingual encoder receives.
  std::int32_t promptId() const;

 private:
  Case value_;
};

}  // namespace tesselaudio
