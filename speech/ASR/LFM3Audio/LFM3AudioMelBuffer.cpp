/*
 * Joins and slices band-major mel buffers. A frame's 128 values are spread one per band row, not
 * stored together, so every operation copies band by band into a newly sized vector.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioMelBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <utility>

namespace tesselaudio {
namespace {

// Row m of `from`'s frames [first, end) copied to row m of `to` starting at column `at`.
void copyColumns(const LFM3AudioMelBuffer& from, int first, int end, std::vector<float>& to, int toFrames, int at) {
  for (int m = 0; m < LFM3AudioMelBuffer::kBands; ++m) {
    const auto source = from.data.begin() + static_cast<std::ptrdiff_t>(m) * from.frames;
    std::copy(source + first, source + end, to.begin() + static_cast<std::ptrdiff_t>(m) * toFrames + at);
  }
}

}  // namespace

void LFM3AudioMelBuffer::append(const LFM3AudioMelBuffer& other) {
  // An empty `other` leaves this buffer untouched.
  if (other.frames == 0) return;
  const int total = frames + other.frames;
  // Every band row moves when the frame count changes. For example, joining 3 and 2 frames puts
  // band 1 of the other buffer's frame 0 at 1·5 + 3 = 8.
  std::vector<float> joined(static_cast<std::size_t>(kBands) * static_cast<std::size_t>(total));
  copyColumns(*this, 0, frames, joined, total, 0);
  copyColumns(other, 0, other.frames, joined, total, frames);
  data = std::move(joined);
  frames = total;
}

LFM3AudioMelBuffer LFM3AudioMelBuffer::columns(int first, int end) const {
  // The assert only checks in debug builds.
  assert(0 <= first && first <= end && end <= frames);
  LFM3AudioMelBuffer slice;
  slice.frames = end - first;
  slice.data.resize(static_cast<std::size_t>(kBands) * static_cast<std::size_t>(slice.frames));
  copyColumns(*this, first, end, slice.data, slice.frames, 0);
  return slice;
}

}  // namespace tesselaudio
