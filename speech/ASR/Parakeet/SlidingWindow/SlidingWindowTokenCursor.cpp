/*
 * Advances a job's token cursor. revise() checks that the new counts and ranges continue the last
 * revision and that the token timings are sound, then builds the revision with the next ordinal
 * and moves the cursor on. finish() emits the terminal revision. Every check comes before any
 * field is written, so a throw leaves the cursor as it was.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenCursor.h"

#include <cmath>
#include <limits>
#include <utility>

#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"

namespace tesselaudio {
namespace {

// Guards the ordinal + 1 of the next revision against overflow.
bool canGrow(int64_t ordinal) { return ordinal < std::numeric_limits<int64_t>::max(); }

// Starts must not decrease across the list; e.g. starts 0.2, 0.5, 0.4 fail at the third. Written
// as a negated range, the confidence test rejects NaN too.
bool timingsAreSound(const std::vector<TokenTiming>& tokens) {
  double previousStart = 0;
  for (const TokenTiming& token : tokens) {
    if (!std::isfinite(token.startTime) || !std::isfinite(token.endTime)) return false;
    if (token.startTime < 0 || token.startTime > token.endTime) return false;
    if (!(token.confidence >= 0 && token.confidence <= 1)) return false;
    if (token.startTime < previousStart) return false;
    previousStart = token.startTime;
  }
  return true;
}

}  // namespace

SlidingWindowTokenUpdate SlidingWindowTokenCursor::revise(int64_t previousTokenCount, int64_t retainedTokenCount,
                                                          int64_t stableTokenCount, SampleRange window,
                                                          SampleRange center, std::vector<TokenTiming> tokens,
                                                          bool isConfirmed) {
  const auto appended = static_cast<int64_t>(tokens.size());
  // Final tokens are never taken back and the stable count never shrinks. The new stable count
  // must fit in the new list, and the centre's edges never move back. Example: count 10, stable 6;
  // revise(10, 8, 9, …) with 3 tokens passes, since 8 ≥ 6, 9 ≥ 6 and 8 + 3 = 11 ≥ 9, and leaves
  // count 11, stable 9.
  const bool continues =
      !isTerminal && canGrow(ordinal) && previousTokenCount == count && retainedTokenCount >= stable &&
      previousTokenCount >= retainedTokenCount && stableTokenCount >= stable &&
      retainedTokenCount <= std::numeric_limits<int64_t>::max() - appended &&
      retainedTokenCount + appended >= stableTokenCount && window.lowerBound >= 0 &&
      center.lowerBound >= window.lowerBound && center.lowerBound >= this->center.lowerBound &&
      center.upperBound >= this->center.upperBound;
  if (!continues || !timingsAreSound(tokens)) throw SlidingWindowTokenStreamError::invalidLineage();

  SlidingWindowTokenRevision revision{jobID,       ordinal + 1, previousTokenCount, retainedTokenCount,
                                      stableTokenCount, window,      center,             false};
  ordinal = revision.ordinal;
  count = retainedTokenCount + appended;
  stable = stableTokenCount;
  this->window = window;
  this->center = center;
  return {std::move(tokens), revision, isConfirmed};
}

SlidingWindowTokenUpdate SlidingWindowTokenCursor::finish() {
  // Unlike revise(), this also requires the window to end no earlier than the centre.
  const bool consistent = !isTerminal && canGrow(ordinal) && count >= stable && window.lowerBound >= 0 &&
                          center.lowerBound >= window.lowerBound && window.upperBound >= center.upperBound;
  if (!consistent) throw SlidingWindowTokenStreamError::invalidLineage();
  // With every count equal to the list length, nothing is taken back and everything becomes final.
  SlidingWindowTokenRevision revision{jobID, ordinal + 1, count, count, count, window, center, true};
  ordinal = revision.ordinal;
  stable = count;
  isTerminal = true;
  return {{}, revision, false};
}

}  // namespace tesselaudio
