// The executor's fast kernels and folded nodes against plain reference arithmetic written here: recurrent layers
// (batched steps, folded biases), convolutions, broadcasting arithmetic, Softmax, LayerNormalization and TopK, over odd
// sizes, batch 1, one step and broadcasts from either side.

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/KernelSupport.h"
#include "platform/ml/MLModelError.h"
#include "tests/support/ModelBuilder.h"

namespace platform {
namespace {

using testsupport::ElementType;
using testsupport::ModelBuilder;
using ::testing::HasSubstr;

// Uniform floats in [low, high) from a seeded mt19937. The same seed always gives the same tensor,
// and each operand takes its own seed.
ml::Tensor randomTensor(const ml::Shape& shape, unsigned seed, float low = -1, float high = 1) {
  ml::Tensor t(ml::ElementType::float32, shape);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(low, high);
  for (int64_t i = 0; i < t.count(); ++i) t.data<float>()[i] = uniform(random);
  return t;
}

// Reads element i of a float32 tensor as a double. It is used on float32 tensors only.
double at(const ml::Tensor& t, int64_t i) { return t.data<float>()[i]; }

// Within 1e-5 relative (absolute below magnitude 1).
void expectClose(const ml::Tensor& actual, const ml::Shape& shape, const std::vector<double>& expected) {
  // Shape and count are asserted first, so the element loop never reads past either tensor. For
  // example, an expected value of 200 allows 2e-3 and 0.3 allows 1e-5.
  ASSERT_EQ(actual.shape(), shape);
  ASSERT_EQ(static_cast<size_t>(actual.count()), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(at(actual, static_cast<int64_t>(i)), expected[i], 1e-5 * std::max(1.0, std::abs(expected[i]))) << "element " << i;
  }
}

double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

// gruLinearBeforeReset is a GRU node with linear_before_reset set to 1. opOf names both GRU
// variants "GRU".
enum class Cell { lstm, gru, gruLinearBeforeReset, rnn };

struct RecurrentCase {
  Cell cell;
  const char* direction;
  // 0 puts steps first and 1 puts the batch first, as the shapes built in the test show.
  int64_t layout;
  int64_t steps, batch, input, hidden;
  std::vector<int64_t> lengths;  // empty: every entry runs all steps
  bool withState;               // initial states and (LSTM) peepholes
};

// Gate count per cell: 4 for LSTM, 3 for either GRU and 1 for RNN. W and R hold gates*hidden rows
// per direction.
int64_t gatesOf(Cell cell) { return cell == Cell::lstm ? 4 : (cell == Cell::rnn ? 1 : 3); }

// The operator's defining equations, one batch entry and one step at a time, in double.
struct RecurrentReference {
  // Holds references into the test's feeds, which must outlive run(). run() fills y, yh and yc as
  // flat vectors in the operator's output layouts.
  const RecurrentCase& c;
  const ml::Tensor &x, &w, &r, &b, &h0, &c0, &p;
  std::vector<double> y, yh, yc;

  double xAt(int64_t t, int64_t n, int64_t i) const {
    // Layout 1 reads x as [batch, steps, input], layout 0 as [steps, batch, input].
    return at(x, (c.layout ? (n * c.steps + t) : (t * c.batch + n)) * c.input + i);
  }
  int64_t stateAt(int64_t d, int64_t directions, int64_t n) const {
    // Offset of the first hidden value of direction d and entry n, in [batch, directions, hidden]
    // for layout 1 or [directions, batch, hidden] for layout 0.
    return (c.layout ? (n * directions + d) : (d * c.batch + n)) * c.hidden;
  }

