/*
 * Builds small graphs with the model names, inputs and outputs of the CAM++ preprocessor and
 * embedding networks. Each public builder starts from one of two shells that fix the model name
 * and its input, then adds an output, constant initializers and nodes. The variants differ only in
 * the output name or in the computation, so callers get both a working network and one that lacks
 * the expected output.
 */
#include "tests/support/CampPlusModelBuilder.h"

#include <cmath>
#include <string>
#include <utility>

namespace testsupport {
namespace {

constexpr int64_t kBins = 80;
constexpr int64_t kEmbedding = 192;

ModelBuilder preprocessorShell() {
  ModelBuilder model("CamPlusPreprocessor_v2");
  model.input("waveform", ElementType::float32, {1, -1});
  return model;
}

ModelBuilder framingPreprocessor(const std::string& output) {
  auto model = preprocessorShell();
  // Shape then Slice [1:2] gives N, and the int64 Div floors. N = 250 gives T = 3, so 240 samples
  // are kept on axis 1 and reshaped to [1, 3, 80].
  model.output(output, ElementType::float32, {1, -1, kBins})
      .initializer("one", TensorValue::int64s({1}))
      .initializer("two", TensorValue::int64s({2}))
      .initializer("zero", TensorValue::int64s({0}))
      .initializer("bins", TensorValue::int64s({kBins}))
      .initializer("frameShape", TensorValue::int64s({1, -1, kBins}))
      .node("Shape", {"waveform"}, {"waveformShape"})
      .node("Slice", {"waveformShape", "one", "two"}, {"samples"})
      .node("Div", {"samples", "bins"}, {"frames"})
      .node("Mul", {"frames", "bins"}, {"used"})
      .node("Slice", {"waveform", "zero", "used", "one"}, {"usedSamples"})
      .node("Reshape", {"usedSamples", "frameShape"}, {output});
  return model;
}

ModelBuilder embeddingShell() {
  ModelBuilder model("CamPlusPlus_v2");
  model.input("feats", ElementType::float32, {1, -1, kBins});
  return model;
}

ModelBuilder echoModel(const std::string& output) {
  auto model = embeddingShell();
  // Flattens all of feats and slices axis 0 up to 192. Slice clamps the end, so T = 2 yields 160
  // values.
  model.output(output, ElementType::float32, {-1})
      .initializer("flat", TensorValue::int64s({-1}))
      .initializer("zero", TensorValue::int64s({0}))
      .initializer("length", TensorValue::int64s({kEmbedding}))
      .node("Reshape", {"feats", "flat"}, {"values"})
      .node("Slice", {"values", "zero", "length"}, {output});
  return model;
}

}  // namespace

ModelBuilder campPlusPreprocessor() { return framingPreprocessor("features"); }

ModelBuilder campPlusPreprocessorWithoutFeatures() { return framingPreprocessor("spectrum"); }

ModelBuilder campPlusFlatPreprocessor() {
  auto model = preprocessorShell();
  model.output("features", ElementType::float32, {1, 200})
      .initializer("zero", TensorValue::int64s({0}))
      .initializer("length", TensorValue::int64s({200}))
      .initializer("one", TensorValue::int64s({1}))
      .node("Slice", {"waveform", "zero", "length", "one"}, {"features"});
  return model;
}

ModelBuilder campPlusEchoModel() { return echoModel("embedding"); }

ModelBuilder campPlusModelWithoutEmbedding() { return echoModel("speaker"); }

std::vector<float> campPlusPoolingWeights() {
  std::vector<float> weights(static_cast<size_t>(kBins * kEmbedding));
  // Gives 80 × 192 = 15,360 deterministic values sin(0.37 i), row-major, so row b holds bin b's
  // weights.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
  return weights;
}

ModelBuilder campPlusPoolingModel() {
  TensorValue weights{ElementType::float32, {kBins, kEmbedding}, {}};
  for (float w : campPlusPoolingWeights()) weights.values.push_back(w);
  auto model = embeddingShell();
  // Squares the features and averages them over axis 1 (frames) without keeping that axis, giving
  // [1, 80], then multiplies by the [80, 192] weights.
  model.output("embedding", ElementType::float32, {1, kEmbedding})
      .initializer("weights", std::move(weights))
      .node("Mul", {"feats", "feats"}, {"energy"})
      .node("ReduceMean", {"energy"}, {"pooled"}, {Attribute("axes", std::vector<int64_t>{1}), Attribute("keepdims", 0)})
      .node("MatMul", {"pooled", "weights"}, {"embedding"});
  return model;
}

ModelBuilder campPlusZeroModel() {
  auto model = echoModel("echo");
  // The echo's "echo" output stays declared. "embedding" is that output times a float scalar 0, so
  // its length follows the echo's.
  model.output("embedding", ElementType::float32, {-1})
      .initializer("nothing", {ElementType::float32, {}, {0.0}})
      .node("Mul", {"echo", "nothing"}, {"embedding"});
  return model;
}

ModelBuilder campPlusConstantModel(const std::vector<double>& embedding) {
  auto model = embeddingShell();
  const auto count = static_cast<std::int64_t>(embedding.size());
  // Ignores "feats": the output is the Identity of the initializer, so every call gives the same
  // [count] values, and an empty vector gives shape [0].
  model.output("embedding", ElementType::float32, {count})
      .initializer("constant", {ElementType::float32, {count}, embedding})
      .node("Identity", {"constant"}, {"embedding"});
  return model;
}

}  // namespace testsupport
