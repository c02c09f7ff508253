#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevadEvev/FileTranscriber.h"
#include "DevadEvev/LiveTranscriber.h"
#include "platform/sys/Error.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/DevadEvev/JapaneseBackendFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ScopedVariable.h"

namespace devadevev {
namespace {

namespace fs = std::filesystem;
using Failure = LiveTranscriber::Failure;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kRepository = "TesselInference/parakeet-0.6b-ja-coreml";
const std::string kReadNotice =
    "日本語の音声認識モデルを読み込めませんでした。モデルの置き場所はヘルプの「ログを開く」で確かめられます。";

// A set in the model folder that does not load, as the user placed it or as a download of this
// build left it, met online (the hub serves the same damaged set), offline, and with a hub that
// serves Core ML bundles only: every road ends in the Japanese notice for that case, for the live
// and the file recogniser alike; the reason stays in the log detail. A set fetched whole that does
// not load says it could not be read, not that it could not be fetched.
class ModelLoadNoticeTest : public testsupport::JapaneseBackendFixture {
 protected:
  enum class Hub { offline, damagedSet, coreMLOnly };
  enum class Set { none, users, downloaded, downloadedWithoutEncoder };

  void arrange(Set set, Hub hub) {
    if (hub != Hub::offline) {
      // A hub of its own for each case: what one case published must not linger into the next.
      caseHub_ = std::make_unique<testsupport::HubFake>();
      tesselaudio::ModelRegistry::setBaseURL(caseHub_->baseURL());
      Stand::publish(*caseHub_, hub == Hub::coreMLOnly);
      if (hub == Hub::damagedSet) {
        caseHub_->putFile(kRepository, "main", {"Encoder.mlmodelc/model.onnx", "not a network", false});
      }
    }
    if (set == Set::none) return;
    Stand::write(modelFolder());
    testsupport::writeBytes(modelFolder() / "Encoder.mlmodelc" / "model.onnx", "not a network");
    if (set != Set::users) tesselaudio::ModelCache::writeDownloadRecord(modelFolder(), "main");
    if (set == Set::downloadedWithoutEncoder) fs::remove_all(modelFolder() / "Encoder.mlmodelc");
  }

  std::string notRunnableNotice() const {
    return "このモデルは Linux で動く形式（ONNX）で配布されていません。ONNX に書き出したモデルを " +
           modelFolder().string() + " に置くか、環境変数 REGISTRY_URL で ONNX のモデルを置いたミラーを指定してください。";
  }

  // A set fetched whole whose network this version's runtime refuses: the notice says how to have
  // it tried again.
  std::string refusedNotice() const {
    return "日本語の音声認識モデルを読み込めませんでした。配布されているモデルはこの版では動きません。"
           "配布元のモデルが変わるか、アプリを更新すると、もう一度ダウンロードします。すぐにもう一度試すには " +
           (root_.path() / ".parakeet-ja.does-not-open").string() + " を削除してください。";
  }

  std::string notFetchedNotice() const {
    return "日本語の音声認識モデルを取得できませんでした。モデルを " + modelFolder().string() +
           " に置くか、環境変数 REGISTRY_URL でモデルのミラーを指定してください。";
  }

  testsupport::TemporaryFolder temporary_;
  testsupport::ScopedVariable tmpdir_{"TMPDIR", temporary_.path().string()};
  std::unique_ptr<testsupport::HubFake> caseHub_;
};

TEST_F(ModelLoadNoticeTest, EveryLoadFailureSaysSoInJapanese) {
  struct Case {
    const char* name;
    Set set;
    Hub hub;
    Failure::Code code;
  };
  const Case cases[] = {
      {"user's set, offline", Set::users, Hub::offline, Failure::unsupportedLocale},
      {"user's set, hub serving a damaged set", Set::users, Hub::damagedSet, Failure::unsupportedLocale},
      {"user's set, Core ML-only hub", Set::users, Hub::coreMLOnly, Failure::unsupportedLocale},
      {"downloaded set, offline", Set::downloaded, Hub::offline, Failure::unsupportedLocale},
      {"downloaded set, hub serving a damaged set", Set::downloaded, Hub::damagedSet, Failure::unsupportedLocale},
      {"downloaded set, Core ML-only hub", Set::downloaded, Hub::coreMLOnly, Failure::unsupportedLocale},
      {"downloaded set lacking a bundle, Core ML-only hub", Set::downloadedWithoutEncoder, Hub::coreMLOnly,
       Failure::modelsNotRunnable},
      {"downloaded set lacking a bundle, offline", Set::downloadedWithoutEncoder, Hub::offline,
       Failure::modelsUnavailable},
      {"nothing yet, hub serving a damaged set", Set::none, Hub::damagedSet, Failure::unsupportedLocale},
      {"nothing yet, offline", Set::none, Hub::offline, Failure::modelsUnavailable},
  };
  const std::string refusedHub = tesselaudio::ModelRegistry::baseURL();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool live : {true, false}) {
      SCOPED_TRACE(live ? "live" : "file");
      // A fresh backend, as after a restart: nothing loaded, nothing remembered.
      backend_ = std::make_shared<JapaneseSpeechBackend>(root_.path());
      platform::SpeechBackend::install(backend_);
      fs::remove_all(root_.path());
      fs::create_directories(root_.path());
      tesselaudio::ModelRegistry::setBaseURL(refusedHub);
      arrange(c.set, c.hub);

      std::optional<Failure> failure;
      if (live) {
        failure = liveFailure();
      } else {
        try {
          FileTranscriber::transcribe(temporary_.path() / "any.m4a", {{0, 10}}, nullptr);
        } catch (const Failure& thrown) {
          failure.emplace(thrown);
        }
      }
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->code(), c.code) << failure->detail();
      const bool fetchedAndRefused = c.set == Set::none && c.hub == Hub::damagedSet;
      const std::string notice = fetchedAndRefused                      ? refusedNotice()
                                 : c.code == Failure::unsupportedLocale   ? kReadNotice
                                 : c.code == Failure::modelsNotRunnable ? notRunnableNotice()
                                                                        : notFetchedNotice();
      EXPECT_EQ(platform::Error::localizedDescriptionOf(std::make_exception_ptr(*failure)), notice);
      // The log keeps what the notice leaves out.
      EXPECT_THAT(failure->detail(), Not(testing::IsEmpty()));
      if (c.code == Failure::unsupportedLocale) {
        EXPECT_THAT(failure->detail(), HasSubstr(modelFolder().string()));
      }
    }
  }
}

}  // namespace
}  // namespace devadevev
