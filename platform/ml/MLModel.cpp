/*
 * Loads a network from a model bundle folder, describes its inputs, outputs and states, and runs
 * predictions on it. The constructor reads the bundle and loads the graph. describe() then splits
 * the graph inputs into caller inputs and states, where an input S is paired with an output S_out,
 * and records the index maps that run() follows. Each prediction takes a pooled Workspace, turns
 * inputs and state buffers into tensors, runs the graph, stages the new state, fills outputs
 * (reusing arrays the caller has released), swaps the staged state in and returns the workspace.
 * compileModel copies a package into a fresh temporary folder and records it in a process-wide map
 * under a mutex; the constructor claims that record so that the model's destructor removes the
 * folder, and unclaimed folders are removed at normal process exit.
 */
#include "platform/ml/MLModel.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/ArrayCopy.h"
#include "platform/ml/Graph.h"
#include "platform/ml/KernelSupport.h"
#include "platform/ml/MLArrayBatchProvider.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MemoryPool.h"
#include "platform/ml/ModelBundle.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/StandardPaths.h"

namespace platform {
namespace {

using ml::arrayTypeFor;
using ml::convertDense;
using ml::ElementType;
using ml::elementTypeFor;
using ml::Tensor;
using ml::tensorFromArray;
using ml::writeTensorToArray;

// Formats a shape for error messages: {2, 3} becomes "[2, 3]" and an empty shape becomes "[]".
std::string shapeText(const std::vector<int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Reads the whole file as raw bytes. It throws an I/O error if the file cannot be opened or the
// stream hits a hard error while reading.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MLModelError::io(fmt::format("Cannot read {}.", path.string()));
  std::stringstream content;
  content << in.rdbuf();
  // Only a hard read error is checked here, so an empty file yields an empty string rather than an
  // error.
  if (in.bad()) throw MLModelError::io(fmt::format("Cannot read {}.", path.string()));
  return content.str();
}

// ---- compiled folders in $TMPDIR ------------------------------------------------------------

// Compiled folders not yet claimed by a model: compiled path -> temporary folder to remove.
std::mutex& compiledMutex() {
  // A function-local static, so it exists on first use no matter in which order other statics are
  // initialised.
  static std::mutex mutex;
  return mutex;
}

// What no model claimed goes when the process ends normally, rather than staying in $TMPDIR.
struct UnclaimedCompiledFolders {
  std::map<std::filesystem::path, std::filesystem::path> folders;

