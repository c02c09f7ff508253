/*
 * Gives kernels their shared support and finds each operator's kernel by name. KernelContext gets
 * its input accessor, its error throw that puts the node's label first, and its stop check here.
 * checkNodeBounds runs before every kernel to cap the input count, sequence lengths and total
 * string bytes. Overflow-checked helpers compute shape products, convert doubles to integers and
 * place pooling windows. A registry is built once from each operator family's add function and
 * serves both findOperator and supportedOperators.
 */
#include "platform/ml/Operators.h"

#include <algorithm>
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
  // hasInput is false both past the end and for a null slot (an omitted input or one that is not a
  // tensor), so the dereference below only runs on a present tensor because fail never returns.
  if (!hasInput(index)) fail(fmt::format("needs input {}", index));
  return *inputs[index];
}

void KernelContext::fail(const std::string& message) const {
  throw MLModelError::generic(fmt::format("{}: {}.", node.label(), message));
}

void KernelContext::throwIfStopped() const {
  if (scope != nullptr) scope->throwIfStopped();
}

void checkNodeBounds(const KernelContext& c) {
  const size_t inputs = c.node.inputs.size();
  if (static_cast<int64_t>(inputs) > kMaxNodeInputs) c.fail(fmt::format("takes {} inputs, above the most of {}", inputs, kMaxNodeInputs));
  // Only kernels that take strings or values are given strings or sequences.
  if (!c.node.op->takesStrings && !c.node.op->takesValues) return;
  // One running total covers tensor strings and string-sequence elements across all inputs. It is
  // checked after each input, so the error comes at the first input that pushes it past
  // kMaxTensorBytes.
  int64_t stringBytes = 0;
  for (size_t k = 0; k < inputs; ++k) {
    // A slot past c.inputs or a null tensor falls to the value path, where valueInput gives null
    // for kernels that hold no values.
    if (const Tensor* t = k < c.inputs.size() ? c.inputs[k] : nullptr) {
      if (t->type() == ElementType::string) stringBytes += t->stringBytes();
    } else if (const Value* v = c.valueInput(k); v != nullptr && v->isSequence()) {
      const auto& elements = v->elements();
      if (static_cast<int64_t>(elements.size()) > kMaxSequenceLength) {
        c.fail(fmt::format("takes a sequence of {} tensors as input {}, above the most of {}", elements.size(), k, kMaxSequenceLength));
      }
      // Elements were bounded as they were made; only their strings add up here.
      if (v->elementType() == ElementType::string) {
        for (const Tensor& e : elements) stringBytes += e.stringBytes();
      }
    }
    if (stringBytes > kMaxTensorBytes) c.fail(fmt::format("takes strings of {} bytes, above the most of {}", stringBytes, kMaxTensorBytes));
  }
}

void failOverflow(const KernelContext& c, std::string_view quantity, int64_t a, char operation, int64_t b) {
  c.fail(fmt::format("has a {} beyond int64 ({} {} {})", quantity, a, operation, b));
}

int64_t checkedProduct(const KernelContext& c, const Shape& dims, size_t begin, size_t end, std::string_view quantity) {
  // An empty or out-of-range [begin, end) gives 1. The first pass returns 0 on any zero dimension
  // before multiplying, so {0, 2^40, 2^40} gives 0 instead of an overflow failure.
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
  // NaN fails both comparisons and is refused. Values in range are truncated toward zero, so 3.7
  // gives 3 and -3.7 gives -3.
  if (!(v >= -kLimit && v < kLimit)) c.fail(fmt::format("has a {} of {} that is no int64", quantity, v));
  return static_cast<int64_t>(v);
}

void placeWindow(const KernelContext& c, WindowAxis& a, std::string_view autoPad, bool ceilMode) {
  if (a.kernel < 1 || a.stride < 1 || a.dilation < 1 || a.padBegin < 0 || a.padEnd < 0) {
    c.fail(fmt::format("has an invalid kernel {}, stride {}, dilation {} or pads {} and {}", a.kernel, a.stride, a.dilation, a.padBegin,
                       a.padEnd));
  }
  const int64_t extent = checkedAdd(c, checkedMul(c, a.kernel - 1, a.dilation, "dilated kernel"), 1, "dilated kernel");
  // Worked example: in=5, stride=2, kernel=3, dilation=1 gives extent 3, out 3, reach 7 and total
  // 2. SAME_UPPER splits the padding 1/1. With total 3, SAME_UPPER gives 1/2 and SAME_LOWER gives
  // 2/1, so SAME_LOWER puts the odd pad at the start.
  if (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
    a.out = ceilDivide(a.in, a.stride);
    const int64_t reach = checkedAdd(c, checkedMul(c, std::max<int64_t>(a.out - 1, 0), a.stride, "window reach"), extent, "window reach");
    const int64_t total = std::max<int64_t>(reach - a.in, 0);
    a.padBegin = autoPad == "SAME_UPPER" ? total / 2 : total - total / 2;
    a.padEnd = total - a.padBegin;
    return;
  }
  // Any other autoPad keeps the pads as given.
  if (autoPad == "VALID") a.padBegin = a.padEnd = 0;
  const int64_t span = checkedSub(c, checkedAdd(c, checkedAdd(c, a.in, a.padBegin, "padded input"), a.padEnd, "padded input"), extent,
                                  "padded input");
  if (span < 0) c.fail("has a kernel larger than the padded input");
  // With in=5, no pads, kernel=2, stride=2, the span is 3. Floor mode gives out 2. Ceil mode gives
  // 3, and that last window starts at 4, which is below 5, so it is kept.
  a.out = checkedAdd(c, ceilMode ? ceilDivide(span, a.stride) : span / a.stride, 1, "output length");
  // A last window that would start inside the end padding is dropped.
  if (ceilMode && checkedMul(c, a.out - 1, a.stride, "window reach") >= a.in + a.padBegin) --a.out;
}

Shape windowAttribute(const KernelContext& c, std::string_view name, size_t length, int64_t fallback) {
  const auto* given = c.node.intsAttribute(name);
  // When the attribute is absent, every axis gets the fallback. A given list must have exactly
  // `length` values.
  if (given == nullptr) return Shape(length, fallback);
  if (given->size() != length) {
    c.fail(fmt::format("has {} values in '{}' where its input needs {}", given->size(), name, length));
  }
  return Shape(given->begin(), given->end());
}

namespace {

const std::unordered_map<std::string_view, OperatorEntry>& operatorTable() {
  // The table is built on the first call only, and the function-local static makes that first
  // construction run once even across threads.
  static const auto table = [] {
    OperatorTable entries;
    addElementwiseOperators(entries);
    addUnaryOperators(entries);
    addComparisonOperators(entries);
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

const OperatorEntry* findOperator(std::string_view opType) {
  const auto& table = operatorTable();
  auto it = table.find(opType);
  // Gives null for any name no add function registered.
  return it == table.end() ? nullptr : &it->second;
}

std::vector<std::string> supportedOperators() {
  std::vector<std::string> names;
  for (const auto& entry : operatorTable()) names.emplace_back(entry.first);
  // Sorted because unordered_map iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform::ml
