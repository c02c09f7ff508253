/*
 * Tests CuaS1FormsManager over models built by the test support library, each with chosen
 * deviations. It covers the constructor's interface checks, and score's option selection,
 * probabilities, truncation flags and refusals. The built model gives each option a logit from its
 * byte sum, which logitOf recomputes, so expected results can be worked out by hand.
 * CuaS1FormsManagerTest keeps the model and manager as fixture members. A test can then hold a
 * manager reference and query the model's prediction count afterwards.
 */
#include "speech/Decision/CuaS1Forms/CuaS1FormsManager.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <stop_token>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsError.h"
#include "tests/support/CuaS1FormsModelBuilder.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using testsupport::CuaS1FormsStandInOptions;
using testsupport::ElementType;

// The description of the CuaS1FormsError a body throws, or "" when it returns.
constexpr auto description = &testsupport::thrownDescription<CuaS1FormsError>;

// The stand-in's logit for an option: the sum of its first 96 byte ids ÷ 1000.
float logitOf(const std::string& option) {
  int sum = 0;
  // Each byte counts as its unsigned value plus one, and only the first 96 bytes count; "b" gives
  // 98 + 1 = 99, so a logit of 0.099.
  for (std::size_t k = 0; k < option.size() && k < 96; ++k) sum += static_cast<unsigned char>(option[k]) + 1;
  return static_cast<float>(sum) / 1000.0f;
}

struct ValidationCase {
  const char* name;
  CuaS1FormsStandInOptions options;
  std::string description;  // empty: accepted
};

// Makes gtest print the case's name rather than its bytes in failure output.
void PrintTo(const ValidationCase& c, std::ostream* out) { *out << c.name; }

// Builds default options and applies one change, so each case below differs from the accepted
// model in a single field.
CuaS1FormsStandInOptions with(void (*change)(CuaS1FormsStandInOptions&)) {
  CuaS1FormsStandInOptions options;
  change(options);
  return options;
}

class CuaS1FormsValidationTest : public testing::TestWithParam<ValidationCase> {};

TEST_P(CuaS1FormsValidationTest, ChecksTheModelInterface) {
  const auto& c = GetParam();
  testsupport::TemporaryFolder folder;
  const auto model = testsupport::loadCuaS1FormsStandIn(folder.path(), c.options);
  // Only constructing the manager is checked; description yields the thrown error's text, or ""
  // when construction succeeds.
  EXPECT_EQ(description([&] { CuaS1FormsManager manager(model); }), c.description);
}

// Each row changes one property of the model's interface. The rows show that a missing or extra
// input, a float32 option mask, a context length of 223, half-float logits and 31 logit slots are
// all refused, each with its own message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CuaS1FormsValidationTest,
    testing::Values(
        ValidationCase{"StandIn", {}, ""},
        ValidationCase{"ExtraInput", with([](auto& o) { o.extraInput = true; }),
                       "Invalid CUA-S1-FORMS model: Unexpected input names"},
        ValidationCase{"MissingInput", with([](auto& o) { o.withContextIds = false; }),
                       "Invalid CUA-S1-FORMS model: Unexpected input names"},
        ValidationCase{"FloatMask", with([](auto& o) { o.optionMaskType = ElementType::float32; }),
                       "Invalid CUA-S1-FORMS model: Unexpected shape or type for option_mask"},
        ValidationCase{"ShortContext", with([](auto& o) { o.contextLength = 223; }),
                       "Invalid CUA-S1-FORMS model: Unexpected shape or type for context_ids"},
        ValidationCase{"HalfFloatLogits", with([](auto& o) { o.logitsType = ElementType::float16; }),
                       "Invalid CUA-S1-FORMS model: Unexpected shape or type for logits"},
        ValidationCase{"ThirtyOneLogits", with([](auto& o) { o.logitsSlots = 31; }),
                       "Invalid CUA-S1-FORMS model: Unexpected shape or type for logits"}),
    [](const testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.name); });

