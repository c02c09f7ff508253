/*
 * Builds AudioStreamError for its three cases through factories. The description is a generic
 * sentence that names kDomain and the numeric case, so it tells only which case occurred. The
 * localized description is the same for all three.
 */
#include "speech/Shared/AudioStreamError.h"

#include <fmt/format.h>

namespace tesselaudio {

AudioStreamError::AudioStreamError(Case errorCase)
    : platform::Error("AudioStreamError", kDomain, static_cast<int>(errorCase),
                      fmt::format("The operation couldn\u2019t be completed. ({} error {}.)", kDomain,
                                  static_cast<int>(errorCase))) {
  setLocalizedDescription("音声を処理できませんでした。");
}

AudioStreamError AudioStreamError::bufferTooSmall() { return AudioStreamError(Case::bufferTooSmall); }
AudioStreamError AudioStreamError::invalidChunkSkip() { return AudioStreamError(Case::invalidChunkSkip); }
AudioStreamError AudioStreamError::invalidChunkDuration() {
  return AudioStreamError(Case::invalidChunkDuration);
}

}  // namespace tesselaudio
