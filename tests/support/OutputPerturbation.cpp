/*
 * Rewrites the ONNX networks in a bundle folder so that one declared output comes back altered: a
 * different shape, element type, values or declaration, dropped from the outputs, or never
 * finishing. rewriteOutput finds each .onnx file whose graph returns the output, renames the value
 * the graph computed to "<output>__unperturbed", and lets a builder append nodes that compute the
 * output's own name from it. addPerturbation then replaces or clears the output's declared shape.
 * outputPerturbations, readPerturbations and layoutPerturbations pick which kinds apply to an
 * output's rank and declaration, which declaredOutput and declaredOutputs read from "model.onnx".
 * Files are rewritten in place, so successive calls on one bundle stack their changes.
 */
#include "tests/support/OutputPerturbation.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <onnx/onnx_pb.h>

#include "platform/ml/Float16.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// The whole file is read into memory before parsing. A failed open or a failed parse both throw
// std::runtime_error naming the file.
onnx::ModelProto readModel(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  onnx::ModelProto model;
  if (!in || !model.ParseFromString(bytes.str())) throw std::runtime_error("cannot read " + file.string());
  return model;
}

void writeModel(const fs::path& file, const onnx::ModelProto& model) {
  // trunc replaces the old contents; a failed write throws, possibly after the file has already
  // been emptied.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << model.SerializeAsString();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Renames every use of `from` in the graph and its subgraphs, which read enclosing names.
void rename(onnx::GraphProto& graph, const std::string& from, const std::string& to) {
  // Node outputs are renamed too, so the producing node now writes `to`. Graph inputs, outputs,
  // initializers and value_info are left alone, so the declared output keeps the old name for the
  // appended nodes to produce.
  for (auto& node : *graph.mutable_node()) {
    for (auto& name : *node.mutable_input()) {
      if (name == from) name = to;
    }
    for (auto& name : *node.mutable_output()) {
      if (name == from) name = to;
    }
    for (auto& attribute : *node.mutable_attribute()) {
      // If and Loop bodies can read names from the enclosing graph, so they are renamed
      // recursively.
      if (attribute.has_g()) rename(*attribute.mutable_g(), from, to);
      for (auto& subgraph : *attribute.mutable_graphs()) rename(subgraph, from, to);
    }
  }
}

// A graph input or initializer returned directly as an output gives false here, and rewriteOutput
// then refuses it.
bool producedByANode(const onnx::GraphProto& graph, const std::string& name) {
  for (const auto& node : graph.node()) {
    for (const auto& output : node.output()) {
      if (output == name) return true;
    }
  }
  return false;
}

// A 1-D INT64 tensor whose single extent is the value count; an empty list gives extent 0.
void addInt64s(onnx::GraphProto& graph, const std::string& name, const std::vector<int64_t>& values) {
  auto* tensor = graph.add_initializer();
  tensor->set_name(name);
  tensor->set_data_type(onnx::TensorProto::INT64);
  tensor->add_dims(static_cast<int64_t>(values.size()));
  for (const int64_t value : values) tensor->add_int64_data(value);
}

// Returns the node so that callers can attach attributes after its inputs and output are set.
onnx::NodeProto& addNode(onnx::GraphProto& graph, const std::string& op, std::vector<std::string> inputs,
                         const std::string& output) {
  auto* node = graph.add_node();
  node->set_op_type(op);
  for (auto& input : inputs) node->add_input(std::move(input));
  node->add_output(output);
  return *node;
}

// `to` = `from` cut to [start, end) on `axis`.
void addSlice(onnx::GraphProto& graph, const std::string& from, const std::string& to, int64_t axis, int64_t start,
              int64_t end) {
  // Names derive from `to`, so the helpers added for each output stay distinct.
  const std::string prefix = to + "__slice";
  addInt64s(graph, prefix + "_starts", {start});
  addInt64s(graph, prefix + "_ends", {end});
  addInt64s(graph, prefix + "_axes", {axis});
  addNode(graph, "Slice", {from, prefix + "_starts", prefix + "_ends", prefix + "_axes"}, to);
}

// A scalar initializer `name` of `elementType` holding `value`.
void addScalar(onnx::GraphProto& graph, const std::string& name, int32_t elementType, double value) {
  // No dims are added, so the tensor is a scalar that broadcasts against any shape.
  auto* tensor = graph.add_initializer();
  tensor->set_name(name);
  tensor->set_data_type(elementType);
  std::string bytes;
  // Stores the converted value's in-memory bytes as the tensor's raw_data.
  const auto put = [&bytes](const auto stored) {
    bytes.assign(reinterpret_cast<const char*>(&stored), sizeof stored);
  };
  // Integer types truncate toward zero; 1073741827.0, for example, still fits in int32.
  switch (elementType) {
    case onnx::TensorProto::FLOAT: put(static_cast<float>(value)); break;
    case onnx::TensorProto::FLOAT16: put(platform::float16FromFloat(static_cast<float>(value))); break;
    case onnx::TensorProto::DOUBLE: put(value); break;
    case onnx::TensorProto::INT32: put(static_cast<int32_t>(value)); break;
    case onnx::TensorProto::INT64: put(static_cast<int64_t>(value)); break;
    // BOOL, BFLOAT16 and every other type throw.
    default: throw std::invalid_argument("no scalar of element type " + std::to_string(elementType));
  }
  tensor->set_raw_data(bytes);
}

// The axis that holds the scores of a row: the last whose declared extent is not 1 (a row [1, V, 1]
// lies on axis 1), else the last. Throws std::invalid_argument when that extent is not declared.
std::size_t rowAxis(const onnx::TensorShapeProto& shape) {
  // For example, [1, 1, 1] walks down to axis 0 and returns it. A symbolic last extent stops the
  // walk at once and then throws.
  if (shape.dim_size() == 0) throw std::invalid_argument("a scalar holds no row");
  auto axis = static_cast<std::size_t>(shape.dim_size() - 1);
  while (axis > 0 && shape.dim(static_cast<int>(axis)).has_dim_value() && shape.dim(static_cast<int>(axis)).dim_value() == 1) {
    --axis;
  }
  if (!shape.dim(static_cast<int>(axis)).has_dim_value()) throw std::invalid_argument("the row's extent is not declared");
  return axis;
}

// A row initializer `name` of `elementType` (float or float16): `width` zeros but 1 at `id`, with
// `trailing` axes of 1 after it so that it adds along its row.
void addPeakRow(onnx::GraphProto& graph, const std::string& name, int32_t elementType, int64_t width,
                int64_t trailing, int64_t id) {
  // Dims are [width] followed by `trailing` ones, so right-aligned broadcasting lines the row up
  // with the row axis. For example, [B, 589, 7] with the row on axis 2 gives [7], and [1, V, 1]
  // gives [V, 1].
  auto* tensor = graph.add_initializer();
  tensor->set_name(name);
  tensor->set_data_type(elementType);
  tensor->add_dims(width);
  for (int64_t i = 0; i < trailing; ++i) tensor->add_dims(1);
  std::string bytes;
  for (int64_t i = 0; i < width; ++i) {
    const float value = i == id ? 1.0f : 0.0f;
    // Each value is built as a float and then stored as float or float16; any other type throws.
    if (elementType == onnx::TensorProto::FLOAT) {
      bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    } else if (elementType == onnx::TensorProto::FLOAT16) {
      const auto half = platform::float16FromFloat(value);
      bytes.append(reinterpret_cast<const char*>(&half), sizeof half);
    } else {
      throw std::invalid_argument("no row of element type " + std::to_string(elementType));
    }
  }
  tensor->set_raw_data(bytes);
}

// `to` = `op` (ReduceMax or ReduceMin) over every element of `from`, kept as axes of 1.
void addReduce(onnx::GraphProto& graph, const std::string& op, const std::string& from, const std::string& to) {
  // With no axes the reduction covers every element, and keepdims = 1 leaves all extents 1, so the
  // result broadcasts back in Equal.
  auto* keep = addNode(graph, op, {from}, to).add_attribute();
  keep->set_name("keepdims");
  keep->set_type(onnx::AttributeProto::INT);
  keep->set_i(1);
}

// `to` = `from` with `value` where it equals `extreme`, else `otherwise`.
void addWhereEqual(onnx::GraphProto& graph, const std::string& from, const std::string& extreme,
                   const std::string& value, const std::string& otherwise, const std::string& to) {
  // Every element equal to the extreme is replaced, so ties all change.
  addNode(graph, "Equal", {from, extreme}, to + "_at");
  addNode(graph, "Where", {to + "_at", value, otherwise}, to);
}

bool isFloat(int32_t elementType) {
  // BFLOAT16 counts as floating here, though addScalar and addPeakRow cannot build it.
  return elementType == onnx::TensorProto::FLOAT || elementType == onnx::TensorProto::FLOAT16 ||
         elementType == onnx::TensorProto::DOUBLE || elementType == onnx::TensorProto::BFLOAT16;
}

// Declares only the element type; no shape is recorded.
void addValueInfo(google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& list, const std::string& name,
                  int32_t elementType) {
  auto* info = list.Add();
  info->set_name(name);
  info->mutable_type()->mutable_tensor_type()->set_elem_type(elementType);
}

// `to` = `from` after a Loop without a trip count whose condition stays true.
void addEndlessLoop(onnx::GraphProto& graph, const std::string& from, const std::string& to, int32_t elementType) {
  // The Loop's trip count input is the empty name, so there is no limit. The body copies the true
  // condition back out, so it never turns false and the loop never ends.
  const std::string prefix = to + "__loop";
  auto* condition = graph.add_initializer();
  condition->set_name(prefix + "_true");
  condition->set_data_type(onnx::TensorProto::BOOL);
  // ONNX stores BOOL tensor data in int32_data.
  condition->add_int32_data(1);

  onnx::GraphProto body;
  body.set_name(prefix + "_body");
  // Loop body inputs are the iteration number, the condition and the carried value; its outputs
  // are the condition and then the carried value, in that order.
  addValueInfo(*body.mutable_input(), prefix + "_i", onnx::TensorProto::INT64);
  addValueInfo(*body.mutable_input(), prefix + "_c", onnx::TensorProto::BOOL);
  addValueInfo(*body.mutable_input(), prefix + "_v", elementType);
  addNode(body, "Identity", {prefix + "_c"}, prefix + "_c_out");
  addNode(body, "Identity", {prefix + "_v"}, prefix + "_v_out");
  addValueInfo(*body.mutable_output(), prefix + "_c_out", onnx::TensorProto::BOOL);
  addValueInfo(*body.mutable_output(), prefix + "_v_out", elementType);

  // The Loop's output is the final carried value, which is never produced.
  auto& loop = addNode(graph, "Loop", {"", prefix + "_true", from}, to);
  auto* attribute = loop.add_attribute();
  attribute->set_name("body");
  attribute->set_type(onnx::AttributeProto::GRAPH);
  *attribute->mutable_g() = std::move(body);
}

// `to` = `from`, through an endless loop when the largest element of `input` equals `value`.
void addEndlessLoopOn(onnx::GraphProto& graph, const std::string& from, const std::string& to, int32_t elementType,
                      const std::string& input, int64_t value) {
  const std::string prefix = to + "__when";
  // Casting to float lets one float scalar be compared against any numeric input; int64 values
  // above 2^24 are rounded before the comparison.
  auto* toFloat = addNode(graph, "Cast", {input}, prefix + "_input").add_attribute();
  toFloat->set_name("to");
  toFloat->set_type(onnx::AttributeProto::INT);
  toFloat->set_i(onnx::TensorProto::FLOAT);
  // keepdims = 0 reduces to a scalar, as If needs a single-element condition. With value 3, an
  // input whose largest element is 3 hangs, and any other input passes through.
  auto* keep = addNode(graph, "ReduceMax", {prefix + "_input"}, prefix + "_max").add_attribute();
  keep->set_name("keepdims");
  keep->set_type(onnx::AttributeProto::INT);
  keep->set_i(0);
  addScalar(graph, prefix + "_value", onnx::TensorProto::FLOAT, static_cast<double>(value));
  addNode(graph, "Equal", {prefix + "_max", prefix + "_value"}, prefix + "_cond");

  onnx::GraphProto looping;
  looping.set_name(prefix + "_then");
  // The then-branch reads `from` from the enclosing graph, as subgraphs may.
  addEndlessLoop(looping, from, prefix + "_looped", elementType);
  addValueInfo(*looping.mutable_output(), prefix + "_looped", elementType);
  onnx::GraphProto passing;
  passing.set_name(prefix + "_else");
  addNode(passing, "Identity", {from}, prefix + "_passed");
  addValueInfo(*passing.mutable_output(), prefix + "_passed", elementType);

  auto& branch = addNode(graph, "If", {prefix + "_cond"}, to);
  // Each branch graph is moved into its attribute; `looping` and `passing` are empty afterwards.
  for (auto [name, body] : {std::pair{"then_branch", &looping}, std::pair{"else_branch", &passing}}) {
    auto* attribute = branch.add_attribute();
    attribute->set_name(name);
    attribute->set_type(onnx::AttributeProto::GRAPH);
    *attribute->mutable_g() = std::move(*body);
  }
}

// The extents `perturbation` leaves of `shape`, or nothing when a declared extent is not fixed.
std::optional<std::vector<int64_t>> perturbedShape(const onnx::TensorShapeProto& shape,
                                                   const OutputPerturbation& perturbation) {
  using Kind = OutputPerturbation::Kind;
  // Any symbolic extent makes the new shape unknowable, so no declaration is returned.
  std::vector<int64_t> dims;
  for (const auto& dim : shape.dim()) {
    if (!dim.has_dim_value()) return std::nullopt;
    dims.push_back(dim.dim_value());
  }
  switch (perturbation.kind) {
    // dims.at throws std::out_of_range for a rank-0 output, and for an axis past the rank in the
    // cases below.
    case Kind::emptyBatch: dims.at(0) = 0; break;
    case Kind::oneFewer: --dims.at(perturbation.axis); break;
    // For example, [1, 589, 7] becomes [1, 4123], and rank 1 becomes a scalar.
    case Kind::rankOneLower:
      if (dims.size() >= 2) {
        dims[dims.size() - 2] *= dims.back();
        dims.pop_back();
      } else {
        dims.clear();
      }
      break;
    // axis holds the new trailing extent, which addPerturbation makes 0 or 2.
    case Kind::trailingAxis: dims.push_back(static_cast<int64_t>(perturbation.axis)); break;
    case Kind::widerLastAxis: ++dims.back(); break;
    // For example, id 9 on 7 classes declares 10. An id inside the row keeps the width.
    case Kind::everyRowPeaksAt: {
      auto& extent = dims.at(rowAxis(shape));
      extent = std::max(extent, perturbation.id + 1);
      break;
    }
    case Kind::batchOfTwo: dims.at(0) *= 2; break;
    case Kind::leadingAxisOfOne: dims.insert(dims.begin(), 1); break;
    case Kind::trailingAxisOfOne: dims.push_back(1); break;
    case Kind::leadingOneDropped: dims.erase(dims.begin()); break;
    case Kind::paddedAxis: dims.at(perturbation.axis) += 3; break;
    // For example, [1, 589, 7] with axis 1 becomes [589, 1, 7], or [589, 1, 1, 7] with the extra
    // axis of 1.
    case Kind::timeMajor:
    case Kind::timeMajorWithAxisOfOne: {
      const int64_t time = dims.at(perturbation.axis);
      dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(perturbation.axis));
      dims.insert(dims.begin(), time);
      if (perturbation.kind == Kind::timeMajorWithAxisOfOne) dims.insert(dims.begin() + 1, 1);
      break;
    }
    case Kind::rowNarrowed: dims.at(rowAxis(shape)) = perturbation.id; break;
    // These kinds change only values, the element type or the declaration itself, so the extents
    // stay.
    case Kind::dynamicShape:
    case Kind::undeclaredShape:
    case Kind::asInt64:
    case Kind::otherElementType:
    case Kind::asFloat16:
    case Kind::asFloat32:
    case Kind::asFloat64:
    case Kind::missing:
    case Kind::loopForever:
    case Kind::nanValues:
    case Kind::infiniteValues:
    case Kind::idsPastTheRange:
    case Kind::negativeIds:
    case Kind::everyIdAt: break;
  }
  return dims;
}