// A manager over the good stand-in, or over a variant of it.
class CuaS1FormsManagerTest : public testing::Test {
 protected:
  CuaS1FormsManager& managerWith(const CuaS1FormsStandInOptions& options = {}) {
    // ++made_ gives each model its own subfolder, so a second call in one test does not write over
    // the model the first call loaded.
    model_ = testsupport::loadCuaS1FormsStandIn(folder_.path() / std::to_string(++made_), options);
    // Replacing manager_ destroys the previous manager, so a reference returned by an earlier call
    // must not be used after another call.
    manager_ = std::make_unique<CuaS1FormsManager>(model_);
    return *manager_;
  }

  testsupport::TemporaryFolder folder_;
  int made_ = 0;
  // Kept so that tests can read the model's prediction count after scoring.
  std::shared_ptr<platform::MLModel> model_;
  std::unique_ptr<CuaS1FormsManager> manager_;
};

TEST_F(CuaS1FormsManagerTest, SelectsTheOptionWithTheLargerByteSum) {
  const auto result = managerWith().score("Pick one", {"b", "a"});
  EXPECT_EQ(result.selectedIndex, 0u);
  EXPECT_EQ(result.selectedOption, "b");
  // The logits are 99/1000 for "b" and 98/1000 for "a".
  EXPECT_EQ(result.logits, (std::vector<float>{0.099f, 0.098f}));
  EXPECT_FALSE(result.contextWasTruncated);
  EXPECT_TRUE(result.truncatedOptionIndices.empty());
}

TEST_F(CuaS1FormsManagerTest, EqualLogitsGiveEqualProbabilitiesAndTheFirstOption) {
  // "ab" and "ba" hold the same bytes, so all three logits are equal and the tie goes to the first
  // option.
  const auto result = managerWith().score("x", {"ab", "ba", "ab"});
  EXPECT_EQ(result.probabilities[0], result.probabilities[1]);
  EXPECT_EQ(result.probabilities[1], result.probabilities[2]);
  EXPECT_EQ(result.selectedIndex, 0u);
}

TEST_F(CuaS1FormsManagerTest, ProbabilitiesAreItsOwnSoftmaxOverTheLiveLogits) {
  // The model's own probabilities get 0.01 more in slot 0, so they sum to 1.01.
  auto& manager = managerWith({.probabilitiesOffset = testsupport::cuaS1FormsSlotOffset(0, 0.01)});
  const std::vector<std::string> options = {"form", "submit", "cancel the order", "\xE3\x81\x82"};
  const auto result = manager.score("Which button sends it?", options);

  ASSERT_EQ(result.logits.size(), options.size());
  // maximum starts at -1, below any logit here, since every logit is a positive byte sum.
  double maximum = -1, sum = 0;
  for (std::size_t i = 0; i < options.size(); ++i) {
    EXPECT_FLOAT_EQ(result.logits[i], logitOf(options[i]));
    maximum = std::max(maximum, static_cast<double>(result.logits[i]));
  }
  std::vector<double> exponentials;
  // Recomputes the softmax in double with the maximum subtracted. The exact equality below
  // requires the manager to compute it the same way, not merely to come close.
  for (float logit : result.logits) sum += exponentials.emplace_back(std::exp(logit - maximum));
  for (std::size_t i = 0; i < options.size(); ++i) {
    EXPECT_EQ(result.probabilities[i], static_cast<float>(exponentials[i] / sum)) << i;
  }
  EXPECT_NEAR(std::accumulate(result.probabilities.begin(), result.probabilities.end(), 0.0), 1.0, 1e-6);
  // rawProbabilities pass on the model's own values, extra 0.01 included, while probabilities are
  // recomputed from the logits.
  EXPECT_NEAR(std::accumulate(result.rawProbabilities.begin(), result.rawProbabilities.end(), 0.0), 1.01, 1e-6);
  EXPECT_NEAR(result.rawProbabilities[0], result.probabilities[0] + 0.01, 1e-6);
  // "cancel the order" is the longest option here, so it has the largest byte sum.
  EXPECT_EQ(result.selectedIndex, 2u);
  EXPECT_EQ(result.selectedOption, "cancel the order");
}

