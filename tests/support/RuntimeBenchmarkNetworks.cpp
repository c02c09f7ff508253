#include "tests/support/RuntimeBenchmarkNetworks.h"

#include <cmath>
#include <random>
#include <string>

namespace testsupport::RuntimeBenchmarkNetworks {

std::vector<double> randomValues(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-0.05, 0.05);
  std::vector<double> values(count);
  for (double& v : values) v = uniform(random);
  return values;
}

ModelBuilder feedForward() {
  ModelBuilder builder("FeedForward");
  builder.input("x", ElementType::float32, {kFrames, kWidth}).output("y", ElementType::float32, {kFrames, kWidth});
  std::string current = "x";
  for (int layer = 0; layer < kLayers; ++layer) {
    const std::string w = "w" + std::to_string(layer), b = "b" + std::to_string(layer);
    builder.initializer(w, {ElementType::float32, {kWidth, kWidth}, randomValues(kWidth * kWidth, layer)});
    builder.initializer(b, {ElementType::float32, {kWidth}, randomValues(kWidth, 100 + layer)});
    const std::string product = "p" + std::to_string(layer), sum = "s" + std::to_string(layer);
    const std::string out = layer + 1 == kLayers ? "y" : "h" + std::to_string(layer);
    builder.node("MatMul", {current, w}, {product}).node("Add", {product, b}, {sum}).node("Relu", {sum}, {out});
    current = out;
  }
  return builder;
}

ModelBuilder convStack() {
  ModelBuilder builder("ConvStack");
  builder.input("x", ElementType::float32, {1, kMels, kFrames}).output("y", ElementType::float32, {1, kChannels, kFrames});
  std::string current = "x";
  int64_t in = kMels;
  for (int layer = 0; layer < 3; ++layer) {
    const std::string w = "w" + std::to_string(layer), b = "b" + std::to_string(layer);
    builder.initializer(w, {ElementType::float32, {kChannels, in, kKernel}, randomValues(static_cast<size_t>(kChannels * in * kKernel), layer)});
    builder.initializer(b, {ElementType::float32, {kChannels}, randomValues(kChannels, 50 + layer)});
    const std::string conv = "c" + std::to_string(layer);
    const std::string out = layer == 2 ? "y" : "h" + std::to_string(layer);
    builder.node("Conv", {current, w, b}, {conv}, {{"pads", std::vector<int64_t>{1, 1}}}).node("Relu", {conv}, {out});
    current = out;
    in = kChannels;
  }
  return builder;
}

// One product of the feed-forward's shape: float, or with the activations quantized in the graph
// and the weights stored as uint8, as int8 exports do.
ModelBuilder singleProduct(bool quantized) {
  ModelBuilder builder(quantized ? "MatMulInteger" : "MatMul");
  builder.input("x", ElementType::float32, {kFrames, kWidth});
  if (quantized) {
    std::vector<double> weights(kWidth * kWidth);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> byte(0, 255);
    for (double& v : weights) v = byte(random);
    builder.output("y", ElementType::int32, {kFrames, kWidth})
        .initializer("w", {ElementType::uint8, {kWidth, kWidth}, weights})
        .initializer("wz", {ElementType::uint8, {}, {128}})
        .node("DynamicQuantizeLinear", {"x"}, {"q", "s", "z"})
        .node("MatMulInteger", {"q", "w", "z", "wz"}, {"y"});
  } else {
    builder.output("y", ElementType::float32, {kFrames, kWidth})
        .initializer("w", {ElementType::float32, {kWidth, kWidth}, randomValues(kWidth * kWidth, 11)})
        .node("MatMul", {"x", "w"}, {"y"});
  }
  return builder;
}

