#include <cstddef>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/VectorOps.h"

namespace platform::dsp {
namespace {

// Streaming stores cover the aligned middle; the ends before alignment and the tail take plain
// stores. Every split of the two must copy every value and nothing beyond.
TEST(CopyForHandOffTest, CopiesEveryValueAtAnyAlignmentAndLength) {
  std::vector<float> from(64);
  std::iota(from.begin(), from.end(), 1.0f);
  for (std::size_t offset : {0, 1, 2, 3}) {
    for (std::size_t length : {0, 1, 3, 4, 5, 8, 17, 40}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << length);
      std::vector<float> to(offset + length + 4, -1.0f);
      copyForHandOff({from.data() + 1, length}, to.data() + offset);
      for (std::size_t i = 0; i < to.size(); ++i) {
        const bool inside = i >= offset && i < offset + length;
        ASSERT_EQ(to[i], inside ? from[1 + i - offset] : -1.0f) << "at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace platform::dsp
