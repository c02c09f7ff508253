#pragma once

namespace tesselaudio {

// One backbone call: `q` rows from cache slot `slotStart`, the first `nPad` of them padding. A value.
struct LFM3AudioChunk {
  int slotStart = 0;
  int q = 0;
  int nPad = 0;

  bool operator==(const LFM3AudioChunk&) const = default;
};

}  // namespace tesselaudio
