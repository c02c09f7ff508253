#include "platform/ml/Graph.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <new>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <onnx/onnx_pb.h>

#include "platform/ml/Convolution.h"
#include "platform/ml/Float16.h"
#include "platform/ml/FusedOperators.h"
#include "platform/ml/KernelSupport.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/Operators.h"
#include "platform/ml/PredictionMemory.h"
#include "platform/sys/CancellationError.h"

namespace platform::ml {

std::string_view attributeKindName(Attribute::Kind kind) {
  switch (kind) {
    case Attribute::Kind::floatValue: return "FLOAT";
    case Attribute::Kind::intValue: return "INT";
    case Attribute::Kind::stringValue: return "STRING";
    case Attribute::Kind::tensor: return "TENSOR";
    case Attribute::Kind::floats: return "FLOATS";
    case Attribute::Kind::ints: return "INTS";
    case Attribute::Kind::strings: return "STRINGS";
    case Attribute::Kind::graph: return "GRAPH";
    case Attribute::Kind::graphs: return "GRAPHS";
    case Attribute::Kind::typeProto: return "TYPE_PROTO";
    case Attribute::Kind::other: break;
  }
  return "another kind";
}

const Attribute* Node::attributeOfKind(std::string_view key, Attribute::Kind kind) const {
  auto it = attributes.find(key);
  if (it == attributes.end()) return nullptr;
  if (it->second.kind != kind) {
    throw MLModelError::invalidModel(fmt::format("{}: attribute '{}' is {}, operator {} reads it as {}.", label(), key,
                                                 attributeKindName(it->second.kind), opType, attributeKindName(kind)));
  }
  return &it->second;
}

int64_t Node::intAttribute(std::string_view key, int64_t fallback) const {
  const Attribute* a = attributeOfKind(key, Attribute::Kind::intValue);
  return a == nullptr ? fallback : a->i;
}

float Node::floatAttribute(std::string_view key, float fallback) const {
  const Attribute* a = attributeOfKind(key, Attribute::Kind::floatValue);
  return a == nullptr ? fallback : a->f;
}

std::string Node::stringAttribute(std::string_view key, const std::string& fallback) const {
  const Attribute* a = attributeOfKind(key, Attribute::Kind::stringValue);
  return a == nullptr ? fallback : a->s;
}

const std::vector<int64_t>* Node::intsAttribute(std::string_view key) const {
  const Attribute* a = attributeOfKind(key, Attribute::Kind::ints);
  return a == nullptr ? nullptr : &a->ints;
}

const std::vector<float>* Node::floatsAttribute(std::string_view key) const {
  const Attribute* a = attributeOfKind(key, Attribute::Kind::floats);
  return a == nullptr ? nullptr : &a->floats;
}

const Tensor* Node::tensorAttribute(std::string_view key) const {
  const Attribute* a = attributeOfKind(key, Attribute::Kind::tensor);
  return a == nullptr ? nullptr : &a->t;
}

const Graph* Node::graphAttribute(std::string_view key) const {
  const Attribute* a = attributeOfKind(key, Attribute::Kind::graph);
  return a == nullptr ? nullptr : a->graphs.front().get();
}

std::string Node::label() const { return name.empty() ? opType : fmt::format("{} '{}'", opType, name); }

namespace {

// A decimal offset or length of external data: digits only, within int64.
int64_t externalDataNumber(const onnx::TensorProto& proto, const std::string& key, const std::string& text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    throw MLModelError::invalidModel(fmt::format("Tensor '{}' gives external-data {} '{}', not a byte count.", proto.name(), key, text));
  }
  return value;
}

// The regular file `location` names inside `folder`, symbolic links followed: neither the name nor
// a link on the way may lead outside the folder.
std::filesystem::path externalDataPath(const onnx::TensorProto& proto, const std::filesystem::path& folder, const std::string& location) {
  const std::filesystem::path relative(location);
  // A name that starts with two dots ("..w.bin") is a file like any other; a first part ".." leaves.
  const auto normal = relative.lexically_normal();
  if (location.empty() || relative.is_absolute() || relative.has_root_name() || (!normal.empty() && *normal.begin() == "..")) {
    throw MLModelError::invalidModel(fmt::format("Tensor '{}' names external data '{}' outside the model folder.", proto.name(), location));
  }
  std::error_code error;
  const auto root = std::filesystem::canonical(folder, error);
  const auto path = error ? std::filesystem::path() : std::filesystem::canonical(folder / relative, error);
  if (error) throw MLModelError::io(fmt::format("Cannot open external data '{}' of tensor '{}'.", (folder / relative).string(), proto.name()));
  const auto inside = path.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") {
    throw MLModelError::invalidModel(
        fmt::format("Tensor '{}' names external data '{}', which leads outside the model folder.", proto.name(), location));
  }
  if (!std::filesystem::is_regular_file(path, error)) {
    throw MLModelError::invalidModel(fmt::format("Tensor '{}' names external data '{}', which is not a file.", proto.name(), location));
  }
  return path;
}

// A token nothing can stop costs a run or a load nothing to check.
const std::stop_token* stopOf(const std::stop_token& stop) { return stop.stop_possible() ? &stop : nullptr; }

// A load's stop, looked at between the pieces of a load; null when nothing can stop it.
void throwIfStopped(const std::stop_token* stop) {
  if (stop != nullptr) CancellationError::throwIfRequested(*stop);
}

// Large weights are read in slices, so that a stop ends the read of a gigabyte soon.
constexpr int64_t kReadSliceBytes = int64_t{16} << 20;

// Reads the byte range of an external-data file inside `folder` that holds a tensor of `bytes` bytes.
std::string readExternalData(const onnx::TensorProto& proto, const std::filesystem::path& folder, size_t bytes,
                             const std::stop_token* stop) {
  std::string location;
  int64_t offset = 0;
  int64_t length = -1;
  std::set<std::string> seen;
  for (const auto& entry : proto.external_data()) {
    if (!seen.insert(entry.key()).second) {
      throw MLModelError::invalidModel(fmt::format("Tensor '{}' gives external-data entry '{}' twice.", proto.name(), entry.key()));
    }
    if (entry.key() == "location") location = entry.value();
    if (entry.key() == "offset") offset = externalDataNumber(proto, entry.key(), entry.value());
    if (entry.key() == "length") length = externalDataNumber(proto, entry.key(), entry.value());
  }
  const auto path = externalDataPath(proto, folder, location);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw MLModelError::io(fmt::format("Cannot open external data '{}' of tensor '{}'.", path.string(), proto.name()));
  file.seekg(0, std::ios::end);
  const int64_t size = file.tellg();
  if (size < 0) throw MLModelError::io(fmt::format("Cannot read external data '{}'.", path.string()));
  if (offset > size) {
    throw MLModelError::invalidModel(fmt::format("External data '{}' is shorter than offset {}.", path.string(), offset));
  }
  if (length < 0) length = size - offset;
  if (length > size - offset) {
    throw MLModelError::invalidModel(
        fmt::format("External data '{}' holds {} bytes, tensor '{}' wants {} from offset {}.", path.string(), size,
                    proto.name(), length, offset));
  }
  // Checked before reading: a few bytes of tensor must not make the loader read a whole large file.
  if (static_cast<uint64_t>(length) != bytes) {
    throw MLModelError::invalidModel(fmt::format("Tensor '{}' holds {} bytes of external data for {} bytes of elements.", proto.name(),
                                                 length, bytes));
  }
  std::string data(static_cast<size_t>(length), '\0');
  file.seekg(offset);
  for (int64_t done = 0; done < length; done += kReadSliceBytes) {
    throwIfStopped(stop);
    file.read(data.data() + done, std::min(kReadSliceBytes, length - done));
    if (!file) throw MLModelError::io(fmt::format("Cannot read external data '{}'.", path.string()));
  }
  return data;
}

// Refuses a declared shape above Graph::kMaxDeclaredElements; open dimensions (-1) do not count,
// and neither do zero ones, so that an empty value cannot carry huge dimensions either.
void checkDeclaredSize(const std::string& name, const Shape& dims) {
  int64_t count = 1;
  for (int64_t d : dims) {
    if (d <= 0) continue;
    if (count > Graph::kMaxDeclaredElements / d) {
      throw MLModelError::invalidModel(fmt::format("'{}' declares shape {}, more than {} elements.", name,
                                                   shapeText(dims), Graph::kMaxDeclaredElements));
    }
    count *= d;
  }
}

template <class Field>
void checkFieldSize(const onnx::TensorProto& proto, const Field& field, int64_t count) {
  if (static_cast<int64_t>(field.size()) != count) {
    throw MLModelError::invalidModel(fmt::format("Tensor '{}' holds {} values for {} elements.", proto.name(),
                                                 field.size(), count));
  }
}

// The repeated field that holds the values of a tensor of `type` stored without raw data.
void checkValueCount(const onnx::TensorProto& proto, ElementType type, int64_t count) {
  switch (type) {
    case ElementType::float32: checkFieldSize(proto, proto.float_data(), count); break;
    case ElementType::float64: checkFieldSize(proto, proto.double_data(), count); break;
    case ElementType::int64: checkFieldSize(proto, proto.int64_data(), count); break;
    case ElementType::uint32:
    case ElementType::uint64: checkFieldSize(proto, proto.uint64_data(), count); break;
    case ElementType::string: checkFieldSize(proto, proto.string_data(), count); break;
    default: checkFieldSize(proto, proto.int32_data(), count); break;
  }
}

// Small integer types travel in a wider repeated field.
template <class T, class Field>
void copyNarrowed(const Field& field, Tensor& tensor) {
  for (int64_t i = 0; i < tensor.count(); ++i) tensor.data<T>()[i] = static_cast<T>(field.Get(static_cast<int>(i)));
}

