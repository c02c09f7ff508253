// The recogniser's set as a later start meets it: the recovery that fetches a damaged bundle again
// ends on the stop of the job or recording that asked for it, and a failure that may pass is told
// as itself, whatever note of another version or listing lies beside the set.

#include <errno.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevadEvev/FileTranscriber.h"
#include "DevadEvev/JapaneseSpeechBackend.h"
#include "DevadEvev/LiveTranscriber.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/GeneratorAudioInput.h"
#include "platform/sys/Error.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "tests/DevadEvev/JapaneseBackendFixture.h"
#include "tests/speech/Shared/Download/CacheFaults.h"

namespace devadevev {
namespace {

namespace fs = std::filesystem;
using Failure = LiveTranscriber::Failure;

constexpr const char* kRepository = "TesselInference/parakeet-0.6b-ja-coreml";
constexpr const char* kEncoder = "Encoder.mlmodelc/model.onnx";

class RecogniserSetRecoveryTest : public testsupport::JapaneseBackendFixture {
 protected:
  void SetUp() override {
    JapaneseBackendFixture::SetUp();
    useHub();
    Stand::publish(hub_);
  }

  void TearDown() override {
    cachefaults::setOpenError(nullptr, 0);
    hub_.releaseFile(kRepository, kEncoder);
    JapaneseBackendFixture::TearDown();
  }

  // A later start of the application: a fresh backend over the same models folder.
  void restart() {
    backend_ = std::make_shared<JapaneseSpeechBackend>(root_.path());
    platform::SpeechBackend::install(backend_);
  }

  bool encoderAsked() const {
    for (const auto& request : hub_.requests()) {
      if (request.target.ends_with(kEncoder)) return true;
    }
    return false;
  }

  std::map<std::string, std::string> setFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(modelFolder())) {
      if (entry.is_regular_file()) files[entry.path().lexically_relative(modelFolder()).string()] =
          testsupport::fileBytes(entry.path());
    }
    return files;
  }
};

// A damaged encoder makes a later start fetch it again; the hub holds it back, and the job or the
// recording that asked is stopped: the load ends with a cancellation while the hub still holds the
// file, and the set in place stays as it was, for the next start to recover.
TEST_F(RecogniserSetRecoveryTest, RecoveryEndsOnTheStopOfWhatAskedForIt) {
  struct Case {
    const char* name;
    std::function<void(std::stop_token)> ask;
  };
  const Case cases[] = {
      {"whether the models are installed",
       [](std::stop_token stop) { platform::SpeechBackend::installed()->assetsInstalled("ja-JP", stop); }},
      {"a recording",
       [](std::stop_token stop) {
         LiveTranscriber live(std::make_unique<platform::AudioEngine>(
             std::make_unique<platform::GeneratorAudioInput>(16000, 1, 0, nullptr)));
         live.prepare(nullptr, nullptr, nullptr, stop);
       }},
      {"a file transcription",
       [this](std::stop_token stop) {
         const fs::path audio = root_.path() / "any.wav";
         testsupport::writeBytes(audio, "");
         FileTranscriber::transcribe(audio, {{0, 10}}, nullptr, stop);
       }},
  };
  backend_->downloadAndInstall("ja-JP", {});
  testsupport::writeBytes(modelFolder() / kEncoder, "damaged");
  const auto damaged = setFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    hub_.clearRequests();
    hub_.holdFile(kRepository, kEncoder);
    std::stop_source stop;
    std::exception_ptr failure;
    std::thread asking([&] {
      try {
        c.ask(stop.get_token());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!encoderAsked() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(encoderAsked());
    stop.request_stop();
    asking.join();
    hub_.releaseFile(kRepository, kEncoder);
    EXPECT_TRUE(tesselaudio::RetryPolicy::isCancellation(failure)) << platform::Error::messageOf(failure);
    EXPECT_EQ(setFiles(), damaged);
  }
  // Nothing stopped the next start: it recovers the set.
  restart();
  EXPECT_TRUE(backend_->assetsInstalled("ja-JP", {}));
  EXPECT_NE(testsupport::fileBytes(modelFolder() / kEncoder), "damaged");
}

// The set is fetched and its encoder cannot be read (an I/O error), beside a note that remembers a
// refusal by another version, or by this version of another listing: the notice is that of the
// read error, not that the published set does not run in this version.
TEST_F(RecogniserSetRecoveryTest, NoteOfAnotherVersionOrListingDoesNotNameAReadError) {
  struct Case {
    const char* name;
    std::string version;
    std::string listing;
  };
  const Case cases[] = {
      {"another version", "0.0.1-other", "0123"},
      {"another listing", std::string(tesselaudio::ModelCache::buildVersion()), "0123"},
  };
  const fs::path note = tesselaudio::ModelCache::unopenableNotePath(modelFolder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    fs::create_directories(root_.path());
    testsupport::writeBytes(note, fmt::format("tesselaudio-does-not-open 2\nversion {}\nlisting {}\nreason refused\n",
                                              c.version, c.listing));
    cachefaults::setOpenError("/Encoder.mlmodelc/model.onnx", EIO);
    const auto failure = liveFailure();
    cachefaults::setOpenError(nullptr, 0);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), Failure::unsupportedLocale);
    const std::string notice = platform::Error::localizedDescriptionOf(std::make_exception_ptr(*failure));
    EXPECT_EQ(notice.find("この版では動きません"), std::string::npos) << notice;
    EXPECT_EQ(notice, Failure(Failure::unsupportedLocale).localizedDescription());
    EXPECT_THAT(failure->detail(), ::testing::HasSubstr("Cannot read"));
    fs::remove(note);
  }
}

}  // namespace
}  // namespace devadevev
