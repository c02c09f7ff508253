// Each node is checked against its operator's signature at the set its network imports: the schema
// table for sets up to 17, the list of later changes for sets 18 to 21.

#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/OperatorSchema.h"
#include "platform/ml/Operators.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/ThrownDescription.h"

namespace platform {
namespace {

using testsupport::Attribute;
using testsupport::ElementType;
using testsupport::ModelBuilder;
using testsupport::thrownError;
using ::testing::HasSubstr;

using Code = MLModelError::Code;

// One node named 'bad' of `op` at `set` over graph inputs of the given names ("" leaves an input out)
// and with `outputs` outputs.
ModelBuilder node(const std::string& op, int set, const std::vector<std::string>& inputs, std::vector<Attribute> attributes = {},
                  size_t outputs = 1) {
  // Builds a one-node network at `set`; each non-empty name becomes an unshaped float32 graph
  // input, and outputs are named y0, y1 and so on.
  ModelBuilder builder(op);
  builder.opset(set);
  for (const auto& name : inputs) {
    // An empty name adds no graph input but is still passed to the node below, so later inputs
    // keep their positions: {"", "b"} gives input 1 "b" with input 0 left out.
    if (!name.empty()) builder.inputWithoutShape(name, ElementType::float32);
  }
  std::vector<std::string> names;
  for (size_t k = 0; k < outputs; ++k) {
    names.push_back(fmt::format("y{}", k));
    builder.outputWithoutShape(names.back(), ElementType::float32);
  }
  // Naming the node "bad" lets the tests look for "'bad'" in each error text.
  builder.node(op, inputs, names, std::move(attributes)).named("bad");
  return builder;
}

// Empty when the network loads, else the MLModelError that loading threw; it loads from the
// serialized bytes with an empty folder.
std::optional<MLModelError> loadError(const ModelBuilder& network) {
  return thrownError<MLModelError>([&] { ml::Graph::load(network.serialize(), {}); });
}

TEST(OperatorSchemaTest, EveryRegisteredOperatorHasItsVersionsInTheTable) {
  const auto rows = ml::operatorSchemas();
  // Rows must be in strictly ascending (opType, sinceVersion) order, so a duplicate row fails as
  // well as a row out of place.
  for (size_t k = 1; k < rows.size(); ++k) {
    EXPECT_LT(std::make_tuple(rows[k - 1].opType, rows[k - 1].sinceVersion), std::make_tuple(rows[k].opType, rows[k].sinceVersion))
        << "rows out of order at " << rows[k].opType << "-" << rows[k].sinceVersion;
  }
  // Each operator with a kernel needs a row in force at the newest set, and the loop after
  // requires the converse: each row's operator needs a kernel.
  for (const auto& op : ml::supportedOperators()) {
    EXPECT_NE(ml::findOperatorSchema(op, ml::kNewestOperatorSet), nullptr)
        << op << " has a kernel but no rows: scripts/write-operator-schemas platform/ml/OperatorSchemaTable.cpp " << op;
  }
  for (const auto& row : rows) EXPECT_NE(ml::findOperator(row.opType), nullptr) << row.opType << " has rows but no kernel";
}

TEST(OperatorSchemaTest, TheVersionInForceIsTheNewestNotAfterTheSet) {
  struct Case {
    const char* op;
    int set;
    int since;  // 0: none
  };
  // The row in force has the largest sinceVersion not above the set: MaxPool at 9 gives 8, at 21
  // gives 12 and at 7 gives 1; LayerNormalization at 16 has no row yet, and an unknown operator
  // has none at all.
  const Case cases[] = {
      {"MaxPool", 7, 1}, {"MaxPool", 8, 8}, {"MaxPool", 9, 8}, {"MaxPool", 12, 12}, {"MaxPool", 21, 12},
      {"LayerNormalization", 16, 0}, {"LayerNormalization", 17, 17}, {"Abs", 1, 1}, {"NoSuchOperator", 13, 0},
  };
  for (const auto& c : cases) {
    const auto* row = ml::findOperatorSchema(c.op, c.set);
    EXPECT_EQ(row == nullptr ? 0 : row->sinceVersion, c.since) << c.op << " at " << c.set;
  }
}

// The forms that ran with the meaning of another set before the table came from the schemas: each
// is refused at a set that lacks it and loads at one that has it.
struct FoundForm {
  // Names the test instance, through PrintTo and the name generator of the instantiation.
  std::string name;
  // The form built at a set that lacks it; loading it must fail as invalidModel.
  ModelBuilder refused;
  // Substrings the refusal must contain: the node, the set and the form, and where the form has a
  // first set, that set.
  std::vector<std::string> mentions;
  // The same form at a set that has it, which must load.
  ModelBuilder accepted;
};

// Test names carry the case's name, not its bytes.
void PrintTo(const FoundForm& form, std::ostream* out) { *out << form.name; }

// Holds no state of its own; each case comes in through GetParam.
class FoundFormTest : public ::testing::TestWithParam<FoundForm> {};

TEST_P(FoundFormTest, IsRefusedWhereTheSetLacksItAndLoadsWhereItHasIt) {
  const auto error = loadError(GetParam().refused);
  ASSERT_TRUE(error.has_value()) << "loaded";
  EXPECT_EQ(error->errorCode(), Code::invalidModel) << error->description();
  for (const auto& text : GetParam().mentions) EXPECT_THAT(error->description(), HasSubstr(text));
  // The accepted network is loaded separately and must throw nothing.
  const auto accepted = loadError(GetParam().accepted);
  EXPECT_FALSE(accepted.has_value()) << accepted->description();
}

// A 2 by 2 pooling window, and ones for dilations or axes, so that only the form under test
// differs.
const std::vector<int64_t> kWindow = {2, 2};
const std::vector<int64_t> kOnes = {1, 1};

// select_last_index on ArgMax or ArgMin is refused at set 11 and loads at 12.
FoundForm lastIndex(const char* op) {
  return {fmt::format("{}SelectLastIndexAt11", op), node(op, 11, {"x"}, {{"select_last_index", 1}}), {fmt::format("{} 'bad'", op), "operator set 11", "'select_last_index'", "from operator set 12 on"},
          node(op, 12, {"x"}, {{"select_last_index", 1}})};
}

// `outputs` matches what each operator is given: GRU and RNN 2, LSTM 3; hidden_size is set in both
// networks so that only layout decides.
FoundForm recurrentLayout(const char* op, size_t outputs) {
  return {fmt::format("{}LayoutAt7", op), node(op, 7, {"x", "w", "r"}, {{"layout", 1}, {"hidden_size", 1}}, outputs),
          {fmt::format("{} 'bad'", op), "operator set 7", "'layout'", "from operator set 14 on"},
          node(op, 14, {"x", "w", "r"}, {{"layout", 1}, {"hidden_size", 1}}, outputs)};
}

// The accepted BatchNormalization at 14 is built with 3 outputs, while the refused one at 9 has 1;
// the last Concat case refuses a missing axis at set 4 yet loads the same node at set 1.
INSTANTIATE_TEST_SUITE_P(
    Found, FoundFormTest,
    ::testing::Values(
        FoundForm{"MaxPoolCeilModeAt8", node("MaxPool", 8, {"x"}, {{"kernel_shape", kWindow}, {"ceil_mode", 1}}),
                  {"MaxPool 'bad'", "operator set 8", "'ceil_mode'", "from operator set 10 on"},
                  node("MaxPool", 10, {"x"}, {{"kernel_shape", kWindow}, {"ceil_mode", 1}})},
        FoundForm{"MaxPoolDilationsAt8", node("MaxPool", 8, {"x"}, {{"kernel_shape", kWindow}, {"dilations", kOnes}}),
                  {"MaxPool 'bad'", "operator set 8", "'dilations'", "from operator set 10 on"},
                  node("MaxPool", 10, {"x"}, {{"kernel_shape", kWindow}, {"dilations", kOnes}})},
        FoundForm{"BatchNormalizationTrainingModeAt9", node("BatchNormalization", 9, {"x", "s", "b", "m", "v"}, {{"training_mode", 1}}),
                  {"BatchNormalization 'bad'", "operator set 9", "'training_mode'", "from operator set 14 on"},
                  node("BatchNormalization", 14, {"x", "s", "b", "m", "v"}, {{"training_mode", 1}}, 3)},
        recurrentLayout("GRU", 2), recurrentLayout("LSTM", 3), recurrentLayout("RNN", 2), lastIndex("ArgMax"), lastIndex("ArgMin"),
        FoundForm{"QuantizeLinearOutputDtypeAt19", node("QuantizeLinear", 19, {"x", "s"}, {{"output_dtype", 0}}),
                  {"QuantizeLinear 'bad'", "operator set 19", "'output_dtype'", "from operator set 21 on"},
                  node("QuantizeLinear", 21, {"x", "s"}, {{"output_dtype", 0}})},
        FoundForm{"ConcatWithoutAxisAt13", node("Concat", 13, {"a", "b"}), {"Concat 'bad'", "operator set 13", "needs attribute 'axis'"},
                  node("Concat", 13, {"a", "b"}, {{"axis", 1}})},
        FoundForm{"ConcatWithoutAxisAt4", node("Concat", 4, {"a", "b"}), {"Concat 'bad'", "operator set 4", "needs attribute 'axis'"},
                  node("Concat", 1, {"a", "b"})}),
    [](const auto& info) { return info.param.name; });

// invalidModel marks a node that breaks the signature of its set; unsupportedOperator marks one
// that fits its set but uses a form the kernels lack, such as broadcasting from an axis at set 6.
TEST(OperatorSchemaTest, NodesThatDoNotFitTheSignatureOfTheirSetAreRefused) {
  struct Case {
    const char* name;
    ModelBuilder network;
    Code code;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"a required attribute missing", node("Cast", 13, {"x"}), Code::invalidModel, {"Cast 'bad'", "needs attribute 'to'"}},
      {"an attribute of another kind", node("Transpose", 13, {"x"}, {{"perm", 1}}), Code::invalidModel,
       {"Transpose 'bad'", "attribute 'perm'", "is int, not ints"}},
      {"a float where an int belongs", node("Softmax", 13, {"x"}, {{"axis", 1.0f}}), Code::invalidModel, {"is float, not int"}},
      {"an attribute of no set", node("Relu", 14, {"x"}, {{"alpha", 1.0f}}), Code::invalidModel, {"Relu 'bad'", "has no attribute 'alpha'."}},
      {"a surplus input", node("Relu", 14, {"x", "z"}), Code::invalidModel, {"Relu 'bad'", "has no input 1."}},
      {"a required input left out", node("Add", 14, {"", "b"}), Code::invalidModel, {"Add 'bad'", "needs input 0 'A'"}},
      {"too few inputs", node("Add", 14, {"a"}), Code::invalidModel, {"Add 'bad'", "takes at least 2 inputs, not 1"}},
      {"too many outputs", node("Relu", 14, {"x"}, {}, 2), Code::invalidModel, {"Relu 'bad'", "gives 2 outputs, more than the 1 it has"}},
      {"an operator before its first set", node("LayerNormalization", 16, {"x", "s"}), Code::invalidModel,
       {"LayerNormalization 'bad'", "does not exist at operator set 16 (it exists from operator set 17 on)"}},
      {"an input of a later set and an earlier one", node("Clip", 6, {"x", "m"}), Code::invalidModel,
       {"Clip 'bad'", "has no input 1 'min' (it has one from operator set 11 on)"}},
      {"an attribute of earlier sets only", node("Squeeze", 13, {"x"}, {{"axes", kOnes}}), Code::invalidModel,
       {"Squeeze 'bad'", "(it has one before operator set 13)"}},
      {"broadcasting from an axis before set 7", node("Add", 6, {"a", "b"}, {{"broadcast", 1}, {"axis", 1}}), Code::unsupportedOperator,
       {"Add 'bad'", "operator set 6", "'axis'"}},
      {"statistics per element", node("BatchNormalization", 7, {"x", "s", "b", "m", "v"}, {{"spatial", 0}}), Code::unsupportedOperator,
       {"BatchNormalization 'bad'", "'spatial'"}},
      {"dropout while training at set 6", node("Dropout", 6, {"x"}, {{"is_test", 0}}), Code::unsupportedOperator,
       {"Dropout 'bad'", "'is_test'"}},
      {"pads under their first name", node("Pad", 1, {"x"}, {{"paddings", std::vector<int64_t>{0, 0}}}), Code::unsupportedOperator,
       {"Pad 'bad'", "'paddings'"}},
      {"upsampling by attributes of set 1", node("Upsample", 1, {"x"}, {{"height_scale", 2.0f}, {"width_scale", 2.0f}}),
       Code::unsupportedOperator, {"Upsample 'bad'", "'height_scale'"}},
  };
  // The ASSERT ends the whole test at the first case that loads; SCOPED_TRACE names which one it
  // was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = loadError(c.network);
    ASSERT_TRUE(error.has_value()) << "loaded";
    EXPECT_EQ(error->errorCode(), c.code) << error->description();
    for (const auto& text : c.mentions) EXPECT_THAT(error->description(), HasSubstr(text));
  }
}

