// Costs of the CPU model executor, each beside a baseline of the same size:
//   BM_MLModelFeedForward       a 4-layer, 512-wide MatMul+Add+Relu network on 1,000 frames
//   BM_BlasSgemmFeedForward     the same four products as plain OpenBLAS sgemm calls
//   BM_MLModelConvStack         three 1-D convolutions (80->256->256->256, kernel 3) on 1,000 frames
//   BM_BlasSgemmConvStack       the same products as sgemm on prepared patch matrices
//   BM_Memcpy                   copying one 1,000 x 512 float activation
//   BM_MLModelLoad              loading the feed-forward bundle from disk
//   BM_MLModelNestedIfLstm      1,000 predictions of a detector-shaped network: an LSTM inside two If nodes
//   BM_MLModelPlainLstm         the same 1,000 predictions of the same LSTM without the If nodes
//   BM_MLModelLstm              one LSTM layer (input 64, hidden 128) over 100 steps, batch 1
//   BM_HandLstm                 the same layer as one sgemm for the inputs and one sgemv per step
//   BM_MLModelAttentionBlock    one attention block on [1, 200, 256]: projections, scaled scores,
//                               Softmax, residual, LayerNormalization, Relu feed-forward
//   BM_HandAttentionBlock       the same block as sgemm calls and plain loops
//   BM_MLModelSmallPredictions  a 3-node network on [1, 64]: the cost of one prediction call
//   BM_HandSmallPrediction      the same product as the sgemv call the executor makes for one row, then
//                               the bias and Relu in a loop
//   BM_MLModelSmallPredictionsHeld  the same predictions while the caller holds its last two outputs,
//                               so each call makes its outputs, their values and arrays anew
//   BM_MLModelConformerLayer    one conformer layer of a recogniser's encoder on [1, 188, 1024]
//   BM_BlasConformerLayerProducts  the same layer's matrix products alone, as sgemm calls on
//                               pre-arranged operands (no bias, depthwise convolution or element-wise work)
//   (each BM_MLModel* network also counts the heap allocations of one prediction)
//   BM_MLModelConcurrent        feed-forward predictions from 1, 2 or 4 threads at once, each thread its
//                               own model; run without OPENBLAS_NUM_THREADS to see BLAS's own threads
//   BM_MLModelMatMulInteger     DynamicQuantizeLinear + MatMulInteger, [1000, 512] x [512, 512] uint8 weights
//   BM_MLModelMatMul            the float MatMul of the same shapes
//   BM_MLModelDequantizedMatMul the same DynamicQuantizeLinear, its output turned back into floats by
//                               DequantizeLinear, and one float MatMul by the same weights as floats
//   BM_MLModelTiledMatMul       a float MatMul of 2048 x 2048 by 2048 x 2048, above the size from which products run
//                               in tiles with a look at the run's stop between them
//   BM_BlasSgemmTiledMatMul     the same product as one sgemm call
// The "GFLOP/s" counter lets the executor's overhead over raw BLAS be read off directly.
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "tests/support/DetectorModelBuilder.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/RuntimeBenchmarkNetworks.h"
#include "tests/support/TemporaryFolder.h"

// Heap allocations of the whole process, so a benchmark can report how many one prediction makes.
std::atomic<int64_t> gAllocations{0};

void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using platform::MLDictionaryFeatureProvider;
using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testsupport::ElementType;
using testsupport::ModelBuilder;
using namespace testsupport::RuntimeBenchmarkNetworks;

std::shared_ptr<MLMultiArray> randomArray(std::vector<int64_t> shape) {
  auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1, 1);
  auto* data = static_cast<float*>(array->dataPointer());
  for (int64_t i = 0; i < array->count(); ++i) data[i] = uniform(random);
  return array;
}

double feedForwardFlops() { return 2.0 * kLayers * kFrames * kWidth * kWidth; }
double convStackFlops() { return 2.0 * kFrames * kKernel * kChannels * (kMels + 2 * kChannels); }

