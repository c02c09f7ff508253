#include "platform/ml/OperatorSchema.h"

#include <algorithm>
#include <tuple>

namespace platform::ml {

const OperatorSchema* findOperatorSchema(std::string_view opType, int opset) {
  const auto rows = operatorSchemas();
  const int set = std::min(opset, kNewestSchemaSet);
  // Rows run by operator, then by version: the last one not after (opType, set).
  auto after = std::upper_bound(rows.begin(), rows.end(), std::make_tuple(opType, set), [](const auto& key, const OperatorSchema& row) {
    return key < std::make_tuple(row.opType, row.sinceVersion);
  });
  if (after == rows.begin()) return nullptr;
  const OperatorSchema& row = *(after - 1);
  return row.opType == opType ? &row : nullptr;
}

}  // namespace platform::ml
