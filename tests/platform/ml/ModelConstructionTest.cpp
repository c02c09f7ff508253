// Networks that are refused by construction: sizes derived through checked arithmetic, window lists
// of one length check, integer kernels that wrap as integer Add does, string tensors that only kernels
// copying strings as strings ever see. Each sweep runs a whole class; under the sanitizer build it
// also proves that no value reaches undefined behaviour on the way to its refusal.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/Operators.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/ThrownDescription.h"

namespace platform {
namespace {

using testsupport::Attribute;
using testsupport::ElementType;
using testsupport::ModelBuilder;
using testsupport::TensorValue;
using testsupport::thrownError;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The largest and lowest int64. Every probe's extreme values and the expected wrapped results
// below are built from these two.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// The values every size derived from a network is tried with.
const int64_t kOverflowing[] = {int64_t{1} << 31, int64_t{1} << 32, int64_t{1} << 62, kMax, -1, -(int64_t{1} << 62), kMin};

using Feeds = std::map<std::string, ml::Tensor>;

// -v, with the lowest int64 (which has no negation) taken to the highest.
int64_t negated(int64_t v) { return v == kMin ? kMax : -v; }

// Fills the tensor with (i % 7) - 3, so the values cycle -3, -2, -1, 0, 1, 2, 3, -3, … The count
// is the product of dims. For {1, 1, 4, 4} that is 16 values, and any zero dimension gives no
// values at all.
TensorValue floats(std::vector<int64_t> dims) {
  int64_t count = 1;
  for (int64_t d : dims) count *= d;
  std::vector<double> values;
  for (int64_t i = 0; i < count; ++i) values.push_back(static_cast<double>(i % 7) - 3);
  return {ElementType::float32, std::move(dims), std::move(values)};
}

// The copy writes values.size() elements into the new tensor's storage. The caller must give no
// more values than the shape holds.
template <class T>
ml::Tensor tensorOf(ml::ElementType type, ml::Shape shape, const std::vector<T>& values) {
  ml::Tensor t(type, std::move(shape));
  std::copy(values.begin(), values.end(), t.data<T>());
  return t;
}

// A 1-D int64 tensor whose length is the number of values. {v, 3} becomes a tensor of shape {2}.
ml::Tensor int64s(std::vector<int64_t> values) { return tensorOf(ml::ElementType::int64, {static_cast<int64_t>(values.size())}, values); }

// One node named "bad" of `op`; `constants` become initializers, `fed` inputs are declared without a
// shape and fed at run time. Its outputs y0, y1, ... are left untyped.
struct Network {
  // Used both as the builder's name and as the node's operator type.
  std::string op;
  int opset = 17;
  // Each pair becomes an initializer of that name, so the node can read it like any input.
  std::vector<std::pair<std::string, TensorValue>> constants = {};
  // The node's input names, in order. They may name constants, feeds or, as with "", nothing.
  std::vector<std::string> inputs = {};
  std::vector<Attribute> attributes = {};
  // Each feed is declared as an input without shape, using the feed's own element type, and handed
  // to run().
  Feeds feeds = {};
  // How many outputs the node gets. TopK and Split below use 2.
  size_t outputs = 1;

