/*
 * Checks OfflineDiarizerManager::prepareModels against the hub fake from the shared fixture. The
 * tests cover a second call reusing the loaded set, a forced load clearing the repository folder
 * first, and a failed first load falling back to one fresh download and compile. Tests damage
 * placed files on disk after a first placement. They then read the manager's models, the fixture's
 * per-file request counts and the order and level of logged messages to tell which path ran.
 * Cancellation and unrunnable bundles must end before any fetch of the set.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/speech/Diarizer/Offline/Core/OfflineDiarizerManagerFixture.h"
#include "tests/support/HubFake.h"
#include "tests/support/OfflineDiarizerModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::SystemLog::Level;
using testsupport::HubFake;

// Whether `text` is `prefix`, digits, ".", exactly `decimals` digits, then `suffix`.
bool hasSeconds(const std::string& text, const std::string& prefix, std::size_t decimals, const std::string& suffix) {
  // The size check stops prefix and suffix from overlapping. With text "ab", prefix "ab" and
  // suffix "b", both ends match but 2 < 3, and without the check the substr length below would
  // wrap around.
  if (!text.starts_with(prefix) || !text.ends_with(suffix) || text.size() < prefix.size() + suffix.size()) return false;
  const std::string number = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  const auto point = number.find('.');
  // Needs at least one digit before the point and exactly `decimals` after it. With 3 decimals,
  // "0.123" passes, while ".123" and "0.12" do not.
  if (point == std::string::npos || point == 0 || number.size() - point - 1 != decimals) return false;
  const auto digits = [](const std::string& part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Signs, exponents or a second point fail the digit check.
  return digits(number.substr(0, point)) && digits(number.substr(point + 1));
}

class OfflineDiarizerPrepareModelsTest : public OfflineDiarizerHubFixture {
 protected:
  // PLDA files of the published length, so that only reading them shows the damage.
  static std::string damagedPlda() { return "X" + goodPlda().substr(1); }
  // An object with empty tensors, padded with spaces to the good file's length, so it is valid
  // JSON that lacks psi.
  static std::string pldaWithoutPsi() {
    std::string text = R"({"tensors": {}})";
    return text + std::string(goodPlda().size() - text.size(), ' ');
  }
  // 128 ones, the psi the tests expect after a good load.
  static std::string goodPlda() { return testsupport::pldaParametersJson(std::vector<float>(128, 1.0f)); }
  // Overwrites the cached copy in place; truncation leaves none of the old bytes behind.
  void damagePlacedPlda(const std::string& bytes) {
    std::ofstream(folder_ / "speaker-diarization" / "plda-parameters.json", std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(OfflineDiarizerPrepareModelsTest, SecondCallLoadsNothing) {
  publish();
  manager_.prepareModels();
  const auto models = manager_.models();
  ASSERT_TRUE(models);
  EXPECT_TRUE(fs::is_regular_file(modelsRoot() / "speaker-diarization" / "Segmentation.mlmodelc" / "model.onnx"));
  // Request count after the first prepare; the second call must add none.
  const auto requests = hub_.requests().size();

  manager_.prepareModels();
  // The same models pointer shows the set was not reloaded.
  EXPECT_EQ(manager_.models(), models);
  EXPECT_EQ(hub_.requests().size(), requests);

  const auto all = messages();
  // Five messages are expected, in order: initialization, two prewarm timings with three decimals,
  // the load line, then the skip line from the second call.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], "Offline diarizer models initialized");
  EXPECT_TRUE(hasSeconds(all[1], "Segmentation model prewarmed in ", 3, "s")) << all[1];
  EXPECT_TRUE(hasSeconds(all[2], "Embedding stack prewarmed in ", 3, "s")) << all[2];
  EXPECT_EQ(all[3], "Offline diarizer models loaded from " + modelsRoot().string());
  EXPECT_EQ(all[4], "Offline diarizer models already prepared; skipping load");
  // Nothing here warns about the operating system.
  for (const auto& r : records()) EXPECT_LT(r.level, Level::warning) << r.message;
}

TEST_F(OfflineDiarizerPrepareModelsTest, ForcedLoadStartsFromAnEmptyRepositoryFolder) {
  publish();
  // No repository folder yet: nothing to purge, a normal load.
  manager_.prepareModels(folder_ / "." / "models" / ".." / "", std::nullopt, true);
  const auto first = manager_.models();
  ASSERT_TRUE(first);
  EXPECT_EQ(position("Offline diarizer models loaded from " + folder_.path().string()), 3);
  EXPECT_EQ(position("Failed to purge"), -1);

  {
    std::ofstream(folder_ / "speaker-diarization" / "stale.bin") << "stale";
  }
  // A leftover the record lists is the download's own, which a forced load removes with it.
  ModelCache::writeDownloadRecord(folder_ / "speaker-diarization", "main");
  // Counting segmentation fetches before the forced load shows that the forced load downloads that
  // file exactly once more instead of reusing the cache.
  const auto segmentationRequests = fileRequests("Segmentation.mlmodelc/model.onnx");
  manager_.prepareModels(folder_.path(), std::nullopt, true);
  // A forced load produces a new models object, not the one from the first load.
  EXPECT_NE(manager_.models(), first);
  EXPECT_FALSE(fs::exists(folder_ / "speaker-diarization" / "stale.bin"));
  EXPECT_EQ(fileRequests("Segmentation.mlmodelc/model.onnx"), segmentationRequests + 1);
}

TEST_F(OfflineDiarizerPrepareModelsTest, DamagedFileIsFetchedAgainOnce) {
  publish();
  // Bytes the hub does not list are never placed, so the damage happens on disk, after placing.
  OfflineDiarizerManager(OfflineDiarizerConfig::default_()).prepareModels(folder_.path());
  damagePlacedPlda(damagedPlda());
  manager_.prepareModels(folder_.path());

  ASSERT_TRUE(manager_.models());
  EXPECT_EQ(manager_.models()->pldaPsi, std::vector<double>(128, 1.0));
  // Two PLDA fetches in all: the placing manager's and the fallback's. The damaged copy keeps the
  // published length, so manager_'s first load reads it without fetching it again.
  EXPECT_EQ(fileRequests("plda-parameters.json"), 2u);
  // The error, the fallback notice and the completion line must appear in that order. The
  // completion time has two decimals and ends with the folder.
  const int failed = position(
      "Initial offline diarizer model load failed: The data is not valid: plda-parameters.json is not JSON");
  const int fallback = position("Attempting fallback download and compilation");
  const int completed = position("Fallback download + compile completed in ");
  ASSERT_GE(failed, 0);
  EXPECT_GT(fallback, failed);
  EXPECT_GT(completed, fallback);
  const std::string line = messages()[static_cast<std::size_t>(completed)];
  EXPECT_TRUE(hasSeconds(line, "Fallback download + compile completed in ", 2, "s at " + folder_.path().string()))
      << line;
  EXPECT_EQ(records()[static_cast<std::size_t>(failed)].level, Level::error);
}

TEST_F(OfflineDiarizerPrepareModelsTest, BothLoadsFailingGiveTheSecondError) {
  publish();
  OfflineDiarizerManager(OfflineDiarizerConfig::default_()).prepareModels(folder_.path());
  // The placed file is damaged, and the export the fallback fetches has a PLDA without psi.
  damagePlacedPlda(damagedPlda());
  // Replacing the hub's PLDA file gives the fallback valid JSON without psi. The second load
  // therefore also fails, with a different error than the first.
  hub_.putFile(kRepo, Repo(Repo::diarizer).revision(), HubFake::File{"plda-parameters.json", pldaWithoutPsi()});
  const auto before = manager_.models();
  try {
    manager_.prepareModels(folder_.path());
    FAIL() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.description(), "Processing failed: Failed to decode PLDA psi parameters");
  }
  // A failed prepare leaves the manager's models as they were before the call.
  EXPECT_EQ(manager_.models(), before);
  EXPECT_GE(position("Initial offline diarizer model load failed: "), 0);
  // The thrown error is the fallback's, and it is also the last logged message, at error level.
  EXPECT_EQ(messages().back(), "Fallback offline diarizer model load failed: Processing failed: Failed to decode PLDA "
                               "psi parameters");
  EXPECT_EQ(records().back().level, Level::error);
}

// A bundle the hub lists without its network could not run here: nothing of the set is fetched.
TEST_F(OfflineDiarizerPrepareModelsTest, BundleThisBuildCannotRunIsNeverFetched) {
  // Removing model.onnx before publish() means the hub never lists it.
  fs::remove(published_ / "Segmentation.mlmodelc" / "model.onnx");
  publish();
  EXPECT_THROW(manager_.prepareModels(folder_.path()), DownloadError);

  EXPECT_FALSE(manager_.models());
  // The bundle's other files are not requested either, so the check happens before any download.
  EXPECT_EQ(fileRequests("Segmentation.mlmodelc/coremldata.bin"), 0u);
  EXPECT_FALSE(fs::exists(folder_ / "speaker-diarization" / "Segmentation.mlmodelc"));
  const auto all = messages();
  // Only the initial failure is logged; no fallback is attempted for this error.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].starts_with("Initial offline diarizer model load failed: ") &&
              all[0].ends_with("no model.onnx in Segmentation.mlmodelc"))
      << all[0];
}

TEST_F(OfflineDiarizerPrepareModelsTest, PrewarmFailureLeavesTheModelsLoaded) {
  // A segmentation model that cannot take a whole window of zeros.
  fs::remove_all(published_ / "Segmentation.mlmodelc");
  testsupport::ModelBuilder narrow("Segmentation");
  // One channel of 1000 samples in and out through an identity node, so prewarming with a full
  // window fails.
  narrow.input("audio", testsupport::ElementType::float32, {1, 1, 1000})
      .output("segments", testsupport::ElementType::float32, {1, 1, 1000})
      .node("Identity", {"audio"}, {"segments"});
  narrow.writeBundle(published_.path());
  publish();
  manager_.prepareModels(folder_.path());

  EXPECT_TRUE(manager_.models());
  EXPECT_GE(position("Segmentation prewarm skipped: "), 0);
  EXPECT_GE(position("Embedding stack prewarmed in "), 0);
  EXPECT_GE(position("Offline diarizer models loaded from "), 0);
  // A prewarm failure is logged and skipped. It does not count as a failed load, so no fallback
  // runs.
  EXPECT_EQ(position("Attempting fallback"), -1);
}

TEST_F(OfflineDiarizerPrepareModelsTest, CancellationIsNoFailure) {
  publish();
  std::stop_source stop;
  // Stop is requested before the call. Prepare throws CancellationError, stores no models and logs
  // nothing, so cancellation is never reported as a load failure.
  stop.request_stop();
  EXPECT_THROW(manager_.prepareModels(folder_.path(), std::nullopt, false, stop.get_token()),
               platform::CancellationError);
  EXPECT_FALSE(manager_.models());
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace tesselaudio