  void run() {
    const int64_t directions = std::string(c.direction) == "bidirectional" ? 2 : 1;
    const int64_t gates = gatesOf(c.cell), H = c.hidden, I = c.input;
    // Zero-filled, so the steps past an entry's length stay 0 in y, and the executor must give the
    // same zeros.
    y.assign(static_cast<size_t>(c.steps * directions * c.batch * H), 0.0);
    yh.assign(static_cast<size_t>(directions * c.batch * H), 0.0);
    yc = yh;
    for (int64_t d = 0; d < directions; ++d) {
      // The backward pass starts at the entry's own last step, not at steps-1. For example, length
      // 2 of 6 visits t = 1 then 0.
      const bool reverse = std::string(c.direction) == "reverse" || d == 1;
      auto W = [&](int64_t row, int64_t i) { return at(w, (d * gates * H + row) * I + i); };
      auto R = [&](int64_t row, int64_t j) { return at(r, (d * gates * H + row) * H + j); };
      // b holds, per direction, the input biases of all gates followed by the recurrent biases.
      auto Wb = [&](int64_t row) { return at(b, d * 2 * gates * H + row); };
      auto Rb = [&](int64_t row) { return at(b, d * 2 * gates * H + gates * H + row); };
      for (int64_t n = 0; n < c.batch; ++n) {
        const int64_t length = c.lengths.empty() ? c.steps : c.lengths[static_cast<size_t>(n)];
        std::vector<double> h(static_cast<size_t>(H)), cs(static_cast<size_t>(H));
        for (int64_t j = 0; j < H; ++j) {
          h[static_cast<size_t>(j)] = c.withState ? at(h0, stateAt(d, directions, n) + j) : 0;
          // The cell state is read from c0 only for LSTM. Every other cell keeps it at 0.
          cs[static_cast<size_t>(j)] = c.withState && c.cell == Cell::lstm ? at(c0, stateAt(d, directions, n) + j) : 0;
        }
        for (int64_t s = 0; s < length; ++s) {
          const int64_t t = reverse ? length - 1 - s : s;
          auto input = [&](int64_t row) {
            double v = Wb(row);
            for (int64_t i = 0; i < I; ++i) v += xAt(t, n, i) * W(row, i);
            return v;
          };
          auto recurrent = [&](int64_t row, const std::vector<double>& state) {
            double v = Rb(row);
            for (int64_t j = 0; j < H; ++j) v += state[static_cast<size_t>(j)] * R(row, j);
            return v;
          };
          std::vector<double> next(static_cast<size_t>(H));
          if (c.cell == Cell::lstm) {
            // p holds three rows of hidden values per direction, read as input (k=0), output (k=1)
            // and forget (k=2). Without state they count as 0.
            auto peep = [&](int64_t k, int64_t j) { return c.withState ? at(p, d * 3 * H + k * H + j) : 0.0; };
            std::vector<double> nextCell(static_cast<size_t>(H));
            for (int64_t j = 0; j < H; ++j) {
              const double prior = cs[static_cast<size_t>(j)];
              // LSTM gate rows are laid out input at 0, output at H, forget at 2H and cell at 3H.
              // Input and forget peep at the prior cell state.
              const double i = sigmoid(input(j) + recurrent(j, h) + peep(0, j) * prior);
              const double f = sigmoid(input(2 * H + j) + recurrent(2 * H + j, h) + peep(2, j) * prior);
              const double g = std::tanh(input(3 * H + j) + recurrent(3 * H + j, h));
              nextCell[static_cast<size_t>(j)] = f * prior + i * g;
              // The output gate peeps at the new cell state, so nextCell must be computed first.
              const double o = sigmoid(input(H + j) + recurrent(H + j, h) + peep(1, j) * nextCell[static_cast<size_t>(j)]);
              next[static_cast<size_t>(j)] = o * std::tanh(nextCell[static_cast<size_t>(j)]);
            }
            cs = nextCell;
          } else if (c.cell == Cell::rnn) {
            for (int64_t j = 0; j < H; ++j) next[static_cast<size_t>(j)] = std::tanh(input(j) + recurrent(j, h));
          } else {
            std::vector<double> reset(static_cast<size_t>(H)), resetState(static_cast<size_t>(H));
            for (int64_t j = 0; j < H; ++j) {
              // GRU rows are laid out update at 0, reset at H and candidate at 2H.
              reset[static_cast<size_t>(j)] = sigmoid(input(H + j) + recurrent(H + j, h));
              resetState[static_cast<size_t>(j)] = reset[static_cast<size_t>(j)] * h[static_cast<size_t>(j)];
            }
            for (int64_t j = 0; j < H; ++j) {
              const double z = sigmoid(input(j) + recurrent(j, h));
              // With linear_before_reset, the reset scales the whole recurrent product including
              // its bias. Otherwise R is applied to reset times h.
              const double candidate =
                  c.cell == Cell::gruLinearBeforeReset
                      ? std::tanh(input(2 * H + j) + reset[static_cast<size_t>(j)] * recurrent(2 * H + j, h))
                      : std::tanh(input(2 * H + j) + recurrent(2 * H + j, resetState));
              next[static_cast<size_t>(j)] = (1 - z) * candidate + z * h[static_cast<size_t>(j)];
            }
          }
          h = next;
          for (int64_t j = 0; j < H; ++j) {
            // Layout 1 writes y as [batch, steps, directions, hidden], layout 0 as [steps,
            // directions, batch, hidden].
            const int64_t index = c.layout ? ((n * c.steps + t) * directions + d) * H + j : ((t * directions + d) * c.batch + n) * H + j;
            y[static_cast<size_t>(index)] = h[static_cast<size_t>(j)];
          }
        }
        for (int64_t j = 0; j < H; ++j) {
          // Final states after the entry's last step. An entry of length 0 keeps its initial state
          // here.
          yh[static_cast<size_t>(stateAt(d, directions, n) + j)] = h[static_cast<size_t>(j)];
          yc[static_cast<size_t>(stateAt(d, directions, n) + j)] = cs[static_cast<size_t>(j)];
        }
      }
    }
  }
};

const char* opOf(Cell cell) { return cell == Cell::lstm ? "LSTM" : (cell == Cell::rnn ? "RNN" : "GRU"); }

TEST(FastPathTest, RecurrentLayersMatchTheirDefiningEquations) {
  // Fields in order: cell, direction, layout, steps, batch, input, hidden, lengths, withState. The
  // cases include one step, batch 1, an entry of length 0 and both layouts.
  const std::vector<RecurrentCase> cases = {
      {Cell::lstm, "forward", 0, 1, 1, 3, 5, {}, false},
      {Cell::lstm, "forward", 0, 6, 2, 5, 9, {6, 3}, false},
      {Cell::lstm, "bidirectional", 0, 4, 1, 3, 6, {}, false},
      {Cell::lstm, "forward", 0, 9, 1, 7, 13, {}, true},
      {Cell::lstm, "reverse", 0, 6, 3, 4, 5, {6, 2, 0}, true},
      {Cell::lstm, "bidirectional", 1, 5, 2, 3, 4, {3, 5}, true},
      {Cell::gru, "forward", 0, 7, 3, 5, 6, {7, 1, 4}, true},
      {Cell::gru, "bidirectional", 1, 4, 2, 3, 3, {}, false},
      {Cell::gruLinearBeforeReset, "reverse", 0, 5, 2, 4, 7, {2, 5}, true},
      {Cell::gruLinearBeforeReset, "bidirectional", 0, 1, 1, 2, 3, {}, true},
      {Cell::rnn, "forward", 0, 8, 1, 3, 9, {}, true},
      {Cell::rnn, "bidirectional", 1, 3, 3, 2, 5, {1, 3, 2}, false},
  };
  for (const RecurrentCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} layout {} steps {} batch {} input {} hidden {}", opOf(c.cell), c.direction, c.layout, c.steps,
                             c.batch, c.input, c.hidden));
    const int64_t directions = std::string(c.direction) == "bidirectional" ? 2 : 1;
    const int64_t gates = gatesOf(c.cell);
    const ml::Shape xShape = c.layout ? ml::Shape{c.batch, c.steps, c.input} : ml::Shape{c.steps, c.batch, c.input};
    const ml::Shape stateShape = c.layout ? ml::Shape{c.batch, directions, c.hidden} : ml::Shape{directions, c.batch, c.hidden};
    const ml::Shape yShape = c.layout ? ml::Shape{c.batch, c.steps, directions, c.hidden} : ml::Shape{c.steps, directions, c.batch, c.hidden};
    std::map<std::string, ml::Tensor> feeds = {
        {"x", randomTensor(xShape, 1)},
        {"w", randomTensor({directions, gates * c.hidden, c.input}, 2)},
        {"r", randomTensor({directions, gates * c.hidden, c.hidden}, 3)},
        {"b", randomTensor({directions, 2 * gates * c.hidden}, 4)},
        {"h0", randomTensor(stateShape, 5)},
        {"c0", randomTensor(stateShape, 6)},
        {"p", randomTensor({directions, 3 * c.hidden}, 7)},
    };
    ModelBuilder builder("Recurrent");
    // Every feed becomes a graph input, h0, c0 and p included, even when the node does not read
    // them.
    for (const auto& [name, tensor] : feeds) builder.input(name, ElementType::float32, tensor.shape());
    // The optional inputs follow the order x, w, r, b, lengths, h0, c0, p. An empty name marks a
    // sequence_lens left out so that h0 keeps its position.
    std::vector<std::string> inputs = {"x", "w", "r", "b", c.lengths.empty() ? "" : "lengths"};
    if (!c.lengths.empty()) {
      builder.input("lengths", ElementType::int32, {c.batch});
      ml::Tensor lengths(ml::ElementType::int32, {c.batch});
      for (int64_t n = 0; n < c.batch; ++n) lengths.data<int32_t>()[n] = static_cast<int32_t>(c.lengths[static_cast<size_t>(n)]);
      feeds["lengths"] = lengths;
    }
    if (c.withState) inputs.push_back("h0");
    if (c.withState && c.cell == Cell::lstm) inputs.insert(inputs.end(), {"c0", "p"});
    std::vector<std::string> outputs = {"y", "yh"};
    if (c.cell == Cell::lstm) outputs.push_back("yc");
    for (const auto& name : outputs) builder.output(name, ElementType::float32, name == "y" ? yShape : stateShape);
    std::vector<testsupport::Attribute> attributes = {{"hidden_size", c.hidden}, {"direction", c.direction}, {"layout", c.layout}};
    if (c.cell == Cell::gruLinearBeforeReset) attributes.emplace_back("linear_before_reset", int64_t{1});
    builder.node(opOf(c.cell), inputs, outputs, attributes);

