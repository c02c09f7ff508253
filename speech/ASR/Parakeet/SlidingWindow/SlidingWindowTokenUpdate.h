#pragma once

#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenRevision.h"
#include "speech/ASR/Parakeet/TokenTiming.h"

namespace tesselaudio {

// What the token stream of the sliding-window recogniser delivers: one revision and the tokens it
// appends. A value.
struct SlidingWindowTokenUpdate {
  // The tokens appended by the revision ("<unk>" included), in seconds on the stream's clock.
  std::vector<TokenTiming> tokens;
  SlidingWindowTokenRevision revision;
  // Whether the window met the confirmation rule; false for the terminal update.
  bool isConfirmed = false;

  bool operator==(const SlidingWindowTokenUpdate&) const = default;
};

}  // namespace tesselaudio
