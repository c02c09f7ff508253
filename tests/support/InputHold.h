#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/audio/PacedAudioInput.h"

namespace testsupport {

// Holds a paced input before the chunk at a chosen frame until the test moves the hold on, so that
// the test acts at exact places in the audio. Give beforeChunk() to the input's pacing.
struct InputHold {
  std::atomic<std::int64_t> at = -1;      // the frame to hold before; -1: none
  std::atomic<std::int64_t> heldAt = -1;  // the frame held before now; -1: none
  std::atomic<bool> abandoned = false;    // lets every hold go, for good

  // On the input's thread: waits while `frame` is the one to hold before.
  void beforeChunk(std::int64_t frame);

  // Pacing at full speed in chunks of `chunkFrames`, held by `hold`.
  static platform::PacedAudioInput::Pacing fullSpeed(std::shared_ptr<InputHold> hold, std::uint32_t chunkFrames);
};

}  // namespace testsupport