Tensor tensorFromProto(const onnx::TensorProto& proto, const std::filesystem::path* folder, const std::stop_token* stop = nullptr) {
  const auto type = static_cast<ElementType>(proto.data_type());
  if (!isSupportedElementType(type)) {
    throw MLModelError::unsupportedElementType(
        fmt::format("Tensor '{}' has unsupported element type {}.", proto.name(), elementTypeName(type)));
  }
  if (proto.has_segment()) throw MLModelError::invalidModel(fmt::format("Tensor '{}' is segmented.", proto.name()));
  Shape shape(proto.dims().begin(), proto.dims().end());
  checkDeclaredSize(proto.name(), shape);
  // The data must match the shape before the tensor is allocated: a few bytes of file must not
  // make the loader reserve what the shape claims.
  const int64_t count = shapeCount(shape);
  const size_t bytes = static_cast<size_t>(count) * elementByteSize(type);

  std::string external;
  const std::string* raw = nullptr;
  if (proto.data_location() == onnx::TensorProto::EXTERNAL) {
    if (folder == nullptr) throw MLModelError::invalidModel(fmt::format("Tensor '{}' uses external data.", proto.name()));
    if (type == ElementType::string) throw MLModelError::invalidModel(fmt::format("Tensor '{}' holds strings as external data.", proto.name()));
    external = readExternalData(proto, *folder, bytes, stop);
    raw = &external;
  } else if (proto.has_raw_data()) {
    raw = &proto.raw_data();
  }

  if (raw != nullptr && type == ElementType::string) {
    throw MLModelError::invalidModel(fmt::format("Tensor '{}' holds strings as raw bytes.", proto.name()));
  }
  if (raw != nullptr) {
    if (raw->size() != bytes) {
      throw MLModelError::invalidModel(
          fmt::format("Tensor '{}' holds {} bytes for {} elements of {}.", proto.name(), raw->size(), count, elementTypeName(type)));
    }
    Tensor tensor(type, shape);
    std::memcpy(tensor.bytes(), raw->data(), bytes);
    if (type == ElementType::bool_) {
      auto* b = reinterpret_cast<uint8_t*>(tensor.bytes());
      for (int64_t i = 0; i < count; ++i) b[i] = b[i] != 0;
    }
    return tensor;
  }

  checkValueCount(proto, type, count);
  Tensor tensor(type, shape);
  switch (type) {
    case ElementType::float32:
      std::copy(proto.float_data().begin(), proto.float_data().end(), tensor.data<float>());
      break;
    case ElementType::float64:
      std::copy(proto.double_data().begin(), proto.double_data().end(), tensor.data<double>());
      break;
    case ElementType::int64:
      std::copy(proto.int64_data().begin(), proto.int64_data().end(), tensor.data<int64_t>());
      break;
    case ElementType::int32:
      std::copy(proto.int32_data().begin(), proto.int32_data().end(), tensor.data<int32_t>());
      break;
    case ElementType::float16:
      for (int64_t i = 0; i < count; ++i) tensor.data<uint16_t>()[i] = static_cast<uint16_t>(proto.int32_data(static_cast<int>(i)));
      break;
    case ElementType::bool_:
      for (int64_t i = 0; i < count; ++i) tensor.data<bool>()[i] = proto.int32_data(static_cast<int>(i)) != 0;
      break;
    case ElementType::int8: copyNarrowed<int8_t>(proto.int32_data(), tensor); break;
    case ElementType::uint8: copyNarrowed<uint8_t>(proto.int32_data(), tensor); break;
    case ElementType::int16: copyNarrowed<int16_t>(proto.int32_data(), tensor); break;
    case ElementType::uint16: copyNarrowed<uint16_t>(proto.int32_data(), tensor); break;
    case ElementType::uint32: copyNarrowed<uint32_t>(proto.uint64_data(), tensor); break;
    case ElementType::uint64: copyNarrowed<uint64_t>(proto.uint64_data(), tensor); break;
    case ElementType::string:
      std::copy(proto.string_data().begin(), proto.string_data().end(), tensor.data<std::string>());
      break;
    default:
      break;
  }
  return tensor;
}

void readElementType(ValueInfo& info, int32_t elementType) {
  info.type = static_cast<ElementType>(elementType);
  if (!isSupportedElementType(info.type)) {
    throw MLModelError::unsupportedElementType(
        fmt::format("Value '{}' has unsupported element type {}.", info.name, elementTypeName(info.type)));
  }
}

void readTensorType(ValueInfo& info, const onnx::TypeProto::Tensor& tensorType) {
  readElementType(info, tensorType.elem_type());
  if (tensorType.has_shape()) {
    info.hasShape = true;
    for (const auto& dim : tensorType.shape().dim()) {
      info.dims.push_back(dim.has_dim_value() && dim.dim_value() >= 0 ? dim.dim_value() : -1);
    }
    checkDeclaredSize(info.name, info.dims);
  }
}

// A sequence of tensors, possibly typed only partly (subgraph values often are).
void readSequenceType(ValueInfo& info, const onnx::TypeProto::Sequence& sequence) {
  const auto& element = sequence.elem_type();
  if (element.has_tensor_type()) {
    if (element.tensor_type().elem_type() != 0) readElementType(info, element.tensor_type().elem_type());
  } else if (element.value_case() != onnx::TypeProto::VALUE_NOT_SET) {
    throw MLModelError::unsupportedElementType(fmt::format("Value '{}' is a sequence of non-tensors.", info.name));
  }
}

// `subgraph`: a body's inputs and outputs may leave their type out.
ValueInfo valueInfoFromProto(const onnx::ValueInfoProto& proto, bool subgraph) {
  ValueInfo info;
  info.name = proto.name();
  const auto& type = proto.type();
  if (type.has_tensor_type()) {
    if (subgraph && type.tensor_type().elem_type() == 0) return info;
    readTensorType(info, type.tensor_type());
  } else if (type.has_sequence_type()) {
    info.kind = ValueInfo::Kind::sequence;
    readSequenceType(info, type.sequence_type());
  } else if (type.has_optional_type()) {
    const auto& element = type.optional_type().elem_type();
    if (element.has_tensor_type()) {
      info.kind = ValueInfo::Kind::optionalTensor;
      if (element.tensor_type().elem_type() != 0) readTensorType(info, element.tensor_type());
    } else if (element.has_sequence_type()) {
      info.kind = ValueInfo::Kind::optionalSequence;
      readSequenceType(info, element.sequence_type());
    } else {
      throw MLModelError::unsupportedElementType(fmt::format("Value '{}' is an optional of an unsupported type.", proto.name()));
    }
  } else if (!(subgraph && type.value_case() == onnx::TypeProto::VALUE_NOT_SET)) {
    throw MLModelError::unsupportedElementType(fmt::format("Value '{}' is not a tensor.", proto.name()));
  }
  return info;
}

// Graph attributes are read by the loader (they need the enclosing scope); here they stay `other`.
Attribute attributeFromProto(const onnx::AttributeProto& proto, const std::filesystem::path& folder, const std::stop_token* stop) {
  Attribute a;
  switch (proto.type()) {
    case onnx::AttributeProto::FLOAT: a.kind = Attribute::Kind::floatValue; a.f = proto.f(); break;
    case onnx::AttributeProto::INT: a.kind = Attribute::Kind::intValue; a.i = proto.i(); break;
    case onnx::AttributeProto::STRING: a.kind = Attribute::Kind::stringValue; a.s = proto.s(); break;
    case onnx::AttributeProto::TENSOR:
      a.kind = Attribute::Kind::tensor;
      a.t = tensorFromProto(proto.t(), &folder, stop);
      break;
    case onnx::AttributeProto::FLOATS:
      a.kind = Attribute::Kind::floats;
      a.floats.assign(proto.floats().begin(), proto.floats().end());
      break;
    case onnx::AttributeProto::INTS:
      a.kind = Attribute::Kind::ints;
      a.ints.assign(proto.ints().begin(), proto.ints().end());
      break;
    case onnx::AttributeProto::STRINGS:
      a.kind = Attribute::Kind::strings;
      a.strings.assign(proto.strings().begin(), proto.strings().end());
      break;
    case onnx::AttributeProto::TYPE_PROTO: a.kind = Attribute::Kind::typeProto; break;  // only Optional's, unread
    default:
      a.kind = Attribute::Kind::other;
      break;
  }
  return a;
}

bool typeMentionsFloat16(const onnx::TypeProto& type) {
  switch (type.value_case()) {
    case onnx::TypeProto::kTensorType: return type.tensor_type().elem_type() == onnx::TensorProto::FLOAT16;
    case onnx::TypeProto::kSequenceType: return typeMentionsFloat16(type.sequence_type().elem_type());
    case onnx::TypeProto::kOptionalType: return typeMentionsFloat16(type.optional_type().elem_type());
    default: return false;
  }
}

// Whether any value of the graph or its subgraphs may be float16: a declared value, a weight, a
// constant or a type named by an attribute.
bool mentionsFloat16(const onnx::GraphProto& g) {
  for (const auto& t : g.initializer()) {
    if (t.data_type() == onnx::TensorProto::FLOAT16) return true;
  }
  for (const auto* list : {&g.input(), &g.output(), &g.value_info()}) {
    for (const auto& info : *list) {
      if (typeMentionsFloat16(info.type())) return true;
    }
  }
  for (const auto& node : g.node()) {
    for (const auto& a : node.attribute()) {
      const bool namesType = a.name() == "to" || a.name() == "dtype";
      if (namesType && a.type() == onnx::AttributeProto::INT && a.i() == onnx::TensorProto::FLOAT16) return true;
      if (a.has_t() && a.t().data_type() == onnx::TensorProto::FLOAT16) return true;
      if (a.has_g() && mentionsFloat16(a.g())) return true;
      for (const auto& body : a.graphs()) {
        if (mentionsFloat16(body)) return true;
      }
    }
  }
  return false;
}

// The bytes a weight declares by its shape and type; 0 for one that loading refuses anyway (an unknown
// type, a negative dimension). Throws like checkDeclaredSize.
int64_t declaredBytes(const onnx::TensorProto& proto) {
  checkDeclaredSize(proto.name(), Shape(proto.dims().begin(), proto.dims().end()));  // the bound of one, named, first
  const auto type = static_cast<ElementType>(proto.data_type());
  if (!isSupportedElementType(type)) return 0;
  int64_t bytes = static_cast<int64_t>(elementByteSize(type));
  for (int64_t d : proto.dims()) {
    if (d < 0) return 0;
    bytes *= d;  // within int64: checkDeclaredSize bounds the count
  }
  return bytes;
}

