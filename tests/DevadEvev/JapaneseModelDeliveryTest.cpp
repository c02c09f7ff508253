#include "DevadEvev/JapaneseSpeechBackend.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevadEvev/FileTranscriber.h"
#include "DevadEvev/LiveTranscriber.h"
#include "platform/sys/Error.h"
#include "tests/DevadEvev/JapaneseBackendFixture.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/support/ScopedVariable.h"

namespace devadevev {
namespace {

namespace fs = std::filesystem;
using Failure = LiveTranscriber::Failure;
using testing::HasSubstr;

constexpr const char* kRepository = "TesselInference/parakeet-0.6b-ja-coreml";
const char* const kBundles[] = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc",
                                "Jointerv2.mlmodelc"};

// Every file below `folder` with its size, by relative path.
std::map<std::string, std::uintmax_t> filesBelow(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = entry.file_size();
  }
  return files;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// The Japanese models as a Linux user meets them: nothing placed, the public hub's Core ML set,
// a mirror of ONNX exports, a set placed by hand.
class JapaneseModelDeliveryTest : public testsupport::JapaneseBackendFixture {
 public:
  std::string modelsNotice() const {
    return "日本語の音声認識モデルを取得できませんでした。モデルを " + modelFolder().string() +
           " に置くか、環境変数 REGISTRY_URL でモデルのミラーを指定してください。";
  }

  std::string notRunnableNotice() const {
    return "このモデルは Linux で動く形式（ONNX）で配布されていません。ONNX に書き出したモデルを " +
           modelFolder().string() + " に置くか、環境変数 REGISTRY_URL で ONNX のモデルを置いたミラーを指定してください。";
  }

  // A cached set of the public hub: every bundle with its marker, none with a network; with
  // `recorded`, as a download of this build leaves it.
  void cacheCoreMLSet(bool recorded = false) {
    Stand::write(modelFolder());
    Stand::dropNetworks(modelFolder());
    if (recorded) tesselaudio::ModelCache::writeDownloadRecord(modelFolder(), "main");
  }


  using JapaneseBackendFixture::hub_;
  using JapaneseBackendFixture::useHub;

 protected:
  testsupport::TemporaryFolder temporary_;
  testsupport::ScopedVariable tmpdir_{"TMPDIR", temporary_.path().string()};
};

// Nothing fetched and nothing fetchable: one notice that says where the models go, for the live
// and the file recogniser alike, the technical reason kept for the log. Nothing is downloaded.
TEST_F(JapaneseModelDeliveryTest, ModelsThatCannotBeFetchedSayWhereToPutThem) {
  struct Case {
    const char* name;
    std::function<void(JapaneseModelDeliveryTest&)> arrange;
    Failure::Code code;
    const char* detail;
  };
  const Case cases[] = {
      {"no models, no network", [](JapaneseModelDeliveryTest&) {}, Failure::modelsUnavailable, "127.0.0.1"},
      {"hub listing Core ML bundles only",
       [](JapaneseModelDeliveryTest& t) {
         t.useHub();
         Stand::publish(t.hub_, true);
       },
       Failure::modelsNotRunnable,
       "no model.onnx in Decoderv2.mlmodelc, Encoder.mlmodelc, Jointerv2.mlmodelc, Preprocessor.mlmodelc"},
      {"Core ML set left by an earlier version, no network", [](JapaneseModelDeliveryTest& t) { t.cacheCoreMLSet(); },
       Failure::modelsUnavailable, "lacks Decoderv2.mlmodelc, Encoder.mlmodelc"},
  };
  const std::string refusedHub = tesselaudio::ModelRegistry::baseURL();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tesselaudio::ModelRegistry::setBaseURL(refusedHub);
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
    c.arrange(*this);
    const auto before = filesBelow(root_.path());
    const std::string notice = c.code == Failure::modelsUnavailable ? modelsNotice() : notRunnableNotice();

    const auto live = liveFailure();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->code(), c.code);
    EXPECT_EQ(platform::Error::messageOf(std::make_exception_ptr(*live)), notice);
    EXPECT_THAT(live->detail(), HasSubstr(c.detail));
    try {
      FileTranscriber::transcribe(temporary_.path() / "any.m4a", {{0, 10}}, nullptr);
      ADD_FAILURE() << "transcribed";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.description(), notice);
    }
    EXPECT_EQ(hub_.fileRequestCount(), 0u);
    EXPECT_EQ(filesBelow(root_.path()), before);
  }
}

// A downloaded set that cannot run does not block a mirror: the next recording reads the mirror's
// listing, fetches its ONNX set and puts it in place of the cached one.
TEST_F(JapaneseModelDeliveryTest, DownloadedCoreMLSetIsReplacedFromAMirror) {
  cacheCoreMLSet(true);
  EXPECT_FALSE(backend_->assetsInstalled("ja-JP", {}));
  EXPECT_EQ(requestCount(), 0u);

  useHub();
  Stand::publish(hub_);
  EXPECT_FALSE(liveFailure());
  for (const char* bundle : kBundles) {
    SCOPED_TRACE(bundle);
    EXPECT_TRUE(fs::exists(modelFolder() / bundle / "model.onnx"));
  }
  // The staging folder is gone; only the set is left in the models root.
  EXPECT_EQ(namesIn(root_.path()), std::vector<std::string>{"parakeet-ja"});
  EXPECT_EQ(finalTexts(), std::vector<std::string>{"はいー。"});
}

// A fetch that fails halfway leaves the cached set as it was.
TEST_F(JapaneseModelDeliveryTest, FailedReplacementLeavesTheCachedSet) {
  cacheCoreMLSet(true);
  const auto cached = filesBelow(modelFolder());
  useHub();
  Stand::publish(hub_);
  // Every request of the joint's network fails, retries and the purge-and-fetch-again included.
  for (int i = 0; i < 16; ++i) {
    hub_.failNextRequest(kRepository, "Jointerv2.mlmodelc/model.onnx", testsupport::HubFake::Fault::httpStatus(404));
  }

  try {
    backend_->downloadAndInstall("ja-JP", {});
    ADD_FAILURE() << "installed";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code(), Failure::modelsUnavailable);
    EXPECT_THAT(failure.detail(), HasSubstr("404"));
  }
  EXPECT_EQ(filesBelow(modelFolder()), cached);
  EXPECT_FALSE(backend_->assetsInstalled("ja-JP", {}));
}

}  // namespace
}  // namespace devadevev
