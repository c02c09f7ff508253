/*
 * Checks the scalar converters float16FromFloat and floatFromFloat16 against known values,
 * round-to-nearest-even ties, overflow to infinity, underflow to zero and a round trip of every
 * half. The scalar results then serve as the reference for the array converters: the dispatched
 * convertFloat16ToFloat and convertFloatToFloat16, the portable narrowing path, and the
 * instruction path when hasFloat16Instructions reports it. Results are compared as bit patterns so
 * that signed zeros are told apart.
 */
#include "platform/ml/Float16.h"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// One known pairing: a label for SCOPED_TRACE, a float and the half bits it must map to.
struct Case {
  const char* name;
  float value;
  uint16_t bits;
};

TEST(Float16Test, ConvertsKnownValuesBothWays) {
  const Case cases[] = {
      {"zero", 0.0f, 0x0000},
      {"negativeZero", -0.0f, 0x8000},
      {"one", 1.0f, 0x3c00},
      {"minusTwo", -2.0f, 0xc000},
      {"largest", 65504.0f, 0x7bff},
      {"smallestNormal", 6.103515625e-05f, 0x0400},
      {"smallestSubnormal", 5.9604644775390625e-08f, 0x0001},
      {"largestSubnormal", 6.097555160522461e-05f, 0x03ff},
      {"infinity", std::numeric_limits<float>::infinity(), 0x7c00},
      {"minusInfinity", -std::numeric_limits<float>::infinity(), 0xfc00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(float16FromFloat(c.value), c.bits);
    // Comparing bit patterns rather than floats keeps -0.0 from passing as 0.0.
    EXPECT_EQ(std::bit_cast<uint32_t>(floatFromFloat16(c.bits)), std::bit_cast<uint32_t>(c.value));
  }
}

TEST(Float16Test, RoundsToNearestEvenAndSaturatesToInfinity) {
  // Halves at the top exponent are 32 apart, so 65520 lies halfway between 65504 (odd mantissa,
  // 0x7bff) and 65536; the tie goes to even, past the largest finite half, giving infinity. At
  // 2^-25, half the smallest subnormal 2^-24 ties between 0 and 0x0001 and goes to 0; at 1.5 *
  // 2^-24 it ties between 0x0001 and 0x0002 and goes to 0x0002.
  const Case cases[] = {
      // 1 + 2^-11 lies halfway between 1 and the next half; ties go to the even mantissa (1).
      {"tieToEvenDown", 1.00048828125f, 0x3c00},
      // 1 + 3 * 2^-11 lies halfway between odd 0x3c01 and even 0x3c02.
      {"tieToEvenUp", 1.00146484375f, 0x3c02},
      {"justAboveHalfway", 1.0005f, 0x3c01},
      {"roundsUpToInfinity", 65520.0f, 0x7c00},
      {"staysFinite", 65519.0f, 0x7bff},
      {"beyondRange", 1e6f, 0x7c00},
      {"underflowsToZero", 1e-9f, 0x0000},
      {"halfOfSmallestSubnormalTiesToZero", 2.98023223876953125e-08f, 0x0000},
      {"subnormalRounding", 8.940696716308594e-08f, 0x0002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(float16FromFloat(c.value), c.bits);
  }
}

TEST(Float16Test, KeepsNaN) {
  // Only NaN-ness is checked here, not the payload bits.
  EXPECT_TRUE(std::isnan(floatFromFloat16(float16FromFloat(std::numeric_limits<float>::quiet_NaN()))));
  EXPECT_TRUE(std::isnan(floatFromFloat16(0x7e00)));
}

TEST(Float16Test, EveryHalfValueSurvivesTheRoundTrip) {
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const auto half = static_cast<uint16_t>(bits);
    const float value = floatFromFloat16(half);
    // NaN results are left out, so every other half, including both zeros, the subnormals and the
    // infinities, must come back to the same bits.
    if (std::isnan(value)) continue;
    ASSERT_EQ(float16FromFloat(value), half) << "bits " << bits;
  }
}

TEST(Float16Test, ArrayConversionMatchesSingleValuesBitForBit) {
  std::vector<uint16_t> halves(0x10000);
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) halves[bits] = static_cast<uint16_t>(bits);
  std::vector<float> floats(halves.size());
  convertFloat16ToFloat(halves.data(), floats.data(), halves.size());
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
    ASSERT_EQ(std::bit_cast<uint32_t>(floats[bits]), std::bit_cast<uint32_t>(floatFromFloat16(halves[bits])))
        << "bits " << bits;
  }
}

// Float bit patterns across the whole range, a block of eight at a time with a NaN now and then
// among ordinary values, so that both the instruction path and its NaN fallback are taken.
std::vector<float> sweptFloats() {
  std::vector<float> values;
  // The counter is 64-bit so that the loop can pass 0xffffffff and end; a step of 4093 gives
  // 1,049,345 patterns from 0 up to 4294964992.
  for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 4093) values.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits)));
  for (float v : {65519.0f, 65520.0f, 65504.0f, 2.98023223876953125e-08f, 8.940696716308594e-08f, -0.0f,
                  std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity()}) {
    values.push_back(v);
  }
  values.push_back(std::bit_cast<float>(0x7fa00001u));  // a signalling NaN with a payload
  values.push_back(1.0f);
  values.push_back(-std::numeric_limits<float>::quiet_NaN());
  return values;
}

TEST(Float16Test, ArrayNarrowingMatchesSingleValuesBitForBit) {
  const std::vector<float> values = sweptFloats();
  std::vector<uint16_t> portable(values.size()), converted(values.size());
  detail::convertFloatToFloat16Portable(values.data(), portable.data(), values.size());
  convertFloatToFloat16(values.data(), converted.data(), values.size());
  // Starting from the portable result makes the instruction check pass trivially on machines
  // without the instructions.
  std::vector<uint16_t> viaInstructions = portable;
  if (detail::hasFloat16Instructions()) {
    detail::convertFloatToFloat16WithInstructions(values.data(), viaInstructions.data(), values.size());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const uint16_t expected = float16FromFloat(values[i]);
    ASSERT_EQ(portable[i], expected) << "float bits " << std::bit_cast<uint32_t>(values[i]);
    ASSERT_EQ(converted[i], expected) << "float bits " << std::bit_cast<uint32_t>(values[i]);
    ASSERT_EQ(viaInstructions[i], expected) << "float bits " << std::bit_cast<uint32_t>(values[i]);
  }
}

TEST(Float16Test, ConvertsArrays) {
  const float values[] = {0.5f, -3.25f, 1024.0f};
  uint16_t halves[3];
  float back[3];
  convertFloatToFloat16(values, halves, 3);
  convertFloat16ToFloat(halves, back, 3);
  // Exact equality holds because 0.5, -3.25 and 1024 are all exactly representable as halves.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(back[i], values[i]);
}

}  // namespace
}  // namespace platform