    // The executor runs first. The reference then reads the same feed tensors; every key it looks
    // up already exists, so no entry is added.
    const auto results = ml::Graph::load(builder.serialize(), {})->run(feeds);
    RecurrentReference reference{c, feeds["x"], feeds["w"], feeds["r"], feeds["b"], feeds["h0"], feeds["c0"], feeds["p"], {}, {}, {}};
    reference.run();
    expectClose(results.at("y"), yShape, reference.y);
    expectClose(results.at("yh"), stateShape, reference.yh);
    // Only LSTM has a cell-state output.
    if (c.cell == Cell::lstm) expectClose(results.at("yc"), stateShape, reference.yc);
  }
}

// Element offset of `index` of `out` read from `shape` under numpy broadcasting.
int64_t broadcastOffset(int64_t index, const ml::Shape& out, const ml::Shape& shape) {
  // Walks the output's dimensions from the last, aligning shape from the right. A dimension of
  // size 1, or one missing on the left, adds nothing. For example, out {2, 3, 4}, shape {3, 1},
  // index 21 has coordinates [1, 2, 1] and reads offset 2.
  int64_t offset = 0, stride = 1;
  for (size_t k = 0; k < out.size(); ++k) {
    const size_t d = out.size() - 1 - k;
    const int64_t coordinate = index % out[d];
    index /= out[d];
    if (k < shape.size()) {
      const int64_t size = shape[shape.size() - 1 - k];
      if (size != 1) offset += coordinate * stride;
      stride *= size;
    }
  }
  return offset;
}