int64_t saturatedSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// What the weights of `g` and its subgraphs (initializers and tensor attributes) declare in all.
int64_t declaredWeightBytes(const onnx::GraphProto& g) {
  int64_t total = 0;
  for (const auto& t : g.initializer()) total = saturatedSum(total, declaredBytes(t));
  for (const auto& node : g.node()) {
    for (const auto& a : node.attribute()) {
      if (a.has_t()) total = saturatedSum(total, declaredBytes(a.t()));
      for (const auto& t : a.tensors()) total = saturatedSum(total, declaredBytes(t));
      if (a.has_g()) total = saturatedSum(total, declaredWeightBytes(a.g()));
      for (const auto& body : a.graphs()) total = saturatedSum(total, declaredWeightBytes(body));
    }
  }
  return total;
}

}  // namespace

// Turns a parsed GraphProto into a runnable Graph. A subgraph's loader asks its parent for names it
// does not define, and the parent records them as values its current node keeps alive.
class GraphLoader {
 public:
  GraphLoader(const onnx::GraphProto& graph, const std::filesystem::path& folder, int opset, GraphLoader* parent,
              int depth, const std::stop_token* stop)
      : proto_(graph), folder_(folder), opset_(opset), parent_(parent), depth_(depth), stop_(stop) {
    if (parent != nullptr) {
      fusions_ = parent->fusions_;
      memory_ = parent->memory_;
    }
  }

  static std::shared_ptr<const Graph> loadModel(const onnx::ModelProto& model, const std::filesystem::path& folder,
                                                const GraphLoadOptions& options, const std::stop_token* stop) {
    int64_t version = 0;
    for (const auto& entry : model.opset_import()) {
      if (entry.domain().empty() || entry.domain() == "ai.onnx") version = entry.version();
    }
    if (version <= 0) throw MLModelError::invalidModel("The model imports no version of the ONNX operator set.");
    // Nodes compare their set as an int: a wider version must not wrap into a known one.
    if (version > std::numeric_limits<int>::max()) {
      throw MLModelError::invalidModel(fmt::format("The model imports operator set {}, which does not exist.", version));
    }
    if (options.predictionMemoryBudgetBytes < 0) {
      throw MLModelError::parameters(fmt::format("A prediction memory budget of {} bytes is negative.", options.predictionMemoryBudgetBytes));
    }
    const int64_t budget = options.predictionMemoryBudgetBytes > 0 ? options.predictionMemoryBudgetBytes : PredictionMemory::defaultBudgetBytes();
    // Each weight is bounded on its own; together they must fit the budget too, before any is read.
    const int64_t weights = declaredWeightBytes(model.graph());
    if (weights > budget) {
      throw MLModelError::invalidModel(fmt::format("The model's weights declare {} bytes, more than its memory budget of {} bytes.",
                                                   weights, budget));
    }
    GraphLoader loader(model.graph(), folder, static_cast<int>(version), nullptr, 0, stop);
    loader.ownMemory_ = {budget, weights};
    if (!options.fuseNodes) loader.fusions_ = Fusions::none;
    // Float16 values are rounded after every node: folding nodes would round less often and give
    // other values, except where the folded work is exact (Relu).
    else if (mentionsFloat16(model.graph())) loader.fusions_ = Fusions::exactOnly;
    auto graph = loader.load();
    graph->predictionMemoryBudgetBytes_ = budget;
    for (const auto& property : model.metadata_props()) graph->metadata_[property.key()] = property.value();
    return graph;
  }

  std::shared_ptr<Graph> load() {
    graph_ = std::shared_ptr<Graph>(new Graph());
    const auto& g = proto_;
    for (const auto& info : g.value_info()) valueInfoFromProto(info, true);  // refuses unsupported types early
    readInitializers(g);
    readInputs(g);
    for (int i = 0; i < g.node_size(); ++i) {
      throwIfStopped(stop_);
      readNode(g.node(i), i);
    }
    readOutputs(g);
    fuseNodes();
    throwIfStopped(stop_);
    packConvolutionTaps();
    planReleases();
    graph_->slotCount_ = slots_.size();
    producers_.resize(slots_.size());
    graph_->producers_ = std::move(producers_);
    graph_->constants_.resize(slots_.size());
    graph_->slotSource_.assign(slots_.size(), Graph::kOwnValue);
    for (const auto& [outer, inner] : captures_) graph_->slotSource_[static_cast<size_t>(inner)] = outer;
    for (auto& [slot, tensor] : constants_) {
      graph_->constants_[static_cast<size_t>(slot)] = std::move(tensor);
      graph_->slotSource_[static_cast<size_t>(slot)] = Graph::kConstant;
    }
    std::unordered_map<int, int> listings;
    for (int slot : graph_->outputSlots_) ++listings[slot];
    for (int slot : graph_->outputSlots_) {
      graph_->outputMovable_.push_back(graph_->slotSource_[static_cast<size_t>(slot)] == Graph::kOwnValue && listings[slot] == 1);
    }
    return graph_;
  }

 private:
  bool isSubgraph() const { return parent_ != nullptr; }

  int slotFor(const std::string& name) {
    auto [it, inserted] = slots_.emplace(name, static_cast<int>(slots_.size()));
    return it->second;
  }

  // The slot of a name defined so far here or in an enclosing graph, or -1. An enclosing graph's
  // value gets a slot of its own here, filled when the subgraph starts.
  int resolve(const std::string& name) {
    auto it = slots_.find(name);
    if (it != slots_.end() && defined_.count(it->second)) return it->second;
    if (parent_ == nullptr) return -1;
    const int outer = parent_->resolveForChild(name);
    if (outer < 0) return -1;
    const int inner = slotFor(name);
    defined_.insert(inner);
    captures_.emplace_back(outer, inner);
    return inner;
  }

  int resolveForChild(const std::string& name) {
    const int slot = resolve(name);
    if (slot >= 0 && pendingImplicit_ != nullptr) pendingImplicit_->push_back(slot);
    return slot;
  }

  void readInitializers(const onnx::GraphProto& g) {
    if (g.sparse_initializer_size() > 0) throw MLModelError::unsupportedElementType("Sparse initializers are not supported.");
    for (const auto& proto : g.initializer()) {
      throwIfStopped(stop_);
      if (proto.name().empty()) throw MLModelError::invalidModel("An initializer has no name.");
      const int slot = slotFor(proto.name());
      if (defined_.count(slot)) throw MLModelError::invalidModel(fmt::format("Initializer '{}' is given twice.", proto.name()));
      constants_[slot] = tensorFromProto(proto, &folder_, stop_);
      defined_.insert(slot);
    }
  }

  void readInputs(const onnx::GraphProto& g) {
    for (const auto& proto : g.input()) {
      ValueInfo info = valueInfoFromProto(proto, isSubgraph());
      const int slot = slotFor(info.name);
      if (constants_.count(slot) && !isSubgraph()) continue;  // an initializer listed as input keeps its value
      if (defined_.count(slot)) throw MLModelError::invalidModel(fmt::format("Input '{}' is declared twice.", info.name));
      defined_.insert(slot);
      if (info.kind == ValueInfo::Kind::tensor) inputTypes_[slot] = info.type;
      graph_->inputs_.push_back(std::move(info));
      graph_->inputSlots_.push_back(slot);
    }
  }

  void readNode(const onnx::NodeProto& proto, int index) {
    Node node;
    node.opType = proto.op_type();
    node.name = proto.name();
    node.opset = opset_;
    const bool defaultDomain = proto.domain().empty() || proto.domain() == "ai.onnx";
    node.op = defaultDomain ? findOperator(node.opType) : nullptr;
    if (node.op == nullptr) {
      const std::string op = defaultDomain ? node.opType : proto.domain() + "." + node.opType;
      throw MLModelError::unsupportedOperator(fmt::format("Unsupported operator {} (node {}).", op,
                                                          node.name.empty() ? std::to_string(index) : "'" + node.name + "'"));
    }
    graph_->operatorTypes_.insert(node.opType);
    for (const auto& attribute : proto.attribute()) readAttribute(node, attribute);
    checkOperatorVersion(node);
    checkTypeAttributes(node);
    for (const auto& name : proto.input()) {
      if (name.empty()) {
        node.inputs.push_back(-1);
        continue;
      }
      const int slot = resolve(name);
      if (slot < 0) throw MLModelError::invalidModel(fmt::format("{} reads '{}' before anything produces it.", node.label(), name));
      node.inputs.push_back(slot);
    }
    for (const auto& name : proto.output()) {
      if (name.empty()) {
        node.outputs.push_back(-1);
        continue;
      }
      const int slot = slotFor(name);
      if (defined_.count(slot)) throw MLModelError::invalidModel(fmt::format("{} writes '{}' a second time.", node.label(), name));
      defined_.insert(slot);
      node.outputs.push_back(slot);
      if (producers_.size() <= static_cast<size_t>(slot)) producers_.resize(static_cast<size_t>(slot) + 1);
      producers_[static_cast<size_t>(slot)] = node.label();
    }
    try {
      checkOperatorForms(node);
      for (int slot : node.inputs) {
        if (slot >= 0) refuseElementTypeForm(node, knownType(slot));
      }
      if (node.op->check != nullptr) node.op->check(node);
      if (node.op->checkInputs != nullptr) checkInputs(node);
    } catch (const MLModelError& e) {
      // A check that read a constant (a STRING where a number belongs) may fail below the node.
      if (e.description().starts_with(node.label())) throw;
      throw MLModelError(e.errorCode(), fmt::format("{}: {}", node.label(), e.description()));
    }
    if (node.opType == "Constant") {
      foldConstant(node);
      return;
    }
    graph_->nodes_.push_back(std::move(node));
  }

