/*
 * Checks that a bundle the runtime cannot execute is refused by ModelHub::loadModels and that the
 * refusal sticks without a second network fetch. Each case builds a one-node network with
 * ModelBuilder and serves its bundle files from a fresh HubFake, which ModelRegistry::setBaseURL
 * points the loader at. The same load then runs twice into one temporary root. The first start
 * must throw UnsupportedModelFormatError and the second a DownloadError of case doesNotOpen.
 * Neither start may leave a sortformer folder, and the hub's request log must show model.onnx
 * fetched once per case.
 */
#include "speech/Shared/Download/UnsupportedModelFormatError.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "platform/ml/MLComputeUnits.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Repo.h"
#include "tests/support/HubFake.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ElementType;
using testsupport::HubFake;
using testsupport::ModelBuilder;

constexpr const char* kSortformer = "TesselInference/diar-streaming-sortformer-coreml";
constexpr const char* kModel = "Model.mlmodelc";

// Reads the whole file in binary mode, so the hub serves the bundle's bytes unchanged.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A network this build cannot run never takes the place of a set: the load that fetched it fails
// without fetching it again, and the fetched set is not kept.
TEST(UnsupportedModelFormatErrorTest, NetworkTheRuntimeCannotRunNeverTakesThePlace) {
  struct Case {
    const char* name;
    std::function<void(ModelBuilder&)> build;
    const char* needs;
  };
  const Case cases[] = {
      {"unknown operator",
       [](ModelBuilder& model) {
         model.input("x", ElementType::float32, {1, 2})
             .output("y", ElementType::float32, {1, 2})
             .node("NoSuchOperator", {"x"}, {"y"});
       },
       "NoSuchOperator"},
      {"unknown element type",
       [](ModelBuilder& model) {
         constexpr auto kBfloat16 = static_cast<ElementType>(16);
         // Input and output both use the cast type; the expected description names the input 'x'
         // rather than an operator.
         model.input("x", kBfloat16, {1, 2}).output("y", kBfloat16, {1, 2}).node("Identity", {"x"}, {"y"});
       },
       "'x'"},
  };
  // Console mirroring stays off while the expected failures are logged and is switched back on
  // after every case has run.
  AppLogger::setMirrorsToConsole(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubFake hub;
    // Each case gets its own hub, so the request count below covers only that case's fetches.
    ModelRegistry::setBaseURL(hub.baseURL());
    const testsupport::TemporaryFolder models;
    ModelBuilder model("Model");
    c.build(model);
    const fs::path bundle = model.writeBundle(models.path() / "built");
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = entry.path().lexically_relative(bundle).string();
      // Each bundle file is served on branch main under Model.mlmodelc plus its relative path; for
      // example, built/model.onnx is served as Model.mlmodelc/model.onnx.
      hub.putFile(kSortformer, "main",
                  {std::string(kModel) + "/" + relative, fileText(entry.path()), relative == "model.onnx"});
    }

    const fs::path root = models.path() / "Models";
    for (int start = 0; start < 2; ++start) {
      // The first start fetches and refuses it; the next one remembers the listing that did not open.
      try {
        ModelHub::loadModels(Repo::sortformer, {kModel}, root, platform::MLComputeUnits::cpuOnly,
                             std::string(kModel), DownloadConfig::default_(), {}, {});
        ADD_FAILURE() << "no error";
      } catch (const UnsupportedModelFormatError& error) {
        EXPECT_EQ(start, 0);
        EXPECT_TRUE(error.preservesModelCache());
        EXPECT_THAT(error.description(), HasSubstr("Model.mlmodelc needs what this build cannot run"));
        EXPECT_THAT(error.description(), HasSubstr(c.needs));
      } catch (const DownloadError& error) {
        EXPECT_EQ(start, 1);
        EXPECT_EQ(error.errorCase(), DownloadError::Case::doesNotOpen);
        EXPECT_THAT(error.description(), HasSubstr(c.needs));
      }
      // Checked after every start, whichever error it threw.
      EXPECT_FALSE(fs::exists(root / "sortformer"));
    }
    // Once across both starts: the listing has not changed.
    int networkRequests = 0;
    for (const auto& request : hub.requests()) {
      if (request.target.ends_with("/model.onnx")) ++networkRequests;
    }
    EXPECT_EQ(networkRequests, 1);
  }
  AppLogger::setMirrorsToConsole(true);
}

}  // namespace
}  // namespace tesselaudio
