// Networks that asked a node for more memory than a prediction may take, or for work that ran on
// after a stop: each is refused naming the node before anything is allocated for it, or stops.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/PredictionMemory.h"
#include "platform/sys/CancellationError.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/ProcessorTimeStop.h"
#include "tests/support/ThrownDescription.h"

namespace platform {
namespace {

using testsupport::Attribute;
using testsupport::ElementType;
using testsupport::ModelBuilder;
using testsupport::singleNodeModel;
using testsupport::TensorValue;
using testsupport::thrownError;
using ::testing::HasSubstr;
using Feeds = std::map<std::string, ml::Tensor>;

constexpr int64_t kMiB = int64_t{1} << 20;

TensorValue floats(std::vector<int64_t> dims) {
  int64_t count = 1;
  for (int64_t d : dims) count *= d;
  return {ElementType::float32, std::move(dims), std::vector<double>(static_cast<size_t>(count), 1.0)};
}


std::optional<MLModelError> failureOf(const ModelBuilder& builder, int64_t budgetBytes = 0) {
  ml::GraphLoadOptions options;
  options.predictionMemoryBudgetBytes = budgetBytes;
  return thrownError<MLModelError>([&] { ml::Graph::load(builder.serialize(), {}, options)->run({}); });
}

TEST(ModelLimitsTest, ResizeRefusesAnOutputAboveTheBoundBeforeItsTables) {
  const TensorValue image = floats({1, 1, 2, 2});
  const TensorValue noRegion{ElementType::float32, {0}, {}};
  struct Case {
    const char* name;
    TensorValue scales, sizes;
    const char* mention;
  };
  // The largest int64 a double holds exactly.
  const int64_t most = std::numeric_limits<int64_t>::max() - 1023;
  const Case cases[] = {
      {"sizes up to the largest int64", {}, TensorValue::int64s({1, 1, most, most}), "too large"},
      {"sizes of 2^20 by 2^20", {}, TensorValue::int64s({1, 1, kMiB, kMiB}), "too large"},
      {"scales of 1e9", {ElementType::float32, {4}, {1, 1, 1e9, 1e9}}, {}, "too large"},
      {"scales of 1e12", {ElementType::float32, {4}, {1, 1, 1, 1e12}}, {}, "resizes dimension 3 to a size of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool bySizes = !c.sizes.dims.empty();
    const auto error = failureOf(bySizes ? singleNodeModel("Resize", 13, {{"x", image}, {"r", noRegion}, {"z", c.sizes}}, {"x", "r", "", "z"})
                                         : singleNodeModel("Resize", 13, {{"x", image}, {"r", noRegion}, {"s", c.scales}}, {"x", "r", "s"}));
    ASSERT_TRUE(error.has_value()) << "ran";
    EXPECT_THAT(error->description(), HasSubstr("Resize 'bad'"));
    EXPECT_THAT(error->description(), HasSubstr(c.mention));
  }
}

TEST(ModelLimitsTest, EightTensorsOfAGibibyteEachPassTheDefaultBudget) {
  // Each is within the bound of one tensor (2^28 floats); together they would hold 8 GiB.
  ModelBuilder builder("Eight");
  builder.initializer("shape", TensorValue::int64s({16384, 16384}));
  for (int k = 1; k <= 8; ++k) {
    builder.outputWithoutShape(fmt::format("y{}", k), ElementType::float32);
    builder.node("ConstantOfShape", {"shape"}, {fmt::format("y{}", k)}).named(fmt::format("c{}", k));
  }
  const int64_t budget = ml::PredictionMemory::defaultBudgetBytes();
  // Each tensor holds a few bytes of object and shape beside its gibibyte.
  const int64_t refused = (budget - 1) / (int64_t{1} << 30) + 1;
  ASSERT_LE(refused, 8);
  const auto error = failureOf(builder);
  ASSERT_TRUE(error.has_value()) << "ran";
  EXPECT_EQ(error->errorCode(), MLModelError::Code::invalidModel);
  EXPECT_THAT(error->description(), HasSubstr(fmt::format("ConstantOfShape 'c{}': A tensor [16384, 16384] of FLOAT needs 1073741824 bytes", refused)));
  EXPECT_THAT(error->description(), HasSubstr(fmt::format("memory budget of {} bytes", budget)));
}

TEST(ModelLimitsTest, ScratchSizedByANodeIsCheckedAgainstTheBudgetBeforeItIsTaken) {
  struct Case {
    const char* name;
    ModelBuilder network;
    int64_t budgetBytes;
    std::vector<std::string> mentions;
  };
  const TensorValue noRegion{ElementType::float32, {0}, {}};
  const Case cases[] = {
      // Twiddle tables of 2^22 points (32 MiB each) for a 16 MiB spectrum.
      {"DFT tables", singleNodeModel("DFT", 17, {{"x", floats({1, 16, 1})}, {"n", TensorValue::int64s({int64_t{1} << 22})}}, {"x", "n"}, {{"onesided", 1}}),
       24 * kMiB, {"DFT 'bad'", "Scratch for the transform's cosines needs 33554432 bytes"}},
      {"STFT tables", singleNodeModel("STFT", 17, {{"x", floats({1, 1 << 22, 1})}, {"step", TensorValue::int64s({1})}, {"n", TensorValue::int64s({1 << 22})}},
                             {"x", "step", "", "n"}),
       24 * kMiB, {"STFT 'bad'", "Scratch for the transform's cosines"}},
      // A row of values per slice: 32 MiB for 2^22 floats.
      {"Unique slices", singleNodeModel("Unique", 17, {{"x", floats({1 << 22})}}, {"x"}), 24 * kMiB, {"Unique 'bad'", "Scratch for the slices needs 33554432 bytes"}},
      // An output offset per input and kernel position: 2^22 of them.
      {"ConvTranspose map", singleNodeModel("ConvTranspose", 17, {{"x", floats({1, 1, 4096})}, {"w", floats({1, 1, 1024})}}, {"x", "w"}), 24 * kMiB,
       {"ConvTranspose 'bad'", "A tensor [4194304] of INT64 needs 33554432 bytes"}},
      // One table entry per output index along each axis.
      {"Resize tables", singleNodeModel("Resize", 13, {{"x", floats({1, 1, 1, 2})}, {"r", noRegion}, {"z", TensorValue::int64s({1, 1, 1, 1 << 18})}}, {"x", "r", "", "z"}),
       8 * kMiB, {"Resize 'bad'", "Scratch for the interpolation tables"}},
      // The input projections of every step at once: 4,096 steps of a 1,024-wide cell.
      {"LSTM projections", singleNodeModel("LSTM", 17, {{"x", floats({4096, 1, 1})}, {"w", floats({1, 4096, 1})}, {"r", floats({1, 4096, 1024})}}, {"x", "w", "r"},
                                  {{"hidden_size", int64_t{1024}}}),
       32 * kMiB, {"LSTM 'bad'", "Scratch for the input projections needs 67108864 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = failureOf(c.network, c.budgetBytes);
    ASSERT_TRUE(error.has_value()) << "ran";
    for (const auto& text : c.mentions) EXPECT_THAT(error->description(), HasSubstr(text));
  }
}

TEST(ModelLimitsTest, NodesThatRanOnAfterAStopEndSoonAfterIt) {
  const int64_t window = int64_t{1} << 40;
  const std::vector<Attribute> oneWindow = {{"kernel_shape", std::vector<int64_t>{window}}, {"pads", std::vector<int64_t>{window - 1, 0}}};
  struct Case {
    const char* name;
    ModelBuilder network;
  };
  const Case cases[] = {
      // One window of 2^40 positions, nearly all padding.
      {"MaxPool", singleNodeModel("MaxPool", 17, {{"x", floats({1, 1, 1})}}, {"x"}, oneWindow)},
      {"AveragePool", singleNodeModel("AveragePool", 17, {{"x", floats({1, 1, 1})}}, {"x"}, oneWindow)},
      // 2^23 bins of 4,096 points.
      {"DFT of 2^24 points", singleNodeModel("DFT", 17, {{"x", floats({1, 4096, 1})}, {"n", TensorValue::int64s({int64_t{1} << 24})}}, {"x", "n"}, {{"onesided", 1}})},
      {"ConstantOfShape of 2^28 elements",
       singleNodeModel("ConstantOfShape", 17, {{"shape", TensorValue::int64s({int64_t{1} << 28})}}, {"shape"}, {{"value", TensorValue{ElementType::float32, {1}, {2}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto graph = ml::Graph::load(c.network.serialize(), {});
    // Twice: a stopped run leaves nothing behind that the next one trips over.
    for (int run = 0; run < 2; ++run) {
      const testsupport::ProcessorTimeStop stop(std::chrono::milliseconds(10));
      EXPECT_THROW(graph->run({}, stop.token()), CancellationError);
    }
  }
}

}  // namespace
}  // namespace platform
