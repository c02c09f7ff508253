#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/ModelBuilder.h"

namespace testsupport {

// The networks bench/ModelRuntimeBench.cpp times, each with input "x" and output "y", so that tests
// can check the same networks (for instance that a repeated prediction allocates nothing).
namespace RuntimeBenchmarkNetworks {

constexpr int64_t kFrames = 1000;
constexpr int64_t kWidth = 512;
constexpr int kLayers = 4;
constexpr int64_t kMels = 80;
constexpr int64_t kChannels = 256;
constexpr int64_t kKernel = 3;
constexpr int64_t kLstmSteps = 100;
constexpr int64_t kLstmInput = 64;
constexpr int64_t kLstmHidden = 128;
constexpr int64_t kTokens = 200;
constexpr int64_t kModel = 256;
constexpr int64_t kInner = 1024;
constexpr int64_t kSmallWidth = 64;
constexpr int64_t kConformerFrames = 188;
constexpr int64_t kConformerWidth = 1024;
constexpr int64_t kConformerInner = 4096;
constexpr int64_t kConformerHeads = 8;
constexpr int64_t kConformerKernel = 9;

// Uniform values in [-0.05, 0.05) from `seed`.
std::vector<double> randomValues(size_t count, unsigned seed);

// A 4-layer, 512-wide MatMul+Add+Relu network on x [1000, 512].
ModelBuilder feedForward();
// Three 1-D convolutions (80->256->256->256, kernel 3) + Relu on x [1, 80, 1000].
ModelBuilder convStack();
// One product of the feed-forward's shape: float, or with the activations quantized in the graph and
// uint8 weights, as int8 exports do.
ModelBuilder singleProduct(bool quantized);
// One LSTM layer (input 64, hidden 128) over x [100, 1, 64].
ModelBuilder lstmLayer();
// One attention block on x [1, 200, 256]: projections, scaled scores, Softmax, residual,
// LayerNormalization, Relu feed-forward.
ModelBuilder attentionBlock();
// MatMul, Add, Relu on x [1, 64]: the cost of one prediction call.
ModelBuilder smallNetwork();
// One conformer layer of a recogniser's encoder on x [1, 188, 1024]: half feed-forward (LayerNorm,
// 1024->4096 with bias, Swish, 4096->1024 with bias, halved, residual), 8-head scaled dot-product
// attention without bias, mask or position terms (residual), convolution module (LayerNorm, pointwise
// convolution to 2048 channels, gated linear unit, depthwise convolution of kernel 9, per-channel scale
// and shift, Swish, pointwise convolution, residual), a second half feed-forward and a final
// LayerNorm. Weights and biases are uniform in +-1/sqrt(fan-in) from fixed seeds; LayerNorm scales are
// 1 and their biases 0.
ModelBuilder conformerLayer();
// The floating-point operations of the conformer layer's matrix products (2 * M * N * K summed).
double conformerProductFlops();

}  // namespace RuntimeBenchmarkNetworks
}  // namespace testsupport
