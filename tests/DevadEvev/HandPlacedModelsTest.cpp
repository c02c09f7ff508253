// The Japanese set as a user lays it out by hand, as the README says: <models root>/parakeet-ja
// with the four bundles, each holding its model.onnx, and vocab.json beside them.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevadEvev/JapaneseSpeechBackend.h"
#include "DevadEvev/LiveTranscriber.h"
#include "platform/sys/Error.h"
#include "tests/DevadEvev/JapaneseBackendFixture.h"

namespace devadevev {
namespace {

namespace fs = std::filesystem;
using Failure = LiveTranscriber::Failure;
using testing::HasSubstr;

const char* const kBundles[] = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc",
                                "Jointerv2.mlmodelc"};
const std::string kReadNotice =
    "日本語の音声認識モデルを読み込めませんでした。モデルの置き場所はヘルプの「ログを開く」で確かめられます。";

// Every file below `folder` with its bytes.
std::map<std::string, std::string> contentsBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = testsupport::fileBytes(entry.path());
    }
  }
  return files;
}

class HandPlacedModelsTest : public testsupport::JapaneseBackendFixture {
 protected:
  void SetUp() override {
    JapaneseBackendFixture::SetUp();
    Stand::write(exported_.path());
  }

  // Lays the exported networks out as the README says; with `markers`, each bundle also holds an
  // empty coremldata.bin, as earlier versions' downloads did; `without` names a bundle left empty.
  void placeSet(bool markers, const char* without = nullptr) {
    fs::remove_all(modelFolder());
    for (const char* bundle : kBundles) {
      fs::create_directories(modelFolder() / bundle);
      if (without && std::string(bundle) == without) continue;
      fs::copy_file(exported_.path() / bundle / "model.onnx", modelFolder() / bundle / "model.onnx");
      if (markers) testsupport::writeBytes(modelFolder() / bundle / "coremldata.bin", "");
    }
    fs::copy_file(exported_.path() / "vocab.json", modelFolder() / "vocab.json");
  }

  // A fresh backend on the models root, as at the application's next start.
  void restart() {
    backend_ = std::make_shared<JapaneseSpeechBackend>(root_.path());
    platform::SpeechBackend::install(backend_);
  }


  testsupport::TemporaryFolder exported_;
};

// model.onnx is each bundle's compiled model: the set loads and transcribes without any marker
// file, and one bundle without its network keeps the set from counting as installed, named in the
// failure's detail for the log, with nothing fetched into the user's folder.
TEST_F(HandPlacedModelsTest, SetLaidOutAsTheReadmeSays) {
  struct Case {
    const char* name;
    bool markers;
    const char* without;
  };
  const Case cases[] = {
      {"networks only", false, nullptr},
      {"networks and empty markers", true, nullptr},
      {"encoder without its network", false, "Encoder.mlmodelc"},
  };
  for (const bool online : {false, true}) {
    if (online) {
      useHub();
      Stand::publish(hub_);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, online ? "online" : "offline"));
      restart();
      placeSet(c.markers, c.without);
      const auto before = contentsBelow(root_.path());
      hub_.clearRequests();

      if (!c.without) {
        EXPECT_TRUE(backend_->assetsInstalled("ja-JP", {}));
        EXPECT_EQ(finalTexts(), std::vector<std::string>{"はいー。"});
      } else {
        EXPECT_FALSE(backend_->assetsInstalled("ja-JP", {}));
        const auto failure = liveFailure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), Failure::modelsUnavailable);
        EXPECT_THAT(failure->detail(), HasSubstr("lacks Encoder.mlmodelc (each bundle needs a model.onnx)"));
      }
      EXPECT_EQ(hub_.fileRequestCount(), 0u);
      EXPECT_EQ(contentsBelow(root_.path()), before);
    }
  }
}

// A set that fails to load stays byte for byte, whether the user placed it or an earlier version
// downloaded it, with or without a network: the notice says the models could not be read, and the
// detail for the log names the bundle and why.
TEST_F(HandPlacedModelsTest, DamagedSetIsKeptAndReportedAsUnreadable) {
  struct Damage {
    const char* name;
    const char* bundle;
    std::function<void(const fs::path& network)> apply;
  };
  const Damage damages[] = {
      {"garbage encoder", "Encoder.mlmodelc",
       [](const fs::path& network) { testsupport::writeBytes(network, "not a network"); }},
      {"truncated joint", "Jointerv2.mlmodelc",
       [](const fs::path& network) {
         const std::string bytes = testsupport::fileBytes(network);
         testsupport::writeBytes(network, bytes.substr(0, bytes.size() / 3));
       }},
  };
  for (const bool online : {false, true}) {
    if (online) {
      useHub();
      Stand::publish(hub_);
    }
    for (const bool earlierDownload : {false, true}) {
      for (const auto& damage : damages) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", damage.name, earlierDownload ? "earlier version's download" : "by hand",
                                 online ? "online" : "offline"));
        restart();
        if (earlierDownload) {
          fs::remove_all(modelFolder());
          Stand::write(modelFolder());
        } else {
          placeSet(false);
        }
        damage.apply(modelFolder() / damage.bundle / "model.onnx");
        const auto before = contentsBelow(root_.path());
        hub_.clearRequests();

        const auto failure = liveFailure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), Failure::unsupportedLocale);
        EXPECT_EQ(failure->description(), kReadNotice);
        EXPECT_THAT(failure->detail(), HasSubstr((modelFolder() / damage.bundle).string() + ": "));
        EXPECT_EQ(hub_.fileRequestCount(), 0u);
        EXPECT_EQ(contentsBelow(root_.path()), before);
      }
    }
  }
}

}  // namespace
}  // namespace devadevev
