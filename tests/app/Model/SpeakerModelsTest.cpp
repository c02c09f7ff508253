// The speaker diarizer's model set as a Linux user meets it: the public hub offers it as Core ML
// bundles only, which this build cannot run.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevadEvev/LiveTranscriber.h"
#include "app/Model/LiveModel.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/GeneratorAudioInput.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/HubFake.h"
#include "tests/support/ManualClock.h"
#include "tests/support/ScriptedSpeechBackend.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using testsupport::ScriptedSpeechBackend;

constexpr const char* kSortformer = "TesselInference/diar-streaming-sortformer-coreml";
constexpr const char* kBundle = "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc";

// A model over a temporary root with the real store, log, recogniser (on a generator input and
// the scripted speech backend), recording writer and speaker diarizer, against a loopback hub.
class SpeakerModelsTest : public ::testing::Test {
 protected:
  SpeakerModelsTest() { tesselaudio::ModelRegistry::setBaseURL(hub_.baseURL()); }
  ~SpeakerModelsTest() override {
    model_.reset();
    QCoreApplication::processEvents();
  }

  LiveModel& model() {
    if (!model_) {
      LiveModelServices services;
      services.clock = clock_;
      services.microphoneAuthorized = [] { return true; };
      services.makeTranscriber = [] {
        return std::make_unique<devadevev::LiveTranscriber>(std::make_unique<platform::AudioEngine>(
            std::make_unique<platform::GeneratorAudioInput>(16000, 1, 0, [](std::int64_t frame, std::uint32_t) {
              return frame % 100 < 50 ? 0.25f : -0.25f;
            })));
      };
      model_ = std::make_unique<LiveModel>(root_.path(), services);
      QCoreApplication::processEvents();
    }
    return *model_;
  }

  int argc_ = 0;
  QCoreApplication app_{argc_, nullptr};
  testsupport::AppLogCapture log_;
  testsupport::TemporaryFolder root_;
  testsupport::HubFake hub_;
  std::shared_ptr<testsupport::ManualClock> clock_ =
      std::make_shared<testsupport::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1740960300)));
  ScriptedSpeechBackend::Installation backend_{std::make_shared<ScriptedSpeechBackend>(std::vector<std::string>{"はい"})};
  std::unique_ptr<LiveModel> model_;
};

// Two recordings in a row: each starts without speakers at once, says why in Japanese and where an
// export goes, logs the technical detail, and nothing of the set is ever fetched. A file request
// would be held by the hub until the test's time-out, so a start that waited for one would hang.
TEST_F(SpeakerModelsTest, DiarizerSetWithoutNetworksIsNeverFetched) {
  hub_.putFile(kSortformer, "main", {std::string(kBundle) + "/coremldata.bin", "coreml"});
  hub_.putFile(kSortformer, "main", {std::string(kBundle) + "/weights/weight.bin", "weights", true});
  hub_.putFile(kSortformer, "main", {"config.json", "{}"});
  hub_.holdFileRequests(1000, std::chrono::minutes(10));
  const fs::path folder = root_.path() / "Models" / "sortformer";
  const std::string notice =
      "話者分離を準備できなかったため、話者なしで続けます（このモデルは Linux で動く形式（ONNX）で配布されていません。"
      "ONNX に書き出したモデルを " + folder.string() +
      " に置くか、環境変数 REGISTRY_URL で ONNX のモデルを置いたミラーを指定してください。）";

  for (int recording = 0; recording < 2; ++recording) {
    SCOPED_TRACE(recording);
    QCoro::waitFor(model().start());
    EXPECT_EQ(model().phase(), LiveModel::Phase::recording);
    EXPECT_FALSE(model().speakersAvailable());
    ASSERT_TRUE(model().notice().has_value());
    EXPECT_EQ(model().notice()->text, notice);
    QCoro::waitFor(model().stop());
  }

  EXPECT_EQ(hub_.fileRequestCount(), 0u);
  EXPECT_FALSE(fs::exists(folder));
  const auto lines = log_.messages();
  EXPECT_THAT(lines, Contains(HasSubstr("sortformer is not published in a form this build runs: no model.onnx in " +
                                        std::string(kBundle))));
  EXPECT_THAT(lines, Contains(HasSubstr("話者分離 なし")));
}

}  // namespace
}  // namespace veltovoice
