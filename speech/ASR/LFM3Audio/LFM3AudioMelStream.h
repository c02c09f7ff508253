#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "speech/ASR/LFM3Audio/LFM3AudioLogMel.h"
#include "speech/ASR/LFM3Audio/LFM3AudioMelBuffer.h"

namespace tesselaudio {

// The LFM3 log-mel front end over a live stream: samples come in pieces, frames come out as soon
// as they are complete, and the final push pads the end the way the whole-run path does, so the
// frames of all pushes are exactly the frames of the whole recording. One per live session; a
// value, not locked.
struct LFM3AudioMelStream {
  LFM3AudioLogMel mel;
  // Samples not consumed yet; the first is sample emittedFrames·160 of the stream.
  std::vector<float> pending;
  std::int64_t totalSamples = 0;
  std::int64_t emittedFrames = 0;
  // Set by the final push; later pushes produce nothing.
  bool finished = false;

  explicit LFM3AudioMelStream(LFM3AudioLogMel mel = {});

  // Adds `samples` and returns the frames that became complete; with `isFinal` also the padded
  // frames up to the end of the stream. After the final push, returns no frames and changes nothing.
  LFM3AudioMelBuffer push(std::span<const float> samples, bool isFinal);

 private:
  LFM3AudioMelBuffer pushOpen();
  LFM3AudioMelBuffer pushFinal();
};

}  // namespace tesselaudio