// `to` = `from` cast to `elementType`, which the output then declares.
void addCast(onnx::GraphProto& graph, const std::string& from, const std::string& to, onnx::TypeProto_Tensor& type,
             int32_t elementType) {
  auto* attribute = addNode(graph, "Cast", {from}, to).add_attribute();
  attribute->set_name("to");
  attribute->set_type(onnx::AttributeProto::INT);
  attribute->set_i(elementType);
  // The declaration's element type follows the cast, so the network still matches what it
  // declares.
  type.set_elem_type(elementType);
}

// Appends nodes that compute the output's name from `from`, then updates the output's declaration.
// elementType and rank are read before any cast changes the declaration.
void addPerturbation(onnx::GraphProto& graph, const std::string& from, onnx::ValueInfoProto& output,
                     const OutputPerturbation& perturbation, bool declare) {
  using Kind = OutputPerturbation::Kind;
  const std::string& to = output.name();
  auto* tensorType = output.mutable_type()->mutable_tensor_type();
  const int32_t elementType = tensorType->elem_type();
  const auto rank = static_cast<int64_t>(tensorType->shape().dim_size());
  switch (perturbation.kind) {
    // Slicing [0, 0) on axis 0 leaves an empty batch.
    case Kind::emptyBatch: addSlice(graph, from, to, 0, 0, 0); break;
    // End -1 drops the last element along that axis.
    case Kind::oneFewer: addSlice(graph, from, to, static_cast<int64_t>(perturbation.axis), 0, -1); break;
    case Kind::otherElementType:
      // Floating outputs become int32; all others become float.
      addCast(graph, from, to, *tensorType, isFloat(elementType) ? onnx::TensorProto::INT32 : onnx::TensorProto::FLOAT);
      break;
    case Kind::asFloat16: addCast(graph, from, to, *tensorType, onnx::TensorProto::FLOAT16); break;
    case Kind::asFloat32: addCast(graph, from, to, *tensorType, onnx::TensorProto::FLOAT); break;
    case Kind::asFloat64: addCast(graph, from, to, *tensorType, onnx::TensorProto::DOUBLE); break;
    case Kind::batchOfTwo: {
      // Concatenating the value with itself along axis 0 doubles the batch.
      auto* axis = addNode(graph, "Concat", {from, from}, to).add_attribute();
      axis->set_name("axis");
      axis->set_type(onnx::AttributeProto::INT);
      axis->set_i(0);
      break;
    }
    // perturbOutput drops a missing output without calling this, so only a direct call reaches the
    // throw.
    case Kind::missing: throw std::logic_error("a missing output has no value to compute");
    case Kind::rankOneLower:
      if (rank >= 2) {
        // Zeros keep the leading extents; -1 takes the product of the last two.
        std::vector<int64_t> shape(static_cast<size_t>(rank - 1), 0);
        shape.back() = -1;
        addInt64s(graph, to + "__shape", shape);
        addNode(graph, "Reshape", {from, to + "__shape"}, to);
      } else {
        // At rank 1 the first element is kept and reshaped to the empty shape, giving a scalar.
        addSlice(graph, from, to + "__first", 0, 0, 1);
        addInt64s(graph, to + "__shape", {});
        addNode(graph, "Reshape", {to + "__first", to + "__shape"}, to);
      }
      break;
    case Kind::loopForever: addEndlessLoop(graph, from, to, elementType); break;
    case Kind::trailingAxis: {
      // Zeros keep every extent; the new axis holds the value once, then is cut or doubled.
      std::vector<int64_t> shape(static_cast<size_t>(rank), 0);
      shape.push_back(1);
      addInt64s(graph, to + "__shape", shape);
      addNode(graph, "Reshape", {from, to + "__shape"}, to + "__one");
      if (perturbation.axis == 0) {
        // Slicing the new axis to [0, 0) leaves it with extent 0.
        addSlice(graph, to + "__one", to, rank, 0, 0);
      } else {
        // Concatenating on the new axis gives it extent 2.
        auto* axis = addNode(graph, "Concat", {to + "__one", to + "__one"}, to).add_attribute();
        axis->set_name("axis");
        axis->set_type(onnx::AttributeProto::INT);
        axis->set_i(rank);
      }
      break;
    }
    case Kind::widerLastAxis: {
      // ONNX pads list every axis's begin amounts, then every axis's end amounts; the last entry
      // adds one element at the end of the last axis.
      std::vector<int64_t> pads(static_cast<size_t>(2 * rank), 0);
      pads.back() = 1;
      addInt64s(graph, to + "__pads", pads);
      // The fill is 10000 for floating outputs and 1073741827 otherwise.
      addScalar(graph, to + "__fill", elementType, isFloat(elementType) ? 10000.0 : 1073741827.0);
      addNode(graph, "Pad", {from, to + "__pads", to + "__fill"}, to);
      break;
    }
    case Kind::nanValues:
      // Adding NaN makes every element NaN.
      addScalar(graph, to + "__nan", elementType, std::numeric_limits<double>::quiet_NaN());
      addNode(graph, "Add", {from, to + "__nan"}, to);
      break;
    case Kind::infiniteValues:
      // Elements equal to the minimum become −∞ and those equal to the maximum become +∞. Because
      // the maximum is applied last, a constant output becomes all +∞.
      addReduce(graph, "ReduceMax", from, to + "__max");
      addReduce(graph, "ReduceMin", from, to + "__min");
      addScalar(graph, to + "__inf", elementType, std::numeric_limits<double>::infinity());
      addScalar(graph, to + "__minusInf", elementType, -std::numeric_limits<double>::infinity());
      addWhereEqual(graph, from, to + "__min", to + "__minusInf", from, to + "__low");
      addWhereEqual(graph, from, to + "__max", to + "__inf", to + "__low", to);
      break;
    case Kind::idsPastTheRange:
    case Kind::negativeIds:
      // The shift is 2^30, so id 3 becomes 1073741827 with Add or −1073741821 with Sub.
      addScalar(graph, to + "__shift", elementType, 1073741824.0);
      addNode(graph, perturbation.kind == Kind::idsPastTheRange ? "Add" : "Sub", {from, to + "__shift"}, to);
      break;
    case Kind::everyRowPeaksAt: {
      // The output is zeroed, padded at the end of the row axis to id + 1 where needed, and given
      // the one-hot row. Every row then holds 1 at id and 0 elsewhere. For example, [B, 589, 7]
      // with id 9 pads 3 to [B, 589, 10].
      const auto row = rowAxis(tensorType->shape());
      const int64_t declared = tensorType->shape().dim(static_cast<int>(row)).dim_value();
      const int64_t width = std::max(declared, perturbation.id + 1);
      std::vector<int64_t> pads(static_cast<size_t>(2 * rank), 0);
      // Index rank + row is the end pad of the row axis.
      pads[static_cast<size_t>(rank) + row] = width - declared;
      addScalar(graph, to + "__zero", elementType, 0.0);
      addNode(graph, "Mul", {from, to + "__zero"}, to + "__zeros");
      addInt64s(graph, to + "__pads", pads);
      addNode(graph, "Pad", {to + "__zeros", to + "__pads", to + "__zero"}, to + "__wide");
      addPeakRow(graph, to + "__peak", elementType, width, static_cast<int64_t>(rank) - 1 - static_cast<int64_t>(row),
                 perturbation.id);
      addNode(graph, "Add", {to + "__wide", to + "__peak"}, to);
      break;
    }
    case Kind::asInt64: addCast(graph, from, to, *tensorType, onnx::TensorProto::INT64); break;
    case Kind::leadingAxisOfOne:
    case Kind::trailingAxisOfOne:
      // Unsqueeze takes its axes as an input; 0 adds a leading axis and rank adds a trailing one.
      addInt64s(graph, to + "__axes", {perturbation.kind == Kind::leadingAxisOfOne ? 0 : rank});
      addNode(graph, "Unsqueeze", {from, to + "__axes"}, to);
      break;
    case Kind::leadingOneDropped:
      // Only offered by layoutPerturbations when the leading extent is 1.
      addInt64s(graph, to + "__axes", {0});
      addNode(graph, "Squeeze", {from, to + "__axes"}, to);
      break;
    case Kind::dynamicShape:
    // Values pass through unchanged; only the declaration below differs.
    case Kind::undeclaredShape: addNode(graph, "Identity", {from}, to); break;
    case Kind::paddedAxis: {
      std::vector<int64_t> pads(static_cast<size_t>(2 * rank), 0);
      // Three elements of the fill value are appended at the end of that axis.
      pads.at(static_cast<size_t>(rank) + perturbation.axis) = 3;
      addInt64s(graph, to + "__pads", pads);
      addScalar(graph, to + "__fill", elementType, isFloat(elementType) ? 10000.0 : 1073741827.0);
      addNode(graph, "Pad", {from, to + "__pads", to + "__fill"}, to);
      break;
    }
    case Kind::timeMajor:
    case Kind::timeMajorWithAxisOfOne: {
      // The time axis moves to the front and the other axes keep their order; axis 1 of rank 3
      // gives perm {1, 0, 2}.
      std::vector<int64_t> perm{static_cast<int64_t>(perturbation.axis)};
      for (int64_t axis = 0; axis < rank; ++axis) {
        if (axis != static_cast<int64_t>(perturbation.axis)) perm.push_back(axis);
      }
      const bool more = perturbation.kind == Kind::timeMajorWithAxisOfOne;
      auto* attribute = addNode(graph, "Transpose", {from}, more ? to + "__moved" : to).add_attribute();
      attribute->set_name("perm");
      attribute->set_type(onnx::AttributeProto::INTS);
      for (const int64_t axis : perm) attribute->add_ints(axis);
      if (more) {
        addInt64s(graph, to + "__axes", {1});
        addNode(graph, "Unsqueeze", {to + "__moved", to + "__axes"}, to);
      }
      break;
    }
    case Kind::rowNarrowed:
      // Keeps the first id scores of each row.
      addSlice(graph, from, to, static_cast<int64_t>(rowAxis(tensorType->shape())), 0, perturbation.id);
      break;
    case Kind::everyIdAt:
      // Multiplying by zero keeps the shape, so every element becomes id.
      addScalar(graph, to + "__zero", elementType, 0.0);
      addScalar(graph, to + "__id", elementType, static_cast<double>(perturbation.id));
      addNode(graph, "Mul", {from, to + "__zero"}, to + "__zeros");
      addNode(graph, "Add", {to + "__zeros", to + "__id"}, to);
      break;
  }
  if (perturbation.kind == Kind::dynamicShape) {
    // The rank stays; every extent becomes a name.
    int axis = 0;
    // Each extent gets the name "<output>_axisN", so the rank is still declared but no extent is
    // fixed.
    for (auto& dim : *tensorType->mutable_shape()->mutable_dim()) dim.set_dim_param(to + "_axis" + std::to_string(axis++));
    return;
  }
  // The declared shape no longer holds: the network declares none, or the one it now returns.
  const auto declared = declare && perturbation.kind != Kind::undeclaredShape
                            ? perturbedShape(tensorType->shape(), perturbation)
                            : std::nullopt;
  tensorType->clear_shape();
  if (!declared) return;
  auto* shape = tensorType->mutable_shape();
  for (const int64_t extent : *declared) shape->add_dim()->set_dim_value(extent);
}

}  // namespace