void addHost() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      benchmark::AddCustomContext("cpu", line.substr(line.find(':') + 2));
      break;
    }
  }
  benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("openblas_threads", std::to_string(openblas_get_num_threads()));
}

void setGflops(benchmark::State& state, double flops) {
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// With `heldOutputs`, the caller keeps that many of its latest outputs alive, so the model cannot fill
// them again.
void runModel(benchmark::State& state, const ModelBuilder& builder, std::vector<int64_t> inputShape, double flops,
              std::size_t heldOutputs = 0) {
  testsupport::TemporaryFolder folder;
  MLModel model(builder.writeBundle(folder.path()));
  MLDictionaryFeatureProvider inputs({{"x", randomArray(std::move(inputShape))}});
  benchmark::DoNotOptimize(model.prediction(inputs));
  std::vector<std::unique_ptr<platform::MLFeatureProvider>> held(heldOutputs);
  const int64_t allocationsBefore = gAllocations.load();
  for (auto _ : state) {
    auto outputs = model.prediction(inputs);
    benchmark::DoNotOptimize(outputs->featureValue("y")->multiArrayValue()->dataPointer());
    if (!held.empty()) {
      std::rotate(held.rbegin(), held.rbegin() + 1, held.rend());
      held.front() = std::move(outputs);
    }
  }
  setGflops(state, flops);
  state.counters["allocations"] = benchmark::Counter(static_cast<double>(gAllocations.load() - allocationsBefore),
                                                     benchmark::Counter::kAvgIterations);
}

void BM_MLModelFeedForward(benchmark::State& state) { runModel(state, feedForward(), {kFrames, kWidth}, feedForwardFlops()); }
BENCHMARK(BM_MLModelFeedForward)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MLModelMatMulInteger(benchmark::State& state) {
  runModel(state, singleProduct(true), {kFrames, kWidth}, 2.0 * kFrames * kWidth * kWidth);
}
BENCHMARK(BM_MLModelMatMulInteger)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MLModelMatMul(benchmark::State& state) { runModel(state, singleProduct(false), {kFrames, kWidth}, 2.0 * kFrames * kWidth * kWidth); }
BENCHMARK(BM_MLModelMatMul)->Unit(benchmark::kMillisecond)->UseRealTime();

// The quantized product's work less its exactness: the same quantization and conversion of the input,
// then the product in one float call instead of blocks summed into integers.
void BM_MLModelDequantizedMatMul(benchmark::State& state) {
  std::vector<double> weights(kWidth * kWidth);
  std::mt19937 random(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (double& v : weights) v = byte(random) - 128;
  ModelBuilder builder("DequantizedMatMul");
  builder.input("x", ElementType::float32, {kFrames, kWidth})
      .output("y", ElementType::float32, {kFrames, kWidth})
      .initializer("w", {ElementType::float32, {kWidth, kWidth}, weights})
      .node("DynamicQuantizeLinear", {"x"}, {"q", "s", "z"})
      .node("DequantizeLinear", {"q", "s", "z"}, {"d"})
      .node("MatMul", {"d", "w"}, {"y"});
  runModel(state, builder, {kFrames, kWidth}, 2.0 * kFrames * kWidth * kWidth);
}
BENCHMARK(BM_MLModelDequantizedMatMul)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int64_t kTiledSide = 2048;

void BM_MLModelTiledMatMul(benchmark::State& state) {
  ModelBuilder builder("TiledMatMul");
  builder.input("x", ElementType::float32, {kTiledSide, kTiledSide})
      .output("y", ElementType::float32, {kTiledSide, kTiledSide})
      .initializer("w", {ElementType::float32, {kTiledSide, kTiledSide}, std::vector<double>(kTiledSide * kTiledSide, 0.01)})
      .node("MatMul", {"x", "w"}, {"y"});
  runModel(state, builder, {kTiledSide, kTiledSide}, 2.0 * kTiledSide * kTiledSide * kTiledSide);
}
BENCHMARK(BM_MLModelTiledMatMul)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlasSgemmTiledMatMul(benchmark::State& state) {
  std::vector<float> a(kTiledSide * kTiledSide, 0.5f), w(kTiledSide * kTiledSide, 0.01f), c(kTiledSide * kTiledSide);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kTiledSide, kTiledSide, kTiledSide, 1.0f, a.data(), kTiledSide, w.data(), kTiledSide,
                0.0f, c.data(), kTiledSide);
    benchmark::DoNotOptimize(c.data());
  }
  setGflops(state, 2.0 * kTiledSide * kTiledSide * kTiledSide);
}
BENCHMARK(BM_BlasSgemmTiledMatMul)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlasSgemmFeedForward(benchmark::State& state) {
  std::vector<float> a(kFrames * kWidth, 0.5f), w(kWidth * kWidth, 0.01f), c(kFrames * kWidth);
  for (auto _ : state) {
    for (int layer = 0; layer < kLayers; ++layer) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kFrames, kWidth, kWidth, 1.0f, a.data(), kWidth, w.data(),
                  kWidth, 0.0f, c.data(), kWidth);
    }
    benchmark::DoNotOptimize(c.data());
  }
  setGflops(state, feedForwardFlops());
}
BENCHMARK(BM_BlasSgemmFeedForward)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MLModelConvStack(benchmark::State& state) { runModel(state, convStack(), {1, kMels, kFrames}, convStackFlops()); }
BENCHMARK(BM_MLModelConvStack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlasSgemmConvStack(benchmark::State& state) {
  std::vector<float> patches(kChannels * kKernel * kFrames, 0.5f), w(kChannels * kChannels * kKernel, 0.01f), c(kChannels * kFrames);
  for (auto _ : state) {
    for (int64_t in : {kMels, kChannels, kChannels}) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kChannels, kFrames, in * kKernel, 1.0f, w.data(), in * kKernel,
                  patches.data(), kFrames, 0.0f, c.data(), kFrames);
    }
    benchmark::DoNotOptimize(c.data());
  }
  setGflops(state, convStackFlops());
}
BENCHMARK(BM_BlasSgemmConvStack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  std::vector<float> from(kFrames * kWidth, 1.0f), to(kFrames * kWidth);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof(float));
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(from.size() * sizeof(float)));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

