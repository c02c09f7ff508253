#pragma once

#include <cstdint>
#include <optional>

namespace tesselaudio::detail {

enum class FrameRounding { towardZero, down, up };

// The CTC frame at `seconds`: seconds / frameDuration rounded as asked. None when the frame
// duration is not finite and positive, or the quotient is not finite or beyond ±2^53, where
// turning it into an integer would be undefined or frame arithmetic could overflow. Pure.
std::optional<std::int64_t> frameAt(double seconds, double frameDuration, FrameRounding rounding);

}  // namespace tesselaudio::detail
