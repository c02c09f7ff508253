/*
 * Buffers incoming samples and emits each mel frame once its 400 samples are present, dropping
 * samples no later frame needs. The final push pads the end with zeros, so the frames from all
 * pushes together match one whole-run call.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioMelStream.h"

#include <utility>

namespace tesselaudio {
namespace {

constexpr std::int64_t kWindow = LFM3AudioLogMel::kWindow;
constexpr std::int64_t kHop = LFM3AudioLogMel::kHop;

}  // namespace

LFM3AudioMelStream::LFM3AudioMelStream(LFM3AudioLogMel mel) : mel(std::move(mel)) {}

LFM3AudioMelBuffer LFM3AudioMelStream::push(std::span<const float> samples, bool isFinal) {
  if (finished) return {};
  pending.insert(pending.end(), samples.begin(), samples.end());
  totalSamples += static_cast<std::int64_t>(samples.size());
  return isFinal ? pushFinal() : pushOpen();
}

LFM3AudioMelBuffer LFM3AudioMelStream::pushOpen() {
  const auto count = static_cast<std::int64_t>(pending.size());
  if (count < kWindow) return {};
  // For example, 720 pending samples give (720 − 400) / 160 + 1 = 3 frames from all 720 samples.
  // Erasing 480 then leaves 240, starting at frame 3.
  const std::int64_t ready = (count - kWindow) / kHop + 1;
  LFM3AudioMelBuffer frames = mel.frames(pending.data(), static_cast<std::size_t>((ready - 1) * kHop + kWindow));
  // The tail that later frames still overlap stays.
  pending.erase(pending.begin(), pending.begin() + ready * kHop);
  emittedFrames += ready;
  return frames;
}

LFM3AudioMelBuffer LFM3AudioMelStream::pushFinal() {
  const auto length = static_cast<std::int64_t>(LFM3AudioLogMel::wholeRunLength(static_cast<std::size_t>(totalSamples)));
  // For example, with 1000 samples in total the run length is 1040, so lastFrame is 4. If 4 frames
  // were already emitted, the 360 pending samples are zero-padded to 400 for one last frame.
  const std::int64_t lastFrame = (length - kWindow) / kHop;
  const std::int64_t ready = lastFrame - emittedFrames + 1;
  LFM3AudioMelBuffer frames;
  if (ready > 0) {
    // Even with fewer than 400 samples in total, one padded frame comes out, as in the whole-run
    // path.
    pending.resize(static_cast<std::size_t>((ready - 1) * kHop + kWindow), 0.0f);
    frames = mel.frames(pending.data(), pending.size());
    emittedFrames += ready;
  }
  pending.clear();
  finished = true;
  return frames;
}

}  // namespace tesselaudio