  void readAttribute(Node& node, const onnx::AttributeProto& attribute) {
    Attribute a;
    if (attribute.type() == onnx::AttributeProto::GRAPH) {
      a.kind = Attribute::Kind::graph;
      a.graphs.push_back(loadSubgraph(node, attribute.g()));
    } else if (attribute.type() == onnx::AttributeProto::GRAPHS) {
      a.kind = Attribute::Kind::graphs;
      for (const auto& g : attribute.graphs()) a.graphs.push_back(loadSubgraph(node, g));
    } else {
      a = attributeFromProto(attribute, folder_, stop_);
    }
    if (a.kind == Attribute::Kind::other) {
      throw MLModelError::unsupportedOperator(
          fmt::format("{}: attribute '{}' of this kind is not supported.", node.label(), attribute.name()));
    }
    if (!node.attributes.emplace(attribute.name(), std::move(a)).second) {
      throw MLModelError::invalidModel(fmt::format("{} gives attribute '{}' twice.", node.label(), attribute.name()));
    }
  }

  std::shared_ptr<const Graph> loadSubgraph(Node& node, const onnx::GraphProto& body) {
    if (depth_ + 1 > Graph::kMaxNesting) {
      throw MLModelError::invalidModel(
          fmt::format("{}: subgraphs nest deeper than {} levels.", node.label(), Graph::kMaxNesting));
    }
    pendingImplicit_ = &node.implicitInputs;
    try {
      auto graph = GraphLoader(body, folder_, opset_, this, depth_ + 1, stop_).load();
      pendingImplicit_ = nullptr;
      return graph;
    } catch (const MLModelError& e) {
      pendingImplicit_ = nullptr;
      // Deep nests would repeat the same prefix for every level; the innermost message says enough.
      if (e.description().starts_with(node.label() + ": subgraphs nest deeper")) throw;
      throw MLModelError(e.errorCode(), fmt::format("{}: {}", node.label(), e.description()));
    }
  }

  // Element types named by attributes must be ones the executor handles, like those of values; a
  // string tensor reaches only kernels that copy strings as strings.
  static void checkTypeAttributes(const Node& node) {
    for (const auto& [name, attribute] : node.attributes) {
      if (attribute.kind == Attribute::Kind::tensor && attribute.t.type() == ElementType::string && !node.op->takesStrings &&
          !node.op->takesValues) {
        throw MLModelError::unsupportedElementType(fmt::format("{} takes no STRING tensor as attribute '{}'.", node.label(), name));
      }
    }
    // A `to` of another kind is left to the operator's signature check, which names both kinds.
    if (node.opType == "Cast" && node.hasAttribute("to") && node.attributes.at("to").kind == Attribute::Kind::intValue) {
      const auto to = static_cast<ElementType>(node.intAttribute("to", 0));
      if (!isSupportedElementType(to)) {
        throw MLModelError::unsupportedElementType(fmt::format("{} casts to unsupported element type {}.", node.label(),
                                                               elementTypeName(to)));
      }
    }
    if (node.opType == "Constant" && node.hasAttribute("sparse_value")) {
      throw MLModelError::unsupportedElementType(fmt::format("{} holds an unsupported value.", node.label()));
    }
  }

  // The element type of a slot as far as it is known at load: a constant's or a graph input's.
  ElementType knownType(int slot) const {
    if (auto it = constants_.find(slot); it != constants_.end()) return it->second.type();
    if (auto it = inputTypes_.find(slot); it != inputTypes_.end()) return it->second;
    return ElementType::undefined;
  }

  // What is known of the node's inputs at load: constants and the declared types of graph inputs.
  void checkInputs(const Node& node) const {
    std::vector<const Tensor*> constants(node.inputs.size(), nullptr);
    std::vector<ElementType> types(node.inputs.size(), ElementType::undefined);
    for (size_t i = 0; i < node.inputs.size(); ++i) {
      const int slot = node.inputs[i];
      if (slot < 0) continue;
      if (auto it = constants_.find(slot); it != constants_.end()) constants[i] = &it->second;
      types[i] = knownType(slot);
    }
    node.op->checkInputs(node, constants, types);
  }

  // A Constant's value is computed once here instead of on every run.
  void foldConstant(const Node& node) {
    // As when running: a Constant that names no output still gets one to fill, which is dropped.
    KernelContext context{node, {}, std::vector<Tensor>(std::max<size_t>(node.outputs.size(), 1)), node.opset};
    try {
      node.op->kernel(context);
    } catch (const MLModelError& e) {
      throw MLModelError::invalidModel(e.description());
    }
    if (!node.outputs.empty() && node.outputs[0] >= 0) constants_[node.outputs[0]] = std::move(context.outputs[0]);
  }

  void readOutputs(const onnx::GraphProto& g) {
    for (const auto& proto : g.output()) {
      ValueInfo info = valueInfoFromProto(proto, isSubgraph());
      const int slot = resolve(info.name);
      if (slot < 0) throw MLModelError::invalidModel(fmt::format("Output '{}' is never produced.", info.name));
      graph_->outputs_.push_back(std::move(info));
      graph_->outputSlots_.push_back(slot);
    }
  }

  // Folds chains of nodes into single passes: a bias Add into the product before it, a constant
  // per-channel scale and shift into the convolution or product before them (else into one pass), a
  // constant scalar Mul and the Add of an earlier value into the product before them,
  // Sigmoid and Mul into Swish, Split, Sigmoid and Mul into a gated linear unit, and a Relu or Swish
  // that alone reads a product, convolution or sum into that node (its kernel always writes a tensor
  // of its own, so the activation runs in place).
  void fuseNodes() {
    if (fusions_ == Fusions::none) return;
    if (fusions_ == Fusions::all) {
      for (auto pass : {&GraphLoader::foldBiasesIntoProducts, &GraphLoader::foldScalesAndShifts, &GraphLoader::foldScalarsIntoProducts,
                        &GraphLoader::foldResidualsIntoProducts, &GraphLoader::fuseSigmoidProducts}) {
        throwIfStopped(stop_);
        (this->*pass)();
      }
    }
    throwIfStopped(stop_);
    foldActivations();
  }

  static constexpr int64_t kMinTapChannels = 128;
  static constexpr int64_t kMinWinogradChannels = 32;

  // Lays out the constant weights of each 1-D convolution with unit strides once: transformed for
  // Winograd's F(2, 3) where there are three taps, else per kernel tap for tap-by-tap products.
  void packConvolutionTaps() {
    // Nodes that read one weight share its packed form: (weight's slot, layout) -> packed slot.
    std::map<std::pair<int, Node::Taps>, int> packed;
    for (Node& conv : graph_->nodes_) {
      throwIfStopped(stop_);
      if (conv.opType != "Conv" || conv.inputs.size() < 2 || conv.inputs.size() > 3 || conv.intAttribute("group", 1) != 1) continue;
      const Tensor* weights = constantAt(conv.inputs[1]);
      if (weights == nullptr || weights->type() != ElementType::float32 || weights->rank() != 3 || weights->shape()[2] < 2) continue;
      const auto* strides = conv.intsAttribute("strides");
      if (strides != nullptr && std::any_of(strides->begin(), strides->end(), [](int64_t s) { return s != 1; })) continue;
      const int64_t filters = weights->shape()[0], channels = weights->shape()[1], taps = weights->shape()[2];
      const auto* dilations = conv.intsAttribute("dilations");
      const bool undilated = dilations == nullptr || std::all_of(dilations->begin(), dilations->end(), [](int64_t d) { return d == 1; });
      const int weightSlot = conv.inputs[1];
      Node::Taps layout = Node::Taps::asGiven;
      if (taps == 3 && undilated && channels >= kMinWinogradChannels && fitsWinograd(weights->data<float>(), weights->count())) {
        layout = Node::Taps::winograd;
      } else if (channels >= kMinTapChannels) {
        // Over fewer channels a product per tap is too short to run at full speed: unrolled patches
        // make one long product instead.
        layout = Node::Taps::perTap;
      } else {
        continue;
      }
      auto [at, first] = packed.try_emplace({weightSlot, layout}, -1);
      if (first) {
        chargeCopy(conv, weights->byteSize() / static_cast<size_t>(taps) * (layout == Node::Taps::winograd ? 4 : static_cast<size_t>(taps)),
                   "its packed weights");
        if (layout == Node::Taps::winograd) {
          at->second = addConstant(conv.label(), winogradWeights(*weights, stop_));
        } else {
          Tensor copy(ElementType::float32, {taps, filters, channels}, Tensor::Uninitialized{});
          inSlices(filters * channels, taps, [&](int64_t begin, int64_t end) {
            for (int64_t fc = begin; fc < end; ++fc) {
              const int64_t f = fc / channels, ch = fc % channels;
              for (int64_t k = 0; k < taps; ++k) copy.data<float>()[(k * filters + f) * channels + ch] = weights->data<float>()[fc * taps + k];
            }
          });
          at->second = addConstant(conv.label(), std::move(copy));
        }
      }
      conv.inputs.resize(3, -1);
      conv.inputs.push_back(at->second);
      conv.packedTaps = layout;
    }
  }

  // Charges a copy of `bytes` that a pass makes for `node` to the model's memory budget, beside its
  // weights and the copies made before; throws MLModelError(invalidModel) naming the node when it
  // does not fit. Called before the copy is made.
  void chargeCopy(const Node& node, size_t bytes, const char* what) {
    LoadMemory& memory = *memory_;
    const auto wanted = static_cast<int64_t>(std::min<size_t>(bytes, static_cast<size_t>(std::numeric_limits<int64_t>::max())));
    if (wanted > memory.budgetBytes - memory.heldBytes) {
      throw MLModelError::invalidModel(fmt::format("{}: {} need {} bytes beside the {} bytes of weights and their copies, above the model's "
                                                   "memory budget of {} bytes.",
                                                   node.label(), what, wanted, memory.heldBytes, memory.budgetBytes));
    }
    memory.heldBytes += wanted;
  }

