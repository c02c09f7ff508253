/*
 * Turns a recorded plan of a network into an ONNX model and writes it out as a model folder. The
 * chained builder methods only store inputs, outputs, initializers, nodes and metadata in member
 * containers and return *this. Nothing is encoded until serialize, which hands the builder to
 * GraphWriter; GraphWriter encodes tensors through rawBytes and fillTensor and recurses into
 * graph-valued attributes. writeFolder lays out model.onnx, metadata.json from metadataJson, one
 * file per function and, as needed, the marker file and weights.bin; writeBundle, writePackage and
 * installBundle choose the folder. sharedWeightNetwork, singleNodeModel and chooseByLoudness are
 * free helpers that build particular networks.
 */
#include "tests/support/ModelBuilder.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <onnx/onnx_pb.h>

#include "platform/ml/Float16.h"

namespace testsupport {

// Both integer constructors store into i as intValue. The int overload gives a plain literal such
// as Attribute("keepdims", 0) an exact match, instead of competing conversions to int64_t, float
// or const char*.
Attribute::Attribute(std::string n, int value) : name(std::move(n)), kind(Kind::intValue), i(value) {}
Attribute::Attribute(std::string n, int64_t value) : name(std::move(n)), kind(Kind::intValue), i(value) {}
Attribute::Attribute(std::string n, float value) : name(std::move(n)), kind(Kind::floatValue), f(value) {}
Attribute::Attribute(std::string n, const char* value) : name(std::move(n)), kind(Kind::stringValue), s(value) {}
Attribute::Attribute(std::string n, std::vector<int64_t> values) : name(std::move(n)), kind(Kind::ints), ints(std::move(values)) {}
Attribute::Attribute(std::string n, std::vector<float> values) : name(std::move(n)), kind(Kind::floats), floats(std::move(values)) {}
Attribute::Attribute(std::string n, std::vector<std::string> values)
    : name(std::move(n)), kind(Kind::strings), strings(std::move(values)) {}
Attribute::Attribute(std::string n, TensorValue value) : name(std::move(n)), kind(Kind::tensor), tensor(std::move(value)) {}
// The builder is copied into a new shared object, so changes made to g after this call do not
// reach the attribute.
Attribute::Attribute(std::string n, const ModelBuilder& g)
    : name(std::move(n)), kind(Kind::graph), graph(std::make_shared<ModelBuilder>(g)) {}

namespace {

// Opens in binary mode and truncates. A failed open also makes the write fail, so the single
// stream check after the write throws in either case.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Concatenates each value, converted to the element type, in host byte order. For example, float32
// {3, 4} gives 8 bytes and int8 {2.7} gives one byte holding 2. String tensors produce no bytes;
// fillTensor handles them before this is called.
std::string rawBytes(const TensorValue& value) {
  std::string bytes;
  // Copies the object representation of v, so the size of each element is sizeof of the converted
  // type.
  auto append = [&](const auto& v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
  for (double v : value.values) {
    switch (value.type) {
      case ElementType::float32: append(static_cast<float>(v)); break;
      case ElementType::float64: append(v); break;
      case ElementType::float16: append(platform::float16FromFloat(static_cast<float>(v))); break;
      case ElementType::int32: append(static_cast<int32_t>(v)); break;
      case ElementType::int64: append(static_cast<int64_t>(v)); break;
      case ElementType::int8: append(static_cast<int8_t>(v)); break;
      case ElementType::uint8: append(static_cast<uint8_t>(v)); break;
      case ElementType::int16: append(static_cast<int16_t>(v)); break;
      case ElementType::uint16: append(static_cast<uint16_t>(v)); break;
      case ElementType::uint32: append(static_cast<uint32_t>(v)); break;
      case ElementType::uint64: append(static_cast<uint64_t>(v)); break;
      // Keeps the top 16 bits of the float32 bit pattern (sign, exponent, 7 mantissa bits) and
      // drops the rest without rounding. For example, 1.0f = 0x3F800000 becomes 0x3F80.
      case ElementType::bfloat16: {
        const float f = static_cast<float>(v);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof(bits));
        append(static_cast<uint16_t>(bits >> 16));
        break;
      }
      // Every nonzero double becomes the single byte 1.
      case ElementType::bool_: append(static_cast<uint8_t>(v != 0)); break;
      case ElementType::string: break;
    }
  }
  return bytes;
}

// The type code is the enum value, since ElementType is numbered as in ONNX. String tensors always
// go to string_data inline. Other tensors go either to raw_data, or, when external is given, to
// the end of that buffer with location/offset/length entries.
void fillTensor(onnx::TensorProto& proto, const std::string& name, const TensorValue& value, std::string* external,
                const char* externalFile) {
  proto.set_name(name);
  proto.set_data_type(static_cast<int32_t>(value.type));
  for (int64_t d : value.dims) proto.add_dims(d);
  if (value.type == ElementType::string) {
    for (const auto& text : value.strings) proto.add_string_data(text);
    return;
  }
  const std::string bytes = rawBytes(value);
  if (external != nullptr) {
    proto.set_data_location(onnx::TensorProto::EXTERNAL);
    auto add = [&](const char* key, const std::string& v) {
      auto* entry = proto.add_external_data();
      entry->set_key(key);
      entry->set_value(v);
    };
    add("location", externalFile);
    // The offset is read before the append below, so tensors are packed back to back. For example,
    // a first tensor of 8 bytes gets offset 0, and the next one gets offset 8.
    add("offset", std::to_string(external->size()));
    add("length", std::to_string(bytes.size()));
    external->append(bytes);
  } else {
    proto.set_raw_data(bytes);
  }
}

// With hasShape false the tensor type has no shape at all. With hasShape true and empty dims it
// has a shape of rank 0.
void fillValueInfo(onnx::ValueInfoProto& proto, const std::string& name, ElementType type, const std::vector<int64_t>& dims,
                   bool hasShape) {
  proto.set_name(name);
  auto* tensor = proto.mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(static_cast<int32_t>(type));
  if (!hasShape) return;
  auto* shape = tensor->mutable_shape();
  int open = 0;
  for (int64_t d : dims) {
    auto* dim = shape->add_dim();
    // Open dimensions are numbered per value: {-1, 3, -1} gives n0, 3, n1. Every value's first
    // open dimension is therefore named n0.
    if (d < 0) dim->set_dim_param("n" + std::to_string(open++));
    else dim->set_dim_value(d);
  }
}

}  // namespace

ModelBuilder::ModelBuilder(std::string name) : name_(std::move(name)) {}

ModelBuilder& ModelBuilder::opset(int64_t version) { opset_ = version; return *this; }

ModelBuilder& ModelBuilder::input(const std::string& name, ElementType type, std::vector<int64_t> dims) {
  inputs_.push_back({name, type, std::move(dims)});
  return *this;
}

ModelBuilder& ModelBuilder::output(const std::string& name, ElementType type, std::vector<int64_t> dims) {
  outputs_.push_back({name, type, std::move(dims)});
  return *this;
}

ModelBuilder& ModelBuilder::sequenceOutput(const std::string& name, ElementType type) {
  outputs_.push_back({name, type, {}, false, true});
  return *this;
}

ModelBuilder& ModelBuilder::inputWithoutShape(const std::string& name, ElementType type) {
  inputs_.push_back({name, type, {}, false});
  return *this;
}

ModelBuilder& ModelBuilder::outputWithoutShape(const std::string& name, ElementType type) {
  outputs_.push_back({name, type, {}, false});
  return *this;
}

ModelBuilder& ModelBuilder::initializer(const std::string& name, TensorValue value) {
  initializers_.emplace_back(name, std::move(value));
  return *this;
}

// Nodes are written in the order they are added. Their input and output names are neither sorted
// nor checked.
ModelBuilder& ModelBuilder::node(const std::string& opType, std::vector<std::string> inputs, std::vector<std::string> outputs,
                                 std::vector<Attribute> attributes, const std::string& domain) {
  nodes_.push_back({opType, domain, std::move(inputs), std::move(outputs), std::move(attributes)});
  return *this;
}

// Precondition: at least one node exists. This renames the latest node, so it has to follow the
// node call it is meant for.
ModelBuilder& ModelBuilder::named(const std::string& nodeName) {
  nodes_.back().name = nodeName;
  return *this;
}

// Builds the ModelProto directly, with IR 8 and opset 17. Every weight points into weights.bin,
// but this function writes no file; it only returns the serialized proto.
std::string sharedWeightNetwork(const std::string& form, int readers, const std::vector<int64_t>& dims) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(17);
  auto* graph = model.mutable_graph();
  graph->set_name("g");
  // A float initializer of `shape` whose data are the bytes of weights.bin from `offset` on.
  auto external = [&](const std::string& name, const std::vector<int64_t>& shape, int64_t offset) {
    auto* t = graph->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    // The byte size is 4 per float times the product of the dims; {3, 2} gives 24. It is returned
    // so the next external tensor can start right after it.
    int64_t bytes = 4;
    for (int64_t d : shape) {
      t->add_dims(d);
      bytes *= d;
    }
    t->set_data_location(onnx::TensorProto::EXTERNAL);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"location", "weights.bin"},
                                     {"offset", std::to_string(offset)}, {"length", std::to_string(bytes)}}) {
      auto* entry = t->add_external_data();
      entry->set_key(key);
      entry->set_value(value);
    }
    return bytes;
  };
  // The byte size of w becomes the offset of the bias b further down.
  const int64_t weightBytes = external("w", dims, 0);
  // x gets an element type but no shape.
  auto* x = graph->add_input();
  x->set_name("x");
  x->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  const bool convolution = form == "conv" || form == "scaled conv";
  // Per filter of a convolution ([F, 1, 1] against its [N, F, H, W]), per column of a product.
  auto constant = [&](const std::string& name, float value) {
    auto* t = graph->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    // The channel count is the first dimension (filters) for a convolution and the last one
    // (columns) for a product.
    const int64_t channels = convolution ? dims.front() : dims.back();
    t->add_dims(channels);
    // Appends one 1 for each weight dimension after the first two. A rank-3 weight {8, 3, 5}
    // therefore gives [8, 1], and a rank-4 weight gives [F, 1, 1].
    for (size_t d = 2; convolution && d < dims.size(); ++d) t->add_dims(1);
    for (int64_t i = 0; i < channels; ++i) t->add_float_data(value);
  };
  // Each node is named after its single output, so node names are unique whenever the output names
  // are.
  auto node = [&](const char* op, std::vector<std::string> inputs, const std::string& output) {
    auto* n = graph->add_node();
    n->set_op_type(op);
    n->set_name(output);
    for (const auto& input : inputs) n->add_input(input);
    n->add_output(output);
  };
  const bool ownScale = form == "chains";
  if (form == "scaled biased product") {
    external("b", {dims.back()}, weightBytes);
    auto* scalar = graph->add_initializer();
    scalar->set_name("scale");
    scalar->set_data_type(onnx::TensorProto::FLOAT);
    scalar->add_float_data(2);
  } else if (form != "conv" && !ownScale) {
    constant("scale", 2);
    constant("shift", 1);
  }
  for (int k = 0; k < readers; ++k) {
    const std::string n = std::to_string(k), y = "y" + n;
    if (form == "conv") {
      node("Conv", {"x", "w"}, y);
    } else if (form == "scaled biased product") {
      node("MatMul", {"x", "w"}, "product" + n);
      node("Add", {"product" + n, "b"}, "biased" + n);
      node("Mul", {"biased" + n, "scale"}, y);
    } else {
      if (ownScale) {
        // Per-chain constants: reader 0 gets scale 2 and shift 0, reader 1 gets scale 3 and shift
        // 1, and so on.
        constant("scale" + n, static_cast<float>(k + 2));
        constant("shift" + n, static_cast<float>(k));
      }
      node(convolution ? "Conv" : "MatMul", {"x", "w"}, "product" + n);
      node("Mul", {"product" + n, ownScale ? "scale" + n : "scale"}, "scaled" + n);
      node("Add", {"scaled" + n, ownScale ? "shift" + n : "shift"}, y);
    }
    // Each y output gets a type but no shape.
    auto* output = graph->add_output();
    output->set_name(y);
    output->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  }
  return model.SerializeAsString();
}