void BM_MLModelLoad(benchmark::State& state) {
  testsupport::TemporaryFolder folder;
  const auto bundle = feedForward().writeBundle(folder.path());
  for (auto _ : state) {
    MLModel model(bundle);
    benchmark::DoNotOptimize(&model);
  }
}
BENCHMARK(BM_MLModelLoad)->Unit(benchmark::kMillisecond);

// A stream of 512-sample chunks at 16 kHz, the recurrent state carried from one prediction to the next.
void runDetector(benchmark::State& state, const ModelBuilder& builder) {
  constexpr int kPredictions = 1000;
  testsupport::TemporaryFolder folder;
  MLModel model(builder.writeBundle(folder.path()));
  const auto x = randomArray({1, 512});
  auto sampleRate = std::make_shared<MLMultiArray>(std::vector<int64_t>{1}, MLMultiArrayDataType::int32);
  static_cast<int32_t*>(sampleRate->dataPointer())[0] = 16000;
  auto zero = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 64}, MLMultiArrayDataType::float32);
  auto stream = [&] {
    auto h = zero, c = zero;
    for (int i = 0; i < kPredictions; ++i) {
      auto outputs = model.prediction(MLDictionaryFeatureProvider({{"x", x}, {"sr", sampleRate}, {"h", h}, {"c", c}}));
      h = outputs->featureValue("hn")->multiArrayValue();
      c = outputs->featureValue("cn")->multiArrayValue();
    }
    benchmark::DoNotOptimize(h->dataPointer());
  };
  // The first stream fills the thread's pool and the model's workspace, as runModel's first prediction does.
  stream();
  const int64_t allocationsBefore = gAllocations.load();
  for (auto _ : state) stream();
  state.SetItemsProcessed(state.iterations() * kPredictions * 512);
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(gAllocations.load() - allocationsBefore) / kPredictions, benchmark::Counter::kAvgIterations);
}

