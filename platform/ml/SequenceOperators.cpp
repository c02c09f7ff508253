// Sequences of tensors and optionals as values inside a network.

#include <algorithm>

#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

// Fetches input `index` as a Value of any kind (tensor, sequence or optional) and fails the node
// when that input is absent or holds an empty value, so callers may use the reference without a
// further check.
const Value& valueAt(const KernelContext& c, size_t index) {
  const Value* value = c.valueInput(index);
  if (value == nullptr || value->empty()) c.fail(fmt::format("needs input {}", index));
  return *value;
}

// Returns the elements by reference: the kernels that change a sequence (SequenceInsert,
// SequenceErase) copy them into a vector of their own, so the input sequence stays as it was.
const std::vector<Tensor>& sequenceAt(const KernelContext& c, size_t index) {
  const Value& value = valueAt(c, index);
  if (!value.isSequence()) c.fail(fmt::format("takes a sequence as input {}, not {}", index, value.kindName()));
  return value.elements();
}

// A rank-0 int64 tensor holding `value`, the form of SequenceLength's output.
Tensor int64Scalar(int64_t value) {
  Tensor t(ElementType::int64, {});
  t.data<int64_t>()[0] = value;
  return t;
}

// A position into a sequence of `size` elements; negative counts from the end. `size` itself is
// allowed where an element may be appended.
size_t position(const KernelContext& c, size_t input, size_t size, bool endAllowed) {
  const Tensor& p = c.input(input);
  // SequenceInsert's position keeps the one-element form that published networks give it.
  const bool scalar = p.rank() == 0 || (endAllowed && p.count() == 1);
  // Only a rank-0 int32 or int64 tensor is taken, except that with `endAllowed` a one-element
  // tensor of any rank also passes; the value is then read as element 0.
  if (!scalar || (p.type() != ElementType::int32 && p.type() != ElementType::int64)) {
    c.fail(fmt::format("takes its position as an int32 or int64 scalar, not {} of shape {}", elementTypeName(p.type()), shapeText(p.shape())));
  }
  const int64_t n = static_cast<int64_t>(size);
  int64_t at = p.integerAt(0);
  // With endAllowed the valid range is [-n, n], otherwise [-n, n - 1]: for 3 elements, -1 becomes
  // 2, -3 becomes 0, and 3 is accepted only where it means appending.
  const int64_t last = endAllowed ? n : n - 1;
  if (at < -n || at > last) c.fail(fmt::format("position {} is outside a sequence of {} elements", at, size));
  if (at < 0) at += n;
  return static_cast<size_t>(at);
}

// The dtype attribute defaults to float32 and must name a supported element type; the sequence has
// no elements but still carries that type.
void sequenceEmptyKernel(KernelContext& c) {
  const auto type = static_cast<ElementType>(c.node.intAttribute("dtype", static_cast<int64_t>(ElementType::float32)));
  if (!isSupportedElementType(type)) c.fail(fmt::format("makes a sequence of unsupported type {}", elementTypeName(type)));
  c.valueOutputs[0] = Value::sequence(type, {});
}

// Each input tensor is copied in, and its type is compared with the first one's as soon as it is
// added, so one mismatch fails the node.
void sequenceConstructKernel(KernelContext& c) {
  std::vector<Tensor> elements;
  for (size_t i = 0; i < c.inputCount(); ++i) {
    elements.push_back(c.input(i));
    if (elements.back().type() != elements.front().type()) c.fail("mixes element types");
  }
  // With no inputs the loop never runs and front() is never read inside it; this check comes
  // before the read below.
  if (elements.empty()) c.fail("needs at least one tensor");
  const ElementType type = elements.front().type();
  c.valueOutputs[0] = Value::sequence(type, std::move(elements));
}