// The steps run in a fixed order: opset, initializers, then `before`, then the outputs, and last
// the single node. Nodes added by `before` therefore precede "bad", and any outputs it adds come
// before y0.
ModelBuilder singleNodeModel(const std::string& op, int opset,
                             std::vector<std::pair<std::string, TensorValue>> initializers,
                             std::vector<std::string> inputs, std::vector<Attribute> attributes, size_t outputs,
                             const std::function<void(ModelBuilder&)>& before) {
  ModelBuilder builder(op);
  builder.opset(opset);
  for (auto& [name, value] : initializers) builder.initializer(name, std::move(value));
  if (before) before(builder);
  std::vector<std::string> names;
  for (size_t k = 0; k < outputs; ++k) {
    names.push_back("y" + std::to_string(k));
    // Each y output is declared float32 with no shape information.
    builder.outputWithoutShape(names.back(), ElementType::float32);
  }
  // named must directly follow node, because it renames the last node.
  builder.node(op, std::move(inputs), std::move(names), std::move(attributes)).named("bad");
  return builder;
}

// Keys are kept in a map, so they are written sorted, and repeating a key overwrites its value.
// creatorDefined behaves the same way.
ModelBuilder& ModelBuilder::metadataProperty(const std::string& key, const std::string& value) {
  metadataProperties_[key] = value;
  return *this;
}