  // Runs `fill(begin, end)` over [0, count) in slices of about a mebi-element of work (`perItem`
  // elements each item), looking at the load's stop between them.
  template <class Fill>
  void inSlices(int64_t count, int64_t perItem, Fill&& fill) const {
    const int64_t slice = std::max<int64_t>(1, (int64_t{1} << 20) / std::max<int64_t>(perItem, 1));
    for (int64_t begin = 0; begin < count; begin += slice) {
      throwIfStopped(stop_);
      fill(begin, std::min(count, begin + slice));
    }
  }

  // Who reads and who writes each slot; graph outputs count as readers.
  struct Uses {
    std::vector<int> readers, producer, reader;  // reader: the last node that reads the slot
  };

  Uses uses() const {
    const auto& nodes = graph_->nodes_;
    Uses u{std::vector<int>(slots_.size(), 0), std::vector<int>(slots_.size(), -1), std::vector<int>(slots_.size(), -1)};
    for (size_t n = 0; n < nodes.size(); ++n) {
      for (const auto* list : {&nodes[n].inputs, &nodes[n].implicitInputs}) {
        for (int slot : *list) {
          if (slot < 0) continue;
          ++u.readers[static_cast<size_t>(slot)];
          u.reader[static_cast<size_t>(slot)] = static_cast<int>(n);
        }
      }
      for (int slot : nodes[n].outputs) {
        if (slot >= 0) u.producer[static_cast<size_t>(slot)] = static_cast<int>(n);
      }
    }
    for (int slot : graph_->outputSlots_) ++u.readers[static_cast<size_t>(slot)];
    return u;
  }

  // The node that alone reads `slot` and writes it nowhere else, or null.
  Node* onlyReader(const Uses& u, int slot) {
    if (slot < 0 || u.readers[static_cast<size_t>(slot)] != 1 || u.reader[static_cast<size_t>(slot)] < 0) return nullptr;
    return &graph_->nodes_[static_cast<size_t>(u.reader[static_cast<size_t>(slot)])];
  }

  // The node that writes `slot` when nothing else reads it, or null.
  Node* soleProducer(const Uses& u, int slot) {
    if (slot < 0 || u.readers[static_cast<size_t>(slot)] != 1 || u.producer[static_cast<size_t>(slot)] < 0) return nullptr;
    return &graph_->nodes_[static_cast<size_t>(u.producer[static_cast<size_t>(slot)])];
  }

  const Tensor* constantAt(int slot) const {
    auto it = slot >= 0 ? constants_.find(slot) : constants_.end();
    return it == constants_.end() ? nullptr : &it->second;
  }

  // `into` takes over the output of `last`, the end of the chain folded into it.
  void takeOutput(Node& into, const Node& last) {
    into.outputs = last.outputs;
    producers_[static_cast<size_t>(into.outputs[0])] = into.label();
  }

  // A new constant slot for a value the loader computed. The count goes on from one constant to the
  // next, so that many nodes of one name do not each try every name taken before them.
  int addConstant(const std::string& base, Tensor value) {
    std::string name;
    do {
      name = fmt::format("{}/folded#{}", base, foldedCount_++);
    } while (slots_.count(name));
    const int slot = slotFor(name);
    defined_.insert(slot);
    constants_[slot] = std::move(value);
    return slot;
  }

  // Drops the nodes marked in `dropped`.
  void dropNodes(const std::vector<bool>& dropped) {
    auto& nodes = graph_->nodes_;
    size_t kept = 0;
    for (size_t n = 0; n < nodes.size(); ++n) {
      if (dropped[n]) continue;
      if (kept != n) nodes[kept] = std::move(nodes[n]);
      ++kept;
    }
    nodes.resize(kept);
  }

  static bool isSimple(const Node& node, size_t inputs) {
    return node.inputs.size() == inputs && node.outputs.size() == 1 && node.outputs[0] >= 0 &&
           std::none_of(node.inputs.begin(), node.inputs.end(), [](int slot) { return slot < 0; }) &&
           node.fusedActivation == Node::Activation::none && node.implicitInputs.empty();
  }

  size_t indexOf(const Node& node) const { return static_cast<size_t>(&node - graph_->nodes_.data()); }

  // MatMul (by constant float weights) or Gemm (without C) followed by the Add of a constant bias row.
  void foldBiasesIntoProducts() {
    const Uses u = uses();
    auto& nodes = graph_->nodes_;
    std::vector<bool> dropped(nodes.size(), false);
    for (Node& add : nodes) {
      if (add.opType != "Add" || !isSimple(add, 2)) continue;
      for (int side = 0; side < 2; ++side) {
        Node* product = soleProducer(u, add.inputs[static_cast<size_t>(side)]);
        const Tensor* bias = constantAt(add.inputs[static_cast<size_t>(1 - side)]);
        if (product == nullptr || bias == nullptr || !isSimple(*product, 2) || bias->rank() != 1) continue;
        if (product->opType == "MatMul") {
          const Tensor* weights = constantAt(product->inputs[1]);
          if (weights == nullptr || weights->rank() < 2 || weights->shape().back() != bias->count() || weights->type() != bias->type() ||
              (bias->type() != ElementType::float32 && bias->type() != ElementType::float64)) {
            continue;
          }
          product->fusedBias = true;
        } else if (product->opType != "Gemm" || product->floatAttribute("beta", 1.0f) != 1.0f) {
          continue;
        }
        product->inputs.push_back(add.inputs[static_cast<size_t>(1 - side)]);
        takeOutput(*product, add);
        dropped[indexOf(add)] = true;
        break;
      }
    }
    dropNodes(dropped);
  }

  // The values of a constant that is the same along every axis of an output of rank `rank` but
  // `axis`, one per channel of `channels`; empty when it is not such a constant.
  static std::vector<float> perChannel(const Tensor* t, int64_t rank, int64_t axis, int64_t channels) {
    if (t == nullptr || t->type() != ElementType::float32 || t->rank() > rank) return {};
    for (int64_t i = 0; i < t->rank(); ++i) {
      const int64_t d = t->shape()[static_cast<size_t>(i)];
      if (d != 1 && (rank - t->rank() + i != axis || d != channels)) return {};
    }
    std::vector<float> values(static_cast<size_t>(channels));
    for (int64_t ch = 0; ch < channels; ++ch) values[static_cast<size_t>(ch)] = t->data<float>()[t->count() == 1 ? 0 : ch];
    return values;
  }

  // Mul by a constant scale, then Add of a constant shift: into the weights and bias of the
  // convolution or product before them, else one pass of its own.
  void foldScalesAndShifts() {
    const Uses u = uses();
    auto& nodes = graph_->nodes_;
    std::vector<bool> dropped(nodes.size(), false);
    for (Node& mul : nodes) {
      if (mul.opType != "Mul" || !isSimple(mul, 2) || dropped[indexOf(mul)]) continue;
      const int scaleSide = constantAt(mul.inputs[1]) != nullptr ? 1 : (constantAt(mul.inputs[0]) != nullptr ? 0 : -1);
      if (scaleSide < 0) continue;
      const int scaleSlot = mul.inputs[static_cast<size_t>(scaleSide)], valueSlot = mul.inputs[static_cast<size_t>(1 - scaleSide)];
      Node* add = onlyReader(u, mul.outputs[0]);
      if (add == nullptr || add->opType != "Add" || !isSimple(*add, 2)) continue;
      const int shiftSlot = add->inputs[0] == mul.outputs[0] ? add->inputs[1] : add->inputs[0];
      const Tensor* scale = constantAt(scaleSlot);
      const Tensor* shift = constantAt(shiftSlot);
      if (shift == nullptr || constantAt(valueSlot) != nullptr || scale->type() != ElementType::float32 || shift->type() != scale->type()) continue;
      Node* source = soleProducer(u, valueSlot);
      throwIfStopped(stop_);
      if (source != nullptr && (foldIntoConvolution(*source, scaleSlot, shiftSlot) || foldIntoProduct(*source, scaleSlot, shiftSlot))) {
        takeOutput(*source, *add);
        dropped[indexOf(mul)] = dropped[indexOf(*add)] = true;
        continue;
      }
      if (scale->shape() != shift->shape()) continue;
      mul.opType = "ScaleShift";
      mul.op = &scaleShiftOperator();
      mul.inputs = {valueSlot, scaleSlot, shiftSlot};
      takeOutput(mul, *add);
      dropped[indexOf(*add)] = true;
    }
    dropNodes(dropped);
  }

