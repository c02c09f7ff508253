#pragma once

#include <cstdint>

#include "platform/sys/Uuid.h"

namespace tesselaudio {

// A half-open range of absolute sample indices, [lowerBound, upperBound).
struct SampleRange {
  int64_t lowerBound = 0;
  int64_t upperBound = 0;

  bool operator==(const SampleRange&) const = default;
};

// The sliding-window recogniser's record of the last token revision it published for one job
// (one growing token list). A value; a fresh cursor has a new random job id, no revision yet and
// both ranges empty at 0.
struct SlidingWindowTokenCursor {
  platform::Uuid jobID = platform::Uuid::random();
  // Revisions published so far.
  int64_t ordinal = 0;
  // Token list length after the last revision.
  int64_t count = 0;
  // How many leading tokens are final.
  int64_t stable = 0;
  bool isTerminal = false;
  // Absolute samples of the last revision's window and centre.
  SampleRange window;
  SampleRange center;

  bool operator==(const SlidingWindowTokenCursor&) const = default;
};

}  // namespace tesselaudio
