#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/RescoringResult.h"
#include "speech/ASR/Parakeet/TokenTiming.h"

namespace tesselaudio {

// One decoded window of the sliding-window recogniser, as published on its update stream. A value.
struct SlidingWindowTranscriptionUpdate {
  // The window's text (rescored when vocabulary boosting is on), before any joining with the
  // previous window.
  std::string text;
  // Whether the window met the confirmation rule.
  bool isConfirmed = false;
  // 0.1 to 1.0.
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;
  // The window's new token ids, "<unk>" included.
  std::vector<int64_t> tokenIds;
  // Timings of the tokens without "<unk>", in seconds on the stream's clock.
  std::vector<TokenTiming> tokenTimings;
  // None without vocabulary boosting; a list (maybe empty) with it.
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  // Replacement words of the applied replacements; none when none applied.
  std::optional<std::vector<std::string>> ctcAppliedTerms;
  // The applied decisions, in the rescorer's order; none when none applied.
  std::optional<std::vector<RescoringResult>> ctcReplacements;

  // The text of each token timing, in order.
  std::vector<std::string> tokens() const;

  bool operator==(const SlidingWindowTranscriptionUpdate&) const = default;
};

}  // namespace tesselaudio
