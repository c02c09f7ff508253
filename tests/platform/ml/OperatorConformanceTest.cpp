// Runs the ONNX project's operator conformance cases (written into the folder given as the first
// argument by write_onnx_conformance_cases.py) through the executor. A case runs when all its
// operators (subgraphs included) and all element types of its inputs, outputs and initializers are
// supported; it must then match the expected outputs within 1e-4 relative or 1e-5 absolute. The
// optional second argument names a file of cases (one a line, '#' starts a comment) that must run:
// one of them skipped or missing fails the run. A line "refused <case>" names a case whose operators
// are supported but whose inputs the executor must refuse with an error (say, a random output).

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <onnx/onnx-data_pb.h>
#include <onnx/onnx_pb.h>

#include "platform/ml/Float16.h"
#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/Operators.h"
#include "platform/sys/FileIO.h"

namespace platform::ml {
namespace {

// The folder of generated cases, taken from the first command-line argument in main; the test
// fails at once when it is empty.
std::filesystem::path gCasesFolder;

// The must-run list from the second argument; empty means no list, and then no case is required.
std::filesystem::path gMustRunList;

// Sequences and optionals are supported when their element type is, checked recursively; tensor
// types are checked by their numeric element code, and any other kind, such as a map, is not
// supported.
bool typeSupported(const onnx::TypeProto& type) {
  switch (type.value_case()) {
    case onnx::TypeProto::kTensorType:
      return isSupportedElementType(static_cast<ElementType>(type.tensor_type().elem_type()));
    case onnx::TypeProto::kSequenceType: return typeSupported(type.sequence_type().elem_type());
    case onnx::TypeProto::kOptionalType: return typeSupported(type.optional_type().elem_type());
    default: return false;
  }
}

std::string graphSkipReason(const onnx::GraphProto& graph) {
  for (const auto& node : graph.node()) {
    // An empty domain and "ai.onnx" both name the default operator set; a node of any other domain
    // skips the case whatever its type.
    const bool defaultDomain = node.domain().empty() || node.domain() == "ai.onnx";
    if (!defaultDomain || findOperator(node.op_type()) == nullptr) return "unsupported operator";
    for (const auto& attribute : node.attribute()) {
      // Graph-valued attributes, single (g) or repeated (graphs), are checked recursively, so an
      // unsupported node inside a subgraph skips the whole case.
      if (attribute.has_g()) {
        if (auto reason = graphSkipReason(attribute.g()); !reason.empty()) return reason;
      }
      for (const auto& g : attribute.graphs()) {
        if (auto reason = graphSkipReason(g); !reason.empty()) return reason;
      }
    }
  }
  for (const auto* list : {&graph.input(), &graph.output()}) {
    for (const auto& value : *list) {
      // Values with no type at all are let through; only a declared type that is not supported
      // skips the case.
      if (value.type().value_case() != onnx::TypeProto::VALUE_NOT_SET && !typeSupported(value.type())) {
        return "unsupported element type";
      }
    }
  }
  for (const auto& tensor : graph.initializer()) {
    if (!isSupportedElementType(static_cast<ElementType>(tensor.data_type()))) return "unsupported element type";
  }
  return {};
}

// Why the executor cannot run the case, or empty when it can.
std::string skipReason(const onnx::ModelProto& model) { return graphSkipReason(model.graph()); }

Value parseSequence(const onnx::SequenceProto& proto, ElementType declared) {
  std::vector<Tensor> elements;
  for (const auto& tensor : proto.tensor_values()) elements.push_back(Graph::parseTensor(tensor.SerializeAsString()));
  // An empty sequence has no element to take a type from, so it keeps the element type the graph
  // declares.
  const ElementType type = elements.empty() ? declared : elements.front().type();
  return Value::sequence(type, std::move(elements));
}

// Unwraps sequence and optional types down to their tensor element type; any other kind gives
// undefined.
ElementType declaredElementType(const onnx::TypeProto& type) {
  if (type.has_tensor_type()) return static_cast<ElementType>(type.tensor_type().elem_type());
  if (type.has_sequence_type()) return declaredElementType(type.sequence_type().elem_type());
  if (type.has_optional_type()) return declaredElementType(type.optional_type().elem_type());
  return ElementType::undefined;
}

// Reads a test data file as the graph value `type` says: TensorProto, SequenceProto or OptionalProto.
Value readValue(const std::filesystem::path& file, const onnx::TypeProto& type) {
  const std::string bytes = platform::readFile(file);
  // The declared type, not the file, picks the message to parse; a tensor type falls through to
  // parseTensor at the end.
  if (type.has_sequence_type()) {
    onnx::SequenceProto proto;
    if (!proto.ParseFromString(bytes)) throw std::runtime_error("unreadable sequence " + file.string());
    return parseSequence(proto, declaredElementType(type));
  }
  if (type.has_optional_type()) {
    onnx::OptionalProto proto;
    if (!proto.ParseFromString(bytes)) throw std::runtime_error("unreadable optional " + file.string());
    if (proto.has_tensor_value()) return Graph::parseTensor(proto.tensor_value().SerializeAsString());
    if (proto.has_sequence_value()) return parseSequence(proto.sequence_value(), declaredElementType(type));
    // An optional holding neither a tensor nor a sequence reads as an empty value.
    return Value::none();
  }
  return Graph::parseTensor(bytes);
}

// The generator computed the expected outputs of the window-function cases with pi written as 3.1415
// while their graphs use 2 pi in full float precision; these cases are held to the error that slip
// makes (about 1.2e-4 absolute) instead of the usual bound.
double absoluteTolerance(const std::string& caseName) {
  for (const char* prefix : {"test_blackmanwindow", "test_hammingwindow", "test_hannwindow"}) {
    if (caseName.starts_with(prefix)) return 3e-4;
  }
  return 1e-5;
}

// Empty when the tensors agree, else what differs.
std::string compare(const Tensor& actual, const Tensor& expected, double atol) {
  // Strings are compared exactly, element by element; when only one side is a string, the type
  // check below reports it.
  if (expected.type() == ElementType::string && actual.type() == ElementType::string) {
    if (actual.shape() != expected.shape()) {
      return fmt::format("shape {} instead of {}", shapeText(actual.shape()), shapeText(expected.shape()));
    }
    for (int64_t i = 0; i < expected.count(); ++i) {
      const auto& a = actual.data<std::string>()[i];
      const auto& e = expected.data<std::string>()[i];
      if (a != e) return fmt::format("element {} is \"{}\" instead of \"{}\"", i, a, e);
    }
    return {};
  }
  if (actual.type() != expected.type()) {
    return fmt::format("type {} instead of {}", elementTypeName(actual.type()), elementTypeName(expected.type()));
  }
  if (actual.shape() != expected.shape()) {
    return fmt::format("shape {} instead of {}", shapeText(actual.shape()), shapeText(expected.shape()));
  }
  for (int64_t i = 0; i < expected.count(); ++i) {
    const double a = actual.doubleAt(i), e = expected.doubleAt(i);
    // NaN never equals itself, so two NaNs in the same place count as a match.
    if (std::isnan(a) && std::isnan(e)) continue;
    // Exact equality comes first and also covers equal infinities, whose difference is NaN and
    // would fail the bound below.
    if (a == e) continue;
    if (expected.type() == ElementType::int64 && actual.integerAt(i) == expected.integerAt(i)) continue;
    // Absolute plus relative bound: with atol 1e-5 and e = 2.0 the bound is 1e-5 + 2e-4 = 2.1e-4,
    // so a = 2.0002 passes and a = 2.0003 fails.
    if (std::fabs(a - e) <= atol + 1e-4 * std::fabs(e)) continue;
    return fmt::format("element {} is {} instead of {}", i, a, e);
  }
  return {};
}

std::string compare(const Value& actual, const Value& expected, double atol) {
  // Kinds must agree before contents: a sequence given where a tensor is expected is reported by
  // kind name.
  if (actual.kind() != expected.kind()) return fmt::format("{} instead of {}", actual.kindName(), expected.kindName());
  if (expected.isTensor()) return compare(actual.tensor(), expected.tensor(), atol);
  // Values that are neither tensors nor sequences, such as empty optionals, carry nothing to
  // compare once their kinds agree.
  if (!expected.isSequence()) return {};
  if (actual.elements().size() != expected.elements().size()) {
    return fmt::format("{} elements instead of {}", actual.elements().size(), expected.elements().size());
  }
  for (size_t i = 0; i < expected.elements().size(); ++i) {
    const auto difference = compare(actual.elements()[i], expected.elements()[i], atol);
    if (!difference.empty()) return fmt::format("element {}: {}", i, difference);
  }
  return {};
}

// Empty on success, else the first problem.
std::string runCase(const std::filesystem::path& folder, const onnx::ModelProto& model) {
  std::shared_ptr<const Graph> graph;
  try {
    // A load failure is returned with the prefix "load: " and a run failure with "run: "; the
    // refused-case check in the test relies on both prefixes.
    graph = Graph::load(platform::readFile(folder / "model.onnx"), folder);
  } catch (const MLModelError& e) {
    return "load: " + e.description();
  }
  // Inputs that also have an initializer are not fed and get no file number: with inputs a, w and
  // b, where w is an initializer, a reads input_0.pb and b reads input_1.pb.
  std::set<std::string> initializers;
  for (const auto& tensor : model.graph().initializer()) initializers.insert(tensor.name());
  for (int set = 0;; ++set) {
    const auto data = folder / fmt::format("test_data_set_{}", set);
    // Data sets are numbered from 0 and read until the first one missing; having none at all is a
    // failure, while a later gap ends the case as passed.
    if (!std::filesystem::exists(data)) return set == 0 ? "no data set" : "";
    std::map<std::string, Value> feeds;
    int k = 0;
    for (const auto& input : model.graph().input()) {
      if (initializers.count(input.name())) continue;
      const auto file = data / fmt::format("input_{}.pb", k++);
      // A missing input file ends the feeding, so the inputs after it, such as trailing optional
      // ones, are left unfed.
      if (!std::filesystem::exists(file)) break;
      feeds[input.name()] = readValue(file, input.type());
    }
    std::map<std::string, Value> results;
    try {
      results = graph->runValues(feeds);
    } catch (const MLModelError& e) {
      return "run: " + e.description();
    }
    // Expected output files follow the graph's output order by position, while results are looked
    // up by name.
    for (int j = 0; j < model.graph().output_size(); ++j) {
      const auto& output = model.graph().output(j);
      const auto& name = output.name();
      const auto expected = readValue(data / fmt::format("output_{}.pb", j), output.type());
      const auto difference = compare(results.at(name), expected, absoluteTolerance(folder.filename().string()));
      if (!difference.empty()) return fmt::format("data set {}, output '{}': {}", set, name, difference);
    }
  }
}

TEST(OperatorConformanceTest, SupportedCasesMatchTheirExpectedOutputs) {
  ASSERT_FALSE(gCasesFolder.empty()) << "pass the folder of generated cases as the first argument";
  // Only the "node" subfolder of the generated cases is swept, one case per entry.
  const auto nodeFolder = gCasesFolder / "node";
  ASSERT_TRUE(std::filesystem::is_directory(nodeFolder)) << nodeFolder;
  std::set<std::string> mustRun, mustRefuse;
  if (!gMustRunList.empty()) {
    std::istringstream lines(platform::readFile(gMustRunList));
    for (std::string line; std::getline(lines, line);) {
      // Strips a '#' comment, then trailing and leading blanks: "  test_abs  # note\r" becomes
      // "test_abs", and a blank line becomes empty and is ignored.
      line = line.substr(0, line.find('#'));
      line.erase(line.find_last_not_of(" \t\r") + 1);
      line.erase(0, line.find_first_not_of(" \t"));
      // The name follows the eight characters of "refused ".
      if (line.starts_with("refused ")) {
        mustRefuse.insert(line.substr(8));
      } else if (!line.empty()) {
        mustRun.insert(line);
      }
    }
    EXPECT_FALSE(mustRun.empty()) << gMustRunList;
  }
  std::vector<std::filesystem::path> cases;
  for (const auto& entry : std::filesystem::directory_iterator(nodeFolder)) cases.push_back(entry.path());
  // directory_iterator gives no set order, so cases are sorted to run and report in the same order
  // each time.
  std::sort(cases.begin(), cases.end());
  int ran = 0, passed = 0;
  std::map<std::string, int> skipped;
  for (const auto& folder : cases) {
    onnx::ModelProto model;
    const std::string bytes = platform::readFile(folder / "model.onnx");
    ASSERT_TRUE(model.ParseFromString(bytes)) << folder;
    const std::string reason = skipReason(model);
    const std::string caseName = folder.filename().string();
    // Erasing marks each listed case as found; names left in either set at the end are reported as
    // missing.
    const bool required = mustRun.erase(caseName) > 0;
    if (mustRefuse.erase(caseName) > 0) {
      // A refused case passes only when its problem starts with "load: " or "run: "; being skipped
      // or passing fails it, and it counts neither as ran nor as skipped.
      const std::string problem = reason.empty() ? runCase(folder, model) : "skipped: " + reason;
      if (problem.starts_with("load: ") || problem.starts_with("run: ")) continue;
      ADD_FAILURE() << caseName << " must be refused with an error but " << (problem.empty() ? "passed" : problem);
      continue;
    }
    if (!reason.empty()) {
      ++skipped[reason];
      if (required) ADD_FAILURE() << caseName << " must run but is skipped: " << reason;
      continue;
    }
    ++ran;
    const std::string problem = runCase(folder, model);
    if (problem.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << folder.filename().string() << ": " << problem;
    }
  }
  int skippedTotal = 0;
  std::string reasons;
  // std::map keeps the reasons sorted, giving for example "unsupported element type: 3,
  // unsupported operator: 40".
  for (const auto& [reason, count] : skipped) {
    skippedTotal += count;
    reasons += fmt::format("{}{}: {}", reasons.empty() ? "" : ", ", reason, count);
  }
  std::cout << fmt::format("Conformance cases: {} in all, {} ran, {} passed, {} failed, {} skipped ({})\n", cases.size(),
                           ran, passed, ran - passed, skippedTotal, reasons);
  // At least one case must have run, so an empty or wholly unsupported sweep does not pass
  // silently.
  EXPECT_GT(ran, 0);
  for (const auto& missing : mustRun) ADD_FAILURE() << missing << " must run but is not among the generated cases";
  for (const auto& missing : mustRefuse) ADD_FAILURE() << missing << " must be refused but is not among the generated cases";
}

}  // namespace
}  // namespace platform::ml

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest takes its own flags out of argv first, so the positional arguments are at
  // argv[1] and argv[2].
  if (argc > 1) platform::ml::gCasesFolder = argv[1];
  if (argc > 2) platform::ml::gMustRunList = argv[2];
  return RUN_ALL_TESTS();
}
