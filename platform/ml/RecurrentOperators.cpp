// Recurrent layers: LSTM, GRU and RNN with the default activations, forward, reverse or both
// directions, per-sequence lengths and either layout. The input projections of all steps (biases
// folded in) are one matrix product; each step is one product over all gates of every batch entry.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ml/KernelSupport.h"
#include "platform/ml/VectorMath.h"

namespace platform::ml {
namespace {

enum class Cell { lstm, gru, rnn };

// One LSTM step of one batch entry without peepholes or clipping, the activations of a whole gate
// at a time: gates [i, o, f, c] (overwritten), the cell state updated, the hidden state written.
void stepLstmCell(float* gates, float* cell, float* h, int64_t hidden) {
  const size_t n = static_cast<size_t>(hidden);
  sigmoidFloats(gates, gates, 3 * n);
  tanhFloats(gates + 3 * n, gates + 3 * n, n);
  const float* input = gates;
  const float* output = gates + n;
  const float* forget = gates + 2 * n;
  const float* candidate = gates + 3 * n;
  for (size_t j = 0; j < n; ++j) cell[j] = forget[j] * cell[j] + input[j] * candidate[j];
  tanhFloats(cell, h, n);
  for (size_t j = 0; j < n; ++j) h[j] *= output[j];
}

// The cell's activations must be the defaults: other functions are not implemented.
void checkActivations(const KernelContext& c, Cell cell, int64_t directions) {
  const auto it = c.node.attributes.find("activations");
  if (it == c.node.attributes.end()) return;
  std::vector<std::string> expected;
  for (int64_t d = 0; d < directions; ++d) {
    if (cell == Cell::lstm) expected.insert(expected.end(), {"Sigmoid", "Tanh", "Tanh"});
    if (cell == Cell::gru) expected.insert(expected.end(), {"Sigmoid", "Tanh"});
    if (cell == Cell::rnn) expected.push_back("Tanh");
  }
  if (it->second.strings != expected) c.fail("supports only the default activations");
}

template <Cell K>
void recurrentKernel(KernelContext& c) {
  const Tensor& X = c.input(0);
  const Tensor& W = c.input(1);
  const Tensor& R = c.input(2);
  const int64_t gates = K == Cell::lstm ? 4 : (K == Cell::gru ? 3 : 1);
  const std::string direction = c.node.stringAttribute("direction", "forward");
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional") c.fail("has an unknown direction");
  const int64_t directions = direction == "bidirectional" ? 2 : 1;
  const bool batchFirst = c.node.intAttribute("layout", 0) != 0;
  if (X.rank() != 3 || W.rank() != 3 || R.rank() != 3) c.fail("needs inputs of rank 3");
  const int64_t seq = X.shape()[batchFirst ? 1 : 0], batch = X.shape()[batchFirst ? 0 : 1], inputSize = X.shape()[2];
  const int64_t hidden = c.node.intAttribute("hidden_size", R.shape()[2]);
  const int64_t gateRows = checkedMul(c, gates, hidden, "the gates' rows");
  if (W.shape() != Shape{directions, gateRows, inputSize} || R.shape() != Shape{directions, gateRows, hidden}) {
    c.fail(fmt::format("has weights {} and {} that do not fit", shapeText(W.shape()), shapeText(R.shape())));
  }
  checkActivations(c, K, directions);
  if (c.node.intAttribute("input_forget", 0) != 0) c.fail("does not support input_forget");
  const float clip = c.node.floatAttribute("clip", 0.0f);
  const bool linearBeforeReset = c.node.intAttribute("linear_before_reset", 0) != 0;
  if (c.hasInput(4) && c.input(4).count() != batch) c.fail("needs one sequence length per batch entry");
  dispatchFloating(c, X.type(), [&](auto tag) {
    using T = decltype(tag);
    // Every output has a batch and a hidden dimension: with either empty there is nothing to compute,
    // however long the steps.
    if (batch == 0 || hidden == 0) {
      const Shape state = batchFirst ? Shape{batch, directions, hidden} : Shape{directions, batch, hidden};
      emptyResult(c, 0, X.type(), batchFirst ? Shape{batch, seq, directions, hidden} : Shape{seq, directions, batch, hidden});
      if (c.wantsOutput(1)) c.outputs[1] = Tensor(X.type(), state);
      if (K == Cell::lstm && c.wantsOutput(2)) c.outputs[2] = Tensor(X.type(), state);
      return;
    }
    auto lengths = scratchVector<int64_t>(batch, "the sequence lengths");
    for (int64_t b = 0; b < batch; ++b) lengths[static_cast<size_t>(b)] = c.hasInput(4) ? std::clamp<int64_t>(c.input(4).integerAt(b), 0, seq) : seq;
    auto optional = [&](size_t index, Shape shape) -> const T* {
      if (!c.hasInput(index)) return nullptr;
      if (c.input(index).type() != X.type() || c.input(index).shape() != shape) c.fail(fmt::format("has input {} of the wrong shape", index));
      return c.input(index).data<T>();
    };
    const T* bias = optional(3, {directions, 2 * gates * hidden});
    const Shape stateShape = batchFirst ? Shape{batch, directions, hidden} : Shape{directions, batch, hidden};
    const T* initialH = optional(5, stateShape);
    const T* initialC = K == Cell::lstm ? optional(6, stateShape) : nullptr;
    const T* peepholes = K == Cell::lstm ? optional(7, {directions, 3 * hidden}) : nullptr;
    auto stateAt = [&](int64_t d, int64_t b) { return batchFirst ? (b * directions + d) * hidden : (d * batch + b) * hidden; };

    // Steps in [seq, batch, input] order whatever the layout.
    auto x = scratchVector<T>(checkedProduct(c, X.shape(), "input"), "the steps' inputs");
    for (int64_t t = 0; t < seq; ++t) {
      for (int64_t b = 0; b < batch; ++b) {
        c.chargeWork(inputSize + 1);
        const int64_t from = batchFirst ? (b * seq + t) * inputSize : (t * batch + b) * inputSize;
        std::copy_n(X.data<T>() + from, inputSize, x.data() + (t * batch + b) * inputSize);
      }
    }
    Tensor Y(X.type(), batchFirst ? Shape{batch, seq, directions, hidden} : Shape{seq, directions, batch, hidden});
    Tensor Yh(X.type(), stateShape), Yc(X.type(), stateShape);
    auto yAt = [&](int64_t t, int64_t d, int64_t b) {
      return batchFirst ? ((b * seq + t) * directions + d) * hidden : ((t * directions + d) * batch + b) * hidden;
    };
    const int64_t width = gates * hidden;
    int64_t longest = 0;
    for (int64_t l : lengths) longest = std::max(longest, l);
    // Every buffer the steps need is made here: the step loop allocates nothing.
    // An input of width 0 holds nothing whatever its other sizes, so these products are checked.
    const int64_t gateCells = checkedMul(c, batch, width, "the gates"), stateCells = checkedMul(c, batch, hidden, "the states");
    auto projected = scratchVector<T>(checkedMul(c, seq, gateCells, "the input projections"), "the input projections");
    auto g = scratchVector<T>(gateCells, "the gates");
    auto h = scratchVector<T>(stateCells, "the hidden state"), cell = scratchVector<T>(stateCells, "the cell state");
    auto gated = scratchVector<T>(K == Cell::gru ? stateCells : 0, "the reset states");
    auto candidateProduct = scratchVector<T>(static_cast<int64_t>(gated.size()), "the candidate products");
    auto foldedBias = scratchVector<T>(width, "the biases");
    const bool clipping = clip > 0;
    auto clipped = [clipping, clip](T v) { return clipping ? std::clamp(v, static_cast<T>(-clip), static_cast<T>(clip)) : v; };
    for (int64_t d = 0; d < directions; ++d) {
      const bool reverse = direction == "reverse" || d == 1;
      const T* w = W.data<T>() + d * width * inputSize;
      const T* r = R.data<T>() + d * width * hidden;
      const T* wb = bias ? bias + d * 2 * width : nullptr;
      const T* rb = bias ? wb + width : nullptr;
      const T* p = peepholes ? peepholes + d * 3 * hidden : nullptr;
      // Both biases go into the input projection of every step, except the GRU's recurrent bias of the
      // candidate, which the reset gate scales.
      for (int64_t k = 0; k < width; ++k) {
        const bool recurrentBiasFolds = K != Cell::gru || k < 2 * hidden;
        foldedBias[static_cast<size_t>(k)] = wb ? wb[k] + (recurrentBiasFolds ? rb[k] : T(0)) : T(0);
      }
      for (int64_t row = 0; row < seq * batch; ++row) std::copy(foldedBias.begin(), foldedBias.end(), projected.begin() + row * width);
      gemm<T>(c, false, true, seq * batch, width, inputSize, T(1), x.data(), inputSize, w, inputSize, T(1), projected.data(), width);
      for (int64_t b = 0; b < batch; ++b) {
        for (int64_t j = 0; j < hidden; ++j) {
          h[static_cast<size_t>(b * hidden + j)] = initialH ? initialH[stateAt(d, b) + j] : T(0);
          cell[static_cast<size_t>(b * hidden + j)] = initialC ? initialC[stateAt(d, b) + j] : T(0);
        }
      }
      // Step s of every batch entry at once: entry b reads its own time t (reverse runs count back from
      // its own length) and stops at its length.
      for (int64_t s = 0; s < longest; ++s) {
        c.chargeWork(gateCells);
        for (int64_t b = 0; b < batch; ++b) {
          const int64_t length = lengths[static_cast<size_t>(b)];
          if (s >= length) continue;
          const int64_t t = reverse ? length - 1 - s : s;
          std::copy_n(projected.data() + (t * batch + b) * width, width, g.data() + b * width);
        }
        if constexpr (K == Cell::gru) {
          // The candidate's recurrent product is added below, after the reset gate.
          gemm<T>(c, false, true, batch, 2 * hidden, hidden, T(1), h.data(), hidden, r, hidden, T(1), g.data(), width);
        } else {
          gemm<T>(c, false, true, batch, width, hidden, T(1), h.data(), hidden, r, hidden, T(1), g.data(), width);
        }
        if constexpr (K == Cell::gru) {
          // Gate order z, r, h.
          const T* rh = r + 2 * hidden * hidden;
          const T* candidateBias = rb ? rb + 2 * hidden : nullptr;
          for (int64_t b = 0; b < batch; ++b) {
            const T* gb = g.data() + b * width;
            const T* hb = h.data() + b * hidden;
            T* out = gated.data() + b * hidden;
            if (linearBeforeReset) {
              std::copy_n(hb, hidden, out);
            } else {
              for (int64_t j = 0; j < hidden; ++j) out[j] = sigmoidOf(clipped(gb[j + hidden])) * hb[j];
            }
          }
          gemm<T>(c, false, true, batch, hidden, hidden, T(1), gated.data(), hidden, rh, hidden, T(0), candidateProduct.data(), hidden);
          for (int64_t b = 0; b < batch; ++b) {
            if (s >= lengths[static_cast<size_t>(b)]) continue;
            const T* gb = g.data() + b * width;
            const T* product = candidateProduct.data() + b * hidden;
            T* hb = h.data() + b * hidden;
            for (int64_t j = 0; j < hidden; ++j) {
              const T update = sigmoidOf(clipped(gb[j]));
              const T reset = sigmoidOf(clipped(gb[j + hidden]));
              const T recurrentH = product[j] + (candidateBias ? candidateBias[j] : T(0));
              const T candidate = std::tanh(clipped(gb[j + 2 * hidden] + (linearBeforeReset ? reset * recurrentH : recurrentH)));
              hb[j] = (T(1) - update) * candidate + update * hb[j];
            }
          }
        } else {
          for (int64_t b = 0; b < batch; ++b) {
            if (s >= lengths[static_cast<size_t>(b)]) continue;
            const T* gb = g.data() + b * width;
            T* hb = h.data() + b * hidden;
            if constexpr (K == Cell::lstm) {
              // Gate order i, o, f, c; peepholes i, o, f.
              T* cb = cell.data() + b * hidden;
              if constexpr (std::is_same_v<T, float>) {
                if (!clipping && p == nullptr) {
                  stepLstmCell(g.data() + b * width, cb, hb, hidden);
                  continue;
                }
              }
              for (int64_t j = 0; j < hidden; ++j) {
                const T input = sigmoidOf(clipped(gb[j] + (p ? p[j] * cb[j] : T(0))));
                const T forget = sigmoidOf(clipped(gb[j + 2 * hidden] + (p ? p[j + 2 * hidden] * cb[j] : T(0))));
                const T candidate = std::tanh(clipped(gb[j + 3 * hidden]));
                cb[j] = forget * cb[j] + input * candidate;
                const T output = sigmoidOf(clipped(gb[j + hidden] + (p ? p[j + hidden] * cb[j] : T(0))));
                hb[j] = output * std::tanh(cb[j]);
              }
            } else {
              for (int64_t j = 0; j < hidden; ++j) hb[j] = std::tanh(clipped(gb[j]));
            }
          }
        }
        for (int64_t b = 0; b < batch; ++b) {
          const int64_t length = lengths[static_cast<size_t>(b)];
          if (s >= length) continue;
          const int64_t t = reverse ? length - 1 - s : s;
          std::copy_n(h.data() + b * hidden, hidden, Y.data<T>() + yAt(t, d, b));
        }
      }
      for (int64_t b = 0; b < batch; ++b) {
        std::copy_n(h.data() + b * hidden, hidden, Yh.data<T>() + stateAt(d, b));
        std::copy_n(cell.data() + b * hidden, hidden, Yc.data<T>() + stateAt(d, b));
      }
    }
    if (c.wantsOutput(0)) c.outputs[0] = std::move(Y);
    if (c.wantsOutput(1)) c.outputs[1] = std::move(Yh);
    if (K == Cell::lstm && c.wantsOutput(2)) c.outputs[2] = std::move(Yc);
  });
}

// The default activations only, once per direction (so activation_alpha and activation_beta, which
// they take none of, change nothing), and no coupled input and forget gates.
constexpr HandledValues kLstmHandles[] = {{"activations", "Sigmoid Tanh Tanh"}, {"input_forget", "0"}};
constexpr HandledValues kGruHandles[] = {{"activations", "Sigmoid Tanh"}};
constexpr HandledValues kRnnHandles[] = {{"activations", "Tanh"}};

}  // namespace

void addRecurrentOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"LSTM", {.kernel = recurrentKernel<Cell::lstm>, .handles = kLstmHandles}},
      {"GRU", {.kernel = recurrentKernel<Cell::gru>, .handles = kGruHandles}},
      {"RNN", {.kernel = recurrentKernel<Cell::rnn>, .handles = kRnnHandles}},
  });
}

}  // namespace platform::ml
