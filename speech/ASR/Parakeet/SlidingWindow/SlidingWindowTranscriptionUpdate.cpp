/*
 * Lists each timing's token text in order, one string per tokenTimings entry.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.h"

namespace tesselaudio {

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
  std::vector<std::string> out;
  out.reserve(tokenTimings.size());
  for (const auto& timing : tokenTimings) out.push_back(timing.token);
  return out;
}

}  // namespace tesselaudio