ModelBuilder& ModelBuilder::creatorDefined(const std::string& key, const std::string& value) {
  creatorDefined_[key] = value;
  return *this;
}

ModelBuilder& ModelBuilder::author(const std::string& author) { author_ = author; return *this; }
// State names are appended as given; duplicates are kept.
ModelBuilder& ModelBuilder::state(const std::string& name) { states_.push_back(name); return *this; }

// The network is copied now; writeFolder later writes it as <name>.onnx.
ModelBuilder& ModelBuilder::function(const std::string& name, const ModelBuilder& network) {
  functions_.emplace_back(name, std::make_shared<ModelBuilder>(network));
  return *this;
}

ModelBuilder& ModelBuilder::defaultFunction(const std::string& name) { defaultFunction_ = name; return *this; }

// A second call for the same input replaces the earlier shapes. shapeRange does the same.
ModelBuilder& ModelBuilder::enumeratedShapes(const std::string& input, std::vector<std::vector<int64_t>> shapes) {
  enumeratedShapes_[input] = std::move(shapes);
  return *this;
}

ModelBuilder& ModelBuilder::shapeRange(const std::string& input, std::vector<std::pair<int64_t, int64_t>> ranges) {
  shapeRanges_[input] = std::move(ranges);
  return *this;
}

ModelBuilder& ModelBuilder::externalWeights(bool on) { externalWeights_ = on; return *this; }

