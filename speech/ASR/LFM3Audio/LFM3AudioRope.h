#pragma once

#include <vector>

namespace tesselaudio {

// One rotary-position table: the rotation frequency of every dimension pair of a `headDim`-wide
// attention head, 0 for pairs that do not rotate. A value.
struct LFM3AudioRope {
  int headDim = 0;
  std::vector<float> invFreq;

  // 1 / theta^(2i / headDim) for the first `pairs` pairs, 0 for the rest, in 32-bit floats; no
  // pairs at all when headDim < 2.
  static LFM3AudioRope make(double theta, int pairs, int headDim);

  bool operator==(const LFM3AudioRope&) const = default;
};

}  // namespace tesselaudio
