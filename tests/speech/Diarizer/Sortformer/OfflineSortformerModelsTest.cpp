/*
 * Tests how the offline Sortformer diarizer obtains its model. It can load a compiled bundle or a
 * package from disk with chosen compute units, take a ready OfflineSortformerModels object, or
 * download from a hub served on loopback into the library's models folder. Each load is checked
 * through the log lines tagged OfflineSortformerModels, through isAvailable, and by running a
 * short recording whose oracle slot must come back. A failed load must leave the previous model in
 * place. A hub bundle lacking model.onnx must be refused before anything is stored.
 */
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Diarizer/Sortformer/OfflineSortformerModels.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "speech/Diarizer/Sortformer/OfflineSortformerDiarizer.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/SortformerModelBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;

// Hub repository the downloads read from. The tests place bundles under it on the main revision.
constexpr const char* kRepo = "TesselInference/diar-streaming-sortformer-coreml";

// True when `line` is `prefix`, a duration written "X.XX" (digits, a point, two digits) and `suffix`.
bool isTimedLine(const std::string& line, const std::string& prefix, const std::string& suffix) {
  // Requires at least four characters between prefix and suffix, the shortest form being "X.XX".
  // For example, "0.37" passes, while "12.5" fails because only one digit follows the point.
  if (!line.starts_with(prefix) || !line.ends_with(suffix) || line.size() < prefix.size() + suffix.size() + 4) {
    return false;
  }
  const std::string number = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  const auto point = number.find('.');
  // The point must not come first, and exactly two characters must follow it.
  if (point == std::string::npos || point == 0 || number.size() - point != 3) return false;
  return std::all_of(number.begin(), number.end(), [](char c) { return c == '.' || std::isdigit(c); });
}

// The hub on loopback, the library's models folder (under XDG_DATA_HOME) in a temporary folder.
class OfflineSortformerModelsTest : public testsupport::LoopbackHubTest {
 protected:
  // Only loader messages count, so the diarizer's own run lines do not affect the counts.
  std::vector<std::string> loaderLines() const { return lines("OfflineSortformerModels"); }

  // A short recording of the oracle's slot `slot`.
  static std::vector<float> speech(int slot) { return testsupport::sortformerBandAudio(slot, 16'000); }

  testsupport::TemporaryFolder folder_;
};

TEST_F(OfflineSortformerModelsTest, InitializeLoadsCompiledModelsAndCompilesPackages) {
  struct Case {
    const char* name;
    bool package;
    platform::MLComputeUnits units;
    int raw;
  };
  // raw is the integer the load line prints for each compute-unit setting.
  const Case cases[] = {
      {"compiled, CPU only", false, platform::MLComputeUnits::cpuOnly, 0},
      {"compiled, CPU and GPU", false, platform::MLComputeUnits::cpuAndGPU, 1},
      {"package, all", true, platform::MLComputeUnits::all, 2},
      {"package, CPU and Neural Engine", true, platform::MLComputeUnits::cpuAndNeuralEngine, 3},
  };
  const auto oracle = testsupport::sortformerOfflineBandOracleModel();
  const auto compiled = oracle.writeBundle(folder_ / "compiled");
  const auto package = oracle.writePackage(folder_ / "package");
  // The package folder ends in .mlpackage, and initialize must accept it alongside the compiled
  // bundle.
  ASSERT_EQ(package.extension(), ".mlpackage");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = loaderLines().size();
    OfflineSortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    diarizer.initialize(c.package ? package : compiled, c.units);
    EXPECT_TRUE(diarizer.isAvailable());
    const auto lines = loaderLines();
    // Each initialize adds exactly one timed load line.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(isTimedLine(lines.back(), "Loaded offline Sortformer model in ",
                            "s (computeUnits=" + std::to_string(c.raw) + ")"))
        << lines.back();
    // Getting slot 3 back shows that the loaded model actually ran.
    EXPECT_EQ(diarizer.processComplete(speech(3), std::nullopt)->speakers().begin()->first, 3);
  }
}

