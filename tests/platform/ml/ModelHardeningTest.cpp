// Network files are untrusted: every malformed network here is refused with an error naming its node
// and operator, or runs to the operator's defined result; none crashes, reads outside a tensor or
// runs on without a way to stop it.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Float16.h"
#include "platform/ml/Graph.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/sys/CancellationError.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace platform {
namespace {

using testsupport::arrayValues;
using testsupport::Attribute;
using testsupport::ElementType;
using testsupport::makeArray;
using testsupport::ModelBuilder;
using testsupport::singleNodeModel;
using testsupport::TensorValue;
using testsupport::thrownError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Code = MLModelError::Code;

// A quiet NaN used as the limit of a Range. No bound can be computed from it, so the node must be
// refused rather than sized from it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty dims list makes a rank-0 tensor with one value. The "outside rank 0" cases below rely
// on this. Values are given as doubles and take the element type named here.
TensorValue floatScalar(double v) { return {ElementType::float32, {}, {v}}; }
TensorValue int64Scalar(double v) { return {ElementType::int64, {}, {v}}; }
// Dims and values are moved into the TensorValue. The product of dims must equal the number of
// values, as in floats({2, 2}, {1, 2, 3, 4}).
TensorValue floats(std::vector<int64_t> dims, std::vector<double> values) { return {ElementType::float32, std::move(dims), std::move(values)}; }


// The error of loading the network and running it once on `feeds`, or none when both succeed.
std::optional<MLModelError> failureOf(const ModelBuilder& builder, const std::map<std::string, ml::Tensor>& feeds = {}) {
  // Load and run share one lambda, so the result does not say which stage failed. The cases only
  // check the error's description and, where they test it, its code. The load gets empty options,
  // and run takes the optional feeds.
  return thrownError<MLModelError>([&] { ml::Graph::load(builder.serialize(), {})->run(feeds); });
}

// No feeds are given, so every network run here must get all its inputs from initializers. A
// failure is not caught here: it propagates and fails the test.
std::map<std::string, ml::Tensor> runOnce(const ModelBuilder& builder) { return ml::Graph::load(builder.serialize(), {})->run({}); }

// Flattens the tensor in index order, reading every element as a double whatever its element type.
// This lets int8, int32 and uint8 results be compared with plain double lists, such as
// -2147483648.0.
std::vector<double> valuesOf(const ml::Tensor& t) {
  std::vector<double> values;
  for (int64_t i = 0; i < t.count(); ++i) values.push_back(t.doubleAt(i));
  return values;
}

// A Scan over two rows with `states` state inputs and `outputs` outputs, in its body as in the node:
// the first outputs add the row to a state, the others pass the row on.
ModelBuilder scanWithStates(size_t states, size_t outputs) {
  // The body takes the state inputs s0..s{states-1} before the single scan input "row". Scan binds
  // state inputs before scan inputs, so this order must match the node's inputs.
  ModelBuilder body("body");
  for (size_t k = 0; k < states; ++k) body.inputWithoutShape(fmt::format("s{}", k), ElementType::float32);
  body.inputWithoutShape("row", ElementType::float32);
  for (size_t k = 0; k < outputs; ++k) {
    body.outputWithoutShape(fmt::format("o{}", k), ElementType::float32);
    // Only outputs below `states` update a state. When outputs < states, some states have no
    // output. For example, scanWithStates(2, 1) gives a body with inputs s0, s1, row but only o0 =
    // s0 + row, which is the mismatch the loader must report.
    if (k < states) body.node("Add", {fmt::format("s{}", k), "row"}, {fmt::format("o{}", k)});
    else body.node("Identity", {"row"}, {fmt::format("o{}", k)});
  }
  ModelBuilder scan("Scan");
  // "rows" is a [2, 2] tensor scanned along its first axis: two steps, each giving a row of length
  // 2. Each state below starts as a [2] of zeros, so Add with a row is well formed.
  scan.opset(17).initializer("rows", floats({2, 2}, {1, 2, 3, 4}));
  std::vector<std::string> inputs, names;
  for (size_t k = 0; k < states; ++k) {
    scan.initializer(fmt::format("init{}", k), floats({2}, {0, 0}));
    inputs.push_back(fmt::format("init{}", k));
  }
  // The scan input goes last because num_scan_inputs = 1 counts the scan inputs from the end of
  // the input list. Every name before it is a state.
  inputs.push_back("rows");
  for (size_t k = 0; k < outputs; ++k) {
    names.push_back(fmt::format("y{}", k));
    scan.outputWithoutShape(names.back(), ElementType::float32);
  }
  // The node is named "bad" so the error text can be matched as "Scan 'bad'".
  scan.node("Scan", inputs, names, {{"body", body}, {"num_scan_inputs", int64_t{1}}}).named("bad");
  return scan;
}

// The first form of Scan (set 8): a batch axis in front of every state and scan input.
ModelBuilder batchedScan(std::vector<int64_t> stateDims) {
  // The body adds each row to the single state and outputs the sum as the next state "n".
  ModelBuilder body("body");
  body.inputWithoutShape("s", ElementType::float32)
      .inputWithoutShape("row", ElementType::float32)
      .outputWithoutShape("n", ElementType::float32)
      .node("Add", {"s", "row"}, {"n"});
  ModelBuilder scan("Scan8");
  int64_t count = 1;
  // The state's element count is the product of its dims. An empty dims list gives 1, so
  // batchedScan({}) builds a scalar state with one zero.
  for (int64_t d : stateDims) count *= d;
  // "rows" is [2, 3, 2]: a batch of 2, three scan steps, rows of 2. The first Scan input is "", so
  // the optional sequence lengths are omitted. A state whose leading dim is not 2, such as [1, 2]
  // or [], must be refused, naming the batch of 2.
  scan.opset(8)
      .initializer("state", {ElementType::float32, stateDims, std::vector<double>(static_cast<size_t>(count), 0)})
      .initializer("rows", floats({2, 3, 2}, std::vector<double>(12, 1)))
      .outputWithoutShape("y", ElementType::float32)
      .node("Scan", {"", "state", "rows"}, {"y"}, {{"body", body}, {"num_scan_inputs", int64_t{1}}})
      .named("bad");
  return scan;
}

// Two scalars made a sequence and joined along axis 0, which a scalar lacks.
ModelBuilder concatFromScalarSequence() {
  // The SequenceConstruct output "items" is internal, and only "y0" is declared as an output. The
  // error must come from ConcatFromSequence, not from building the sequence.
  ModelBuilder builder("Joined");
  builder.initializer("a", floatScalar(1))
      .initializer("b", floatScalar(2))
      .outputWithoutShape("y0", ElementType::float32)
      .node("SequenceConstruct", {"a", "b"}, {"items"})
      .node("ConcatFromSequence", {"items"}, {"y0"}, {{"axis", 0}})
      .named("bad");
  return builder;
}

TEST(ModelHardeningTest, ShapesAKernelDoesNotExpectAreRefusedNamingNodeAndOperator) {
  // Each case pairs a network with substrings that its error description must contain. That is the
  // node as "<op> 'bad'" plus the reason.
  struct Case {
    const char* name;
    ModelBuilder network;
    std::vector<std::string> mentions;
  };
  // `one` is a rank-0 float. `zeroAxis` is a one-element int64 list naming axis 0, which a scalar
  // does not have.
  const TensorValue one = floatScalar(1), zeroAxis = TensorValue::int64s({0});
  // The expected texts rely on singleNodeModel naming its node 'bad'. Each case is one operator
  // given inputs that break its shape rules: a scalar where an axis is needed, a repeated axis,
  // split sizes that are negative or too large, empty tensors where one number is needed, mixed or
  // NaN Range arguments, a Clip bound of another type, or Scan states that do not match.
  const Case cases[] = {
      {"Concat of scalars", singleNodeModel("Concat", 17, {{"a", one}, {"b", one}}, {"a", "b"}, {{"axis", 0}}), {"Concat 'bad'", "axis 0 is outside rank 0"}},
      {"Squeeze of a scalar", singleNodeModel("Squeeze", 17, {{"x", one}, {"axes", zeroAxis}}, {"x", "axes"}), {"Squeeze 'bad'", "outside rank 0"}},
      {"Slice of a scalar",
       singleNodeModel("Slice", 17, {{"x", one}, {"s", zeroAxis}, {"e", TensorValue::int64s({1})}, {"axes", zeroAxis}}, {"x", "s", "e", "axes"}),
       {"Slice 'bad'", "outside rank 0"}},
      {"Split of a scalar", singleNodeModel("Split", 17, {{"x", one}}, {"x"}, {{"axis", 0}}, 2), {"Split 'bad'", "outside rank 0"}},
      {"ArgMax of a scalar", singleNodeModel("ArgMax", 17, {{"x", one}}, {"x"}), {"ArgMax 'bad'", "outside rank 0"}},
      {"Hardmax of a scalar", singleNodeModel("Hardmax", 17, {{"x", one}}, {"x"}), {"Hardmax 'bad'", "outside rank 0"}},
      {"CumSum of a scalar", singleNodeModel("CumSum", 17, {{"x", one}, {"axis", int64Scalar(0)}}, {"x", "axis"}), {"CumSum 'bad'", "outside rank 0"}},
      {"TopK of a scalar", singleNodeModel("TopK", 17, {{"x", one}, {"k", TensorValue::int64s({1})}}, {"x", "k"}, {}, 2), {"TopK 'bad'", "outside rank 0"}},
      {"GatherElements of a scalar", singleNodeModel("GatherElements", 17, {{"x", one}, {"i", int64Scalar(0)}}, {"x", "i"}),
       {"GatherElements 'bad'", "outside rank 0"}},
      {"Compress of a scalar along an axis",
       singleNodeModel("Compress", 17, {{"x", one}, {"c", {ElementType::bool_, {1}, {1}}}}, {"x", "c"}, {{"axis", 0}}), {"Compress 'bad'", "outside rank 0"}},
      {"Unique of a scalar along an axis", singleNodeModel("Unique", 17, {{"x", one}}, {"x"}, {{"axis", 0}}), {"Unique 'bad'", "outside rank 0"}},
      {"SplitToSequence of a scalar", singleNodeModel("SplitToSequence", 17, {{"x", one}}, {"x"}), {"SplitToSequence 'bad'", "outside rank 0"}},
      {"ConcatFromSequence of scalars", concatFromScalarSequence(), {"ConcatFromSequence 'bad'", "outside rank 0"}},
      {"Slice naming an axis twice",
       singleNodeModel("Slice", 17, {{"x", floats({4}, {1, 2, 3, 4})}, {"s", TensorValue::int64s({1, 1})}, {"e", TensorValue::int64s({4, 4})},
                            {"axes", TensorValue::int64s({0, 0})}},
              {"x", "s", "e", "axes"}),
       {"Slice 'bad'", "names axis 0 twice"}},
      {"Split sizes with a negative one",
       singleNodeModel("Split", 17, {{"x", floats({4}, {1, 2, 3, 4})}, {"sizes", TensorValue::int64s({5, -1})}}, {"x", "sizes"}, {}, 2),
       {"Split 'bad'", "negative split size -1"}},
      {"Split sizes beyond the axis",
       singleNodeModel("Split", 17, {{"x", floats({4}, {1, 2, 3, 4})}, {"sizes", TensorValue::int64s({3, 3})}}, {"x", "sizes"}, {}, 2),
       {"Split 'bad'", "more than the 4 elements"}},
      {"CumSum with an empty axis tensor",
       singleNodeModel("CumSum", 17, {{"x", floats({2}, {1, 2})}, {"axis", {ElementType::int64, {0}, {}}}}, {"x", "axis"}), {"CumSum 'bad'", "the axis as one number"}},
      {"TopK with an empty k", singleNodeModel("TopK", 17, {{"x", floats({2}, {1, 2})}, {"k", {ElementType::int64, {0}, {}}}}, {"x", "k"}, {}, 2),
       {"TopK 'bad'", "k as one number"}},
      {"Range of mixed types", singleNodeModel("Range", 17, {{"s", int64Scalar(0)}, {"l", floatScalar(4)}, {"d", int64Scalar(1)}}, {"s", "l", "d"}),
       {"Range 'bad'", "all of one type"}},
      {"Range to NaN", singleNodeModel("Range", 17, {{"s", floatScalar(0)}, {"l", floatScalar(kNaN)}, {"d", floatScalar(1)}}, {"s", "l", "d"}),
       {"Range 'bad'", "would make nan elements"}},
      {"Clip with a bound narrower than its input",
       singleNodeModel("Clip", 17, {{"x", floats({2}, {1, 2})}, {"lo", {ElementType::uint8, {}, {0}}}}, {"x", "lo"}),
       {"Clip 'bad'", "takes min and max of its input's type FLOAT, not UINT8"}},
      {"Scan with more states than outputs", scanWithStates(2, 1), {"Scan 'bad'", "2 state variables but only 1 outputs"}},
      {"Scan-8 with a state batch smaller than the scan input's", batchedScan({1, 2}), {"Scan 'bad'", "state of shape [1, 2] for a batch of 2"}},
      {"Scan-8 with a scalar state", batchedScan({}), {"Scan 'bad'", "state of shape [] for a batch of 2"}},
  };
  // SCOPED_TRACE labels any failure with the case name. ASSERT_TRUE ends the whole test at the
  // first case that runs without error, so later cases are not reported then.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = failureOf(c.network);
    ASSERT_TRUE(error.has_value()) << "ran";
    for (const auto& text : c.mentions) EXPECT_THAT(error->description(), HasSubstr(text));
  }
}

