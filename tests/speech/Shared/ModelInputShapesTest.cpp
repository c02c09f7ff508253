// Open input axes take the values an engine feeds: the last open axis what the fixed axes leave,
// rounded up; LocalVQE's open microphone and reference inputs take the samples of one call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "speech/Enhancement/LocalVQE/LocalVqeError.h"
#include "speech/Enhancement/LocalVQE/LocalVqeManager.h"
#include "speech/Shared/ModelInputShapes.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/LocalVqeModelBuilder.h"
#include "tests/support/OutputPerturbation.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

using Shape = std::vector<std::int64_t>;

TEST(ModelInputShapesTest, OpenAxesTakeWhatTheFixedAxesLeave) {
  struct Case {
    Shape shape;
    std::int64_t count;
    Shape sized;
  };
  const Case cases[] = {
      {{1, 0}, 256, {1, 256}},
      {{0, 0, 0}, 160000, {1, 1, 160000}},
      {{1, 0, 1}, 256, {1, 256, 1}},
      {{1, 80000, 0}, 80000, {1, 80000, 1}},
      {{1, 3, 0}, 10, {1, 3, 4}},         // rounded up: the array holds at least the values
      {{1, 1 << 30, 0}, 7, {1, 1 << 30, 1}},  // fixed axes past the count leave the open one 1
      {{1, 256}, 128, {1, 256}},          // nothing open: the declared shape
      {{}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape));
    EXPECT_EQ(hasOpenAxis(c.shape), c.shape != c.sized);
    EXPECT_EQ(shapeHolding(c.shape, c.count), c.sized);
  }
}

TEST(ModelInputShapesTest, LocalVqeSizesOpenMicrophoneAndReferenceInputs) {
  testsupport::TemporaryFolder folder;
  const auto bundle = testsupport::localVqeModelName(256) + ".mlmodelc";
  const auto run = [&](const std::filesystem::path& models) {
    const LocalVqeManager vqe({LocalVqeVariant::v12, LocalVqeChunk::realtime16ms},
                              std::make_shared<platform::MLModel>(models / bundle));
    const auto mic = testsupport::sine(440, 16000, 1000, 0.3f);
    return vqe.process(mic, std::vector<float>(mic.size(), 0.0f));
  };
  testsupport::localVqeStandIn().writeBundle(folder.path() / "fixed");
  testsupport::localVqeStandIn().writeBundle(folder.path() / "open");
  testsupport::openInputAxes(folder.path() / "open" / bundle, {"mic", "ref"});
  EXPECT_EQ(run(folder.path() / "open"), run(folder.path() / "fixed"));

  // Its states carry from call to call: an open one has no size to keep.
  testsupport::localVqeStandIn().writeBundle(folder.path() / "open states");
  testsupport::openInputAxes(folder.path() / "open states" / bundle);
  EXPECT_THROW(run(folder.path() / "open states"), LocalVqeError);
}

}  // namespace
}  // namespace tesselaudio
