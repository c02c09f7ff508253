// Dropout runs as inference does; training mode with a ratio above 0 is refused, at load when both
// are constants, else when the run meets them.

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/MLModelError.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

using testsupport::ElementType;
using testsupport::ModelBuilder;
using testsupport::TensorValue;
using ::testing::HasSubstr;

TEST(DropoutTest, TrainingModeWithARatioAboveZeroIsRefusedAndEverythingElsePassesTheInputThrough) {
  struct Case {
    const char* name;
    std::optional<double> ratio;     // none: omitted
    bool ratioIsInput;               // fed at run time instead of an initializer
    std::optional<bool> training;    // none: omitted
    bool trainingIsInput;
    // Which stage must throw and with which code. An empty value means that stage must succeed.
    std::optional<MLModelError::Code> loadError, runError;
  };
  using Code = MLModelError::Code;
  // Refusal at load needs both training and ratio to be constants. An omitted ratio counts as its
  // default, above 0. When either one is a graph input, the refusal moves to the run and carries
  // Code::generic.
  const Case cases[] = {
      {"inference by default", std::nullopt, false, std::nullopt, false, std::nullopt, std::nullopt},
      {"inference with a ratio", 0.5, false, false, false, std::nullopt, std::nullopt},
      {"training with a zero ratio", 0.0, false, true, false, std::nullopt, std::nullopt},
      {"training with a zero ratio fed at run time", 0.0, true, true, true, std::nullopt, std::nullopt},
      {"training with constant ratio", 0.3, false, true, false, Code::invalidModel, std::nullopt},
      {"training with the default ratio", std::nullopt, false, true, false, Code::invalidModel, std::nullopt},
      {"training fed at run time", 0.3, false, true, true, std::nullopt, Code::generic},
      {"ratio fed at run time", 0.3, true, true, false, std::nullopt, Code::generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder net("Dropout");
    // The mask is declared as bool 2x2. Every passing case expects it all true and y equal to x.
    net.input("x", ElementType::float32, {2, 2}).output("y", ElementType::float32, {2, 2}).output("mask", ElementType::bool_, {2, 2});
    std::map<std::string, ml::Tensor> feeds;
    ml::Tensor x(ml::ElementType::float32, {2, 2});
    for (int i = 0; i < 4; ++i) x.data<float>()[i] = static_cast<float>(i + 1);
    feeds["x"] = x;
    // An absent optional input gets an empty name. With the ratio omitted but training given, this
    // keeps "t" in the third position: {"x", "", "t"}.
    std::vector<std::string> inputs = {"x", c.ratio ? "r" : "", c.training ? "t" : ""};
    // A scalar graph input fed at run time, so its value is unknown at load.
    if (c.ratio && c.ratioIsInput) {
      net.input("r", ElementType::float32, {});
      ml::Tensor r(ml::ElementType::float32, {});
      r.data<float>()[0] = static_cast<float>(*c.ratio);
      feeds["r"] = r;
    } else if (c.ratio) {
      net.initializer("r", {ElementType::float32, {}, {*c.ratio}});
    }
    if (c.training && c.trainingIsInput) {
      net.input("t", ElementType::bool_, {});
      ml::Tensor t(ml::ElementType::bool_, {});
      t.data<bool>()[0] = *c.training;
      feeds["t"] = t;
    } else if (c.training) {
      // The bool initializer is written from a double, 1.0 for true and 0.0 for false.
      net.initializer("t", {ElementType::bool_, {}, {*c.training ? 1.0 : 0.0}});
    }
    while (!inputs.empty() && inputs.back().empty()) inputs.pop_back();
    net.node("Dropout", inputs, {"y", "mask"}).named("drop");
    testsupport::TemporaryFolder folder;
    std::shared_ptr<const ml::Graph> graph;
    try {
      graph = ml::Graph::load(net.serialize(), folder.path());
      // Reached only when load succeeded, which is a failure for a case that expects a load error.
      EXPECT_FALSE(c.loadError) << "loaded";
    } catch (const MLModelError& e) {
      ASSERT_TRUE(c.loadError) << e.description();
      EXPECT_EQ(e.errorCode(), *c.loadError);
      EXPECT_THAT(e.description(), HasSubstr("'drop'"));
      // A case refused at load has nothing to run.
      continue;
    }
    if (!graph) continue;
    try {
      const auto out = graph->run(feeds);
      EXPECT_FALSE(c.runError) << "ran";
      for (int i = 0; i < 4; ++i) {
        // x holds 1 to 4, so an unchanged pass-through compares exactly with i + 1.
        EXPECT_EQ(out.at("y").data<float>()[i], i + 1);
        EXPECT_TRUE(out.at("mask").data<bool>()[i]);
      }
    } catch (const MLModelError& e) {
      ASSERT_TRUE(c.runError) << e.description();
      EXPECT_EQ(e.errorCode(), *c.runError);
      EXPECT_THAT(e.description(), HasSubstr("'drop'"));
    }
  }
}

}  // namespace
}  // namespace platform