// The output takes the inserted tensor's element type: for a non-empty sequence the check below
// makes it equal to the sequence's, and an empty sequence takes on the new tensor's type whatever
// it was declared with.
void sequenceInsertKernel(KernelContext& c) {
  const Value& sequence = valueAt(c, 0);
  std::vector<Tensor> elements = sequenceAt(c, 0);
  const Tensor& tensor = c.input(1);
  if (!elements.empty() && tensor.type() != sequence.elementType()) c.fail("inserts a tensor of another element type");
  // Without a position the tensor is appended; for 2 elements, position -1 inserts before the last
  // one and position 2 appends.
  const size_t at = c.hasInput(2) ? position(c, 2, elements.size(), true) : elements.size();
  elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(at), tensor);
  c.valueOutputs[0] = Value::sequence(tensor.type(), std::move(elements));
}

// The position may not equal the size here, so it always names an existing element, which becomes
// the output value.
void sequenceAtKernel(KernelContext& c) {
  const auto& elements = sequenceAt(c, 0);
  c.valueOutputs[0] = elements[position(c, 1, elements.size(), false)];
}

void sequenceEraseKernel(KernelContext& c) {
  const Value& sequence = valueAt(c, 0);
  std::vector<Tensor> elements = sequenceAt(c, 0);
  // Checked first because the default position, size - 1, would wrap around as a size_t on an
  // empty sequence.
  if (elements.empty()) c.fail("erases from an empty sequence");
  const size_t at = c.hasInput(1) ? position(c, 1, elements.size(), false) : elements.size() - 1;
  elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(at));
  c.valueOutputs[0] = Value::sequence(sequence.elementType(), std::move(elements));
}

// The count of elements, given as an int64 scalar.
void sequenceLengthKernel(KernelContext& c) {
  c.valueOutputs[0] = int64Scalar(static_cast<int64_t>(sequenceAt(c, 0).size()));
}

// Elements [begin, begin + length) along `axis`.
Tensor sliceRange(const Tensor& x, int64_t axis, int64_t begin, int64_t length) {
  Shape shape = x.shape();
  // outer is the product of the dimensions before `axis` and inner that of those after it; each of
  // the outer blocks holds one contiguous run of length * inner elements. For shape [2, 5, 3],
  // axis 1, begin 1 and length 2, block o copies 6 elements from (o * 5 + 1) * 3 to o * 6.
  const int64_t outer = product(shape, 0, static_cast<size_t>(axis));
  const int64_t total = shape[static_cast<size_t>(axis)];
  const int64_t inner = product(shape, static_cast<size_t>(axis) + 1, shape.size());
  shape[static_cast<size_t>(axis)] = length;
  Tensor out(x.type(), shape, Tensor::Uninitialized{});
  // An empty slice is returned before any copy, so nothing is read from the source.
  if (out.count() == 0) return out;
  for (int64_t o = 0; o < outer; ++o) out.copyElements(x, (o * total + begin) * inner, o * length * inner, length * inner);
  return out;
}

void splitToSequenceKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", 0), x.rank());
  const int64_t total = x.shape()[static_cast<size_t>(axis)];
  // Parts of `chunk` each, the last what is left, unless sizes are given.
  int64_t chunk = 1;
  Shape sizes;
  const bool split = c.hasInput(1);
  // A scalar second input gives the chunk length, a 1-D one gives explicit sizes that
  // checkPartSizes tests against the axis length; with no second input the chunk stays 1, one part
  // per index.
  if (split && c.input(1).rank() == 0) {
    chunk = c.input(1).integerAt(0);
    if (chunk <= 0) c.fail(fmt::format("splits into chunks of {}", chunk));
  } else if (split) {
    sizes = c.input(1).integers();
    checkPartSizes(c, sizes, total);
  }
  // For a chunk, the count rounds up: an axis of 7 in chunks of 3 gives 3 parts.
  const int64_t count = split && c.input(1).rank() != 0 ? static_cast<int64_t>(sizes.size()) : ceilDivide(total, chunk);
  // The count is bounded before any part is made, so an oversized split fails without first
  // building a long list.
  if (count > kMaxSequenceLength) c.fail(fmt::format("splits into {} parts, above the most of {} a sequence may hold", count, kMaxSequenceLength));
  // keepdims is read only when no split input is given: then every part has length 1 along the
  // axis, which the squeeze removes.
  const bool squeeze = !split && c.node.intAttribute("keepdims", 1) == 0;
  std::vector<Tensor> parts;
  int64_t at = 0;
  for (int64_t k = 0; k < count; ++k) {
    // The last chunk takes what is left: with 7 and chunk 3, the sizes are 3, 3 and min(3, 1) = 1.
    const int64_t size = sizes.empty() ? std::min(chunk, total - at) : sizes[static_cast<size_t>(k)];
    Tensor part = sliceRange(x, axis, at, size);
    if (squeeze) {
      Shape shape = part.shape();
      shape.erase(shape.begin() + axis);
      part = part.reshaped(shape);
    }
    appendChecked(parts, std::move(part), "the list of parts");
    at += size;
  }
  c.valueOutputs[0] = Value::sequence(x.type(), std::move(parts));
}

