// Quitting the application, or deleting the conversation, while a redo's speaker pass runs: the
// pass sees the stop at its next chunk, and the quit does not wait for the pass to end.

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>

#include "platform/sys/CancellationError.h"
#include "speech/Shared/AppLogger.h"
#include "tests/app/Shell/AppEntryFixture.h"
#include "tests/support/SortformerModelBuilder.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;
using Sentence = devadevev::LiveTranscriber::Sentence;
using TimeRange = LiveModelServices::TimeRange;

// The application's own range diarizer, watched: the fractions its pass reports and how it ended.
// The pass waits at its first chunk until the test lets it go on.
class PassProbe {
 public:
  void chunk(double fraction) {
    std::unique_lock lock(mutex_);
    fractions_.push_back(fraction);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void end(std::exception_ptr failure) {
    std::scoped_lock lock(mutex_);
    failure_ = failure;
    ended_ = true;
    changed_.notify_all();
  }
  void release() {
    std::scoped_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::size_t chunks() {
    std::scoped_lock lock(mutex_);
    return fractions_.size();
  }
  double lastFraction() {
    std::scoped_lock lock(mutex_);
    return fractions_.empty() ? 0 : fractions_.back();
  }
  // Waits for the pass to end (on its own thread: no event loop needed) and returns how.
  std::exception_ptr waitForEnd() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_; });
    return failure_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<double> fractions_;
  bool released_ = false;
  bool ended_ = false;
  std::exception_ptr failure_;
};

class SpeakerPassQuitTest : public testing::AppEntryTest {
 protected:
  SpeakerPassQuitTest() {
    tesselaudio::AppLogger::setMirrorsToConsole(false);
    testsupport::installSortformerBundle(testsupport::sortformerBandOracleModel(), root() / "Models");
  }
  ~SpeakerPassQuitTest() override {
    probe_->release();
    tesselaudio::AppLogger::setMirrorsToConsole(true);
  }

  // The fixture's delegate, recognising one new sentence in the middle of the recording and
  // diarizing with the application's diarizer through the probe.
  AppDelegate& delegateWithProbe() {
    AppDelegate::Setup made = setup();
    made.services.transcribeFile = [](const fs::path&, const std::vector<TimeRange>&,
                                      const std::function<void(double)>&, std::stop_token) {
      return std::vector<Sentence>{{"後から聞こえた一文です。", 60.0, 62.0}};
    };
    made.services.diarizeFile = [probe = probe_, diarize = LiveModelServices().diarizeFile](
                                    const fs::path& file, const std::vector<TimeRange>& ranges,
                                    const fs::path& models, const std::function<void(double)>& onProgress,
                                    std::stop_token stop) {
      try {
        auto turns = diarize(
            file, ranges, models,
            [probe, onProgress](double fraction) {
              probe->chunk(fraction);
              onProgress(fraction);
            },
            stop);
        probe->end(nullptr);
        return turns;
      } catch (...) {
        probe->end(std::current_exception());
        throw;
      }
    };
    delegate_ = std::make_unique<AppDelegate>(std::move(made));
    QObject::connect(delegate_.get(), &AppDelegate::quitReady, [this] { ++quitReady_; });
    return *delegate_;
  }

  // A stored conversation without sentences and with two minutes of one speaker as its recording.
  QUuid storedConversation() {
    VoiceSession session;
    session.title = "定例会議";
    session.audioFile = LiveModel::idText(session.id) + ".m4a";
    fs::create_directories(root() / "Audio");
    testsupport::writeAac(root() / "Audio" / *session.audioFile, 16000,
                          {testsupport::sortformerBandAudio(1, 120 * 16000, 1, 16000)});
    SessionStore::inFolder(root()).save(session);
    return session.id;
  }

  std::shared_ptr<PassProbe> probe_ = std::make_shared<PassProbe>();
};

TEST_F(SpeakerPassQuitTest, QuitAndDeleteStopThePass) {
  enum class End { quit, deletion };
  for (const End end : {End::quit, End::deletion}) {
    SCOPED_TRACE(end == End::quit ? "quit" : "deletion");
    delegate_.reset();
    probe_ = std::make_shared<PassProbe>();
    const QUuid id = storedConversation();
    delegateWithProbe().launch();
    model().redoTranscript(id);
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return probe_->chunks() == 1; }));
    EXPECT_EQ(model().jobs().at(id).rfind("話者を推定しています…", 0), 0u);

    if (end == End::quit) {
      // As the program does once the event loop ends: the model goes with the delegate. The pass
      // waits at its first chunk all along, so the quit cannot have waited for its end.
      ASSERT_TRUE(quitAndWait(AppDelegate::QuitRequest::ask));
      delegate_.reset();
    } else {
      model().deleteSession(id);
    }
    probe_->release();
    const std::exception_ptr failure = probe_->waitForEnd();

    EXPECT_TRUE(failure && [&] {
      try {
        std::rethrow_exception(failure);
      } catch (const platform::CancellationError&) {
        return true;
      } catch (...) {
        return false;
      }
    }()) << "the pass ran to its end";
    EXPECT_EQ(probe_->chunks(), 1u) << "chunks ran after the stop";
    EXPECT_LT(probe_->lastFraction(), 0.1);
    if (end == End::deletion) {
      ASSERT_TRUE(testsupport::processEventsUntil([&] { return model().jobs().empty(); }));
      EXPECT_EQ(model().session(id), nullptr);
      EXPECT_FALSE(fs::exists(SessionStore::inFolder(root()).conversationFile(id)));
      EXPECT_FALSE(model().notice());
      EXPECT_THAT(logMessages(), ::testing::Not(::testing::Contains(::testing::StartsWith("文字起こしのやり直しを完了"))));
    }
  }
}

}  // namespace
}  // namespace veltovoice
