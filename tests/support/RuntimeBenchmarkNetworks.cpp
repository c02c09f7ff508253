/*
 * Builds small graphs of ONNX operators, each sized by the k constants and each holding one common
 * kind of layer. Every weight comes from a generator with a fixed seed, so repeated calls give
 * identical graphs and values. ConformerLayerBuilder chains the conformer's parts by handing each
 * part's output name to the next, and conformerProductFlops counts the matrix-product work of that
 * same layer.
 */
#include "tests/support/RuntimeBenchmarkNetworks.h"

#include <cmath>
#include <random>
#include <string>

namespace testsupport::RuntimeBenchmarkNetworks {

// A fixed seed makes the values repeat across calls and runs. The narrow ±0.05 range keeps
// activations small through stacked layers.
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
  // Each layer is x·W + b followed by Relu, with weights seeded by the layer index and biases by
  // 100 + layer so that no two tensors share a stream.
  for (int layer = 0; layer < kLayers; ++layer) {
    const std::string w = "w" + std::to_string(layer), b = "b" + std::to_string(layer);
    builder.initializer(w, {ElementType::float32, {kWidth, kWidth}, randomValues(kWidth * kWidth, layer)});
    builder.initializer(b, {ElementType::float32, {kWidth}, randomValues(kWidth, 100 + layer)});
    const std::string product = "p" + std::to_string(layer), sum = "s" + std::to_string(layer);
    // Only the last layer writes "y", the declared output; earlier layers write h0, h1, … for the
    // next layer to read as `current`.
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
  // After the first layer, the input channel count becomes kChannels, so only layer 0's weights
  // are [kChannels, kMels, kKernel].
  for (int layer = 0; layer < 3; ++layer) {
    const std::string w = "w" + std::to_string(layer), b = "b" + std::to_string(layer);
    builder.initializer(w, {ElementType::float32, {kChannels, in, kKernel}, randomValues(static_cast<size_t>(kChannels * in * kKernel), layer)});
    builder.initializer(b, {ElementType::float32, {kChannels}, randomValues(kChannels, 50 + layer)});
    const std::string conv = "c" + std::to_string(layer);
    const std::string out = layer == 2 ? "y" : "h" + std::to_string(layer);
    // Pads one frame at each end, so each layer's output has kFrames + 3 - kKernel frames.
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
  // DynamicQuantizeLinear turns x into uint8 q with a scale s and zero point z. MatMulInteger
  // subtracts z and the scalar weight zero point 128, then accumulates in int32. s is never
  // applied, which is why y is declared int32.
  if (quantized) {
    std::vector<double> weights(kWidth * kWidth);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> byte(0, 255);
    // Integers 0..255 held as doubles, stored by the initializer as uint8.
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
  // ONNX LSTM stacks the input, output, forget and cell gates, so W and R have 4 × hidden rows. B
  // joins the input and recurrent biases, hence 2 × gates.
  const int64_t gates = 4 * kLstmHidden;
  // y follows the LSTM output layout [steps, directions, batch, hidden], here with one direction
  // and a batch of one.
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
  // Fills a [rows, columns] matrix initializer; each caller passes its own seed so that no two
  // matrices match.
  auto matrix = [&](const std::string& name, int64_t rows, int64_t columns, unsigned seed) {
    builder.initializer(name, {ElementType::float32, {rows, columns}, randomValues(static_cast<size_t>(rows * columns), seed)});
  };
  matrix("wq", kModel, kModel, 1);
  matrix("wk", kModel, kModel, 2);
  matrix("wv", kModel, kModel, 3);
  matrix("wo", kModel, kModel, 4);
  matrix("w1", kModel, kInner, 5);
  matrix("w2", kInner, kModel, 6);
  // gamma of ones makes the layer norm scale nothing, while beta still shifts. "scale" is
  // 1/sqrt(kModel); for kModel 64 it would be 0.125.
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

namespace {

// Uniform values in +-1/sqrt(fanIn) from `seed`.
TensorValue scaledWeights(std::vector<int64_t> dims, int64_t fanIn, unsigned seed) {
  // The element count is the product of dims; an empty dims gives a scalar with one value.
  int64_t count = 1;
  for (int64_t d : dims) count *= d;
  // A bound of 1/sqrt(fanIn) keeps the sums of the products near unit size; for fanIn 256 the
  // values lie in ±0.0625.
  const double bound = 1.0 / std::sqrt(static_cast<double>(fanIn));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-bound, bound);
  std::vector<double> values(static_cast<size_t>(count));
  for (double& v : values) v = uniform(random);
  return {ElementType::float32, std::move(dims), std::move(values)};
}

// Adds the parts of a conformer layer to a builder; each part returns the name of its output.
class ConformerLayerBuilder {
 public:
  explicit ConformerLayerBuilder(ModelBuilder& builder) : builder_(builder) {
    // These shared constants have fixed names without a counter, unlike the names from next(), and
    // every part refers to them by name.
    builder_.initializer("ones", {ElementType::float32, {kConformerWidth}, std::vector<double>(kConformerWidth, 1.0)})
        .initializer("zeros", {ElementType::float32, {kConformerWidth}, std::vector<double>(kConformerWidth, 0.0)})
        .initializer("half", {ElementType::float32, {}, {0.5}})
        .initializer("scoreScale", {ElementType::float32, {}, {1.0 / std::sqrt(static_cast<double>(kConformerWidth / kConformerHeads))}})
        .initializer("headsShape", TensorValue::int64s({1, kConformerFrames, kConformerHeads, kConformerWidth / kConformerHeads}))
        .initializer("framesShape", TensorValue::int64s({1, kConformerFrames, kConformerWidth}));
  }

  std::string layerNorm(const std::string& x) {
    const std::string y = next("norm");
    builder_.node("LayerNormalization", {x, "ones", "zeros"}, {y}, {{"axis", int64_t{-1}}});
    return y;
  }

  // x [.., rows] x [rows, columns] (+ bias).
  std::string product(const std::string& x, int64_t rows, int64_t columns, bool withBias) {
    const std::string w = next("w"), y = next("product");
    // seed_ advances per tensor, so each weight gets its own stream, and rebuilding the layer
    // repeats them. From a fresh builder this call names w0 and product1, and with a bias also b2
    // and biased3.
    builder_.initializer(w, scaledWeights({rows, columns}, rows, seed_++)).node("MatMul", {x, w}, {y});
    if (!withBias) return y;
    const std::string b = next("b"), biased = next("biased");
    builder_.initializer(b, scaledWeights({columns}, rows, seed_++)).node("Add", {y, b}, {biased});
    return biased;
  }

  std::string swish(const std::string& x) {
    const std::string gate = next("sigmoid"), y = next("swish");
    // Swish is x · sigmoid(x), built from two nodes because no single operator is used for it.
    builder_.node("Sigmoid", {x}, {gate}).node("Mul", {x, gate}, {y});
    return y;
  }

  std::string add(const std::string& a, const std::string& b) { return binary("Add", a, b); }
  std::string mul(const std::string& a, const std::string& b) { return binary("Mul", a, b); }

  std::string transpose(const std::string& x, std::vector<int64_t> perm) {
    const std::string y = next("transposed");
    builder_.node("Transpose", {x}, {y}, {{"perm", std::move(perm)}});
    return y;
  }

  std::string reshape(const std::string& x, const std::string& shape) { return binary("Reshape", x, shape); }

  // Pointwise (kernel 1) or depthwise convolution with bias.
  std::string conv(const std::string& x, int64_t in, int64_t out, bool depthwise) {
    const std::string w = next("w"), b = next("b"), y = next("conv");
    // A depthwise filter sees one channel over kConformerKernel frames, a pointwise one sees every
    // input channel at one frame, which sets the fan-in.
    const int64_t fanIn = depthwise ? kConformerKernel : in;
    builder_.initializer(w, scaledWeights({out, depthwise ? 1 : in, depthwise ? kConformerKernel : 1}, fanIn, seed_++));
    builder_.initializer(b, scaledWeights({out}, fanIn, seed_++));
    if (depthwise) {
      // group = in gives each channel its own [1, kernel] filter. Padding kernel/2 at both ends
      // keeps the frame count for an odd kernel; for example, 31 pads 15 each side.
      builder_.node("Conv", {x, w, b}, {y}, {{"group", in}, {"pads", std::vector<int64_t>{kConformerKernel / 2, kConformerKernel / 2}}});
    } else {
      builder_.node("Conv", {x, w, b}, {y});
    }
    return y;
  }

  // A per-channel constant [1, channels, 1].
  std::string channelConstant(int64_t channels) {
    const std::string name = next("channel");
    // A fan-in of 1 gives values in ±1, used as per-channel scale and shift that broadcast over
    // frames.
    builder_.initializer(name, scaledWeights({1, channels, 1}, 1, seed_++));
    return name;
  }

  std::string halfFeedForward(const std::string& x) {
    // Layer norm, widen to kConformerInner with bias, then swish. The narrowing product is halved
    // by "half" before the residual add.
    const std::string inner = swish(product(layerNorm(x), kConformerWidth, kConformerInner, true));
    return add(mul(product(inner, kConformerInner, kConformerWidth, true), "half"), x);
  }

  std::string attention(const std::string& x) {
    const std::string normalized = layerNorm(x);
    // The three projections carry no bias and are each split into heads: [1, frames, heads,
    // width/heads].
    const std::string q = reshape(product(normalized, kConformerWidth, kConformerWidth, false), "headsShape");
    const std::string k = reshape(product(normalized, kConformerWidth, kConformerWidth, false), "headsShape");
    const std::string v = reshape(product(normalized, kConformerWidth, kConformerWidth, false), "headsShape");
    // q moves to [1, heads, frames, d] and k to [1, heads, d, frames], so scores are [1, heads,
    // frames, frames]; softmax runs over the last, key, axis.
    const std::string scores = binary("MatMul", transpose(q, {0, 2, 1, 3}), transpose(k, {0, 2, 3, 1}));
    const std::string weights = next("softmax");
    builder_.node("Softmax", {mul(scores, "scoreScale")}, {weights}, {{"axis", int64_t{-1}}});
    const std::string context = binary("MatMul", weights, transpose(v, {0, 2, 1, 3}));
    // The context goes back to [1, frames, heads, d] before merging the heads into width, so the
    // output projection and residual see x's shape.
    const std::string merged = reshape(transpose(context, {0, 2, 1, 3}), "framesShape");
    return add(product(merged, kConformerWidth, kConformerWidth, false), x);
  }

  std::string convolution(const std::string& x) {
    // Conv reads channels first, so [1, frames, width] becomes [1, width, frames] here and is
    // transposed back before the residual.
    const std::string channels = transpose(layerNorm(x), {0, 2, 1});
    const std::string doubled = conv(channels, kConformerWidth, 2 * kConformerWidth, false);
    const std::string first = next("first"), second = next("second");
    // With no split sizes given, Split halves the 2 × width channels; the second half, passed
    // through sigmoid, gates the first.
    builder_.node("Split", {doubled}, {first, second}, {{"axis", int64_t{1}}});
    const std::string gate = next("sigmoid");
    builder_.node("Sigmoid", {second}, {gate});
    const std::string gated = mul(first, gate);
    const std::string depthwise = conv(gated, kConformerWidth, kConformerWidth, true);
    // The per-channel multiply and add act as a fixed normalization after the depthwise
    // convolution.
    const std::string shifted = add(mul(depthwise, channelConstant(kConformerWidth)), channelConstant(kConformerWidth));
    const std::string projected = conv(swish(shifted), kConformerWidth, kConformerWidth, false);
    return add(transpose(projected, {0, 2, 1}), x);
  }

 private:
  std::string binary(const char* op, const std::string& a, const std::string& b) {
    // The operator name serves as the prefix, e.g. "Add7", so binary results share the counter
    // with every other name.
    const std::string y = next(op);
    builder_.node(op, {a, b}, {y});
    return y;
  }

  // One counter for every prefix keeps all generated names in a graph distinct, whatever the
  // prefix.
  std::string next(const std::string& what) { return what + std::to_string(count_++); }

  ModelBuilder& builder_;
  int count_ = 0;
  unsigned seed_ = 1;
};

}  // namespace

ModelBuilder conformerLayer() {
  ModelBuilder builder("Conformer");
  const std::vector<int64_t> shape = {1, kConformerFrames, kConformerWidth};
  builder.input("x", ElementType::float32, shape).output("y", ElementType::float32, shape);
  ConformerLayerBuilder layer(builder);
  // Order: half feed-forward, attention, convolution, half feed-forward, then a final layer norm
  // into "y". Each part adds its result to its input.
  std::string h = layer.halfFeedForward("x");
  h = layer.attention(h);
  h = layer.convolution(h);
  h = layer.halfFeedForward(h);
  builder.node("LayerNormalization", {h, "ones", "zeros"}, {"y"}, {{"axis", int64_t{-1}}});
  return builder;
}

double conformerProductFlops() {
  const double frames = kConformerFrames, width = kConformerWidth, inner = kConformerInner, heads = kConformerHeads;
  // Counts 2 flops per multiply-add and only matrix products; depthwise convolution, norms and
  // elementwise nodes are left out. Each half feed-forward widens and narrows once, giving 2 ×
  // frames × width × inner per product, which is doubled below for the two halves.
  const double feedForward = 2 * (2 * frames * width * inner);
  const double projections = 4 * (2 * frames * width * width);
  // Per head, scores and context are each frames × frames × (width/heads) multiply-adds. For
  // frames 2, width 4, heads 2, this gives 2 × 2 × (2 × 2 × 2 × 2) = 64.
  const double attention = heads * 2 * (2 * frames * frames * (width / heads));
  // Pointwise convolutions: the first widens to 2 × width channels, the last keeps width.
  const double pointwise = 2 * frames * width * (2 * width) + 2 * frames * width * width;
  return 2 * feedForward + projections + attention + pointwise;
}

}  // namespace testsupport::RuntimeBenchmarkNetworks
