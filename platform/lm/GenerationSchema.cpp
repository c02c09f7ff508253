/*
 * Renders DynamicGenerationSchema trees as JSON Schema. The constructor maps each name to its
 * schema, then runs Renderer twice over the root. The first run makes the compact text that is
 * sent. The second, with `needed` set, makes the JSON that answers are checked against, in which
 * properties read with a default drop out of "required". Renderer walks the tree recursively,
 * inlining each reference and keeping the chain of references being expanded in order to find
 * cycles.
 */
#include "platform/lm/GenerationSchema.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/sys/InvalidArgumentError.h"

namespace platform {
namespace {

using Json = nlohmann::ordered_json;
using Kind = DynamicGenerationSchema::Kind;

// Holds a reference to the name map, so it must not outlive the map it was built with.
class Renderer {
 public:
  // `needed`: "required" names only the properties a reader cannot do without.
  Renderer(const std::map<std::string, const DynamicGenerationSchema*>& named, bool needed)
      : named_(named), needed_(needed) {}

  Json render(const DynamicGenerationSchema& schema) {
    switch (schema.kind()) {
      case Kind::object: return renderObject(schema);
      case Kind::array: return renderArray(schema);
      case Kind::reference: return renderReference(schema.name());
      case Kind::choices: {
        Json json{{"type", "string"}};
        if (schema.description()) json["description"] = *schema.description();
        json["enum"] = schema.choices();
        return json;
      }
      case Kind::string: return Json{{"type", "string"}};
      case Kind::integer: return Json{{"type", "integer"}};
    }
    // Reached only for a Kind outside the enumeration.
    return Json::object();
  }

 private:
  // Ordered JSON keeps the properties in their given order.
  Json renderObject(const DynamicGenerationSchema& schema) {
    Json json{{"type", "object"}};
    if (schema.description()) json["description"] = *schema.description();
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& property : schema.properties()) {
      properties[property.name] = renderProperty(property);
      // A non-optional property with readWithDefault is required in the sent text but not in
      // neededJson; an optional one is never required.
      if (!property.isOptional && !(needed_ && property.readWithDefault)) required.push_back(property.name);
    }
    json["properties"] = std::move(properties);
    json["required"] = std::move(required);
    json["additionalProperties"] = false;
    return json;
  }

  // The property's own description comes first and wins over that of the schema it names.
  Json renderProperty(const DynamicGenerationSchema::Property& property) {
    Json rendered = render(property.schema);
    if (!property.description) return rendered;
    // A new object puts "description" first; setting it on `rendered` would leave it after "type"
    // when the rendered node had no description.
    Json json{{"description", *property.description}};
    for (auto& [key, value] : rendered.items()) {
      if (key != "description") json[key] = value;
    }
    return json;
  }

  Json renderArray(const DynamicGenerationSchema& schema) {
    Json json{{"type", "array"}, {"items", render(schema.element())}};
    // Length bounds appear only when they were given.
    if (schema.minimumElements()) json["minItems"] = *schema.minimumElements();
    if (schema.maximumElements()) json["maxItems"] = *schema.maximumElements();
    return json;
  }

  Json renderReference(const std::string& name) {
    auto found = named_.find(name);
    if (found == named_.end()) {
      throw InvalidArgumentError("schema", "no schema named \"" + name + "\"");
    }
    // A name already on open_ is being expanded further up, so rendering it again would never end.
    // One name referenced twice side by side is fine, because it is popped after each expansion.
    if (std::find(open_.begin(), open_.end(), name) != open_.end()) {
      throw InvalidArgumentError("schema", "references to \"" + name + "\" form a cycle");
    }
    open_.push_back(name);
    Json json = render(*found->second);
    open_.pop_back();
    return json;
  }

  const std::map<std::string, const DynamicGenerationSchema*>& named_;
  const bool needed_;
  std::vector<std::string> open_;
};

}  // namespace

GenerationSchema::GenerationSchema(const DynamicGenerationSchema& root,
                                   const std::vector<DynamicGenerationSchema>& dependencies)
    : name_(root.name()) {
  std::map<std::string, const DynamicGenerationSchema*> named;
  // emplace keeps the first schema under a name, so a later duplicate is ignored.
  for (const auto& dependency : dependencies) named.emplace(dependency.name(), &dependency);
  // The root enters the map only when no dependency already has its name.
  named.emplace(root.name(), &root);
  // Any missing-name or cycle error is thrown here, before the second rendering.
  jsonText_ = Renderer(named, false).render(root).dump();
  neededJson_ = std::make_shared<const Json>(Renderer(named, true).render(root));
}

}  // namespace platform
