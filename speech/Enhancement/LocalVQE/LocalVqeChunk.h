#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tesselaudio {

// How much audio one LocalVQE prediction consumes: 16 ms for live use, 256 ms for whole signals.
// Every LocalVQE model file is built for one chunk length.
// A plain value, compared by case; safe from any thread.
class LocalVqeChunk {
 public:
  enum class Case : std::uint8_t { realtime16ms, batch256ms };
  using enum Case;

  constexpr LocalVqeChunk(Case value) noexcept : value_(value) {}
  constexpr operator Case() const noexcept { return value_; }

  // Both cases in order. The span refers to static storage.
  static std::span<const LocalVqeChunk> allCases();

  // The case whose raw value is exactly `rawValue` ("16ms", "256ms"), or none.
  static std::optional<LocalVqeChunk> fromRawValue(std::string_view rawValue);

  // "16ms" or "256ms".
  std::string_view rawValue() const;

  // Samples one prediction consumes and produces: 256 or 4,096.
  int samplesPerCall() const;
  // Model frames of 256 samples in one prediction: 1 or 16.
  int framesPerCall() const;

 private:
  Case value_;
};

}  // namespace tesselaudio
