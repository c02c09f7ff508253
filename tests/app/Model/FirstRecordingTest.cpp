#include "app/Model/LiveModel.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevadEvev/JapaneseSpeechBackend.h"
#include "DevadEvev/LiveTranscriber.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/GeneratorAudioInput.h"
#include "platform/speech/SpeechBackend.h"
#include "tests/app/Editor/WidgetTestApplication.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<fs::path> filesBelow(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}

// The first recording of a new user: a microphone that delivers buffers, no models on disk, and a
// model hub that refuses every connection (the test environment's hub address), with the real
// Japanese backend, recogniser, diarizer, store and log.
class FirstRecordingTest : public ::testing::Test {
 protected:
  FirstRecordingTest() {
    testing::widgetApplication();
    platform::SpeechBackend::install(std::make_shared<devadevev::JapaneseSpeechBackend>(root_.path() / "Models"));
  }
  ~FirstRecordingTest() override {
    model_.reset();
    QCoreApplication::processEvents();
    platform::SpeechBackend::install(nullptr);
  }

  LiveModel& model() {
    if (!model_) {
      LiveModelServices services;
      services.microphoneAuthorized = [] { return true; };
      services.makeTranscriber = [] {
        return std::make_unique<devadevev::LiveTranscriber>(std::make_unique<platform::AudioEngine>(
            std::make_unique<platform::GeneratorAudioInput>(
                16000, 1, 0, [](std::int64_t frame, std::uint32_t) { return frame % 80 < 40 ? 0.1f : -0.1f; })));
      };
      model_ = std::make_unique<LiveModel>(root_.path(), services);
    }
    return *model_;
  }

  testsupport::AppLogCapture log_;
  testsupport::TemporaryFolder root_;
  std::unique_ptr<LiveModel> model_;
};

// The diarizer fails first (its models cannot be fetched) and says the recording goes on without
// speakers; then the recogniser fails for the same reason and nothing is recorded. The notice left
// is the recogniser's, naming the folder for the models; the diarizer's told the user the
// opposite of what happened.
TEST_F(FirstRecordingTest, WithoutModelsOrNetworkTheModelsNoticeReplacesTheDiarizers) {
  std::vector<std::string> notices;
  QObject::connect(&model(), &LiveModel::noticeChanged, [&] {
    if (model().notice()) notices.push_back(model().notice()->text);
  });
  QCoro::waitFor(model().start());

  const std::string folder = (root_.path() / "Models" / "parakeet-ja").string();
  ASSERT_TRUE(model().notice().has_value());
  EXPECT_THAT(model().notice()->text,
              AllOf(StartsWith("日本語の音声認識モデルを取得できませんでした。モデルを " + folder + " に置くか"),
                    Not(HasSubstr("http"))));
  EXPECT_FALSE(model().notice()->action.has_value());
  // The diarizer's notice was up meanwhile, in Japanese and without the hub's address.
  EXPECT_THAT(notices, Contains(StartsWith("話者分離を準備できなかったため、話者なしで続けます（")));
  for (const std::string& text : notices) EXPECT_THAT(text, Not(HasSubstr("127.0.0.1"))) << text;

  EXPECT_EQ(model().phase(), LiveModel::Phase::idle);
  EXPECT_EQ(model().sessionCount(), 0);
  EXPECT_FALSE(model().liveID().has_value());
  EXPECT_FALSE(model().speakersAvailable());
  EXPECT_THAT(filesBelow(root_.path() / "Sessions"), IsEmpty());
  EXPECT_THAT(filesBelow(root_.path() / "Audio"), IsEmpty());
  // The log keeps what the notices leave out: the failure and the address it failed at.
  EXPECT_THAT(log_.messages("ERROR"), Contains(StartsWith("録音を開始できなかった: ")));
  EXPECT_THAT(log_.messages(), Contains(HasSubstr("127.0.0.1:9")));
}

}  // namespace
}  // namespace veltovoice