void BM_MLModelNestedIfLstm(benchmark::State& state) { runDetector(state, testsupport::DetectorModelBuilder::nestedIf()); }
BENCHMARK(BM_MLModelNestedIfLstm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MLModelPlainLstm(benchmark::State& state) { runDetector(state, testsupport::DetectorModelBuilder::plain()); }
BENCHMARK(BM_MLModelPlainLstm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MLModelLstm(benchmark::State& state) {
  runModel(state, lstmLayer(), {kLstmSteps, 1, kLstmInput}, 2.0 * kLstmSteps * 4 * kLstmHidden * (kLstmInput + kLstmHidden));
}
BENCHMARK(BM_MLModelLstm)->Unit(benchmark::kMicrosecond)->UseRealTime();

float sigmoidOf(float v) { return 1.0f / (1.0f + std::exp(-v)); }

void BM_HandLstm(benchmark::State& state) {
  const int64_t gates = 4 * kLstmHidden;
  std::vector<float> x(kLstmSteps * kLstmInput, 0.1f), w(gates * kLstmInput, 0.01f), r(gates * kLstmHidden, 0.01f), bias(gates, 0.02f);
  std::vector<float> projected(kLstmSteps * gates), g(gates), h(kLstmHidden), cell(kLstmHidden), y(kLstmSteps * kLstmHidden);
  for (auto _ : state) {
    for (int64_t t = 0; t < kLstmSteps; ++t) std::copy(bias.begin(), bias.end(), projected.begin() + t * gates);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kLstmSteps, gates, kLstmInput, 1.0f, x.data(), kLstmInput, w.data(),
                kLstmInput, 1.0f, projected.data(), gates);
    std::fill(h.begin(), h.end(), 0.0f);
    std::fill(cell.begin(), cell.end(), 0.0f);
    for (int64_t t = 0; t < kLstmSteps; ++t) {
      std::copy_n(projected.begin() + t * gates, gates, g.begin());
      cblas_sgemv(CblasRowMajor, CblasNoTrans, gates, kLstmHidden, 1.0f, r.data(), kLstmHidden, h.data(), 1, 1.0f, g.data(), 1);
      for (int64_t j = 0; j < kLstmHidden; ++j) {
        const float input = sigmoidOf(g[j]), output = sigmoidOf(g[j + kLstmHidden]);
        const float forget = sigmoidOf(g[j + 2 * kLstmHidden]), candidate = std::tanh(g[j + 3 * kLstmHidden]);
        cell[j] = forget * cell[j] + input * candidate;
        h[j] = output * std::tanh(cell[j]);
      }
      std::copy(h.begin(), h.end(), y.begin() + t * kLstmHidden);
    }
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_HandLstm)->Unit(benchmark::kMicrosecond)->UseRealTime();

double attentionFlops() {
  return 2.0 * kTokens * (4.0 * kModel * kModel + 2.0 * kTokens * kModel + 2.0 * kModel * kInner);
}

void BM_MLModelAttentionBlock(benchmark::State& state) { runModel(state, attentionBlock(), {1, kTokens, kModel}, attentionFlops()); }
BENCHMARK(BM_MLModelAttentionBlock)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HandAttentionBlock(benchmark::State& state) {
  std::vector<float> x(kTokens * kModel, 0.1f), wq(kModel * kModel, 0.01f), wk = wq, wv = wq, wo = wq;
  std::vector<float> w1(kModel * kInner, 0.01f), w2(kInner * kModel, 0.01f), b1(kInner, 0.02f), b2(kModel, 0.02f);
  std::vector<float> gamma(kModel, 1.0f), beta(kModel, 0.0f);
  std::vector<float> q(kTokens * kModel), k(q.size()), v(q.size()), scores(kTokens * kTokens), attended(q.size()), n(q.size());
  std::vector<float> f1(kTokens * kInner), y(q.size());
  const float scale = 1.0f / std::sqrt(static_cast<float>(kModel));
  auto product = [](const float* a, const float* b, float* c, int64_t m, int64_t nn, int64_t kk, bool transB, float alpha) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, m, nn, kk, alpha, a, kk, b, transB ? kk : nn, 0.0f, c, nn);
  };
  for (auto _ : state) {
    product(x.data(), wq.data(), q.data(), kTokens, kModel, kModel, false, 1.0f);
    product(x.data(), wk.data(), k.data(), kTokens, kModel, kModel, false, 1.0f);
    product(x.data(), wv.data(), v.data(), kTokens, kModel, kModel, false, 1.0f);
    product(q.data(), k.data(), scores.data(), kTokens, kTokens, kModel, true, scale);
    for (int64_t r = 0; r < kTokens; ++r) {
      float* row = scores.data() + r * kTokens;
      const float top = *std::max_element(row, row + kTokens);
      float sum = 0;
      for (int64_t i = 0; i < kTokens; ++i) sum += row[i] = std::exp(row[i] - top);
      const float inv = 1.0f / sum;
      for (int64_t i = 0; i < kTokens; ++i) row[i] *= inv;
    }
    product(scores.data(), v.data(), attended.data(), kTokens, kModel, kTokens, false, 1.0f);
    product(attended.data(), wo.data(), y.data(), kTokens, kModel, kModel, false, 1.0f);
    for (int64_t r = 0; r < kTokens; ++r) {
      float* row = y.data() + r * kModel;
      const float* in = x.data() + r * kModel;
      float sum = 0;
      for (int64_t i = 0; i < kModel; ++i) sum += row[i] += in[i];
      const float mean = sum / kModel;
      float squares = 0;
      for (int64_t i = 0; i < kModel; ++i) squares += (row[i] - mean) * (row[i] - mean);
      const float inv = 1.0f / std::sqrt(squares / kModel + 1e-5f);
      for (int64_t i = 0; i < kModel; ++i) n[r * kModel + i] = (row[i] - mean) * inv * gamma[i] + beta[i];
    }
    product(n.data(), w1.data(), f1.data(), kTokens, kInner, kModel, false, 1.0f);
    for (int64_t r = 0; r < kTokens; ++r) {
      for (int64_t i = 0; i < kInner; ++i) f1[r * kInner + i] = std::max(f1[r * kInner + i] + b1[i], 0.0f);
    }
    product(f1.data(), w2.data(), y.data(), kTokens, kModel, kInner, false, 1.0f);
    for (int64_t r = 0; r < kTokens; ++r) {
      for (int64_t i = 0; i < kModel; ++i) y[r * kModel + i] += b2[i] + n[r * kModel + i];
    }
    benchmark::DoNotOptimize(y.data());
  }
  setGflops(state, attentionFlops());
}
BENCHMARK(BM_HandAttentionBlock)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MLModelSmallPredictions(benchmark::State& state) { runModel(state, smallNetwork(), {1, kSmallWidth}, 2.0 * kSmallWidth * kSmallWidth); }
BENCHMARK(BM_MLModelSmallPredictions)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HandSmallPrediction(benchmark::State& state) {
  constexpr int width = static_cast<int>(kSmallWidth);
  std::vector<float> x(width, 0.5f), w(width * width, 0.01f), b(width, 0.1f), y(width);
  for (auto _ : state) {
    cblas_sgemv(CblasRowMajor, CblasTrans, width, width, 1.0f, w.data(), width, x.data(), 1, 0.0f, y.data(), 1);
    for (int j = 0; j < width; ++j) y[j] = std::max(y[j] + b[j], 0.0f);
    benchmark::DoNotOptimize(y.data());
  }
  setGflops(state, 2.0 * kSmallWidth * kSmallWidth);
}
BENCHMARK(BM_HandSmallPrediction)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The workspace keeps the last two outputs of each name to fill again: with both held, every call
// makes its outputs, their values and arrays anew.
void BM_MLModelSmallPredictionsHeld(benchmark::State& state) {
  runModel(state, smallNetwork(), {1, kSmallWidth}, 2.0 * kSmallWidth * kSmallWidth, 2);
}
BENCHMARK(BM_MLModelSmallPredictionsHeld)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MLModelConformerLayer(benchmark::State& state) {
  runModel(state, conformerLayer(), {1, kConformerFrames, kConformerWidth}, conformerProductFlops());
}
BENCHMARK(BM_MLModelConformerLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlasConformerLayerProducts(benchmark::State& state) {
  constexpr int64_t frames = kConformerFrames, width = kConformerWidth, inner = kConformerInner;
  constexpr int64_t heads = kConformerHeads, head = kConformerWidth / kConformerHeads;
  struct Product {
    int64_t m, n, k;
    int count;
  };
  const Product products[] = {
      {frames, inner, width, 2}, {frames, width, inner, 2},  // the two half feed-forwards
      {frames, width, width, 4},                             // Q, K, V, output projection
      {frames, frames, head, static_cast<int>(heads)},       // scores per head
      {frames, head, frames, static_cast<int>(heads)},       // context per head
      {frames, 2 * width, width, 1}, {frames, width, width, 1},  // the pointwise convolutions
  };
  // Each product has right-hand operands of its own, as the layer's weights are: one shared matrix
  // would stay in cache and time products that no layer runs.
  std::vector<std::vector<float>> operands;
  for (const Product& p : products) {
    for (int i = 0; i < p.count; ++i) operands.emplace_back(static_cast<size_t>(p.k * p.n), 0.01f);
  }
  std::vector<float> a(frames * inner, 0.5f), c(frames * inner);
  for (auto _ : state) {
    size_t operand = 0;
    for (const Product& p : products) {
      for (int i = 0; i < p.count; ++i) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, p.m, p.n, p.k, 1.0f, a.data(), p.k, operands[operand++].data(), p.n, 0.0f,
                    c.data(), p.n);
      }
    }
    benchmark::DoNotOptimize(c.data());
  }
  setGflops(state, conformerProductFlops());
}
BENCHMARK(BM_BlasConformerLayerProducts)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every thread predicts with its own model, as a prefetching loader beside a decoder does.
void BM_MLModelConcurrent(benchmark::State& state) {
  testsupport::TemporaryFolder folder;
  ModelBuilder builder("Concurrent");
  builder.input("x", ElementType::float32, {100, kWidth}).output("y", ElementType::float32, {100, kWidth});
  builder.initializer("w", {ElementType::float32, {kWidth, kWidth}, randomValues(kWidth * kWidth, 1)})
      .node("MatMul", {"x", "w"}, {"p"})
      .node("Relu", {"p"}, {"h"})
      .node("MatMul", {"h", "w"}, {"y"});
  MLModel model(builder.writeBundle(folder.path()));
  MLDictionaryFeatureProvider inputs({{"x", randomArray({100, kWidth})}});
  for (auto _ : state) {
    auto outputs = model.prediction(inputs);
    benchmark::DoNotOptimize(outputs->featureValue("y")->multiArrayValue()->dataPointer());
  }
  setGflops(state, 2.0 * 2 * 100 * kWidth * kWidth);
}
BENCHMARK(BM_MLModelConcurrent)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(2)->Threads(4);

const int kHostNoted = (addHost(), 0);

}  // namespace
