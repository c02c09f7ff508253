// Counts heap allocations (tests/support/AllocationCounter), so it has a binary of its own.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/DetectorModelBuilder.h"
#include "tests/support/RuntimeBenchmarkNetworks.h"
#include "tests/support/TemporaryFolder.h"


namespace platform {
namespace {

namespace networks = testsupport::RuntimeBenchmarkNetworks;

using testsupport::allocationsOf;

// Fills a float32 array of the given shape with a fixed pattern between -scale and scale: element
// i holds scale * ((i * 7919) % 201 - 100) / 100. For example, i = 0 gives -1.0 * scale, and i = 1
// gives (80 - 100) / 100 = -0.2 * scale.
std::shared_ptr<MLMultiArray> filledArray(std::vector<int64_t> shape, float scale) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
  auto* data = static_cast<float*>(array->dataPointer());
  for (int64_t i = 0; i < array->count(); ++i) data[i] = scale * static_cast<float>((i * 7919) % 201 - 100) / 100.0f;
  return array;
}

// Copies the array's first count() floats out of its data pointer. The copy keeps its values even
// if the model later writes into the same array.
std::vector<float> valuesOf(const MLMultiArray& array) {
  const auto* data = static_cast<const float*>(array.dataPointer());
  return std::vector<float>(data, data + array.count());
}

// One test parameter. The name is used both for printing and for the generated test name, build
// makes the network, and inputShape is the shape fed as "x".
struct BenchmarkNetwork {
  const char* name;
  testsupport::ModelBuilder (*build)();
  std::vector<int64_t> inputShape;
};

// GoogleTest calls this to print a parameter, so a failure shows the network's name instead of the
// struct's raw bytes.
void PrintTo(const BenchmarkNetwork& network, std::ostream* out) { *out << network.name; }

class SteadyPredictionTest : public testing::TestWithParam<BenchmarkNetwork> {};

// The model is built into a temporary folder and loaded from there. Two uncounted predictions come
// first, then three counted ones must allocate nothing.
TEST_P(SteadyPredictionTest, RepeatedPredictionAllocatesNothing) {
  testsupport::TemporaryFolder folder;
  MLModel model(GetParam().build().writeBundle(folder.path()));
  const MLDictionaryFeatureProvider inputs({{"x", filledArray(GetParam().inputShape, 1.0f)}});
  // The first predictions fill the thread's pool and the model's workspace.
  for (int i = 0; i < 2; ++i) ASSERT_NE(model.prediction(inputs)->featureValue("y"), nullptr);
  // Only allocations made inside the lambda are counted. Each iteration's outputs are released
  // before the next prediction, so a steady state has to reuse what was freed.
  const long allocations = allocationsOf([&] {
    for (int i = 0; i < 3; ++i) {
      auto outputs = model.prediction(inputs);
      EXPECT_NE(outputs->featureValue("y")->multiArrayValue()->dataPointer(), nullptr);
    }
  });
  // Zero means the three predictions, their outputs and their release all ran without a heap
  // allocation.
  EXPECT_EQ(allocations, 0);
}

// The name generator returns each parameter's name, so every name here must be unique and a valid
// test-name identifier.
INSTANTIATE_TEST_SUITE_P(
    BenchmarkNetworks, SteadyPredictionTest,
    testing::Values(
        BenchmarkNetwork{"FeedForward", networks::feedForward, {networks::kFrames, networks::kWidth}},
        BenchmarkNetwork{"MatMul", [] { return networks::singleProduct(false); }, {networks::kFrames, networks::kWidth}},
        BenchmarkNetwork{"MatMulInteger", [] { return networks::singleProduct(true); }, {networks::kFrames, networks::kWidth}},
        BenchmarkNetwork{"ConvStack", networks::convStack, {1, networks::kMels, networks::kFrames}},
        BenchmarkNetwork{"Lstm", networks::lstmLayer, {networks::kLstmSteps, 1, networks::kLstmInput}},
        BenchmarkNetwork{"AttentionBlock", networks::attentionBlock, {1, networks::kTokens, networks::kModel}},
        BenchmarkNetwork{"SmallPredictions", networks::smallNetwork, {1, networks::kSmallWidth}},
        BenchmarkNetwork{"ConformerLayer", networks::conformerLayer, {1, networks::kConformerFrames, networks::kConformerWidth}}),
    [](const testing::TestParamInfo<BenchmarkNetwork>& info) { return std::string(info.param.name); });

// Feeds "x" and "sr" and, as "h"/"c", whatever the stream hands back: the way a detector runs chunk
// after chunk, holding the last state while it asks for the next.
class DetectorStream : public MLFeatureProvider {
 public:
  // Sets "sr" to a one-element int32 array holding 16000 and "x" to a 1x512 pattern. It also
  // creates 1x1x64 float32 arrays for "h" and "c", which the first chunk reads as its state.
  DetectorStream() {
    auto rate = std::make_shared<MLMultiArray>(std::vector<int64_t>{1}, MLMultiArrayDataType::int32);
    static_cast<int32_t*>(rate->dataPointer())[0] = 16000;
    values_["x"] = std::make_shared<MLFeatureValue>(filledArray({1, 512}, 1.0f));
    values_["sr"] = std::make_shared<MLFeatureValue>(rate);
    for (const char* name : {"h", "c"}) {
      values_[name] = std::make_shared<MLFeatureValue>(std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 64}, MLMultiArrayDataType::float32));
    }
  }

  std::set<std::string> featureNames() const override { return {"x", "sr", "h", "c"}; }
  // Returns null for any name outside the four it holds.
  std::shared_ptr<const MLFeatureValue> featureValue(const std::string& featureName) const override {
    auto it = values_.find(featureName);
    return it == values_.end() ? nullptr : it->second;
  }
  // Returns the array currently behind "h" or "c". at() throws for any other name. After a
  // fed-back step, this is the array taken from the last prediction.
  const std::shared_ptr<MLMultiArray>& state(const std::string& name) const { return values_.at(name)->multiArrayValue(); }

  // One chunk: the state comes back through `backings` on the state's own arrays or, without them,
  // as the prediction's own outputs, held until the next chunk.
  void step(const MLModel& model, const MLPredictionOptions* backings) {
    // With backings, the model writes "hn" and "cn" straight into the arrays held as "h" and "c".
    // The next chunk reads them in place, so values_ never changes and the returned outputs are
    // dropped.
    if (backings != nullptr) {
      (void)model.prediction(*this, *backings);
      return;
    }
    // Without backings, the new state replaces "h" and "c". This holds the prediction's arrays
    // until the next step replaces them in turn.
    auto outputs = model.prediction(*this);
    values_["h"] = outputs->featureValue("hn");
    values_["c"] = outputs->featureValue("cn");
  }

 private:
  std::map<std::string, std::shared_ptr<const MLFeatureValue>> values_;
};

