#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/SystemLog.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "speech/Shared/AppLogger.h"
#include "tests/support/MultilingualModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio::multilingualtest {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using Level = platform::SystemLog::Level;
using testsupport::BundleForm;
using testsupport::MultilingualAsset;
using testsupport::MultilingualStandIn;
using Assets = std::map<MultilingualAsset, BundleForm>;

inline constexpr const char* kCategory = "NemotronMultilingualStreaming";
// The stand-ins' blank id (their vocabulary size).
inline constexpr std::int64_t kBlank = 12;
// Encoder with the bare decoder and joint, compiled.
inline const Assets kBarePair{{MultilingualAsset::encoder, BundleForm::compiled},
                              {MultilingualAsset::decoder, BundleForm::compiled},
                              {MultilingualAsset::joint, BundleForm::compiled}};
// The system log files the recogniser's warnings with the error type.
inline constexpr Level kWarning = Level::error;

// A scratch folder for model folders, the recogniser's log captured and kept off the console.
class MultilingualLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  fs::path writeFolder(const std::string& name, const Assets& assets, const MultilingualStandIn& standIn = {}) {
    const fs::path folder = testsupport::writeMultilingualModelFolder(scratch_ / name, standIn, assets);
    // A download of this build, which may keep its compiled models beside their packages.
    tesselaudio::ModelCache::writeDownloadRecord(folder, "main");
    return folder;
  }

  // The recogniser's log lines since the test began or since forgetLog().
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : records()) out.push_back(record.message);
    return out;
  }

  std::vector<std::string> messagesAt(Level level) const {
    std::vector<std::string> out;
    for (const auto& record : records()) {
      if (record.level == level) out.push_back(record.message);
    }
    return out;
  }

  void forgetLog() { logStart_ = log_.records().size(); }

  bool logged(const std::string& message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  std::size_t countLogged(const std::string& message) const {
    const auto all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }

  bool loggedStartingWith(const std::string& prefix) const {
    const auto all = messages();
    return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); });
  }

  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;

 private:
  std::vector<platform::SystemLog::Record> records() const {
    std::vector<platform::SystemLog::Record> out;
    const auto all = log_.records();
    for (std::size_t i = logStart_; i < all.size(); ++i) {
      if (all[i].category == kCategory) out.push_back(all[i]);
    }
    return out;
  }

  std::size_t logStart_ = 0;
};

// Predictions a model has run so far; 0 for none.
inline std::uint64_t predictions(const std::shared_ptr<const platform::MLModel>& model) {
  return model ? model->predictionCount() : 0;
}

}  // namespace tesselaudio::multilingualtest
