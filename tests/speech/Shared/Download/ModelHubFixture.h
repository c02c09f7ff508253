#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelCachePreservingError.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "platform/sys/Error.h"
#include "platform/sys/FileError.h"
#include "tests/support/HubFake.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio::hubtest {

namespace fs = std::filesystem;
using testsupport::HubFake;
using Level = platform::SystemLog::Level;

// Sortformer's catalogue set is the variant alone, which lets a test choose it.
inline constexpr const char* kSortformer = "TesselInference/diar-streaming-sortformer-coreml";
inline constexpr const char* kLseend = "TesselInference/ls-eend-coreml";
inline constexpr const char* kKokoro = "TesselInference/kokoro-82m-coreml";
inline constexpr const char* kModel = "Model.mlmodelc";
inline constexpr const char* kPinned = "0123456789abcdef0123456789abcdef01234567";
inline constexpr const char* kWeights = "Model.mlmodelc/weights/weight.bin";
inline constexpr const char* kConfig = "config.json";

// One export of a set: every file the hub serves, by repository path.
using Export = std::map<std::string, std::string>;

inline std::vector<std::string> sortedFilesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every regular file below `folder` with its bytes, by path relative to it.
inline std::map<std::string, std::string> contentsBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[entry.path().lexically_relative(folder).string()] = testsupport::fileBytes(entry.path());
    }
  }
  return files;
}

// Everything a models root holds beside its sets, by name: staging, sets aside, locks, notes.
inline std::vector<std::string> besideTheSets(const fs::path& root) {
  std::vector<std::string> names;
  if (!fs::exists(root)) return names;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename().string());
  }
  return names;
}

class PreservingError : public platform::Error, public ModelCachePreservingError {
 public:
  explicit PreservingError(bool preserves)
      : platform::Error("PreservingError", "Test.PreservingError", 1, preserves ? "disk full" : "bad weights"),
        preserves_(preserves) {}
  bool preservesModelCache() const override { return preserves_; }

 private:
  bool preserves_;
};

// A hub fake with the registry pointed at it, a models root under the test's temporary folder,
// a capture of the log, and a tiny network built with the model builder.
class ModelHubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::setBaseURL(hub_.baseURL());
    ModelRegistry::setRevisionOverrides({});
    ModelHub::setOfflineMode(false);
    AppLogger::setMirrorsToConsole(false);
    testsupport::ModelBuilder builder("Model");
    builder.input("x", testsupport::ElementType::float32, {1, 2})
        .output("y", testsupport::ElementType::float32, {1, 2})
        .node("Identity", {"x"}, {"y"});
    bundle_ = builder.writeBundle(scratch_.path());
  }

  void TearDown() override {
    ModelHub::setOfflineMode(false);
    ModelRegistry::setRevisionOverrides({});
    AppLogger::setMirrorsToConsole(true);
  }

  fs::path root() const { return models_.path() / "Models"; }
  fs::path sortformerFolder() const { return root() / "sortformer"; }

  // Publishes the built bundle's files as `<prefix>/<name>/...`; `onnx` replaces model.onnx.
  void publishBundle(const std::string& repo, const std::string& revision, const std::string& at,
                     const std::optional<std::string>& onnx = std::nullopt) {
    for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = entry.path().lexically_relative(bundle_).string();
      std::string bytes = testsupport::fileBytes(entry.path());
      if (relative == "model.onnx" && onnx) bytes = *onnx;
      hub_.putFile(repo, revision, {at + "/" + relative, bytes, relative == "model.onnx"});
    }
  }

  // An export of the Sortformer set: `bundle`'s network as kModel, a weight file (kWeights) and a
  // root configuration (kConfig), each `fill` through and through.
  Export exportOf(const fs::path& bundle, char fill, std::size_t weightBytes, std::size_t configBytes) const {
    Export files;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
      if (entry.is_regular_file()) {
        files[std::string(kModel) + "/" + entry.path().lexically_relative(bundle).string()] =
            testsupport::fileBytes(entry.path());
      }
    }
    files[kWeights] = std::string(weightBytes, fill);
    files[kConfig] = std::string(configBytes, fill);
    return files;
  }
  Export exportOf(char fill, std::size_t weightBytes, std::size_t configBytes) const {
    return exportOf(bundle_, fill, weightBytes, configBytes);
  }

  // Serves `files` as the Sortformer set under "main", the weight file as an lfs file.
  void publish(const Export& files) {
    for (const auto& [path, bytes] : files) hub_.putFile(kSortformer, "main", {path, bytes, path == kWeights});
  }

  // Copies the built bundle into the cache as `folder`/`name`.
  void cacheBundle(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder / name);
    fs::copy(bundle_, folder / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  // Marks the cached Sortformer folder as a download of this build, which the hub may replace.
  void recordDownload(const std::string& revision = "main") {
    ModelCache::writeDownloadRecord(sortformerFolder(), revision);
  }

  void pinSortformer(const std::string& revision) {
    ModelRegistry::setRevisionOverrides({{kSortformer, revision}});
  }

  std::vector<std::string> messages(std::optional<Level> level = std::nullopt) const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.category != "DownloadUtils") continue;
      if (level && record.level != *level) continue;
      out.push_back(record.message);
    }
    return out;
  }

  bool logged(const std::string& message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  std::size_t countStartingWith(const std::string& prefix) const {
    const auto all = messages();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& m) {
      return m.rfind(prefix, 0) == 0;
    }));
  }

  // Waits until the hub has been asked for a file whose path ends in `suffix`; false after 20 s.
  bool waitForRequestOf(const std::string& suffix) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& target : fileRequests()) {
        if (target.ends_with(suffix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // A load of the Sortformer set fails with the file error `code` naming the set's folder.
  void expectLoadFailsNamingTheFolder(int code) {
    try {
      loadSortformer({kModel});
      ADD_FAILURE() << "the load succeeded";
    } catch (const platform::FileError& thrown) {
      EXPECT_EQ(thrown.code(), code);
      ASSERT_TRUE(thrown.filePath());
      EXPECT_EQ(*thrown.filePath(), sortformerFolder());
    }
  }

  std::vector<std::string> fileRequests() const {
    std::vector<std::string> out;
    for (const auto& request : hub_.requests()) {
      if (request.target.find("/resolve/") != std::string::npos) out.push_back(request.target);
    }
    return out;
  }

  ModelHub::ModelMap loadSortformer(const std::vector<std::string>& names, const ProgressHandler& handler = {},
                                    std::stop_token stop = {}) {
    return ModelHub::loadModels(Repo::sortformer, names, root(), platform::MLComputeUnits::cpuOnly,
                                std::string(kModel), DownloadConfig::default_(), handler, stop);
  }

  void downloadSortformer(const std::set<std::string>& additional, const ProgressHandler& handler = {}) {
    ModelHub::download(Repo::sortformer, root(), std::string(kModel), additional, DownloadConfig::default_(),
                       handler, {});
  }

  HubFake hub_;
  testsupport::TemporaryFolder models_;
  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;
  fs::path bundle_;
};

}  // namespace tesselaudio::hubtest
