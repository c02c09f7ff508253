#include "platform/ml/Float16.h"

#include <bit>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using Convert = void (*)(const uint16_t*, float*, size_t);

struct Path {
  const char* name;
  Convert convert;
};

std::vector<Path> paths() {
  std::vector<Path> all = {{"portable", detail::convertFloat16ToFloatPortable}, {"dispatched", convertFloat16ToFloat}};
  if (detail::hasFloat16Instructions()) all.push_back({"instructions", detail::convertFloat16ToFloatWithInstructions});
  return all;
}

// Every half value, from each start offset and with lengths that leave tails of every size, must
// come out with the bits that floatFromFloat16 gives (zeros, subnormals, infinities, every NaN).
TEST(Float16PathsTest, EveryPathMatchesSingleValuesBitForBit) {
  std::vector<uint16_t> halves(0x10000 + 16);
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i);
  for (const Path& path : paths()) {
    SCOPED_TRACE(path.name);
    for (size_t offset = 0; offset < 8; ++offset) {
      for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{23}, size_t{0x10000}}) {
        std::vector<float> floats(count + 1, -1.0f);
        path.convert(halves.data() + offset, floats.data(), count);
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(floats[i]), std::bit_cast<uint32_t>(floatFromFloat16(halves[offset + i])))
              << "offset " << offset << ", count " << count << ", half " << halves[offset + i];
        }
        ASSERT_EQ(floats[count], -1.0f) << "wrote past " << count << " values";
      }
    }
  }
}

TEST(Float16PathsTest, SignallingNaNKeepsItsPayloadAmongOrdinaryValues) {
  // A signalling NaN (quiet bit clear) between ordinary values in one block of eight.
  const uint16_t halves[] = {0x3c00, 0x0001, 0x8000, 0x7c01, 0xfc00, 0x7bff, 0x7e00, 0xfd55};
  const uint32_t expected[] = {0x3f800000, 0x33800000, 0x80000000, 0x7f802000,
                               0xff800000, 0x477fe000, 0x7fc00000, 0xffaaa000};
  for (const Path& path : paths()) {
    SCOPED_TRACE(path.name);
    float floats[8];
    path.convert(halves, floats, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(floats[i]), expected[i]) << "value " << i;
  }
}

}  // namespace
}  // namespace platform
