#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace onnx {
class GraphProto;
class ModelProto;
class NodeProto;
class TensorProto;
class AttributeProto;
}  // namespace onnx

namespace fuzzsupport {

// Changes the structure of an ONNX network rather than its bytes: attribute values, kinds and names,
// dimensions, element types, initializer values, operator names, node wiring and the imported
// operator set, each drawn from the classes that break kernels (zero and empty dimensions, 0, -1,
// INT64_MIN/MAX, 2^31, 2^32, 2^62, NaN, infinities, types an operator does not take, attributes the
// operator has at other sets, inputs left out or added). Byte-level mutation of the parser stays with
// libFuzzer. Not thread-safe: one per fuzzing thread.
class ModelMutator {
 public:
  explicit ModelMutator(unsigned seed) : random_(seed) {}

  // Mutates `model` in place one to three times. The result may break any rule of the format.
  void mutate(onnx::ModelProto& model);

 private:
  void mutateGraph(onnx::GraphProto& graph);
  void mutateAttribute(onnx::NodeProto& node);
  void addAttribute(onnx::NodeProto& node);
  void rewire(onnx::GraphProto& graph, onnx::NodeProto& node);
  void mutateDimensions(onnx::GraphProto& graph);
  void mutateElementType(onnx::GraphProto& graph);
  void mutateTensor(onnx::TensorProto& tensor);
  void fillAttribute(onnx::AttributeProto& attribute, int kind);

  int64_t hostileInteger();
  float hostileFloat();
  std::string someString();
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  bool oneIn(size_t n) { return below(n) == 0; }

  std::minstd_rand random_;
};

}  // namespace fuzzsupport