  // conv(x, w, b) * s + t = conv(x, w * s, b * s + t) per filter.
  bool foldIntoConvolution(Node& conv, int scaleSlot, int shiftSlot) {
    const Tensor* scale = constantAt(scaleSlot);
    const Tensor* shift = constantAt(shiftSlot);
    if (conv.opType != "Conv" || conv.outputs.size() != 1 || conv.fusedActivation != Node::Activation::none) return false;
    if (conv.inputs.size() < 2 || conv.inputs.size() > 3 || conv.inputs[0] < 0) return false;
    const Tensor* weights = constantAt(conv.inputs[1]);
    const bool hasBias = conv.inputs.size() == 3 && conv.inputs[2] >= 0;
    const Tensor* bias = hasBias ? constantAt(conv.inputs[2]) : nullptr;
    if (weights == nullptr || weights->type() != ElementType::float32 || weights->rank() < 3 || (hasBias && bias == nullptr)) return false;
    const int64_t filters = weights->shape()[0];
    if (bias != nullptr && (bias->type() != ElementType::float32 || bias->count() != filters)) return false;
    const auto s = perChannel(scale, weights->rank(), 1, filters), t = perChannel(shift, weights->rank(), 1, filters);
    if (s.empty() || t.empty()) return false;
    const std::array<int, 5> key{0, conv.inputs[1], hasBias ? conv.inputs[2] : -1, scaleSlot, shiftSlot};
    if (const auto it = folded_.find(key); it != folded_.end()) {
      conv.inputs = {conv.inputs[0], it->second.first, it->second.second};
      return true;
    }
    chargeCopy(conv, weights->byteSize() + static_cast<size_t>(filters) * sizeof(float), "its weights with the scale and shift after it");
    Tensor scaled(ElementType::float32, weights->shape(), Tensor::Uninitialized{});
    const int64_t perFilter = filters > 0 ? weights->count() / filters : 0;
    inSlices(weights->count(), 1, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) scaled.data<float>()[i] = weights->data<float>()[i] * s[static_cast<size_t>(i / perFilter)];
    });
    Tensor shifted(ElementType::float32, {filters}, Tensor::Uninitialized{});
    for (int64_t f = 0; f < filters; ++f) {
      shifted.data<float>()[f] = (bias ? bias->data<float>()[f] * s[static_cast<size_t>(f)] : 0.0f) + t[static_cast<size_t>(f)];
    }
    const std::string base = conv.label();
    conv.inputs = {conv.inputs[0], addConstant(base, std::move(scaled)), addConstant(base, std::move(shifted))};
    folded_.emplace(key, std::pair(conv.inputs[1], conv.inputs[2]));
    return true;
  }

  // x · w (+ b) then * s + t = x · (w * s) + (b * s + t) per column.
  bool foldIntoProduct(Node& product, int scaleSlot, int shiftSlot) {
    const Tensor* scale = constantAt(scaleSlot);
    const Tensor* shift = constantAt(shiftSlot);
    if (product.opType != "MatMul" || product.outputs.size() != 1 || product.fusedActivation != Node::Activation::none) return false;
    if (product.inputs.size() != (product.fusedBias ? 3u : 2u) || product.inputs[0] < 0) return false;
    const Tensor* weights = constantAt(product.inputs[1]);
    if (weights == nullptr || weights->type() != ElementType::float32 || weights->rank() != 2 || scale->rank() > 1 || shift->rank() > 1) return false;
    const int64_t columns = weights->shape()[1];
    const auto s = perChannel(scale, 1, 0, columns), t = perChannel(shift, 1, 0, columns);
    if (s.empty() || t.empty()) return false;
    const Tensor* bias = product.fusedBias ? constantAt(product.inputs[2]) : nullptr;
    const std::array<int, 5> key{1, product.inputs[1], product.fusedBias ? product.inputs[2] : -1, scaleSlot, shiftSlot};
    if (const auto it = folded_.find(key); it != folded_.end()) {
      product.inputs = {product.inputs[0], it->second.first, it->second.second};
      product.fusedBias = true;
      return true;
    }
    chargeCopy(product, weights->byteSize() + static_cast<size_t>(columns) * sizeof(float), "its weights with the scale and shift after it");
    Tensor scaled(ElementType::float32, weights->shape(), Tensor::Uninitialized{});
    inSlices(weights->count(), 1, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) scaled.data<float>()[i] = weights->data<float>()[i] * s[static_cast<size_t>(i % columns)];
    });
    Tensor shifted(ElementType::float32, {columns}, Tensor::Uninitialized{});
    for (int64_t j = 0; j < columns; ++j) {
      shifted.data<float>()[j] = (bias ? bias->data<float>()[j] * s[static_cast<size_t>(j)] : 0.0f) + t[static_cast<size_t>(j)];
    }
    const std::string base = product.label();
    product.inputs = {product.inputs[0], addConstant(base, std::move(scaled)), addConstant(base, std::move(shifted))};
    product.fusedBias = true;
    folded_.emplace(key, std::pair(product.inputs[1], product.inputs[2]));
    return true;
  }

  // A MatMul whose output nothing but `reader` reads and that has no folded activation or residual yet.
  Node* productFeeding(const Uses& u, int slot) {
    Node* product = soleProducer(u, slot);
    if (product == nullptr || product->opType != "MatMul" || product->outputs.size() != 1 || product->fusedActivation != Node::Activation::none ||
        product->fusedResidual || !product->implicitInputs.empty() || product->inputs.size() < 2 || product->inputs[0] < 0 || product->inputs[1] < 0) {
      return nullptr;
    }
    return product;
  }

  // Mul of a MatMul by a constant float scalar of rank 0, which cannot change the output's shape (the
  // scaled scores of attention, a halved feed-forward): the scale becomes the product's alpha and a
  // folded bias is scaled once here.
  void foldScalarsIntoProducts() {
    const Uses u = uses();
    auto& nodes = graph_->nodes_;
    std::vector<bool> dropped(nodes.size(), false);
    for (Node& mul : nodes) {
      if (mul.opType != "Mul" || !isSimple(mul, 2)) continue;
      for (int side = 0; side < 2; ++side) {
        const Tensor* scale = constantAt(mul.inputs[static_cast<size_t>(1 - side)]);
        Node* product = productFeeding(u, mul.inputs[static_cast<size_t>(side)]);
        if (scale == nullptr || product == nullptr || scale->type() != ElementType::float32 || scale->rank() != 0 ||
            product->productScale != 1.0f) {
          continue;
        }
        const float s = scale->data<float>()[0];
        // BLAS skips the products under an alpha of zero and scales partial sums by it, so a zero or
        // non-finite scale would not give the NaN and infinities the Mul after the product gives.
        if (s == 0.0f || !std::isfinite(s)) continue;
        if (product->fusedBias) {
          const Tensor* bias = constantAt(product->inputs[2]);
          if (bias == nullptr || bias->type() != ElementType::float32) continue;
          chargeCopy(*product, bias->byteSize(), "its bias with the scale after it");
          Tensor scaled(ElementType::float32, bias->shape(), Tensor::Uninitialized{});
          inSlices(bias->count(), 1, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) scaled.data<float>()[i] = bias->data<float>()[i] * s;
          });
          product->inputs[2] = addConstant(product->label(), std::move(scaled));
        }
        product->productScale = s;
        takeOutput(*product, mul);
        dropped[indexOf(mul)] = true;
        break;
      }
    }
    dropNodes(dropped);
  }

  // Add of a MatMul by constant float weights and another value (a residual connection): the value
  // goes into the output before the product adds to it.
  void foldResidualsIntoProducts() {
    const Uses u = uses();
    auto& nodes = graph_->nodes_;
    std::vector<bool> dropped(nodes.size(), false);
    for (Node& add : nodes) {
      if (add.opType != "Add" || !isSimple(add, 2) || add.inputs[0] == add.inputs[1]) continue;
      for (int side = 0; side < 2; ++side) {
        Node* product = productFeeding(u, add.inputs[static_cast<size_t>(side)]);
        const Tensor* weights = product != nullptr ? constantAt(product->inputs[1]) : nullptr;
        const int residual = add.inputs[static_cast<size_t>(1 - side)];
        // The product runs where it stands: the value must be there by then.
        // A constant is a bias, folded as one where it fits the rows.
        if (weights == nullptr || weights->type() != ElementType::float32 || constantAt(residual) != nullptr ||
            u.producer[static_cast<size_t>(residual)] >= static_cast<int>(indexOf(*product))) {
          continue;
        }
        product->inputs.push_back(add.inputs[static_cast<size_t>(1 - side)]);
        product->fusedResidual = true;
        takeOutput(*product, add);
        dropped[indexOf(add)] = true;
        break;
      }
    }
    dropNodes(dropped);
  }

  // The Sigmoid that alone feeds input `side` of `mul`, or null.
  Node* sigmoidInto(const Uses& u, const Node& mul, int side) {
    Node* sigmoid = soleProducer(u, mul.inputs[static_cast<size_t>(side)]);
    return sigmoid != nullptr && sigmoid->opType == "Sigmoid" && isSimple(*sigmoid, 1) ? sigmoid : nullptr;
  }

  // A Mul of a Sigmoid: Mul(x, Sigmoid(x)) in either order is Swish, Mul(first, Sigmoid(second))
  // where first and second are the two equal halves of one Split is a gated linear unit.
  void fuseSigmoidProducts() {
    const Uses u = uses();
    auto& nodes = graph_->nodes_;
    std::vector<bool> dropped(nodes.size(), false);
    for (Node& mul : nodes) {
      if (mul.opType != "Mul" || !isSimple(mul, 2)) continue;
      for (int side = 0; side < 2; ++side) {
        Node* sigmoid = sigmoidInto(u, mul, side);
        if (sigmoid == nullptr) continue;
        const int other = mul.inputs[static_cast<size_t>(1 - side)];
        if (sigmoid->inputs[0] == other) {
          mul.opType = "Swish";
          mul.op = &swishOperator();
          mul.inputs = {other};
          dropped[indexOf(*sigmoid)] = true;
          break;
        }
        Node* split = soleProducer(u, sigmoid->inputs[0]);
        if (split == nullptr || split->opType != "Split" || split->outputs.size() != 2 || split->outputs[1] != sigmoid->inputs[0] ||
            split->outputs[0] != other || soleProducer(u, other) != split || !splitsInHalves(*split)) {
          continue;
        }
        mul.opType = "GatedLinear";
        mul.op = &gatedLinearOperator();
        mul.inputs = {split->inputs[0]};
        if (const auto it = split->attributes.find("axis"); it != split->attributes.end()) mul.attributes.emplace("axis", it->second);
        dropped[indexOf(*sigmoid)] = dropped[indexOf(*split)] = true;
        break;
      }
    }
    dropNodes(dropped);
  }

  // Whether the Split cuts its input in two equal halves by default, as its operator set reads it.
  static bool splitsInHalves(const Node& split) {
    if (split.inputs.empty() || split.inputs[0] < 0 || !split.implicitInputs.empty()) return false;
    if (std::any_of(split.inputs.begin() + 1, split.inputs.end(), [](int slot) { return slot >= 0; }) || split.hasAttribute("split")) return false;
    return split.opset >= 18 ? split.intAttribute("num_outputs", 0) == 2 : !split.hasAttribute("num_outputs");
  }

  // A Relu or Swish that alone reads a product, convolution or sum.
  void foldActivations() {
    const Uses u = uses();
    auto& nodes = graph_->nodes_;
    std::vector<bool> dropped(nodes.size(), false);
    for (Node& activation : nodes) {
      const bool relu = activation.opType == "Relu";
      if ((!relu && activation.op != &swishOperator()) || !isSimple(activation, 1)) continue;
      Node* source = soleProducer(u, activation.inputs[0]);
      if (source == nullptr || source->outputs.size() != 1 || source->fusedActivation != Node::Activation::none) continue;
      const bool fusable = source->opType == "MatMul" || source->opType == "Gemm" || source->opType == "Conv" || source->opType == "Add";
      if (!fusable) continue;
      source->fusedActivation = relu ? Node::Activation::relu : Node::Activation::swish;
      takeOutput(*source, activation);
      dropped[indexOf(activation)] = true;
    }
    dropNodes(dropped);
  }

  // Intermediate values are dropped right after their last reader, so a long chain does not keep
  // every activation alive.
  void planReleases() {
    std::vector<int> lastReader(slots_.size(), -1);
    for (size_t n = 0; n < graph_->nodes_.size(); ++n) {
      const Node& node = graph_->nodes_[n];
      for (const auto* list : {&node.inputs, &node.implicitInputs}) {
        for (int slot : *list) {
          if (slot >= 0) lastReader[static_cast<size_t>(slot)] = static_cast<int>(n);
        }
      }
    }
    for (int slot : graph_->outputSlots_) lastReader[static_cast<size_t>(slot)] = -1;
    graph_->releaseAfter_.assign(graph_->nodes_.size(), {});
    for (size_t slot = 0; slot < lastReader.size(); ++slot) {
      if (lastReader[slot] >= 0) graph_->releaseAfter_[static_cast<size_t>(lastReader[slot])].push_back(static_cast<int>(slot));
    }
  }

  const onnx::GraphProto& proto_;
  std::filesystem::path folder_;
  int opset_ = 0;
  std::vector<std::string> producers_;
  GraphLoader* parent_ = nullptr;
  int depth_ = 0;
  std::shared_ptr<Graph> graph_;
  std::unordered_map<std::string, int> slots_;
  std::set<int> defined_;
  std::map<int, Tensor> constants_;
  std::unordered_map<int, ElementType> inputTypes_;  // per tensor input's slot
  int64_t foldedCount_ = 0;
  const std::stop_token* stop_ = nullptr;
  // The weights and the copies the passes make, against the model's memory budget; a subgraph's
  // loader shares its parent's.
  struct LoadMemory {
    int64_t budgetBytes = std::numeric_limits<int64_t>::max();
    int64_t heldBytes = 0;
  };
  LoadMemory ownMemory_;
  LoadMemory* memory_ = &ownMemory_;
  // Folds already made, so that nodes reading one weight under one scale and shift share the copy:
  // (form, weight's slot, bias's slot, scale's slot, shift's slot) -> (weights, bias).
  std::map<std::array<int, 5>, std::pair<int, int>> folded_;
  std::vector<int>* pendingImplicit_ = nullptr;  // implicit inputs of the node whose subgraph loads
  std::vector<std::pair<int, int>> captures_;     // (enclosing graph's slot, own slot)
  enum class Fusions { all, exactOnly, none };
  Fusions fusions_ = Fusions::all;
};

