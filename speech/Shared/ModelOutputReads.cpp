#include "speech/Shared/ModelOutputReads.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tesselaudio {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

const char* typeName(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "float64";
    case MLMultiArrayDataType::int32: return "int32";
  }
  return "unknown";
}

bool meets(const MLMultiArray& array, std::initializer_list<MLMultiArrayDataType> dataTypes,
           std::initializer_list<std::int64_t> atLeast) {
  if (std::find(dataTypes.begin(), dataTypes.end(), array.dataType()) == dataTypes.end()) return false;
  const auto& shape = array.shape();
  if (shape.size() != atLeast.size()) return false;
  return std::equal(shape.begin(), shape.end(), atLeast.begin(),
                    [](std::int64_t extent, std::int64_t least) { return extent >= least; });
}

[[noreturn]] void failWith(OutputFailure fail, const std::string& message) {
  fail(message);
  throw std::logic_error(message);  // an OutputFailure that returned
}

std::string found(std::string_view name, const MLMultiArray& array) {
  return fmt::format("Model output \"{}\" is {} [{}]", name, typeName(array.dataType()),
                     fmt::join(array.shape(), ", "));
}

}  // namespace

void checkOutputShape(const MLMultiArray& array, std::string_view name,
                      std::initializer_list<MLMultiArrayDataType> dataTypes,
                      std::initializer_list<std::int64_t> atLeast, OutputFailure fail) {
  checkOutputLayouts(array, name, dataTypes, {atLeast}, fail);
}

void checkOutputLayouts(const MLMultiArray& array, std::string_view name,
                        std::initializer_list<MLMultiArrayDataType> dataTypes,
                        std::initializer_list<std::initializer_list<std::int64_t>> layouts, OutputFailure fail) {
  for (const auto& layout : layouts) {
    if (meets(array, dataTypes, layout)) return;
  }
  std::vector<const char*> accepted;
  for (const auto type : dataTypes) accepted.push_back(typeName(type));
  std::vector<std::string> shapes;
  for (const auto& layout : layouts) shapes.push_back(fmt::format("[{}]", fmt::join(layout, ", ")));
  failWith(fail, fmt::format("{}; the read needs {} of at least {}", found(name, array), fmt::join(accepted, " or "),
                             fmt::join(shapes, " or ")));
}

void checkOutputBatch(const MLMultiArray& array, std::string_view name, OutputFailure fail) {
  if (!array.shape().empty() && array.shape()[0] >= 1) return;
  failWith(fail, found(name, array) + "; the read needs batch entry 0");
}

void checkOutputElements(const MLMultiArray& array, std::string_view name, std::int64_t count, OutputFailure fail) {
  if (array.count() >= count) return;
  failWith(fail, fmt::format("{}; the read needs at least {} elements", found(name, array), count));
}

}  // namespace tesselaudio
