// The form each operator takes at the operator set a network imports: the attributes and inputs it
// has there (from the schema table up to set 17, from the changes below for sets 18 to 21), and the
// attribute values its kernel declares it lacks (OperatorEntry::handles).
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/OperatorSchema.h"
#include "platform/ml/Operators.h"

namespace platform::ml {

// Where the meaning of an attribute or input changed between sets while its name stayed, the kernels
// follow the node's set (KernelContext::opset):
//
//   operator              set  form                                                  handled in
//   Add Sub Mul Div ...     7  numpy broadcasting                                      ElementwiseOperators
//   Max Min Sum Mean        8  broadcasting                                            ElementwiseOperators
//   Softmax LogSoftmax     13  along one axis (before: as a matrix from the axis on)   ReductionOperators
//   Hardmax                13  the same                                                ReductionOperators
//   Resize                 11  tf_half_pixel_for_nn (only at 11)                       ResizeOperators
//   ScatterND ScatterElements 16 reduction (max and min from 18)                       IndexingOperators
//   OptionalHasElement     18  a tensor or sequence input, or none                     SequenceOperators
//   OptionalGetElement     18  a tensor or sequence input                              SequenceOperators
//   Split                  18  num_outputs (the last part may be shorter)              ShapeOperators
//   Pad                    19  mode wrap                                               ShapeOperators
//   Resize                 19  half_pixel_symmetric: refused                           ResizeOperators
//   Cast CastLike          19  saturate: only for 8-bit float types, which are refused
//   Equal                  19  strings: refused (Equal takes no string tensors)
//   ReduceMax ReduceMin    20  bool tensors: refused
//   sets 19 to 21, others      element types only
//
// Changes that only add element types need nothing: tensors of types the executor lacks are refused
// anyway.

namespace {

// A change of signature at sets 18 to 21, which the schema table lacks: an attribute (of `kind`) or
// an input that the operator has from `from` on and before `until` (0: still there).
struct LaterForm {
  std::string_view operators;  // separated by spaces
  int from = 1;
  int until = 0;
  std::string_view attribute = {};
  std::string_view kind = {};
  int input = -1;
  std::string_view inputName = {};
};

constexpr std::string_view kReducedAt18 = "ReduceMean ReduceMax ReduceMin ReduceProd ReduceL1 ReduceL2 ReduceLogSum ReduceLogSumExp ReduceSumSquare";

constexpr LaterForm kLaterForms[] = {
    {kReducedAt18, 1, 18, "axes", "ints"},
    {kReducedAt18, 18, 0, {}, {}, 1, "axes"},
    {kReducedAt18, 18, 0, "noop_with_empty_axes", "int"},
    {"Split", 18, 0, "num_outputs", "int"},
    {"Pad", 18, 0, {}, {}, 3, "axes"},
    {"Resize", 18, 0, "antialias", "int"},
    {"Resize", 18, 0, "axes", "ints"},
    {"Resize", 18, 0, "keep_aspect_ratio_policy", "string"},
    {"AveragePool", 19, 0, "dilations", "ints"},
    {"Cast CastLike QuantizeLinear", 19, 0, "saturate", "int"},
    {"DFT", 1, 20, "axis", "int"},
    {"DFT", 20, 0, {}, {}, 2, "axis"},
    {"QuantizeLinear DequantizeLinear", 21, 0, "block_size", "int"},
    {"QuantizeLinear", 21, 0, "output_dtype", "int"},
};

// Calls f(word) for each word of a space-separated list until it returns true; returns whether one did.
template <class F>
bool anyWord(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t space = text.find(' ');
    if (f(text.substr(0, space))) return true;
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return false;
}

bool names(std::string_view operators, std::string_view opType) {
  return anyWord(operators, [&](std::string_view word) { return word == opType; });
}

bool inForce(const LaterForm& form, int set) { return set >= form.from && (form.until == 0 || set < form.until); }

// A schema's "name:kind" entry, '!' when required.
struct SchemaAttribute {
  std::string_view name;
  std::string_view kind;
  bool required = false;
};

SchemaAttribute parseAttribute(std::string_view word) {
  const size_t colon = word.find(':');
  SchemaAttribute a{word.substr(0, colon), word.substr(colon + 1)};
  if (a.kind.ends_with('!')) {
    a.kind.remove_suffix(1);
    a.required = true;
  }
  return a;
}

// The formal input at `index`: its name and whether it must be given.
struct FormalInput {
  std::string_view name;
  bool required = false;
};

std::optional<FormalInput> formalInput(const OperatorSchema& schema, size_t index) {
  std::optional<FormalInput> found;
  size_t k = 0;
  anyWord(schema.inputs, [&](std::string_view word) {
    if (word.ends_with("...")) {  // variadic: every input from here on
      found = FormalInput{word.substr(0, word.size() - 3), false};
      return true;
    }
    if (k++ == index) {
      found = word.ends_with('?') ? FormalInput{word.substr(0, word.size() - 1), false} : FormalInput{word, true};
      return true;
    }
    return false;
  });
  return found;
}

// Whether the later forms decide about the attribute (or input) at `set`, and if so, the form in force.
template <class Matches>
std::optional<const LaterForm*> laterForm(std::string_view opType, int set, Matches&& matches) {
  if (set <= kNewestSchemaSet) return std::nullopt;
  std::optional<const LaterForm*> decided;
  for (const LaterForm& form : kLaterForms) {
    if (!matches(form) || !names(form.operators, opType)) continue;
    if (inForce(form, set)) return &form;
    decided = nullptr;
  }
  return decided;
}

// The kind of the operator's attribute `name` at `set`, or none when it has no such attribute there.
std::optional<std::string_view> attributeKindAt(std::string_view opType, std::string_view name, int set) {
  if (auto form = laterForm(opType, set, [&](const LaterForm& f) { return f.attribute == name; })) {
    if (*form == nullptr) return std::nullopt;
    return (*form)->kind;
  }
  const OperatorSchema* schema = findOperatorSchema(opType, set);
  if (schema == nullptr) return std::nullopt;
  std::optional<std::string_view> kind;
  anyWord(schema->attributes, [&](std::string_view word) {
    const auto a = parseAttribute(word);
    if (a.name == name) kind = a.kind;
    return a.name == name;
  });
  return kind;
}

// The operator's input `index` at `set`, or none when it takes no such input there.
std::optional<FormalInput> inputAt(std::string_view opType, size_t index, int set) {
  if (auto form = laterForm(opType, set, [&](const LaterForm& f) { return f.input == static_cast<int>(index); })) {
    if (*form == nullptr) return std::nullopt;
    return FormalInput{(*form)->inputName, false};
  }
  const OperatorSchema* schema = findOperatorSchema(opType, set);
  if (schema == nullptr || (schema->maxInputs >= 0 && index >= static_cast<size_t>(schema->maxInputs))) return std::nullopt;
  return formalInput(*schema, index);
}

// "before operator set 13", "from operator set 18 on", "at operator sets 10 to 12": the sets where
// `has(set)` holds, or "" when none does.
template <class Has>
std::string setsWhere(std::string_view opType, Has&& has) {
  int first = 1;
  while (first <= kNewestOperatorSet && findOperatorSchema(opType, first) == nullptr) ++first;
  std::string text;
  for (int set = first; set <= kNewestOperatorSet;) {
    if (!has(set)) {
      ++set;
      continue;
    }
    int last = set;
    while (last < kNewestOperatorSet && has(last + 1)) ++last;
    std::string range;
    if (last == kNewestOperatorSet) range = fmt::format("from operator set {} on", set);
    else if (set == first) range = fmt::format("before operator set {}", last + 1);
    else if (set == last) range = fmt::format("at operator set {}", set);
    else range = fmt::format("at operator sets {} to {}", set, last);
    text += (text.empty() ? "" : " and ") + range;
    set = last + 1;
  }
  return text;
}

// The kind as the schema table spells it: "float", "ints", "type_proto".
std::string kindName(Attribute::Kind kind) {
  std::string name(attributeKindName(kind));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return name;
}

// Whether the attribute holds a value the kernel declares it handles (HandledValues).
bool handled(const Attribute& attribute, std::string_view values) {
  std::vector<std::string_view> words;
  anyWord(values, [&](std::string_view word) {
    if (!word.empty()) words.push_back(word);
    return false;
  });
  if (attribute.kind == Attribute::Kind::strings) {
    const auto& given = attribute.strings;
    if (words.empty() || given.empty() || given.size() % words.size() != 0) return false;
    for (size_t k = 0; k < given.size(); ++k) {
      if (given[k] != words[k % words.size()]) return false;
    }
    return true;
  }
  std::string text;
  if (attribute.kind == Attribute::Kind::stringValue) text = attribute.s;
  else if (attribute.kind == Attribute::Kind::intValue) text = std::to_string(attribute.i);
  else return false;
  return std::find(words.begin(), words.end(), text) != words.end();
}

std::string withSets(const std::string& sets) { return sets.empty() ? "" : fmt::format(" (it has one {})", sets); }

void checkAttributes(const Node& node) {
  for (const auto& entry : node.attributes) {
    const std::string& name = entry.first;  // a plain name: clang's lambdas cannot capture a structured binding
    const Attribute& attribute = entry.second;
    const auto kind = attributeKindAt(node.opType, name, node.opset);
    if (!kind) {
      const auto sets = setsWhere(node.opType, [&](int set) { return attributeKindAt(node.opType, name, set).has_value(); });
      throw MLModelError::invalidModel(fmt::format("{}: operator {} at operator set {} has no attribute '{}'{}.", node.label(), node.opType,
                                                   node.opset, name, withSets(sets)));
    }
    if (kindName(attribute.kind) != *kind) {
      throw MLModelError::invalidModel(fmt::format("{}: attribute '{}' of operator {} at operator set {} is {}, not {}.", node.label(), name,
                                                   node.opType, node.opset, kindName(attribute.kind), *kind));
    }
    for (const HandledValues& h : node.op->handles) {
      if (h.attribute == name && !handled(attribute, h.values)) {
        throw MLModelError::unsupportedOperator(fmt::format("{}: operator {} at operator set {} with attribute '{}' is not supported.",
                                                            node.label(), node.opType, node.opset, name));
      }
    }
  }
}

void checkRequiredAttributes(const Node& node, const OperatorSchema& schema) {
  anyWord(schema.attributes, [&](std::string_view word) {
    const auto a = parseAttribute(word);
    if (a.required && !node.hasAttribute(a.name)) {
      throw MLModelError::invalidModel(fmt::format("{}: operator {} at operator set {} needs attribute '{}'.", node.label(), node.opType,
                                                   node.opset, a.name));
    }
    return false;
  });
}

// Slots up to the last one given: omitted ones at the end count for nothing.
size_t givenCount(const std::vector<int>& slots) {
  size_t n = slots.size();
  while (n > 0 && slots[n - 1] < 0) --n;
  return n;
}

void checkInputs(const Node& node, const OperatorSchema& schema) {
  for (size_t k = 0; k < givenCount(node.inputs); ++k) {
    const auto formal = inputAt(node.opType, k, node.opset);
    if (formal && node.inputs[k] < 0 && formal->required) {
      throw MLModelError::invalidModel(fmt::format("{}: operator {} at operator set {} needs input {} '{}'.", node.label(), node.opType,
                                                   node.opset, k, formal->name));
    }
    if (formal || node.inputs[k] < 0) continue;
    std::string_view other;
    const auto sets = setsWhere(node.opType, [&](int set) {
      const auto at = inputAt(node.opType, k, set);
      if (at && other.empty()) other = at->name;
      return at.has_value();
    });
    throw MLModelError::invalidModel(fmt::format("{}: operator {} at operator set {} has no input {}{}{}.", node.label(), node.opType, node.opset,
                                                 k, other.empty() ? "" : fmt::format(" '{}'", other), withSets(sets)));
  }
  if (givenCount(node.inputs) < static_cast<size_t>(schema.minInputs)) {
    throw MLModelError::invalidModel(fmt::format("{}: operator {} at operator set {} takes at least {} inputs, not {}.", node.label(),
                                                 node.opType, node.opset, schema.minInputs, givenCount(node.inputs)));
  }
  if (schema.maxOutputs >= 0 && givenCount(node.outputs) > static_cast<size_t>(schema.maxOutputs)) {
    throw MLModelError::invalidModel(fmt::format("{}: operator {} at operator set {} gives {} outputs, more than the {} it has.", node.label(),
                                                 node.opType, node.opset, givenCount(node.outputs), schema.maxOutputs));
  }
}

// The set from which the operator takes tensors of `type` in a form the kernels lack.
std::optional<int> elementTypeForm(std::string_view opType, ElementType type) {
  if (opType == "Equal" && type == ElementType::string) return 19;
  if ((opType == "ReduceMax" || opType == "ReduceMin") && type == ElementType::bool_) return 20;
  return std::nullopt;
}

}  // namespace

void checkOperatorVersion(const Node& node) {
  if (node.opset > kNewestOperatorSet) {
    throw MLModelError::invalidModel(fmt::format("{}: operator {} at operator set {} is newer than this executor knows (up to {}).",
                                                 node.label(), node.opType, node.opset, kNewestOperatorSet));
  }
  if (findOperatorSchema(node.opType, node.opset) == nullptr) {
    const auto sets = setsWhere(node.opType, [](int) { return true; });
    throw MLModelError::invalidModel(fmt::format("{}: operator {} does not exist at operator set {}{}.", node.label(), node.opType, node.opset,
                                                 sets.empty() ? "" : fmt::format(" (it exists {})", sets)));
  }
}

void checkOperatorForms(const Node& node) {
  checkOperatorVersion(node);
  const OperatorSchema& schema = *findOperatorSchema(node.opType, node.opset);
  checkAttributes(node);
  checkInputs(node, schema);
  checkRequiredAttributes(node, schema);
}

void refuseElementTypeForm(const Node& node, ElementType type) {
  const auto set = elementTypeForm(node.opType, type);
  if (!set) return;
  if (node.opset < *set) {
    throw MLModelError::unsupportedElementType(fmt::format("{}: operator {} at operator set {} takes no {} tensors (they come with set {}).",
                                                           node.label(), node.opType, node.opset, elementTypeName(type), *set));
  }
  throw MLModelError::unsupportedElementType(fmt::format("{}: operator {} on {} tensors (operator set {}) is not supported.", node.label(),
                                                         node.opType, elementTypeName(type), node.opset));
}

std::vector<std::pair<std::string_view, Attribute::Kind>> schemaAttributes(std::string_view opType, int opset) {
  std::vector<std::string_view> given;
  if (const OperatorSchema* schema = findOperatorSchema(opType, opset)) {
    anyWord(schema->attributes, [&](std::string_view word) {
      given.push_back(parseAttribute(word).name);
      return false;
    });
  }
  for (const LaterForm& form : kLaterForms) {
    if (!form.attribute.empty() && names(form.operators, opType)) given.push_back(form.attribute);
  }
  std::sort(given.begin(), given.end());
  given.erase(std::unique(given.begin(), given.end()), given.end());
  std::vector<std::pair<std::string_view, Attribute::Kind>> attributes;
  for (std::string_view name : given) {
    const auto kind = attributeKindAt(opType, name, opset);
    if (!kind) continue;
    auto found = Attribute::Kind::other;
    for (int k = 0; k <= static_cast<int>(Attribute::Kind::other); ++k) {
      if (kindName(static_cast<Attribute::Kind>(k)) == *kind) found = static_cast<Attribute::Kind>(k);
    }
    attributes.emplace_back(name, found);
  }
  return attributes;
}

}  // namespace platform::ml
