// Kernels whose work is not bounded by a small constant per element of their inputs and outputs charge
// it to the run as they go (KernelContext::chargeWork): a stop asked for while such a node runs ends
// it there, and the network runs again afterwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/Operators.h"
#include "platform/sys/CancellationError.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/ProcessorTimeStop.h"

namespace platform {
namespace {

using testsupport::Attribute;
using testsupport::ElementType;
using testsupport::ModelBuilder;
using testsupport::TensorValue;
using Feeds = std::map<std::string, ml::Tensor>;

ml::Tensor zeros(ml::ElementType type, std::vector<int64_t> shape) { return ml::Tensor(type, ml::Shape(shape)); }

ml::Tensor int64Scalar(int64_t value) {
  ml::Tensor t(ml::ElementType::int64, {});
  t.data<int64_t>()[0] = value;
  return t;
}

ml::Tensor int64s(const std::vector<int64_t>& values) {
  ml::Tensor t(ml::ElementType::int64, {static_cast<int64_t>(values.size())});
  for (size_t i = 0; i < values.size(); ++i) t.data<int64_t>()[i] = values[i];
  return t;
}

// One node "long" over inputs of open dimensions, its output y.
ModelBuilder oneNode(const std::string& op, std::vector<std::pair<std::string, std::pair<ElementType, size_t>>> inputs,
                     std::vector<Attribute> attributes = {}, int opset = 17) {
  ModelBuilder builder(op);
  builder.opset(opset).outputWithoutShape("y", ElementType::float32);
  std::vector<std::string> names;
  for (const auto& [name, typeAndRank] : inputs) {
    names.push_back(name);
    if (name.empty()) continue;
    builder.input(name, typeAndRank.first, std::vector<int64_t>(typeAndRank.second, -1));
  }
  builder.node(op, names, {"y"}, std::move(attributes)).named("long");
  return builder;
}

TEST(KernelContextTest, ChargedWorkLooksAtTheStopOncePerSlice) {
  ml::Node node;
  node.opType = "Test";
  std::stop_source stop;
  stop.request_stop();
  const std::stop_token token = stop.get_token();
  const ml::Frame frame{nullptr, nullptr, nullptr, &token};

  ml::KernelContext sliced{node, {}, {}, 17, {}, {}, &frame};
  EXPECT_NO_THROW(sliced.chargeWork(ml::KernelContext::kWorkPerStopCheck - 1));
  EXPECT_THROW(sliced.chargeWork(1), CancellationError);
  // The count starts again after each look.
  EXPECT_NO_THROW(sliced.chargeWork(ml::KernelContext::kWorkPerStopCheck - 1));

  ml::KernelContext large{node, {}, {}, 17, {}, {}, &frame};
  EXPECT_THROW(large.chargeWork(int64_t{1} << 62), CancellationError);

  // A run nothing can stop (and a load-time fold) never throws.
  ml::KernelContext unstoppable{node, {}, {}, 17};
  EXPECT_NO_THROW(unstoppable.chargeWork(int64_t{1} << 62));
}

// A network with one long node: feeds that make it run for seconds to days, and small ones.
struct LongNode {
  const char* name;
  ModelBuilder network;
  std::function<Feeds()> huge, small;
};

std::vector<LongNode> longNodes() {
  using ml::ElementType::float32;
  const auto f32 = ElementType::float32;
  const int64_t window = int64_t{1} << 20;
  const std::vector<Attribute> wideWindow = {{"kernel_shape", std::vector<int64_t>{window}}, {"pads", std::vector<int64_t>{window - 1, 0}}};
  auto pair = [](ml::ElementType type, std::vector<int64_t> a, std::vector<int64_t> b) {
    return [=] { return Feeds{{"a", zeros(type, a)}, {"b", zeros(type, b)}}; };
  };
  std::vector<LongNode> nodes;
  // A window of 2^20 positions per output, 2^20 outputs.
  nodes.push_back({"MaxPool", oneNode("MaxPool", {{"x", {f32, 3}}}, wideWindow), [=] { return Feeds{{"x", zeros(float32, {1, 1, window})}}; },
                   [] { return Feeds{{"x", zeros(float32, {1, 1, 1})}}; }});
  nodes.push_back({"AveragePool", oneNode("AveragePool", {{"x", {f32, 3}}}, wideWindow),
                   [=] { return Feeds{{"x", zeros(float32, {1, 1, window})}}; }, [] { return Feeds{{"x", zeros(float32, {1, 1, 1})}}; }});
  // 2^20 taps over 2^20 outputs, one channel: the depthwise path.
  nodes.push_back({"Conv depthwise", oneNode("Conv", {{"a", {f32, 3}}, {"b", {f32, 3}}}), pair(float32, {1, 1, 2 * window}, {1, 1, window}),
                   pair(float32, {1, 1, 2}, {1, 1, 1})});
  // 1,024 channels by 1,024 filters, each spreading 256 inputs over 4 taps.
  nodes.push_back({"ConvTranspose", oneNode("ConvTranspose", {{"a", {f32, 3}}, {"b", {f32, 3}}}), pair(float32, {1, 1024, 256}, {1024, 1024, 4}),
                   pair(float32, {1, 1, 1}, {1, 1, 1})});
  // Float products above the blocking size: tiles of the output with a look at the stop between them.
  nodes.push_back({"MatMul float", oneNode("MatMul", {{"a", {f32, 2}}, {"b", {f32, 2}}}), pair(float32, {8192, 2048}, {2048, 2048}),
                   pair(float32, {2, 2}, {2, 2})});
  nodes.push_back({"Gemm transposed", oneNode("Gemm", {{"a", {f32, 2}}, {"b", {f32, 2}}}, {{"transA", 1}, {"transB", 1}}),
                   pair(float32, {2048, 8192}, {2048, 2048}), pair(float32, {2, 2}, {2, 2})});
  nodes.push_back({"MatMul int32 of 2048 x 2048", oneNode("MatMul", {{"a", {ElementType::int32, 2}}, {"b", {ElementType::int32, 2}}}),
                   pair(ml::ElementType::int32, {2048, 2048}, {2048, 2048}), pair(ml::ElementType::int32, {2, 2}, {2, 2})});
  nodes.push_back({"MatMulInteger", oneNode("MatMulInteger", {{"a", {ElementType::uint8, 2}}, {"b", {ElementType::uint8, 2}}}),
                   pair(ml::ElementType::uint8, {2048, 8192}, {8192, 2048}), pair(ml::ElementType::uint8, {2, 2}, {2, 2})});
  // 1,024 groups of one channel, each a product over 1,024 taps.
  nodes.push_back({"ConvInteger", oneNode("ConvInteger", {{"a", {ElementType::uint8, 3}}, {"b", {ElementType::uint8, 3}}}, {{"group", int64_t{1024}}}),
                   pair(ml::ElementType::uint8, {1, 1024, 4096}, {1024, 1, 1024}), pair(ml::ElementType::uint8, {1, 1024, 1}, {1024, 1, 1})});
  nodes.push_back({"Einsum ij,jk,kl->il at 600",
                   oneNode("Einsum", {{"a", {f32, 2}}, {"b", {f32, 2}}, {"c", {f32, 2}}}, {{"equation", "ij,jk,kl->il"}}),
                   [] { return Feeds{{"a", zeros(float32, {600, 600})}, {"b", zeros(float32, {600, 600})}, {"c", zeros(float32, {600, 600})}}; },
                   [] { return Feeds{{"a", zeros(float32, {2, 2})}, {"b", zeros(float32, {2, 2})}, {"c", zeros(float32, {2, 2})}}; }});
  // Every bin sums over every point: 2^19 bins of 4,096 points.
  nodes.push_back({"DFT", oneNode("DFT", {{"x", {f32, 3}}, {"n", {ElementType::int64, 0}}}, {{"onesided", 1}}),
                   [=] { return Feeds{{"x", zeros(float32, {1, 4096, 1})}, {"n", int64Scalar(window)}}; },
                   [] { return Feeds{{"x", zeros(float32, {1, 4, 1})}, {"n", int64Scalar(4)}}; }});
  // 64 frames of 2^16 samples.
  nodes.push_back({"STFT", oneNode("STFT", {{"x", {f32, 3}}, {"step", {ElementType::int64, 0}}, {"", {f32, 0}}, {"n", {ElementType::int64, 0}}}),
                   [] { return Feeds{{"x", zeros(float32, {1, 65536 + 63, 1})}, {"step", int64Scalar(1)}, {"n", int64Scalar(65536)}}; },
                   [] { return Feeds{{"x", zeros(float32, {1, 4, 1})}, {"step", int64Scalar(1)}, {"n", int64Scalar(4)}}; }});
  // Cubic taps along ten axes: 4^10 per output element.
  nodes.push_back({"Resize cubic over ten axes",
                   oneNode("Resize", {{"x", {f32, 10}}, {"", {f32, 0}}, {"", {f32, 0}}, {"sizes", {ElementType::int64, 1}}}, {{"mode", "cubic"}}, 13),
                   [] { return Feeds{{"x", zeros(float32, std::vector<int64_t>(10, 4))}, {"sizes", int64s(std::vector<int64_t>(10, 5))}}; },
                   [] { return Feeds{{"x", zeros(float32, std::vector<int64_t>(10, 1))}, {"sizes", int64s(std::vector<int64_t>(10, 1))}}; }});
  nodes.push_back({"Unique", oneNode("Unique", {{"x", {f32, 1}}}), [] { return Feeds{{"x", zeros(float32, {int64_t{1} << 22})}}; },
                   [] { return Feeds{{"x", zeros(float32, {4})}}; }});
  nodes.push_back({"TopK", oneNode("TopK", {{"x", {f32, 1}}, {"k", {ElementType::int64, 1}}}),
                   [] { return Feeds{{"x", zeros(float32, {int64_t{1} << 22})}, {"k", int64s({int64_t{1} << 22})}}; },
                   [] { return Feeds{{"x", zeros(float32, {4})}, {"k", int64s({2})}}; }});
  // 4,096 steps of a 1,024-wide cell.
  nodes.push_back({"LSTM", oneNode("LSTM", {{"x", {f32, 3}}, {"w", {f32, 3}}, {"r", {f32, 3}}}, {{"hidden_size", int64_t{1024}}}),
                   [] { return Feeds{{"x", zeros(float32, {4096, 1, 1})}, {"w", zeros(float32, {1, 4096, 1})}, {"r", zeros(float32, {1, 4096, 1024})}}; },
                   [] { return Feeds{{"x", zeros(float32, {1, 1, 1})}, {"w", zeros(float32, {1, 4096, 1})}, {"r", zeros(float32, {1, 4096, 1024})}}; }});
  nodes.push_back({"ConstantOfShape filled with a value", oneNode("ConstantOfShape", {{"shape", {ElementType::int64, 1}}}, {{"value", TensorValue{f32, {1}, {1}}}}),
                   [] { return Feeds{{"shape", int64s({int64_t{1} << 26})}}; }, [] { return Feeds{{"shape", int64s({2})}}; }});
  return nodes;
}

TEST(KernelContextTest, EveryLongKernelEndsSoonAfterAStopAndTheNetworkRunsAgain) {
  for (const LongNode& c : longNodes()) {
    SCOPED_TRACE(c.name);
    const auto graph = ml::Graph::load(c.network.serialize(), {});
    const Feeds huge = c.huge();
    {
      // Unstopped, each runs for seconds (a product) to days (a window of 2^20 per output); a node
      // that ran to its end would return, as nothing after it looks at the stop.
      const testsupport::ProcessorTimeStop stop(std::chrono::milliseconds(10));
      EXPECT_THROW(graph->run(huge, stop.token()), CancellationError);
    }
    const auto outputs = graph->run(c.small());
    EXPECT_FALSE(outputs.at("y").empty());
  }
}

}  // namespace
}  // namespace platform