TEST(FastPathTest, BroadcastingArithmeticMatchesIndexArithmetic) {
  struct Case {
    ml::Shape a, b, out;
  };
  const std::vector<Case> cases = {
      {{7}, {7}, {7}},                          // same shape
      {{3, 5, 7}, {3, 5, 7}, {3, 5, 7}},
      {{2, 9}, {}, {2, 9}},                     // scalar on the right
      {{1}, {4, 3}, {4, 3}},                    // scalar on the left
      {{5, 13}, {13}, {5, 13}},                 // bias row on the right
      {{1, 13}, {5, 13}, {5, 13}},              // row on the left
      {{6, 1}, {6, 11}, {6, 11}},               // column on the left
      {{2, 3, 5}, {3, 1}, {2, 3, 5}},           // column on the right
      {{2, 1, 4}, {3, 1}, {2, 3, 4}},           // both broadcast
      {{1, 1, 1}, {1}, {1, 1, 1}},              // batch 1, one element
      {{4, 0}, {1}, {4, 0}},                    // nothing to compute
  };
  const std::vector<std::pair<const char*, std::function<double(double, double)>>> ops = {
      {"Add", [](double x, double y) { return x + y; }},
      {"Sub", [](double x, double y) { return x - y; }},
      {"Mul", [](double x, double y) { return x * y; }},
      {"Div", [](double x, double y) { return x / y; }},
  };
  for (const auto& c : cases) {
    for (const auto& [op, reference] : ops) {
      SCOPED_TRACE(fmt::format("{} {} {}", op, ml::shapeText(c.a), ml::shapeText(c.b)));
      ModelBuilder builder("Binary");
      builder.input("a", ElementType::float32, c.a).input("b", ElementType::float32, c.b).output("y", ElementType::float32, c.out);
      builder.node(op, {"a", "b"}, {"y"});
      // The right operand lies in [0.5, 2), so Div never divides by a value near zero.
      const ml::Tensor a = randomTensor(c.a, 11), b = randomTensor(c.b, 12, 0.5f, 2.0f);
      const auto y = ml::Graph::load(builder.serialize(), {})->run({{"a", a}, {"b", b}}).at("y");
      std::vector<double> expected(static_cast<size_t>(ml::shapeCount(c.out)));
      for (int64_t i = 0; i < static_cast<int64_t>(expected.size()); ++i) {
        expected[static_cast<size_t>(i)] = reference(at(a, broadcastOffset(i, c.out, c.a)), at(b, broadcastOffset(i, c.out, c.b)));
      }
      expectClose(y, c.out, expected);
    }
  }
}

TEST(FastPathTest, TransposesMatchIndexArithmeticWhetherTheyMoveMemoryOrNot) {
  struct Case {
    ml::Shape shape;
    std::vector<int64_t> perm;
  };
  const std::vector<Case> cases = {
      {{1, 5, 7}, {1, 0, 2}},        // only a unit dimension moves: relabelled
      {{5, 1, 7}, {0, 2, 1}},        // the same at the end
      {{1, 1, 6}, {1, 2, 0}},
      {{4, 5}, {0, 1}},              // identity
      {{4, 5}, {1, 0}},              // a real transpose
      {{3, 1, 5}, {2, 1, 0}},        // reverses the dimensions longer than one
      {{2, 3, 4, 5}, {0, 2, 1, 3}},  // attention-shaped head split
      {{1, 3, 1, 5}, {2, 3, 0, 1}},  // unit dimensions move, the others swap
      {{0, 3}, {1, 0}},              // nothing to move
      // Long enough for whole-row copies and square tiles, with partial tiles at the edges.
      {{3, 20, 17}, {1, 0, 2}},          // rows of 17 copied whole
      {{2, 17, 4, 24}, {0, 2, 1, 3}},    // attention's head split over rows of 24
      {{40, 35}, {1, 0}},                // a matrix in tiles
      {{2, 19, 33}, {0, 2, 1}},          // the convolution module's channel swap, per batch
      {{2, 3, 20, 16}, {0, 1, 3, 2}},    // tiles under two outer dimensions
      {{16, 3, 18}, {2, 1, 0}},          // the source's last axis lands first: element by element
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} perm {}", ml::shapeText(c.shape), fmt::join(c.perm, ",")));
    ml::Shape out(c.perm.size());
    // Output dimension i takes input dimension perm[i]. For example, {1, 3, 1, 5} with perm {2, 3,
    // 0, 1} becomes {1, 5, 1, 3}.
    for (size_t i = 0; i < c.perm.size(); ++i) out[i] = c.shape[static_cast<size_t>(c.perm[i])];
    ModelBuilder builder("Transpose");
    builder.input("x", ElementType::float32, c.shape).output("y", ElementType::float32, out);
    builder.node("Transpose", {"x"}, {"y"}, {{"perm", c.perm}});
    const ml::Tensor x = randomTensor(c.shape, 21);
    const auto y = ml::Graph::load(builder.serialize(), {})->run({{"x", x}}).at("y");
    std::vector<double> expected(static_cast<size_t>(ml::shapeCount(out)));
    const auto inStrides = ml::denseStrides(c.shape);
    for (int64_t i = 0; i < static_cast<int64_t>(expected.size()); ++i) {
      int64_t rest = i, offset = 0;
      // Splits output index i into coordinates from the last dimension and weights each by the
      // stride of the input dimension it came from. For example, {4, 5} with perm {1, 0}: i=6
      // gives 2*5 + 1*1 = 11.
      for (size_t d = out.size(); d-- > 0;) {
        offset += (rest % out[d]) * inStrides[static_cast<size_t>(c.perm[d])];
        rest /= out[d];
      }
      expected[static_cast<size_t>(i)] = at(x, offset);
    }
    expectClose(y, out, expected);
  }
}