TEST_F(CuaS1FormsManagerTest, LongTextsAreCutButTheWholeOptionIsReturned) {
  const std::string longOption(120, '~');  // the largest byte sum, cut to 96 bytes
  const std::string longContext(300, 'c');
  // Byte sums: "a" gives 0.098, the 120 tildes cut to 96 give 96 × 127 / 1000 = 12.192, and the 97
  // b's cut to 96 give 9.504. Options 1 and 2 exceed 96 bytes, so both are flagged.
  const auto result = managerWith().score(longContext, {"a", longOption, std::string(97, 'b')});
  EXPECT_TRUE(result.contextWasTruncated);
  EXPECT_EQ(result.truncatedOptionIndices, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(result.selectedIndex, 1u);
  EXPECT_EQ(result.selectedOption, longOption);
  EXPECT_FLOAT_EQ(result.logits[1], 96 * 127 / 1000.0f);
}

TEST_F(CuaS1FormsManagerTest, RefusesBeforeAnyModelWork) {
  auto& manager = managerWith();
  std::stop_source stop;
  stop.request_stop();
  // A stop already requested makes score throw before predicting.
  EXPECT_THROW(manager.score("x", {"a", "b"}, stop.get_token()), platform::CancellationError);
  EXPECT_EQ(description([&] { manager.score("", {"a", "b"}); }), "CUA-S1-FORMS requires a nonempty context.");
  EXPECT_EQ(description([&] { manager.score("x", {"a", ""}); }), "CUA-S1-FORMS option 1 is empty.");
  // None of the three refused calls reached the model.
  EXPECT_EQ(model_->predictionCount(), 0u);
  // The manager stays usable after the refusals: "b" (0.099) beats "a" (0.098).
  EXPECT_EQ(manager.score("x", {"a", "b"}).selectedIndex, 1u);
}

struct BadModelOutputCase {
  const char* name;
  CuaS1FormsStandInOptions options;
  std::size_t optionCount;
  std::string description;  // empty: accepted
};

void PrintTo(const BadModelOutputCase& c, std::ostream* out) { *out << c.name; }

class CuaS1FormsModelOutputTest : public CuaS1FormsManagerTest,
                                  public testing::WithParamInterface<BadModelOutputCase> {};

TEST_P(CuaS1FormsModelOutputTest, RefusesTheWholeCall) {
  const auto& c = GetParam();
  auto& manager = managerWith(c.options);
  // All options are the same text; only their count matters, since it decides which slots are live
  // and which are padding.
  const std::vector<std::string> options(c.optionCount, "option");
  EXPECT_EQ(description([&] { manager.score("context", options); }), c.description);
}

// Slot 5 is the sixth slot: padding with five options, live with six. The same extra 0.01 is
// therefore refused in one case and accepted in the other.
INSTANTIATE_TEST_SUITE_P(
    Cases, CuaS1FormsModelOutputTest,
    testing::Values(
        BadModelOutputCase{"MassInSixthSlotOfFive",
                           {.probabilitiesOffset = testsupport::cuaS1FormsSlotOffset(5, 0.01)},
                           5,
                           "Invalid CUA-S1-FORMS output: Padded options received probability mass"},
        BadModelOutputCase{"MassInSixthSlotOfSix", {.probabilitiesOffset = testsupport::cuaS1FormsSlotOffset(5, 0.01)},
                           6, ""},
        // The NaN spreads to every probability; it is reported as such first.
        BadModelOutputCase{"NaNLogit",
                           {.logitsOffset = testsupport::cuaS1FormsSlotOffset(3, std::numeric_limits<double>::quiet_NaN())},
                           5,
                           "Invalid CUA-S1-FORMS output: Model outputs contain a nonfinite value"},
        // In a padding slot as well: the range is checked before the padding.
        BadModelOutputCase{"ProbabilityOfOneAndAHalf",
                           {.probabilitiesOffset = testsupport::cuaS1FormsSlotOffset(31, 1.5)},
                           5,
                           "Invalid CUA-S1-FORMS output: Probabilities must be between zero and one"}),
    [](const testing::TestParamInfo<BadModelOutputCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tesselaudio
