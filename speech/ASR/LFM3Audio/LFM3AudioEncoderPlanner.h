#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "speech/ASR/LFM3Audio/LFM3AudioEncoderCall.h"
#include "speech/ASR/LFM3Audio/LFM3AudioMelBuffer.h"

namespace tesselaudio {

// Cuts one stream of log-mel frames into encoder calls of `tokensPerCall` output tokens (8 frames
// each) and builds every call's mel block and masks. Filled member by member; one per stream:
// pushes, one final push, nothing after. A value; not locked.
//
//   LFM3AudioEncoderPlanner planner;  // 12 tokens per call, fifo 31, window 32
//   for (auto& frames : stream) encoder.run(planner.push(frames, false), 12, rows);
//   encoder.run(planner.push({}, true), 12, rows);
struct LFM3AudioEncoderPlanner {
  static constexpr float kMasked = -30000.0f;
  static constexpr int kFramesPerToken = 8;
  static constexpr int kContextFrames = 8;

  // n: output tokens per call. REQUIRES: > 0.
  int tokensPerCall = 12;
  // Earlier tokens the encoder's attention cache holds.
  int fifo = 31;
  // Attention reach: a token sees itself and the window − 1 tokens before it.
  int window = 32;
  // Frames received but not yet planned.
  LFM3AudioMelBuffer pending;
  // The 8 frames (128 × 8, band-major) before the next call; absent before the first call.
  std::optional<std::vector<float>> context;
  // Output tokens planned so far.
  int tokens = 0;
  // Set by the final push.
  bool finished = false;

  // Appends `frames` and returns the calls that are now complete. The final push returns exactly
  // one final call last (0 output rows when nothing was left), and every push after it none.
  std::vector<LFM3AudioEncoderCall> push(const LFM3AudioMelBuffer& frames, bool isFinal);

  // The call of `frames` (at most 8·n of them) after the current context; advances context and
  // tokens.
  LFM3AudioEncoderCall makeCall(const LFM3AudioMelBuffer& frames, bool final);

  // The pair (m1, m2) for a call of `length` valid frames, counted from the block's first column
  // when there is context; `first` shifts them past the empty context of the first call.
  std::pair<std::vector<float>, std::vector<float>> stageMasks(bool first, int length) const;

 private:
  std::vector<float> melBlock(const LFM3AudioMelBuffer& frames) const;
  std::vector<float> attentionMask() const;
  void keepContext(const LFM3AudioMelBuffer& frames, int outputRows);
};

}  // namespace tesselaudio
