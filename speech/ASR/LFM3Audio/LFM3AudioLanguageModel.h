#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "speech/ASR/LFM3Audio/LFM3AudioRows.h"

namespace tesselaudio {

// What a feed returns: the next token picked greedily (never an id of `suppress`), or the hidden
// row of the last fed position. A value.
struct LFM3AudioWant {
  enum class Kind { token, hidden };

  static LFM3AudioWant token(std::set<std::int32_t> suppress) { return {Kind::token, std::move(suppress)}; }
  static LFM3AudioWant hidden() { return {Kind::hidden, {}}; }

  Kind kind = Kind::hidden;
  std::set<std::int32_t> suppress;
};

// The answer of a feed: `token` −1 with the hidden row, or the token with no hidden values.
struct LFM3AudioFeedResult {
  std::int32_t token = -1;
  std::vector<std::uint16_t> hidden;

  bool operator==(const LFM3AudioFeedResult&) const = default;
};

// The decoder-only language model of the LFM3 audio recogniser, as the recogniser sees it.
// Implementations run one operation at a time; safe from any thread.
class LFM3AudioLanguageModel {
 public:
  virtual ~LFM3AudioLanguageModel() = default;

  // Makes ready, ahead of time, what feeds of exactly `rows` rows per model call will need. Leaves
  // the context alone. Throws the implementation's loading errors.
  virtual void prepare(int rows) = 0;
  // Forgets everything fed: fresh attention state, write position 0, no padding.
  virtual void reset() = 0;
  // Appends `rows` to the context, runs the model over them and answers `want` at the last
  // appended position. Throws LFM3AudioError (rows, context size, model) and prediction errors; a
  // failed feed leaves the context undefined until reset().
  virtual LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) = 0;
};

}  // namespace tesselaudio
