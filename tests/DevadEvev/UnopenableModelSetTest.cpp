#include <filesystem>
#include <map>
#include <memory>
#include <string>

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

constexpr const char* kRepository = "TesselInference/parakeet-0.6b-ja-coreml";

// A hub whose Japanese set has an encoder that does not open here: two starts of the application
// with two recordings each fetch each of its files once, and every recording ends in the notice
// that the models could not be read. A changed listing is fetched again.
class UnopenableModelSetTest : public testsupport::JapaneseBackendFixture {
 protected:
  // How often the hub was asked for each file (listings aside).
  std::map<std::string, int> fileRequests() const {
    std::map<std::string, int> counts;
    for (const auto& request : hub_.requests()) {
      if (request.target.find("/resolve/") != std::string::npos) ++counts[request.target];
    }
    return counts;
  }

  // One start of the application: a fresh backend, then `recordings` recordings.
  void start(int recordings) {
    backend_ = std::make_shared<JapaneseSpeechBackend>(root_.path());
    platform::SpeechBackend::install(backend_);
    for (int i = 0; i < recordings; ++i) {
      SCOPED_TRACE(fmt::format("recording {}", i + 1));
      const auto failure = liveFailure();
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->code(), Failure::unsupportedLocale) << failure->detail();
      // The notice says how to have the set tried again.
      EXPECT_EQ(platform::Error::localizedDescriptionOf(std::make_exception_ptr(*failure)),
                "日本語の音声認識モデルを読み込めませんでした。配布されているモデルはこの版では動きません。"
                "配布元のモデルが変わるか、アプリを更新すると、もう一度ダウンロードします。すぐにもう一度試すには " +
                    (root_.path() / ".parakeet-ja.does-not-open").string() + " を削除してください。");
    }
  }

};

TEST_F(UnopenableModelSetTest, SetThatDoesNotOpenIsFetchedOnce) {
  useHub();
  Stand::publish(hub_, false);
  hub_.putFile(kRepository, "main", {"Encoder.mlmodelc/model.onnx", "not a network", false});

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(fmt::format("start {}", run + 1));
    start(2);
  }
  const auto requests = fileRequests();
  ASSERT_THAT(requests, ::testing::Not(::testing::IsEmpty()));
  for (const auto& [target, count] : requests) EXPECT_EQ(count, 1) << target;
  // The set in the models folder is not touched: nothing was placed.
  EXPECT_FALSE(fs::exists(modelFolder()));

  // The hub publishes another encoder: the listing changed, so the set is fetched again.
  hub_.putFile(kRepository, "main", {"Encoder.mlmodelc/model.onnx", "still not a network", false});
  hub_.clearRequests();
  start(1);
  EXPECT_EQ(fileRequests().count(fmt::format("/{}/resolve/main/Encoder.mlmodelc/model.onnx", kRepository)), 1u);
}

}  // namespace
}  // namespace devadevev
