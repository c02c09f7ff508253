/*
 * Each factory builds the error from its case, using the case's number as the code and its name as
 * the description, under one domain. Every case shares the same localized description.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"

namespace tesselaudio {

SlidingWindowTokenStreamError::SlidingWindowTokenStreamError(Case errorCase, const char* name)
    : platform::Error("SlidingWindowTokenStreamError", kDomain, static_cast<int>(errorCase), name) {
  // One user-facing message serves all cases; only the code and name tell them apart.
  setLocalizedDescription("音声認識に失敗しました。");
}

SlidingWindowTokenStreamError SlidingWindowTokenStreamError::multipleSubscribers() {
  return SlidingWindowTokenStreamError(Case::multipleSubscribers, "multipleSubscribers");
}

SlidingWindowTokenStreamError SlidingWindowTokenStreamError::unavailableJob() {
  return SlidingWindowTokenStreamError(Case::unavailableJob, "unavailableJob");
}

SlidingWindowTokenStreamError SlidingWindowTokenStreamError::invalidNativeUpdate() {
  return SlidingWindowTokenStreamError(Case::invalidNativeUpdate, "invalidNativeUpdate");
}

SlidingWindowTokenStreamError SlidingWindowTokenStreamError::invalidLineage() {
  return SlidingWindowTokenStreamError(Case::invalidLineage, "invalidLineage");
}

}  // namespace tesselaudio
