/*
 * Shared fixture for diarizer model tests. It serves a segmentation bundle and an embedding bundle
 * from a hub fake, keeps model storage in a temporary XDG_DATA_HOME and captures the log. SetUp
 * points ModelRegistry at the fake and resets revision overrides and offline mode, which are
 * class-wide settings, then builds both bundles in scratch. Tests call publish, load models, and
 * judge the result with snapshot, folder, fileRequests and logged.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Repo.h"
#include "tests/support/DiarizerModelBuilder.h"
#include "tests/support/HubFake.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio::diarizermodelstest {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

inline constexpr const char* kRepo = "TesselInference/speaker-diarization-coreml";
// Path of the segmentation network within the repository, used as a request suffix.
inline constexpr const char* kSegmentationOnnx = "pyannote_segmentation.mlmodelc/model.onnx";

// Every file below `folder` with its bytes; empty when there is no folder.
inline std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // A missing folder yields an empty map rather than an error from the iterator.
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Keys are paths relative to folder, so snapshots taken before and after a load can be
    // compared.
    if (entry.is_regular_file()) out[entry.path().lexically_relative(folder).string()] = testsupport::fileBytes(entry.path());
  }
  return out;
}

// The loopback hub serving both stand-ins, XDG_DATA_HOME in a temporary folder and the log captured.
class DiarizerModelsFixture : public testing::Test {
 protected:
  void SetUp() override {
    AppLogger::setMirrorsToConsole(false);
    ModelRegistry::setBaseURL(hub_.baseURL());
    // Clears overrides another test may have set, since these settings are held by the registry
    // class rather than by this fixture.
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    segmentationBundle_ = testsupport::dcSegmentationModel().writeBundle(scratch_.path());
    embeddingBundle_ = testsupport::levelEmbeddingModel().writeBundle(scratch_.path());
  }

  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  // Serves both bundles; without `withOnnx` as the public hub does, with coremldata.bin only.
  void publish(bool withOnnx = true) {
    for (const auto& bundle : {segmentationBundle_, embeddingBundle_}) {
      for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        const auto relative = entry.path().lexically_relative(bundle).string();
        // Only regular files are served, each under "<bundle name>/<relative path>" at the
        // diarizer repository's revision.
        if (!entry.is_regular_file() || (relative == "model.onnx" && !withOnnx)) continue;
        hub_.putFile(kRepo, Repo(Repo::diarizer).revision(),
                     {bundle.filename().string() + "/" + relative, testsupport::fileBytes(entry.path()), relative == "model.onnx"});
      }
    }
  }

  // The diarizer's models folder below XDG_DATA_HOME, which the fixture points at data_.
  fs::path folder() const { return data_.path() / "TesselAudio" / "Models" / "speaker-diarization"; }

  std::size_t fileRequests(const std::string& ending = "") const {
    const auto requests = hub_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
      // Only targets containing "/resolve/" count, so file downloads are counted and other hub
      // requests are not.
      return request.target.find("/resolve/") != std::string::npos && request.target.ends_with(ending);
    }));
  }

  bool logged(const std::string& category, const std::string& message) const {
    const auto records = log_.records();
    return std::any_of(records.begin(), records.end(), [&](const auto& record) {
      return record.category == category && record.message == message;
    });
  }

  testsupport::HubFake hub_;
  testsupport::TemporaryFolder data_;
  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;
  // Declared after data_ so that its path is available when the variable is set; the next member
  // unsets CI for the test.
  testsupport::ScopedVariable dataHome_{"XDG_DATA_HOME", data_.path().string()};
  testsupport::ScopedVariable ci_{"CI", std::nullopt};
  fs::path segmentationBundle_;
  fs::path embeddingBundle_;
};

}  // namespace tesselaudio::diarizermodelstest