namespace {

// What a network does surfaces as MLModelError: a standard exception from below (an allocation that
// the checks before it did not foresee, a container asked for more than it can hold) becomes one,
// naming `where` it happened. Our own errors pass unchanged.
[[noreturn]] void rethrowAsModelError(const std::string& where, MLModelError::Code code) {
  try {
    throw;
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    // Too little memory says nothing of the model: it gets its own code, whatever step ran short.
    throw MLModelError::outOfMemory(fmt::format("{}: ran out of memory.", where));
  } catch (const std::exception& e) {
    throw MLModelError(code, fmt::format("{}: {}.", where, e.what()));
  }
}

std::shared_ptr<const Graph> parseAndLoad(const std::string& bytes, const std::filesystem::path& folder, const GraphLoadOptions& options,
                                          const std::stop_token* stop);

}  // namespace

std::shared_ptr<const Graph> Graph::load(const std::string& bytes, const std::filesystem::path& folder, const GraphLoadOptions& options,
                                         std::stop_token stop) {
  try {
    return parseAndLoad(bytes, folder, options, stopOf(stop));
  } catch (const std::exception&) {
    rethrowAsModelError("The model could not be loaded", MLModelError::Code::invalidModel);
  }
}

namespace {

std::shared_ptr<const Graph> parseAndLoad(const std::string& bytes, const std::filesystem::path& folder, const GraphLoadOptions& options,
                                          const std::stop_token* stop) {
  throwIfStopped(stop);
  settleBlasThreads();
  onnx::ModelProto model;
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw MLModelError::invalidModel("The model file is not a valid ONNX protobuf.");
  }
  // Each level of subgraphs costs three levels of messages; the parser's own limit (100) would stop
  // nests far below ours, and a limit stays so a hostile file cannot exhaust the stack.
  google::protobuf::io::CodedInputStream stream(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  stream.SetRecursionLimit(3 * Graph::kMaxNesting + 40);
  // Bounded by the bytes there are, a field that claims more is refused before the parser reserves
  // room for it (otherwise up to 50 MB for each such string).
  stream.SetTotalBytesLimit(static_cast<int>(bytes.size()));
  if (!model.ParseFromCodedStream(&stream) || !stream.ConsumedEntireMessage()) {
    throw MLModelError::invalidModel("The model file is not a valid ONNX protobuf.");
  }
  if (!model.has_graph()) throw MLModelError::invalidModel("The model file holds no graph.");
  throwIfStopped(stop);
  return GraphLoader::loadModel(model, folder, options, stop);
}

}  // namespace

Tensor Graph::parseTensor(const std::string& bytes) {
  onnx::TensorProto proto;
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw MLModelError::invalidModel("The tensor file is not a valid ONNX protobuf.");
  }
  return tensorFromProto(proto, nullptr);
}

namespace {

Tensor widenFloat16(const Tensor& tensor) {
  Tensor wide(ElementType::float32, tensor.shape());
  convertFloat16ToFloat(tensor.data<uint16_t>(), wide.data<float>(), static_cast<size_t>(tensor.count()));
  return wide;
}

Tensor narrowToFloat16(const Tensor& tensor) {
  Tensor narrow(ElementType::float16, tensor.shape());
  convertFloatToFloat16(tensor.data<float>(), narrow.data<uint16_t>(), static_cast<size_t>(tensor.count()));
  return narrow;
}

}  // namespace

namespace {

void checkFeed(const ValueInfo& info, const Value& feed) {
  const bool optional = info.kind == ValueInfo::Kind::optionalTensor || info.kind == ValueInfo::Kind::optionalSequence;
  if (feed.isNone() && optional) return;
  const bool wantsSequence = info.kind == ValueInfo::Kind::sequence || info.kind == ValueInfo::Kind::optionalSequence;
  if (feed.isSequence() != wantsSequence || feed.empty() || feed.isNone()) {
    throw MLModelError::featureType(fmt::format("Input '{}' is {}, the network expects {}.", info.name, feed.kindName(),
                                                wantsSequence ? "a sequence" : "a tensor"));
  }
  const ElementType type = feed.isSequence() ? feed.elementType() : feed.tensor().type();
  if (info.type != ElementType::undefined && type != info.type) {
    throw MLModelError::featureType(fmt::format("Input '{}' is {}, the network expects {}.", info.name,
                                                elementTypeName(type), elementTypeName(info.type)));
  }
  if (!feed.isTensor()) return;
  const Tensor& tensor = feed.tensor();
  bool fits = !info.hasShape || info.dims.size() == tensor.shape().size();
  for (size_t d = 0; fits && info.hasShape && d < info.dims.size(); ++d) {
    fits = info.dims[d] < 0 || info.dims[d] == tensor.shape()[d];
  }
  if (!fits) {
    throw MLModelError::featureType(fmt::format("Input '{}' has shape {}, the network expects {}.", info.name,
                                                shapeText(tensor.shape()), shapeText(info.dims)));
  }
}

// The folded Relu of a fused node, over the tensor its kernel just made.
void rectify(Tensor& tensor) {
  auto apply = [&](auto* data) {
    using T = std::remove_pointer_t<decltype(data)>;
    for (int64_t i = 0; i < tensor.count(); ++i) data[i] = data[i] > T(0) ? data[i] : T(0);
  };
  switch (tensor.type()) {
    case ElementType::float32: apply(tensor.data<float>()); break;
    case ElementType::float64: apply(tensor.data<double>()); break;
    case ElementType::int32: apply(tensor.data<int32_t>()); break;
    case ElementType::int64: apply(tensor.data<int64_t>()); break;
    case ElementType::int8: apply(tensor.data<int8_t>()); break;
    case ElementType::int16: apply(tensor.data<int16_t>()); break;
    default: break;  // unsigned: nothing below zero
  }
}

}  // namespace

// The lists one execute() fills node by node and the values of a body, kept per thread and nesting
// level: running a network, and the branches and bodies inside it, allocates none of them once warm.
struct ExecuteScratch {
  std::vector<const Tensor*> inputs;
  std::vector<Tensor> outputs;
  std::vector<const Value*> valueInputs;
  std::vector<Value> valueOutputs;
  std::vector<Tensor> widened;
  std::vector<Value> values;
};

