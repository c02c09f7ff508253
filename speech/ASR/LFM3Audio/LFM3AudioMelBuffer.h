#pragma once

#include <vector>

namespace tesselaudio {

// Log-mel frames of the LFM3 audio front end: 128 bands by `frames` columns, band-major (band m
// of frame t at m·frames + t), 100 frames per second. A value.
struct LFM3AudioMelBuffer {
  static constexpr int kBands = 128;

  std::vector<float> data;
  int frames = 0;

  // Puts `other`'s frames after this buffer's frames.
  void append(const LFM3AudioMelBuffer& other);

  // Frames [first, end) as a new buffer.
  // REQUIRES: 0 <= first <= end <= frames.
  LFM3AudioMelBuffer columns(int first, int end) const;

  bool operator==(const LFM3AudioMelBuffer&) const = default;
};

}  // namespace tesselaudio
