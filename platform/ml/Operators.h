#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/Graph.h"
#include "platform/ml/Tensor.h"

namespace platform::ml {

// What a kernel sees of one node application: the node, its input tensors (null for omitted
// optional inputs and for inputs that are not tensors) and the outputs to fill (one per node output,
// omitted ones stay empty). Kernels that take values (sequences, optionals) also see every input as
// a value and may fill valueOutputs instead; kernels with subgraphs run them in `scope`.
struct KernelContext {
  const Node& node;
  std::vector<const Tensor*> inputs;
  std::vector<Tensor> outputs;
  int opset = 0;
  std::vector<const Value*> values = {};
  std::vector<Value> valueOutputs = {};
  const Frame* scope = nullptr;

  size_t inputCount() const { return inputs.size(); }
  bool hasInput(size_t index) const { return index < inputs.size() && inputs[index] != nullptr; }
  // The input as a value; null when omitted. Only for kernels that take values.
  const Value* valueInput(size_t index) const { return index < values.size() ? values[index] : nullptr; }
  // The input; throws MLModelError(generic) naming the node when it is missing.
  const Tensor& input(size_t index) const;
  bool wantsOutput(size_t index) const { return index < node.outputs.size() && node.outputs[index] >= 0; }
  // Throws MLModelError(generic) with the node's label in front of `message`.
  [[noreturn]] void fail(const std::string& message) const;
  // Throws CancellationError when the run was asked to stop.
  void throwIfStopped() const;
  // Charges `units` of work (about one multiply-add each) to the run and looks at its stop once every
  // kWorkPerStopCheck units: throws CancellationError when the run was asked to stop. Kernels whose
  // work is not bounded by a small constant per element of their inputs and outputs (a window, patch
  // or sum per output) charge it as they go, in slices small enough that a stop ends them soon.
  // REQUIRES: units >= 0.
  void chargeWork(int64_t units) const {
    if (units < kWorkPerStopCheck - uncheckedWork) {
      uncheckedWork += units;
      return;
    }
    uncheckedWork = 0;
    throwIfStopped();
  }

  // About a millisecond of work between two looks at the stop.
  static constexpr int64_t kWorkPerStopCheck = int64_t{1} << 20;
  // Work charged since the stop was last looked at.
  mutable int64_t uncheckedWork = 0;
};

// The kernel running on this thread, or null between nodes (RunningKernel sets it).
inline thread_local const KernelContext* tRunningKernel = nullptr;

// Charges `units` of work to the kernel running on this thread (KernelContext::chargeWork): helpers
// below the kernels (copies, new tensors) charge theirs, so that a loop of them looks at the stop.
// Does nothing where no kernel runs.
inline void chargeRunningWork(int64_t units) {
  if (const KernelContext* running = tRunningKernel) running->chargeWork(units);
}

// Marks `context` as the kernel running on this thread for as long as it lives (a subgraph's nodes
// inside it mark their own).
class RunningKernel {
 public:
  explicit RunningKernel(const KernelContext& context) : previous_(tRunningKernel) { tRunningKernel = &context; }
  ~RunningKernel() { tRunningKernel = previous_; }
  RunningKernel(const RunningKernel&) = delete;
  RunningKernel& operator=(const RunningKernel&) = delete;

 private:
  const KernelContext* previous_;
};

// The gate every node passes before its kernel runs: refuses, naming the node and the quantity, a node
// of more than kMaxNodeInputs inputs, a sequence input of more than kMaxSequenceLength tensors, and
// string inputs of more than kMaxTensorBytes bytes together. Each tensor keeps kMaxRank and
// kMaxVolume from the moment it is made (shapeCount), and outputs are charged where they are made
// (Tensor, Value::sequence, Tensor::setString).
void checkNodeBounds(const KernelContext& c);

using Kernel = void (*)(KernelContext&);

// An attribute the kernel handles in some of its values only, as the kernel declares it: a node that
// gives another value is refused at load. `values` lists the values handled, separated by spaces; when
// it is empty the kernel handles none and the attribute must be left out. A list attribute is handled
// when it is `values` once or repeated whole (a recurrent layer's activations, once per direction).
struct HandledValues {
  std::string_view attribute;
  std::string_view values = {};
};

struct OperatorEntry {
  Kernel kernel = nullptr;
  // Float16 inputs are widened to float32 before the kernel and float32 outputs narrowed back after.
  bool widensFloat16 = true;
  // The kernel takes and gives sequences and optionals (KernelContext::values, valueOutputs).
  bool takesValues = false;
  // Checks a loaded node (its subgraphs against its inputs and outputs); throws
  // MLModelError(invalidModel) naming the node.
  void (*check)(const Node&) = nullptr;
  // The kernel handles string tensors (those that take values do too); others are refused them.
  bool takesStrings = false;
  // Checks a loaded node against what is known of its inputs before any run: per input, the value of
  // a constant or initializer (else null) and the element type of a constant or graph input (else
  // undefined). Throws MLModelError naming the node.
  void (*checkInputs)(const Node&, const std::vector<const Tensor*>& constants, const std::vector<ElementType>& types) = nullptr;
  // The attributes whose meaning the kernel has for some values only; every other attribute of the
  // operator's schema it handles in every value (or it changes nothing the kernel computes).
  std::span<const HandledValues> handles = {};
};

// The newest ONNX operator set whose forms the kernels follow.
constexpr int kNewestOperatorSet = 21;

// Refuses, with MLModelError(invalidModel) naming the node, the operator and the version, a node
// whose imported operator set this executor does not know, or at which its operator does not exist.
void checkOperatorVersion(const Node& node);

// Refuses, with MLModelError naming the node, the operator and the version, a node that does not fit
// its operator's signature at its imported set (invalidModel: an attribute or input the operator does
// not have there, an attribute of another kind, a required attribute or input missing, too few inputs
// or too many outputs), and one with an attribute value its kernel does not handle (unsupportedOperator,
// from the kernel's OperatorEntry::handles).
// The signatures of sets up to 17 come from the ONNX operator schemas (OperatorSchema.h).
// REQUIRES: the node's attributes, inputs and outputs are read.
void checkOperatorForms(const Node& node);

// The attributes the schema of `opType` gives it at `opset` (the table's sets up to 17 and the
// later forms after them), each with its kind; empty for an operator the schemas lack. For tests and
// diagnostics.
std::vector<std::pair<std::string_view, Attribute::Kind>> schemaAttributes(std::string_view opType, int opset);

// Refuses with MLModelError(unsupportedElementType), naming form and set, an element type that the
// node's operator takes only in a form the kernels lack (strings for Equal, bools for ReduceMax and
// ReduceMin). Does nothing for any other type.
void refuseElementTypeForm(const Node& node, ElementType type);

// The kernel of an ONNX operator of the default domain, or null when this executor lacks it.
const OperatorEntry* findOperator(std::string_view opType);
std::vector<std::string> supportedOperators();

}  // namespace platform::ml
