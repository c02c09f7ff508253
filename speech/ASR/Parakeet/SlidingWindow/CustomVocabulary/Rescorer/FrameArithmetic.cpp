/*
 * Turns a time in seconds into an integer CTC frame index. It refuses any input whose quotient
 * can't be converted to int64 with headroom for later arithmetic.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/FrameArithmetic.h"

#include <cmath>

namespace tesselaudio::detail {
namespace {

constexpr double kLargestFrame = 9007199254740992.0;  // 2^53

}  // namespace

std::optional<std::int64_t> frameAt(double seconds, double frameDuration, FrameRounding rounding) {
  // The negated comparison also rejects a NaN duration, since NaN fails every comparison.
  if (!std::isfinite(frameDuration) || !(frameDuration > 0)) return std::nullopt;
  const double frames = seconds / frameDuration;
  if (!std::isfinite(frames)) return std::nullopt;
  double rounded = frames;
  // For example, 0.75 s at 0.5 s per frame is 1.5, giving 1 toward zero or down and 2 up. -0.75 s
  // gives -1 toward zero or up and -2 down.
  switch (rounding) {
    case FrameRounding::towardZero:
      rounded = std::trunc(frames);
      break;
    case FrameRounding::down:
      rounded = std::floor(frames);
      break;
    case FrameRounding::up:
      rounded = std::ceil(frames);
      break;
  }
  // The bound is checked after rounding, so exactly ±2^53 is still accepted.
  if (std::fabs(rounded) > kLargestFrame) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace tesselaudio::detail
