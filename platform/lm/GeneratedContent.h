#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform {

class GenerationSchema;

// A structured answer, or one part of it: a JSON value whose named properties are read as typed
// values. Immutable; copies share the value; safe from any thread.
class GeneratedContent {
 public:
  explicit GeneratedContent(nlohmann::json value);

  // The property `property` of this object read as T, one of std::int64_t, std::string,
  // std::vector<std::string>, std::vector<std::int64_t> and std::vector<GeneratedContent>.
  // An integer is a JSON integer or a number with an exact integral value in range; the string
  // "7" is no integer. A list of strings or integers keeps the elements that read and drops the
  // others.
  // Throws GenerationError::decodingFailure when the property is missing (or this is no object),
  // its value has another type, or it is a list of strings or integers none of whose elements
  // reads.
  template <typename T>
  T value(std::string_view property) const;

  // Whether this answer reads as `schema` asks, so that its readers take it for what it says:
  // - a property of the root that is there (null counts as absent) reads as its type: a string
  //   (one of the choices, for a choice), an integer, or a list that is empty or of which one
  //   element reads. An object element reads when every property its reader needs reads; those
  //   read with a default or optional may be missing or in another shape. Readers drop the
  //   elements that do not read;
  // - an answer of which something reads takes an absent property as empty; one of which nothing
  //   reads is an answer only when it states every property, each as an empty list.
  bool readsAs(const GenerationSchema& schema) const;

  // The value as compact JSON text.
  std::string jsonString() const;

  const nlohmann::json& json() const { return *value_; }

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

extern template std::int64_t GeneratedContent::value<std::int64_t>(std::string_view) const;
extern template std::string GeneratedContent::value<std::string>(std::string_view) const;
extern template std::vector<std::string> GeneratedContent::value<std::vector<std::string>>(
    std::string_view) const;
extern template std::vector<std::int64_t> GeneratedContent::value<std::vector<std::int64_t>>(
    std::string_view) const;
extern template std::vector<GeneratedContent>
GeneratedContent::value<std::vector<GeneratedContent>>(std::string_view) const;

}  // namespace platform
