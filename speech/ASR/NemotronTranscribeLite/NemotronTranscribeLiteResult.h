#pragma once

// JSON of a word: {"text": "hello", "start": 1.28, "speaker": 0}. "speaker" is written only when
// the word has one; reading takes a missing or null "speaker" as none and requires the other two.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tesselaudio {

// One recognised word. A value.
struct NemotronTranscribeLiteWord {
  // The word, without the word-start marker.
  std::string text;
  // Seconds from the beginning of the audio.
  double start = 0;
  // Absent unless speaker labels were asked for.
  std::optional<int> speaker;

  bool operator==(const NemotronTranscribeLiteWord&) const = default;

  nlohmann::json toJson() const;
  // Throws platform::JsonCodingError for a missing "text" or "start", or a member of the wrong type.
  static NemotronTranscribeLiteWord fromJson(const nlohmann::json& json);
};

// What the Transcribe Lite recogniser makes of one recording. A value.
struct NemotronTranscribeLiteResult {
  // Wall-clock seconds of the stages of one call.
  struct Timings {
    double encoderSeconds = 0;
    // The CTC head and the assembly of words.
    double ctcSeconds = 0;
    // Present only after a transcription with speakers.
    std::optional<double> diarizerSeconds;
    double totalSeconds = 0;

    bool operator==(const Timings&) const = default;
  };

  // Consecutive words of one speaker (or all words, without speaker labels).
  struct Turn {
    std::optional<int> speaker;
    // The first word's start.
    double start = 0;
    std::vector<NemotronTranscribeLiteWord> words;

    bool operator==(const Turn&) const = default;
    // The words' texts joined with one space.
    std::string text() const;
  };

  // In time order.
  std::vector<NemotronTranscribeLiteWord> words;
  // Input samples / 16000.
  double durationSeconds = 0;
  Timings timings;

  bool operator==(const NemotronTranscribeLiteResult&) const = default;

  // The words' texts joined with one space.
  std::string text() const;
  // The words grouped where the speaker changes (two absent speakers are equal); none without words.
  std::vector<Turn> turns() const;
  // durationSeconds / timings.totalSeconds, or 0 when the total is not above 0.
  double rtfx() const;
};

}  // namespace tesselaudio
