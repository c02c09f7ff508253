#pragma once

#include <span>
#include <string_view>

namespace platform::ml {

// One version of an ONNX operator's signature, as the operator schemas give it: in force from
// operator set `sinceVersion` until the operator's next version. Counts of -1 have no limit.
// `inputs` lists the formal inputs by name, each followed by '?' when optional or '...' when variadic;
// `attributes` lists "name:kind" (kind as ONNX spells it in lower case: int, ints, float, string,
// graph, ...), followed by '!' when required; both separated by spaces.
struct OperatorSchema {
  std::string_view opType;
  int sinceVersion = 0;
  bool deprecated = false;
  int minInputs = 0;
  int maxInputs = 0;
  int minOutputs = 0;
  int maxOutputs = 0;
  std::string_view inputs;
  std::string_view attributes;
};

// The newest operator set the table knows; later sets start from its rows.
constexpr int kNewestSchemaSet = 17;

// Every version of every operator the executor has a kernel for, by operator, oldest first.
std::span<const OperatorSchema> operatorSchemas();

// The version of `opType` in force at operator set `opset` (sets after kNewestSchemaSet read as that
// set), or null when the operator does not exist yet at that set or has no rows.
const OperatorSchema* findOperatorSchema(std::string_view opType, int opset);

}  // namespace platform::ml
