#include "platform/lm/GeneratedContent.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/lm/GenerationError.h"
#include "platform/lm/GenerationSchema.h"

namespace platform {
namespace {

using nlohmann::json;

std::optional<std::int64_t> integerOf(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::isfinite(number) && number == std::trunc(number) && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

[[noreturn]] void throwWrongType(std::string_view property, const char* expected) {
  throw GenerationError::decodingFailure("property \"" + std::string(property) + "\" is not " +
                                         expected);
}

template <typename T>
T read(const json& value, std::string_view property);

template <>
std::int64_t read<std::int64_t>(const json& value, std::string_view property) {
  auto integer = integerOf(value);
  if (!integer) throwWrongType(property, "an integer");
  return *integer;
}

template <>
std::string read<std::string>(const json& value, std::string_view property) {
  if (!value.is_string()) throwWrongType(property, "a string");
  return value.get<std::string>();
}

// The elements of a list that read as `element` does; a list of which no element reads is no
// list of that type, an empty one an answer that there is nothing.
template <typename T, typename Read>
std::vector<T> readableElements(const json& value, std::string_view property, const char* expected, Read element) {
  if (!value.is_array()) throwWrongType(property, expected);
  std::vector<T> list;
  for (const auto& item : value) {
    if (auto read = element(item)) list.push_back(std::move(*read));
  }
  if (list.empty() && !value.empty()) throwWrongType(property, expected);
  return list;
}

template <>
std::vector<std::string> read<std::vector<std::string>>(const json& value,
                                                        std::string_view property) {
  return readableElements<std::string>(value, property, "an array of strings",
                                       [](const json& item) -> std::optional<std::string> {
                                         if (!item.is_string()) return std::nullopt;
                                         return item.get<std::string>();
                                       });
}

template <>
std::vector<std::int64_t> read<std::vector<std::int64_t>>(const json& value,
                                                          std::string_view property) {
  return readableElements<std::int64_t>(value, property, "an array of integers", integerOf);
}

template <>
std::vector<GeneratedContent> read<std::vector<GeneratedContent>>(const json& value,
                                                                  std::string_view property) {
  if (!value.is_array()) throwWrongType(property, "an array");
  std::vector<GeneratedContent> list;
  for (const auto& element : value) list.emplace_back(element);
  return list;
}

// How a value reads as a node of a rendered schema: not at all, as a list with nothing in it, or
// as something a reader takes.
enum class Reading { fails, empty, read };

Reading readingOf(const json& value, const nlohmann::ordered_json& schema) {
  const std::string type = schema.value("type", "");
  if (type == "string") {
    if (!value.is_string()) return Reading::fails;
    const auto choices = schema.find("enum");
    const bool chosen = choices == schema.end() ||
                        std::find(choices->begin(), choices->end(), value.get<std::string>()) != choices->end();
    return chosen ? Reading::read : Reading::fails;
  }
  if (type == "integer") return integerOf(value) ? Reading::read : Reading::fails;
  if (type == "array") {
    if (!value.is_array()) return Reading::fails;
    if (value.empty()) return Reading::empty;
    // Its readers drop the elements that do not read and take the others.
    const auto& element = schema.at("items");
    const bool any = std::any_of(value.begin(), value.end(),
                                 [&](const json& item) { return readingOf(item, element) == Reading::read; });
    return any ? Reading::read : Reading::fails;
  }
  if (type != "object" || !value.is_object()) return Reading::fails;
  // An element: every property its reader needs reads; the others fall back to their defaults.
  const auto& properties = schema.at("properties");
  for (const auto& name : schema.at("required")) {
    const auto found = value.find(name.get<std::string>());
    if (found == value.end() || readingOf(*found, properties.at(name.get<std::string>())) == Reading::fails) {
      return Reading::fails;
    }
  }
  return Reading::read;
}

// Whether an answer reads as the root `schema` asks. Each needed property that is there (null
// counting as absent) must read, or the answer would be taken for less than it says. An answer
// that read something takes an absent property as empty; one that read nothing is an answer only
// when it states every property, each as an empty list.
bool answerReads(const json& value, const nlohmann::ordered_json& schema) {
  if (!value.is_object()) return false;
  const auto& properties = schema.at("properties");
  const auto& needed = schema.at("required");
  bool readSomething = false;
  bool everyOneStated = true;
  for (const auto& [name, property] : properties.items()) {
    const bool isNeeded = std::find(needed.begin(), needed.end(), name) != needed.end();
    const auto found = value.find(name);
    if (found == value.end() || found->is_null()) {
      if (isNeeded) everyOneStated = false;
      continue;
    }
    const Reading reading = readingOf(*found, property);
    if (reading == Reading::fails && isNeeded) return false;
    readSomething = readSomething || reading == Reading::read;
  }
  return readSomething || everyOneStated;
}

}  // namespace

GeneratedContent::GeneratedContent(nlohmann::json value)
    : value_(std::make_shared<const nlohmann::json>(std::move(value))) {}

template <typename T>
T GeneratedContent::value(std::string_view property) const {
  if (!value_->is_object()) {
    throw GenerationError::decodingFailure("property \"" + std::string(property) +
                                           "\" is missing: the content is no object");
  }
  auto found = value_->find(property);
  if (found == value_->end()) {
    throw GenerationError::decodingFailure("property \"" + std::string(property) + "\" is missing");
  }
  return read<T>(*found, property);
}

bool GeneratedContent::readsAs(const GenerationSchema& schema) const {
  return answerReads(*value_, schema.neededJson());
}

std::string GeneratedContent::jsonString() const { return value_->dump(); }

template std::int64_t GeneratedContent::value<std::int64_t>(std::string_view) const;
template std::string GeneratedContent::value<std::string>(std::string_view) const;
template std::vector<std::string> GeneratedContent::value<std::vector<std::string>>(
    std::string_view) const;
template std::vector<std::int64_t> GeneratedContent::value<std::vector<std::int64_t>>(
    std::string_view) const;
template std::vector<GeneratedContent> GeneratedContent::value<std::vector<GeneratedContent>>(
    std::string_view) const;

}  // namespace platform
