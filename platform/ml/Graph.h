#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/Tensor.h"
#include "platform/ml/Value.h"

namespace platform::ml {

struct OperatorEntry;
struct ExecuteScratch;
class Graph;

// One attribute of a node.
struct Attribute {
  enum class Kind { floatValue, intValue, stringValue, tensor, floats, ints, strings, graph, graphs, typeProto, other };
  Kind kind = Kind::other;
  float f = 0;
  int64_t i = 0;
  std::string s;
  Tensor t;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::vector<std::string> strings;
  std::vector<std::shared_ptr<const Graph>> graphs;  // one for kind graph
};

// The ONNX name of an attribute kind ("INT", "FLOATS", ...).
std::string_view attributeKindName(Attribute::Kind kind);

// One operator application. Inputs and outputs are value slots of the graph; -1 marks an omitted
// optional input or output.
struct Node {
  std::string opType;
  std::string name;
  std::vector<int> inputs;
  std::vector<int> outputs;
  std::map<std::string, Attribute, std::less<>> attributes;
  const OperatorEntry* op = nullptr;
  int opset = 0;
  // Slots of the enclosing graph that the node's subgraphs read: they stay alive until the node ran.
  std::vector<int> implicitInputs;
  // The loader folded the activation that alone read this node's output into it: the output goes
  // through it in place as soon as the kernel made it.
  enum class Activation { none, relu, swish };
  Activation fusedActivation = Activation::none;
  // The loader folded the bias Add after this MatMul into it: its third input is a row added to every
  // row of the product.
  bool fusedBias = false;
  // The loader folded a Mul by a constant float scalar after this MatMul into it: the product (and
  // its bias, scaled at load) comes out multiplied by it.
  float productScale = 1.0f;
  // The loader folded the Add of another value after this MatMul into it: its last input is added to
  // the product (+ bias), in the pass that would otherwise clear the output.
  bool fusedResidual = false;
  // A 1-D Conv with constant weights [F, C, K]: the loader added them as a fourth input, laid out per
  // kernel tap, [K, F, C], so that each tap is one product over the input read in place, or for three
  // taps transformed for Winograd's F(2, 3), [4, F, C].
  enum class Taps { asGiven, perTap, winograd };
  Taps packedTaps = Taps::asGiven;

  bool hasAttribute(std::string_view key) const { return attributes.count(key) != 0; }
  // Each accessor gives the attribute under `key`, or `fallback` (null) when the node has none. One of
  // another kind is refused at load against the operator's schema; should a kernel still meet one, it
  // throws MLModelError(invalidModel) naming the node, the attribute and both kinds.
  int64_t intAttribute(std::string_view key, int64_t fallback) const;
  float floatAttribute(std::string_view key, float fallback) const;
  std::string stringAttribute(std::string_view key, const std::string& fallback) const;
  // The list, or null when the node has none under the key.
  const std::vector<int64_t>* intsAttribute(std::string_view key) const;
  const std::vector<float>* floatsAttribute(std::string_view key) const;
  const Tensor* tensorAttribute(std::string_view key) const;
  // The subgraph under the key, or null.
  const Graph* graphAttribute(std::string_view key) const;
  // The attribute under `key` when it is of `kind`; null when the node has none. Throws like the
  // accessors above for another kind.
  const Attribute* attributeOfKind(std::string_view key, Attribute::Kind kind) const;
  // "Op 'name'" for error texts.
  std::string label() const;
};

// A graph input or output: name, kind, element type (of the tensor, or of a sequence's tensors) and
// dimensions (-1 where the network leaves a size open; no dimensions at all when the file gives no
// shape). Subgraph inputs and outputs may leave the type out (undefined).
struct ValueInfo {
  enum class Kind { tensor, sequence, optionalTensor, optionalSequence };
  std::string name;
  Kind kind = Kind::tensor;
  ElementType type = ElementType::undefined;
  Shape dims;
  bool hasShape = false;
};

// The values of one running graph (by slot) and the frame of the graph that encloses it: a subgraph
// reads its enclosing graphs' values through this chain instead of copying them.
struct Frame {
  const Graph* graph = nullptr;
  const std::vector<Value>* values = nullptr;
  const Frame* parent = nullptr;
  // The stop of the whole run; null when nothing can stop it.
  const std::stop_token* stop = nullptr;