void concatFromSequenceKernel(KernelContext& c) {
  const auto& elements = sequenceAt(c, 0);
  if (elements.empty()) c.fail("concatenates an empty sequence");
  const bool newAxis = c.node.intAttribute("new_axis", 0) != 0;
  const Shape& first = elements.front().shape();
  const int64_t rank = static_cast<int64_t>(first.size());
  // With new_axis the elements are stacked rather than joined, so the axis ranges over rank + 1
  // positions, one more than the elements have.
  const int64_t axis = normalizeAxis(c, c.node.intAttribute("axis", 0), newAxis ? rank + 1 : rank);
  Shape shape = first;
  if (newAxis) shape.insert(shape.begin() + axis, 1);
  int64_t total = 0;
  std::vector<Tensor> parts;
  for (const Tensor& e : elements) {
    // The rank first: a new axis past the end of a shorter shape is no place to insert one.
    if (e.shape().size() != first.size()) c.fail(fmt::format("cannot concatenate {} with {}", shapeText(e.shape()), shapeText(first)));
    Shape s = e.shape();
    if (newAxis) s.insert(s.begin() + axis, 1);
    bool fits = e.type() == elements.front().type();
    // Type must match the first element's, and every dimension but the join axis must match the
    // first element's shape (after any new axis is put in).
    for (size_t d = 0; fits && d < s.size(); ++d) fits = static_cast<int64_t>(d) == axis || s[d] == shape[d];
    if (!fits) c.fail(fmt::format("cannot concatenate {} with {}", shapeText(e.shape()), shapeText(first)));
    total += s[static_cast<size_t>(axis)];
    appendChecked(parts, e.reshaped(s), "the list of parts");
  }
  shape[static_cast<size_t>(axis)] = total;
  // An empty result is made through the tensor output slot and then moved into the value output
  // this operator writes.
  if (emptyResult(c, 0, elements.front().type(), shape)) {
    c.valueOutputs[0] = std::move(c.outputs[0]);
    return;
  }
  Tensor out(elements.front().type(), shape, Tensor::Uninitialized{});
  const int64_t outer = product(shape, 0, static_cast<size_t>(axis));
  const int64_t inner = product(shape, static_cast<size_t>(axis) + 1, shape.size());
  int64_t offset = 0;
  for (const Tensor& part : parts) {
    const int64_t length = part.shape()[static_cast<size_t>(axis)];
    for (int64_t o = 0; o < outer; ++o) {
      // Each part's block o lands after the parts already placed: with parts of lengths 2 and 3
      // along the axis, total 5, block o of the second part starts at (o * 5 + 2) * inner.
      out.copyElements(part, o * length * inner, (o * total + offset) * inner, length * inner);
    }
    offset += length;
  }
  c.valueOutputs[0] = out;
}

// Runs at load: the kernel dereferences the body without testing it for null and reads the body's
// declared output types by node output number, which this check makes valid.
void checkSequenceMap(const Node& node) {
  const Graph* body = node.graphAttribute("body");
  auto refuse = [&](const std::string& problem) {
    throw MLModelError::invalidModel(fmt::format("{}: {}.", node.label(), problem));
  };
  if (body == nullptr) refuse("has no subgraph 'body'");
  if (body->inputs().size() != node.inputs.size()) {
    refuse(fmt::format("its body takes {} inputs, the node gives {}", body->inputs().size(), node.inputs.size()));
  }
  if (body->outputs().size() != node.outputs.size()) {
    refuse(fmt::format("its body gives {} outputs for {}", body->outputs().size(), node.outputs.size()));
  }
}

