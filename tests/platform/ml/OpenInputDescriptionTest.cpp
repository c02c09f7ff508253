// An input axis the network leaves open is described as 0, as an output's is, with a range that
// takes any extent; a number given for such an input fills one element.

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

using testsupport::ElementType;
using testsupport::ModelBuilder;

// The builder writes -1 for an open axis; here x is open on axis 1 and n on its only axis, and
// each passes through an Identity node to an output of the same shape.
TEST(OpenInputDescriptionTest, OpenAxesReadZeroAndTakeAnyExtent) {
  testsupport::TemporaryFolder folder;
  ModelBuilder builder("Open");
  builder.input("x", ElementType::float32, {1, -1, 3})
      .input("n", ElementType::int32, {-1})
      .output("y", ElementType::float32, {1, -1, 3})
      .output("m", ElementType::int32, {-1})
      .node("Identity", {"x"}, {"y"})
      .node("Identity", {"n"}, {"m"});
  const MLModel model(builder.writeBundle(folder.path()));
  const auto& x = *model.modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint;
  EXPECT_EQ(x.shape, (std::vector<std::int64_t>{1, 0, 3}));
  EXPECT_EQ(x.shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
  // The open axis accepts extents from 0 up to the largest int64, so an empty axis is in range
  // too.
  EXPECT_EQ(x.shapeConstraint.sizeRangeForDimension[1], (NSRange{0, std::numeric_limits<std::int64_t>::max()}));

  // 0 frames checks that an empty tensor is taken; 1 and 5 check that the extent is carried
  // through to y.
  for (const std::int64_t frames : {0, 1, 5}) {
    SCOPED_TRACE(frames);
    const auto xs = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, frames, 3}, MLMultiArrayDataType::float32);
    // n gets a bare number, not an array; for an input of shape {-1} it becomes a one-element
    // array, which m echoes.
    const MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<const MLFeatureValue>>{
        {"x", std::make_shared<const MLFeatureValue>(xs)},
        {"n", std::make_shared<const MLFeatureValue>(std::int64_t{7})}});
    const auto outputs = model.prediction(inputs);
    EXPECT_EQ(outputs->featureValue("y")->multiArrayValue()->shape(), (std::vector<std::int64_t>{1, frames, 3}));
    const auto m = outputs->featureValue("m")->multiArrayValue();
    // ASSERT rather than EXPECT, so element 0 is not read when m has a different shape.
    ASSERT_EQ(m->shape(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ((*m)[0].int32Value(), 7);
  }
}

}  // namespace
}  // namespace platform