  // The value of `slot` of this frame's graph, wherever it lives.
  const Value& at(int slot) const;
  // Throws CancellationError when the run was asked to stop.
  void throwIfStopped() const;
};

// How Graph::load prepares a network.
struct GraphLoadOptions {
  // Folds chains of nodes into single passes where that gives the same values within float rounding
  // (a bias, scalar scale, residual sum or activation into the product before it, per-channel scale
  // and shift into the weights, Swish and gated linear units into one pass). Off, every node runs as
  // the file writes it.
  bool fuseNodes = true;
  // The most bytes the tensors one run makes may hold at once (PredictionMemory), and the weights
  // together; 0 means PredictionMemory::defaultBudgetBytes().
  int64_t predictionMemoryBudgetBytes = 0;
};

// A network read from an ONNX file, ready to run, or one of its subgraphs (the body of an If, Loop,
// Scan or SequenceMap), which reads values of every enclosing graph by name. Immutable after loading:
// run() may be called from several threads at once.
class Graph {
 public:
  // Parses `bytes` as an ONNX model. External-data weight files are looked up in `folder` and must
  // stay inside it. Throws MLModelError: invalidModel when the bytes do not parse or the graph does not
  // fit together (also inside subgraphs, which nest at most kMaxNesting deep), declares a shape above
  // kMaxDeclaredElements, a weight whose data does not match its shape, weights whose total
  // (declared, checked before any is read) is above the memory budget, or a copy of a weight that a
  // pass would make (packed or folded, shared by the nodes that read one weight) beside them above it,
  // unsupportedOperator / unsupportedElementType naming what this executor lacks (in any subgraph,
  // taken or not), io when an external-data file cannot be read; parameters for a negative memory
  // budget. Throws CancellationError once `stop` is requested (checked between weights, slices of a
  // large weight, nodes, passes and slices of the copies they make). Whatever the bytes, no other exception leaves it. Takes time
  // linear in the size of the file (n log n at most).
  static std::shared_ptr<const Graph> load(const std::string& bytes, const std::filesystem::path& folder,
                                           const GraphLoadOptions& options = {}, std::stop_token stop = {});

  // Reads one serialized ONNX TensorProto. Throws MLModelError(invalidModel / unsupportedElementType).
  static Tensor parseTensor(const std::string& bytes);

  const std::vector<ValueInfo>& inputs() const { return inputs_; }
  const std::vector<ValueInfo>& outputs() const { return outputs_; }
  const std::map<std::string, std::string>& metadataProperties() const { return metadata_; }
  const std::set<std::string>& operatorTypes() const { return operatorTypes_; }
  // The operator of each node in running order, after the loader's folds: folded nodes keep the
  // type of the first node ("MatMul" with its bias and activation) or are "Swish", "GatedLinear" or
  // "ScaleShift". For tests and diagnostics.
  std::vector<std::string> nodeOperators() const;

  // Runs the network on `feeds` (one tensor per input, its element type, its fixed dimensions) and
  // returns every graph output by name. Throws MLModelError(featureType) for a missing or mis-typed
  // feed, MLModelError naming the node when an operator fails on the values it is given (generic, or
  // invalidModel for a tensor it would make above kMaxTensorElements or beyond the run's memory
  // budget), and CancellationError when `stop` is requested (checked between nodes, between
  // iterations of a loop and as long kernels go). No other exception leaves it.
  // REQUIRES: every input and output is a tensor (see runValues).
  std::map<std::string, Tensor> run(const std::map<std::string, Tensor>& feeds, std::stop_token stop = {}) const;

