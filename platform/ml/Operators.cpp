#include "platform/ml/Operators.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/KernelSupport.h"
#include "platform/ml/MLModelError.h"

namespace platform::ml {

const Tensor& KernelContext::input(size_t index) const {
  if (!hasInput(index)) fail(fmt::format("needs input {}", index));
  return *inputs[index];
}

void KernelContext::fail(const std::string& message) const {
  throw MLModelError::generic(fmt::format("{}: {}.", node.label(), message));
}

void KernelContext::throwIfStopped() const {
  if (scope != nullptr) scope->throwIfStopped();
}

void failOverflow(const KernelContext& c, std::string_view quantity, int64_t a, char operation, int64_t b) {
  c.fail(fmt::format("has a {} beyond int64 ({} {} {})", quantity, a, operation, b));
}

int64_t checkedProduct(const KernelContext& c, const Shape& dims, size_t begin, size_t end, std::string_view quantity) {
  int64_t p = 1;
  for (size_t i = begin; i < end && i < dims.size(); ++i) {
    if (dims[i] < 0) c.fail(fmt::format("has a negative dimension {} in its {} {}", dims[i], quantity, shapeText(dims)));
    if (dims[i] == 0) return 0;
  }
  for (size_t i = begin; i < end && i < dims.size(); ++i) {
    if (__builtin_mul_overflow(p, dims[i], &p)) c.fail(fmt::format("has a {} beyond int64 (the product of {})", quantity, shapeText(dims)));
  }
  return p;
}

int64_t checkedInteger(const KernelContext& c, double v, std::string_view quantity) {
  // 2^63 is the first double above int64; -2^63 itself fits.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(v >= -kLimit && v < kLimit)) c.fail(fmt::format("has a {} of {} that is no int64", quantity, v));
  return static_cast<int64_t>(v);
}

void placeWindow(const KernelContext& c, WindowAxis& a, std::string_view autoPad, bool ceilMode) {
  if (a.kernel < 1 || a.stride < 1 || a.dilation < 1 || a.padBegin < 0 || a.padEnd < 0) {
    c.fail(fmt::format("has an invalid kernel {}, stride {}, dilation {} or pads {} and {}", a.kernel, a.stride, a.dilation, a.padBegin,
                       a.padEnd));
  }
  const int64_t extent = checkedAdd(c, checkedMul(c, a.kernel - 1, a.dilation, "dilated kernel"), 1, "dilated kernel");
  if (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
    a.out = ceilDivide(a.in, a.stride);
    const int64_t reach = checkedAdd(c, checkedMul(c, std::max<int64_t>(a.out - 1, 0), a.stride, "window reach"), extent, "window reach");
    const int64_t total = std::max<int64_t>(reach - a.in, 0);
    a.padBegin = autoPad == "SAME_UPPER" ? total / 2 : total - total / 2;
    a.padEnd = total - a.padBegin;
    return;
  }
  if (autoPad == "VALID") a.padBegin = a.padEnd = 0;
  const int64_t span = checkedSub(c, checkedAdd(c, checkedAdd(c, a.in, a.padBegin, "padded input"), a.padEnd, "padded input"), extent,
                                  "padded input");
  if (span < 0) c.fail("has a kernel larger than the padded input");
  a.out = checkedAdd(c, ceilMode ? ceilDivide(span, a.stride) : span / a.stride, 1, "output length");
  // A last window that would start inside the end padding is dropped.
  if (ceilMode && checkedMul(c, a.out - 1, a.stride, "window reach") >= a.in + a.padBegin) --a.out;
}

Shape windowAttribute(const KernelContext& c, std::string_view name, size_t length, int64_t fallback) {
  const auto* given = c.node.intsAttribute(name);
  if (given == nullptr) return Shape(length, fallback);
  if (given->size() != length) {
    c.fail(fmt::format("has {} values in '{}' where its input needs {}", given->size(), name, length));
  }
  return Shape(given->begin(), given->end());
}

namespace {

const std::unordered_map<std::string_view, OperatorEntry>& operatorTable() {
  static const auto table = [] {
    OperatorTable entries;
    addElementwiseOperators(entries);
    addShapeOperators(entries);
    addMatrixOperators(entries);
    addReductionOperators(entries);
    addNormalizationOperators(entries);
    addPoolOperators(entries);
    addRecurrentOperators(entries);
    addControlFlowOperators(entries);
    addSequenceOperators(entries);
    addStringOperators(entries);
    addQuantizedOperators(entries);
    addActivationOperators(entries);
    addIndexingOperators(entries);
    addSignalOperators(entries);
    addChannelNormalizationOperators(entries);
    addEinsumOperator(entries);
    addResizeOperators(entries);
    return std::unordered_map<std::string_view, OperatorEntry>(entries.begin(), entries.end());
  }();
  return table;
}

}  // namespace

// Forms of operator sets 7 to 21 whose signature or meaning changed, and where the kernels follow them
// (by KernelContext::opset). Changes that only add element types need nothing: tensors of types the
// executor lacks are refused anyway.
//
//   operator              set  form                                                  handled in
//   Add Sub Mul Div ...     7  numpy broadcasting                                      ElementwiseOperators
//   Max Min Sum Mean        8  broadcasting                                            ElementwiseOperators
//   AveragePool MaxPool    10  ceil_mode                                               PoolOperators
//   Slice                  10  starts, ends, axes, steps as inputs                     ShapeOperators
//   TopK                   10  k as an input                                           ReductionOperators
//   Pad                    11  pads and value as inputs                                ShapeOperators
//   Clip                   11  min and max as inputs                                   ElementwiseOperators
//   ReduceSum              13  axes as an input, noop_with_empty_axes                  ReductionOperators
//   Split                  13  split sizes as an input                                 ShapeOperators
//   Squeeze Unsqueeze      13  axes as an input                                        ShapeOperators
//   Softmax LogSoftmax     13  along one axis (before: as a matrix from the axis on)   ReductionOperators
//   Hardmax                13  the same                                                ReductionOperators
//   Reshape                14  allowzero                                               ShapeOperators
//   Shape                  15  start, end                                              ShapeOperators
//   Resize                 11  roi, scales, sizes as inputs (before: scales only)      ResizeOperators
//   Resize                 11  tf_half_pixel_for_nn (only at 11)                       ResizeOperators
//   Dropout                12  ratio and training_mode as inputs                       ActivationOperators
//   GatherND               12  batch_dims                                              IndexingOperators
//   QuantizeLinear ...     13  axis (per-axis scales)                                  QuantizedOperators
//   ScatterND ScatterElements 16 reduction (max and min from 18)                       IndexingOperators
//   OptionalHasElement     18  a tensor or sequence input, or none                     SequenceOperators
//   OptionalGetElement     18  a tensor or sequence input                              SequenceOperators
//   Reduce* (not Sum)      18  axes as an optional input, noop_with_empty_axes         ReductionOperators
//   Split                  18  num_outputs (the last part may be shorter)              ShapeOperators
//   Pad                    18  axes as an optional input                               ShapeOperators
//   AveragePool            19  dilations                                               PoolOperators
//   Pad                    19  mode wrap                                               ShapeOperators
//   Cast CastLike          19  saturate: only for 8-bit float types, which are refused
//   Equal                  19  strings: refused (Equal takes no string tensors)
//   ReduceMax ReduceMin    20  bool tensors: refused
//   Resize                 18  antialias, axes, keep_aspect_ratio_policy: refused
//   Resize                 19  half_pixel_symmetric: refused                           ResizeOperators
//   DFT                    20  dft_length and axis as inputs                           SignalOperators
//   QuantizeLinear ...     21  block_size: refused
//   sets 19 to 21, others      element types only
//
// A network importing a set newer than kNewestOperatorSet is refused at load rather than run with
// forms nobody checked; an operator added later whose newer form is not handled refuses it here too.
void checkOperatorVersion(const Node& node) {
  if (node.opset > kNewestOperatorSet) {
    throw MLModelError::invalidModel(fmt::format("{}: operator {} at operator set {} is newer than this executor knows (up to {}).",
                                                 node.label(), node.opType, node.opset, kNewestOperatorSet));
  }
}

namespace {

// An attribute or an input that an operator has only in some of its sets: from `from` on, and before
// `until` (0: still there). Given at another set, the node means something else there, so it is
// refused. `unsupported` marks a form the kernels lack: refused wherever it exists, unless the
// attribute holds `harmless`, the value that keeps the older meaning.
struct Form {
  std::string_view operators;  // separated by spaces
  int from = 1;
  int until = 0;
  std::string_view attribute = {};
  int input = -1;
  std::string_view inputName = {};
  bool unsupported = false;
  std::string_view harmless = {};
};

constexpr std::string_view kReducedAt18 = "ReduceMean ReduceMax ReduceMin ReduceProd ReduceL1 ReduceL2 ReduceLogSum ReduceLogSumExp ReduceSumSquare";

constexpr Form kForms[] = {
    {"Squeeze Unsqueeze", 1, 13, "axes"},
    {"Squeeze Unsqueeze", 13, 0, {}, 1, "axes"},
    {"ReduceSum", 1, 13, "axes"},
    {"ReduceSum", 13, 0, {}, 1, "axes"},
    {"ReduceSum", 13, 0, "noop_with_empty_axes"},
    {kReducedAt18, 1, 18, "axes"},
    {kReducedAt18, 18, 0, {}, 1, "axes"},
    {kReducedAt18, 18, 0, "noop_with_empty_axes"},
    {"Split", 1, 13, "split"},
    {"Split", 13, 0, {}, 1, "split"},
    {"Split", 18, 0, "num_outputs"},
    {"Slice", 1, 10, "starts"},
    {"Slice", 1, 10, "ends"},
    {"Slice", 1, 10, "axes"},
    {"Slice", 10, 0, {}, 1, "starts"},
    {"Slice", 10, 0, {}, 2, "ends"},
    {"Slice", 10, 0, {}, 3, "axes"},
    {"Slice", 10, 0, {}, 4, "steps"},
    {"TopK", 1, 10, "k"},
    {"TopK", 10, 0, {}, 1, "k"},
    {"TopK", 11, 0, "largest"},
    {"TopK", 11, 0, "sorted"},
    {"Pad", 1, 11, "pads"},
    {"Pad", 1, 11, "value"},
    {"Pad", 11, 0, {}, 1, "pads"},
    {"Pad", 11, 0, {}, 2, "constant_value"},
    {"Pad", 18, 0, {}, 3, "axes"},
    {"Clip", 1, 11, "min"},
    {"Clip", 1, 11, "max"},
    {"Clip", 11, 0, {}, 1, "min"},
    {"Clip", 11, 0, {}, 2, "max"},
    {"Dropout", 1, 12, "ratio"},
    {"Dropout", 12, 0, {}, 1, "ratio"},
    {"Dropout", 12, 0, {}, 2, "training_mode"},
    {"Resize", 11, 0, {}, 2, "scales"},
    {"Resize", 11, 0, {}, 3, "sizes"},
    {"Resize", 11, 0, "coordinate_transformation_mode"},
    {"Resize", 11, 0, "cubic_coeff_a"},
    {"Resize", 11, 0, "exclude_outside"},
    {"Resize", 11, 0, "extrapolation_value"},
    {"Resize", 11, 0, "nearest_mode"},
    {"Resize", 18, 0, "antialias", -1, {}, true, "0"},
    {"Resize", 18, 0, "axes", -1, {}, true},
    {"Resize", 18, 0, "keep_aspect_ratio_policy", -1, {}, true, "stretch"},
    {"DFT", 1, 20, "axis"},
    {"DFT", 20, 0, {}, 2, "axis"},
    {"Reshape", 14, 0, "allowzero"},
    {"Shape", 15, 0, "start"},
    {"Shape", 15, 0, "end"},
    {"GatherND", 12, 0, "batch_dims"},
    {"ScatterElements ScatterND", 16, 0, "reduction"},
    {"AveragePool", 19, 0, "dilations"},
    {"QuantizeLinear DequantizeLinear", 13, 0, "axis"},
    {"QuantizeLinear DequantizeLinear", 21, 0, "block_size", -1, {}, true, "0"},
    {"Cast CastLike", 19, 0, "saturate"},
};

bool names(std::string_view operators, std::string_view opType) {
  while (!operators.empty()) {
    const size_t space = operators.find(' ');
    if (operators.substr(0, space) == opType) return true;
    if (space == std::string_view::npos) break;
    operators.remove_prefix(space + 1);
  }
  return false;
}

std::string setsOf(const Form& form) {
  if (form.until == 0) return fmt::format("from operator set {} on", form.from);
  if (form.from <= 1) return fmt::format("before operator set {}", form.until);
  return fmt::format("at operator sets {} to {}", form.from, form.until - 1);
}

// The set from which the operator takes tensors of `type` in a form the kernels lack.
std::optional<int> elementTypeForm(std::string_view opType, ElementType type) {
  if (opType == "Equal" && type == ElementType::string) return 19;
  if ((opType == "ReduceMax" || opType == "ReduceMin") && type == ElementType::bool_) return 20;
  return std::nullopt;
}

bool holdsHarmless(const Attribute& attribute, std::string_view harmless) {
  if (harmless.empty()) return false;
  if (attribute.kind == Attribute::Kind::stringValue) return attribute.s == harmless;
  return attribute.kind == Attribute::Kind::intValue && std::to_string(attribute.i) == harmless;
}

}  // namespace

void checkOperatorForms(const Node& node) {
  for (const Form& form : kForms) {
    if (!names(form.operators, node.opType)) continue;
    const bool inSet = node.opset >= form.from && (form.until == 0 || node.opset < form.until);
    if (!form.attribute.empty()) {
      auto it = node.attributes.find(form.attribute);
      if (it == node.attributes.end()) continue;
      if (!inSet) {
        throw MLModelError::invalidModel(fmt::format("{}: operator {} at operator set {} has no attribute '{}' (it has one {}).",
                                                     node.label(), node.opType, node.opset, form.attribute, setsOf(form)));
      }
      if (form.unsupported && !holdsHarmless(it->second, form.harmless)) {
        throw MLModelError::unsupportedOperator(fmt::format("{}: operator {} at operator set {} with attribute '{}' is not supported.",
                                                            node.label(), node.opType, node.opset, form.attribute));
      }
      continue;
    }
    const auto index = static_cast<size_t>(form.input);
    if (!inSet && index < node.inputs.size() && node.inputs[index] >= 0) {
      throw MLModelError::invalidModel(fmt::format("{}: operator {} at operator set {} has no input {} '{}' (it has one {}).",
                                                   node.label(), node.opType, node.opset, form.input, form.inputName, setsOf(form)));
    }
  }
}

namespace {

struct AttributeKind {
  std::string_view opType, attribute;
  Attribute::Kind kind;
  std::string_view kindName;
  int since;
};

constexpr AttributeKind kAttributeKinds[] = {
#include "platform/ml/AttributeKindTable.inc"
};

static_assert(std::is_sorted(std::begin(kAttributeKinds), std::end(kAttributeKinds), [](const AttributeKind& a, const AttributeKind& b) {
  return std::tie(a.opType, a.attribute, a.since) < std::tie(b.opType, b.attribute, b.since);
}));

// The row that gives the kind of the operator's attribute at `opset` (the first where the set is older
// than any), or null when its schema has none. The rows are sorted by operator, attribute and set.
const AttributeKind* attributeKindAt(std::string_view opType, std::string_view attribute, int opset) {
  auto key = [](const AttributeKind& row) { return std::pair(row.opType, row.attribute); };
  const auto [first, last] = std::equal_range(std::begin(kAttributeKinds), std::end(kAttributeKinds), std::pair(opType, attribute),
                                              [&](const auto& a, const auto& b) {
                                                if constexpr (std::is_same_v<std::decay_t<decltype(a)>, AttributeKind>) return key(a) < b;
                                                else return a < key(b);
                                              });
  if (first == last) return nullptr;
  const AttributeKind* found = first;
  for (auto it = first; it != last; ++it) {
    if (it->since <= opset) found = it;
  }
  return found;
}

}  // namespace

void checkAttributeKinds(const Node& node) {
  for (const auto& [name, attribute] : node.attributes) {
    const AttributeKind* expected = attributeKindAt(node.opType, name, node.opset);
    if (expected == nullptr || expected->kind == attribute.kind) continue;
    throw MLModelError::invalidModel(fmt::format("{}: attribute '{}' of operator {} is {}, where operator set {} takes {}.", node.label(), name,
                                                 node.opType, attributeKindName(attribute.kind), node.opset, expected->kindName));
  }
}

std::vector<std::pair<std::string_view, Attribute::Kind>> schemaAttributes(std::string_view opType, int opset) {
  std::vector<std::pair<std::string_view, Attribute::Kind>> attributes;
  for (const AttributeKind& row : kAttributeKinds) {
    if (row.opType != opType || (!attributes.empty() && attributes.back().first == row.attribute)) continue;
    attributes.emplace_back(row.attribute, attributeKindAt(opType, row.attribute, opset)->kind);
  }
  return attributes;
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

const OperatorEntry* findOperator(std::string_view opType) {
  const auto& table = operatorTable();
  auto it = table.find(opType);
  return it == table.end() ? nullptr : &it->second;
}

std::vector<std::string> supportedOperators() {
  std::vector<std::string> names;
  for (const auto& entry : operatorTable()) names.emplace_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform::ml
