#pragma once

#include <vector>

namespace tesselaudio {

// One planned call of the LFM3 audio encoder, for n output tokens per call. A value.
struct LFM3AudioEncoderCall {
  // 128 bands × (8·n + 8) frames, band-major: 8 frames of context, then the call's new frames.
  std::vector<float> mel;
  // Validity after the first and the second 2× time reduction: 4·n + 4 and 2·n + 2 values, 1 or 0.
  std::vector<float> m1;
  std::vector<float> m2;
  // Attention: n rows × (fifo + n) columns, 0 allowed, −30000 masked.
  std::vector<float> mask;
  // How many of the call's n output rows are real.
  int outputRows = 0;

  bool operator==(const LFM3AudioEncoderCall&) const = default;
};

}  // namespace tesselaudio