// Each case must run, and its output "y0" must have exactly the given shape and values. These are
// edge cases where a kernel might overflow its index arithmetic or pick the wrong fill.
TEST(ModelHardeningTest, ShapesAtTheEdgeComputeTheOperatorsResult) {
  // The largest step a double holds exactly; over an axis of 2048 the step and the axis overflow together.
  const int64_t most = std::numeric_limits<int64_t>::max() - 1023, least = std::numeric_limits<int64_t>::min();
  // Four values 1..4 for the short slice cases, where each value is its index plus one.
  const TensorValue x = floats({4}, {1, 2, 3, 4});
  // 2048 elements whose values equal their indices. This lets the largest-step case put its second
  // index past int64 while the expected value still shows which element was taken.
  std::vector<double> counting(2048);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<double>(i);
  const TensorValue longX = floats({2048}, counting);
  struct Case {
    const char* name;
    ModelBuilder network;
    std::vector<int64_t> shape;
    std::vector<double> values;
  };
  // Slice with the largest step: start 1, end 2048, step `most` takes index 1 (value 1). The next
  // index, 1 + most, overflows int64, so the output must stop at shape [1]. With the smallest
  // step, start 3 takes value 4, and 3 + least is out of range. Backwards by two from -1 (index 3)
  // gives values 4 then 2, and then stops at the clamped end.
  const Case cases[] = {
      {"Softmax of a scalar", singleNodeModel("Softmax", 17, {{"x", floatScalar(3)}}, {"x"}), {}, {1}},
      {"LogSoftmax of a scalar", singleNodeModel("LogSoftmax", 17, {{"x", floatScalar(3)}}, {"x"}, {{"axis", 0}}), {}, {0}},
      {"Slice with the largest step",
       singleNodeModel("Slice", 17, {{"x", longX}, {"s", TensorValue::int64s({1})}, {"e", TensorValue::int64s({2048})}, {"a", TensorValue::int64s({0})},
                            {"st", TensorValue::int64s({most})}},
              {"x", "s", "e", "a", "st"}),
       {1}, {1}},
      {"Slice with the smallest step",
       singleNodeModel("Slice", 17, {{"x", x}, {"s", TensorValue::int64s({3})}, {"e", TensorValue::int64s({least})}, {"a", TensorValue::int64s({0})},
                            {"st", TensorValue::int64s({least})}},
              {"x", "s", "e", "a", "st"}),
       {1}, {4}},
      {"Slice backwards by two",
       singleNodeModel("Slice", 17, {{"x", x}, {"s", TensorValue::int64s({-1})}, {"e", TensorValue::int64s({least})}, {"a", TensorValue::int64s({0})},
                            {"st", TensorValue::int64s({-2})}},
              {"x", "s", "e", "a", "st"}),
       {2}, {4, 2}},
      {"MaxPool of bytes whose first windows lie wholly in the padding",
       singleNodeModel("MaxPool", 17, {{"x", {ElementType::uint8, {1, 1, 1}, {5}}}}, {"x"},
              {{"kernel_shape", std::vector<int64_t>{1}}, {"pads", std::vector<int64_t>{2, 0}}}),
       {1, 1, 3}, {0, 0, 5}},
      {"Split into sizes that fit", singleNodeModel("Split", 17, {{"x", x}, {"sizes", TensorValue::int64s({3, 1})}}, {"x", "sizes"}, {}, 2), {3}, {1, 2, 3}},
      // Integer reductions: sums wrap as integer Add does, a logarithm or root saturates as Cast does.
      {"ReduceLogSum of integer zeros", singleNodeModel("ReduceLogSum", 17, {{"x", {ElementType::int8, {2}, {0, 0}}}}, {"x"}, {{"keepdims", 0}}), {}, {-128}},
      {"ReduceL2 of bytes beyond their range", singleNodeModel("ReduceL2", 17, {{"x", {ElementType::int8, {2}, {100, 100}}}}, {"x"}, {{"keepdims", 0}}),
       {}, {127}},
      {"ReduceSum past the largest int32",
       singleNodeModel("ReduceSum", 17, {{"x", {ElementType::int32, {2}, {2147483647, 1}}}}, {"x"}, {{"keepdims", 0}}), {}, {-2147483648.0}},
      {"ReduceMean of more bytes than a byte counts",
       singleNodeModel("ReduceMean", 17, {{"x", {ElementType::int8, {256}, std::vector<double>(256, 0)}}}, {"x"}, {{"keepdims", 0}}), {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // at() throws if the network has no "y0", which fails the case.
    const auto y = runOnce(c.network).at("y0");
    EXPECT_EQ(y.shape(), ml::Shape(c.shape));
    EXPECT_EQ(valuesOf(y), c.values);
  }
}

// go -> Loop whose body passes its condition on unchanged: it runs for as long as go is true.
ModelBuilder endlessLoop() {
  // The body's inputs follow Loop's order: iteration count "i", condition "going", then the
  // carried value "v". Its outputs are the next condition and the next carried value. The
  // condition is passed on unchanged, so no iteration ever turns it false.
  ModelBuilder body("body");
  body.input("i", ElementType::int64, {})
      .input("going", ElementType::bool_, {})
      .inputWithoutShape("v", ElementType::float32)
      .output("goOn", ElementType::bool_, {})
      .outputWithoutShape("next", ElementType::float32)
      .node("Identity", {"going"}, {"goOn"})
      .node("Identity", {"v"}, {"next"});
  ModelBuilder loop("Endless");
  // "go" is a float that the Cast node turns into the bool condition. A value of 1 starts a loop
  // that never ends, and 0 makes the loop run no iterations.
  loop.input("go", ElementType::float32, {1})
      .input("x", ElementType::float32, {1})
      .output("y", ElementType::float32, {1})
      .node("Cast", {"go"}, {"going"}, {{"to", static_cast<int>(ElementType::bool_)}})
      .node("Loop", {"", "going", "x"}, {"y"}, {{"body", body}})
      .named("forever");
  return loop;
}

TEST(ModelHardeningTest, ALoopThatNeverEndsIsStoppedAndTheModelStaysUsable) {
  testsupport::TemporaryFolder folder;
  // The network is written as a bundle into a temporary folder and loaded through MLModel. This
  // tests cancellation through the public prediction API, not only through ml::Graph.
  const MLModel model(endlessLoop().writeBundle(folder.path()));
  // Builds fresh inputs for each call. go decides whether the loop runs, and x is always 7.
  auto inputs = [](double go) { return MLDictionaryFeatureProvider({{"go", makeArray({1}, {go})}, {"x", makeArray({1}, {7})}}); };

  // One stop_source serves both cancelled calls. Once stopped, it stays stopped, which the second
  // call below relies on.
  std::stop_source stop;
  MLPredictionOptions options;
  options.stopToken = stop.get_token();
  // A second thread asks for the stop 50 ms after it starts, while the endless loop is already
  // running. The jthread is joined when the test ends.
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // With go = 1 the loop never ends by itself. This call can only end by throwing
  // CancellationError after the stop request.
  EXPECT_THROW(model.prediction(inputs(1), options), CancellationError);

  // A stop asked for before the prediction starts ends it before the first node.
  EXPECT_THROW(model.prediction(inputs(1), options), CancellationError);

  // This call has no options, so it has no stop token and the earlier stop does not apply. go = 0
  // ends the loop at once, and y is the unchanged 7, showing the model still works after two
  // cancelled runs.
  const auto outputs = model.prediction(inputs(0));
  EXPECT_THAT(arrayValues(*outputs->featureValue("y")->multiArrayValue()), ElementsAre(7));
}

// A node whose work grows with its window or patch, not with its tensors: seconds of work on inputs of
// a few megabytes. A stop asked for while it runs ends it there; a single node has no later node at
// which the run would notice.
TEST(ModelHardeningTest, ANodeWithUnboundedWorkPerOutputIsStoppedWhileItRuns) {
  // Each case gives an input shape, an optional weight shape (empty means no weight input), the
  // operator and its attributes.
  struct Case {
    const char* name;
    std::vector<int64_t> input, weights;
    const char* op;
    std::vector<Attribute> attributes;
  };
  // Example of the work involved: MaxPool over 512×512 with a 256×256 kernel has 257×257 outputs
  // of 65536 reads each, about 4.3 billion reads, from a 1 MiB float input. The grouped Conv and
  // ConvTranspose cases have one channel per group and large kernels, and grow in the same way.
  const Case cases[] = {
      {"MaxPool", {1, 1, 512, 512}, {}, "MaxPool", {{"kernel_shape", std::vector<int64_t>{256, 256}}}},
      {"AveragePool", {1, 1, 512, 512}, {}, "AveragePool", {{"kernel_shape", std::vector<int64_t>{256, 256}}}},
      {"Conv 2-D per group", {1, 256, 128, 128}, {256, 1, 64, 64}, "Conv", {{"group", int64_t{256}}}},
      {"Conv 3-D per group", {1, 64, 32, 32, 32}, {64, 1, 16, 16, 16}, "Conv", {{"group", int64_t{64}}}},
      {"ConvTranspose per channel", {1, 256, 64, 64}, {256, 1, 32, 32}, "ConvTranspose", {{"group", int64_t{256}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder builder(c.op);
    // The input is declared with its full shape. The output is declared without a shape, so the
    // runtime decides it.
    builder.opset(17).input("x", ElementType::float32, c.input).outputWithoutShape("y", ElementType::float32);
    std::vector<std::string> inputs{"x"};
    // Feeds are made directly as ml::Tensor of the declared shapes. Only their size matters here,
    // not their values.
    std::map<std::string, ml::Tensor> feeds{{"x", ml::Tensor(ml::ElementType::float32, c.input)}};
    // Only the convolution cases have weights, which are passed as a second input "w" so the node
    // has the two inputs it needs.
    if (!c.weights.empty()) {
      builder.input("w", ElementType::float32, c.weights);
      inputs.push_back("w");
      feeds.emplace("w", ml::Tensor(ml::ElementType::float32, c.weights));
    }
    builder.node(c.op, inputs, {"y"}, c.attributes).named("slow");
    // The graph is loaded before the stopper starts, so the 10 ms delay falls within the run
    // alone.
    const auto graph = ml::Graph::load(builder.serialize(), {});

    std::stop_source stop;
    // A new stop_source and thread for each case, so a stop from one case never carries into the
    // next. The jthread is joined at the end of each loop iteration.
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop.request_stop();
    });
    // The stop token is passed straight to Graph::run. With one slow node, the stop must be
    // noticed inside that node's kernel.
    EXPECT_THROW(graph->run(feeds, stop.get_token()), CancellationError);
  }
}

TEST(ModelHardeningTest, ATensorAboveTheRuntimesBoundIsRefusedNamingTheNode) {
  // 2^15 x 2^15 floats, 2^30 elements: each input is a few bytes.
  struct Case {
    const char* name;
    ModelBuilder network;
    std::vector<std::string> mentions;
  };
  // side × side is exactly 2^30 = 1073741824 as a double. So a Range from 0 to that limit by 1 has
  // exactly that many elements, the number the error must state.
  const double side = 1 << 15;
  // Tile repeats a one-element tensor 2^31 times, more than the shape cases above, through a
  // repeat count rather than a shape.
  const Case cases[] = {
      {"ConstantOfShape", singleNodeModel("ConstantOfShape", 17, {{"shape", TensorValue::int64s({1 << 15, 1 << 15})}}, {"shape"}),
       {"ConstantOfShape 'bad'", "[32768, 32768]", "too large"}},
      {"Expand", singleNodeModel("Expand", 17, {{"x", floatScalar(1)}, {"shape", TensorValue::int64s({1 << 15, 1 << 15})}}, {"x", "shape"}),
       {"Expand 'bad'", "too large"}},
      {"Range", singleNodeModel("Range", 17, {{"s", floatScalar(0)}, {"l", floatScalar(side * side)}, {"d", floatScalar(1)}}, {"s", "l", "d"}),
       {"Range 'bad'", "would make 1073741824 elements"}},
      {"Tile", singleNodeModel("Tile", 17, {{"x", floats({1}, {1})}, {"r", TensorValue::int64s({int64_t{1} << 31})}}, {"x", "r"}), {"Tile 'bad'", "too large"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = failureOf(c.network);
    ASSERT_TRUE(error.has_value()) << "ran";
    for (const auto& text : c.mentions) EXPECT_THAT(error->description(), HasSubstr(text));
  }
}

TEST(ModelHardeningTest, ErrorsRaisedWhileMakingATensorNameTheNode) {
  ModelBuilder builder("Negative");
  // The shape comes in as a run-time input rather than an initializer. So the negative dimension
  // is seen only while the node runs, and the error raised then must still name the node.
  builder.input("shape", ElementType::int64, {2})
      .outputWithoutShape("y", ElementType::float32)
      .node("ConstantOfShape", {"shape"}, {"y"})
      .named("fill");
  // A [2] int64 shape of [2, -3]. The error must quote it as "[2, -3]".
  ml::Tensor shape(ml::ElementType::int64, {2});
  shape.data<int64_t>()[0] = 2;
  shape.data<int64_t>()[1] = -3;
  const auto error = failureOf(builder, {{"shape", shape}});
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->description(), HasSubstr("ConstantOfShape 'fill': Negative dimension in shape [2, -3]"));
}

TEST(ModelHardeningTest, AConstantThatNamesNoOutputIsFoldedAndDropped) {
  ModelBuilder builder("Unnamed");
  // The Constant node has no outputs, so nothing can read its value 2.0. The graph must still load
  // and run, with the node dropped, and y = -x.
  builder.input("x", ElementType::float32, {1})
      .output("y", ElementType::float32, {1})
      .node("Constant", {}, {}, {{"value_float", 2.0f}})
      .node("Neg", {"x"}, {"y"});
  ml::Tensor x(ml::ElementType::float32, {1});
  // With x = 3, Neg must give -3. This shows the output-less Constant has no effect on the result.
  x.data<float>()[0] = 3;
  const auto y = ml::Graph::load(builder.serialize(), {})->run({{"x", x}}).at("y");
  EXPECT_EQ(valuesOf(y), std::vector<double>{-3});
}

TEST(ModelHardeningTest, FormsOfAnotherOperatorSetAreRefusedAtLoad) {
  // Each case pairs a network with the error code expected at load and the texts its description
  // must contain.
  struct Case {
    const char* name;
    ModelBuilder network;
    Code code;
    std::vector<std::string> mentions;
  };
  // Shared inputs: a 2×2 float matrix, axis list [1], a 1×1×2×2 image, per-axis Resize scales [1,
  // 1, 2, 2], and an empty float tensor that stands for an omitted Resize-11 roi.
  const TensorValue x = floats({2, 2}, {1, 2, 3, 4});
  const TensorValue axes = TensorValue::int64s({1});
  const std::vector<int64_t> axis1 = {1};
  const TensorValue image = floats({1, 1, 2, 2}, {1, 2, 3, 4});
  const TensorValue scales = floats({4}, {1, 1, 2, 2});
  const TensorValue empty = {ElementType::float32, {0}, {}};
  // Each case uses an attribute or input in an operator-set version where the schema lacks it, or
  // a mode of the wrong version. These must be refused at load as invalidModel. The Resize-18 and
  // Resize-19 features and block QuantizeLinear are valid forms the runtime does not implement, so
  // they must be refused as unsupportedOperator instead.
  const Case cases[] = {
      {"ReduceMean-18 with the axes attribute", singleNodeModel("ReduceMean", 18, {{"x", x}}, {"x"}, {{"axes", axis1}}), Code::invalidModel,
       {"ReduceMean 'bad'", "operator set 18", "'axes'", "before operator set 18"}},
      {"ReduceMean-13 with an axes input", singleNodeModel("ReduceMean", 13, {{"x", x}, {"axes", axes}}, {"x", "axes"}), Code::invalidModel,
       {"ReduceMean 'bad'", "operator set 13", "input 1 'axes'", "from operator set 18 on"}},
      {"ReduceSum-13 with the axes attribute", singleNodeModel("ReduceSum", 13, {{"x", x}}, {"x"}, {{"axes", axis1}}), Code::invalidModel,
       {"ReduceSum 'bad'", "operator set 13", "'axes'"}},
      {"ReduceSum-11 with an axes input", singleNodeModel("ReduceSum", 11, {{"x", x}, {"axes", axes}}, {"x", "axes"}), Code::invalidModel,
       {"ReduceSum 'bad'", "operator set 11", "input 1 'axes'"}},
      {"ReduceMax-17 with noop_with_empty_axes", singleNodeModel("ReduceMax", 17, {{"x", x}}, {"x"}, {{"noop_with_empty_axes", 1}}), Code::invalidModel,
       {"ReduceMax 'bad'", "operator set 17", "'noop_with_empty_axes'"}},
      {"Split-13 with the split attribute", singleNodeModel("Split", 13, {{"x", x}}, {"x"}, {{"split", std::vector<int64_t>{1, 1}}}, 2),
       Code::invalidModel, {"Split 'bad'", "operator set 13", "'split'"}},
      {"Split-11 with a split input", singleNodeModel("Split", 11, {{"x", x}, {"s", TensorValue::int64s({1, 1})}}, {"x", "s"}, {}, 2),
       Code::invalidModel, {"Split 'bad'", "operator set 11", "input 1 'split'"}},
      {"Split-13 with num_outputs", singleNodeModel("Split", 13, {{"x", x}}, {"x"}, {{"num_outputs", 2}}, 2), Code::invalidModel,
       {"Split 'bad'", "operator set 13", "'num_outputs'"}},
      {"Squeeze-13 with the axes attribute", singleNodeModel("Squeeze", 13, {{"x", x}}, {"x"}, {{"axes", std::vector<int64_t>{0}}}),
       Code::invalidModel, {"Squeeze 'bad'", "operator set 13", "'axes'"}},
      {"Unsqueeze-11 with an axes input", singleNodeModel("Unsqueeze", 11, {{"x", x}, {"axes", axes}}, {"x", "axes"}), Code::invalidModel,
       {"Unsqueeze 'bad'", "operator set 11", "input 1 'axes'"}},
      {"Slice-10 with the starts attribute",
       singleNodeModel("Slice", 10, {{"x", x}, {"s", axes}, {"e", axes}}, {"x", "s", "e"}, {{"starts", std::vector<int64_t>{0}}}), Code::invalidModel,
       {"Slice 'bad'", "operator set 10", "'starts'"}},
      {"Slice-9 with inputs", singleNodeModel("Slice", 9, {{"x", x}, {"s", axes}}, {"x", "s"}, {{"starts", std::vector<int64_t>{0}}, {"ends", std::vector<int64_t>{1}}}),
       Code::invalidModel, {"Slice 'bad'", "operator set 9", "input 1 'starts'"}},
      {"TopK-10 with the k attribute", singleNodeModel("TopK", 10, {{"x", x}, {"k", axes}}, {"x", "k"}, {{"k", 1}}, 2), Code::invalidModel,
       {"TopK 'bad'", "operator set 10", "'k'"}},
      {"Pad-11 with the pads attribute", singleNodeModel("Pad", 11, {{"x", x}, {"p", TensorValue::int64s({0, 0, 0, 0})}}, {"x", "p"}, {{"pads", std::vector<int64_t>{0, 0, 0, 0}}}),
       Code::invalidModel, {"Pad 'bad'", "operator set 11", "'pads'"}},
      {"Pad-13 with an axes input", singleNodeModel("Pad", 13, {{"x", x}, {"p", TensorValue::int64s({0, 0})}, {"a", axes}}, {"x", "p", "", "a"}),
       Code::invalidModel, {"Pad 'bad'", "operator set 13", "input 3 'axes'", "from operator set 18 on"}},
      {"Clip-11 with the min attribute", singleNodeModel("Clip", 11, {{"x", x}}, {"x"}, {{"min", 0.0f}}), Code::invalidModel, {"Clip 'bad'", "operator set 11", "'min'"}},
      {"Clip-6 with a min input", singleNodeModel("Clip", 6, {{"x", x}, {"m", floatScalar(0)}}, {"x", "m"}), Code::invalidModel,
       {"Clip 'bad'", "operator set 6", "input 1 'min'"}},
      {"Dropout-12 with the ratio attribute", singleNodeModel("Dropout", 12, {{"x", x}}, {"x"}, {{"ratio", 0.5f}}), Code::invalidModel,
       {"Dropout 'bad'", "operator set 12", "'ratio'"}},
      {"Resize-10 with a sizes input", singleNodeModel("Resize", 10, {{"x", image}, {"s", scales}, {"z", TensorValue::int64s({1, 1, 4, 4})}}, {"x", "s", "", "z"}),
       Code::invalidModel, {"Resize 'bad'", "operator set 10", "input 3 'sizes'"}},
      {"DFT-17 with an axis input", singleNodeModel("DFT", 17, {{"x", floats({1, 4, 1}, {1, 2, 3, 4})}, {"a", int64Scalar(1)}}, {"x", "", "a"}),
       Code::invalidModel, {"DFT 'bad'", "operator set 17", "input 2 'axis'"}},
      {"ScatterElements-13 with a reduction",
       singleNodeModel("ScatterElements", 13, {{"x", x}, {"i", {ElementType::int64, {1, 1}, {0}}}, {"u", floats({1, 1}, {5})}}, {"x", "i", "u"}, {{"reduction", "add"}}),
       Code::invalidModel, {"ScatterElements 'bad'", "operator set 13", "'reduction'"}},
      {"ScatterND-16 reducing by max",
       singleNodeModel("ScatterND", 16, {{"x", x}, {"i", {ElementType::int64, {1, 2}, {0, 0}}}, {"u", floats({1}, {5})}}, {"x", "i", "u"}, {{"reduction", "max"}}),
       Code::invalidModel, {"ScatterND 'bad'", "operator set 16", "reduction 'max'"}},
      {"Resize-13 with tf_half_pixel_for_nn",
       singleNodeModel("Resize", 13, {{"x", image}, {"s", scales}}, {"x", "", "s"}, {{"coordinate_transformation_mode", "tf_half_pixel_for_nn"}}),
       Code::invalidModel, {"Resize 'bad'", "operator set 13", "'tf_half_pixel_for_nn'"}},
      {"Resize-11 with a misspelt transformation",
       singleNodeModel("Resize", 11, {{"x", image}, {"r", empty}, {"s", scales}}, {"x", "r", "s"}, {{"coordinate_transformation_mode", "tf_half_pixel_for_nearest"}}),
       Code::invalidModel, {"Resize 'bad'", "operator set 11", "'tf_half_pixel_for_nearest'"}},
      {"Resize-18 with antialias", singleNodeModel("Resize", 18, {{"x", image}, {"s", scales}}, {"x", "", "s"}, {{"antialias", 1}}),
       Code::unsupportedOperator, {"Resize 'bad'", "operator set 18", "'antialias'"}},
      {"Resize-18 with axes", singleNodeModel("Resize", 18, {{"x", image}, {"s", floats({2}, {2, 2})}}, {"x", "", "s"}, {{"axes", std::vector<int64_t>{2, 3}}}),
       Code::unsupportedOperator, {"Resize 'bad'", "operator set 18", "'axes'"}},
      {"Resize-18 keeping the aspect ratio",
       singleNodeModel("Resize", 18, {{"x", image}, {"z", TensorValue::int64s({1, 1, 4, 4})}}, {"x", "", "", "z"}, {{"keep_aspect_ratio_policy", "not_larger"}}),
       Code::unsupportedOperator, {"Resize 'bad'", "operator set 18", "'keep_aspect_ratio_policy'"}},
      {"Resize-19 with half_pixel_symmetric",
       singleNodeModel("Resize", 19, {{"x", image}, {"s", scales}}, {"x", "", "s"}, {{"coordinate_transformation_mode", "half_pixel_symmetric"}}),
       Code::unsupportedOperator, {"Resize 'bad'", "operator set 19", "'half_pixel_symmetric'"}},
      {"QuantizeLinear-21 in blocks",
       singleNodeModel("QuantizeLinear", 21, {{"x", x}, {"s", floats({2, 1}, {1, 1})}}, {"x", "s"}, {{"block_size", 2}, {"axis", 1}}),
       Code::unsupportedOperator, {"QuantizeLinear 'bad'", "operator set 21", "'block_size'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only load is called. Each of these forms must be caught from the node's declaration, before
    // any data arrives.
    const auto error = thrownError<MLModelError>([&] { ml::Graph::load(c.network.serialize(), {}); });
    ASSERT_TRUE(error.has_value()) << "loaded";
    // The description is printed when the code differs, so a wrong code shows which check fired.
    EXPECT_EQ(error->errorCode(), c.code) << error->description();
    for (const auto& text : c.mentions) EXPECT_THAT(error->description(), HasSubstr(text));
  }
}

TEST(ModelHardeningTest, ElementTypesOfAFormTheKernelsLackAreRefusedAtLoadOrWhenTheyArrive) {
  ModelBuilder boolMax("BoolMax");
  // ReduceMax on a declared BOOL input in operator set 20. The input type is known at load, so the
  // unsupported type must be refused there with unsupportedElementType.
  boolMax.opset(20).input("b", ElementType::bool_, {2}).outputWithoutShape("y", ElementType::bool_).node("ReduceMax", {"b"}, {"y"}).named("bad");
  const auto atLoad = thrownError<MLModelError>([&] { ml::Graph::load(boolMax.serialize(), {}); });
  ASSERT_TRUE(atLoad.has_value());
  EXPECT_EQ(atLoad->errorCode(), Code::unsupportedElementType);
  EXPECT_THAT(atLoad->description(), HasSubstr("ReduceMax 'bad': operator ReduceMax on BOOL tensors (operator set 20)"));

  // The strings reach Equal through Identity, whose output type the loader does not know.
  ModelBuilder stringEqual("StringEqual");
  stringEqual.opset(19)
      .input("s", ElementType::string, {1})
      .outputWithoutShape("y", ElementType::bool_)
      .node("Identity", {"s"}, {"t"})
      .node("Equal", {"t", "t"}, {"y"})
      .named("bad");
  // Load must succeed here, since the string type of "t" is not known yet.
  auto graph = ml::Graph::load(stringEqual.serialize(), {});
  // One string element "a". Equal then compares "t" with itself, and the run must fail with
  // unsupportedElementType instead of computing a result.
  ml::Tensor strings(ml::ElementType::string, {1});
  strings.data<std::string>()[0] = "a";
  const auto atRun = thrownError<MLModelError>([&] { graph->run({{"s", strings}}); });
  ASSERT_TRUE(atRun.has_value());
  EXPECT_EQ(atRun->errorCode(), Code::unsupportedElementType);
  EXPECT_THAT(atRun->description(), HasSubstr("Equal 'bad': operator Equal on STRING tensors (operator set 19)"));
}

TEST(ModelHardeningTest, OperatorsComputeWhatTheirSchemaDefines) {
  // QLinearMatMul with a scale per row of A ([M, 1]) and per column of B ([N]).
  ModelBuilder perRow("PerRow");
  // Per-row dequantisation of A: row 0 is (1 − 0)·1, (2 − 0)·1 = [1, 2], and row 1 is (3 − 1)·2,
  // (4 − 1)·2 = [4, 6]. B = [[1, 0], [0, 1]] with column scales [1, 3] gives diag(1, 3). With
  // output scale 1 and zero point 0, the product [[1, 6], [4, 18]] is stored as uint8 unchanged.
  perRow.opset(13)
      .initializer("a", {ElementType::uint8, {2, 2}, {1, 2, 3, 4}})
      .initializer("as", floats({2, 1}, {1, 2}))
      .initializer("az", {ElementType::uint8, {2, 1}, {0, 1}})
      .initializer("b", {ElementType::uint8, {2, 2}, {1, 0, 0, 1}})
      .initializer("bs", floats({2}, {1, 3}))
      .initializer("bz", {ElementType::uint8, {2}, {0, 0}})
      .initializer("ys", floatScalar(1))
      .initializer("yz", {ElementType::uint8, {}, {0}})
      .outputWithoutShape("y0", ElementType::uint8)
      .node("QLinearMatMul", {"a", "as", "az", "b", "bs", "bz", "ys", "yz"}, {"y0"});

  // An odd total padding of ConvTranspose with output_shape: the larger half goes to the start.
  const ModelBuilder convTranspose =
      singleNodeModel("ConvTranspose", 17, {{"x", floats({1, 1, 3}, {1, 2, 3})}, {"w", floats({1, 1, 3}, {1, 1, 1})}}, {"x", "w"},
             {{"output_shape", std::vector<int64_t>{4}}});

  // Resize-11 with tf_half_pixel_for_nn: x_original = (x + 0.5) / scale.
  const ModelBuilder halfPixelForNn =
      singleNodeModel("Resize", 11, {{"x", floats({1, 1, 1, 4}, {1, 2, 3, 4})}, {"r", {ElementType::float32, {0}, {}}}, {"s", floats({4}, {1, 1, 1, 0.5})}},
             {"x", "r", "s"}, {{"coordinate_transformation_mode", "tf_half_pixel_for_nn"}});

  // A float32 base to a float16 exponent gives float32.
  const ModelBuilder mixedPow = singleNodeModel("Pow", 17, {{"x", floats({2}, {2, 3})}, {"e", {ElementType::float16, {1}, {3}}}}, {"x", "e"});

  // ScatterND with reduction max keeps the larger value at each index: max(1, 5) = 5 and max(9, 5)
  // = 9.
  const ModelBuilder scatterMax =
      singleNodeModel("ScatterND", 18, {{"x", floats({2}, {1, 9})}, {"i", {ElementType::int64, {2, 1}, {0, 1}}}, {"u", floats({2}, {5, 5})}}, {"x", "i", "u"},
             {{"reduction", "max"}});

  struct Case {
    const char* name;
    // A reference, not a copy. The builders above live until the end of the test, so each
    // reference stays valid for the whole loop.
    const ModelBuilder& network;
    ml::ElementType type;
    std::vector<double> values;
  };
  const Case cases[] = {
      // A = [[1, 2], [4, 6]] (rows scaled 1 and 2, second zero point 1), B = diag(1, 3).
      {"QLinearMatMul per row and column", perRow, ml::ElementType::uint8, {1, 6, 4, 18}},
      {"ConvTranspose output_shape", convTranspose, ml::ElementType::float32, {3, 6, 5, 3}},
      {"Resize-11 tf_half_pixel_for_nn", halfPixelForNn, ml::ElementType::float32, {2, 4}},
      {"Pow float32 by float16", mixedPow, ml::ElementType::float32, {8, 27}},
      {"ScatterND-18 by max", scatterMax, ml::ElementType::float32, {5, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto y = runOnce(c.network).at("y0");
    // The element type is checked before the values. Without this, a Pow result widened or
    // narrowed to another type, or a uint8 QLinearMatMul returned as float, would still pass on
    // its values alone.
    EXPECT_EQ(y.type(), c.type);
    EXPECT_EQ(valuesOf(y), c.values);
  }
}

}  // namespace
}  // namespace platform