TEST_F(OfflineSortformerModelsTest, ModelsCanBeReplacedAndAFailedLoadKeepsThem) {
  OfflineSortformerDiarizer diarizer;
  diarizer.initialize(testsupport::sortformerOfflineBandOracleModel().writeBundle(folder_ / "oracle"));
  // The swapping oracle puts slot 0's voice into slot 1 in a short recording.
  const auto swapping = testsupport::sortformerOfflineBandOracleModel({}, true).writeBundle(folder_ / "swapping");
  EXPECT_EQ(diarizer.processComplete(speech(0), std::nullopt)->speakers().begin()->first, 0);
  diarizer.initialize(swapping);
  EXPECT_EQ(diarizer.processComplete(speech(0), std::nullopt)->speakers().begin()->first, 1);

  // Missing bundles and missing packages both throw MLModelError.
  EXPECT_THROW(diarizer.initialize(folder_ / "missing.mlmodelc"), platform::MLModelError);
  EXPECT_THROW(diarizer.initialize(folder_ / "missing.mlpackage"), platform::MLModelError);
  // After the failed loads, the swapping model stays loaded and still reports slot 1.
  EXPECT_TRUE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.processComplete(speech(0), std::nullopt)->speakers().begin()->first, 1);

  // A ready OfflineSortformerModels object replaces the current model as well.
  diarizer.initialize(OfflineSortformerModels(
      OfflineSortformerConfig::offlineV2_1(),
      std::make_shared<const platform::MLModel>(testsupport::sortformerOfflineBandOracleModel().writeBundle(folder_ / "again")),
      0));
  EXPECT_EQ(diarizer.processComplete(speech(0), std::nullopt)->speakers().begin()->first, 0);
}

TEST_F(OfflineSortformerModelsTest, InitializeFromHuggingFaceFetchesTheOfflineBundle) {
  struct Case {
    const char* name;
    ModelNames::Sortformer::ModelPrecision precision;
    std::string file;
  };
  const Case cases[] = {
      {"fp16", ModelNames::Sortformer::ModelPrecision::fp16, "v3/fp16/SortformerOffline_v2.1.mlmodelc"},
      {"palettized", ModelNames::Sortformer::ModelPrecision::palettized,
       "v3/palettized/SortformerOffline_v2.1.mlmodelc"},
  };
  const auto bundle = testsupport::sortformerOfflineBandOracleModel().writeBundle(folder_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hub serves the bundle at the path for this precision.
    hub_.putFolder(kRepo, "main", c.file, bundle);
    const auto before = loaderLines().size();

    OfflineSortformerDiarizer diarizer(OfflineSortformerConfig(c.precision));
    diarizer.initializeFromHuggingFace(platform::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(diarizer.isAvailable());
    // The download lands under modelsRoot()/sortformer at the same relative path.
    EXPECT_TRUE(fs::is_regular_file(modelsRoot() / "sortformer" / c.file / "model.onnx"));
    const auto lines = loaderLines();
    // Exactly two lines appear: the download notice, then the timed load line.
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "Downloading offline Sortformer model: " + c.file + "...");
    EXPECT_TRUE(isTimedLine(lines.back(), "Offline Sortformer model loaded from HuggingFace in ", "s")) << lines.back();
    EXPECT_EQ(diarizer.processComplete(speech(2), std::nullopt)->speakers().begin()->first, 2);
  }
}

// A bundle the hub lists without its network could not run here: nothing of the set is fetched.
TEST_F(OfflineSortformerModelsTest, BundleThisBuildCannotRunIsNeverFetched) {
  const auto bundle = testsupport::sortformerOfflineBandOracleModel().writeBundle(folder_.path());
  // Without model.onnx, the bundle lacks what this build runs.
  fs::remove(bundle / "model.onnx");
  const std::string file = "v3/fp16/SortformerOffline_v2.1.mlmodelc";
  hub_.putFolder(kRepo, "main", file, bundle);

  OfflineSortformerDiarizer diarizer;
  EXPECT_THROW(diarizer.initializeFromHuggingFace(platform::MLComputeUnits::cpuOnly), DownloadError);
  EXPECT_FALSE(diarizer.isAvailable());
  // Nothing of the bundle is left in the models folder, and no load line is written.
  EXPECT_FALSE(fs::exists(modelsRoot() / "sortformer" / file));
  const auto lines = loaderLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Offline Sortformer model loaded"); }),
            0);
}

}  // namespace
}  // namespace tesselaudio
