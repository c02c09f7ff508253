/*
 * Checks the helpers that build the multi-arrays an LFM3-Audio model runs on: constant-filled
 * float16 and int32 builders, zero inputs and preallocated output backings taken from a model
 * description, and lookup by name. A small stateful model, written to a temporary folder by
 * stepModel, lets the tests run real predictions. These show that LFM3AudioInputs hands the model
 * the very arrays the caller keeps editing, and that outputs land in the backings. The last tests
 * map a binary table file and check its size, its lifetime and the missing-file error.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioArrays.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLPredictionOptions.h"
#include "platform/ml/MLState.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/MappedFile.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioInputs.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTables.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testsupport::ElementType;
using testsupport::ModelBuilder;

// A stateful step y = x + cache (the cache becomes y), with an int32 input passed through as a
// float output; `shapeless` adds an output whose shape the file leaves out.
std::shared_ptr<platform::MLModel> stepModel(const std::filesystem::path& folder, bool shapeless) {
  ModelBuilder step("Step");
  step.input("x", ElementType::float32, {1, 4})
      .input("cache", ElementType::float32, {1, 4})
      .input("ids", ElementType::int32, {1, 3})
      .input("scale", ElementType::float16, {2})
      .output("y", ElementType::float32, {1, 4})
      .output("cache_out", ElementType::float32, {1, 4})
      .output("idsFloat", ElementType::float32, {1, 3})
      .state("cache")
      .node("Add", {"x", "cache"}, {"y"})
      .node("Identity", {"y"}, {"cache_out"})
      .node("Cast", {"ids"}, {"idsFloat"}, {{"to", 1}});
  // Only the shapeless variant gets scaleOut, so only there does outputBackings meet an output it
  // must refuse.
  if (shapeless) step.outputWithoutShape("scaleOut", ElementType::float16).node("Identity", {"scale"}, {"scaleOut"});
  // The bundle is written into `folder`, so a test that builds two models gives each its own
  // subfolder.
  return std::make_shared<platform::MLModel>(step.writeBundle(folder));
}

class LFM3AudioArraysTest : public ::testing::Test {
 protected:
  testsupport::TemporaryFolder folder_;
};

TEST_F(LFM3AudioArraysTest, BuildersFillEveryElement) {
  const auto half = LFM3AudioArrays::float16({2, 3}, 1.5f);
  EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(half->shape(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(testsupport::arrayValues(*half), std::vector<double>(6, 1.5));
  const auto whole = LFM3AudioArrays::int32({4}, -7);
  EXPECT_EQ(whole->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(testsupport::arrayValues(*whole), std::vector<double>(4, -7));
  EXPECT_EQ(testsupport::arrayValues(*LFM3AudioArrays::float16({3}, 0)), std::vector<double>(3, 0));
  // A negative dimension is refused with a throw rather than clamped.
  EXPECT_ANY_THROW(LFM3AudioArrays::int32({-1}, 0));
}

TEST_F(LFM3AudioArraysTest, ZeroInputsFollowTheDescription) {
  auto description = stepModel(folder_.path(), true)->modelDescription();
  // A feature that is no multi-array, as an image input would be.
  description.inputDescriptionsByName["picture"] = {"picture", platform::MLFeatureType::image, false, {}, {}};
  const auto inputs = LFM3AudioArrays::zeroInputs(description);
  ASSERT_EQ(inputs.size(), 3u);  // not the state "cache", not "picture"
  // x is declared float32 in the model, yet its zero array is float16, while the int32 input keeps
  // its type.
  EXPECT_EQ(inputs.at("x")->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(inputs.at("x")->shape(), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(inputs.at("ids")->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(inputs.at("scale")->dataType(), MLMultiArrayDataType::float16);
  // Every element of every array starts at zero.
  for (const auto& [name, array] : inputs) {
    SCOPED_TRACE(name);
    for (const double value : testsupport::arrayValues(*array)) EXPECT_EQ(value, 0);
  }
}

TEST_F(LFM3AudioArraysTest, OutputBackingsNeedStaticShapes) {
  const auto shapeless = stepModel(folder_ / "shapeless", true);
  EXPECT_EQ(shapeless->modelDescription().outputDescriptionsByName.at("scaleOut").multiArrayConstraint->shape,
            std::vector<int64_t>{});
  EXPECT_EQ(testsupport::thrownDescription<LFM3AudioError>(
                [&] { LFM3AudioArrays::outputBackings(shapeless->modelDescription()); }),
            "Invalid LFM3-Audio model: output scaleOut has no static shape");
  // zeroInputs reads only the inputs, so the same shape-less output does not stop it.
  EXPECT_NO_THROW(LFM3AudioArrays::zeroInputs(shapeless->modelDescription()));

  const auto backings = LFM3AudioArrays::outputBackings(stepModel(folder_ / "static", false)->modelDescription());
  ASSERT_EQ(backings.size(), 2u);  // the state's output is no output of the model
  // As with inputs, a float32 output gets a float16 backing.
  EXPECT_EQ(backings.at("y")->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(backings.at("idsFloat")->shape(), (std::vector<int64_t>{1, 3}));
}

TEST_F(LFM3AudioArraysTest, PredictionsRefillInputsAndLandInBackings) {
  const auto model = stepModel(folder_.path(), false);
  const auto arrays = LFM3AudioArrays::zeroInputs(model->modelDescription());
  // The inputs wrap the arrays held in `arrays`, so the edits to x and ids below reach the model
  // without building new inputs.
  LFM3AudioInputs inputs(arrays);
  platform::MLPredictionOptions options;
  options.outputBackings = LFM3AudioArrays::outputBackings(model->modelDescription());
  // The state carries cache from one prediction to the next, so each call adds x once more.
  const auto state = model->makeState();
  auto& x = *LFM3AudioArrays::require(arrays, "x");
  for (int i = 0; i < 4; ++i) x.set(i, platform::NSNumber(i + 0.5));
  LFM3AudioArrays::require(arrays, "ids")->set(2, platform::NSNumber(9));
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    const auto result = model->prediction(inputs, *state, options);
    // The output feature is the backing array itself, compared by pointer.
    EXPECT_EQ(result->featureValue("y")->multiArrayValue(), options.outputBackings.at("y"));
    // The cache starts at zero and then holds the previous y, so y is call times x: call 1 gives
    // 0.5, 1.5, 2.5, 3.5 and call 2 gives 1, 3, 5, 7.
    EXPECT_EQ(testsupport::arrayValues(*options.outputBackings.at("y")),
              (std::vector<double>{0.5 * call, 1.5 * call, 2.5 * call, 3.5 * call}));
    // ids stay zero except element 2, which was set to 9, and the cast carries them over
    // unchanged.
    EXPECT_EQ(testsupport::arrayValues(*options.outputBackings.at("idsFloat")), (std::vector<double>{0, 0, 9}));
  }
}

TEST_F(LFM3AudioArraysTest, RequireNamesTheMissingTensor) {
  const LFM3AudioArrays::Table table{{"a", LFM3AudioArrays::int32({1}, 0)}};
  // require returns the stored pointer itself, not a new array.
  EXPECT_EQ(LFM3AudioArrays::require(table, "a"), table.at("a"));
  EXPECT_EQ(testsupport::thrownDescription<LFM3AudioError>([&] { LFM3AudioArrays::require(table, "hidden"); }),
            "Invalid LFM3-Audio model: missing tensor hidden");
}

TEST(LFM3AudioInputsTest, SetKeepsTheValueForTheSameArray) {
  const auto a = LFM3AudioArrays::float16({2}, 0);
  const auto b = LFM3AudioArrays::float16({2}, 0);
  LFM3AudioInputs inputs({{"a", a}});
  EXPECT_EQ(inputs.featureNames(), (std::set<std::string>{"a"}));
  const auto before = inputs.featureValue("a");
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->multiArrayValue(), a);

  // Setting the array already held keeps the cached feature value object.
  inputs.set(a, "a");
  EXPECT_EQ(inputs.featureValue("a"), before);

  // Equal contents are not the same array.
  inputs.set(b, "a");
  EXPECT_NE(inputs.featureValue("a"), before);
  EXPECT_EQ(inputs.featureValue("a")->multiArrayValue(), b);

  // A name outside the initial set is readable through featureValue but is not added to
  // featureNames.
  inputs.set(a, "extra");
  EXPECT_EQ(inputs.featureValue("extra")->multiArrayValue(), a);
  EXPECT_EQ(inputs.featureNames(), (std::set<std::string>{"a"}));
  EXPECT_EQ(inputs.featureValue("absent"), nullptr);
}

class LFM3AudioTablesTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& bytes) {
    // The file name is fixed, and the size errors below quote it.
    const auto path = folder_ / "embed_tokens.f16.bin";
    platform::writeFileAtomically(path, bytes);
    return path;
  }

  testsupport::TemporaryFolder folder_;
};

TEST_F(LFM3AudioTablesTest, MapsAFileOfTheExpectedSize) {
  std::string bytes(4096 * 3, '\0');
  // Each byte is the low 8 bits of i * 7, so a dropped or shifted byte would change the
  // comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const auto path = write(bytes);
  std::shared_ptr<const platform::MappedFile> copy;
  {
    const auto table = LFM3AudioTables::mapped(path, static_cast<std::int64_t>(bytes.size()));
    EXPECT_TRUE(table->isMapped());
    // copy shares ownership of the mapping, which outlives table when this block ends.
    copy = table;
  }
  // The file goes; the bytes stay readable through the copy that is left.
  std::filesystem::remove(path);
  ASSERT_EQ(copy->size(), bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy->data()), copy->size()), bytes);
}

TEST_F(LFM3AudioTablesTest, WrongSizesAndMissingFiles) {
  const auto path = write(std::string(100, 'x'));
  // A larger and a smaller expected size are both refused, and the message gives the actual size
  // first.
  EXPECT_EQ(testsupport::thrownDescription<LFM3AudioError>([&] { LFM3AudioTables::mapped(path, 101); }),
            "Invalid LFM3-Audio model: embed_tokens.f16.bin is 100 bytes, expected 101");
  EXPECT_EQ(testsupport::thrownDescription<LFM3AudioError>([&] { LFM3AudioTables::mapped(path, 99); }),
            "Invalid LFM3-Audio model: embed_tokens.f16.bin is 100 bytes, expected 99");
  try {
    LFM3AudioTables::mapped(folder_ / "missing.bin", 1);
    ADD_FAILURE() << "mapped";
  } catch (const LFM3AudioError& error) {
    EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::modelNotFound);
    // The error text carries only the file name, not its folder.
    EXPECT_EQ(error.text(), "missing.bin");
  }
  // An empty file mapped with expected size 0 is accepted and reports size 0.
  EXPECT_EQ(LFM3AudioTables::mapped(write(""), 0)->size(), 0u);
}

}  // namespace
}  // namespace tesselaudio