std::string ModelBuilder::serialize() const { return serialize(nullptr); }

// Writes a builder's graph; subgraphs of node attributes recursively.
struct GraphWriter {
  // Writes inputs, outputs, initializers and then nodes, each in call order. Only the top-level
  // call receives the external buffer: recursion into graph attributes passes nullptr, so subgraph
  // initializers always stay inline.
  static void fill(const ModelBuilder& b, onnx::GraphProto& graph, std::string* external, const char* externalFile) {
    graph.set_name(b.name_);
    for (const auto& v : b.inputs_) fillValueInfo(*graph.add_input(), v.name, v.type, v.dims, v.hasShape);
    for (const auto& v : b.outputs_) {
      auto& output = *graph.add_output();
      // A sequence output is written as a sequence of tensors of v.type with no shape, whatever
      // dims holds.
      if (v.sequence) {
        output.set_name(v.name);
        output.mutable_type()->mutable_sequence_type()->mutable_elem_type()->mutable_tensor_type()->set_elem_type(
            static_cast<int32_t>(v.type));
      } else {
        fillValueInfo(output, v.name, v.type, v.dims, v.hasShape);
      }
    }
    for (const auto& [name, value] : b.initializers_) fillTensor(*graph.add_initializer(), name, value, external, externalFile);
    for (const auto& planned : b.nodes_) {
      auto* node = graph.add_node();
      node->set_op_type(planned.opType);
      node->set_domain(planned.domain);
      // An empty name leaves the node's name field unset.
      if (!planned.name.empty()) node->set_name(planned.name);
      for (const auto& i : planned.inputs) node->add_input(i);
      for (const auto& o : planned.outputs) node->add_output(o);
      for (const auto& a : planned.attributes) fillAttribute(*node->add_attribute(), a);
    }
  }

