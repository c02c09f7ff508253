/*
 * Tests CuaS1FormsOutput, which takes the model's 32-slot logits and probabilities together with
 * the number of live options. It validates them, then keeps the live slots with its own softmax
 * and selected index. The parameterised cases fix the order of the checks: size, then finiteness,
 * then the probability range, then mass in padding slots. The remaining tests trace the softmax by
 * hand, showing that padding is ignored, ties go to the lowest index, and huge logits stay finite.
 */
#include "speech/Decision/CuaS1Forms/CuaS1FormsOutput.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Decision/CuaS1Forms/CuaS1FormsError.h"

namespace tesselaudio {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// 32 logits of which the first `live` are 1, 2, 3, ...; raw probabilities 1/live for live slots.
struct Outputs {
  std::vector<float> logits = std::vector<float>(32, 0.0f);
  std::vector<float> probabilities = std::vector<float>(32, 0.0f);

  // Outputs(5) gives logits 1 to 5 and probabilities of 0.2 in slots 0 to 4, zero elsewhere. That
  // passes every check, so each case breaks it on purpose.
  explicit Outputs(std::size_t live) {
    for (std::size_t i = 0; i < live; ++i) {
      logits[i] = static_cast<float>(i + 1);
      probabilities[i] = 1.0f / static_cast<float>(live);
    }
  }
};

struct BadOutputCase {
  const char* name;
  std::size_t optionCount;
  std::size_t logitCount;
  std::size_t probabilityCount;
  float logit0;
  float probability0;
  float probability31;
  // The text passed to invalidOutput, without the error's prefix.
  std::string message;
};

void PrintTo(const BadOutputCase& c, std::ostream* out) { *out << c.name; }

class CuaS1FormsOutputCheckTest : public testing::TestWithParam<BadOutputCase> {};

TEST_P(CuaS1FormsOutputCheckTest, RefusesInCheckOrder) {
  const auto& c = GetParam();
  Outputs outputs(5);
  outputs.logits[0] = c.logit0;
  outputs.probabilities[0] = c.probability0;
  outputs.probabilities[31] = c.probability31;
  // Resizing after the writes means a 31-long vector loses slot 31's value, and a 33-long one
  // gains a zero in slot 32.
  outputs.logits.resize(c.logitCount, 0.0f);
  outputs.probabilities.resize(c.probabilityCount, 0.0f);
  try {
    // The constructor alone must throw; its result is discarded.
    CuaS1FormsOutput(outputs.logits, outputs.probabilities, c.optionCount);
    FAIL() << "accepted";
  } catch (const CuaS1FormsError& e) {
    EXPECT_EQ(e, CuaS1FormsError::invalidOutput(c.message));
  }
}

// OneOption is refused as a size error even though it also carries a NaN logit, a probability of 2
// and padding mass. This shows size is checked before everything else, and 33 live options are
// refused the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, CuaS1FormsOutputCheckTest,
    testing::Values(
        // Each row breaks its own check and every later one.
        BadOutputCase{"OneOption", 1, 32, 32, kNaN, 2.0f, 0.5f, "Unexpected output size"},
        BadOutputCase{"ThirtyThreeOptions", 33, 32, 32, 1.0f, 0.2f, 0.0f, "Unexpected output size"},
        BadOutputCase{"ThirtyOneLogits", 5, 31, 32, kNaN, 0.2f, 0.0f, "Unexpected output size"},
        BadOutputCase{"ThirtyThreeProbabilities", 5, 32, 33, 1.0f, 0.2f, 0.0f, "Unexpected output size"},
        BadOutputCase{"NaNLogit", 5, 32, 32, kNaN, 1.5f, 0.5f, "Model outputs contain a nonfinite value"},
        BadOutputCase{"InfiniteLogit", 5, 32, 32, -kInfinity, 0.2f, 0.0f, "Model outputs contain a nonfinite value"},
        BadOutputCase{"NaNProbability", 5, 32, 32, 1.0f, kNaN, 0.0f, "Model outputs contain a nonfinite value"},
        BadOutputCase{"ProbabilityAboveOne", 5, 32, 32, 1.0f, 1.5f, 0.5f, "Probabilities must be between zero and one"},
        BadOutputCase{"NegativeProbability", 5, 32, 32, 1.0f, -0.01f, 0.0f,
                      "Probabilities must be between zero and one"},
        BadOutputCase{"PaddingWithMass", 5, 32, 32, 1.0f, 0.2f, 1e-30f, "Padded options received probability mass"}),
    [](const testing::TestParamInfo<BadOutputCase>& info) { return std::string(info.param.name); });

TEST(CuaS1FormsOutputTest, NormalisesLiveLogitsInDoublePrecision) {
  Outputs outputs(3);
  outputs.logits = std::vector<float>(32, 100.0f);  // padding logits must not count
  outputs.logits[0] = 0.5f;
  outputs.logits[1] = 2.25f;
  outputs.logits[2] = -1.0f;
  outputs.probabilities[0] = 0.9f;  // raw values that do not even sum to 1
  // With three live options, the softmax must ignore both the slot-0 probability of 0.9 and the
  // padding logits of 100.
  const CuaS1FormsOutput output(outputs.logits, outputs.probabilities, 3);

  // The largest live logit is 2.25, so e1 = exp(0) = 1 and the other two are exp of their distance
  // below it.
  const double e0 = std::exp(0.5 - 2.25), e1 = 1.0, e2 = std::exp(-1.0 - 2.25);
  const double sum = e0 + e1 + e2;
  EXPECT_EQ(output.probabilities, (std::vector<float>{static_cast<float>(e0 / sum), static_cast<float>(e1 / sum),
                                                      static_cast<float>(e2 / sum)}));
  EXPECT_EQ(output.selectedIndex, 1u);
  EXPECT_EQ(output.logits, (std::vector<float>{0.5f, 2.25f, -1.0f}));
  // rawProbabilities keeps the model's first three values as given, even though they sum to about
  // 1.57.
  EXPECT_EQ(output.rawProbabilities, (std::vector<float>{0.9f, 1.0f / 3, 1.0f / 3}));
}

TEST(CuaS1FormsOutputTest, TiesGoToTheLowestIndex) {
  Outputs outputs(4);
  outputs.logits[0] = 1.0f;
  outputs.logits[1] = 3.0f;
  outputs.logits[2] = 3.0f;
  outputs.logits[3] = 3.0f;
  const CuaS1FormsOutput output(outputs.logits, outputs.probabilities, 4);
  // Slots 1 to 3 tie at 3, and the lowest index wins.
  EXPECT_EQ(output.selectedIndex, 1u);
  EXPECT_EQ(output.probabilities[1], output.probabilities[3]);
}

TEST(CuaS1FormsOutputTest, HugeLogitsStayFinite) {
  Outputs outputs(2);
  outputs.logits[0] = 3e38f;
  outputs.logits[1] = -3e38f;
  const CuaS1FormsOutput output(outputs.logits, outputs.probabilities, 2);
  // The gap of 6e38 exceeds the float range, yet the result is exactly {1, 0}, with no infinity or
  // NaN.
  EXPECT_EQ(output.probabilities, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(output.selectedIndex, 0u);
}

}  // namespace
}  // namespace tesselaudio
