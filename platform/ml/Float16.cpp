#include "platform/ml/Float16.h"

#include <bit>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace platform {

uint16_t float16FromFloat(float value) {
  constexpr uint32_t kFloatInfinity = 255u << 23;
  constexpr uint32_t kHalfOverflow = (127u + 16u) << 23;
  constexpr uint32_t kSubnormalMagic = ((127u - 15u) + (23u - 10u) + 1u) << 23;

  uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t sign = bits & 0x80000000u;
  bits ^= sign;
  uint16_t half;
  if (bits >= kHalfOverflow) {
    half = bits > kFloatInfinity ? 0x7e00 : 0x7c00;
  } else if (bits < (113u << 23)) {
    // Subnormal half: let the float adder do the rounding by aligning the mantissa with a magic number.
    const float aligned = std::bit_cast<float>(bits) + std::bit_cast<float>(kSubnormalMagic);
    half = static_cast<uint16_t>(std::bit_cast<uint32_t>(aligned) - kSubnormalMagic);
  } else {
    const uint32_t mantissaOdd = (bits >> 13) & 1u;
    bits += (static_cast<uint32_t>(15 - 127) << 23) + 0xfffu;
    bits += mantissaOdd;
    half = static_cast<uint16_t>(bits >> 13);
  }
  return static_cast<uint16_t>(half | (sign >> 16));
}

float floatFromFloat16(uint16_t half) {
  constexpr uint32_t kMagic = 113u << 23;
  constexpr uint32_t kShiftedExponent = 0x7c00u << 13;
  uint32_t bits = (half & 0x7fffu) << 13;
  const uint32_t exponent = kShiftedExponent & bits;
  bits += (127u - 15u) << 23;
  if (exponent == kShiftedExponent) {
    bits += (128u - 16u) << 23;
  } else if (exponent == 0) {
    bits += 1u << 23;
    bits = std::bit_cast<uint32_t>(std::bit_cast<float>(bits) - std::bit_cast<float>(kMagic));
  }
  bits |= static_cast<uint32_t>(half & 0x8000u) << 16;
  return std::bit_cast<float>(bits);
}


namespace {

// floatFromFloat16 without branches: scaling by 2^112 moves the exponent bias from 15 to 127
// (subnormal halves become normal floats exactly), and infinities and NaN take the float's
// all-ones exponent with their mantissa.
float floatFromFloat16WithoutBranches(uint32_t half) {
  const uint32_t magnitude = (half & 0x7fffu) << 13;
  const uint32_t scaled = std::bit_cast<uint32_t>(std::bit_cast<float>(magnitude) * 0x1p112f);
  const uint32_t special = 0u - static_cast<uint32_t>((half & 0x7c00u) == 0x7c00u);
  const uint32_t bits = (scaled & ~special) | ((magnitude | 0x7f800000u) & special);
  return std::bit_cast<float>(bits | ((half & 0x8000u) << 16));
}

}  // namespace

namespace detail {

void convertFloat16ToFloatPortable(const uint16_t* source, float* destination, size_t count) {
  // Blocks of a fixed size are what the compiler vectorises at -O2.
  constexpr size_t kBlock = 8;
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    float block[kBlock];
    for (size_t k = 0; k < kBlock; ++k) block[k] = floatFromFloat16WithoutBranches(source[i + k]);
    for (size_t k = 0; k < kBlock; ++k) destination[i + k] = block[k];
  }
  for (; i < count; ++i) destination[i] = floatFromFloat16WithoutBranches(source[i]);
}

void convertFloatToFloat16Portable(const float* source, uint16_t* destination, size_t count) {
  for (size_t i = 0; i < count; ++i) destination[i] = float16FromFloat(source[i]);
}

#if defined(__x86_64__) || defined(__i386__)

bool hasFloat16Instructions() {
  // F16C is asked of CPUID (leaf 1, ECX) directly: clang's __builtin_cpu_supports does not know it.
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  }();
  return has;
}

__attribute__((target("avx,f16c"))) void convertFloat16ToFloatWithInstructions(const uint16_t* source,
                                                                                float* destination, size_t count) {
  constexpr size_t kBlock = 8;
  const __m128i magnitude = _mm_set1_epi16(0x7fff);
  const __m128i infinity = _mm_set1_epi16(0x7c00);
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    // The instruction quiets signalling NaNs; blocks holding any NaN take the portable path so that
    // every payload comes out as floatFromFloat16 gives it.
    const __m128i nan = _mm_cmpgt_epi16(_mm_and_si128(halves, magnitude), infinity);
    if (_mm_movemask_epi8(nan) != 0) {
      convertFloat16ToFloatPortable(source + i, destination + i, kBlock);
      continue;
    }
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
  }
  convertFloat16ToFloatPortable(source + i, destination + i, count - i);
}

__attribute__((target("avx,f16c"))) void convertFloatToFloat16WithInstructions(const float* source,
                                                                                uint16_t* destination, size_t count) {
  constexpr size_t kBlock = 8;
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    const __m256 values = _mm256_loadu_ps(source + i);
    // The instruction keeps a NaN's payload where float16FromFloat gives 0x7e00: blocks holding
    // any NaN take the portable path.
    if (_mm256_movemask_ps(_mm256_cmp_ps(values, values, _CMP_UNORD_Q)) != 0) {
      convertFloatToFloat16Portable(source + i, destination + i, kBlock);
      continue;
    }
    // Rounding to nearest even, as float16FromFloat rounds, whatever MXCSR says.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i),
                     _mm256_cvtps_ph(values, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  convertFloatToFloat16Portable(source + i, destination + i, count - i);
}

#else

bool hasFloat16Instructions() { return false; }

void convertFloat16ToFloatWithInstructions(const uint16_t* source, float* destination, size_t count) {
  convertFloat16ToFloatPortable(source, destination, count);
}

void convertFloatToFloat16WithInstructions(const float* source, uint16_t* destination, size_t count) {
  convertFloatToFloat16Portable(source, destination, count);
}

#endif

}  // namespace detail

void convertFloatToFloat16(const float* source, uint16_t* destination, size_t count) {
  if (detail::hasFloat16Instructions()) {
    detail::convertFloatToFloat16WithInstructions(source, destination, count);
  } else {
    detail::convertFloatToFloat16Portable(source, destination, count);
  }
}

void convertFloat16ToFloat(const uint16_t* source, float* destination, size_t count) {
  if (detail::hasFloat16Instructions()) {
    detail::convertFloat16ToFloatWithInstructions(source, destination, count);
  } else {
    detail::convertFloat16ToFloatPortable(source, destination, count);
  }
}

}  // namespace platform
