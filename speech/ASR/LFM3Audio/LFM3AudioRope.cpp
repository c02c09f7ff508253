/*
 * Builds the inverse frequencies in 32-bit floats. For example, headDim 4, theta 10000 and pairs 1
 * give {1, 0}.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioRope.h"

#include <cmath>

namespace tesselaudio {

LFM3AudioRope LFM3AudioRope::make(double theta, int pairs, int headDim) {
  LFM3AudioRope rope{headDim, {}};
  if (headDim < 2) return rope;
  const float base = static_cast<float>(theta);
  const float width = static_cast<float>(headDim);
  for (int i = 0; i < headDim / 2; ++i)
    rope.invFreq.push_back(i < pairs ? 1.0f / powf(base, static_cast<float>(2 * i) / width) : 0.0f);
  return rope;
}

}  // namespace tesselaudio