// A readable label for each kind, with the axis or id included where that parameter matters.
std::string OutputPerturbation::name() const {
  switch (kind) {
    case Kind::emptyBatch: return "batch 0";
    case Kind::oneFewer: return "axis " + std::to_string(axis) + " one fewer";
    case Kind::otherElementType: return "another element type";
    case Kind::asFloat16: return "as float16";
    case Kind::asFloat32: return "as float32";
    case Kind::asFloat64: return "as float64";
    case Kind::batchOfTwo: return "batch of 2";
    case Kind::missing: return "missing";
    case Kind::rankOneLower: return "rank one lower";
    case Kind::loopForever: return "loop forever";
    case Kind::trailingAxis: return "trailing axis of " + std::to_string(axis);
    case Kind::widerLastAxis: return "last axis one wider";
    case Kind::nanValues: return "NaN values";
    case Kind::infiniteValues: return "infinite values";
    case Kind::idsPastTheRange: return "ids past the range";
    case Kind::negativeIds: return "negative ids";
    case Kind::everyIdAt: return "every id " + std::to_string(id);
    case Kind::everyRowPeaksAt: return "every row peaking at " + std::to_string(id);
    case Kind::asInt64: return "as int64";
    case Kind::leadingAxisOfOne: return "leading axis of 1";
    case Kind::trailingAxisOfOne: return "trailing axis of 1";
    case Kind::leadingOneDropped: return "leading 1 dropped";
    case Kind::dynamicShape: return "dynamic shape";
    case Kind::undeclaredShape: return "undeclared shape";
    case Kind::paddedAxis: return "axis " + std::to_string(axis) + " padded";
    case Kind::timeMajor: return "time-major";
    case Kind::timeMajorWithAxisOfOne: return "time-major with an axis of 1";
    case Kind::rowNarrowed: return "row of " + std::to_string(id) + " scores";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

// For example, rank 3 yields 10 entries: an empty batch, one fewer on each of the 3 axes, another
// element type, float16, float64, missing, a batch of two and rank one lower. Rank 0 yields only
// the 4 that need no axis.
std::vector<OutputPerturbation> outputPerturbations(std::size_t rank) {
  using Kind = OutputPerturbation::Kind;
  std::vector<OutputPerturbation> perturbations;
  if (rank > 0) perturbations.push_back({Kind::emptyBatch, 0});
  for (std::size_t axis = 0; axis < rank; ++axis) perturbations.push_back({Kind::oneFewer, axis});
  perturbations.push_back({Kind::otherElementType, 0});
  perturbations.push_back({Kind::asFloat16, 0});
  perturbations.push_back({Kind::asFloat64, 0});
  perturbations.push_back({Kind::missing, 0});
  if (rank > 0) {
    perturbations.push_back({Kind::batchOfTwo, 0});
    perturbations.push_back({Kind::rankOneLower, 0});
  }
  return perturbations;
}

std::vector<OutputPerturbation> readPerturbations(std::size_t rank, OutputValues values) {
  using Kind = OutputPerturbation::Kind;
  // Trailing extents of 0 and 2 are offered at every rank.
  std::vector<OutputPerturbation> perturbations{{Kind::trailingAxis, 0}, {Kind::trailingAxis, 2}};
  if (rank > 0) perturbations.push_back({Kind::widerLastAxis, 0});
  // Non-finite values are offered only for scores and out-of-range shifts only for ids;
  // infiniteValues needs rank > 0 because its reductions assume axes.
  if (values == OutputValues::scores) {
    perturbations.push_back({Kind::nanValues, 0});
    if (rank > 0) perturbations.push_back({Kind::infiniteValues, 0});
  }
  if (values == OutputValues::ids) {
    perturbations.push_back({Kind::idsPastTheRange, 0});
    perturbations.push_back({Kind::negativeIds, 0});
  }
  return perturbations;
}

std::vector<OutputPerturbation> layoutPerturbations(const DeclaredOutput& declared,
                                                    std::optional<std::size_t> paddedAxis) {
  using Kind = OutputPerturbation::Kind;
  // The element-type change goes to float16 for floating outputs and to int64 otherwise.
  std::vector<OutputPerturbation> perturbations{{declared.floating ? Kind::asFloat16 : Kind::asInt64, 0},
                                                {Kind::leadingAxisOfOne, 0},
                                                {Kind::trailingAxisOfOne, 0}};
  if (!declared.extents.empty() && declared.extents.front() == 1) perturbations.push_back({Kind::leadingOneDropped, 0});
  perturbations.push_back({Kind::dynamicShape, 0});
  perturbations.push_back({Kind::undeclaredShape, 0});
  if (paddedAxis) perturbations.push_back({Kind::paddedAxis, *paddedAxis});
  const auto& extents = declared.extents;
  // Time-major needs rank ≥ 3 with a leading 1. The first middle axis whose extent is not 1 (a
  // symbolic -1 counts) is taken as time. [1, 589, 7] gives axis 1; [1, 1, 7] gives none.
  if (extents.size() >= 3 && extents.front() == 1) {
    const auto time = std::find_if(extents.begin() + 1, extents.end() - 1, [](int64_t extent) { return extent != 1; });
    if (time != extents.end() - 1) {
      const auto axis = static_cast<std::size_t>(time - extents.begin());
      perturbations.push_back({Kind::timeMajor, axis});
      perturbations.push_back({Kind::timeMajorWithAxisOfOne, axis});
    }
  }
  return perturbations;
}

std::optional<DeclaredOutput> declaredOutput(const fs::path& bundle, const std::string& output) {
  // Only "model.onnx" is read, and the first output with this name and a declared shape is used.
  // Symbolic extents become -1.
  const onnx::ModelProto model = readModel(bundle / "model.onnx");
  for (const auto& declared : model.graph().output()) {
    const auto& tensorType = declared.type().tensor_type();
    if (declared.name() != output || !tensorType.has_shape()) continue;
    DeclaredOutput found;
    for (const auto& dim : tensorType.shape().dim()) found.extents.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
    found.floating = isFloat(tensorType.elem_type());
    return found;
  }
  return std::nullopt;
}

// Outputs without a declared shape are left out; each entry is a name and its rank.
std::vector<std::pair<std::string, std::size_t>> declaredOutputs(const fs::path& bundle) {
  const onnx::ModelProto model = readModel(bundle / "model.onnx");
  std::vector<std::pair<std::string, std::size_t>> outputs;
  for (const auto& output : model.graph().output()) {
    const auto& tensorType = output.type().tensor_type();
    if (!tensorType.has_shape()) continue;
    outputs.emplace_back(output.name(), static_cast<std::size_t>(tensorType.shape().dim_size()));
  }
  return outputs;
}

namespace {

// Rewrites the network of `bundle` that returns `output`: `change` gets its graph, the name the
// output's value now has, and the output's declaration; with `drop` the output is no longer returned.
void rewriteOutput(const fs::path& bundle, const std::string& output, bool drop,
                   const std::function<void(onnx::GraphProto&, const std::string&, onnx::ValueInfoProto&)>& change) {
  bool found = false;
  // Every .onnx file directly in the folder is checked, in directory order. Each file that returns
  // the output is rewritten, and the others are left untouched.
  for (const auto& entry : fs::directory_iterator(bundle)) {
    if (entry.path().extension() != ".onnx") continue;
    onnx::ModelProto model = readModel(entry.path());
    auto& graph = *model.mutable_graph();
    auto& outputs = *graph.mutable_output();
    for (auto declared = outputs.begin(); declared != outputs.end(); ++declared) {
      if (declared->name() != output) continue;
      // An output that no node produces cannot be renamed, so it is refused before anything is
      // written.
      if (!producedByANode(graph, output)) throw std::invalid_argument(output + " is not computed by the network");
      found = true;
      if (drop) {
        // Still computed, no longer returned.
        outputs.erase(declared);
      } else {
        const std::string unperturbed = output + "__unperturbed";
        // The computed value is renamed first, so the appended nodes can produce the declared
        // name.
        rename(graph, output, unperturbed);
        change(graph, unperturbed, *declared);
      }
      writeModel(entry.path(), model);
      break;
    }
  }
  // Thrown only when no file in the folder returns the output.
  if (!found) throw std::invalid_argument("no network of " + bundle.string() + " returns " + output);
}

}  // namespace

void perturbOutput(const fs::path& bundle, const std::string& output, const OutputPerturbation& perturbation,
                   bool declare) {
  // The missing kind drops the output instead of appending nodes.
  rewriteOutput(bundle, output, perturbation.kind == OutputPerturbation::Kind::missing,
                [&](onnx::GraphProto& graph, const std::string& from, onnx::ValueInfoProto& declared) {
                  addPerturbation(graph, from, declared, perturbation, declare);
                });
}

void openInputAxes(const fs::path& bundle, const std::vector<std::string>& inputs, std::optional<std::size_t> axis) {
  for (const auto& entry : fs::directory_iterator(bundle)) {
    if (entry.path().extension() != ".onnx") continue;
    onnx::ModelProto model = readModel(entry.path());
    for (auto& input : *model.mutable_graph()->mutable_input()) {
      auto* type = input.mutable_type()->mutable_tensor_type();
      // An empty list selects every input, and an absent axis selects every axis. Each chosen
      // extent becomes "<input>_axisN".
      const bool named = inputs.empty() || std::find(inputs.begin(), inputs.end(), input.name()) != inputs.end();
      if (!type->has_shape() || !named) continue;
      std::size_t at = 0;
      for (auto& dim : *type->mutable_shape()->mutable_dim()) {
        if (!axis || *axis == at) dim.set_dim_param(input.name() + "_axis" + std::to_string(at));
        ++at;
      }
    }
    // Every .onnx file is rewritten, even when no input changed.
    writeModel(entry.path(), model);
  }
}

void loopOutputOn(const fs::path& bundle, const std::string& output, const std::string& input, std::int64_t value) {
  // The output keeps its name and type, and its declared shape is cleared. `input` is read by name
  // from the graph, so it must be a value the graph can see.
  rewriteOutput(bundle, output, false,
                [&](onnx::GraphProto& graph, const std::string& from, onnx::ValueInfoProto& declared) {
                  const int32_t elementType = declared.type().tensor_type().elem_type();
                  addEndlessLoopOn(graph, from, declared.name(), elementType, input, value);
                  declared.mutable_type()->mutable_tensor_type()->clear_shape();
                });
}

}  // namespace testsupport
