#pragma once

#include <cstdint>
#include <vector>

#include "platform/sys/Uuid.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenUpdate.h"

namespace tesselaudio {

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

  // The next revision: the list of `previousTokenCount` tokens keeps `retainedTokenCount` and
  // appends `tokens`, of which `stableTokenCount` lead the new list as final. Moves the cursor on
  // and returns the update carrying the revision.
  // Throws SlidingWindowTokenStreamError::invalidLineage, leaving the cursor as it was, when the
  // revision would not continue the last one (counts, ranges, a terminal cursor or an ordinal that
  // cannot grow) or a token's times are not finite, negative, reversed or earlier than the
  // token's before it, or its confidence lies outside [0, 1].
  SlidingWindowTokenUpdate revise(int64_t previousTokenCount, int64_t retainedTokenCount, int64_t stableTokenCount,
                                  SampleRange window, SampleRange center, std::vector<TokenTiming> tokens,
                                  bool isConfirmed);

  // The job's terminal update: no tokens, every count the list's length, the last ranges. Marks
  // the cursor terminal with everything stable.
  // Throws SlidingWindowTokenStreamError::invalidLineage, leaving the cursor as it was, for a
  // terminal cursor, an ordinal that cannot grow or inconsistent counts and ranges.
  SlidingWindowTokenUpdate finish();

  bool operator==(const SlidingWindowTokenCursor&) const = default;
};

}  // namespace tesselaudio