  // Builds in a fixed order: opset, initializers, inputs, outputs and then the node. The node's
  // inputs and outputs are therefore declared before it refers to them.
  ModelBuilder build() const {
    ModelBuilder builder(op);
    builder.opset(opset);
    for (const auto& [name, value] : constants) builder.initializer(name, value);
    for (const auto& [name, tensor] : feeds) builder.inputWithoutShape(name, static_cast<ElementType>(tensor.type()));
    std::vector<std::string> names;
    for (size_t k = 0; k < outputs; ++k) {
      names.push_back(fmt::format("y{}", k));
      builder.outputWithoutShape(names.back(), ElementType::float32);
    }
    // Every network's node is named "bad", so the tests can look for "'bad'" in an error to see
    // that the error names the failing node.
    builder.node(op, inputs, names, attributes).named("bad");
    return builder;
  }
};

// The error of loading the network and running it once, or none when both succeed. Any other
// exception fails the test.
std::optional<MLModelError> failureOf(const Network& network) {
  // Loading and running both happen inside the lambda, so an MLModelError from either step is
  // reported.
  return thrownError<MLModelError>([&] { ml::Graph::load(network.build().serialize(), {})->run(network.feeds); });
}

// Unlike failureOf, any error escapes, so a test that calls this fails on any refusal. It gives
// the outputs keyed by name (y0, y1, …).
Feeds runOnce(const Network& network) { return ml::Graph::load(network.build().serialize(), {})->run(network.feeds); }

// ---- Checked sizes --------------------------------------------------------------------------

// One place where a network's value becomes a size: the network with `v` there.
struct SizeProbe {
  std::string name;
  // Builds the whole network around the one value v, so the same probe can be tried with every
  // entry of kOverflowing.
  std::function<Network(int64_t v)> network;
};

// Appends a 2×1 kernel after the caller's attributes, over a 1×1×4×4 input at operator set 19. The
// kernel probe does not use this, because it varies kernel_shape itself.
Network pool(const char* op, std::vector<Attribute> attributes) {
  attributes.emplace_back("kernel_shape", std::vector<int64_t>{2, 1});
  return {op, 19, {{"x", floats({1, 1, 4, 4})}}, {"x"}, std::move(attributes)};
}

std::vector<SizeProbe> sizeProbes() {
  std::vector<SizeProbe> probes;
  for (const char* op : {"MaxPool", "AveragePool"}) {
    // v becomes the kernel height. The width stays 1.
    probes.push_back({fmt::format("{} kernel", op), [=](int64_t v) {
                        return Network{op, 19, {{"x", floats({1, 1, 4, 4})}}, {"x"}, {{"kernel_shape", std::vector<int64_t>{v, 1}}}};
                      }});
    probes.push_back({fmt::format("{} stride", op), [=](int64_t v) { return pool(op, {{"strides", std::vector<int64_t>{v, 1}}}); }});
    probes.push_back({fmt::format("{} dilation", op), [=](int64_t v) { return pool(op, {{"dilations", std::vector<int64_t>{v, 1}}}); }});
    probes.push_back({fmt::format("{} begin pad", op), [=](int64_t v) { return pool(op, {{"pads", std::vector<int64_t>{v, 0, 0, 0}}}); }});
    probes.push_back({fmt::format("{} end pad", op), [=](int64_t v) { return pool(op, {{"pads", std::vector<int64_t>{0, 0, v, 0}}}); }});
    // Sets the end pad and the stride to the same v, with ceil_mode on. Both the padded length and
    // the rounded-up division by the stride then work with the huge value.
    probes.push_back({fmt::format("{} ceil", op), [=](int64_t v) {
                        return pool(op, {{"pads", std::vector<int64_t>{0, 0, v, 0}}, {"strides", std::vector<int64_t>{v, 1}}, {"ceil_mode", 1}});
                      }});
    // With SAME_UPPER the output length and the padding are derived from the stride, so v reaches
    // them without any explicit pads.
    probes.push_back({fmt::format("{} same", op), [=](int64_t v) {
                        return pool(op, {{"strides", std::vector<int64_t>{v, 1}}, {"auto_pad", "SAME_UPPER"}});
                      }});
  }
  // 1-D and 2-D convolutions have kernels of their own, 3-D the general one.
  const std::vector<std::vector<int64_t>> inputs{{1, 1, 4}, {1, 1, 4, 4}, {1, 1, 2, 2, 2}};
  // Runs once for each input rank. The spatial count is 1, 2 and 3 in turn.
  for (const auto& in : inputs) {
    const size_t spatial = in.size() - 2;
    // Kernel shape {1, 1} followed by one 2 per spatial axis. For the 2-D input this is {1, 1, 2,
    // 2}.
    std::vector<int64_t> kernel{1, 1};
    kernel.insert(kernel.end(), spatial, 2);
    auto conv = [=](const char* op, std::vector<Attribute> attributes) {
      return Network{op, 17, {{"x", floats(in)}, {"w", floats(kernel)}}, {"x", "w"}, std::move(attributes)};
    };
    // A per-axis list with v on the first spatial axis and `rest` on the others. For 2-D, first(v,
    // 1) is {v, 1}.
    auto first = [=](int64_t v, int64_t rest) {
      std::vector<int64_t> list(spatial, rest);
      list[0] = v;
      return list;
    };
    // The pads list holds every begin before every end. Index 0 is therefore the first axis's
    // begin pad and index `spatial` is its end pad. For 2-D, pads(v, 2) is {0, 0, v, 0}.
    auto pads = [=](int64_t v, size_t at) {
      std::vector<int64_t> list(2 * spatial, 0);
      list[at] = v;
      return list;
    };
    for (const char* op : {"Conv", "ConvTranspose"}) {
      const std::string name = fmt::format("{} {}-D", op, spatial);
      probes.push_back({name + " stride", [=](int64_t v) { return conv(op, {{"strides", first(v, 1)}}); }});
      probes.push_back({name + " dilation", [=](int64_t v) { return conv(op, {{"dilations", first(v, 1)}}); }});
      probes.push_back({name + " begin pad", [=](int64_t v) { return conv(op, {{"pads", pads(v, 0)}}); }});
      probes.push_back({name + " end pad", [=](int64_t v) { return conv(op, {{"pads", pads(v, spatial)}}); }});
      // SAME_LOWER derives the pads from the stride, so the stride v reaches the pad arithmetic
      // too.
      probes.push_back({name + " same", [=](int64_t v) { return conv(op, {{"strides", first(v, 1)}, {"auto_pad", "SAME_LOWER"}}); }});
    }
    const std::string name = fmt::format("ConvTranspose {}-D", spatial);
    probes.push_back({name + " output shape", [=](int64_t v) { return conv("ConvTranspose", {{"output_shape", first(v, 5)}}); }});
    probes.push_back({name + " output padding", [=](int64_t v) {
                        // Pairs an output padding of v with a stride of kMax on the same axis. The
                        // transposed length then grows by both.
                        return conv("ConvTranspose", {{"output_padding", first(v, 0)}, {"strides", first(kMax, 1)}});
                      }});
    // ConvInteger gets uint8 tensors of ones with the same shapes as the float forms. The counts
    // come from floats() so they match the shapes.
    probes.push_back({fmt::format("ConvInteger {}-D pad", spatial), [=](int64_t v) {
                        return Network{"ConvInteger",
                                       17,
                                       {{"x", {ElementType::uint8, in, std::vector<double>(static_cast<size_t>(floats(in).values.size()), 1)}},
                                        {"w", {ElementType::uint8, kernel, std::vector<double>(static_cast<size_t>(floats(kernel).values.size()), 1)}}},
                                       {"x", "w"},
                                       {{"pads", pads(v, 0)}}};
                      }});
  }
  for (const char* op : {"DepthToSpace", "SpaceToDepth"}) {
    probes.push_back({fmt::format("{} block size", op), [=](int64_t v) {
                        // The block size is squared into a block area, so a v of 2^32 already
                        // yields 2^64.
                        return Network{op, 13, {{"x", floats({1, 4, 2, 2})}}, {"x"}, {{"blocksize", v}}};
                      }});
  }
  probes.push_back({"Tile repeats", [](int64_t v) {
                      return Network{"Tile", 13, {{"x", floats({2, 2})}}, {"x", "r"}, {}, {{"r", int64s({v, 3})}}};
                    }});
  // The first axis is empty, so the tiled tensor has no elements whatever v is. The second axis's
  // length 2·v can still pass int64 on its own.
  probes.push_back({"Tile repeats of an empty axis", [](int64_t v) {
                      return Network{"Tile", 13, {{"x", floats({0, 2})}}, {"x", "r"}, {}, {{"r", int64s({v, v})}}};
                    }});
  // For a 2-D input the four pads are begin0, begin1, end0 and end1. Each position gets the value
  // v in turn, in constant mode.
  for (size_t at : {0, 1, 2, 3}) {
    probes.push_back({fmt::format("Pad {}", at), [=](int64_t v) {
                        std::vector<int64_t> pads(4, 0);
                        pads[at] = v;
                        return Network{"Pad", 13, {{"x", floats({2, 2})}}, {"x", "p"}, {}, {{"p", int64s(pads)}}};
                      }});
    // The same positions in reflect mode, with the other pads at 1 so that the reflection has
    // something to mirror.
    probes.push_back({fmt::format("Pad {} reflected", at), [=](int64_t v) {
                        std::vector<int64_t> pads{1, 1, 1, 1};
                        pads[at] = v;
                        return Network{"Pad", 13, {{"x", floats({2, 2})}}, {"x", "p"}, {{"mode", "reflect"}}, {{"p", int64s(pads)}}};
                      }});
  }
  // Begin and end pads cancel, so the sum is 0. The exception is v = kMin, where negated() gives
  // kMax and the sum is -1. The intermediate length 2 + v can still pass int64.
  probes.push_back({"Pad from both ends", [](int64_t v) {
                      return Network{"Pad", 13, {{"x", floats({2, 2})}}, {"x", "p"}, {}, {{"p", int64s({v, 0, negated(v), 0})}}};
                    }});
  probes.push_back({"Expand", [](int64_t v) {
                      return Network{"Expand", 13, {{"x", floats({1, 2})}}, {"x", "s"}, {}, {{"s", int64s({v, 2})}}};
                    }});
  probes.push_back({"Reshape", [](int64_t v) {
                      // The -1 dimension is inferred as 4 / v, so v also reaches a division.
                      return Network{"Reshape", 14, {{"x", floats({2, 2})}}, {"x", "s"}, {}, {{"s", int64s({v, -1})}}};
                    }});
  // The output holds v·v elements. For 2^32 that is 2^64.
  probes.push_back({"ConstantOfShape", [](int64_t v) { return Network{"ConstantOfShape", 17, {}, {"s"}, {}, {{"s", int64s({v, v})}}}; }});
  probes.push_back({"OneHot depth", [](int64_t v) {
                      return Network{"OneHot", 11, {{"values", {ElementType::float32, {2}, {0, 1}}}}, {"i", "d", "values"}, {},
                                     {{"i", int64s({0, 1})}, {"d", int64s({v})}}};
                    }});
  // From 0 to v by 1, so the element count is v itself. For kMax that many elements cannot be
  // allocated.
  probes.push_back({"Range limit", [](int64_t v) {
                      return Network{"Range", 11, {}, {"s", "l", "d"}, {}, {{"s", int64s({0})}, {"l", int64s({v})}, {"d", int64s({1})}}};
                    }});
  probes.push_back({"Range start", [](int64_t v) {
                      // The span kMax − v passes int64 for any negative v. For v = -1 it is 2^63.
                      return Network{"Range", 11, {}, {"s", "l", "d"}, {}, {{"s", int64s({v})}, {"l", int64s({kMax})}, {"d", int64s({kMax})}}};
                    }});
  probes.push_back({"Slice", [](int64_t v) {
                      return Network{"Slice", 13, {{"x", floats({4})}}, {"x", "s", "e", "a", "t"}, {},
                                     {{"s", int64s({v})}, {"e", int64s({negated(v)})}, {"a", int64s({0})}, {"t", int64s({v})}}};
                    }});
  probes.push_back({"Trilu offset", [](int64_t v) {
                      return Network{"Trilu", 14, {{"x", floats({3, 3})}}, {"x", "k"}, {}, {{"k", tensorOf<int64_t>(ml::ElementType::int64, {}, {v})}}};
                    }});
  probes.push_back({"EyeLike offset", [](int64_t v) { return Network{"EyeLike", 9, {{"x", floats({3, 3})}}, {"x"}, {{"k", v}}}; }});
  probes.push_back({"TopK count", [](int64_t v) {
                      // Two outputs, values and indices, each sized by k.
                      return Network{"TopK", 11, {{"x", floats({4})}}, {"x", "k"}, {}, {{"k", int64s({v})}}, 2};
                    }});
  probes.push_back({"Split sizes", [](int64_t v) {
                      // The second size is 4 − v, computed in uint64 so that it wraps rather than
                      // overflowing int64. The two sizes then always add to 4 modulo 2^64. For v =
                      // kMin the sizes are {kMin, kMin + 4}, whose true sum is 2^64 + 4.
                      return Network{"Split", 13, {{"x", floats({4})}}, {"x", "s"}, {}, {{"s", int64s({v, static_cast<int64_t>(uint64_t{4} - static_cast<uint64_t>(v))})}}, 2};
                    }});
  probes.push_back({"ReverseSequence lengths", [](int64_t v) {
                      return Network{"ReverseSequence", 10, {{"x", floats({2, 2})}}, {"x", "l"}, {}, {{"l", int64s({v, 1})}}};
                    }});
  // start v and end −v. For v = kMin, end is kMax.
  probes.push_back({"Shape bounds", [](int64_t v) { return Network{"Shape", 15, {{"x", floats({2, 2})}}, {"x"}, {{"start", v}, {"end", negated(v)}}}; }});
  probes.push_back({"HannWindow size", [](int64_t v) {
                      return Network{"HannWindow", 17, {}, {"n"}, {}, {{"n", tensorOf<int64_t>(ml::ElementType::int64, {}, {v})}}};
                    }});
  // Four mel bins, a DFT length of 16, a 16000 sample rate and a lower edge of 0. The upper edge
  // is v·1e30 in float. For every listed |v| of at least 2^31 this passes the float range and
  // becomes ±infinity, while v = -1 gives -1e30.
  probes.push_back({"MelWeightMatrix upper edge", [](int64_t v) {
                      const auto scalar = [](auto x, ml::ElementType type) {
                        return tensorOf<decltype(x)>(type, {}, {x});
                      };
                      return Network{"MelWeightMatrix", 17, {}, {"b", "n", "r", "lo", "hi"}, {},
                                     {{"b", scalar(int64_t{4}, ml::ElementType::int64)}, {"n", scalar(int64_t{16}, ml::ElementType::int64)},
                                      {"r", scalar(int64_t{16000}, ml::ElementType::int64)}, {"lo", scalar(0.0f, ml::ElementType::float32)},
                                      {"hi", scalar(static_cast<float>(v) * 1e30f, ml::ElementType::float32)}}};
                    }});
  probes.push_back({"CumSum axis", [](int64_t v) {
                      return Network{"CumSum", 14, {{"x", floats({2, 2})}}, {"x", "a"}, {}, {{"a", tensorOf<int64_t>(ml::ElementType::int64, {}, {v})}}};
                    }});
  probes.push_back({"Gather index", [](int64_t v) { return Network{"Gather", 13, {{"x", floats({2, 2})}}, {"x", "i"}, {}, {{"i", int64s({v})}}}; }});
  return probes;
}

TEST(ModelConstructionTest, EverySizeANetworkDerivesIsCheckedBeforeItIsUsed) {
  // Not every value must be refused: a probe may accept a value it can handle. Any refusal,
  // though, has to name the node. Under the sanitizer build, either outcome must also be reached
  // without undefined behaviour.
  for (const SizeProbe& probe : sizeProbes()) {
    for (int64_t v : kOverflowing) {
      SCOPED_TRACE(fmt::format("{} of {}", probe.name, v));
      const auto error = failureOf(probe.network(v));
      if (error.has_value()) {
        EXPECT_THAT(error->description(), HasSubstr("'bad'"));
      }
    }
  }
}

TEST(ModelConstructionTest, SizesBeyondInt64AreRefusedNamingNodeAndQuantity) {
  struct Case {
    const char* name;
    Network network;
    const char* quantity;
  };
  const int64_t p32 = int64_t{1} << 32, p62 = int64_t{1} << 62;
  // Each case passes int64 in one derived quantity. Block 2^32 squared is 2^64. A kernel of 3
  // dilated by 2^62 spans 2·2^62 + 1 = 2^63 + 1. A length of 4 padded by kMax on both sides is 4 +
  // 2·kMax. Four inputs spread by a stride of 2^62 span 3·2^62. Tiling 2 by 2^62 gives 2^63,
  // although the tensor is empty. A pad of kMax on a length of 2 gives kMax + 2.
  const Case cases[] = {
      {"DepthToSpace block of 2^32", {"DepthToSpace", 13, {{"x", floats({1, 4, 2, 2})}}, {"x"}, {{"blocksize", p32}}}, "block area"},
      {"MaxPool dilated window", {"MaxPool", 17, {{"x", floats({1, 1, 4})}}, {"x"}, {{"kernel_shape", std::vector<int64_t>{3}}, {"dilations", std::vector<int64_t>{p62}}}},
       "dilated kernel"},
      {"Conv padded input", {"Conv", 17, {{"x", floats({1, 1, 4})}, {"w", floats({1, 1, 1})}}, {"x", "w"}, {{"pads", std::vector<int64_t>{kMax, kMax}}}},
       "padded input"},
      {"ConvTranspose spread input", {"ConvTranspose", 17, {{"x", floats({1, 1, 4})}, {"w", floats({1, 1, 1})}}, {"x", "w"}, {{"strides", std::vector<int64_t>{p62}}}},
       "spread input"},
      {"Tile of 2^62 twice", {"Tile", 13, {{"x", floats({2, 0})}}, {"x", "r"}, {}, {{"r", int64s({p62, 1})}}}, "tiled length"},
      {"Pad past int64", {"Pad", 13, {{"x", floats({2, 2})}}, {"x", "p"}, {}, {{"p", int64s({kMax, 0, 0, 0})}}}, "padded length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = failureOf(c.network);
    ASSERT_TRUE(error.has_value());
    // The description must name both the operator with its node name and the quantity that
    // overflowed.
    EXPECT_THAT(error->description(), AllOf(HasSubstr(c.network.op + " 'bad'"), HasSubstr(c.quantity)));
  }
}

TEST(ModelConstructionTest, AnEinsumWhoseProductCountPassesInt64IsRefused) {
  // Four independent letters summed to a scalar. The sum runs over every combination of their
  // indices, (2^16)^4 = 2^64 products.
  Network einsum{"Einsum", 12, {}, {"a", "b", "c", "d"}, {{"equation", "a,b,c,d->"}}};
  // The tensors are fed at run time, so the sizes are known only when the network runs.
  for (const char* name : {"a", "b", "c", "d"}) einsum.feeds[name] = ml::Tensor(ml::ElementType::float32, {int64_t{1} << 16});
  const auto error = failureOf(einsum);
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->description(), AllOf(HasSubstr("Einsum 'bad'"), HasSubstr("product count")));
}

// ---- Window attribute lists -----------------------------------------------------------------

// Each convolution and pooling form over a 2-D input, with what it needs besides.
std::vector<Network> windowForms() {
  const TensorValue x = floats({1, 1, 4, 4}), w = floats({1, 1, 2, 2});
  const TensorValue bytes{ElementType::uint8, {1, 1, 4, 4}, std::vector<double>(16, 1)}, byteWeights{ElementType::uint8, {1, 1, 2, 2}, {1, 1, 1, 1}};
  const TensorValue scale{ElementType::float32, {}, {1}}, zero{ElementType::uint8, {}, {0}};
  const std::vector<Attribute> kernel{{"kernel_shape", std::vector<int64_t>{2, 2}}};
  // Each form runs unchanged. The 3-D Conv uses a 1×1×1×1×1 weight. QLinearConv reuses one scale s
  // and one zero point z for x, w and y, hence the repeated "s", "z" inputs.
  return {
      {"MaxPool", 17, {{"x", x}}, {"x"}, kernel},
      {"AveragePool", 19, {{"x", x}}, {"x"}, kernel},
      {"Conv", 17, {{"x", x}, {"w", w}}, {"x", "w"}},
      {"Conv", 17, {{"x", floats({1, 1, 2, 2, 2})}, {"w", floats({1, 1, 1, 1, 1})}}, {"x", "w"}},
      {"ConvTranspose", 17, {{"x", x}, {"w", w}}, {"x", "w"}},
      {"ConvInteger", 17, {{"x", bytes}, {"w", byteWeights}}, {"x", "w"}},
      {"QLinearConv", 17, {{"x", bytes}, {"s", scale}, {"z", zero}, {"w", byteWeights}}, {"x", "s", "z", "w", "s", "z", "s", "z"}},
  };
}

TEST(ModelConstructionTest, EveryWindowListOfAnotherLengthIsRefusedByEveryForm) {
  for (const Network& form : windowForms()) {
    // The first constant is always the input x. Its rank minus the batch and channel axes gives
    // the spatial count.
    const size_t spatial = form.constants.front().second.dims.size() - 2;
    // The expected length of each list. pads holds a begin and an end per axis, so it is twice as
    // long.
    std::vector<std::pair<std::string, size_t>> lists{{"strides", spatial}, {"dilations", spatial}, {"pads", 2 * spatial}, {"kernel_shape", spatial}};
    if (form.op == "ConvTranspose") lists.emplace_back("output_padding", spatial);
    // The unchanged form must run, so that every later refusal comes from the one list whose
    // length was changed.
    ASSERT_NO_THROW(runOnce(form)) << form.op;
    for (const auto& [list, length] : lists) {
      // Shorter by one, longer by one and more than double. For 2-D pads (length 4) these are 3, 5
      // and 9.
      for (size_t wrong : {length - 1, length + 1, 2 * length + 1}) {
        if (wrong == length) continue;
        SCOPED_TRACE(fmt::format("{} {}-D with {} of {}", form.op, spatial, list, wrong));
        Network network = form;
        // Any existing entry of the list is removed first, so the network carries it exactly once,
        // at the wrong length.
        std::erase_if(network.attributes, [&](const Attribute& a) { return a.name == list; });
        // Every entry is 1, a valid value, so only the length can cause the refusal.
        network.attributes.emplace_back(list, std::vector<int64_t>(wrong, 1));
        const auto error = failureOf(network);
        ASSERT_TRUE(error.has_value());
        EXPECT_THAT(error->description(), AllOf(HasSubstr(form.op + " 'bad'"), HasSubstr(fmt::format("'{}'", list))));
      }
    }
  }
}

// ---- Integer arithmetic ---------------------------------------------------------------------

TEST(ModelConstructionTest, IntegerProductsAndSumsWrapAsIntegerAddDoes) {
  constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max(), kMin32 = std::numeric_limits<int32_t>::min();
  const auto int32s = [](ml::Shape shape, std::vector<int32_t> values) { return tensorOf(ml::ElementType::int32, std::move(shape), values); };
  const auto int64Matrix = [](ml::Shape shape, std::vector<int64_t> values) { return tensorOf(ml::ElementType::int64, std::move(shape), values); };
  struct Case {
    const char* name;
    Network network;
    std::vector<int64_t> expected;
  };
  // kMax32 + 1 wraps to kMin32, and the next +1 gives kMin32 + 1. Reverse exclusive CumSum of {1,
  // kMax, 1} gives 0, then 1, then kMax + 1, which wraps to kMin. The MatMul gives 2·kMax + kMax =
  // 3·2^63 − 3, which is 2^63 − 3 = kMax − 2 modulo 2^64.
  const Case cases[] = {
      {"CumSum past int32", {"CumSum", 14, {}, {"x", "a"}, {}, {{"x", int32s({3}, {kMax32, 1, 1})}, {"a", int64s({0})}}}, {kMax32, kMin32, kMin32 + 1}},
      {"exclusive reverse CumSum past int64",
       {"CumSum", 14, {}, {"x", "a"}, {{"exclusive", 1}, {"reverse", 1}}, {{"x", int64s({1, kMax, 1})}, {"a", int64s({0})}}},
       {kMin, 1, 0}},
      {"MatMul of int64", {"MatMul", 13, {}, {"a", "b"}, {}, {{"a", int64Matrix({1, 2}, {kMax, kMax})}, {"b", int64Matrix({2, 1}, {2, 1})}}}, {kMax - 2}},
      {"Gemm of int32 scaled", {"Gemm", 13, {}, {"a", "b"}, {{"alpha", 2.0f}}, {{"a", int32s({1, 1}, {1 << 30})}, {"b", int32s({1, 1}, {3})}}}, {kMin32}},
      {"Gemm of int32 with a huge alpha", {"Gemm", 13, {}, {"a", "b"}, {{"alpha", 1e30f}}, {{"a", int32s({1, 1}, {1})}, {"b", int32s({1, 1}, {1})}}}, {kMax32}},
      {"Einsum of int64", {"Einsum", 12, {}, {"a", "b"}, {{"equation", "i,i->"}}, {{"a", int64s({kMax, 2})}, {"b", int64s({2, 1})}}}, {0}},
      {"Einsum of uint16", {"Einsum", 12, {}, {"a", "b"}, {{"equation", "i,i->"}},
                            {{"a", tensorOf<uint16_t>(ml::ElementType::uint16, {1}, {65535})}, {"b", tensorOf<uint16_t>(ml::ElementType::uint16, {1}, {65535})}}},
       {1}},
  };
  // Gemm's 2^30·3 = 3·2^30, scaled by 2, is 3·2^31. Modulo 2^32 that is 2^31, which is kMin32.
  // With alpha 1e30 the product 1 is expected to come out as kMax32. In the int64 Einsum, kMax·2 +
  // 2·1 = 2^64, which wraps to 0. In the uint16 one, 65535² = 2^32 − 2^17 + 1, which is 1 modulo
  // 2^16.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(runOnce(c.network).at("y0").integers(), ElementsAreArray(c.expected));
  }
}

TEST(ModelConstructionTest, MatMulIntegerSumsPastInt32Wrap) {
  // 255 * 255 over 33,028 products: 2,147,645,700, 161,053 past int32.
  constexpr int64_t kDepth = 33028;
  Network product{"MatMulInteger", 10, {}, {"a", "b"}};
  product.feeds["a"] = tensorOf(ml::ElementType::uint8, {1, kDepth}, std::vector<uint8_t>(kDepth, 255));
  product.feeds["b"] = tensorOf(ml::ElementType::uint8, {kDepth, 1}, std::vector<uint8_t>(kDepth, 255));
  const ml::Tensor y = runOnce(product).at("y0");
  // The true sum is 2,147,645,700. Subtracting 2^32 gives the int32 it wraps to, -2,147,321,596.
  EXPECT_EQ(y.data<int32_t>()[0], static_cast<int32_t>(int64_t{65025} * kDepth - (int64_t{1} << 32)));
}

TEST(ModelConstructionTest, RangesWithInfiniteOrInt64SpanningEndsGiveTheirElements) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto scalar = [](float v) { return tensorOf(ml::ElementType::float32, {}, std::vector<float>{v}); };
  const auto int64Scalar = [](int64_t v) { return tensorOf(ml::ElementType::int64, {}, std::vector<int64_t>{v}); };
  // Counting from -infinity down toward 0 by -1, the expected element count is 0.
  const Network fromMinusInfinity{"Range", 11, {}, {"s", "l", "d"}, {}, {{"s", scalar(-inf)}, {"l", scalar(0)}, {"d", scalar(-1)}}};
  EXPECT_EQ(runOnce(fromMinusInfinity).at("y0").count(), 0);
  const int64_t quarter = int64_t{1} << 62;
  // The span from kMin to kMax does not fit int64. By steps of 2^62 the elements are kMin, -2^62,
  // 0 and 2^62, and the next step would reach 2^63.
  const Network upward{"Range", 11, {}, {"s", "l", "d"}, {}, {{"s", int64Scalar(kMin)}, {"l", int64Scalar(kMax)}, {"d", int64Scalar(quarter)}}};
  EXPECT_THAT(runOnce(upward).at("y0").integers(), ElementsAre(kMin, -quarter, 0, quarter));
  // Steps of -2^62 from kMax give 2^62 − 1, then -1, then -2^62 − 1. The next step would fall
  // below kMin.
  const Network downward{"Range", 11, {}, {"s", "l", "d"}, {}, {{"s", int64Scalar(kMax)}, {"l", int64Scalar(kMin)}, {"d", int64Scalar(-quarter)}}};
  EXPECT_THAT(runOnce(downward).at("y0").integers(), ElementsAre(kMax, kMax - quarter, -1, -quarter - 1));
  // In int8 the span 127 − (−128) = 255 does not fit. The limit is excluded, so there are 255
  // elements, ending at 126.
  const Network narrow{"Range", 11, {}, {"s", "l", "d"},
                       {}, {{"s", tensorOf<int8_t>(ml::ElementType::int8, {}, {-128})}, {"l", tensorOf<int8_t>(ml::ElementType::int8, {}, {127})},
                            {"d", tensorOf<int8_t>(ml::ElementType::int8, {}, {1})}}};
  const ml::Tensor all = runOnce(narrow).at("y0");
  ASSERT_EQ(all.count(), 255);
  EXPECT_EQ(all.integerAt(254), 126);
}

