/*
 * Supplies a per-chunk pacing callback that parks the input, in 1 ms sleeps, before the frame in
 * `at`, showing that frame in `heldAt` until `at` changes or the hold is abandoned.
 */
#include "tests/support/InputHold.h"

#include <chrono>
#include <thread>

namespace testsupport {

void InputHold::beforeChunk(std::int64_t frame) {
  if (frame != at) return;
  heldAt = frame;
  while (at == frame && !abandoned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  heldAt = -1;
}

platform::PacedAudioInput::Pacing InputHold::fullSpeed(std::shared_ptr<InputHold> hold, std::uint32_t chunkFrames) {
  platform::PacedAudioInput::Pacing pacing;
  pacing.speed = 0;
  pacing.chunkFrames = chunkFrames;
  // The lambda owns the shared hold, so the hold lives as long as the pacing does.
  pacing.beforeChunk = [hold = std::move(hold)](std::int64_t frame) { hold->beforeChunk(frame); };
  return pacing;
}

}  // namespace testsupport