  // The same with one tensor per input in the order of inputs(), giving one tensor per output in the
  // order of outputs(). `results` keeps its capacity from call to call: a repeated run of the same
  // shapes allocates nothing on the heap. Throws like run().
  // REQUIRES: feeds.size() == inputs().size(); every input and output is a tensor.
  void runInOrder(const std::vector<Tensor>& feeds, std::vector<Tensor>& results, std::stop_token stop = {}) const;

  // The same for networks whose inputs or outputs are sequences or optionals.
  std::map<std::string, Value> runValues(const std::map<std::string, Value>& feeds, std::stop_token stop = {}) const;

  // Runs a subgraph: `scope` is the frame of the graph that encloses it (and carries the run's stop),
  // `inputs` its own inputs in order. Returns its outputs in order. Throws like run().
  // REQUIRES: inputs.size() == inputs().size(), scope is the enclosing graph's frame.
  std::vector<Value> runBody(const Frame& scope, std::vector<Value> inputs) const;

  // Runs a subgraph without inputs (an If branch) and moves its outputs into `outputs[0..]`.
  // Allocates nothing once the thread has run a graph this deep. Throws like run().
  // REQUIRES: inputs().empty(), outputs.size() >= outputs().size().
  void runBranch(const Frame& scope, std::vector<Value>& outputs) const;

  // How deep subgraphs may nest inside a network.
  static constexpr int kMaxNesting = 64;

  // The memory budget of each run, resolved at load.
  int64_t predictionMemoryBudgetBytes() const { return predictionMemoryBudgetBytes_; }

  // The most elements a network may declare for one weight or one value of fixed shape (1 GiB of
  // float32). A file that declares more is refused before anything is allocated for it.
  static constexpr int64_t kMaxDeclaredElements = kMaxTensorElements;

  // Everything one run needs, built by load().
  Graph() = default;

 private:
  friend class GraphLoader;
  friend struct Frame;

  // Runs every node over `values` (one per slot, inputs and constants already in place); captured
  // values are read through `parent`.
  void execute(std::vector<Value>& values, const Frame* parent, ExecuteScratch& scratch, const std::stop_token* stop) const;
  // runValues and runInOrder within the run's memory budget.
  std::map<std::string, Value> runValuesWithin(const std::map<std::string, Value>& feeds, const std::stop_token& stop) const;
  void runInOrderWithin(const std::vector<Tensor>& feeds, std::vector<Tensor>& results, const std::stop_token& stop) const;
  // Moves or shares output i of a run over `values` into `into`.
  void takeOutput(size_t i, std::vector<Value>& values, const Frame& frame, Value& into) const;

  std::vector<ValueInfo> inputs_;
  std::vector<int> inputSlots_;
  std::vector<ValueInfo> outputs_;
  std::vector<int> outputSlots_;
  // Per slot: where its value lives. Constants and enclosing values are read in place, never copied
  // into a run's own values.
  static constexpr int kOwnValue = -1;
  static constexpr int kConstant = -2;
  std::vector<int> slotSource_;     // kOwnValue, kConstant, or the enclosing graph's slot it reads
  std::vector<Value> constants_;    // per slot; empty where the value is not constant
  std::vector<bool> outputMovable_;  // per output: its own value, listed once, so it can be moved out
  std::vector<Node> nodes_;
  std::vector<std::string> producers_;  // per slot: label of the node that writes it; empty for others
  std::vector<std::vector<int>> releaseAfter_;  // per node: slots nobody reads afterwards
  size_t slotCount_ = 0;
  int64_t predictionMemoryBudgetBytes_ = int64_t{4} << 30;  // until load() resolves it
  std::map<std::string, std::string> metadata_;
  std::set<std::string> operatorTypes_;
};

}  // namespace platform::ml