// ---- String tensors -------------------------------------------------------------------------

// Longer than any small-string buffer: a copy byte by byte would share the heap buffer and free it twice.
std::string longText(char letter) { return std::string(48, letter); }

// One long string per letter, in order. In every use here the number of letters equals the product
// of dims.
TensorValue strings(std::vector<int64_t> dims, const std::string& letters) {
  TensorValue t{ElementType::string, std::move(dims), {}};
  for (char letter : letters) t.strings.push_back(longText(letter));
  return t;
}

TEST(ModelConstructionTest, AStringTensorAttributeIsRefusedByEveryOperatorThatCopiesBytes) {
  const TensorValue text = strings({1}, "a");
  int refused = 0;
  for (const std::string& op : ml::supportedOperators()) {
    const ml::OperatorEntry* entry = ml::findOperator(op);
    // Operators flagged as taking strings or values are left out. Every remaining operator's
    // tensor attributes must refuse a string tensor.
    if (entry->takesStrings || entry->takesValues) continue;
    // Covers each attribute of tensor kind in the operator's newest schema.
    for (const auto& [name, kind] : ml::schemaAttributes(op, ml::kNewestOperatorSet)) {
      if (kind != ml::Attribute::Kind::tensor) continue;
      SCOPED_TRACE(fmt::format("{}.{}", op, name));
      // A node with no inputs and only that one attribute set to a string tensor.
      const auto error = failureOf(Network{op, 17, {}, {}, {{std::string(name), text}}});
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->errorCode(), MLModelError::Code::unsupportedElementType);
      EXPECT_THAT(error->description(), AllOf(HasSubstr(op + " 'bad'"), HasSubstr(fmt::format("'{}'", name))));
      ++refused;
    }
  }
  // At least one attribute must have been refused, so the sweep cannot pass by matching nothing.
  EXPECT_GT(refused, 0);
  // The case found: a string value whose tensor only a Size reads, so that nothing else refuses it.
  ModelBuilder sized("Sized");
  sized.opset(17)
      .initializer("shape", TensorValue::int64s({4}))
      .outputWithoutShape("n", ElementType::int64)
      .node("ConstantOfShape", {"shape"}, {"texts"}, {{"value", text}})
      .named("bad")
      .node("Size", {"texts"}, {"n"});
  const auto error = thrownError<MLModelError>([&] { ml::Graph::load(sized.serialize(), {})->run({}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->description(), HasSubstr("ConstantOfShape 'bad'"));
}

// Every operator that takes string tensors, run on strings: what it gives are copies of strings it
// was given.
std::vector<Network> stringNetworks() {
  const TensorValue s = strings({2, 2}, "abcd");
  const TensorValue bools{ElementType::bool_, {2, 2}, {1, 0, 0, 1}};
  const TensorValue rows = TensorValue::int64s({1, 0});
  // Each network runs as written. Concat reads s twice around t. Shape and Size give non-string
  // outputs, which the check below skips.
  return {
      {"Identity", 17, {{"s", s}}, {"s"}},
      {"Reshape", 17, {{"s", s}, {"shape", TensorValue::int64s({4})}}, {"s", "shape"}},
      {"Flatten", 17, {{"s", s}}, {"s"}},
      {"Squeeze", 17, {{"s", strings({1, 2}, "ab")}}, {"s"}},
      {"Unsqueeze", 17, {{"s", s}, {"axes", TensorValue::int64s({0})}}, {"s", "axes"}},
      {"Concat", 17, {{"s", s}, {"t", strings({1, 2}, "ef")}}, {"s", "t", "s"}, {{"axis", 0}}},
      {"Gather", 17, {{"s", s}, {"i", rows}}, {"s", "i"}, {{"axis", 1}}},
      {"Shape", 17, {{"s", s}}, {"s"}},
      {"Size", 17, {{"s", s}}, {"s"}},
      {"Constant", 17, {}, {}, {{"value", s}}},
      {"Cast", 17, {{"s", s}}, {"s"}, {{"to", int64_t{8}}}},
      {"CastLike", 17, {{"s", s}, {"t", strings({1}, "e")}}, {"s", "t"}},
      {"Where", 17, {{"c", bools}, {"s", s}, {"t", strings({2}, "ef")}}, {"c", "s", "t"}},
      {"Compress", 17, {{"s", s}, {"c", {ElementType::bool_, {2}, {0, 1}}}}, {"s", "c"}, {{"axis", 0}}},
      {"DepthToSpace", 17, {{"s", strings({1, 4, 1, 1}, "abcd")}}, {"s"}, {{"blocksize", 2}}},
      {"SpaceToDepth", 17, {{"s", strings({1, 1, 2, 2}, "abcd")}}, {"s"}, {{"blocksize", 2}}},
      {"ReverseSequence", 17, {{"s", s}, {"l", TensorValue::int64s({2, 1})}}, {"s", "l"}},
      {"GatherND", 17, {{"s", s}, {"i", {ElementType::int64, {1, 1}, {1}}}}, {"s", "i"}},
      {"ScatterND", 17, {{"s", s}, {"i", {ElementType::int64, {1, 1}, {0}}}, {"u", strings({1, 2}, "ef")}}, {"s", "i", "u"}},
      {"ScatterElements", 17, {{"s", s}, {"i", {ElementType::int64, {1, 2}, {1, 0}}}, {"u", strings({1, 2}, "ef")}}, {"s", "i", "u"}},
      {"Scatter", 10, {{"s", s}, {"i", {ElementType::int64, {1, 2}, {1, 0}}}, {"u", strings({1, 2}, "ef")}}, {"s", "i", "u"}},
      {"StringNormalizer", 17, {{"s", strings({4}, "abcd")}}, {"s"}},
  };
}

TEST(ModelConstructionTest, EveryOperatorThatTakesStringsCopiesThemAsStrings) {
  // Every letter used by stringNetworks. Any output string must equal one of these.
  const std::set<std::string> given{longText('a'), longText('b'), longText('c'), longText('d'), longText('e'), longText('f')};
  std::set<std::string> covered;
  for (const Network& network : stringNetworks()) {
    SCOPED_TRACE(network.op);
    covered.insert(network.op);
    // Each network is loaded and run twice, and the string outputs of both runs are checked.
    for (int copies = 0; copies < 2; ++copies) {
      const Feeds outputs = runOnce(network);
      const ml::Tensor& y = outputs.at("y0");
      // Outputs that are not strings are skipped; for Shape and Size this is the case.
      if (y.type() != ml::ElementType::string) continue;
      EXPECT_GT(y.count(), 0);
      // Each output element must be a whole string from the given set, not one with altered
      // contents.
      for (int64_t i = 0; i < y.count(); ++i) EXPECT_TRUE(given.count(y.data<std::string>()[i])) << y.data<std::string>()[i];
    }
  }
  for (const std::string& op : ml::supportedOperators()) {
    const ml::OperatorEntry* entry = ml::findOperator(op);
    // Each operator that takes strings but not values must appear in stringNetworks, so a newly
    // supported one cannot skip this test.
    if (entry->takesStrings && !entry->takesValues) {
      EXPECT_TRUE(covered.count(op)) << op << " takes strings but is not run on them here";
    }
  }
}

// ---- Subgraphs ------------------------------------------------------------------------------

TEST(ModelConstructionTest, AScanStateThatBecomesASequenceIsRefused) {
  for (int opset : {8, 17}) {
    SCOPED_TRACE(opset);
    // The body's single output n is the state, and SequenceConstruct makes it a sequence built
    // from the scanned row.
    ModelBuilder body("body");
    body.inputWithoutShape("s", ElementType::float32)
        .inputWithoutShape("row", ElementType::float32)
        .sequenceOutput("n", ElementType::float32)
        .node("SequenceConstruct", {"row"}, {"n"});
    ModelBuilder scan("Scan");
    // At set 8 Scan has a leading batch axis, so the state is 2×3 and the rows are 2×2×3. At 17
    // they are 3 and 2×3.
    const std::vector<int64_t> state = opset == 8 ? std::vector<int64_t>{2, 3} : std::vector<int64_t>{3};
    const std::vector<int64_t> rows = opset == 8 ? std::vector<int64_t>{2, 2, 3} : std::vector<int64_t>{2, 3};
    scan.opset(opset).initializer("state", floats(state)).initializer("rows", floats(rows)).outputWithoutShape("y", ElementType::float32);
    std::vector<std::string> inputs{"state", "rows"};
    // At set 8 the first input is the optional sequence lengths, given here as an empty name.
    if (opset == 8) inputs.insert(inputs.begin(), "");
    // One scan input, the last one (rows). The input before it, state, is the loop-carried state.
    scan.node("Scan", inputs, {"y"}, {{"body", body}, {"num_scan_inputs", int64_t{1}}}).named("bad");
    const auto error = thrownError<MLModelError>([&] { ml::Graph::load(scan.serialize(), {})->runValues({}); });
    ASSERT_TRUE(error.has_value());
    // No operator makes a sequence at set 8, so there the body is refused at load, before any state.
    EXPECT_THAT(error->description(),
                AllOf(HasSubstr("Scan 'bad'"), HasSubstr(opset == 8 ? "SequenceConstruct does not exist at operator set 8" : "state that is")));
  }
}

}  // namespace
}  // namespace platform