TEST(FastPathTest, SoftmaxAndLayerNormalizationMatchTheirDefinitions) {
  const std::vector<std::pair<ml::Shape, int64_t>> cases = {
      {{1, 1}, -1}, {{3, 17}, -1}, {{2, 5, 33}, -1}, {{2, 5, 7}, 1}, {{4, 6}, 0}, {{1, 200, 256}, -1},
  };
  for (const auto& [shape, axis] : cases) {
    SCOPED_TRACE(fmt::format("{} axis {}", ml::shapeText(shape), axis));
    // A negative axis counts from the end, so {2, 5, 33} with -1 gives 2.
    const size_t a = static_cast<size_t>(axis < 0 ? axis + static_cast<int64_t>(shape.size()) : axis);
    // outer counts the elements before the axis and inner those after it. For example, {2, 5, 7}
    // on axis 1 gives 2, 5 and 7.
    int64_t outer = 1, dim = shape[a], inner = 1;
    for (size_t k = 0; k < a; ++k) outer *= shape[k];
    for (size_t k = a + 1; k < shape.size(); ++k) inner *= shape[k];
    ModelBuilder builder("Rows");
    const ml::Shape normalized(shape.begin() + static_cast<std::ptrdiff_t>(a), shape.end());
    builder.input("x", ElementType::float32, shape)
        .input("scale", ElementType::float32, normalized)
        .input("bias", ElementType::float32, normalized)
        .output("soft", ElementType::float32, shape)
        .output("norm", ElementType::float32, shape)
        .node("Softmax", {"x"}, {"soft"}, {{"axis", axis}})
        .node("LayerNormalization", {"x", "scale", "bias"}, {"norm"}, {{"axis", axis}});
    // Inputs span -8 to 8, so exponentials differ widely and a missing maximum subtraction would
    // show.
    const ml::Tensor x = randomTensor(shape, 21, -8, 8), scale = randomTensor(normalized, 22), bias = randomTensor(normalized, 23);
    const auto results = ml::Graph::load(builder.serialize(), {})->run({{"x", x}, {"scale", scale}, {"bias", bias}});

    std::vector<double> soft(static_cast<size_t>(x.count())), norm(soft.size());
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t i = 0; i < inner; ++i) {
        // Values along the axis lie inner elements apart, starting at base.
        const int64_t base = o * dim * inner + i;
        double top = -INFINITY, sum = 0;
        // Subtracting the row maximum keeps exp from overflowing without changing the quotient.
        for (int64_t k = 0; k < dim; ++k) top = std::max(top, at(x, base + k * inner));
        for (int64_t k = 0; k < dim; ++k) sum += std::exp(at(x, base + k * inner) - top);
        for (int64_t k = 0; k < dim; ++k) soft[static_cast<size_t>(base + k * inner)] = std::exp(at(x, base + k * inner) - top) / sum;
      }
      // LayerNormalization normalizes everything from the axis on.
      const int64_t width = dim * inner, start = o * width;
      double mean = 0, variance = 0;
      for (int64_t k = 0; k < width; ++k) mean += at(x, start + k) / static_cast<double>(width);
      // Population variance, divided by width. The reference uses 1e-5 as epsilon, with no epsilon
      // attribute set.
      for (int64_t k = 0; k < width; ++k) variance += std::pow(at(x, start + k) - mean, 2) / static_cast<double>(width);
      for (int64_t k = 0; k < width; ++k) {
        // Scale and bias have the shape from the axis on, so they are indexed by position k within
        // the normalized width.
        norm[static_cast<size_t>(start + k)] = (at(x, start + k) - mean) / std::sqrt(variance + 1e-5) * at(scale, k) + at(bias, k);
      }
    }
    expectClose(results.at("soft"), shape, soft);
    expectClose(results.at("norm"), shape, norm);
  }
}