namespace {

thread_local std::vector<std::unique_ptr<ExecuteScratch>> tScratch;
thread_local size_t tScratchDepth = 0;

// The scratch of the next nesting level for as long as it lives; its values are emptied on the way
// out (also when a node throws), so nothing of one run outlives it.
class ScratchLease {
 public:
  ScratchLease() {
    if (tScratch.size() <= tScratchDepth) tScratch.push_back(std::make_unique<ExecuteScratch>());
    scratch_ = tScratch[tScratchDepth++].get();
  }
  ~ScratchLease() {
    for (Value& value : scratch_->values) value = Value();
    scratch_->widened.clear();
    --tScratchDepth;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  ExecuteScratch& operator*() const { return *scratch_; }
  // The scratch's values, one empty value per slot.
  std::vector<Value>& values(size_t slots) const {
    scratch_->values.resize(slots);
    return scratch_->values;
  }

 private:
  ExecuteScratch* scratch_ = nullptr;
};

}  // namespace

std::map<std::string, Value> Graph::runValues(const std::map<std::string, Value>& feeds, std::stop_token stop) const {
  const PredictionMemory memory(predictionMemoryBudgetBytes_);
  try {
    return runValuesWithin(feeds, stop);
  } catch (const std::exception&) {
    rethrowAsModelError("The prediction failed", MLModelError::Code::generic);
  }
}

std::map<std::string, Value> Graph::runValuesWithin(const std::map<std::string, Value>& feeds, const std::stop_token& stop) const {
  ScratchLease scratch;
  auto& values = scratch.values(slotCount_);
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const ValueInfo& info = inputs_[i];
    auto it = feeds.find(info.name);
    if (it == feeds.end()) throw MLModelError::featureType(fmt::format("Input '{}' is missing.", info.name));
    checkFeed(info, it->second);
    values[static_cast<size_t>(inputSlots_[i])] = it->second;
  }
  execute(values, nullptr, *scratch, stopOf(stop));
  const Frame frame{this, &values, nullptr, nullptr};
  std::map<std::string, Value> results;
  for (size_t i = 0; i < outputs_.size(); ++i) results[outputs_[i].name] = frame.at(outputSlots_[i]);
  return results;
}

void Graph::runInOrder(const std::vector<Tensor>& feeds, std::vector<Tensor>& results, std::stop_token stop) const {
  const PredictionMemory memory(predictionMemoryBudgetBytes_);
  try {
    runInOrderWithin(feeds, results, stop);
  } catch (const std::exception&) {
    rethrowAsModelError("The prediction failed", MLModelError::Code::generic);
  }
}

void Graph::runInOrderWithin(const std::vector<Tensor>& feeds, std::vector<Tensor>& results, const std::stop_token& stop) const {
  assert(feeds.size() == inputs_.size());
  ScratchLease scratch;
  auto& values = scratch.values(slotCount_);
  for (size_t i = 0; i < inputs_.size(); ++i) {
    Value feed(feeds[i]);
    checkFeed(inputs_[i], feed);
    values[static_cast<size_t>(inputSlots_[i])] = std::move(feed);
  }
  execute(values, nullptr, *scratch, stopOf(stop));
  const Frame frame{this, &values, nullptr, nullptr};
  results.resize(outputs_.size());
  Value output;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    takeOutput(i, values, frame, output);
    if (!output.isTensor()) {
      throw MLModelError::featureType(fmt::format("Output '{}' is {}, not a tensor.", outputs_[i].name, output.kindName()));
    }
    results[i] = output.tensor();
  }
}

std::map<std::string, Tensor> Graph::run(const std::map<std::string, Tensor>& feeds, std::stop_token stop) const {
  std::map<std::string, Value> values;
  for (const auto& [name, tensor] : feeds) values.emplace(name, tensor);
  std::map<std::string, Tensor> results;
  for (auto& [name, value] : runValues(values, std::move(stop))) {
    if (!value.isTensor()) throw MLModelError::featureType(fmt::format("Output '{}' is {}, not a tensor.", name, value.kindName()));
    results.emplace(name, value.tensor());
  }
  return results;
}

std::vector<std::string> Graph::nodeOperators() const {
  std::vector<std::string> operators;
  for (const Node& node : nodes_) operators.push_back(node.opType);
  return operators;
}

const Value& Frame::at(int slot) const {
  const int source = graph->slotSource_[static_cast<size_t>(slot)];
  if (source == Graph::kOwnValue) return (*values)[static_cast<size_t>(slot)];
  if (source == Graph::kConstant) return graph->constants_[static_cast<size_t>(slot)];
  return parent->at(source);
}

void Frame::throwIfStopped() const {
  if (stop != nullptr) CancellationError::throwIfRequested(*stop);
}

void Graph::takeOutput(size_t i, std::vector<Value>& values, const Frame& frame, Value& into) const {
  const int slot = outputSlots_[i];
  if (outputMovable_[i]) into = std::move(values[static_cast<size_t>(slot)]);
  else into = frame.at(slot);
}

std::vector<Value> Graph::runBody(const Frame& scope, std::vector<Value> inputs) const {
  assert(inputs.size() == inputSlots_.size());
  ScratchLease scratch;
  auto& values = scratch.values(slotCount_);
  for (size_t i = 0; i < inputs.size(); ++i) values[static_cast<size_t>(inputSlots_[i])] = std::move(inputs[i]);
  execute(values, &scope, *scratch, scope.stop);
  const Frame frame{this, &values, &scope, scope.stop};
  std::vector<Value> results(outputSlots_.size());
  for (size_t i = 0; i < outputSlots_.size(); ++i) takeOutput(i, values, frame, results[i]);
  return results;
}

void Graph::runBranch(const Frame& scope, std::vector<Value>& outputs) const {
  assert(inputSlots_.empty() && outputs.size() >= outputSlots_.size());
  ScratchLease scratch;
  auto& values = scratch.values(slotCount_);
  execute(values, &scope, *scratch, scope.stop);
  const Frame frame{this, &values, &scope, scope.stop};
  for (size_t i = 0; i < outputSlots_.size(); ++i) takeOutput(i, values, frame, outputs[i]);
}

void Graph::execute(std::vector<Value>& values, const Frame* parent, ExecuteScratch& scratch, const std::stop_token* stop) const {
  const Frame frame{this, &values, parent, stop};
  // The context's lists are reused from node to node and from run to run: small networks run many
  // tiny nodes.
  auto& widened = scratch.widened;
  auto& inputs = scratch.inputs;
  auto& outputs = scratch.outputs;
  auto& valueInputs = scratch.valueInputs;
  auto& valueOutputs = scratch.valueOutputs;
  for (size_t n = 0; n < nodes_.size(); ++n) {
    frame.throwIfStopped();
    const Node& node = nodes_[n];
    const bool takesValues = node.op->takesValues;
    inputs.clear();
    // Kernels always fill their first output; a node that names none gets one that is dropped.
    const size_t outputSlots = std::max<size_t>(node.outputs.size(), 1);
    outputs.clear();
    outputs.resize(outputSlots);
    valueInputs.clear();
    valueOutputs.clear();
    if (takesValues) valueOutputs.resize(outputSlots);
    KernelContext context{node, std::move(inputs), std::move(outputs), node.opset, std::move(valueInputs), std::move(valueOutputs),
                          &frame};
    bool sawFloat16 = false;
    widened.clear();
    widened.reserve(node.inputs.size());
    for (int slot : node.inputs) {
      const Value* value = slot >= 0 ? &frame.at(slot) : nullptr;
      if (takesValues) context.values.push_back(value);
      if (value != nullptr && !value->isTensor()) {
        if (!takesValues) context.fail(fmt::format("takes tensors, not {}", value->kindName()));
        context.inputs.push_back(nullptr);
        continue;
      }
      const Tensor* input = value != nullptr ? &value->tensor() : nullptr;
      if (input != nullptr && input->type() == ElementType::string && !node.op->takesStrings && !takesValues) {
        refuseElementTypeForm(node, ElementType::string);
        context.fail("does not handle STRING tensors");
      }
      if (input != nullptr && node.op->widensFloat16 && input->type() == ElementType::float16) {
        sawFloat16 = true;
        widened.push_back(widenFloat16(*input));
        input = &widened.back();
      }
      context.inputs.push_back(input);
    }
    try {
      checkNodeBounds(context);
      const PredictionMemory::NodeScope nodeScratch;
      const RunningKernel running(context);
      node.op->kernel(context);
    } catch (const MLModelError& e) {
      // Errors raised below the kernel (making a tensor, reshaping one) do not know the node yet.
      if (e.description().rfind(node.label() + ":", 0) != 0) {
        throw MLModelError(e.errorCode(), fmt::format("{}: {}", node.label(), e.description()));
      }
      // A shape fault often starts at the node that made the input: name it beside the one that refused.
      if (e.errorCode() != MLModelError::Code::generic) throw;
      std::string origins;
      for (size_t k = 0; k < context.inputs.size(); ++k) {
        const int slot = node.inputs[k];
        if (context.inputs[k] == nullptr || slot < 0 || static_cast<size_t>(slot) >= producers_.size() ||
            producers_[static_cast<size_t>(slot)].empty()) {
          continue;
        }
        origins += fmt::format(" Input {} from node {} has shape {}.", k, producers_[static_cast<size_t>(slot)],
                               shapeText(context.inputs[k]->shape()));
      }
      if (origins.empty()) throw;
      throw MLModelError::generic(e.description() + origins);
    } catch (const std::exception&) {
      rethrowAsModelError(node.label(), MLModelError::Code::generic);
    }
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      if (node.outputs[k] < 0) continue;
      Value output;
      if (takesValues && !context.valueOutputs[k].empty()) {
        output = std::move(context.valueOutputs[k]);
      } else {
        Tensor& tensor = context.outputs[k];
        if (tensor.empty()) context.fail(fmt::format("produced no value for output {}", k));
        if (node.fusedActivation == Node::Activation::relu) rectify(tensor);
        if (node.fusedActivation == Node::Activation::swish) {
          // Folded, the Sigmoid still takes floats only, as it does on its own.
          if (tensor.type() != ElementType::float32 && tensor.type() != ElementType::float64) {
            context.fail(fmt::format("does not handle {} tensors in its folded Sigmoid", elementTypeName(tensor.type())));
          }
          applySwish(tensor);
        }
        if (sawFloat16 && tensor.type() == ElementType::float32) tensor = narrowToFloat16(tensor);
        output = std::move(tensor);
      }
      values[static_cast<size_t>(node.outputs[k])] = std::move(output);
    }
    for (int slot : releaseAfter_[n]) values[static_cast<size_t>(slot)] = Value();
    inputs = std::move(context.inputs);
    outputs = std::move(context.outputs);
    valueInputs = std::move(context.values);
    valueOutputs = std::move(context.valueOutputs);
  }
}

}  // namespace platform::ml
