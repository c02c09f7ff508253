// A network per class of work and memory that a kernel once did unbounded: empty tensors whose
// other dimensions reach far, strings of a mebibyte copied many times, lists sized by a node's input
// values, single nodes that never looked at their stop. Each runs in a child process with a memory
// budget and must end as its class says: an empty result long before its stop, a correct result, a
// refusal naming the node and the quantity, or the stop's error soon after the stop. The child's peak
// memory stays within the budget and a margin.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <cstring>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/Value.h"
#include "platform/sys/CancellationError.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/WallClockStop.h"

namespace platform {
namespace {

using testsupport::Attribute;
using testsupport::ElementType;
using testsupport::ModelBuilder;
using testsupport::TensorValue;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kBudgetBytes = 64 * kMiB;
// Above the budget: the process's own allocations beside the tensors (a kernel's transient copies of
// one string, the pool's rounding, the allocator's bookkeeping).
constexpr int64_t kMarginBytes = 64 * kMiB;
constexpr int64_t kFar = int64_t{1} << 40;

enum class Outcome {
  emptyAtOnce,       // every output empty, the run ends before a stop asked after kLongStop
  runs,              // the run ends before that stop; `check` looks at the outputs
  refused,           // MLModelError naming the node and the quantity
  refusedOrStopped,  // that, or CancellationError within kAfterStop of a stop asked at once
  withinBudget,      // refused, run, or stopped within kAfterStop of a stop asked after kLongStop: only the peak counts
};

// Bounds of a watchdog, not speeds: a run that goes on this long after its stop ignores it.
constexpr auto kLongStop = std::chrono::seconds(10);
constexpr auto kSoonStop = std::chrono::milliseconds(20);
constexpr auto kAfterStop = std::chrono::seconds(10);
constexpr auto kChildWatchdog = std::chrono::seconds(120);

struct Case {
  std::string name;
  ModelBuilder network;
  Outcome outcome;
  std::vector<std::string> mentions = {};
  std::function<std::string(const std::map<std::string, ml::Tensor>&)> check = {};
};

TensorValue int64s(std::vector<int64_t> values) { return TensorValue::int64s(values); }
TensorValue floatScalar(double v) { return {ElementType::float32, {1}, {v}}; }
TensorValue mebibyteString(int64_t count = 1) {
  return {ElementType::string, {count}, {}, std::vector<std::string>(static_cast<size_t>(count), std::string(static_cast<size_t>(kMiB), 'a'))};
}

// A network of `op` (node "bad") over inputs that are initializers or, for each entry of `made`,
// a tensor filled by ConstantOfShape (node "make_<name>") at run time: large inputs cost the file
// nothing.
// `between` are nodes run after those and before "bad".
struct Made {
  std::string name;
  std::vector<int64_t> dims;
  TensorValue value;
};
struct Between {
  std::string op;
  std::vector<std::string> inputs;
  std::string output;
};
ModelBuilder network(const std::string& op, int opset, std::vector<Made> made, std::vector<std::pair<std::string, TensorValue>> initializers,
                     std::vector<std::string> inputs, std::vector<Attribute> attributes = {}, size_t outputs = 1,
                     std::vector<Between> between = {}) {
  return testsupport::singleNodeModel(op, opset, std::move(initializers), std::move(inputs), std::move(attributes), outputs, [&](ModelBuilder& builder) {
    for (auto& m : made) {
      builder.initializer(m.name + "_dims", int64s(m.dims));
      builder.node("ConstantOfShape", {m.name + "_dims"}, {m.name}, {{"value", m.value}}).named("make_" + m.name);
    }
    for (auto& b : between) builder.node(b.op, b.inputs, {b.output}).named(b.output);
  });
}

Made hollow(const std::string& name, std::vector<int64_t> dims) { return {name, std::move(dims), floatScalar(1)}; }

std::string shapeOf(const ml::Tensor& t) { return ml::shapeText(t.shape()); }

// What is left of the process's memory after its peak: VmRSS or VmHWM of /proc/self/status in bytes.
int64_t statusBytes(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  int64_t kib = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') kib = std::atoll(line + length + 1);
  }
  std::fclose(status);
  return kib * 1024;
}


// Runs the case in this (child) process; returns "" or what went wrong.
std::string runCase(const Case& c) {
  ml::GraphLoadOptions options;
  options.predictionMemoryBudgetBytes = kBudgetBytes;
  std::shared_ptr<const ml::Graph> graph;
  try {
    graph = ml::Graph::load(c.network.serialize(), {}, options);
  } catch (const MLModelError& e) {
    return "refused at load: " + e.description();
  }
  // The peak from here on: reset the high-water mark to what the process holds now.
  if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", clear);
    std::fclose(clear);
  }
  const int64_t before = statusBytes("VmRSS");
  const bool soon = c.outcome == Outcome::refusedOrStopped;
  const testsupport::WallClockStop stop(soon ? std::chrono::duration_cast<std::chrono::milliseconds>(kSoonStop)
                           : std::chrono::duration_cast<std::chrono::milliseconds>(kLongStop));
  std::string problem, ending = "ran";
  try {
    const auto outputs = graph->run({}, stop.token());
    if (c.outcome == Outcome::emptyAtOnce) {
      for (const auto& [name, t] : outputs) {
        if (t.count() != 0) problem += fmt::format("output {} of {} is not empty; ", name, shapeOf(t));
      }
    } else if (c.outcome == Outcome::runs) {
      if (c.check) problem += c.check(outputs);
    } else if (c.outcome == Outcome::refused) {
      problem += "ran where it should be refused; ";
    }
  } catch (const CancellationError&) {
    ending = fmt::format("stopped {:.2f} s after its stop", stop.sinceAsked().count());
    if (!soon && c.outcome != Outcome::withinBudget) problem += "stopped where it should have ended before its stop; ";
    const double late = stop.sinceAsked().count();
    if (late > std::chrono::duration<double>(kAfterStop).count()) problem += fmt::format("ended {:.1f} s after its stop; ", late);
  } catch (const MLModelError& e) {
    ending = "refused: " + e.description();
    if (c.outcome != Outcome::refused && c.outcome != Outcome::refusedOrStopped && c.outcome != Outcome::withinBudget) {
      problem += "refused: " + e.description() + "; ";
    }
    for (const auto& text : c.mentions) {
      if (e.description().find(text) == std::string::npos) problem += fmt::format("refusal does not mention \"{}\": {}; ", text, e.description());
    }
  }
  const int64_t peak = statusBytes("VmHWM") - before;
  if (peak > kBudgetBytes + kMarginBytes) problem += fmt::format("peak memory grew by {} bytes; ", peak);
  std::fprintf(stderr, "%s: %s; peak +%lld MiB\n", c.name.c_str(), ending.c_str(), static_cast<long long>(peak / kMiB));
  return problem;
}

