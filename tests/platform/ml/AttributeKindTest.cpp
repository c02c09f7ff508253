// Attributes are typed: one of another kind than the operator's schema gives it is refused at load,
// naming the node, the attribute and both kinds, instead of being read as 0 or empty.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/Operators.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/ThrownDescription.h"

namespace platform {
namespace {

using testsupport::Attribute;
using testsupport::ElementType;
using testsupport::ModelBuilder;
using testsupport::singleNodeModel;
using testsupport::TensorValue;
using testsupport::thrownError;
using ::testing::AllOf;
using ::testing::HasSubstr;
using Kind = ml::Attribute::Kind;


// Runs Graph::load on the serialized model with an empty second argument and yields the
// MLModelError it throws. The tests treat an empty result as a load that did not fail.
std::optional<MLModelError> loadFailure(const ModelBuilder& builder) {
  return thrownError<MLModelError>([&] { ml::Graph::load(builder.serialize(), {}); });
}

// Copies the text and lowercases it one character at a time. The cast to unsigned char keeps
// std::tolower defined for characters with the high bit set. Used so kind names are matched in
// lower case inside the description.
std::string lower(std::string_view text) {
  std::string s(text);
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// One attribute under `name` of every kind a file can give, with the kind the runtime reads it as.
std::vector<std::pair<Kind, Attribute>> everyKind(const std::string& name) {
  // A minimal subgraph for the graph kind: one float32 output "o" given by a scalar initializer
  // holding 1, so only its kind is under test.
  ModelBuilder body("body");
  body.outputWithoutShape("o", ElementType::float32).initializer("o", {ElementType::float32, {}, {1}});
  return {
      {Kind::intValue, Attribute(name, int64_t{1})},
      {Kind::floatValue, Attribute(name, 1.0f)},
      {Kind::stringValue, Attribute(name, "NOTSET")},
      {Kind::ints, Attribute(name, std::vector<int64_t>{1})},
      {Kind::floats, Attribute(name, std::vector<float>{1.0f})},
      {Kind::strings, Attribute(name, std::vector<std::string>{"a"})},
      {Kind::tensor, Attribute(name, TensorValue{ElementType::float32, {}, {1}})},
      {Kind::graph, Attribute(name, body)},
  };
}

// Loops over every operator the runtime supports, each attribute its newest operator set's schema
// declares, and each of the eight kinds everyKind builds, so each declared attribute is tried in
// every kind except its own.
TEST(AttributeKindTest, EveryAttributeOfEveryOperatorIsRefusedInAnyOtherKind) {
  int refused = 0;
  for (const std::string& op : ml::supportedOperators()) {
    for (const auto& [name, expected] : ml::schemaAttributes(op, ml::kNewestOperatorSet)) {
      // everyKind is rebuilt for each attribute, so every Attribute carries that attribute's name
      // and only its kind differs from the schema's.
      for (const auto& [kind, attribute] : everyKind(std::string(name))) {
        // A kind the executor cannot hold (a sparse tensor) is refused as unsupported whatever is given.
        if (kind == expected || expected == Kind::other) continue;
        SCOPED_TRACE(fmt::format("{}.{} as {}", op, name, ml::attributeKindName(kind)));
        // The node has no initializers and no inputs, only the one attribute. The expected
        // description therefore has to come from the kind check rather than from missing inputs.
        // The node name 'bad' is the one the expected description holds.
        const auto error = loadFailure(singleNodeModel(op, ml::kNewestOperatorSet, {}, {}, {attribute}));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->errorCode(), MLModelError::Code::invalidModel);
        // All three parts must appear: the operator with the node name, the attribute name, and
        // "is X, not Y", with both kind names lowercased through lower().
        EXPECT_THAT(error->description(),
                    AllOf(HasSubstr(fmt::format("{} 'bad'", op)), HasSubstr(fmt::format("attribute '{}'", name)),
                          HasSubstr(fmt::format("is {}, not {}", lower(ml::attributeKindName(kind)), lower(ml::attributeKindName(expected))))));
        // Counts only attribute and kind pairs that were actually loaded and checked. Skipped
        // pairs, the schema's own kind or Kind::other, do not add to it.
        ++refused;
      }
    }
  }
  // The sweep reached the operators' attributes at all.
  EXPECT_GT(refused, 1000);
}

// Each model has valid inputs, a 2x2 float32 initializer read once or twice, so the attribute's
// kind is the only thing wrong with it.
TEST(AttributeKindTest, ReadingsOfAnotherKindThatOnceComputedSomethingElseAreRefused) {
  const TensorValue matrix{ElementType::float32, {2, 2}, {1, 2, 3, 4}};
  struct Case {
    const char* name;
    ModelBuilder model;
    const char* attribute;
  };
  // The two Cast cases show that the expected kind of "to" depends on the operator set: set 13
  // refuses a string, set 5 refuses an int.
  const Case cases[] = {
      {"Concat axis as a float", singleNodeModel("Concat", 13, {{"a", matrix}}, {"a", "a"}, {{"axis", 1.0f}}), "axis"},
      {"LeakyRelu alpha as an int", singleNodeModel("LeakyRelu", 16, {{"a", matrix}}, {"a"}, {{"alpha", int64_t{2}}}), "alpha"},
      {"Split sizes as floats", singleNodeModel("Split", 11, {{"a", matrix}}, {"a"}, {{"split", std::vector<float>{1, 1}}}), "split"},
      {"Cast target as a string where the set takes an int", singleNodeModel("Cast", 13, {{"a", matrix}}, {"a"}, {{"to", "FLOAT"}}), "to"},
      {"Cast target as an int where the set takes a string", singleNodeModel("Cast", 5, {{"a", matrix}}, {"a"}, {{"to", int64_t{1}}}), "to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = loadFailure(c.model);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorCode(), MLModelError::Code::invalidModel);
    // Only the node name and the attribute are checked here, not the wording of the kinds.
    EXPECT_THAT(error->description(), AllOf(HasSubstr("'bad'"), HasSubstr(fmt::format("attribute '{}'", c.attribute))));
  }
}

// Both values of "axis" are ints, the right kind. The refusal has to come from the name appearing
// twice, and the description must say so.
TEST(AttributeKindTest, AnAttributeGivenTwiceIsRefused) {
  const auto error = loadFailure(singleNodeModel("Concat", 13, {{"a", {ElementType::float32, {2}, {1, 2}}}}, {"a", "a"},
                                                 {{"axis", int64_t{0}}, {"axis", int64_t{1}}}));
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->description(), AllOf(HasSubstr("Concat 'bad'"), HasSubstr("'axis' twice")));
}

}  // namespace
}  // namespace platform
