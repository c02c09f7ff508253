// Loading a network file: its time grows with the file, not with its square; a stop ends it; the
// weights are held to the memory budget before any is read; values the file hands the runtime that
// are not finite numbers are refused or computed as the operator defines; what a kernel does not do is
// refused at load; and a stateful prediction that fails leaves its states as they were.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/StandardPaths.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/MultiArrays.h"
#include "tests/support/ProcessorTimeStop.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace platform {
namespace {

using testsupport::arrayValues;
using testsupport::Attribute;
using testsupport::ElementType;
using testsupport::makeArray;
using testsupport::ModelBuilder;
using testsupport::sharedWeightNetwork;
using testsupport::singleNodeModel;
using testsupport::TemporaryFolder;
using testsupport::TensorValue;
using testsupport::thrownError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Code = MLModelError::Code;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TensorValue floats(std::vector<int64_t> dims, std::vector<double> values) { return {ElementType::float32, std::move(dims), std::move(values)}; }

// `layers` times MatMul by a constant, Mul by a constant scale and Add of a constant shift, every node
// named `name`: the loader folds each scale and shift into new constant weights named after the node.
ModelBuilder foldedLayers(int layers, const std::string& name) {
  ModelBuilder model("Layers");
  model.input("x0", ElementType::float32, {1, 1})
      .initializer("w", floats({1, 1}, {2}))
      .initializer("scale", floats({1}, {3}))
      .initializer("shift", floats({1}, {1}));
  for (int k = 0; k < layers; ++k) {
    const std::string x = fmt::format("x{}", k);
    model.node("MatMul", {x, "w"}, {x + "p"}).named(name);
    model.node("Mul", {x + "p", "scale"}, {x + "s"}).named(name);
    model.node("Add", {x + "s", "shift"}, {fmt::format("x{}", k + 1)}).named(name);
  }
  model.output(fmt::format("x{}", layers), ElementType::float32, {1, 1});
  return model;
}

// One Concat of `count` inputs of one element each.
ModelBuilder wideConcat(int count) {
  ModelBuilder model("Concat");
  std::vector<std::string> inputs;
  for (int k = 0; k < count; ++k) {
    inputs.push_back(fmt::format("i{}", k));
    model.input(inputs.back(), ElementType::float32, {1});
  }
  model.node("Concat", inputs, {"y"}, {Attribute("axis", 0)}).output("y", ElementType::float32, {count});
  return model;
}

// A Loop of one trip carrying `count` values, each the initializer v, through a body that hands them
// on as they are.
ModelBuilder wideLoop(int count) {
  ModelBuilder body("body");
  body.inputWithoutShape("iteration", ElementType::int64).inputWithoutShape("condition", ElementType::bool_);
  body.node("Identity", {"condition"}, {"going"}).outputWithoutShape("going", ElementType::bool_);
  std::vector<std::string> inputs = {"trips", ""}, outputs;
  for (int k = 0; k < count; ++k) {
    body.inputWithoutShape(fmt::format("c{}", k), ElementType::float32).outputWithoutShape(fmt::format("c{}", k), ElementType::float32);
    inputs.push_back("v");
    outputs.push_back(k == count - 1 ? "last" : "");
  }
  ModelBuilder model("Loop");
  model.initializer("trips", {ElementType::int64, {}, {1}})
      .initializer("v", floats({1}, {5}))
      .node("Loop", inputs, outputs, {Attribute("body", body)})
      .output("last", ElementType::float32, {1});
  return model;
}

TEST(ModelLoadTest, LoadingGrowsWithTheGraphNotItsSquare) {
  // Each of these took minutes when a pass compared every node, input or carried value with every
  // other; the test's time limit is the bound.
  TemporaryFolder folder;
  {
    SCOPED_TRACE("100,000 nodes of one name, their constants folded");
    const auto graph = ml::Graph::load(foldedLayers(33'334, "layer").serialize(), {});
    EXPECT_EQ(graph->nodeOperators().size(), 33'334u);
    ml::Tensor one(ml::ElementType::float32, {1, 1});
    one.data<float>()[0] = 1;
    EXPECT_EQ(graph->run({{"x0", one}}).at("x33334").doubleAt(0), kInfinity);
  }
  {
    SCOPED_TRACE("300,000 inputs into one Concat");
    const MLModel model(wideConcat(300'000).writeBundle(folder.path()));
    EXPECT_EQ(model.modelDescription().inputDescriptionsByName.size(), 300'000u);
  }
  {
    SCOPED_TRACE("a Loop carrying 120,000 values");
    const auto graph = ml::Graph::load(wideLoop(120'000).serialize(), {});
    EXPECT_EQ(graph->run({}).at("last").doubleAt(0), 5);
  }
}

// The folders compiling left in $TMPDIR.
size_t compiledFolders() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(StandardPaths::temporaryDirectory())) {
    count += entry.path().filename().string().starts_with("mlmodelc-") ? 1 : 0;
  }
  return count;
}

TEST(ModelLoadTest, AStoppedLoadEndsWithTheStopsError) {
  TemporaryFolder folder;
  const auto layers = foldedLayers(33'334, "layer");
  const auto bundle = layers.writeBundle(folder.path());
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(MLModel(bundle, {}, stopped.get_token()), CancellationError);
  const size_t compiled = compiledFolders();
  EXPECT_THROW(MLModel::compileAndLoad(layers.writePackage(folder.path()), {}, stopped.get_token()), CancellationError);
  EXPECT_EQ(compiledFolders(), compiled);
  // Asked for once the load is under way.
  const testsupport::ProcessorTimeStop stop(std::chrono::milliseconds(20));
  EXPECT_THROW(MLModel(bundle, {}, stop.token()), CancellationError);
  EXPECT_NO_THROW(MLModel(bundle, {}, std::stop_source().get_token()));
}

// y = Sum(w0, ..., w<n-1>), each w a float initializer of `elements` elements whose data lies in
// weights.bin, one after the other.
std::string summedExternalWeights(int count, int64_t elements, const std::string& location = "weights.bin") {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(17);
  auto* graph = model.mutable_graph();
  graph->set_name("g");
  auto* sum = graph->add_node();
  sum->set_op_type("Sum");
  sum->add_output("y");
  for (int k = 0; k < count; ++k) {
    auto* w = graph->add_initializer();
    w->set_name(fmt::format("w{}", k));
    w->set_data_type(onnx::TensorProto::FLOAT);
    w->add_dims(elements);
    w->set_data_location(onnx::TensorProto::EXTERNAL);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"location", location}, {"offset", std::to_string(k * elements * 4)}, {"length", std::to_string(elements * 4)}}) {
      auto* entry = w->add_external_data();
      entry->set_key(key);
      entry->set_value(value);
    }
    sum->add_input(w->name());
  }
  auto* y = graph->add_output();
  y->set_name("y");
  y->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  return model.SerializeAsString();
}

TEST(ModelLoadTest, TheWeightsTogetherAreHeldToTheBudgetBeforeAnyIsRead) {
  TemporaryFolder folder;
  // 4 KiB of weights on file, and a budget of as much.
  std::filesystem::resize_file((std::ofstream(folder / "weights.bin"), folder / "weights.bin"), 4096);
  ml::GraphLoadOptions options;
  options.predictionMemoryBudgetBytes = 4096;
  struct Case {
    const char* name;
    int count;
    int64_t elements;
    bool refused;
  };
  const Case cases[] = {
      {"as much as the budget", 4, 256, false},
      {"one element more", 1, 1025, true},
      // Loaded one by one, the first would be read before the file's end refused the last.
      {"eight of 256 MiB, the file far shorter", 8, int64_t{64} << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = thrownError<MLModelError>([&] { ml::Graph::load(summedExternalWeights(c.count, c.elements), folder.path(), options); });
    if (!c.refused) {
      EXPECT_FALSE(error.has_value()) << error->description();
      continue;
    }
    if (!error) {
      ADD_FAILURE() << "loaded";
      continue;
    }
    EXPECT_EQ(error->errorCode(), Code::invalidModel);
    EXPECT_THAT(error->description(), HasSubstr(fmt::format("weights declare {} bytes, more than its memory budget of 4096 bytes",
                                                            c.count * c.elements * 4)));
  }
}

// A position of a sequence must be an int32 or int64 scalar, Resize's rounding of nearest one it has
// (checked at load), and a weight file's name may start with two dots.
TEST(ModelLoadTest, PositionsRoundingsAndWeightFileNamesKeepTheirRules) {
  const auto sequenceAt = [](const char* op, TensorValue position) {
    return singleNodeModel(op, 17, {{"x", floats({2}, {1, 2})}, {"p", std::move(position)}}, {"s", "p"}, {}, 1,
                           [](ModelBuilder& b) { b.node("SequenceConstruct", {"x", "x"}, {"s"}).named("make"); });
  };
  struct Case {
    const char* name;
    ModelBuilder model;
    const char* refusedAtLoad = nullptr;  // what the refusal says, else null
    const char* refusedAtRun = nullptr;
  };
  const char* position = "takes its position as an int32 or int64 scalar";
  const Case cases[] = {
      {"SequenceAt at a bool", sequenceAt("SequenceAt", {ElementType::bool_, {}, {1}}), nullptr, position},
      {"SequenceAt at a float16", sequenceAt("SequenceAt", {ElementType::float16, {}, {1}}), nullptr, position},
      {"SequenceAt at [1]", sequenceAt("SequenceAt", TensorValue::int64s({1})), nullptr, position},
      {"SequenceAt at an int32 scalar", sequenceAt("SequenceAt", {ElementType::int32, {}, {1}})},
      {"SequenceErase at a bool", sequenceAt("SequenceErase", {ElementType::bool_, {}, {0}}), nullptr, position},
      {"SequenceErase at a float16", sequenceAt("SequenceErase", {ElementType::float16, {}, {0}}), nullptr, position},
      {"SequenceErase at [1]", sequenceAt("SequenceErase", TensorValue::int64s({0})), nullptr, position},
      {"SequenceErase at an int64 scalar", sequenceAt("SequenceErase", {ElementType::int64, {}, {-1}})},
      {"Resize rounding sideways",
       singleNodeModel("Resize", 13, {{"x", floats({1, 1, 2, 2}, {1, 2, 3, 4})}, {"s", floats({4}, {1, 1, 2, 2})}}, {"x", "", "s"},
                       {Attribute("nearest_mode", "sideways")}),
       "has no nearest mode 'sideways'"},
      {"Resize rounding down",
       singleNodeModel("Resize", 13, {{"x", floats({1, 1, 2, 2}, {1, 2, 3, 4})}, {"s", floats({4}, {1, 1, 2, 2})}}, {"x", "", "s"},
                       {Attribute("nearest_mode", "floor")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const ml::Graph> graph;
    const auto atLoad = thrownError<MLModelError>([&] { graph = ml::Graph::load(c.model.serialize(), {}); });
    if (c.refusedAtLoad != nullptr) {
      ASSERT_TRUE(atLoad.has_value());
      EXPECT_EQ(atLoad->errorCode(), Code::invalidModel);
      EXPECT_THAT(atLoad->description(), HasSubstr("'bad'"));
      EXPECT_THAT(atLoad->description(), HasSubstr(c.refusedAtLoad));
      continue;
    }
    ASSERT_FALSE(atLoad.has_value()) << atLoad->description();
    const auto atRun = thrownError<MLModelError>([&] { graph->runValues({}); });
    if (c.refusedAtRun == nullptr) {
      EXPECT_FALSE(atRun.has_value()) << atRun->description();
      continue;
    }
    ASSERT_TRUE(atRun.has_value());
    EXPECT_THAT(atRun->description(), HasSubstr("'bad'"));
    EXPECT_THAT(atRun->description(), HasSubstr(c.refusedAtRun));
  }
  // "..w.bin" is a file in the model's folder, not a way out of it.
  TemporaryFolder folder;
  std::filesystem::resize_file((std::ofstream(folder / "..w.bin"), folder / "..w.bin"), 16);
  const auto graph = ml::Graph::load(summedExternalWeights(1, 4, "..w.bin"), folder.path());
  EXPECT_EQ(graph->run({}).at("y").count(), 4);
  const auto outside = thrownError<MLModelError>([&] { ml::Graph::load(summedExternalWeights(1, 4, "../w.bin"), folder.path()); });
  ASSERT_TRUE(outside.has_value());
  EXPECT_THAT(outside->description(), HasSubstr("outside the model folder"));
}

// What /proc/self/status gives for `field` (VmRSS, VmHWM), in bytes.
int64_t statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size())) * 1024;
  }
  return -1;
}

// How far the process's memory rose above what it held before `work`: its peak is reset first.
template <class Work>
int64_t peakGrowth(Work&& work) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = statusBytes("VmRSS");
  work();
  return statusBytes("VmHWM") - before;
}

TEST(ModelLoadTest, TheCopiesOfAWeightThatLoadingMakesAreHeldToTheBudget) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  // 32 MiB of weights read by 12 nodes, under a budget that holds them and one copy, not twelve.
  constexpr int64_t kBudget = 80 * kMiB;
  [[maybe_unused]] constexpr int64_t kMargin = 64 * kMiB;
  TemporaryFolder folder;
  std::filesystem::resize_file((std::ofstream(folder / "weights.bin"), folder / "weights.bin"), 32 * kMiB);
  ml::GraphLoadOptions options;
  options.predictionMemoryBudgetBytes = kBudget;
  struct Case {
    const char* form;
    std::vector<int64_t> dims;
    bool loads;  // else refused, naming a node and the budget
  };
  const Case cases[] = {
      // Per-tap packing: one packed copy serves the twelve.
      {"conv", {256, 256, 128}, true},
      // The same scale and shift after each product: one folded copy.
      {"shared chains", {2048, 4096}, true},
      // Each product's own scale and shift: a copy each, refused when the second would pass the budget.
      {"chains", {2048, 4096}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string bytes = sharedWeightNetwork(c.form, 12, c.dims);
    std::optional<MLModelError> error;
    const int64_t peak = peakGrowth([&] { error = thrownError<MLModelError>([&] { ml::Graph::load(bytes, folder.path(), options); }); });
    if (c.loads) {
      EXPECT_FALSE(error.has_value()) << error->description();
    } else if (!error) {
      ADD_FAILURE() << "loaded";
    } else {
      EXPECT_EQ(error->errorCode(), Code::invalidModel);
      EXPECT_THAT(error->description(), HasSubstr("MatMul 'product"));
      EXPECT_THAT(error->description(), HasSubstr(fmt::format("above the model's memory budget of {} bytes", kBudget)));
    }
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(peak, kBudget + kMargin);
#endif
    std::fprintf(stderr, "%s: peak +%lld MiB\n", c.form, static_cast<long long>(peak / kMiB));
  }
}

// Then and else branches of one output, `then` and `otherwise`.
Attribute branch(const char* key, double value) {
  ModelBuilder graph(key);
  graph.initializer("value", floats({1}, {value})).node("Identity", {"value"}, {"out"}).outputWithoutShape("out", ElementType::float32);
  return Attribute(key, graph);
}

TEST(ModelLoadTest, ValuesThatAreNoFiniteNumbersAreRefusedOrComputedAsDefined) {
  const TensorValue image = floats({1, 1, 2, 2}, {1, 2, 3, 4});
  const TensorValue sizes = TensorValue::int64s({1, 1, 3, 3});
  auto crop = [&](std::vector<double> region, const char* mode) {
    return singleNodeModel("Resize", 13, {{"x", image}, {"roi", floats({8}, std::move(region))}, {"sizes", sizes}}, {"x", "roi", "", "sizes"},
                           {Attribute("coordinate_transformation_mode", "tf_crop_and_resize"), Attribute("mode", mode),
                            Attribute("extrapolation_value", 7.0f)});
  };
  // An int64 sum through Sigmoid and Mul, which the loader folds into Swish after the Add.
  ModelBuilder integerSwish("Swish");
  integerSwish.initializer("a", TensorValue::int64s({1, -2}))
      .node("Add", {"a", "a"}, {"s"})
      .node("Sigmoid", {"s"}, {"g"}).named("gate")
      .node("Mul", {"s", "g"}, {"y"})
      .outputWithoutShape("y", ElementType::int64);
  ModelBuilder wideOpset = singleNodeModel("Identity", 13, {{"x", floats({1}, {1})}}, {"x"});
  wideOpset.opset((int64_t{1} << 32) + 13);
  const TensorValue word{ElementType::string, {1}, {}, {"1"}};
  ModelBuilder stringCondition("If");
  stringCondition.initializer("condition", {ElementType::string, {}, {}, {"yes"}})
      .node("If", {"condition"}, {"y0"}, {branch("then_branch", 1), branch("else_branch", 2)}).named("bad")
      .outputWithoutShape("y0", ElementType::float32);

  struct Case {
    const char* name;
    ModelBuilder model;
    std::vector<std::string> refusal;  // what the error names; empty: it runs
    std::vector<double> result = {};
  };
  const std::vector<double> outside(9, 7.0);
  const Case cases[] = {
      {"crop region of NaN, cubic", crop({0, 0, kNaN, kNaN, 1, 1, kNaN, kNaN}, "cubic"), {}, outside},
      {"crop region of NaN, linear", crop({0, 0, kNaN, 0, 1, 1, 1, kNaN}, "linear"), {}, outside},
      {"crop region of infinities, cubic", crop({0, 0, -kInfinity, -kInfinity, 1, 1, kInfinity, kInfinity}, "cubic"), {}, outside},
      {"crop region ending at infinity, nearest", crop({0, 0, 0, 0, 1, 1, kInfinity, kInfinity}, "nearest"), {}, outside},
      {"int64 through a folded Sigmoid", integerSwish, {"Sigmoid", "INT64"}},
      {"operator set 2^32 + 13", wideOpset, {"operator set 4294967309"}},
      {"STRING Gather indices", singleNodeModel("Gather", 13, {{"data", floats({3}, {1, 2, 3})}, {"i", word}}, {"data", "i"}),
       {"Gather 'bad'", "STRING"}},
      {"STRING If condition", stringCondition, {"If 'bad'", "STRING"}},
  };
  for (const Case& c : cases) {
    for (const bool fused : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, fused ? "folded" : "as written"));
      ml::GraphLoadOptions options;
      options.fuseNodes = fused;
      std::optional<ml::Tensor> y;
      const auto error = thrownError<MLModelError>([&] {
        const auto outputs = ml::Graph::load(c.model.serialize(), {}, options)->run({});
        y = outputs.begin()->second;
      });
      if (!c.refusal.empty()) {
        if (!error) {
          ADD_FAILURE() << "ran";
          continue;
        }
        for (const auto& mention : c.refusal) EXPECT_THAT(error->description(), HasSubstr(mention));
        continue;
      }
      if (error) {
        ADD_FAILURE() << error->description();
        continue;
      }
      std::vector<double> values;
      for (int64_t i = 0; i < y->count(); ++i) values.push_back(y->doubleAt(i));
      EXPECT_EQ(values, c.result);
    }
  }
}

TEST(ModelLoadTest, AttributeValuesAKernelLacksAreRefusedAtLoadNamingTheAttribute) {
  auto recurrent = [](const char* op, int gates, const char* direction, std::vector<Attribute> attributes) {
    const int64_t directions = std::string(direction) == "bidirectional" ? 2 : 1;
    const auto weights = [&](int64_t width) {
      return floats({directions, gates, width}, std::vector<double>(static_cast<size_t>(directions * gates * width), 0.5));
    };
    attributes.emplace_back("hidden_size", 1);
    attributes.emplace_back("direction", direction);
    return singleNodeModel(op, 14, {{"x", floats({1, 1, 1}, {1})}, {"w", weights(1)}, {"r", weights(1)}}, {"x", "w", "r"},
                           std::move(attributes));
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    ModelBuilder model;
    const char* refused;  // the attribute named, or null when it loads and runs
  };
  const Case cases[] = {
      {"LSTM input_forget 1", recurrent("LSTM", 4, "forward", {Attribute("input_forget", 1)}), "input_forget"},
      {"LSTM input_forget 0", recurrent("LSTM", 4, "forward", {Attribute("input_forget", 0)}), nullptr},
      {"LSTM Relu", recurrent("LSTM", 4, "forward", {Attribute("activations", Names{"Relu", "Tanh", "Tanh"})}), "activations"},
      {"LSTM defaults given", recurrent("LSTM", 4, "forward", {Attribute("activations", Names{"Sigmoid", "Tanh", "Tanh"})}), nullptr},
      {"LSTM defaults of both directions", recurrent("LSTM", 4, "bidirectional",
                                                     {Attribute("activations", Names{"Sigmoid", "Tanh", "Tanh", "Sigmoid", "Tanh", "Tanh"})}),
       nullptr},
      {"LSTM second direction's own", recurrent("LSTM", 4, "bidirectional",
                                                {Attribute("activations", Names{"Sigmoid", "Tanh", "Tanh", "Sigmoid", "Tanh", "HardSigmoid"})}),
       "activations"},
      {"LSTM too few", recurrent("LSTM", 4, "forward", {Attribute("activations", Names{"Sigmoid", "Tanh"})}), "activations"},
      {"GRU Sigmoid only", recurrent("GRU", 3, "forward", {Attribute("activations", Names{"Sigmoid", "Sigmoid"})}), "activations"},
      {"RNN Relu", recurrent("RNN", 1, "forward", {Attribute("activations", Names{"Relu"})}), "activations"},
      {"RNN Tanh", recurrent("RNN", 1, "forward", {Attribute("activations", Names{"Tanh"})}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const ml::Graph> graph;
    const auto error = thrownError<MLModelError>([&] { graph = ml::Graph::load(c.model.serialize(), {}); });
    if (c.refused == nullptr) {
      if (error) ADD_FAILURE() << error->description();
      else EXPECT_NO_THROW(graph->run({}));
      continue;
    }
    if (!error) {
      ADD_FAILURE() << "loaded";
      continue;
    }
    EXPECT_EQ(error->errorCode(), Code::unsupportedOperator);
    EXPECT_THAT(error->description(), HasSubstr("'bad'"));
    EXPECT_THAT(error->description(), HasSubstr(fmt::format("attribute '{}'", c.refused)));
  }
}

TEST(ModelLoadTest, AFailedStatefulPredictionLeavesEveryStateAsItWas) {
  // a_out = a + sum(x) keeps its shape; b_out = b + x takes x's when x has more axes.
  ModelBuilder builder("Stateful");
  builder.inputWithoutShape("x", ElementType::float32)
      .input("a", ElementType::float32, {2})
      .input("b", ElementType::float32, {2})
      .node("ReduceSum", {"x"}, {"total"}, {Attribute("keepdims", 0)})
      .node("Add", {"a", "total"}, {"a_out"})
      .node("Add", {"b", "x"}, {"b_out"})
      .output("a_out", ElementType::float32, {2})
      .outputWithoutShape("b_out", ElementType::float32)
      .state("a")
      .state("b");
  TemporaryFolder folder;
  const MLModel model(builder.writeBundle(folder.path()));
  const auto state = model.makeState();
  auto predict = [&](std::vector<int64_t> shape) {
    return MLDictionaryFeatureProvider({{"x", makeArray(std::move(shape), {1, 2})}});
  };
  auto values = [&](const char* name) {
    std::vector<double> held;
    state->withMultiArray(name, [&](MLMultiArray& array) { held = arrayValues(array); });
    return held;
  };
  model.prediction(predict({2}), *state);
  ASSERT_THAT(values("a"), ElementsAre(3, 3));
  ASSERT_THAT(values("b"), ElementsAre(1, 2));

  const auto error = thrownError<MLModelError>([&] { model.prediction(predict({1, 2}), *state); });
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->description(), HasSubstr("State output 'b_out' has shape [1, 2]"));
  EXPECT_THAT(values("a"), ElementsAre(3, 3));
  EXPECT_THAT(values("b"), ElementsAre(1, 2));
  model.prediction(predict({2}), *state);
  EXPECT_THAT(values("a"), ElementsAre(6, 6));
  EXPECT_THAT(values("b"), ElementsAre(2, 4));
}

}  // namespace
}  // namespace platform
