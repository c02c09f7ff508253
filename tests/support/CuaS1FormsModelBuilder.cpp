/*
 * Builds a small graph with the input and output names of a forms decision model, whose outputs
 * are closed-form functions of its inputs; options change the interface or shift the outputs.
 * Logits are each slot's byte-id sum divided by 1000. The mask adds -10⁴ to padded slots before a
 * softmax across slots, then zeroes them. offsetBy splices optional per-slot shifts in before the
 * mask and after the softmax. loadCuaS1FormsStandIn writes and loads the graph in one call.
 */
#include "tests/support/CuaS1FormsModelBuilder.h"

#include <string>
#include <utility>

namespace testsupport {
namespace {

constexpr std::int64_t kSlots = 32;

TensorValue scalar(double value) { return {ElementType::float32, {1}, {value}}; }

// `value` plus the offset, or `value` itself without one; returns the name of the result.
std::string offsetBy(ModelBuilder& model, const std::string& value, const std::vector<double>& offset,
                     const std::string& name) {
  // An empty offset adds no node and returns `value`, so callers keep the unshifted name. A
  // non-empty offset must hold 32 values to fill the [1, 32] initializer.
  if (offset.empty()) return value;
  model.initializer(name + "Offset", {ElementType::float32, {1, kSlots}, offset})
      .node("Add", {value, name + "Offset"}, {name});
  return name;
}

}  // namespace

ModelBuilder cuaS1FormsStandIn(const CuaS1FormsStandInOptions& options) {
  ModelBuilder model("cua_s1_forms_fp16_options32");
  if (options.withContextIds) model.input("context_ids", ElementType::int32, {1, options.contextLength});
  model.input("option_ids", ElementType::int32, {1, kSlots, 96})
      .input("option_mask", options.optionMaskType, {1, kSlots});
  if (options.extraInput) model.input("extra", ElementType::int32, {1, 1});
  // byteAxis 2 sums each slot's 96 ids: 96 ids of 10 give 960, and dividing by 1000 gives a logit
  // of 0.96.
  model.externalWeights(options.externalWeights)
      .initializer("byteAxis", TensorValue::int64s({2}))
      .initializer("thousand", scalar(1000))
      .initializer("one", scalar(1))
      .initializer("tenThousand", scalar(10000))
      .node("Cast", {"option_ids"}, {"optionBytes"}, {Attribute("to", static_cast<int64_t>(ElementType::float32))})
      .node("ReduceSum", {"optionBytes", "byteAxis"}, {"byteSums"}, {Attribute("keepdims", 0)})
      .node("Div", {"byteSums", "thousand"}, {"plainLogits"});
  const auto logits = offsetBy(model, "plainLogits", options.logitsOffset, "shiftedLogits");

  // Mask 1 gives a penalty of 0 and mask 0 gives -10⁴, which drives that slot's softmax share to
  // nearly 0. The final Mul by the mask makes it exactly 0.
  model.node("Cast", {"option_mask"}, {"mask"}, {Attribute("to", static_cast<int64_t>(ElementType::float32))})
      .node("Sub", {"mask", "one"}, {"maskMinusOne"})
      .node("Mul", {"maskMinusOne", "tenThousand"}, {"penalty"})
      .node("Add", {logits, "penalty"}, {"maskedLogits"})
      .node("Softmax", {"maskedLogits"}, {"softmax"}, {Attribute("axis", -1)})
      .node("Mul", {"softmax", "mask"}, {"plainProbabilities"});
  // This offset is added after the mask multiply, so it can give padded slots a nonzero
  // probability.
  const auto probabilities = offsetBy(model, "plainProbabilities", options.probabilitiesOffset, "shiftedProbabilities");
  model.output("probabilities", ElementType::float32, {1, kSlots})
      .node("Identity", {probabilities}, {"probabilities"});

  // The "logits" output carries the offset logits from before the mask penalty.
  auto slots = logits;
  if (options.logitsSlots != kSlots) {
    // Slice keeps slots [0, logitsSlots) on axis 1.
    model.initializer("sliceStart", TensorValue::int64s({0}))
        .initializer("sliceEnd", TensorValue::int64s({options.logitsSlots}))
        .initializer("slotAxis", TensorValue::int64s({1}))
        .node("Slice", {logits, "sliceStart", "sliceEnd", "slotAxis"}, {"someLogits"});
    slots = "someLogits";
  }
  // The Cast runs even for float32, because a node must produce the output named "logits".
  model.output("logits", options.logitsType, {1, options.logitsSlots})
      .node("Cast", {slots}, {"logits"}, {Attribute("to", static_cast<int64_t>(options.logitsType))});
  return model;
}

std::vector<double> cuaS1FormsSlotOffset(std::size_t slot, double value) {
  std::vector<double> offset(kSlots, 0.0);
  // at() throws std::out_of_range for any slot of 32 or more.
  offset.at(slot) = value;
  return offset;
}

std::shared_ptr<platform::MLModel> loadCuaS1FormsStandIn(const std::filesystem::path& folder,
                                                         const CuaS1FormsStandInOptions& options) {
  // Builds the graph, writes it into `folder`, and constructs the MLModel from what writeBundle
  // returns.
  return std::make_shared<platform::MLModel>(cuaS1FormsStandIn(options).writeBundle(folder));
}

}  // namespace testsupport