void sequenceMapKernel(KernelContext& c) {
  const Graph& body = *c.node.graphAttribute("body");
  // Input 0 must be a sequence and fixes the number of iterations; other inputs that are sequences
  // must have as many elements.
  const size_t count = sequenceAt(c, 0).size();
  for (size_t i = 1; i < c.node.inputs.size(); ++i) {
    const Value& extra = valueAt(c, i);
    if (extra.isSequence() && extra.elements().size() != count) c.fail("maps sequences of different lengths");
  }
  std::vector<std::vector<Tensor>> outputs(c.node.outputs.size());
  for (size_t k = 0; k < count; ++k) {
    // A stop request is checked before each run of the body, so a long sequence can be interrupted
    // between elements.
    c.scope->throwIfStopped();
    std::vector<Value> inputs;
    for (size_t i = 0; i < c.node.inputs.size(); ++i) {
      const Value& v = valueAt(c, i);
      // A sequence input gives the body its k-th element as a tensor; any other value is passed
      // whole on every iteration.
      inputs.emplace_back(v.isSequence() ? Value(v.elements()[k]) : v);
    }
    auto results = body.runBody(*c.scope, std::move(inputs));
    for (size_t j = 0; j < results.size(); ++j) {
      if (!results[j].isTensor()) c.fail("gets a body output that is not a tensor");
      appendChecked(outputs[j], results[j].tensor(), "the outputs of the body");
    }
  }
  for (size_t j = 0; j < outputs.size(); ++j) {
    const ElementType declared = body.outputs()[j].type;
    // With zero iterations no result shows the element type, so the body's declared output type is
    // used, or float32 when it declares none.
    const ElementType type = outputs[j].empty() ? (declared == ElementType::undefined ? ElementType::float32 : declared)
                                                : outputs[j].front().type();
    c.valueOutputs[j] = Value::sequence(type, std::move(outputs[j]));
  }
}

void optionalKernel(KernelContext& c) {
  const Value* value = c.valueInput(0);
  // An absent or empty input gives a none optional; any other value is passed through as it is.
  c.valueOutputs[0] = value != nullptr && !value->empty() ? *value : Value::none();
}

void optionalHasElementKernel(KernelContext& c) {
  const Value* value = c.valueInput(0);
  Tensor t(ElementType::bool_, {});
  // True only for a value that is present, not empty and not none.
  t.data<bool>()[0] = value != nullptr && !value->empty() && !value->isNone();
  c.valueOutputs[0] = t;
}

void optionalGetElementKernel(KernelContext& c) {
  const Value& value = valueAt(c, 0);
  // valueAt already refuses an absent input; a none optional is refused here, and anything else is
  // passed through.
  if (value.isNone()) c.fail("reads an empty optional");
  c.valueOutputs[0] = value;
}

}  // namespace

void addSequenceOperators(OperatorTable& table) {
  // Every sequence and optional operator registers with the same two flags after its kernel; only
  // SequenceMap also has a load check.
  table.insert(table.end(), {
      {"SequenceEmpty", {sequenceEmptyKernel, false, true}},
      {"SequenceConstruct", {sequenceConstructKernel, false, true}},
      {"SequenceInsert", {sequenceInsertKernel, false, true}},
      {"SequenceAt", {sequenceAtKernel, false, true}},
      {"SequenceErase", {sequenceEraseKernel, false, true}},
      {"SequenceLength", {sequenceLengthKernel, false, true}},
      {"SplitToSequence", {splitToSequenceKernel, false, true}},
      {"ConcatFromSequence", {concatFromSequenceKernel, false, true}},
      {"SequenceMap", {sequenceMapKernel, false, true, checkSequenceMap}},
      {"Optional", {optionalKernel, false, true}},
      {"OptionalHasElement", {optionalHasElementKernel, false, true}},
      {"OptionalGetElement", {optionalGetElementKernel, false, true}},
  });
}

}  // namespace platform::ml
