/*
 * Checks that a generation schema, built from a root dynamic schema plus a list of named
 * dependency schemas, renders to compact JSON Schema text in which every reference is replaced by
 * the referenced object. The helpers build the four answer shapes, and each test compares
 * jsonText() exactly, so key order and the absence of whitespace are part of what is checked.
 * neededJson() is a second rendering of the same shape whose "required" lists are narrower.
 * Construction itself is tested too: it throws InvalidArgumentError for a reference to a name no
 * dependency carries and for a reference cycle.
 */
#include "platform/lm/GenerationSchema.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sys/InvalidArgumentError.h"

namespace platform {
namespace {

using Schema = DynamicGenerationSchema;
using Property = DynamicGenerationSchema::Property;

// The fourth Property field is the optional flag; passing false is what lands the property in the
// rendered "required" list, as the "plain" property in the bounds test shows.
Property required(std::string name, std::string description, Schema schema) {
  return Property{std::move(name), std::move(description), std::move(schema), false};
}

// The answer shapes that the application asks for, built as its callers build them.
GenerationSchema choices() {
  // anyOf renders as a string with an "enum" of the listed values; its own name, "AB" here, never
  // shows up in the output.
  Schema choice("Choice", std::nullopt,
                {required("n", "行の番号", Schema::integer()),
                 required("choice", "より正しい方", Schema::anyOf("AB", std::nullopt, {"A", "B"}))});
  Schema root("Choices", std::nullopt,
              {required("choices", "すべての行の選択", Schema::arrayOf(Schema::referenceTo("Choice")))});
  // referenceTo("Choice") is resolved by matching the dependency schemas' names, and the
  // referenced object is copied inline under "items".
  return GenerationSchema(root, {choice});
}

GenerationSchema topics() {
  Schema start("TopicStart", std::nullopt,
               {required("n", "その話題が始まる行の番号", Schema::integer()),
                required("title", "見出し", Schema::string())});
  Schema root("Topics", std::nullopt,
              {required("topics", "話題が変わる行", Schema::arrayOf(Schema::referenceTo("TopicStart")))});
  return GenerationSchema(root, {start});
}

GenerationSchema summary() {
  Schema root("TopicSummary", std::nullopt,
              {required("points", "要点", Schema::arrayOf(Schema::string())),
               required("decisions", "決まったこと", Schema::arrayOf(Schema::string()))});
  // No references, so no dependencies are passed.
  return GenerationSchema(root, {});
}

GenerationSchema grouping() {
  Schema group("TaskGroup", std::nullopt,
               {required("title", "親タスクの名前", Schema::string()),
                required("members", "番号", Schema::arrayOf(Schema::integer()))});
  Schema root("Grouping", std::nullopt,
              {required("groups", "親", Schema::arrayOf(Schema::referenceTo("TaskGroup")))});
  return GenerationSchema(root, {group});
}

TEST(GenerationSchemaTest, RendersApplicationSchemasWithReferencesInlined) {
  // Every expected text puts "description" before "type", keeps properties in declaration order,
  // and closes each object with "additionalProperties":false.
  struct Case {
    const char* name;
    GenerationSchema schema;
    const char* rootName;
    const char* json;
  };
  const Case cases[] = {
      {"choices", choices(), "Choices",
       R"({"type":"object","properties":{"choices":{"description":"すべての行の選択","type":"array",)"
       R"("items":{"type":"object","properties":{"n":{"description":"行の番号","type":"integer"},)"
       R"("choice":{"description":"より正しい方","type":"string","enum":["A","B"]}},)"
       R"("required":["n","choice"],"additionalProperties":false}}},"required":["choices"],)"
       R"("additionalProperties":false})"},
      {"topics", topics(), "Topics",
       R"({"type":"object","properties":{"topics":{"description":"話題が変わる行","type":"array",)"
       R"("items":{"type":"object","properties":{"n":{"description":"その話題が始まる行の番号",)"
       R"("type":"integer"},"title":{"description":"見出し","type":"string"}},)"
       R"("required":["n","title"],"additionalProperties":false}}},"required":["topics"],)"
       R"("additionalProperties":false})"},
      {"summary", summary(), "TopicSummary",
       R"({"type":"object","properties":{"points":{"description":"要点","type":"array",)"
       R"("items":{"type":"string"}},"decisions":{"description":"決まったこと","type":"array",)"
       R"("items":{"type":"string"}}},"required":["points","decisions"],)"
       R"("additionalProperties":false})"},
      {"grouping", grouping(), "Grouping",
       R"({"type":"object","properties":{"groups":{"description":"親","type":"array",)"
       R"("items":{"type":"object","properties":{"title":{"description":"親タスクの名前",)"
       R"("type":"string"},"members":{"description":"番号","type":"array",)"
       R"("items":{"type":"integer"}}},"required":["title","members"],)"
       R"("additionalProperties":false}}},"required":["groups"],"additionalProperties":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // name() is the root schema's name, not a dependency's.
    EXPECT_EQ(c.schema.name(), c.rootName);
    EXPECT_EQ(c.schema.jsonText(), c.json);
  }
}

TEST(GenerationSchemaTest, OptionalPropertiesBoundsAndDescriptionsRender) {
  // The root's own description renders right after "type". The bounds 1 and 3 become "minItems"
  // and "maxItems" after "items", and a property with no description gets no "description" key.
  Schema root("Root", "根",
              {Property{"list", "一覧", Schema::arrayOf(Schema::string(), 1, 3), true},
               Property{"plain", std::nullopt, Schema::integer(), false}});
  EXPECT_EQ(GenerationSchema(root, {}).jsonText(),
            R"({"type":"object","description":"根","properties":{"list":{"description":"一覧",)"
            R"("type":"array","items":{"type":"string"},"minItems":1,"maxItems":3},)"
            R"("plain":{"type":"integer"}},"required":["plain"],"additionalProperties":false})");
}

// A property read with a default is still asked for; only the rendering answers are checked
// against leaves it out of "required".
TEST(GenerationSchemaTest, PropertyReadWithADefaultIsAskedForButNotNeeded) {
  Schema item("Item", std::nullopt,
              {required("title", "t", Schema::string()),
               Property{"due", "d", Schema::string(), false, true},
               Property{"note", "n", Schema::string(), true}});
  Schema root("List", std::nullopt, {required("items", "i", Schema::arrayOf(Schema::referenceTo("Item")))});
  const GenerationSchema schema(root, {item});
  // Parsing with ordered_json keeps the rendered key order, so the dumped arrays compare as text.
  const auto sent = nlohmann::ordered_json::parse(schema.jsonText())["properties"]["items"]["items"]["required"];
  const auto& needed = schema.neededJson()["properties"]["items"]["items"]["required"];
  EXPECT_EQ(sent.dump(), R"(["title","due"])");
  EXPECT_EQ(needed.dump(), R"(["title"])");
  // The root's own list is unaffected because its only property is plainly required.
  EXPECT_EQ(schema.neededJson()["required"].dump(), R"(["items"])");
}

TEST(GenerationSchemaTest, UnknownReferenceOrCycleThrows) {
  Schema dangling("Root", std::nullopt, {required("x", "x", Schema::referenceTo("Nowhere"))});
  EXPECT_THROW(GenerationSchema(dangling, {}), InvalidArgumentError);

  // The cycle is A, then B, then an array of A. A reference reached through an array item still
  // counts as part of the cycle.
  Schema a("A", std::nullopt, {required("b", "b", Schema::referenceTo("B"))});
  Schema b("B", std::nullopt, {required("a", "a", Schema::arrayOf(Schema::referenceTo("A")))});
  Schema root("Root", std::nullopt, {required("a", "a", Schema::referenceTo("A"))});
  EXPECT_THROW(GenerationSchema(root, {a, b}), InvalidArgumentError);
}

}  // namespace
}  // namespace platform