// Forks, runs the case in the child under an address-space limit, and reports what it says; a child
// that crashes or outlives the watchdog fails the case.
std::string runInChild(const Case& c) {
  int pipe[2];
  if (::pipe(pipe) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    ::close(pipe[0]);
#if !defined(__SANITIZE_ADDRESS__)
    // Room for what the process maps now and some 2 GiB: a case that got past every check ends
    // in a failed allocation, not in the machine's memory.
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(statusBytes("VmSize")) + (rlim_t{2} << 30);
    setrlimit(RLIMIT_AS, &limit);
#endif
    std::string problem;
    try {
      problem = runCase(c);
    } catch (const std::exception& e) {
      problem = std::string("threw ") + e.what();
    }
    (void)!::write(pipe[1], problem.data(), problem.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + kChildWatchdog;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ::close(pipe[0]);
      return "still running when the watchdog ended it";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  ::close(pipe[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("child ended with status {:#x}; {}", status, report);
  return report;
}

std::vector<Case> emptyTensorCases() {
  const auto emptyOf = [](std::string op, int opset, std::vector<Made> made, std::vector<std::string> inputs, std::vector<Attribute> attributes = {},
                          std::vector<std::pair<std::string, TensorValue>> initializers = {}, size_t outputs = 1, std::vector<Between> between = {}) {
    return network(op, opset, std::move(made), std::move(initializers), std::move(inputs), std::move(attributes), outputs, std::move(between));
  };
  const Made far = hollow("x", {kFar, 0});
  const Made wide = hollow("x", {int64_t{1} << 20, int64_t{1} << 20, 0});
  std::vector<Case> cases = {
      {"Softmax", emptyOf("Softmax", 13, {far}, {"x"}), Outcome::emptyAtOnce},
      {"LogSoftmax over axis 0", emptyOf("LogSoftmax", 13, {far}, {"x"}, {{"axis", int64_t{0}}}), Outcome::emptyAtOnce},
      {"Hardmax", emptyOf("Hardmax", 13, {far}, {"x"}), Outcome::emptyAtOnce},
      {"CumSum", emptyOf("CumSum", 14, {far}, {"x", "a"}, {}, {{"a", TensorValue{ElementType::int64, {}, {1}}}}), Outcome::emptyAtOnce},
      {"ArgMax", emptyOf("ArgMax", 13, {hollow("x", {kFar / 2, 2, 0})}, {"x"}, {{"axis", int64_t{1}}}), Outcome::emptyAtOnce},
      {"Concat", emptyOf("Concat", 13, {far}, {"x", "x"}, {{"axis", int64_t{1}}}), Outcome::emptyAtOnce},
      {"Gather", emptyOf("Gather", 13, {far}, {"x", "i"}, {{"axis", int64_t{0}}}, {{"i", int64s({3, 5})}}), Outcome::emptyAtOnce},
      {"Compress", emptyOf("Compress", 11, {far}, {"x", "k"}, {{"axis", int64_t{0}}}, {{"k", TensorValue{ElementType::bool_, {2}, {1, 0}}}}),
       Outcome::emptyAtOnce},
      {"ReduceSum", emptyOf("ReduceSum", 13, {far}, {"x", "a"}, {}, {{"a", int64s({0})}}), Outcome::emptyAtOnce},
      {"TopK", emptyOf("TopK", 11, {far}, {"x", "k"}, {}, {{"k", int64s({0})}}, 2), Outcome::emptyAtOnce},
      {"LayerNormalization", emptyOf("LayerNormalization", 17, {far}, {"x", "s"}, {}, {{"s", TensorValue{ElementType::float32, {0}, {}}}}),
       Outcome::emptyAtOnce},
      {"MeanVarianceNormalization", emptyOf("MeanVarianceNormalization", 13, {hollow("x", {kFar, 0, 1, 1})}, {"x"}), Outcome::emptyAtOnce},
      {"InstanceNormalization",
       emptyOf("InstanceNormalization", 13, {hollow("x", {kFar, 1, 0})}, {"x", "s", "s"}, {}, {{"s", floatScalar(1)}}), Outcome::emptyAtOnce},
      {"MaxPool SAME", emptyOf("MaxPool", 12, {wide}, {"x"}, {{"kernel_shape", std::vector<int64_t>{3}}, {"auto_pad", "SAME_UPPER"}}),
       Outcome::emptyAtOnce},
      {"AveragePool SAME", emptyOf("AveragePool", 11, {wide}, {"x"}, {{"kernel_shape", std::vector<int64_t>{3}}, {"auto_pad", "SAME_LOWER"}}),
       Outcome::emptyAtOnce},
      {"LSTM of hidden size 0",
       emptyOf("LSTM", 14, {wide}, {"x", "w", "r"}, {{"hidden_size", int64_t{0}}},
               {{"w", TensorValue{ElementType::float32, {1, 0, 0}, {}}}, {"r", TensorValue{ElementType::float32, {1, 0, 0}, {}}}}, 3),
       Outcome::emptyAtOnce},
      {"MatMul of empty batches", emptyOf("MatMul", 13, {hollow("x", {int64_t{1} << 19, int64_t{1} << 20, 0, 2})}, {"x", "w"}, {},
                                          {{"w", TensorValue{ElementType::float32, {2, 1}, {1, 2}}}}),
       Outcome::emptyAtOnce},
      {"Transpose", emptyOf("Transpose", 13, {far}, {"x"}), Outcome::emptyAtOnce},
      {"Expand", emptyOf("Expand", 13, {far}, {"x", "s"}, {}, {{"s", int64s({1, 1})}}), Outcome::emptyAtOnce},
      {"Tile", emptyOf("Tile", 13, {far}, {"x", "r"}, {}, {{"r", int64s({1, 5})}}), Outcome::emptyAtOnce},
      {"Slice", emptyOf("Slice", 13, {far}, {"x", "b", "e"}, {}, {{"b", int64s({0})}, {"e", int64s({kFar})}}), Outcome::emptyAtOnce},
      {"Pad", emptyOf("Pad", 13, {far}, {"x", "p"}, {}, {{"p", int64s({0, 0, 0, 0})}}), Outcome::emptyAtOnce},
      // Kernels that looped over the dimensions before the zero.
      {"DepthToSpace", emptyOf("DepthToSpace", 13, {hollow("x", {kFar, 1, 0, 1})}, {"x"}, {{"blocksize", int64_t{1}}}), Outcome::emptyAtOnce},
      {"SpaceToDepth", emptyOf("SpaceToDepth", 13, {hollow("x", {kFar, 1, 0, 1})}, {"x"}, {{"blocksize", int64_t{1}}}), Outcome::emptyAtOnce},
      {"BatchNormalization", emptyOf("BatchNormalization", 15, {hollow("x", {int64_t{1} << 30, 1024, 0})}, {"x", "c", "c", "c", "c"}, {},
                                     {{"c", TensorValue{ElementType::float32, {1024}, std::vector<double>(1024, 1.0)}}}),
       Outcome::emptyAtOnce},
      {"Unique over the empty axis", emptyOf("Unique", 11, {wide}, {"x"}, {{"axis", int64_t{-1}}}, {}, 4), Outcome::emptyAtOnce},
  };
  // Slices of nothing, 2^20 of them: one distinct slice, every slice a copy of it.
  cases.push_back({"Unique of empty slices", emptyOf("Unique", 11, {wide}, {"x"}, {{"axis", int64_t{1}}}, {}, 4), Outcome::runs, {},
                   [](const std::map<std::string, ml::Tensor>& out) {
                     std::string problem;
                     if (out.at("y0").shape() != ml::Shape{kMiB, 1, 0}) problem += "distinct slices " + shapeOf(out.at("y0")) + "; ";
                     const ml::Tensor& inverse = out.at("y2");
                     if (out.at("y1").count() != 1 || out.at("y1").data<int64_t>()[0] != 0) problem += "first appearances wrong; ";
                     if (inverse.count() != kMiB || std::any_of(inverse.data<int64_t>(), inverse.data<int64_t>() + kMiB, [](int64_t u) { return u != 0; })) {
                       problem += "inverse " + shapeOf(inverse) + " not all 0; ";
                     }
                     if (out.at("y3").count() != 1 || out.at("y3").data<int64_t>()[0] != kMiB) problem += "counts wrong; ";
                     return problem;
                   }});
  // Sequences and scans of empty tensors.
  cases.push_back({"ConcatFromSequence", emptyOf("ConcatFromSequence", 13, {far}, {"s"}, {{"axis", int64_t{1}}}, {}, 1, {{"SequenceConstruct", {"x", "x"}, "s"}}),
                   Outcome::emptyAtOnce});
  ModelBuilder body("body");
  body.inputWithoutShape("slice", ElementType::float32).outputWithoutShape("out", ElementType::float32).node("Identity", {"slice"}, {"out"});
  cases.push_back({"Scan over axis 1", emptyOf("Scan", 11, {hollow("x", {int64_t{1} << 38, 4, 0})}, {"x"},
                                                {{"body", body}, {"num_scan_inputs", int64_t{1}}, {"scan_input_axes", std::vector<int64_t>{1}}}),
                   Outcome::emptyAtOnce});
  return cases;
}

std::vector<Case> memoryCases() {
  std::vector<Case> cases;
  const auto string = std::pair<std::string, TensorValue>{"text", mebibyteString()};
  // A mebibyte string copied a mebibyte times: each copy is charged by its bytes.
  cases.push_back({"Gather of a MiB string", network("Gather", 13, {{"i", {kMiB}, TensorValue{ElementType::int64, {1}, {0}}}}, {string}, {"text", "i"}),
                   Outcome::refusedOrStopped, {"Gather 'bad'", "Strings copied or written need"}});
  cases.push_back({"Where of MiB strings",
                   network("Where", 16, {{"k", {kMiB}, TensorValue{ElementType::bool_, {1}, {1}}}}, {string, {"other", TensorValue{ElementType::string, {1}, {}, {"b"}}}},
                           {"k", "text", "other"}),
                   Outcome::refusedOrStopped, {"Where 'bad'", "Strings"}});
  // 40 MiB of strings made at run time fit; their upper case beside them does not.
  const Made forty{"i", {40}, TensorValue{ElementType::int64, {1}, {0}}};
  const std::vector<Between> copies = {{"Gather", {"text", "i"}, "many"}};
  cases.push_back({"StringNormalizer of 40 MiB",
                   network("StringNormalizer", 13, {forty}, {string}, {"many"}, {{"case_change_action", "UPPER"}}, 1, copies),
                   Outcome::refusedOrStopped, {"StringNormalizer 'bad'", "Strings"}});
  cases.push_back({"Concat of 40 MiB of strings twice", network("Concat", 13, {forty}, {string}, {"many", "many"}, {{"axis", int64_t{0}}}, 1, copies),
                   Outcome::refusedOrStopped, {"Concat 'bad'", "Strings"}});
  cases.push_back({"SequenceConstruct and ConcatFromSequence of 40 MiB of strings",
                   network("ConcatFromSequence", 13, {forty}, {string}, {"s"}, {{"axis", int64_t{0}}}, 1,
                           {{"Gather", {"text", "i"}, "many"}, {"SequenceConstruct", {"many", "many"}, "s"}}),
                   Outcome::refusedOrStopped, {"ConcatFromSequence 'bad'", "Strings"}});
  // A Loop's scan output of a mebibyte string a mebibyte times: the iterations' list is checked as it
  // grows, the stacked strings by their bytes.
  ModelBuilder body("body");
  body.inputWithoutShape("i", ElementType::int64)
      .inputWithoutShape("go", ElementType::bool_)
      .outputWithoutShape("still", ElementType::bool_)
      .outputWithoutShape("scan", ElementType::string)
      .node("Identity", {"go"}, {"still"})
      .node("Identity", {"text"}, {"scan"});
  for (int64_t trips : {int64_t{100}, kMiB}) {
    cases.push_back({fmt::format("Loop scanning a MiB string {} times", trips),
                     network("Loop", 13, {}, {string, {"m", TensorValue{ElementType::int64, {}, {static_cast<double>(trips)}}},
                                              {"go", TensorValue{ElementType::bool_, {}, {1}}}},
                             {"m", "go"}, {{"body", body}}),
                     Outcome::refusedOrStopped, {"Loop 'bad'"}});
  }
  // 2^22 parts of one element: each a tensor, charged by its object.
  cases.push_back({"SplitToSequence into 2^22 parts",
                   network("SplitToSequence", 11, {{"x", {int64_t{1} << 22}, TensorValue{ElementType::uint8, {1}, {1}}}}, {}, {"x"}),
                   Outcome::refusedOrStopped, {"SplitToSequence 'bad'"}});
  cases.push_back({"SplitToSequence in chunks of 1",
                   network("SplitToSequence", 11, {{"x", {int64_t{1} << 19}, floatScalar(1)}}, {{"one", TensorValue{ElementType::int64, {}, {1}}}}, {"x", "one"}),
                   Outcome::refusedOrStopped, {"SplitToSequence 'bad'"}});
  // A shape of 2^20 dimensions.
  cases.push_back({"Expand to a rank of 2^20",
                   network("Expand", 13, {{"s", {kMiB}, TensorValue{ElementType::int64, {1}, {1}}}}, {{"x", floatScalar(1)}}, {"x", "s"}),
                   Outcome::refused, {"Expand 'bad'", "rank of 1048576"}});
  cases.push_back({"Reshape to rank 60",
                   network("Reshape", 13, {{"s", {60}, TensorValue{ElementType::int64, {1}, {1}}}}, {{"x", floatScalar(1)}}, {"x", "s"}),
                   Outcome::refused, {"Reshape 'bad'", "rank of 60"}});
  // Bounded and legitimate: a sum over an empty axis, strings copied within the budget.
  cases.push_back({"ReduceSum over an empty axis", network("ReduceSum", 13, {hollow("x", {0, kMiB})}, {{"a", int64s({0})}}, {"x", "a"}), Outcome::runs, {},
                   [](const std::map<std::string, ml::Tensor>& out) {
                     const ml::Tensor& y = out.at("y0");
                     if (y.shape() != ml::Shape{1, kMiB}) return "sum of " + shapeOf(y) + "; ";
                     for (int64_t i = 0; i < y.count(); ++i) {
                       if (y.data<float>()[i] != 0.0f) return std::string("a sum that is not 0; ");
                     }
                     return std::string();
                   }});
  cases.push_back({"Gather of a MiB string 16 times", network("Gather", 13, {{"i", {16}, TensorValue{ElementType::int64, {1}, {0}}}}, {string}, {"text", "i"}),
                   Outcome::runs, {}, [](const std::map<std::string, ml::Tensor>& out) {
                     const ml::Tensor& y = out.at("y0");
                     if (y.count() != 16 || y.data<std::string>()[15].size() != static_cast<size_t>(kMiB)) return "gathered " + shapeOf(y) + "; ";
                     return std::string();
                   }});
  return cases;
}

std::vector<Case> singleNodeCases() {
  std::vector<Case> cases;
  for (const char* window : {"HannWindow", "HammingWindow", "BlackmanWindow"}) {
    cases.push_back({fmt::format("{} of 2^22", window), network(window, 17, {}, {{"n", TensorValue{ElementType::int64, {}, {4194304}}}}, {"n"}),
                     Outcome::refusedOrStopped, {fmt::format("{} 'bad'", window)}});
  }
  // Far-apart magnitudes make fmod take a step per bit between them.
  cases.push_back({"Fmod of 2^22 elements",
                   network("Mod", 13, {{"a", {int64_t{1} << 22}, floatScalar(1e38)}}, {{"b", floatScalar(1e-38)}}, {"a", "b"}, {{"fmod", int64_t{1}}}),
                   Outcome::refusedOrStopped, {"Mod 'bad'"}});
  cases.push_back({"Pow of 2^22 elements", network("Pow", 15, {{"a", {int64_t{1} << 22}, floatScalar(1.5)}}, {{"b", floatScalar(0.3)}}, {"a", "b"}),
                   Outcome::refusedOrStopped, {"Pow 'bad'"}});
  cases.push_back({"Cast of 2^20 doubles to strings",
                   network("Cast", 13, {{"x", {kMiB}, TensorValue{ElementType::float64, {1}, {0.1234567890123}}}}, {}, {"x"}, {{"to", int64_t{8}}}),
                   Outcome::refusedOrStopped, {"Cast 'bad'"}});
  // 100,000 inputs of 2^12 elements to one node: each input's work is charged; more inputs than the
  // bound are refused.
  for (const char* op : {"Sum", "Max", "Min", "Mean", "Concat"}) {
    std::vector<Attribute> attributes;
    if (std::string(op) == "Concat") attributes.push_back({"axis", int64_t{0}});
    cases.push_back({fmt::format("{} of 100,000 inputs", op),
                     network(op, 13, {{"x", {4096}, floatScalar(1)}}, {}, std::vector<std::string>(100000, "x"), attributes),
                     Outcome::refusedOrStopped, {fmt::format("{} 'bad'", op)}});
    cases.push_back({fmt::format("{} of 2^18 + 1 inputs", op),
                     network(op, 13, {}, {{"x", floatScalar(1)}}, std::vector<std::string>((size_t{1} << 18) + 1, "x"), attributes),
                     Outcome::refused, {fmt::format("{} 'bad'", op), "takes 262145 inputs"}});
  }
  return cases;
}

// Kernels whose scratch (tables, sort orders and their merge buffers, copies of integer inputs) is
// larger than their tensors, under a budget below it: the scratch is charged while it lives, so the
// peak stays within the budget whether the kernel is refused, runs or is stopped.
std::vector<Case> scratchCases() {
  const int64_t k22 = int64_t{1} << 22, k21 = int64_t{1} << 21;
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Case> cases = {
      {"Unique of 2^22 floats", network("Unique", 11, {hollow("x", {k22})}, {}, {"x"}, {}, 4), Outcome::refused,
       {"Unique 'bad'", "Scratch for"}},
      {"Unique of 2^22 floats along an axis", network("Unique", 11, {hollow("x", {k22, 1})}, {}, {"x"}, {{"axis", int64_t{0}}}, 4),
       Outcome::refused, {"Unique 'bad'", "Scratch for"}},
      {"TopK of a whole row of 2^21", network("TopK", 11, {hollow("x", {k21})}, {{"k", int64s({k21})}}, {"x", "k"}, {}, 2),
       Outcome::withinBudget},
      {"TopK of a row of 2^22 holding NaN", network("TopK", 11, {{"x", {k22}, floatScalar(nan)}}, {{"k", int64s({1})}}, {"x", "k"}, {}, 2),
       Outcome::refused, {"TopK 'bad'", "Scratch for the sort of a row"}},
      {"ReduceSum keeping 2^22 sums", network("ReduceSum", 13, {hollow("x", {k22, 2})}, {{"a", int64s({1})}}, {"x", "a"}), Outcome::withinBudget},
      {"GatherND of 2^22 index tuples", network("GatherND", 13, {{"i", {k22, 1}, TensorValue{ElementType::int64, {1}, {0}}}}, {{"d", floatScalar(1)}}, {"d", "i"}),
       Outcome::withinBudget},
      {"LayerNormalization of rows of 2^22", network("LayerNormalization", 17, {hollow("x", {1, k22})}, {{"s", floatScalar(1)}}, {"x", "s"}),
       Outcome::withinBudget},
      {"InstanceNormalization of 2^22", network("InstanceNormalization", 13, {hollow("x", {1, 1, k22})}, {{"s", floatScalar(1)}}, {"x", "s", "s"}),
       Outcome::withinBudget},
      {"MatMul of 2^22 batches", network("MatMul", 13, {hollow("x", {k22, 1, 1})}, {{"w", TensorValue{ElementType::float32, {1, 1}, {2}}}}, {"x", "w"}),
       Outcome::withinBudget},
      {"DFT of 2^21 samples", network("DFT", 17, {hollow("x", {1, k21, 1})}, {}, {"x"}), Outcome::withinBudget},
      {"Reshape to a shape of 2^21 ones", network("Reshape", 13, {{"s", {k21}, TensorValue{ElementType::int64, {1}, {1}}}}, {{"x", floatScalar(1)}},
                                                  {"x", "s"}),
       Outcome::refused, {"Reshape 'bad'"}},
      {"Resize to 2^22 columns", network("Resize", 13, {hollow("x", {1, 1})}, {{"s", TensorValue{ElementType::float32, {2}, {1, double(k22)}}}}, {"x", "", "s"}),
       Outcome::withinBudget},
  };
  // Within the budget the same kernels still work.
  cases.push_back({"Unique of 2^18 equal floats", network("Unique", 11, {hollow("x", {int64_t{1} << 18})}, {}, {"x"}, {}, 4), Outcome::runs, {},
                   [](const std::map<std::string, ml::Tensor>& out) {
                     const ml::Tensor& counts = out.at("y3");
                     if (out.at("y0").count() != 1 || counts.count() != 1 || counts.data<int64_t>()[0] != (int64_t{1} << 18)) return "counted " + shapeOf(counts) + "; ";
                     return std::string();
                   }});
  return cases;
}

TEST(RunGateTest, EmptyTensorsGiveEmptyResultsAtOnce) {
  for (const Case& c : emptyTensorCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runInChild(c), "");
  }
}

TEST(RunGateTest, MemoryThatValuesHoldIsChargedToTheBudget) {
  for (const Case& c : memoryCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runInChild(c), "");
  }
}

TEST(RunGateTest, KernelScratchIsChargedWhileItLives) {
  for (const Case& c : scratchCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runInChild(c), "");
  }
}

TEST(RunGateTest, SingleNodesLookAtTheirStopOrAreRefused) {
  for (const Case& c : singleNodeCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runInChild(c), "");
  }
}

}  // namespace
}  // namespace platform
