#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// IEEE 754 binary16 ("half float") conversion, the one place in the project that does it.
// Rounds to nearest even; infinities stay infinities, NaN stays NaN, values beyond the half range
// become infinities and values below its smallest subnormal become signed zeros. Pure functions,
// safe from any thread.

// The binary16 bits nearest to `value`.
uint16_t float16FromFloat(float value);

// The float32 value of the binary16 bits (exact: every half value is a float value).
float floatFromFloat16(uint16_t bits);

// Converts `count` values; uses the CPU's half-float instructions when it has them, bit-equal to
// float16FromFloat either way. REQUIRES: the ranges do not overlap.
void convertFloatToFloat16(const float* source, uint16_t* destination, size_t count);
// Uses the CPU's half-float instructions when it has them; bit-equal to floatFromFloat16 either way.
void convertFloat16ToFloat(const uint16_t* source, float* destination, size_t count);

namespace detail {
// The two paths of convertFloat16ToFloat, for tests and benchmarks.
void convertFloat16ToFloatPortable(const uint16_t* source, float* destination, size_t count);
// REQUIRES: hasFloat16Instructions().
void convertFloat16ToFloatWithInstructions(const uint16_t* source, float* destination, size_t count);
// The two paths of convertFloatToFloat16, likewise.
void convertFloatToFloat16Portable(const float* source, uint16_t* destination, size_t count);
// REQUIRES: hasFloat16Instructions().
void convertFloatToFloat16WithInstructions(const float* source, uint16_t* destination, size_t count);
// Whether this CPU converts half floats in hardware (x86 F16C with AVX).
bool hasFloat16Instructions();
}  // namespace detail

}  // namespace platform