// Each detector is run twice, with its state written through backings and with its state fed back.
// Both runs get three uncounted steps and three counted ones, and both must end with the same "h".
TEST(SteadyPredictionTest, StreamingDetectorAllocatesNothing) {
  const struct {
    const char* name;
    testsupport::ModelBuilder (*build)();
  } detectors[] = {{"plain", testsupport::DetectorModelBuilder::plain}, {"nested If", testsupport::DetectorModelBuilder::nestedIf}};
  for (const auto& detector : detectors) {
    testsupport::TemporaryFolder folder;
    MLModel model(detector.build().writeBundle(folder.path()));
    // Index 0 holds the final state of the backings run, index 1 that of the fed-back run.
    std::vector<float> finalStates[2];
    for (bool throughBackings : {true, false}) {
      SCOPED_TRACE(std::string(detector.name) + (throughBackings ? ", state through backings" : ", state fed back"));
      DetectorStream stream;
      MLPredictionOptions options;
      // The backings name the stream's own starting "h" and "c" arrays. They are built in both
      // runs but passed only when throughBackings is true.
      options.outputBackings = {{"hn", stream.state("h")}, {"cn", stream.state("c")}};
      const MLPredictionOptions* backings = throughBackings ? &options : nullptr;
      for (int i = 0; i < 3; ++i) stream.step(model, backings);
      const long allocations = allocationsOf([&] {
        for (int i = 0; i < 3; ++i) stream.step(model, backings);
      });
      EXPECT_EQ(allocations, 0);
      finalStates[throughBackings ? 0 : 1] = valuesOf(*stream.state("h"));
    }
    SCOPED_TRACE(detector.name);
    EXPECT_EQ(finalStates[0], finalStates[1]);
  }
}

// A later prediction fills the arrays of an earlier one again only once nobody holds them: whatever
// the caller kept of an earlier prediction keeps its values.
TEST(PredictionOutputsTest, WhatTheCallerHoldsKeepsItsValues) {
  testsupport::TemporaryFolder folder;
  MLModel model(networks::smallNetwork().writeBundle(folder.path()));
  const MLDictionaryFeatureProvider first({{"x", filledArray({1, networks::kSmallWidth}, 1.0f)}});
  const MLDictionaryFeatureProvider second({{"x", filledArray({1, networks::kSmallWidth}, -3.0f)}});
  // Each result is copied before the next prediction, so a reused array cannot change it.
  const auto firstValues = valuesOf(*model.prediction(first)->featureValue("y")->multiArrayValue());
  const auto secondValues = valuesOf(*model.prediction(second)->featureValue("y")->multiArrayValue());
  // The two results must differ, so the final check can tell which prediction's values a kept
  // array holds.
  ASSERT_NE(firstValues, secondValues);

  // Each entry keeps something different from a first prediction: the whole provider, the feature
  // value, or only the array. It returns an accessor to the array.
  const struct {
    const char* held;
    std::function<std::function<const MLMultiArray&()>(std::unique_ptr<MLFeatureProvider>)> keep;
  } holds[] = {
      {"the outputs", [](std::unique_ptr<MLFeatureProvider> outputs) {
         // The unique_ptr becomes a shared_ptr because std::function needs a copyable lambda.
         std::shared_ptr<MLFeatureProvider> kept = std::move(outputs);
         return std::function<const MLMultiArray&()>([kept]() -> const MLMultiArray& { return *kept->featureValue("y")->multiArrayValue(); });
       }},
      {"the feature value", [](std::unique_ptr<MLFeatureProvider> outputs) {
         auto value = outputs->featureValue("y");
         return std::function<const MLMultiArray&()>([value]() -> const MLMultiArray& { return *value->multiArrayValue(); });
       }},
      {"the array", [](std::unique_ptr<MLFeatureProvider> outputs) {
         auto array = outputs->featureValue("y")->multiArrayValue();
         return std::function<const MLMultiArray&()>([array]() -> const MLMultiArray& { return *array; });
       }},
  };
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.held);
    const auto kept = hold.keep(model.prediction(first));
    // The outputs of each of these predictions are dropped at once, leaving the model free to
    // reuse their arrays. The second call then checks that a reused array is filled with correct
    // values again.
    EXPECT_EQ(valuesOf(*model.prediction(second)->featureValue("y")->multiArrayValue()), secondValues);
    EXPECT_EQ(valuesOf(*model.prediction(second)->featureValue("y")->multiArrayValue()), secondValues);
    // The held part must still show the first prediction's values after the two later predictions.
    EXPECT_EQ(valuesOf(kept()), firstValues);
  }
}

}  // namespace
}  // namespace platform