  // A tensor attribute takes the attribute's own name as its tensor name and is always encoded
  // inline.
  static void fillAttribute(onnx::AttributeProto& attribute, const Attribute& a) {
    attribute.set_name(a.name);
    switch (a.kind) {
      case Attribute::Kind::intValue: attribute.set_type(onnx::AttributeProto::INT); attribute.set_i(a.i); break;
      case Attribute::Kind::floatValue: attribute.set_type(onnx::AttributeProto::FLOAT); attribute.set_f(a.f); break;
      case Attribute::Kind::stringValue: attribute.set_type(onnx::AttributeProto::STRING); attribute.set_s(a.s); break;
      case Attribute::Kind::ints:
        attribute.set_type(onnx::AttributeProto::INTS);
        for (int64_t v : a.ints) attribute.add_ints(v);
        break;
      case Attribute::Kind::floats:
        attribute.set_type(onnx::AttributeProto::FLOATS);
        for (float v : a.floats) attribute.add_floats(v);
        break;
      case Attribute::Kind::strings:
        attribute.set_type(onnx::AttributeProto::STRINGS);
        for (const auto& v : a.strings) attribute.add_strings(v);
        break;
      case Attribute::Kind::tensor:
        attribute.set_type(onnx::AttributeProto::TENSOR);
        fillTensor(*attribute.mutable_t(), a.name, a.tensor, nullptr, nullptr);
        break;
      case Attribute::Kind::graph:
        attribute.set_type(onnx::AttributeProto::GRAPH);
        fill(*a.graph, *attribute.mutable_g(), nullptr, nullptr);
        break;
    }
  }
};

// Adds exactly one opset import, for the default domain at opset_. Metadata properties come out
// sorted by key, because they are stored in a map.
std::string ModelBuilder::serialize(const std::filesystem::path* externalFolder) const {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.set_producer_name("ModelBuilder");
  auto* opset = model.add_opset_import();
  opset->set_domain("");
  opset->set_version(opset_);
  for (const auto& [key, value] : metadataProperties_) {
    auto* entry = model.add_metadata_props();
    entry->set_key(key);
    entry->set_value(value);
  }
  std::string external;
  const char* externalFile = "weights.bin";
  GraphWriter::fill(*this, *model.mutable_graph(), externalFolder ? &external : nullptr, externalFile);
  // Runs after fill, so the buffer holds every external tensor. weights.bin is written only if
  // some bytes were collected.
  if (externalFolder != nullptr && !external.empty()) writeFile(*externalFolder / externalFile, external);
  return model.SerializeAsString();
}

