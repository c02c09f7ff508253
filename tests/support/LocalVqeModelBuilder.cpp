#include "tests/support/LocalVqeModelBuilder.h"

#include <string>

namespace testsupport {
namespace {

// The delay length. For N = 256, "enhanced" is exactly the previous call's d and "out_tail" is
// this call's d.
constexpr std::int64_t kTail = 256;

// c[:, from:to] of the concatenation, as `name`.
void sliceColumns(ModelBuilder& model, const std::string& name, std::int64_t from, std::int64_t to) {
  // Each slice gets its own From/To/Axis initializers, named after the slice, so that two slices
  // in one graph do not collide.
  model.initializer(name + "From", TensorValue::int64s({from}))
      .initializer(name + "To", TensorValue::int64s({to}))
      .initializer(name + "Axis", TensorValue::int64s({1}))
      .node("Slice", {"c", name + "From", name + "To", name + "Axis"}, {name});
}

}  // namespace

std::string localVqeModelName(std::int64_t samples) {
  // Only exactly 4096 samples gets the v1.3 name; every other count gets the v1.2 name.
  return samples == 4096 ? "localvqe-v1.3-4.8M-256ms" : "localvqe-v1.2-1.3M-16ms";
}

ModelBuilder localVqeStandIn(const LocalVqeStandInOptions& options) {
  const std::int64_t n = options.samples;
  ModelBuilder model(localVqeModelName(n));
  const std::vector<std::int64_t> micShape = options.micShape.empty() ? std::vector<std::int64_t>{1, n} : options.micShape;
  model.input("mic", ElementType::float32, micShape);
  std::string mic = "mic";
  // The Reshape is added only for a non-default shape, so later nodes always read a [1, N] tensor.
  if (micShape != std::vector<std::int64_t>{1, n}) {
    model.initializer("rowShape", TensorValue::int64s({1, n})).node("Reshape", {"mic", "rowShape"}, {"micRow"});
    mic = "micRow";
  }
  if (options.withRef) {
    model.input("ref", ElementType::float32, {1, n})
        .initializer("half", {ElementType::float32, {1}, {0.5}})
        .node("Mul", {"ref", "half"}, {"echo"})
        .node("Sub", {mic, "echo"}, {"d"});
  } else {
    model.node("Identity", {mic}, {"d"});
  }
  // Without state, a constant zero tail stands in for "in_tail", so every call starts from
  // silence.
  if (options.withState) {
    model.input("in_tail", ElementType::float32, {1, kTail})
        .output("out_tail", ElementType::float32, {1, kTail})
        .node("Concat", {"in_tail", "d"}, {"c"}, {Attribute("axis", static_cast<std::int64_t>(1))});
    // "out_tail" is c[:, N:N+256], the last 256 samples of c.
    sliceColumns(model, "out_tail", n, n + kTail);
  } else {
    model.initializer("silentTail", {ElementType::float32, {1, kTail}, std::vector<double>(kTail, 0.0)})
        .node("Concat", {"silentTail", "d"}, {"c"}, {Attribute("axis", static_cast<std::int64_t>(1))});
  }
  if (options.busyNodes > 0) {
    model.initializer("busyStep", {ElementType::float32, {1}, {1.0}});
    std::string previous = "d";
    // The last Add is named "busy"; with busyNodes = 3 the chain is busy0 = d+1, busy1 = d+2, busy
    // = d+3.
    for (int k = 0; k < options.busyNodes; ++k) {
      const std::string next = k + 1 == options.busyNodes ? "busy" : "busy" + std::to_string(k);
      model.node("Add", {previous, "busyStep"}, {next});
      previous = next;
    }
    model.output("busy", ElementType::float32, {1, n});
  }
  if (options.unmatchedState) {
    model.input("in_h", ElementType::float32, {1, 1}).output("h_echo", ElementType::float32, {1, 1})
        .node("Identity", {"in_h"}, {"h_echo"});
  }
  if (!options.withEnhanced) {
    // Something else to say, so that the network still has a second output.
    model.output("noise", ElementType::float32, {1, n}).node("Identity", {"d"}, {"noise"});
    return model;
  }
  // An enhancedLength of 0 falls back to N.
  const std::int64_t length = options.enhancedLength > 0 ? options.enhancedLength : n;
  sliceColumns(model, "delayed", 0, length);
  std::string enhanced = "delayed";
  if (options.countsCalls) {
    model.input("in_count", ElementType::float32, {1, 1})
        .output("out_count", ElementType::float32, {1, 1})
        .initializer("one", {ElementType::float32, {1}, {1.0}})
        .node("Add", {"in_count", "one"}, {"out_count"})
        .node("Add", {"delayed", "in_count"}, {"counted"});
    enhanced = "counted";
  }
  model.output("enhanced", options.enhancedType, {1, length})
      .node("Cast", {enhanced}, {"enhanced"}, {Attribute("to", static_cast<std::int64_t>(options.enhancedType))});
  return model;
}

std::shared_ptr<platform::MLModel> loadLocalVqeStandIn(const std::filesystem::path& folder,
                                                       const LocalVqeStandInOptions& options) {
  return std::make_shared<platform::MLModel>(localVqeStandIn(options).writeBundle(folder));
}

}  // namespace testsupport
