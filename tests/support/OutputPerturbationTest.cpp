/*
 * Tests the perturbation helpers on a small two-output network. Each perturbation of "y" is loaded
 * and run to check the shape and element type it returns, and, when asked to declare, the shape it
 * declares, while "n" stays as it was. Further checks cover the order in which outputPerturbations
 * lists its kinds and what an integer output's other element type becomes. They also check that a
 * missing output drops out of both the declared outputs and the prediction, that an unknown output
 * name throws, and that a looping output ends only in a cancellation.
 */
#include "tests/support/OutputPerturbation.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/sys/CancellationError.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace testsupport {
namespace {

using platform::MLMultiArray;
using Type = platform::MLMultiArrayDataType;
using Kind = OutputPerturbation::Kind;

// "y" = "x" + 1 for a float32 [1, 4, 3], beside an int32 "n" = [4].
ModelBuilder twoOutputs() {
  ModelBuilder model("TwoOutputs");
  model.input("x", ElementType::float32, {1, 4, 3})
      .output("y", ElementType::float32, {1, 4, 3})
      .output("n", ElementType::int32, {1})
      .initializer("one", {ElementType::float32, {1}, {1.0}})
      .initializer("four", {ElementType::int32, {1}, {4.0}})
      .node("Add", {"x", "one"}, {"y"})
      .node("Identity", {"four"}, {"n"});
  return model;
}

// Runs one prediction with a fresh "x" of the input's shape [1, 4, 3]. The tests check only
// shapes, types and "n", so the input's values don't matter.
std::unique_ptr<platform::MLFeatureProvider> predict(const std::filesystem::path& bundle,
                                                     platform::MLPredictionOptions options = {}) {
  const platform::MLModel model(bundle);
  const platform::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"x", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 4, 3}, Type::float32)}});
  return model.prediction(inputs, options);
}

TEST(OutputPerturbationTest, EachPerturbationReturnsTheOutputAsItSays) {
  struct Case {
    OutputPerturbation perturbation;
    std::vector<std::int64_t> shape;
    Type type;
  };
  // Expected results for "y", declared [1, 4, 3]. Axis 0 one fewer gives an extent of 0, as
  // emptyBatch does, and rankOneLower merges the last two axes, 4 × 3 = 12.
  const Case cases[] = {
      {{Kind::emptyBatch, 0}, {0, 4, 3}, Type::float32},
      {{Kind::oneFewer, 0}, {0, 4, 3}, Type::float32},
      {{Kind::oneFewer, 1}, {1, 3, 3}, Type::float32},
      {{Kind::oneFewer, 2}, {1, 4, 2}, Type::float32},
      {{Kind::otherElementType, 0}, {1, 4, 3}, Type::int32},
      {{Kind::asFloat16, 0}, {1, 4, 3}, Type::float16},
      {{Kind::asFloat64, 0}, {1, 4, 3}, Type::float64},
      {{Kind::batchOfTwo, 0}, {2, 4, 3}, Type::float32},
      {{Kind::rankOneLower, 0}, {1, 12}, Type::float32},
  };
  TemporaryFolder folder;
  // Each case writes two bundles, one perturbed without and one with a declared shape, so the
  // counter advances twice per case and every bundle gets its own folder.
  int written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perturbation.name());
    const auto bundle = twoOutputs().writeBundle(folder.path() / std::to_string(written++));
    perturbOutput(bundle, "y", c.perturbation);
    const auto outputs = predict(bundle);
    const auto y = outputs->featureValue("y")->multiArrayValue();
    EXPECT_EQ(y->shape(), c.shape);
    EXPECT_EQ(y->dataType(), c.type);
    // The other output is as it was.
    EXPECT_EQ((*outputs->featureValue("n")->multiArrayValue())[0].int32Value(), 4);

    // Declared, the shape is the one returned: a backing made from it takes the output.
    const auto declaring = twoOutputs().writeBundle(folder.path() / std::to_string(written++));
    perturbOutput(declaring, "y", c.perturbation, true);
    const platform::MLModel model(declaring);
    const auto& constraint = *model.modelDescription().outputDescriptionsByName.at("y").multiArrayConstraint;
    EXPECT_EQ(constraint.shape, c.shape);
    platform::MLPredictionOptions backed;
    // A backing made from the declared constraint fits only when the declared shape and type match
    // what the network returns, so predicting without a throw checks the declaration against the
    // output.
    backed.outputBackings = {{"y", std::make_shared<MLMultiArray>(constraint.shape, constraint.dataType)}};
    EXPECT_NO_THROW(predict(declaring, backed));
  }
}

TEST(OutputPerturbationTest, SweepsEveryAxisAndTurnsIntegersIntoFloats) {
  TemporaryFolder folder;
  const auto bundle = twoOutputs().writeBundle(folder.path());
  EXPECT_EQ(declaredOutputs(bundle), (std::vector<std::pair<std::string, std::size_t>>{{"y", 3}, {"n", 1}}));
  std::vector<std::string> names;
  for (const auto& perturbation : outputPerturbations(3)) names.push_back(perturbation.name());
  EXPECT_EQ(names, (std::vector<std::string>{"batch 0", "axis 0 one fewer", "axis 1 one fewer", "axis 2 one fewer",
                                             "another element type", "as float16", "as float64", "missing",
                                             "batch of 2", "rank one lower"}));

  // Both perturbations land on one bundle, one per output, so rewriting one output keeps the
  // earlier rewrite of the other. "n" is int32, so otherElementType turns it into float32.
  perturbOutput(bundle, "n", {Kind::otherElementType, 0});
  perturbOutput(bundle, "y", {Kind::rankOneLower, 0});
  const auto outputs = predict(bundle);
  EXPECT_EQ(outputs->featureValue("n")->multiArrayValue()->dataType(), Type::float32);

  // A missing output is still computed, only no longer returned.
  const auto without = twoOutputs().writeBundle(folder.path() / "missing");
  perturbOutput(without, "n", {Kind::missing, 0});
  EXPECT_EQ(declaredOutputs(without), (std::vector<std::pair<std::string, std::size_t>>{{"y", 3}}));
  const auto rest = predict(without);
  EXPECT_EQ(rest->featureValue("n"), nullptr);
  EXPECT_NE(rest->featureValue("y"), nullptr);
  EXPECT_THROW(perturbOutput(bundle, "z", {Kind::emptyBatch, 0}), std::invalid_argument);
}

TEST(OutputPerturbationTest, ALoopingOutputRunsUntilTheStop) {
  TemporaryFolder folder;
  const auto bundle = twoOutputs().writeBundle(folder.path());
  perturbOutput(bundle, "y", {Kind::loopForever, 0});
  std::stop_source stop;
  platform::MLPredictionOptions options;
  options.stopToken = stop.get_token();
  // The stop may be requested before or during the prediction, and the test expects
  // CancellationError either way. The loop never ends by itself, so the stop token is the only way
  // out.
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_THROW(predict(bundle, options), platform::CancellationError);
  stopper.join();
}

}  // namespace
}  // namespace testsupport
