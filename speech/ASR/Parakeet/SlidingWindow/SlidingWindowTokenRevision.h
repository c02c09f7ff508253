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

// One revision of the sliding-window recogniser's token list (a job): the new list is the first
// retainedTokenCount tokens of the previous one followed by the revision's tokens. A value.
struct SlidingWindowTokenRevision {
  // The token list's identity; new at every startStreaming().
  platform::Uuid jobID;
  // 1 for a job's first revision, then one more per revision.
  int64_t ordinal = 0;
  // The list's length before this revision.
  int64_t previousTokenCount = 0;
  // How many leading tokens of that list remain; the decoder took back the rest.
  int64_t retainedTokenCount = 0;
  // How many leading tokens of the new list are final.
  int64_t stableTokenCount = 0;
  // Absolute samples of the decoded window and of its centre.
  SampleRange window;
  SampleRange center;
  // True only for a job's last revision.
  bool isTerminal = false;

  bool operator==(const SlidingWindowTokenRevision&) const = default;
};

}  // namespace tesselaudio