// Each key appears only when its member is set; with nothing set the result is "{}". For example,
// shapeRange("x", {{1, 4}}) adds "inputs": {"x": {"shapeRange": [[1, 4]]}}. Enumerated shapes for
// the same input land beside shapeRange in that same object.
std::string ModelBuilder::metadataJson() const {
  nlohmann::json json = nlohmann::json::object();
  if (!author_.empty()) json["author"] = author_;
  if (!creatorDefined_.empty()) json["creatorDefined"] = creatorDefined_;
  if (!states_.empty()) json["states"] = states_;
  if (!functions_.empty()) {
    // The file names listed here match the files that writeFolder writes for each function.
    for (const auto& [name, network] : functions_) json["functions"][name] = name + ".onnx";
  }
  if (!defaultFunction_.empty()) json["defaultFunctionName"] = defaultFunction_;
  for (const auto& [input, shapes] : enumeratedShapes_) json["inputs"][input]["enumeratedShapes"] = shapes;
  for (const auto& [input, ranges] : shapeRanges_) {
    // On a null member, push_back first turns it into an array, so the first pair creates the
    // list.
    for (const auto& [lower, upper] : ranges) json["inputs"][input]["shapeRange"].push_back({lower, upper});
  }
  return json.dump(2);
}

// Files already in the folder are overwritten; other files are left as they are. Function networks
// are always serialized inline, even when externalWeights_ is on.
void ModelBuilder::writeFolder(const std::filesystem::path& folder, bool marker) const {
  std::filesystem::create_directories(folder);
  if (marker) writeFile(folder / "coremldata.bin", "onnx\n");
  writeFile(folder / "model.onnx", externalWeights_ ? serialize(&folder) : serialize(nullptr));
  writeFile(folder / "metadata.json", metadataJson());
  for (const auto& [name, network] : functions_) writeFile(folder / (name + ".onnx"), network->serialize());
}

std::filesystem::path ModelBuilder::writeBundle(const std::filesystem::path& folder) const {
  const auto path = folder / (name_ + ".mlmodelc");
  writeFolder(path, true);
  return path;
}

// Removes the existing bundle first. It then writes into folder/.install/<name>.mlmodelc, renames
// that to `bundle` inside the same parent folder, and deletes the staging folder. Between the
// removal and the rename, nothing exists at `bundle`.
std::filesystem::path ModelBuilder::installBundle(const std::filesystem::path& bundle) const {
  const std::filesystem::path folder = bundle.parent_path();
  std::filesystem::create_directories(folder);
  std::filesystem::remove_all(bundle);
  const std::filesystem::path written = writeBundle(folder / ".install");
  std::filesystem::rename(written, bundle);
  std::filesystem::remove_all(folder / ".install");
  return bundle;
}

std::filesystem::path ModelBuilder::writePackage(const std::filesystem::path& folder) const {
  const auto path = folder / (name_ + ".mlpackage");
  writeFolder(path, false);
  return path;
}

// Builds a chain of Where nodes in which each level may replace the choice made so far, so the
// last level whose threshold is exceeded wins. The comparison is strict: a mean equal to a
// threshold does not count. For example, with thresholds 0.1 and 0.5 and a mean of 0.3, level 0 is
// chosen and level 1 keeps it. Empty levels add no nodes and return quiet. The level names are
// fixed, so call this at most once per model.
std::string chooseByLoudness(ModelBuilder& model, const std::string& mean, const std::string& quiet,
                             const std::vector<LoudnessLevel>& levels) {
  std::string chosen = quiet;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::string level = "level" + std::to_string(i);
    const std::string next = level + "Chosen";
    // The threshold is a rank-0 float tensor, because its dims are {}.
    model.initializer(level + "Above", {ElementType::float32, {}, {levels[i].above}})
        .initializer(level + "Script", levels[i].output)
        .node("Greater", {mean, level + "Above"}, {level + "Loud"})
        .node("Where", {level + "Loud", level + "Script", chosen}, {next});
    chosen = next;
  }
  return chosen;
}

}  // namespace testsupport