  // Runs during static destruction, so errors are swallowed and process exit never throws from
  // here.
  ~UnclaimedCompiledFolders() {
    for (const auto& [compiled, temporary] : folders) {
      std::error_code ignored;
      std::filesystem::remove_all(temporary, ignored);
    }
  }
};

// Keys are the weakly canonical compiled paths; values are the mkdtemp roots, each of which
// contains its compiled folder.
std::map<std::filesystem::path, std::filesystem::path>& compiledFolders() {
  static UnclaimedCompiledFolders unclaimed;
  return unclaimed.folders;
}

// Normalises the path the same way compileModel did, so different spellings of one folder find the
// same entry. The entry is erased, so only the first claimer gets the folder. The result is empty
// for a path that compileModel never made, or when canonicalisation fails; the owning model then
// has nothing to remove.
std::filesystem::path claimTemporaryFolder(const std::filesystem::path& model) {
  std::error_code error;
  auto key = std::filesystem::weakly_canonical(model, error);
  if (error) return {};
  std::scoped_lock lock(compiledMutex());
  auto it = compiledFolders().find(key);
  if (it == compiledFolders().end()) return {};
  auto folder = it->second;
  compiledFolders().erase(it);
  return folder;
}

// ---- description ----------------------------------------------------------------------------

struct InputBinding {
  std::string name;
  ElementType type;
  // True when the graph declares no shape for the input; feed() then skips the shape check
  // entirely.
  bool anyShape = false;
};

struct StateBinding {
  std::string name;
  ElementType type;
  // Always fully fixed: describe() rejects a state with any open axis, because makeState allocates
  // exactly this shape.
  std::vector<int64_t> shape;
};

// Enumerated constraints need an exact match with one listed shape. Range constraints need the
// same rank and each extent within [location, location + length). Unspecified constraints need the
// shape to equal the declared one.
bool shapeAccepted(const MLMultiArrayConstraint& constraint, const std::vector<int64_t>& shape) {
  const auto& flexible = constraint.shapeConstraint;
  switch (flexible.type) {
    case MLMultiArrayShapeConstraintType::enumerated:
      return std::find(flexible.enumeratedShapes.begin(), flexible.enumeratedShapes.end(), shape) != flexible.enumeratedShapes.end();
    case MLMultiArrayShapeConstraintType::range:
      if (shape.size() != flexible.sizeRangeForDimension.size()) return false;
      for (size_t d = 0; d < shape.size(); ++d) {
        const auto& range = flexible.sizeRangeForDimension[d];
        // Written as a difference so that a length of int64 max, used for open axes, cannot
        // overflow. For example, the range {2, 4} accepts 2 to 5: for 6, 6 - 2 = 4, which is not
        // below 4, so 6 is refused.
        if (shape[d] < range.location || shape[d] - range.location >= range.length) return false;
      }
      return true;
    case MLMultiArrayShapeConstraintType::unspecified:
      return shape == constraint.shape;
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

// The shape a number given for an input takes: its open axes of extent 1.
std::vector<int64_t> scalarShape(const MLMultiArrayConstraint& constraint) {
  std::vector<int64_t> shape = constraint.shape;
  const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
  if (constraint.shapeConstraint.type != MLMultiArrayShapeConstraintType::range || ranges.size() != shape.size()) {
    return shape;
  }
  for (size_t d = 0; d < shape.size(); ++d) {
    // An open axis becomes 1 only if its range admits 1. Shape [0] with range {0, max} gives [1],
    // one element, so a number is accepted. Shape [0, 3] gives [1, 3], three elements, which
    // feed() refuses. Constraints that are not ranges keep their zeros, so their count is 0 and a
    // number is refused too.
    if (shape[d] == 0 && ranges[d].location <= 1 && 1 - ranges[d].location < ranges[d].length) shape[d] = 1;
  }
  return shape;
}

MLFeatureDescription describeInput(const ml::ValueInfo& info, const ml::ModelBundle& bundle) {
  MLFeatureDescription description;
  description.name = info.name;
  MLMultiArrayConstraint constraint;
  constraint.dataType = arrayTypeFor(info.type);
  bool open = false;
  // An axis the network leaves open reads 0, as in an output's description: the caller sizes it.
  for (int64_t d : info.dims) {
    constraint.shape.push_back(d < 0 ? 0 : d);
    open = open || d < 0;
  }
  // Shapes declared in the bundle replace the network's own. An enumeration takes its first shape
  // as the default, and a range takes each axis's lower bound.
  auto declared = bundle.inputShapes.find(info.name);
  if (declared != bundle.inputShapes.end()) {
    constraint.shapeConstraint = declared->second;
    const auto& c = constraint.shapeConstraint;
    constraint.shape.clear();
    if (c.type == MLMultiArrayShapeConstraintType::enumerated) {
      // Relies on the declared enumeration listing at least one shape.
      constraint.shape = c.enumeratedShapes.front();
    } else {
      for (const auto& range : c.sizeRangeForDimension) constraint.shape.push_back(range.location);
    }
    // Only checked when the network itself states a rank; an input without a shape takes the
    // declared rank as given.
    if (info.hasShape && constraint.shape.size() != info.dims.size()) {
      throw MLModelError::invalidModel(fmt::format("The shapes declared for input '{}' do not fit its rank {}.", info.name, info.dims.size()));
    }
  } else if (open) {
    // With no declaration but some open axes, fixed axes get {d, 1} (exactly d) and open axes get
    // {0, max} (any extent). For example, dims [-1, 3] give shape [0, 3] and ranges [{0, max}, {3,
    // 1}].
    constraint.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
    for (int64_t d : info.dims) {
      constraint.shapeConstraint.sizeRangeForDimension.push_back(
          d < 0 ? NSRange{0, std::numeric_limits<int64_t>::max()} : NSRange{d, 1});
    }
  }
  description.multiArrayConstraint = constraint;
  return description;
}

// Outputs carry no flexible constraint: their extents are known only after a run, so open axes
// simply read 0.
MLFeatureDescription describeOutput(const ml::ValueInfo& info) {
  MLFeatureDescription description;
  description.name = info.name;
  MLMultiArrayConstraint constraint;
  constraint.dataType = arrayTypeFor(info.type);
  for (int64_t d : info.dims) constraint.shape.push_back(d < 0 ? 0 : d);
  description.multiArrayConstraint = constraint;
  return description;
}

}  // namespace

namespace {

// The outputs of one prediction. The model keeps the set it last filled and, once the caller let go
// of it (and of every value and array in it), fills the same arrays again on the next prediction.
struct PredictionOutputs : MLFeatureProvider {
  // Kept in the model's output order. featureValue searches it linearly by name and returns null
  // for a name it does not hold.
  std::vector<std::pair<std::string, std::shared_ptr<const MLFeatureValue>>> values;

  std::set<std::string> featureNames() const override {
    std::set<std::string> names;
    for (const auto& entry : values) names.insert(entry.first);
    return names;
  }
  std::shared_ptr<const MLFeatureValue> featureValue(const std::string& featureName) const override {
    for (const auto& entry : values) {
      if (entry.first == featureName) return entry.second;
    }
    return nullptr;
  }
};

// What a prediction returns: the caller's hold on a set of outputs. Its own memory comes from the
// executor's pool, so handing it out costs no heap allocation either.
struct OutputsHandle final : MLFeatureProvider {
  explicit OutputsHandle(std::shared_ptr<const PredictionOutputs> outputs) : outputs(std::move(outputs)) {}

  std::set<std::string> featureNames() const override { return outputs->featureNames(); }
  std::shared_ptr<const MLFeatureValue> featureValue(const std::string& featureName) const override {
    return outputs->featureValue(featureName);
  }

  // The sized delete hands the same byte count back to the pool that served the allocation.
  static void* operator new(size_t bytes) { return ml::poolAllocate(bytes); }
  static void operator delete(void* block, size_t bytes) noexcept { ml::poolFree(block, bytes); }

  // While the handle lives, this shared pointer keeps the set's use count above one, so
  // fillOutputs will not refill it.
  std::shared_ptr<const PredictionOutputs> outputs;
};

// The buffers one prediction works in; the next prediction on the model reuses them.
struct Workspace {
  std::vector<Tensor> feeds;    // per graph input
  std::vector<Tensor> results;  // per graph output
  // Reused by fillOutputs only when nothing outside the workspace still refers to it.
  std::shared_ptr<PredictionOutputs> outputs;
  // Per output: the values over the model's own arrays made last, newest first. Two, because a
  // caller that streams (a decoder feeding its last output back) holds the previous one while it
  // asks for the next.
  std::vector<std::array<std::shared_ptr<const MLFeatureValue>, 2>> recent;
  // Per output: the value over the caller's backing array (immutable, so it may be handed out again).
  std::vector<std::shared_ptr<const MLFeatureValue>> backed;
};

}  // namespace

struct MLModel::Impl {
  std::shared_ptr<const ml::Graph> graph;
  MLModelDescription description;
  MLModelConfiguration configuration;
  std::vector<InputBinding> inputs;
  std::vector<std::string> outputs;
  std::vector<StateBinding> states;
  // Per graph input: the index of its input binding, or -1 - the index of its state binding.
  std::vector<int> feedSources;
  // The graph output of each entry of `outputs` and of each state.
  std::vector<size_t> outputIndices, stateOutputIndices;
  // Empty unless the model was loaded from a folder that compileModel made in this process; the
  // destructor removes it.
  std::filesystem::path temporaryFolder;
  std::filesystem::path contentsOf;
  std::vector<std::string> folderFunctionNames;
  // Counted at the start of run(), so calls that later throw are counted too.
  mutable std::atomic<std::uint64_t> predictionCount{0};
  // Workspaces no prediction uses right now: as many as predictions ever ran at once.
  mutable std::mutex workspacesMutex;
  // Used as a stack: the most recently returned workspace is handed out first.
  mutable std::vector<std::unique_ptr<Workspace>> idleWorkspaces;

  void describe(const ml::ModelBundle& bundle);
  std::unique_ptr<Workspace> takeWorkspace() const;
  void giveBack(std::unique_ptr<Workspace> workspace) const noexcept;
  std::shared_ptr<const PredictionOutputs> fillOutputs(Workspace& workspace, const MLPredictionOptions& options) const;
  Tensor feed(const MLFeatureProvider& from, const InputBinding& input) const;
  std::unique_ptr<MLFeatureProvider> run(const MLFeatureProvider& from, MLState* state, const MLPredictionOptions& options) const;
};

namespace {

// Multi-arrays cross the model's boundary: sequences, optionals and strings stay inside the network.
void refuseNonArrayValues(const ml::Graph& graph) {
  for (const auto* list : {&graph.inputs(), &graph.outputs()}) {
    // The role is picked by comparing addresses, so the error names which list the value came
    // from.
    const char* role = list == &graph.inputs() ? "Input" : "Output";
    for (const auto& value : *list) {
      if (value.kind != ml::ValueInfo::Kind::tensor) {
        throw MLModelError::unsupportedElementType(
            fmt::format("{} '{}' is not a tensor; a model takes and gives multi-arrays only.", role, value.name));
      }
      if (value.type == ElementType::string) {
        throw MLModelError::unsupportedElementType(
            fmt::format("{} '{}' holds STRING elements; a model takes and gives numbers only.", role, value.name));
      }
    }
  }
}

}  // namespace

void MLModel::Impl::describe(const ml::ModelBundle& bundle) {
  // Non-array values are refused before anything is recorded, so an unusable graph leaves no
  // partial description.
  refuseNonArrayValues(*graph);
  const auto& graphInputs = graph->inputs();
  const auto& graphOutputs = graph->outputs();
  // By name, so that describing a network of many inputs or outputs stays linear in them.
  std::unordered_map<std::string_view, size_t> inputIndex, outputIndex;
  for (size_t i = 0; i < graphInputs.size(); ++i) inputIndex.emplace(graphInputs[i].name, i);
  for (size_t i = 0; i < graphOutputs.size(); ++i) outputIndex.emplace(graphOutputs[i].name, i);
  // A name listed more than once adds a second state binding, but the set still excludes it only
  // once from the inputs.
  std::set<std::string> stateNames(bundle.states.begin(), bundle.states.end());
  std::map<std::string, int> stateIndex;
  for (const auto& state : bundle.states) {
    const auto found = inputIndex.find(state);
    if (found == inputIndex.end()) throw MLModelError::invalidModel(fmt::format("State '{}' is not an input of the network.", state));
    const auto input = graphInputs.begin() + static_cast<std::ptrdiff_t>(found->second);
    // A state S must be fed back through a graph output named exactly S + "_out".
    if (!outputIndex.contains(state + "_out")) {
      throw MLModelError::invalidModel(fmt::format("State '{}' has no output '{}_out'.", state, state));
    }
    if (!input->hasShape || std::any_of(input->dims.begin(), input->dims.end(), [](int64_t d) { return d < 0; })) {
      throw MLModelError::invalidModel(fmt::format("State '{}' has no fixed shape.", state));
    }
    stateIndex.emplace(state, static_cast<int>(states.size()));
    states.push_back({state, input->type, input->dims});
    MLFeatureDescription d;
    d.name = state;
    d.type = MLFeatureType::state;
    d.stateConstraint = MLStateConstraint{input->dims, arrayTypeFor(input->type)};
    description.stateDescriptionsByName[state] = d;
  }
  for (const auto& input : graph->inputs()) {
    // State inputs are fed from the MLState, never from the caller, so they get no input
    // description.
    if (stateNames.count(input.name)) continue;
    inputs.push_back({input.name, input.type, !input.hasShape});
    description.inputDescriptionsByName[input.name] = describeInput(input, bundle);
  }
  for (const auto& output : graph->outputs()) {
    // The length check keeps an output named just "_out" from matching a state with an empty name.
    if (output.name.size() > 4 && output.name.ends_with("_out") && stateNames.count(output.name.substr(0, output.name.size() - 4))) {
      continue;
    }
    outputs.push_back(output.name);
    description.outputDescriptionsByName[output.name] = describeOutput(output);
  }
  // Graph inputs that are not states are the bindings, in the same order.
  int binding = 0;
  for (const auto& input : graphInputs) {
    const auto state = stateIndex.find(input.name);
    // For example, graph inputs x, h, y with h as state 0 give feedSources [0, -1, 1]: the
    // bindings x and y get 0 and 1, and -1 - (-1) recovers state index 0 for h.
    feedSources.push_back(state != stateIndex.end() ? -1 - state->second : binding++);
  }
  // at() cannot fail here: every name in outputs and every state's S_out was taken from the graph
  // outputs above.
  for (const auto& name : outputs) outputIndices.push_back(outputIndex.at(name));
  for (const auto& state : states) stateOutputIndices.push_back(outputIndex.at(state.name + "_out"));
  description.metadata = bundle.metadata;
  // Creator-defined entries are rebuilt: the graph's metadata properties come first, and the
  // bundle's own entries overwrite any key they share.
  description.metadata.creatorDefined.clear();
  for (const auto& [key, value] : graph->metadataProperties()) description.metadata.creatorDefined[key] = value;
  for (const auto& [key, value] : bundle.metadata.creatorDefined) description.metadata.creatorDefined[key] = value;
}

Tensor MLModel::Impl::feed(const MLFeatureProvider& from, const InputBinding& input) const {
  const auto value = from.featureValue(input.name);
  if (!value) throw MLModelError::featureType(fmt::format("Input '{}' is required but not given.", input.name));
  const auto& constraint = *description.inputDescriptionsByName.at(input.name).multiArrayConstraint;
  // A plain number is accepted only where the input's scalar shape holds exactly one element.
  if (value->type() == MLFeatureType::int64 || value->type() == MLFeatureType::double_) {
    const auto shape = scalarShape(constraint);
    if (ml::shapeCount(shape) != 1) {
      throw MLModelError::featureType(fmt::format("Input '{}' takes a multi-array of shape {}, not a number.", input.name, shapeText(constraint.shape)));
    }
    Tensor tensor(input.type, shape);
    if (value->type() == MLFeatureType::int64) {
      const int64_t v = value->int64Value();
      // A non-negative result from convertDense is treated as the number not fitting the input's
      // element type.
      if (convertDense(&v, ElementType::int64, tensor.bytes(), input.type, 1) >= 0) {
        throw MLModelError::featureType(fmt::format("Input '{}' is {}, outside the range of {}.", input.name, v, ml::elementTypeName(input.type)));
      }
    } else {
      const double v = value->doubleValue();
      if (convertDense(&v, ElementType::float64, tensor.bytes(), input.type, 1) >= 0) {
        throw MLModelError::featureType(fmt::format("Input '{}' is {}, outside the range of {}.", input.name, v, ml::elementTypeName(input.type)));
      }
    }
    return tensor;
  }
  const auto& array = value->multiArrayValue();
  if (!array) throw MLModelError::featureType(fmt::format("Input '{}' takes a multi-array.", input.name));
  // Inputs without any declared shape accept arrays of any shape.
  if (!input.anyShape && !shapeAccepted(constraint, array->shape())) {
    throw MLModelError::featureType(fmt::format("Input '{}' has shape {}, the model expects {}.", input.name,
                                                shapeText(array->shape()), shapeText(constraint.shape)));
  }
  return tensorFromArray(*array, input.type, input.name);
}

// The lock covers only the list; a new workspace is built outside it, so concurrent predictions do
// not wait on each other's allocation.
std::unique_ptr<Workspace> MLModel::Impl::takeWorkspace() const {
  {
    std::scoped_lock lock(workspacesMutex);
    if (!idleWorkspaces.empty()) {
      auto workspace = std::move(idleWorkspaces.back());
      idleWorkspaces.pop_back();
      return workspace;
    }
  }
  return std::make_unique<Workspace>();
}

// Must not throw, because the Return guard in run() calls it from a destructor, including while an
// exception unwinds.
void MLModel::Impl::giveBack(std::unique_ptr<Workspace> workspace) const noexcept {
  // Nothing of a finished prediction stays alive in its workspace but the outputs it handed out.
  for (auto& tensor : workspace->feeds) tensor = Tensor();
  for (auto& tensor : workspace->results) tensor = Tensor();
  std::scoped_lock lock(workspacesMutex);
  try {
    // Holding the lock while pushing keeps the list consistent with takeWorkspace on other
    // threads.
    idleWorkspaces.push_back(std::move(workspace));
  } catch (const std::bad_alloc&) {
    // No room to keep it: the next prediction makes a new one.
  }
}

namespace {

// The caller's hold on a value or array is the only other owner there can be: with none, the model
// may fill it again.
template <class T>
bool onlyHeldHere(const std::shared_ptr<T>& pointer) {
  // A use count of one means the model's own reference is the last one. A null pointer is never
  // free, which keeps the empty slots of recent from being dereferenced.
  if (!pointer || pointer.use_count() != 1) return false;
  // The caller may have read it on another thread right before letting go.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

// If the caller has dropped the previous set, it is refilled; otherwise a new set is made and the
// old one stays with the caller, unchanged.
std::shared_ptr<const PredictionOutputs> MLModel::Impl::fillOutputs(Workspace& workspace, const MLPredictionOptions& options) const {
  if (onlyHeldHere(workspace.outputs)) {
    // Dropping the set's references first lets each recent value fall back to a use count of one,
    // so it can pass onlyHeldHere below.
    for (auto& entry : workspace.outputs->values) entry.second.reset();
  } else {
    workspace.outputs = std::make_shared<PredictionOutputs>();
  }
  auto& values = workspace.outputs->values;
  values.resize(outputs.size());
  workspace.recent.resize(outputs.size());
  workspace.backed.resize(outputs.size());
  for (size_t k = 0; k < outputs.size(); ++k) {
    const std::string& name = outputs[k];
    const Tensor& tensor = workspace.results[outputIndices[k]];
    auto backing = options.outputBackings.find(name);
    std::shared_ptr<const MLFeatureValue> value;
    if (backing != options.outputBackings.end()) {
      auto& backed = workspace.backed[k];
      // The value over a backing is remade only when the caller passes a different array than last
      // time.
      if (!backed || backed->multiArrayValue() != backing->second) backed = std::make_shared<MLFeatureValue>(backing->second);
      value = backed;
    } else {
      auto& recent = workspace.recent[k];
      // A recent value is reused only when both it and its array are held solely by the workspace
      // and it matches the tensor's shape and element type, so an array the caller still reads is
      // never overwritten.
      auto free = std::find_if(recent.begin(), recent.end(), [&](const std::shared_ptr<const MLFeatureValue>& candidate) {
        return onlyHeldHere(candidate) && onlyHeldHere(candidate->multiArrayValue()) &&
               candidate->multiArrayValue()->shape() == tensor.shape() &&
               candidate->multiArrayValue()->dataType() == arrayTypeFor(tensor.type());
      });
      if (free == recent.end()) {
        // Everything made so far is still held: a new array, and the oldest is forgotten.
        std::rotate(recent.rbegin(), recent.rbegin() + 1, recent.rend());
        recent.front() = std::make_shared<MLFeatureValue>(std::make_shared<MLMultiArray>(tensor.shape(), arrayTypeFor(tensor.type())));
        free = recent.begin();
      }
      value = *free;
    }
    // May throw on cancellation through the stop token, after the set's earlier entries were
    // already written.
    writeTensorToArray(tensor, *value->multiArrayValue(), name, options.stopToken);
    values[k].first = name;  // same text as last time: no allocation
    values[k].second = std::move(value);
  }
  return workspace.outputs;
}

std::unique_ptr<MLFeatureProvider> MLModel::Impl::run(const MLFeatureProvider& from, MLState* state,
                                                      const MLPredictionOptions& options) const {
  // Relaxed ordering is enough: the counter orders no other memory.
  predictionCount.fetch_add(1, std::memory_order_relaxed);
  if (!states.empty() && state == nullptr) throw MLModelError::featureType("The model is stateful: predict with a state.");
  if (states.empty() && state != nullptr) throw MLModelError::featureType("The model has no state.");
  // Backings are checked before any work, so a bad name or a null array fails without running the
  // graph.
  for (const auto& [name, backing] : options.outputBackings) {
    if (std::find(outputs.begin(), outputs.end(), name) == outputs.end()) {
      throw MLModelError::featureType(fmt::format("Output backing '{}' names no output of the model.", name));
    }
    if (!backing) throw MLModelError::featureType(fmt::format("Output backing '{}' is null.", name));
  }
  std::unique_ptr<Workspace> workspace = takeWorkspace();
  // Gives the workspace back on every exit from run(), whether it returns or throws.
  struct Return {
    const Impl& impl;
    std::unique_ptr<Workspace>& workspace;
    ~Return() { impl.giveBack(std::move(workspace)); }
  } giveBackOnReturn{*this, workspace};

  // Every input is copied before anything runs, so a backing may be one of the inputs.
  auto& feeds = workspace->feeds;
  // Sized to the graph inputs; state slots are filled after the state lock is taken.
  feeds.resize(feedSources.size());
  for (size_t i = 0; i < feedSources.size(); ++i) {
    if (feedSources[i] >= 0) feeds[i] = feed(from, inputs[static_cast<size_t>(feedSources[i])]);
  }
  std::unique_lock<std::mutex> stateLock;
  if (state != nullptr) {
    // Held through the graph run and the state swap, so predictions sharing one MLState run one at
    // a time.
    stateLock = std::unique_lock<std::mutex>(state->mutex_);
    for (const auto& binding : states) {
      auto it = state->buffers_.find(binding.name);
      // A state made by another model, or missing a buffer, is refused before any feed is taken
      // from it.
      if (it == state->buffers_.end() || it->second->shape() != binding.shape) {
        throw MLModelError::featureType(fmt::format("The state does not belong to this model (no buffer '{}').", binding.name));
      }
    }
    for (size_t i = 0; i < feedSources.size(); ++i) {
      if (feedSources[i] >= 0) continue;
      const auto& binding = states[static_cast<size_t>(-1 - feedSources[i])];
      feeds[i] = tensorFromArray(*state->buffers_.at(binding.name), binding.type, binding.name);
    }
  }
  auto& results = workspace->results;
  // Output shapes are known only after this run, so backing shapes are checked afterwards.
  graph->runInOrder(feeds, results, options.stopToken);

  for (const auto& [name, backing] : options.outputBackings) {
    // The name is sure to be found, because every backing was matched against outputs before the
    // run.
    const size_t k = static_cast<size_t>(std::find(outputs.begin(), outputs.end(), name) - outputs.begin());
    const auto& produced = results[outputIndices[k]].shape();
    if (backing->shape() != produced) {
      throw MLModelError::featureType(fmt::format("Output backing '{}' has shape {}, the output has shape {}.", name,
                                                  shapeText(backing->shape()), shapeText(produced)));
    }
  }
  // The state changes only once everything else succeeded: every new value is checked and written
  // aside first, and then all replace the old ones together.
  if (state != nullptr) {
    for (size_t k = 0; k < states.size(); ++k) {
      const auto& binding = states[k];
      const Tensor& next = results[stateOutputIndices[k]];
      if (next.shape() != binding.shape) {
        throw MLModelError::generic(fmt::format("State output '{}_out' has shape {}, the state {}.", binding.name,
                                                shapeText(next.shape()), shapeText(binding.shape)));
      }
    }
    for (size_t k = 0; k < states.size(); ++k) {
      const auto& binding = states[k];
      auto& staged = state->staging_[binding.name];
      // Each staging array is made once per state and reused; after the swap it holds the previous
      // buffer.
      if (!staged) staged = std::make_shared<MLMultiArray>(binding.shape, state->buffers_.at(binding.name)->dataType());
      writeTensorToArray(results[stateOutputIndices[k]], *staged, binding.name + "_out", options.stopToken);
    }
  }
  // Outputs are filled before the swap, so a throw here (for example, cancellation while copying)
  // leaves the state as it was.
  auto outputs = std::make_unique<OutputsHandle>(fillOutputs(*workspace, options));
  if (state != nullptr) {
    // Swapping pointers makes the staged values current in one step and keeps the old buffers as
    // the next staging arrays.
    for (const auto& binding : states) state->buffers_.find(binding.name)->second.swap(state->staging_.find(binding.name)->second);
  }
  return outputs;
}

MLModel::MLModel(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration, std::stop_token stop)
    : impl_(std::make_unique<Impl>()) {
  // The bundle selects the graph file for the configured function, and the memory budget goes to
  // the graph loader.
  const auto bundle = ml::ModelBundle::read(contentsOf);
  const auto file = bundle.modelFile(configuration.functionName);
  ml::GraphLoadOptions options;
  options.predictionMemoryBudgetBytes = configuration.predictionMemoryBudgetBytes;
  impl_->graph = ml::Graph::load(readFile(file), contentsOf, options, std::move(stop));
  impl_->configuration = configuration;
  impl_->describe(bundle);
  // Claimed last: if anything above throws, the record stays in the map for compileAndLoad to
  // claim and remove.
  impl_->temporaryFolder = claimTemporaryFolder(contentsOf);
  impl_->contentsOf = contentsOf;
  for (const auto& entry : bundle.functions) impl_->folderFunctionNames.push_back(entry.first);
}

MLModel::~MLModel() {
  // Removes the whole mkdtemp root, which holds the compiled folder.
  if (!impl_->temporaryFolder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->temporaryFolder, ignored);
  }
}

const MLModelDescription& MLModel::modelDescription() const { return impl_->description; }
const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }
const std::filesystem::path& MLModel::contentsOf() const { return impl_->contentsOf; }
const std::vector<std::string>& MLModel::folderFunctionNames() const { return impl_->folderFunctionNames; }

std::unique_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from, const MLPredictionOptions& options) const {
  return impl_->run(from, nullptr, options);
}

std::unique_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from, MLState& state,
                                                       const MLPredictionOptions& options) const {
  return impl_->run(from, &state, options);
}

// Runs the items one after another without a state; the first item that throws aborts the whole
// batch.
std::unique_ptr<MLBatchProvider> MLModel::predictions(const MLBatchProvider& fromBatch, const MLPredictionOptions& options) const {
  std::vector<std::shared_ptr<const MLFeatureProvider>> results;
  for (int64_t i = 0; i < fromBatch.count(); ++i) results.push_back(impl_->run(*fromBatch.features(i), nullptr, options));
  return std::make_unique<MLArrayBatchProvider>(std::move(results));
}

std::uint64_t MLModel::predictionCount() const { return impl_->predictionCount.load(std::memory_order_relaxed); }

std::shared_ptr<MLState> MLModel::makeState() const {
  // A stateless model has no buffers to make, so asking for a state is refused.
  if (impl_->states.empty()) throw MLModelError::featureType("The model has no state.");
  std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
  for (const auto& binding : impl_->states) {
    buffers[binding.name] = std::make_shared<MLMultiArray>(binding.shape, arrayTypeFor(binding.type));
  }
  return std::make_shared<MLState>(std::move(buffers));
}

std::shared_ptr<MLModel> MLModel::compileAndLoad(const std::filesystem::path& packageURL,
                                                 const MLModelConfiguration& configuration, std::stop_token stop) {
  const auto compiled = compileModel(packageURL, stop);
  try {
    // On success, the new model holds the temporary folder and removes it when destroyed.
    return std::make_shared<MLModel>(compiled, configuration, std::move(stop));
  } catch (...) {
    // The constructor failed before claiming the folder, so it is claimed and removed here, before
    // the error is rethrown.
    const auto folder = claimTemporaryFolder(compiled);
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    throw;
  }
}

// Only the bundle is read; no graph is loaded.
std::vector<std::string> MLModel::functionNames(const std::filesystem::path& contentsOf) {
  const auto bundle = ml::ModelBundle::read(contentsOf);
  std::vector<std::string> names;
  for (const auto& entry : bundle.functions) names.push_back(entry.first);
  return names;
}

std::filesystem::path MLModel::compileModel(const std::filesystem::path& at, std::stop_token stop) {
  auto package = at;
  // A path ending in a separator has an empty filename: "a/b.mlpackage/" becomes "a/b.mlpackage",
  // and its stem "b" names the compiled folder.
  if (package.filename().empty()) package = package.parent_path();
  const std::string name = package.stem().string();
  // Returns the error rather than throwing it, so each call site writes throw fail(...).
  auto fail = [&](const std::string& problem) {
    return MLModelError::compile(fmt::format("Cannot compile {}: {}", package.string(), problem));
  };
  ml::ModelBundle bundle;
  try {
    bundle = ml::ModelBundle::read(package);
    if (!std::filesystem::exists(package / "model.onnx")) throw fail("the package has no model.onnx.");
    for (const auto& file : bundle.modelFiles()) {
      if (!std::filesystem::exists(file)) throw fail(fmt::format("{} is missing.", file.filename().string()));
      // Each model file is loaded once just to check that it takes and gives only numeric
      // multi-arrays.
      refuseNonArrayValues(*ml::Graph::load(readFile(file), package, {}, stop));
    }
  } catch (const MLModelError& e) {
    // Compile errors raised above already carry the package text; any other model error is wrapped
    // into one.
    if (e.errorCode() == MLModelError::Code::compile) throw;
    throw fail(e.description());
  }

  const auto temporary = StandardPaths::temporaryDirectory();
  std::string pattern = (temporary / "mlmodelc-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the buffer in place, which is why the pattern is a writable
  // string.
  if (mkdtemp(pattern.data()) == nullptr) throw fail(fmt::format("cannot make a folder in {}: {}", temporary.string(), std::strerror(errno)));
  const std::filesystem::path root(pattern);
  const auto compiled = root / (name + ".mlmodelc");
  std::error_code error;
  std::filesystem::copy(package, compiled, std::filesystem::copy_options::recursive, error);
  // The marker is written only when the package does not already contain this file.
  if (!error && !std::filesystem::exists(compiled / "coremldata.bin")) {
    std::ofstream marker(compiled / "coremldata.bin", std::ios::binary);
    marker << "onnx\n";
    if (!marker) error = std::make_error_code(std::errc::io_error);
  }
  if (error) {
    std::error_code ignored;
    // Removing the root undoes both the partial copy and the new folder.
    std::filesystem::remove_all(root, ignored);
    throw fail(fmt::format("cannot write {}: {}", compiled.string(), error.message()));
  }
  {
    std::scoped_lock lock(compiledMutex());
    // The key is canonicalised as in claimTemporaryFolder, so a later load of the returned path
    // finds this entry.
    compiledFolders()[std::filesystem::weakly_canonical(compiled, error)] = root;
  }
  return compiled;
}

}  // namespace platform
