// Bad indices and sizes of the operators that place or pick elements by index, Einsum equations
// that do not fit their inputs and Resize to nothing: a clear error naming the node, nothing read or written outside a
// tensor.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

using testsupport::Attribute;
using testsupport::ElementType;
using testsupport::ModelBuilder;
using testsupport::TensorValue;
using ::testing::HasSubstr;

TEST(IndexingOperatorsTest, BadIndicesAndSizesFailNamingTheNode) {
  struct Case {
    const char* name;
    const char* op;
    std::vector<std::pair<std::string, TensorValue>> inputs;  // initializers, in the node's order
    std::vector<Attribute> attributes;
    const char* message;
  };
  // Dimensions 2 and 3 of this [2, 3] tensor are the sizes the messages quote.
  const TensorValue data{ElementType::float32, {2, 3}, {1, 2, 3, 4, 5, 6}};
  // GatherND index (1, 3) exceeds the second dimension of 3. Index -3 is checked against the first
  // dimension of 2. Three indices cannot address rank 2. A ScatterND row update must be [1, 3].
  // ReverseSequence with batch axis 1 has 3 sequences over 2 steps, and length 3 exceeds that.
  // Resize with scale 0.2 gives 3 × 0.2 = 0.6, so no element is left. Einsum "ii" binds i to both
  // 2 and 3.
  const Case cases[] = {
      {"one-hot depth 0", "OneHot", {{"i", TensorValue::int64s({0, 1})}, {"d", {ElementType::int64, {}, {0}}}, {"v", {ElementType::float32, {2}, {0, 1}}}},
       {}, "depth of 0"},
      {"one-hot negative depth", "OneHot", {{"i", TensorValue::int64s({0})}, {"d", {ElementType::float32, {}, {-3}}}, {"v", {ElementType::float32, {2}, {0, 1}}}},
       {}, "depth of -3"},
      {"gather past the end", "GatherND", {{"x", data}, {"i", {ElementType::int64, {1, 2}, {1, 3}}}}, {}, "index 3 outside a dimension of 3"},
      {"gather before the start", "GatherND", {{"x", data}, {"i", {ElementType::int64, {1, 1}, {-3}}}}, {}, "index -3 outside a dimension of 2"},
      {"gather deeper than the data", "GatherND", {{"x", data}, {"i", {ElementType::int64, {1, 3}, {0, 0, 0}}}}, {}, "cannot address"},
      {"scatter past the end", "ScatterND", {{"x", data}, {"i", {ElementType::int64, {1, 1}, {2}}}, {"u", {ElementType::float32, {1, 3}, {7, 8, 9}}}},
       {}, "index 2 outside a dimension of 2"},
      {"scatter updates of the wrong shape", "ScatterND",
       {{"x", data}, {"i", {ElementType::int64, {1, 1}, {1}}}, {"u", {ElementType::float32, {1, 2}, {7, 8}}}}, {}, "where [1, 3] fit"},
      {"scatter elements past the end", "ScatterElements",
       {{"x", data}, {"i", {ElementType::int64, {1, 2}, {0, 4}}}, {"u", {ElementType::float32, {1, 2}, {7, 8}}}}, {Attribute("axis", int64_t{1})},
       "index 4 outside a dimension of 3"},
      {"scatter elements with more indices than data", "ScatterElements",
       {{"x", data}, {"i", {ElementType::int64, {3, 1}, {0, 0, 0}}}, {"u", {ElementType::float32, {3, 1}, {7, 8, 9}}}}, {}, "larger than its data"},
      {"sequence longer than its steps", "ReverseSequence", {{"x", data}, {"l", TensorValue::int64s({1, 1, 3})}},
       {Attribute("batch_axis", int64_t{1}), Attribute("time_axis", int64_t{0})}, "sequence length of 3 for 2 steps"},
      {"compress past the end", "Compress", {{"x", data}, {"k", {ElementType::bool_, {3}, {0, 0, 1}}}}, {Attribute("axis", int64_t{0})},
       "selects element 2 of a dimension of 2"},
      {"depth not divisible into blocks", "DepthToSpace", {{"x", {ElementType::float32, {1, 3, 1, 1}, {1, 2, 3}}}}, {Attribute("blocksize", int64_t{2})},
       "blocks of 2 out of 3 channels"},
      {"resize to a size of 0", "Resize", {{"x", data}, {"", {}}, {"", {}}, {"n", TensorValue::int64s({2, 0})}}, {}, "to a size of 0"},
      {"resize by a scale that leaves nothing", "Resize", {{"x", data}, {"", {}}, {"s", {ElementType::float32, {2}, {1, 0.2}}}}, {},
       "to a size of 0"},
      {"resize by a zero scale", "Resize", {{"x", data}, {"", {}}, {"s", {ElementType::float32, {2}, {1, 0}}}}, {}, "scale of 0"},
      {"einsum with more terms than inputs", "Einsum", {{"x", data}}, {Attribute("equation", "ij,jk->ik")}, "2 terms for 1 inputs"},
      {"einsum term of another rank", "Einsum", {{"x", data}}, {Attribute("equation", "ijk->i")}, "term 'ijk' for an input of shape [2, 3]"},
      {"einsum label of two sizes", "Einsum", {{"x", data}, {"z", data}}, {Attribute("equation", "ij,jk->ik")}, "label 'j' of sizes 3 and 2"},
      {"einsum output label no input has", "Einsum", {{"x", data}}, {Attribute("equation", "ij->iz")}, "output label 'z'"},
      {"einsum diagonal of a non-square matrix", "Einsum", {{"x", data}}, {Attribute("equation", "ii->i")}, "label 'i' of sizes 2 and 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder net("Bad");
    std::vector<std::string> names;
    // Every name is appended, empty ones included, so each input keeps its position in the node's
    // list.
    for (const auto& [name, value] : c.inputs) {
      if (!name.empty()) net.initializer(name, value);  // an empty name leaves an optional input out
      names.push_back(name);
    }
    // Naming the node "bad" lets every case check that its message names the node.
    net.outputWithoutShape("y", ElementType::float32).node(c.op, names, {"y"}, c.attributes).named("bad");
    // Load takes a folder path, so each case gets a fresh, empty one.
    testsupport::TemporaryFolder folder;
    try {
      // Constant inputs may already fail while loading.
      ml::Graph::load(net.serialize(), folder.path())->run({});
      // This is reached only when neither load nor run throws.
      ADD_FAILURE() << "no error";
    } catch (const MLModelError& e) {
      EXPECT_THAT(e.description(), HasSubstr("'bad'"));
      EXPECT_THAT(e.description(), HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace platform