TEST(FastPathTest, ConvolutionsMatchTheirDefinition) {
  struct Case {
    ml::Shape x, w;
    std::vector<int64_t> pads, strides, dilations;
    bool bias;
    // Pads are {begin, end} for 1-D and {top, left, bottom, right} for 2-D.
    int64_t group = 1;
  };
  // 1-D depthwise and pointwise convolutions have loops of their own, and so have 1-D convolutions over
  // many channels with constant weights (Winograd's tiles for three taps); the others unroll patches.
  const std::vector<Case> cases = {
      {{1, 4, 10}, {4, 1, 5}, {2, 2}, {1}, {1}, true, 4},   // depthwise
      {{2, 3, 9}, {3, 1, 3}, {3, 1}, {1}, {2}, false, 3},   // depthwise, dilated, uneven pads
      {{1, 2, 3}, {2, 1, 9}, {4, 4}, {1}, {1}, true, 2},    // depthwise, kernel wider than the input
      {{1, 4, 8}, {6, 2, 3}, {1, 1}, {1}, {1}, true, 2},    // two groups
      {{2, 5, 7}, {3, 5, 1}, {0, 0}, {1}, {1}, true},       // pointwise
      {{1, 5, 7}, {3, 5, 1}, {1, 1}, {1}, {1}, false},      // pointwise with pads
      {{1, 3, 11}, {5, 3, 3}, {1, 1}, {1}, {1}, true},
      {{2, 3, 6}, {2, 3, 3}, {0, 2}, {1}, {3}, true},  // dilated taps, some reading only padding
      {{1, 128, 6}, {3, 128, 5}, {2, 2}, {1}, {1}, true},    // enough channels for a product per tap
      {{2, 130, 7}, {2, 130, 3}, {2, 0}, {1}, {2}, false},   // the same, dilated, uneven pads, two entries
      // Three taps over 32 channels or more: Winograd tiles of two outputs, the last one half used.
      {{1, 32, 9}, {5, 32, 3}, {1, 1}, {1}, {1}, true},
      {{2, 40, 8}, {3, 40, 3}, {0, 0}, {1}, {1}, false},
      {{1, 32, 5}, {4, 32, 3}, {2, 0}, {1}, {1}, true},      // uneven pads
      {{1, 33, 2}, {2, 33, 3}, {3, 3}, {1}, {1}, true},      // pads wider than the input
      {{1, 32, 1}, {2, 32, 3}, {0, 2}, {1}, {1}, false},     // one output
      {{1, 32, 8}, {3, 32, 3}, {1, 1}, {1}, {2}, true},      // dilated: not Winograd's
      {{2, 4, 9}, {3, 4, 5}, {0, 3}, {1}, {2}, false},
      {{1, 1, 1}, {2, 1, 1}, {0, 0}, {1}, {1}, true},
      {{1, 2, 4}, {3, 2, 3}, {4, 4}, {1}, {1}, true},   // pads wider than the input
      {{1, 3, 10}, {4, 3, 3}, {1, 1}, {2}, {1}, true},  // strided
      {{2, 2, 5, 6}, {3, 2, 3, 2}, {1, 0, 1, 1}, {1, 1}, {1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("x {} w {}", ml::shapeText(c.x), ml::shapeText(c.w)));
    const bool twoD = c.x.size() == 4;
    // w[1] is the channel count per group. Dividing filters by group gives the filters per group.
    const int64_t batch = c.x[0], filters = c.w[0], groupChannels = c.w[1], groupFilters = filters / c.group;
    // A 1-D case is treated as height 1 with no height padding, stride or dilation.
    const int64_t inH = twoD ? c.x[2] : 1, inW = c.x.back(), kH = twoD ? c.w[2] : 1, kW = c.w.back();
    const int64_t padTop = twoD ? c.pads[0] : 0, padLeft = twoD ? c.pads[1] : c.pads[0];
    const int64_t padBottom = twoD ? c.pads[2] : 0, padRight = twoD ? c.pads[3] : c.pads[1];
    const int64_t strideH = twoD ? c.strides[0] : 1, strideW = c.strides.back();
    const int64_t dilationH = twoD ? c.dilations[0] : 1, dilationW = c.dilations.back();
    const int64_t outH = (inH + padTop + padBottom - (kH - 1) * dilationH - 1) / strideH + 1;
    // For example, input 3 with pads 4+4 and kernel 9 gives (3+8-8-1)/1+1 = 3. Dilation 3 on
    // kernel 3 over 6 with pads 0+2 gives (6+2-6-1)/1+1 = 2.
    const int64_t outW = (inW + padLeft + padRight - (kW - 1) * dilationW - 1) / strideW + 1;
    const ml::Shape outShape = twoD ? ml::Shape{batch, filters, outH, outW} : ml::Shape{batch, filters, outW};
    const ml::Tensor x = randomTensor(c.x, 31), w = randomTensor(c.w, 32), b = randomTensor({filters}, 33);
    // Constant weights are laid out for the kernel at load; weights given as inputs are read as they come.
    std::vector<ml::Tensor> results;
    for (bool constantWeights : {false, true}) {
      ModelBuilder builder("Conv");
      builder.input("x", ElementType::float32, c.x).input("b", ElementType::float32, {filters});
      if (constantWeights) {
        // The initializer copies the same random w, so both runs use identical weights.
        builder.initializer("w", {ElementType::float32, c.w, std::vector<double>(w.data<float>(), w.data<float>() + w.count())});
      } else {
        builder.input("w", ElementType::float32, c.w);
      }
      builder.output("y", ElementType::float32, outShape);
      // b is always a graph input and fed, but the node reads it only when the case has a bias.
      builder.node("Conv", c.bias ? std::vector<std::string>{"x", "w", "b"} : std::vector<std::string>{"x", "w"}, {"y"},
                   {{"pads", c.pads}, {"strides", c.strides}, {"dilations", c.dilations}, {"group", c.group}});
      std::map<std::string, ml::Tensor> feeds = {{"x", x}, {"b", b}};
      if (!constantWeights) feeds["w"] = w;
      results.push_back(ml::Graph::load(builder.serialize(), {})->run(feeds).at("y"));
    }
    std::vector<double> expected;
    for (int64_t n = 0; n < batch; ++n) {
      for (int64_t f = 0; f < filters; ++f) {
        for (int64_t oh = 0; oh < outH; ++oh) {
          for (int64_t ow = 0; ow < outW; ++ow) {
            double sum = c.bias ? at(b, f) : 0;
            for (int64_t gc = 0; gc < groupChannels; ++gc) {
              // Filter f belongs to group f/groupFilters. For example, 6 filters in 2 groups of 2
              // channels put filter 4 in group 1, reading channels 2 and 3.
              const int64_t ch = f / groupFilters * groupChannels + gc;
              for (int64_t kh = 0; kh < kH; ++kh) {
                for (int64_t kw = 0; kw < kW; ++kw) {
                  const int64_t ih = oh * strideH - padTop + kh * dilationH, iw = ow * strideW - padLeft + kw * dilationW;
                  // Taps landing in the padding contribute nothing.
                  if (ih < 0 || ih >= inH || iw < 0 || iw >= inW) continue;
                  sum += at(x, ((n * c.x[1] + ch) * inH + ih) * inW + iw) * at(w, ((f * groupChannels + gc) * kH + kh) * kW + kw);
                }
              }
            }
            expected.push_back(sum);
          }
        }
      }
    }
    for (const ml::Tensor& y : results) expectClose(y, outShape, expected);
  }
}

// Winograd's transform adds and subtracts inputs before multiplying: an infinity beside a finite value,
// or one beside another, would come out otherwise than in the plain sums. Those inputs take the plain path.
TEST(FastPathTest, WinogradConvolutionGivesThePlainPathsInfinitiesAndNaNs) {
  // 32 channels, three taps, no dilation and constant weights in the second run select the
  // Winograd path. The first run, with weights as an input, is the plain reference.
  const ml::Shape xShape{1, 32, 12}, wShape{4, 32, 3};
  const ml::Tensor w = randomTensor(wShape, 52);
  struct Case {
    const char* name;
    // x is [1, 32, 12], so element ch*12 + position. For example, 12 + 4 is position 4 of channel
    // 1.
    std::vector<std::pair<int64_t, float>> at;  // element of x and its value
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"an infinity", {{3, inf}}},
      {"infinities of both signs", {{3, inf}, {12 + 4, -inf}}},
      {"a NaN", {{5 * 12 + 6, std::numeric_limits<float>::quiet_NaN()}}},
      {"values near the largest float", {{7, 3e38f}, {8, 3e38f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ml::Tensor x = randomTensor(xShape, 51);
    for (const auto& [index, value] : c.at) x.data<float>()[index] = value;
    std::vector<ml::Tensor> results;
    for (bool constantWeights : {false, true}) {
      ModelBuilder builder("Conv");
      builder.input("x", ElementType::float32, xShape).outputWithoutShape("y", ElementType::float32);
      if (constantWeights) {
        builder.initializer("w", {ElementType::float32, wShape, std::vector<double>(w.data<float>(), w.data<float>() + w.count())});
      } else {
        builder.input("w", ElementType::float32, wShape);
      }
      builder.node("Conv", {"x", "w"}, {"y"}, {{"pads", std::vector<int64_t>{1, 1}}});
      std::map<std::string, ml::Tensor> feeds{{"x", x}};
      if (!constantWeights) feeds["w"] = w;
      results.push_back(ml::Graph::load(builder.serialize(), {})->run(feeds).at("y"));
    }
    const ml::Tensor &plain = results[0], &packed = results[1];
    ASSERT_EQ(packed.shape(), plain.shape());
    // Counts non-finite plain results. The check at the end requires at least one, so every case
    // reaches infinities or NaNs.
    int nonFinite = 0;
    for (int64_t i = 0; i < plain.count(); ++i) {
      const double p = at(plain, i), q = at(packed, i);
      if (std::isfinite(p)) {
        EXPECT_NEAR(q, p, 1e-5 * std::max(1.0, std::abs(p))) << "element " << i;
      } else {
        ++nonFinite;
        // A NaN must come out as a NaN, and an infinity must equal the plain one, sign included.
        EXPECT_EQ(std::isnan(q), std::isnan(p)) << "element " << i;
        if (!std::isnan(p)) {
          EXPECT_EQ(q, p) << "element " << i;
        }
      }
    }
    EXPECT_GT(nonFinite, 0) << "the case shows nothing";
  }
}

// A Relu after a product, convolution or sum is folded into that node unless its input is read elsewhere
// too: exposing the input as an output keeps the two nodes apart, the reference.
TEST(FastPathTest, FoldedReluGivesTheResultOfTheSeparateNodes) {
  struct Case {
    const char* op;
    ml::Shape a, b;
    std::vector<testsupport::Attribute> attributes;
  };
  const std::vector<Case> cases = {
      {"MatMul", {1, 7}, {7, 5}, {}},
      {"MatMul", {2, 3, 9}, {9, 4}, {}},
      {"Gemm", {3, 6}, {5, 6}, {{"transB", int64_t{1}}}},
      {"Conv", {1, 3, 11}, {4, 3, 3}, {{"pads", std::vector<int64_t>{1, 1}}}},
      {"Add", {4, 13}, {13}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.op, ml::shapeText(c.a), ml::shapeText(c.b)));
    const ml::Tensor a = randomTensor(c.a, 41), b = randomTensor(c.b, 42);
    // Builds op into p, then Relu into y. Exposing p as a graph output gives it a second reader,
    // which keeps the nodes apart.
    auto run = [&](bool exposeInput) {
      ModelBuilder builder("Folded");
      builder.input("a", ElementType::float32, c.a).input("b", ElementType::float32, c.b).outputWithoutShape("y", ElementType::float32);
      if (exposeInput) builder.outputWithoutShape("p", ElementType::float32);
      builder.node(c.op, {"a", "b"}, {"p"}, c.attributes).node("Relu", {"p"}, {"y"});
      return ml::Graph::load(builder.serialize(), {})->run({{"a", a}, {"b", b}});
    };
    const auto separate = run(true);
    const auto folded = run(false);
    const ml::Tensor& p = separate.at("p");
    std::vector<double> rectified;
    bool anyNegative = false;
    for (int64_t i = 0; i < p.count(); ++i) {
      // At least one negative pre-activation is required, or the Relu would change nothing and
      // prove nothing.
      anyNegative |= at(p, i) < 0;
      rectified.push_back(std::max(at(p, i), 0.0));
    }
    EXPECT_TRUE(anyNegative) << "the case shows nothing of the Relu";
    expectClose(separate.at("y"), p.shape(), rectified);
    expectClose(folded.at("y"), p.shape(), rectified);
    // The folded run returns no p, since p is not an output of that graph.
    EXPECT_EQ(folded.count("p"), 0u);
  }
}

TEST(FastPathTest, AFoldedNodeStillNamesItselfInItsErrors) {
  ModelBuilder builder("Folded");
  builder.input("a", ElementType::float32, {2, 3}).input("b", ElementType::float32, {4, 5}).outputWithoutShape("y", ElementType::float32);
  // Inner dimensions 3 and 4 do not match. The Relu is unnamed, so the description must name the
  // MatMul it was folded into.
  builder.node("MatMul", {"a", "b"}, {"p"}).named("project").node("Relu", {"p"}, {"y"});
  try {
    ml::Graph::load(builder.serialize(), {})->run({{"a", randomTensor({2, 3}, 1)}, {"b", randomTensor({4, 5}, 2)}});
    ADD_FAILURE() << "no error";
  } catch (const MLModelError& e) {
    EXPECT_THAT(e.description(), HasSubstr("MatMul 'project': cannot multiply [2, 3] by [4, 5]"));
  }
}

// Shapes that no broadcast or group split can fit must still report the plain operator's message,
// with the node's name.
TEST(FastPathTest, FastPathsKeepTheirErrorsForShapesThatDoNotFit) {
  struct Case {
    const char* op;
    ml::Shape a, b;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"Add", {5, 13}, {12}, "cannot broadcast [5, 13] and [12]"},
      {"Mul", {6, 1}, {5, 11}, "cannot broadcast [6, 1] and [5, 11]"},
      {"Conv", {1, 3, 8}, {4, 2, 3}, "has weights [4, 2, 3] that do not fit input [1, 3, 8] in 1 groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ModelBuilder builder("Misfit");
    builder.input("a", ElementType::float32, c.a).input("b", ElementType::float32, c.b).outputWithoutShape("y", ElementType::float32);
    builder.node(c.op, {"a", "b"}, {"y"}).named("misfit");
    try {
      ml::Graph::load(builder.serialize(), {})->run({{"a", randomTensor(c.a, 1)}, {"b", randomTensor(c.b, 2)}});
      ADD_FAILURE() << "no error";
    } catch (const MLModelError& e) {
      EXPECT_THAT(e.description(), HasSubstr(fmt::format("{} 'misfit': {}", c.op, c.message)));
    }
  }
}

// TopK picks its k by selection when it can: the values and indices must be those of a stable sort
// (ties keep the lower index first) over rows full of ties, along an inner axis, smallest first,
// and with a NaN in the row, where the sort's own order is kept.
TEST(FastPathTest, TopKMatchesAStableSortOfTheAxis) {
  struct Case {
    const char* name;
    ml::Shape shape;
    int64_t axis;
    int64_t k;
    bool largest;
    bool withNaN;
  };
  const Case cases[] = {
      {"rows of ties, largest", {6, 257}, 1, 4, true, false},
      {"rows of ties, smallest", {6, 257}, 1, 5, false, false},
      {"inner axis", {3, 40, 7}, 1, 3, true, false},
      {"k equal to the axis", {2, 9}, 1, 9, true, false},
      {"a NaN in the row", {4, 33}, 1, 4, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ml::Tensor x(ml::ElementType::float32, c.shape);
    std::mt19937 random(5);
    // Few distinct values, signed zeros among them, so most comparisons are ties.
    const float levels[] = {0.0f, -0.0f, 1.0f, -2.5f, 3.0f};
    std::uniform_int_distribution<int> level(0, 4);
    for (int64_t i = 0; i < x.count(); ++i) x.data<float>()[i] = levels[level(random)];
    // Element 5 lies in the first row, since rows hold 33 values.
    if (c.withNaN) x.data<float>()[5] = std::numeric_limits<float>::quiet_NaN();

    ml::Shape outShape = c.shape;
    // The output keeps the input's shape with the axis cut down to k.
    outShape[static_cast<size_t>(c.axis)] = c.k;
    ModelBuilder builder("TopK");
    builder.input("x", ElementType::float32, c.shape)
        .initializer("k", testsupport::TensorValue::int64s({c.k}))
        .output("values", ElementType::float32, outShape)
        .output("indices", ElementType::int64, outShape)
        .node("TopK", {"x", "k"}, {"values", "indices"},
              {{"axis", c.axis}, {"largest", static_cast<int64_t>(c.largest)}});
    const auto results = ml::Graph::load(builder.serialize(), {})->run({{"x", x}});
    const ml::Tensor& values = results.at("values");
    const ml::Tensor& indices = results.at("indices");

    const int64_t dim = c.shape[static_cast<size_t>(c.axis)];
    int64_t outer = 1, inner = 1;
    for (int64_t d = 0; d < c.axis; ++d) outer *= c.shape[static_cast<size_t>(d)];
    for (size_t d = static_cast<size_t>(c.axis) + 1; d < c.shape.size(); ++d) inner *= c.shape[d];
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t i = 0; i < inner; ++i) {
        // Start of one line along the axis; its elements are inner apart.
        const float* in = x.data<float>() + o * dim * inner + i;
        std::vector<int64_t> order(static_cast<size_t>(dim));
        std::iota(order.begin(), order.end(), 0);
        // A strict comparison in a stable sort leaves equal values in index order, so among ties
        // the lower index ranks first.
        std::stable_sort(order.begin(), order.end(), [&](int64_t p, int64_t q) {
          return c.largest ? in[p * inner] > in[q * inner] : in[p * inner] < in[q * inner];
        });
        for (int64_t j = 0; j < c.k; ++j) {
          // Rank j of line (o, i) sits at (o*k + j)*inner + i.
          const int64_t at = (o * c.k + j) * inner + i;
          // ASSERT stops at the first wrong index, so one misplaced line does not flood the log.
          ASSERT_EQ(indices.data<int64_t>()[at], order[static_cast<size_t>(j)]) << "row " << o << "." << i << " rank " << j;
          const float expected = in[order[static_cast<size_t>(j)] * inner];
          // Comparing bits makes the sign of a zero matter, and a NaN passes only with the bits it
          // had in x.
          ASSERT_EQ(std::bit_cast<uint32_t>(values.data<float>()[at]), std::bit_cast<uint32_t>(expected));
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform
