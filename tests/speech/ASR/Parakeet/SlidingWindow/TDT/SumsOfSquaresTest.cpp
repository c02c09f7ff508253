#include "speech/ASR/Parakeet/SlidingWindow/TDT/SumsOfSquares.h"

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace tesselaudio {
namespace {

// Sums side by side must equal, bit for bit, sums added one sample after another: the long-audio
// plan and the repair threshold compare them against fixed limits.
template <class Sum>
void expectSameAsOneByOne(const std::vector<float>& samples, std::size_t stride, std::size_t length, std::size_t count) {
  std::vector<Sum> sums(count, -1);
  detail::sumsOfSquares<Sum>(samples, stride, length, sums);
  for (std::size_t k = 0; k < count; ++k) {
    Sum expected = 0;
    for (std::size_t i = k * stride; i < k * stride + length; ++i) {
      expected += static_cast<Sum>(samples[i]) * static_cast<Sum>(samples[i]);
    }
    EXPECT_EQ(sums[k], expected) << "span " << k;
  }
}

TEST(SumsOfSquaresTest, EqualToSumsAddedOneByOne) {
  // Values whose sums round differently in another order.
  std::vector<float> samples(40000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.37) * (1 + static_cast<double>(i % 97)));
  }
  struct Case {
    const char* name;
    std::size_t stride, length, count;
  };
  const Case cases[] = {
      {"None", 1280, 1280, 0},
      {"FewerThanALaneSet", 1280, 1280, 5},
      {"WholeLaneSets", 1280, 1280, 16},
      {"LaneSetsAndARest", 1280, 1280, 19},
      {"OverlappingSpans", 1280, 2560, 29},
      {"SpansWithGaps", 1500, 700, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAsOneByOne<float>(samples, c.stride, c.length, c.count);
    expectSameAsOneByOne<double>(samples, c.stride, c.length, c.count);
  }
}

}  // namespace
}  // namespace tesselaudio
