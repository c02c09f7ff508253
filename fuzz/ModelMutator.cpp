/*
 * Edits a parsed ONNX model structurally, with every choice drawn from the one generator through
 * below() and oneIn(). mutate() runs one to three rounds. Each round either resets the
 * default-domain operator-set versions or picks one graph, the main one or any subgraph held in an
 * attribute, and passes it to mutateGraph(). That picks a graph-level edit (shapes, element types,
 * one initializer) or a node-level one (attributes, operator name, wiring, duplication). Values
 * come from the hostile tables below, from kStrings and from the operator schemas.
 */
#include "fuzz/ModelMutator.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "platform/ml/OperatorSchema.h"
#include "platform/ml/Operators.h"

namespace fuzzsupport {
namespace {

// Values around the 32-bit boundaries, 2^32, 2^62 (doubling it overflows int64), and the int64
// extremes, beside small values an axis or dimension takes.
constexpr int64_t kHostileIntegers[] = {0,
                                        -1,
                                        1,
                                        2,
                                        3,
                                        std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max(),
                                        int64_t{1} << 31,
                                        (int64_t{1} << 31) - 1,
                                        -(int64_t{1} << 31),
                                        int64_t{1} << 32,
                                        int64_t{1} << 62,
                                        -(int64_t{1} << 62)};

// Signed zeros, a subnormal, values near the float limits whose products overflow, NaN and both
// infinities.
constexpr float kHostileFloats[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 1e-45f, 3.4e38f, -3.4e38f,
                                    std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity()};

// Values string attributes take somewhere, so that a changed one often means something.
constexpr std::string_view kStrings[] = {"", "NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID", "constant", "reflect", "edge", "wrap",
                                         "nearest", "linear", "cubic", "half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel",
                                         "tf_crop_and_resize", "round_prefer_floor", "floor", "ceil", "forward", "reverse",
                                         "bidirectional", "add", "mul", "max", "min", "none", "Sigmoid", "Tanh", "Relu", "ij,jk->ik",
                                         "...ij->...ji", "i,i", "LOWER", "UPPER", "DCR", "CRD", "stretch", "not_larger"};

// The eight kinds fillAttribute() fills. Every random change of kind draws from these.
constexpr int kKinds[] = {onnx::AttributeProto::FLOAT,  onnx::AttributeProto::INT,  onnx::AttributeProto::STRING,
                          onnx::AttributeProto::TENSOR, onnx::AttributeProto::FLOATS, onnx::AttributeProto::INTS,
                          onnx::AttributeProto::STRINGS, onnx::AttributeProto::GRAPH};

// Maps a schema kind word to the AttributeProto enum. Any word not listed, the empty one included,
// becomes INT.
int kindOf(std::string_view name) {
  if (name == "float") return onnx::AttributeProto::FLOAT;
  if (name == "int") return onnx::AttributeProto::INT;
  if (name == "string") return onnx::AttributeProto::STRING;
  if (name == "tensor") return onnx::AttributeProto::TENSOR;
  if (name == "floats") return onnx::AttributeProto::FLOATS;
  if (name == "ints") return onnx::AttributeProto::INTS;
  if (name == "strings") return onnx::AttributeProto::STRINGS;
  if (name == "graph") return onnx::AttributeProto::GRAPH;
  return onnx::AttributeProto::INT;
}

// Every attribute the operator has at some set, with its kind.
std::vector<std::pair<std::string, int>> attributesOf(std::string_view opType) {
  // Each row's attributes text is space-separated name:kind words, the kind maybe ending in '!'.
  // For example, "axis:int! keepdims:int" gives (axis, INT) and (keepdims, INT). Rows of every
  // operator set are read, so an attribute listed in several sets appears that many times and is
  // drawn more often.
  std::vector<std::pair<std::string, int>> found;
  for (const auto& row : platform::ml::operatorSchemas()) {
    if (row.opType != opType) continue;
    std::string_view text = row.attributes;
    while (!text.empty()) {
      const size_t space = text.find(' ');
      const std::string_view word = text.substr(0, space);
      // A word without a colon gives npos here, and npos + 1 wraps to 0, so the whole word serves
      // as both name and kind, and the kind then falls back to INT.
      const size_t colon = word.find(':');
      std::string_view kind = word.substr(colon + 1);
      if (kind.ends_with('!')) kind.remove_suffix(1);
      found.emplace_back(std::string(word.substr(0, colon)), kindOf(kind));
      if (space == std::string_view::npos) break;
      text.remove_prefix(space + 1);
    }
  }
  return found;
}

// Built once on first use and kept for the process.
const std::vector<std::string>& operators() {
  static const auto names = platform::ml::supportedOperators();
  return names;
}

// Depth-first: the graph itself, then every subgraph in a node attribute, single (g) or repeated
// (graphs), at any depth. The pointers point into the model, and mutate() uses them only within
// the round that collected them.
void collectGraphs(onnx::GraphProto& graph, std::vector<onnx::GraphProto*>& graphs) {
  graphs.push_back(&graph);
  for (auto& node : *graph.mutable_node()) {
    for (auto& attribute : *node.mutable_attribute()) {
      if (attribute.has_g()) collectGraphs(*attribute.mutable_g(), graphs);
      for (auto& g : *attribute.mutable_graphs()) collectGraphs(g, graphs);
    }
  }
}

// Bytes per element in raw_data for mutateTensor(). Every type code not listed counts as one byte.
size_t elementSize(int type) {
  switch (type) {
    case onnx::TensorProto::DOUBLE:
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::UINT64: return 8;
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::UINT32: return 4;
    case onnx::TensorProto::FLOAT16:
    case onnx::TensorProto::BFLOAT16:
    case onnx::TensorProto::INT16:
    case onnx::TensorProto::UINT16: return 2;
    default: return 1;
  }
}

}  // namespace

int64_t ModelMutator::hostileInteger() {
  // One time in four a small value from -8 to 8 (below(17) gives 0..16, minus 8). Otherwise one of
  // the table's edges.
  if (oneIn(4)) return static_cast<int64_t>(below(17)) - 8;
  return kHostileIntegers[below(std::size(kHostileIntegers))];
}

float ModelMutator::hostileFloat() { return kHostileFloats[below(std::size(kHostileFloats))]; }

std::string ModelMutator::someString() {
  // One time in eight, up to five arbitrary bytes, which need not be valid UTF-8 or printable.
  // Otherwise a word from kStrings.
  if (oneIn(8)) {
    std::string s(below(6), ' ');
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  }
  return std::string(kStrings[below(std::size(kStrings))]);
}

void ModelMutator::mutate(onnx::ModelProto& model) {
  // One to three rounds: below(3) gives 0, 1 or 2.
  const size_t rounds = 1 + below(3);
  for (size_t round = 0; round < rounds; ++round) {
    // One round in twelve sets every import of the empty or ai.onnx domain to a version from 1 to
    // 22, and that is the whole round. Other domains keep their versions.
    if (oneIn(12)) {
      for (auto& entry : *model.mutable_opset_import()) {
        if (entry.domain().empty() || entry.domain() == "ai.onnx") entry.set_version(static_cast<int64_t>(1 + below(22)));
      }
      continue;
    }
    // Rebuilt each round, because an earlier round may have added or dropped subgraph attributes.
    // The list always holds at least the main graph, so the index below is in range.
    std::vector<onnx::GraphProto*> graphs;
    collectGraphs(*model.mutable_graph(), graphs);
    mutateGraph(*graphs[below(graphs.size())]);
  }
}

void ModelMutator::mutateGraph(onnx::GraphProto& graph) {
  // Three draws in eight edit the graph's shapes, element types or one initializer. The other five
  // fall through to a node edit.
  switch (below(8)) {
    case 0:
      mutateDimensions(graph);
      return;
    case 1:
      mutateElementType(graph);
      return;
    case 2:
      // In a graph without initializers this draw changes nothing.
      if (graph.initializer_size() > 0) mutateTensor(*graph.mutable_initializer(static_cast<int>(below(graph.initializer_size()))));
      return;
    default: break;
  }
  // A graph without nodes gets one: a random supported operator that reads the first graph input
  // when there is one and writes the first graph output, or "y".
  if (graph.node_size() == 0) {
    auto* node = graph.add_node();
    node->set_op_type(operators()[below(operators().size())]);
    if (graph.input_size() > 0) node->add_input(graph.input(0).name());
    node->add_output(graph.output_size() > 0 ? graph.output(0).name() : "y");
    return;
  }
  auto& node = *graph.mutable_node(static_cast<int>(below(graph.node_size())));
  // Six equally likely node edits. The last splits again between duplicating and another attribute
  // edit, which makes mutateAttribute() the likeliest.
  switch (below(6)) {
    case 0: mutateAttribute(node); return;
    case 1: addAttribute(node); return;
    case 2:
      if (node.attribute_size() > 0) {
        // Removes by swapping the chosen attribute with the last and dropping the last. The last
        // attribute takes the removed one's place.
        node.mutable_attribute()->SwapElements(static_cast<int>(below(node.attribute_size())), node.attribute_size() - 1);
        node.mutable_attribute()->RemoveLast();
      }
      return;
    // Only the name changes: the old operator's inputs, outputs and attributes stay.
    case 3: node.set_op_type(operators()[below(operators().size())]); return;
    case 4: rewire(graph, node); return;
    default:
      // The copy goes after all nodes and writes the same output names as the original.
      if (oneIn(2)) *graph.add_node() = node;
      else mutateAttribute(node);
      return;
  }
}

void ModelMutator::fillAttribute(onnx::AttributeProto& attribute, int kind) {
  // The name is saved because Clear() wipes the whole attribute. A refill keeps the name and drops
  // every old value and kind.
  const std::string name = attribute.name();
  attribute.Clear();
  attribute.set_name(name);
  attribute.set_type(static_cast<onnx::AttributeProto::AttributeType>(kind));
  // Drawn once for whichever list or tensor is filled: 0 to 6 elements, so empty ones occur.
  const size_t length = below(7);
  switch (kind) {
    case onnx::AttributeProto::FLOAT: attribute.set_f(hostileFloat()); break;
    case onnx::AttributeProto::INT: attribute.set_i(hostileInteger()); break;
    case onnx::AttributeProto::STRING: attribute.set_s(someString()); break;
    case onnx::AttributeProto::FLOATS:
      for (size_t k = 0; k < length; ++k) attribute.add_floats(hostileFloat());
      break;
    case onnx::AttributeProto::INTS:
      for (size_t k = 0; k < length; ++k) attribute.add_ints(hostileInteger());
      break;
    case onnx::AttributeProto::STRINGS:
      for (size_t k = 0; k < length; ++k) attribute.add_strings(someString());
      break;
    case onnx::AttributeProto::TENSOR: {
      auto* t = attribute.mutable_t();
      t->set_data_type(oneIn(2) ? onnx::TensorProto::INT64 : onnx::TensorProto::FLOAT);
      for (size_t k = 0; k < length; ++k) {
        if (t->data_type() == onnx::TensorProto::INT64) t->add_int64_data(hostileInteger());
        else t->add_float_data(hostileFloat());
      }
      // Two times in three the tensor gets one dimension equal to its element count. Otherwise it
      // has no dimensions yet holds 0 to 6 values.
      if (!oneIn(3)) t->add_dims(static_cast<int64_t>(length));
      break;
    }
    // A subgraph with a name and no nodes. collectGraphs() finds it in later rounds.
    case onnx::AttributeProto::GRAPH: attribute.mutable_g()->set_name("g"); break;
    default: break;
  }
}

void ModelMutator::mutateAttribute(onnx::NodeProto& node) {
  // A node without attributes gets a new one instead.
  if (node.attribute_size() == 0) return addAttribute(node);
  auto& attribute = *node.mutable_attribute(static_cast<int>(below(node.attribute_size())));
  // One draw in six, whatever the current kind, refills from kKinds. The draw may land on the same
  // kind.
  if (oneIn(6)) return fillAttribute(attribute, kKinds[below(std::size(kKinds))]);  // another kind
  switch (attribute.type()) {
    case onnx::AttributeProto::INT: attribute.set_i(hostileInteger()); return;
    case onnx::AttributeProto::FLOAT: attribute.set_f(hostileFloat()); return;
    case onnx::AttributeProto::STRING: attribute.set_s(someString()); return;
    // For a list with elements, two times in three one element is replaced. Otherwise, half the
    // time one is appended, and else the last is dropped, which on an empty list does nothing.
    case onnx::AttributeProto::INTS:
      if (attribute.ints_size() > 0 && !oneIn(3)) attribute.set_ints(static_cast<int>(below(attribute.ints_size())), hostileInteger());
      else if (oneIn(2)) attribute.add_ints(hostileInteger());
      else if (attribute.ints_size() > 0) attribute.mutable_ints()->RemoveLast();
      return;
    case onnx::AttributeProto::FLOATS:
      if (attribute.floats_size() > 0 && !oneIn(3)) attribute.set_floats(static_cast<int>(below(attribute.floats_size())), hostileFloat());
      else if (oneIn(2)) attribute.add_floats(hostileFloat());
      else if (attribute.floats_size() > 0) attribute.mutable_floats()->RemoveLast();
      return;
    case onnx::AttributeProto::TENSOR: mutateTensor(*attribute.mutable_t()); return;
    // STRINGS, GRAPH and every other kind are refilled whole in their own kind.
    default: fillAttribute(attribute, attribute.type()); return;
  }
}

void ModelMutator::addAttribute(onnx::NodeProto& node) {
  // Scans the whole schema table on every call.
  const auto known = attributesOf(node.op_type());
  auto* attribute = node.add_attribute();
  // Seven times in eight, a name the operator has at some set. One time in eight of those, a
  // random kind replaces the schema's. Otherwise, axis or axes with any kind. The name may repeat
  // one the node already has.
  if (!known.empty() && !oneIn(8)) {
    const auto& [name, kind] = known[below(known.size())];
    attribute->set_name(name);
    fillAttribute(*attribute, oneIn(8) ? kKinds[below(std::size(kKinds))] : kind);
  } else {
    attribute->set_name(oneIn(2) ? "axis" : "axes");
    fillAttribute(*attribute, kKinds[below(std::size(kKinds))]);
  }
}

void ModelMutator::rewire(onnx::GraphProto& graph, onnx::NodeProto& node) {
  // In ONNX an empty input name stands for an omitted optional input.
  std::vector<std::string> names = {""};
  for (const auto& v : graph.input()) names.push_back(v.name());
  for (const auto& t : graph.initializer()) names.push_back(t.name());
  // Only outputs of nodes listed before this one are offered, beside graph inputs and
  // initializers.
  for (const auto& n : graph.node()) {
    if (&n == &node) break;
    for (const auto& o : n.output()) names.push_back(o);
  }
  // Drawn before the edit is chosen. Only cases 0 and 4 use it.
  const std::string& name = names[below(names.size())];
  switch (below(5)) {
    case 0: node.add_input(name); return;
    case 1:
      if (node.input_size() > 0) node.mutable_input()->RemoveLast();
      return;
    // A new output is empty or one of extra0 to extra3, names that other nodes may already write.
    case 2: node.add_output(oneIn(2) ? "" : "extra" + std::to_string(below(4))); return;
    case 3:
      if (node.output_size() > 0) node.mutable_output()->RemoveLast();
      return;
    default:
      if (node.input_size() > 0) node.set_input(static_cast<int>(below(node.input_size())), name);
      return;
  }
}

void ModelMutator::mutateDimensions(onnx::GraphProto& graph) {
  std::vector<onnx::ValueInfoProto*> values;
  for (auto& v : *graph.mutable_input()) values.push_back(&v);
  for (auto& v : *graph.mutable_output()) values.push_back(&v);
  for (auto& v : *graph.mutable_value_info()) values.push_back(&v);
  // With no inputs, outputs or value_info, or one time in four, one initializer's dims are edited
  // instead. The edit follows the same replace, append or drop split as an INTS list.
  if (values.empty() || oneIn(4)) {
    if (graph.initializer_size() == 0) return;
    auto& tensor = *graph.mutable_initializer(static_cast<int>(below(graph.initializer_size())));
    if (tensor.dims_size() > 0 && !oneIn(3)) tensor.set_dims(static_cast<int>(below(tensor.dims_size())), hostileInteger());
    else if (oneIn(2)) tensor.add_dims(hostileInteger());
    else if (tensor.dims_size() > 0) tensor.mutable_dims()->RemoveLast();
    return;
  }
  auto* type = values[below(values.size())]->mutable_type();
  // Only tensor types carry a shape. Other types are left as they are.
  if (!type->has_tensor_type()) return;
  auto* shape = type->mutable_tensor_type()->mutable_shape();
  switch (below(4)) {
    case 0: shape->add_dim()->set_dim_value(hostileInteger()); return;
    case 1:
      if (shape->dim_size() > 0) shape->mutable_dim()->RemoveLast();
      else type->mutable_tensor_type()->clear_shape();
      return;
    default:
      if (shape->dim_size() == 0) return;
      auto* dim = shape->mutable_dim(static_cast<int>(below(shape->dim_size())));
      // One time in four the dimension becomes the symbol "n". Else half the time 0, 1 or 2, and
      // otherwise a hostile value.
      if (oneIn(4)) dim->set_dim_param("n");
      else dim->set_dim_value(oneIn(2) ? static_cast<int64_t>(below(3)) : hostileInteger());
      return;
  }
}

void ModelMutator::mutateElementType(onnx::GraphProto& graph) {
  // Any type code from 0 to 16, drawn even when there is no target.
  const int type = static_cast<int>(below(17));
  if (graph.initializer_size() > 0 && oneIn(2)) {
    // Only the declared type changes. The stored data keeps its field and length, which need not
    // fit the new type.
    graph.mutable_initializer(static_cast<int>(below(graph.initializer_size())))->set_data_type(type);
    return;
  }
  if (graph.input_size() == 0) return;
  auto* value = graph.mutable_input(static_cast<int>(below(graph.input_size())))->mutable_type();
  // Only graph inputs: outputs and value_info keep their element types.
  if (value->has_tensor_type()) value->mutable_tensor_type()->set_elem_type(type);
}

void ModelMutator::mutateTensor(onnx::TensorProto& tensor) {
  const int64_t integer = hostileInteger();
  const float real = hostileFloat();
  // With raw_data, one element is overwritten in place, its bytes laid out by the declared data
  // type.
  if (!tensor.raw_data().empty()) {
    auto& raw = *tensor.mutable_raw_data();
    const size_t size = elementSize(tensor.data_type());
    // Offsets are whole elements, and one past the last can be drawn. For 10 bytes of FLOAT, 10 /
    // 4 + 1 = 3 gives offsets 0, 4 or 8. Offset 8 + 4 > 10 returns unchanged, as does the end
    // offset when the size is an exact multiple.
    const size_t offset = below(raw.size() / size + 1) * size;
    if (offset + size > raw.size()) return;
    if (tensor.data_type() == onnx::TensorProto::FLOAT) std::memcpy(&raw[offset], &real, size);
    else if (tensor.data_type() == onnx::TensorProto::DOUBLE) {
      // A DOUBLE gets the hostile float widened, so it holds nothing beyond float range except the
      // infinities.
      const double wide = real;
      std::memcpy(&raw[offset], &wide, size);
    } else {
      std::memcpy(&raw[offset], &integer, size);  // little-endian: the low bytes
    }
    return;
  }
  // Otherwise the first non-empty typed field, in the order int64, int32, float, double, gets one
  // entry changed, or failing all, one dimension. The int32 cast keeps the low 32 bits, so
  // INT64_MIN and 2^32 become 0.
  if (tensor.int64_data_size() > 0) tensor.set_int64_data(static_cast<int>(below(tensor.int64_data_size())), integer);
  else if (tensor.int32_data_size() > 0) tensor.set_int32_data(static_cast<int>(below(tensor.int32_data_size())), static_cast<int32_t>(integer));
  else if (tensor.float_data_size() > 0) tensor.set_float_data(static_cast<int>(below(tensor.float_data_size())), real);
  else if (tensor.double_data_size() > 0) tensor.set_double_data(static_cast<int>(below(tensor.double_data_size())), real);
  else if (tensor.dims_size() > 0) tensor.set_dims(static_cast<int>(below(tensor.dims_size())), integer);
}

}  // namespace fuzzsupport
