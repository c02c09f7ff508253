#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <span>

namespace tesselaudio::detail {

// The sum of the squares of `samples`, added in sample order in `Sum` (float or double).
template <class Sum>
Sum sumOfSquares(std::span<const float> samples) {
  Sum sum = 0;
  for (const float sample : samples) sum += static_cast<Sum>(sample) * static_cast<Sum>(sample);
  return sum;
}

// out[k] = sumOfSquares<Sum>(samples.subspan(k × stride, length)) for every k, bit for bit. A
// single running sum waits on each addition before the next; adding eight spans side by side, each
// still in its own sample order, lets their additions overlap without changing any result.
// REQUIRES: (out.size() − 1) × stride + length ≤ samples.size() when out is not empty.
template <class Sum>
void sumsOfSquares(std::span<const float> samples, std::size_t stride, std::size_t length, std::span<Sum> out) {
  assert(out.empty() || (out.size() - 1) * stride + length <= samples.size());
  constexpr std::size_t kLanes = 8;
  std::size_t k = 0;
  for (; k + kLanes <= out.size(); k += kLanes) {
    const float* base = samples.data() + k * stride;
    std::array<Sum, kLanes> sums{};
    for (std::size_t i = 0; i < length; ++i) {
      // Unrolled, the sums stay in registers.
#pragma GCC unroll 8
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        const auto sample = static_cast<Sum>(base[lane * stride + i]);
        sums[lane] += sample * sample;
      }
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) out[k + lane] = sums[lane];
  }
  for (; k < out.size(); ++k) out[k] = sumOfSquares<Sum>(samples.subspan(k * stride, length));
}

}  // namespace tesselaudio::detail