ModelBuilder lstmLayer() {
  ModelBuilder builder("Lstm");
  const int64_t gates = 4 * kLstmHidden;
  builder.input("x", ElementType::float32, {kLstmSteps, 1, kLstmInput})
      .output("y", ElementType::float32, {kLstmSteps, 1, 1, kLstmHidden})
      .initializer("W", {ElementType::float32, {1, gates, kLstmInput}, randomValues(static_cast<size_t>(gates * kLstmInput), 1)})
      .initializer("R", {ElementType::float32, {1, gates, kLstmHidden}, randomValues(static_cast<size_t>(gates * kLstmHidden), 2)})
      .initializer("B", {ElementType::float32, {1, 2 * gates}, randomValues(static_cast<size_t>(2 * gates), 3)})
      .node("LSTM", {"x", "W", "R", "B"}, {"y"}, {{"hidden_size", kLstmHidden}});
  return builder;
}

ModelBuilder attentionBlock() {
  ModelBuilder builder("Attention");
  builder.input("x", ElementType::float32, {1, kTokens, kModel}).output("y", ElementType::float32, {1, kTokens, kModel});
  auto matrix = [&](const std::string& name, int64_t rows, int64_t columns, unsigned seed) {
    builder.initializer(name, {ElementType::float32, {rows, columns}, randomValues(static_cast<size_t>(rows * columns), seed)});
  };
  matrix("wq", kModel, kModel, 1);
  matrix("wk", kModel, kModel, 2);
  matrix("wv", kModel, kModel, 3);
  matrix("wo", kModel, kModel, 4);
  matrix("w1", kModel, kInner, 5);
  matrix("w2", kInner, kModel, 6);
  builder.initializer("b1", {ElementType::float32, {kInner}, randomValues(kInner, 7)})
      .initializer("b2", {ElementType::float32, {kModel}, randomValues(kModel, 8)})
      .initializer("gamma", {ElementType::float32, {kModel}, std::vector<double>(kModel, 1.0)})
      .initializer("beta", {ElementType::float32, {kModel}, randomValues(kModel, 9)})
      .initializer("scale", {ElementType::float32, {}, {1.0 / std::sqrt(static_cast<double>(kModel))}})
      .node("MatMul", {"x", "wq"}, {"q"})
      .node("MatMul", {"x", "wk"}, {"k"})
      .node("MatMul", {"x", "wv"}, {"v"})
      .node("Transpose", {"k"}, {"kt"}, {{"perm", std::vector<int64_t>{0, 2, 1}}})
      .node("MatMul", {"q", "kt"}, {"scores"})
      .node("Mul", {"scores", "scale"}, {"scaled"})
      .node("Softmax", {"scaled"}, {"weights"}, {{"axis", int64_t{-1}}})
      .node("MatMul", {"weights", "v"}, {"attended"})
      .node("MatMul", {"attended", "wo"}, {"projected"})
      .node("Add", {"projected", "x"}, {"residual"})
      .node("LayerNormalization", {"residual", "gamma", "beta"}, {"normalized"}, {{"axis", int64_t{-1}}})
      .node("MatMul", {"normalized", "w1"}, {"f1"})
      .node("Add", {"f1", "b1"}, {"f1b"})
      .node("Relu", {"f1b"}, {"f1r"})
      .node("MatMul", {"f1r", "w2"}, {"f2"})
      .node("Add", {"f2", "b2"}, {"f2b"})
      .node("Add", {"f2b", "normalized"}, {"y"});
  return builder;
}

ModelBuilder smallNetwork() {
  ModelBuilder builder("Small");
  builder.input("x", ElementType::float32, {1, kSmallWidth})
      .output("y", ElementType::float32, {1, kSmallWidth})
      .initializer("w", {ElementType::float32, {kSmallWidth, kSmallWidth}, randomValues(kSmallWidth * kSmallWidth, 1)})
      .initializer("b", {ElementType::float32, {kSmallWidth}, randomValues(kSmallWidth, 2)})
      .node("MatMul", {"x", "w"}, {"p"})
      .node("Add", {"p", "b"}, {"s"})
      .node("Relu", {"s"}, {"y"});
  return builder;
}

}  // namespace testsupport::RuntimeBenchmarkNetworks
