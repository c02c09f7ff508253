#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoding.h"

#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLMultiArray.h"
#include "tests/support/MultiArrays.h"

namespace tesselaudio {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Pieces naming their ids, so that the text shows which index won the frame.
const std::map<int, std::string> kDigits = {{0, "\u2581zero"}, {1, "\u2581one"}, {2, "\u2581two"}, {3, "\u2581three"}};
constexpr int kBlank = 5;

// The best index starts at 0 with negative infinity and moves only on a strictly larger value, in
// both forms: a frame of nothing above negative infinity gives 0 whatever NaN it holds.
TEST(CtcGreedyDecodingNonFiniteTest, FramesWithoutAFiniteValueGiveIndexZero) {
  struct Case {
    const char* name;
    std::vector<float> frame;
    std::string text;
  };
  const Case cases[] = {
      {"NaN then negative infinity", {kNaN, -kInf, -kInf, -kInf}, "zero"},
      {"negative infinity after leading NaNs", {kNaN, kNaN, -kInf, kNaN}, "zero"},
      {"negative infinity then NaN", {-kInf, kNaN, -kInf, kNaN}, "zero"},
      {"a number after NaN wins", {kNaN, -kInf, -3, kNaN}, "two"},
      {"positive infinity wins", {kNaN, kInf, -1, kNaN}, "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ctcGreedyDecode({c.frame}, kDigits, kBlank), c.text);
    const std::vector<double> values(c.frame.begin(), c.frame.end());
    const auto array = testsupport::makeArray({1, 1, static_cast<int64_t>(values.size())}, values);
    EXPECT_EQ(ctcGreedyDecode(*array, kDigits, kBlank), c.text);
  }
}

}  // namespace
}  // namespace tesselaudio