// Each attribute here is in its set's signature but not used by the kernels, and loads with the
// value shown; with another value some are refused, such as spatial 0 and is_test 0 in the test
// above.
TEST(OperatorSchemaTest, AttributesTheKernelsIgnoreLoadWhenTheyKeepTheirMeaning) {
  const ModelBuilder cases[] = {
      node("BatchNormalization", 7, {"x", "s", "b", "m", "v"}, {{"spatial", 1}}),
      node("BatchNormalization", 6, {"x", "s", "b", "m", "v"}, {{"is_test", 1}}),
      node("Dropout", 6, {"x"}, {{"is_test", 1}}),
      node("Add", 6, {"a", "b"}, {{"broadcast", 1}}),
      node("Abs", 1, {"x"}, {{"consumed_inputs", kOnes}}),
      node("TopK", 11, {"x", "k"}, {{"sorted", 0}}, 2),
      node("LayerNormalization", 17, {"x", "s"}, {{"stash_type", 1}}),
  };
  for (const auto& network : cases) {
    const auto error = loadError(network);
    EXPECT_FALSE(error.has_value()) << network.name() << ": " << error->description();
  }
}

// The changes of sets 18 to 21, one row each: an attribute or input that the operator has from
// `from` on and before `until` (0: still there). At `from` it loads (or, for a form the kernels lack,
// is refused as unsupported); a set earlier, and at `until`, it is refused as invalid.
TEST(OperatorSchemaTest, EveryChangeOfSets18To21IsFollowed) {
  // Each row is tried for every operator listed in `operators`.
  struct Change {
    std::vector<std::string> operators;
    // `from` is the first set with the form and `until` the first set without it.
    int from, until;
    std::vector<std::string> inputs;  // the node's inputs; for an input form, the last is the one that comes or goes
    std::vector<Attribute> attributes;  // for an attribute form, the last is the one that comes or goes
    std::string form;                   // the attribute's or input's name in the error
    // The node's output count; Split with num_outputs 2 needs 2.
    size_t outputs = 1;
    // unsupportedOperator here means the form exists from `from` on, but the value given is one
    // the kernels lack, as with Resize and antialias 1, while antialias 0 loads.
    Code atFrom = Code::invalidModel;  // invalidModel: loads
  };
  // The nine reduce operators share the same changes: axes goes from an attribute to an input at
  // set 18, and noop_with_empty_axes comes in.
  const std::vector<std::string> reduced = {"ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2", "ReduceLogSum",
                                            "ReduceLogSumExp", "ReduceSumSquare"};
  const std::vector<int64_t> axes = {1};
  const Change changes[] = {
      {reduced, 1, 18, {"x"}, {{"axes", axes}}, "'axes'"},
      {reduced, 18, 0, {"x", "axes"}, {}, "input 1 'axes'"},
      {reduced, 18, 0, {"x"}, {{"noop_with_empty_axes", 1}}, "'noop_with_empty_axes'"},
      {{"Split"}, 18, 0, {"x"}, {{"num_outputs", 2}}, "'num_outputs'", 2},
      {{"Pad"}, 18, 0, {"x", "pads", "", "axes"}, {}, "input 3 'axes'"},
      {{"Resize"}, 18, 0, {"x", "", "scales"}, {{"antialias", 0}}, "'antialias'"},
      {{"Resize"}, 18, 0, {"x", "", "scales"}, {{"antialias", 1}}, "'antialias'", 1, Code::unsupportedOperator},
      {{"Resize"}, 18, 0, {"x", "", "scales"}, {{"axes", axes}}, "'axes'", 1, Code::unsupportedOperator},
      {{"Resize"}, 18, 0, {"x", "", "scales"}, {{"keep_aspect_ratio_policy", "stretch"}}, "'keep_aspect_ratio_policy'"},
      {{"Resize"}, 18, 0, {"x", "", "scales"}, {{"keep_aspect_ratio_policy", "not_larger"}}, "'keep_aspect_ratio_policy'", 1,
       Code::unsupportedOperator},
      {{"AveragePool"}, 19, 0, {"x"}, {{"kernel_shape", kOnes}, {"dilations", kOnes}}, "'dilations'"},
      {{"Cast"}, 19, 0, {"x"}, {{"to", 1}, {"saturate", 1}}, "'saturate'"},
      {{"CastLike", "QuantizeLinear"}, 19, 0, {"x", "y"}, {{"saturate", 1}}, "'saturate'"},
      {{"DFT"}, 1, 20, {"x"}, {{"axis", 1}}, "'axis'"},
      {{"DFT"}, 20, 0, {"x", "", "axis"}, {}, "input 2 'axis'"},
      {{"QuantizeLinear", "DequantizeLinear"}, 21, 0, {"x", "s"}, {{"block_size", 0}}, "'block_size'"},
      {{"QuantizeLinear", "DequantizeLinear"}, 21, 0, {"x", "s"}, {{"block_size", 2}}, "'block_size'", 1, Code::unsupportedOperator},
      {{"QuantizeLinear"}, 21, 0, {"x", "s"}, {{"output_dtype", 0}}, "'output_dtype'"},
      {{"QuantizeLinear"}, 21, 0, {"x", "s"}, {{"output_dtype", 3}}, "'output_dtype'", 1, Code::unsupportedOperator},
  };
  for (const auto& change : changes) {
    for (const auto& op : change.operators) {
      std::vector<int> present, absent;
      // Without an earlier set, as when `from` is 1, the form is checked only where it ends.
      if (change.from > 1) absent.push_back(change.from - 1);
      // The axes attribute of the reduce rows, from 1 until 18, is tried present at 17 and absent
      // at 18; a form from 18 that is still there is tried present at 18 and at the newest set,
      // and absent at 17.
      if (change.until != 0) {
        absent.push_back(change.until);
        present.push_back(change.until - 1);
      } else {
        present.push_back(change.from);
        present.push_back(ml::kNewestOperatorSet);
      }
      for (int set : present) {
        SCOPED_TRACE(fmt::format("{} {} at {}", op, change.form, set));
        const auto error = loadError(node(op, set, change.inputs, change.attributes, change.outputs));
        // Where the form is present it must load, unless atFrom names the refusal expected; then
        // the error must have that code and name the form.
        if (change.atFrom == Code::invalidModel) {
          EXPECT_FALSE(error.has_value()) << error->description();
        } else {
          ASSERT_TRUE(error.has_value()) << "loaded";
          EXPECT_EQ(error->errorCode(), change.atFrom) << error->description();
          EXPECT_THAT(error->description(), HasSubstr(change.form));
        }
      }
      for (int set : absent) {
        // At a set where the operator itself does not exist yet, the node would be refused for
        // that instead of for the form, so the set is skipped.
        if (ml::findOperatorSchema(op, set) == nullptr) continue;
        SCOPED_TRACE(fmt::format("{} {} at {}", op, change.form, set));
        const auto error = loadError(node(op, set, change.inputs, change.attributes, change.outputs));
        ASSERT_TRUE(error.has_value()) << "loaded";
        EXPECT_EQ(error->errorCode(), Code::invalidModel) << error->description();
        // The refusal must name the node, the operator and the set, as in "Cast 'bad': operator
        // Cast at operator set 18".
        EXPECT_THAT(error->description(), HasSubstr(fmt::format("{} 'bad': operator {} at operator set {}", op, op, set)));
        EXPECT_THAT(error->description(), HasSubstr(change.form));
      }
    }
  }
}

}  // namespace
}  // namespace platform
