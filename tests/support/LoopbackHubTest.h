#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/support/HubFake.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace testsupport {

// A loopback hub in place of the model hub, the user's data folder (and so the models root) in a
// temporary folder, a scratch folder for stand-in sets, and the system log captured.
class LoopbackHubTest : public testing::Test {
 protected:
  void SetUp() override {
    tesselaudio::ModelRegistry::setBaseURL(hub_.baseURL());
    tesselaudio::ModelRegistry::setRevisionOverrides({});
    tesselaudio::ModelHub::setOfflineMode(false);
    tesselaudio::AppLogger::setMirrorsToConsole(false);
  }

  void TearDown() override {
    tesselaudio::ModelHub::setOfflineMode(false);
    tesselaudio::AppLogger::setMirrorsToConsole(true);
  }

  std::filesystem::path modelsRoot() const { return data_.path() / "TesselAudio" / "Models"; }

  // The paths of the files fetched from the hub's main revision, in request order.
  std::vector<std::string> requestedFiles() const {
    std::vector<std::string> files;
    for (const auto& request : hub_.requests()) {
      const auto at = request.target.find("/resolve/main/");
      if (at != std::string::npos) files.push_back(request.target.substr(at + 14));
    }
    return files;
  }

  bool requested(const std::string& prefix) const {
    const auto files = requestedFiles();
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.starts_with(prefix); });
  }

  std::vector<std::string> lines(const std::string& category) const { return log_.messages(category); }

  bool logged(const std::string& category, const std::string& line) const {
    const auto all = lines(category);
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  TemporaryFolder data_;
  ScopedVariable dataHome_{"XDG_DATA_HOME", data_.path().string()};
  TemporaryFolder scratch_;
  HubFake hub_;
  SystemLogCapture log_;
};

}  // namespace testsupport
