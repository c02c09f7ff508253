#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DevadEvev/FileTranscriber.h"
#include "DevadEvev/LiveTranscriber.h"
#include "DevadEvev/RecordingWriter.h"
#include "platform/audio/FileAudioInput.h"
#include "platform/audio/GeneratorAudioInput.h"
#include "platform/sys/StandardPaths.h"
#include "tests/DevadEvev/JapaneseBackendFixture.h"
#include "tests/support/ScopedVariable.h"

namespace devadevev {
namespace {

namespace fs = std::filesystem;
using Failure = LiveTranscriber::Failure;
using Sentence = LiveTranscriber::Sentence;

constexpr double kRate = 48000;
const std::vector<std::string> kJaYes = {"\u2581はい", "ー", "。"};
const std::vector<std::string> kJaQuestion = {"\u2581そう", "です", "？"};

// What the owner's callbacks receive, from whichever thread.
class Received {
 public:
  LiveTranscriber::UpdateHandler onUpdate() {
    return [this](const LiveTranscriber::Update& update) {
      std::scoped_lock lock(mutex_);
      updates_.push_back(update);
      changed_.notify_all();
    };
  }
  LiveTranscriber::TextHandler onError() {
    return [this](const std::string& error) {
      std::scoped_lock lock(mutex_);
      errors_.push_back(error);
      changed_.notify_all();
    };
  }
  LiveTranscriber::TextHandler onProgress() {
    return [this](const std::string& text) {
      std::scoped_lock lock(mutex_);
      progress_.push_back(text);
    };
  }

  // Waits, at most a minute, until a volatile and a final update have come.
  bool waitForVolatileAndFinal() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      bool volatileSeen = false, finalSeen = false;
      for (const auto& update : updates_) (update.isFinal ? finalSeen : volatileSeen) = true;
      return volatileSeen && finalSeen;
    });
  }
  // Waits, at most a minute, for the first update or error.
  bool waitForAny() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !updates_.empty() || !errors_.empty(); });
  }

  std::vector<Sentence> sentences() {
    std::scoped_lock lock(mutex_);
    std::vector<Sentence> all;
    for (const auto& update : updates_) all.insert(all.end(), update.sentences.begin(), update.sentences.end());
    return all;
  }
  std::size_t updateCount() {
    std::scoped_lock lock(mutex_);
    return updates_.size();
  }
  std::vector<std::string> errors() {
    std::scoped_lock lock(mutex_);
    return errors_;
  }
  std::vector<std::string> progress() {
    std::scoped_lock lock(mutex_);
    return progress_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LiveTranscriber::Update> updates_;
  std::vector<std::string> errors_;
  std::vector<std::string> progress_;
};

// Seconds at which tones begin in `samples`: a loud sample after at least 0.5 s of quiet.
std::vector<double> onsets(const std::vector<float>& samples, double rate) {
  std::vector<double> found;
  std::optional<std::size_t> lastLoud;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < 0.02f) continue;
    if (!lastLoud || static_cast<double>(i - *lastLoud) > 0.5 * rate) found.push_back(static_cast<double>(i) / rate);
    lastLoud = i;
  }
  return found;
}

std::vector<fs::path> temporaryFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(platform::StandardPaths::temporaryDirectory())) {
    files.push_back(entry.path());
  }
  return files;
}

class JapaneseRecognitionTest : public testsupport::JapaneseBackendFixture {
 protected:
  // A transcriber on `engine` (a silent generator when none), writing recording.m4a.
  std::unique_ptr<LiveTranscriber> transcriber(std::unique_ptr<platform::AudioEngine> engine = nullptr) {
    if (!engine) {
      engine = std::make_unique<platform::AudioEngine>(std::make_unique<platform::GeneratorAudioInput>(kRate, 1, 0, nullptr));
    }
    auto live = std::make_unique<LiveTranscriber>(std::move(engine));
    writer_ = std::make_shared<RecordingWriter>(folder_.path() / "recording.m4a");
    live->setRecorder(writer_);
    return live;
  }

  void prepare(LiveTranscriber& live) { live.prepare(received_.onUpdate(), received_.onProgress(), received_.onError()); }

  // `sentences` spoken after a second of silence, one every 2.4 s, written as 48 kHz AAC.
  fs::path spokenFile(const std::vector<std::vector<std::string>>& sentences, const std::string& name) {
    const auto path = folder_.path() / name;
    testsupport::writeAac(path, kRate, {Stand::upsampled(Stand::audio(sentences, 12, 27, true), 3)});
    return path;
  }

  static std::vector<std::vector<std::string>> alternating(int count) {
    std::vector<std::vector<std::string>> sentences;
    for (int i = 0; i < count; ++i) sentences.push_back(i % 2 ? kJaQuestion : kJaYes);
    return sentences;
  }

  static std::string textOf(const std::vector<std::string>& sentence) {
    return sentence == kJaYes ? "はいー。" : "そうです？";
  }

  testsupport::TemporaryFolder folder_;
  // A temporary folder of this test's own, so that what is left in it is this test's.
  testsupport::TemporaryFolder temporary_;
  testsupport::ScopedVariable tmpdir_{"TMPDIR", temporary_.path().string()};
  std::shared_ptr<RecordingWriter> writer_;
  Received received_;
};

TEST_F(JapaneseRecognitionTest, EmptyRootFetchesTheSetOnceThenPreparesQuietly) {
  useHub();
  Stand::publish(hub_);
  auto first = transcriber();
  prepare(*first);
  first->cancel();
  EXPECT_EQ(received_.progress(), std::vector<std::string>{"日本語の音声認識モデルを準備しています…"});
  EXPECT_TRUE(fs::exists(modelFolder() / "Jointerv2.mlmodelc"));
  EXPECT_TRUE(fs::exists(modelFolder() / "vocab.json"));
  const auto requests = requestCount();
  EXPECT_GT(requests, 0u);

  auto second = transcriber();
  prepare(*second);
  second->cancel();
  EXPECT_EQ(received_.progress().size(), 1u);
  EXPECT_EQ(requestCount(), requests);
}

// Plays a 40 s file through the engine, pausing in the silence between two sentences, and
// compares every final sentence with its place in the written recording.
TEST_F(JapaneseRecognitionTest, LiveSentencesKeepTheirPlacesInTheRecording) {
  Stand::write(modelFolder());
  const auto sentences = alternating(16);
  const auto path = spokenFile(sentences, "speech.m4a");
  // Sentence 5 ends at 0.96 + 5 × 2.4 + 0.24 = 13.2 s and sentence 6 starts at 15.36 s; the pause
  // takes 13.5 to 15.0 s of the silence between them out of the recording.
  const std::int64_t pauseAt = 633 * 1024;
  const std::int64_t resumeAt = pauseAt + 70 * 1024;
  LiveTranscriber* target = nullptr;
  int toggles = 0;
  auto input = std::make_unique<platform::FileAudioInput>(
      path, platform::PacedAudioInput::Pacing{20, 1024, [&](std::int64_t at) {
        if (at == pauseAt || at == resumeAt) {
          target->setAccepting(at == resumeAt);
          ++toggles;
        }
      }});
  auto* file = input.get();
  auto live = transcriber(std::make_unique<platform::AudioEngine>(std::move(input)));
  target = live.get();
  prepare(*live);
  live->setAccepting(true);
  live->startMicrophone();
  file->waitUntilFinished();
  EXPECT_TRUE(received_.waitForVolatileAndFinal());
  live->finish();
  const double recorded = writer_->finish();
  EXPECT_EQ(toggles, 2);
  EXPECT_NEAR(recorded, testsupport::readAudioFile(path).length / kRate - 70 * 1024 / kRate, 0.05);

  const auto places = onsets(testsupport::readAudioFile(folder_.path() / "recording.m4a").channels.at(0), kRate);
  const auto said = received_.sentences();
  ASSERT_EQ(places.size(), sentences.size());
  ASSERT_EQ(said.size(), sentences.size());
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(said[i].text, textOf(sentences[i]));
    EXPECT_NEAR(*said[i].start, places[i], 0.1);
    EXPECT_NEAR(*said[i].end, places[i] + 0.24, 0.1);
  }
  EXPECT_TRUE(received_.errors().empty());
}

class JapaneseFileRecognitionTest : public JapaneseRecognitionTest {
 protected:
  void SetUp() override {
    JapaneseRecognitionTest::SetUp();
    Stand::write(modelFolder());
  }

  // The 60 s recording: a sentence every 2.4 s from 1.0 s.
  fs::path recording() {
    auto path = spokenFile(alternating(25), "recording60.m4a");
    places_ = onsets(testsupport::readAudioFile(path).channels.at(0), kRate);
    return path;
  }

  // The sentences expected inside `range`, at the places found in the file.
  std::vector<std::pair<std::string, double>> expectedIn(const FileTranscriber::Range& range) const {
    std::vector<std::pair<std::string, double>> expected;
    const auto sentences = alternating(25);
    for (std::size_t i = 0; i < places_.size(); ++i) {
      if (places_[i] >= range.lowerBound && places_[i] + 0.24 <= range.upperBound) {
        expected.emplace_back(textOf(sentences[i]), places_[i]);
      }
    }
    return expected;
  }

  std::vector<double> places_;
};

TEST_F(JapaneseFileRecognitionTest, RangesAndTheWholeFileGiveTheirSentencesInPlace) {
  struct Case {
    const char* name;
    std::vector<FileTranscriber::Range> ranges;
  };
  const Case cases[] = {
      {"twoRanges", {{10, 20}, {40, 50}}},
      {"wholeFile", {{0, 60}}},  // beyond one window: the long-audio road through a spilled stretch
  };
  const auto path = recording();
  ASSERT_EQ(places_.size(), 25u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, double>> expected;
    for (const auto& range : c.ranges) {
      const auto inRange = expectedIn(range);
      expected.insert(expected.end(), inRange.begin(), inRange.end());
    }
    std::vector<double> progress;
    const auto said = FileTranscriber::transcribe(path, c.ranges, [&](double p) { progress.push_back(p); });

    ASSERT_EQ(said.size(), expected.size());
    for (std::size_t i = 0; i < said.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(said[i].text, expected[i].first);
      EXPECT_NEAR(*said[i].start, expected[i].second, 0.1);
      EXPECT_NEAR(*said[i].end, expected[i].second + 0.24, 0.1);
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);
    EXPECT_TRUE(temporaryFiles().empty());
  }
}

TEST_F(JapaneseFileRecognitionTest, CancelDuringALongStretchLeavesNoFile) {
  const auto path = recording();
  std::stop_source stop;
  int chunks = 0;
  // Stops once most of the whole-file stretch has been read (and spilled to disk).
  EXPECT_THROW(FileTranscriber::transcribe(path, {{0, 60}},
                                           [&](double) {
                                             if (++chunks == 150) stop.request_stop();
                                           },
                                           stop.get_token()),
               platform::CancellationError);
  EXPECT_GE(chunks, 150);
  EXPECT_TRUE(temporaryFiles().empty());
}

// Stopped at any moment, inside a sentence or not, a recording gives every sentence it heard
// once, the last one as far as it was heard; the file recogniser gives the same for a range of
// one window that ends there. The stops fall at every half block of a sentence in the first
// window (one last window), of one around 13 s (where the first window is streamed or flushed
// with the last) and of one after a streamed window.
TEST_F(JapaneseRecognitionTest, StopAnywhereGivesEachSentenceOnce) {
  Stand::write(modelFolder());
  const auto sentences = alternating(9);
  // At the recogniser's rate, so that a stop falls exactly where it is meant to.
  constexpr double kSpeechRate = 16000;
  const auto speech = Stand::audio(sentences, 12, 27);
  const auto file = folder_.path() / "speech.wav";
  testsupport::writeEncoded(file, kSpeechRate, {speech}, "pcm_s16le");
  constexpr double kBlock = 0.08;
  const auto place = [](std::size_t sentence) { return 0.96 + 2.4 * static_cast<double>(sentence); };
  // The text of the first `count` tokens of `sentence`.
  const auto heard = [](const std::vector<std::string>& sentence, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += sentence[i];
    return text.substr(text.starts_with("\u2581") ? 3 : 0);
  };

  for (const std::size_t cut : {2u, 5u, 7u}) {
    for (int halves = 0; halves <= 7; ++halves) {
      const double stop = place(cut) + kBlock / 2 * halves;
      const auto end = static_cast<std::size_t>(std::llround(stop * kSpeechRate));
      Received received;
      LiveTranscriber live(std::make_unique<platform::AudioEngine>(
          std::make_unique<platform::GeneratorAudioInput>(kSpeechRate, 1, 0, nullptr)));
      live.prepare(received.onUpdate(), nullptr, received.onError());
      live.setAccepting(true);
      for (std::size_t at = 0; at < end; at += 4096) {
        live.feed(*testsupport::floatBuffer(kSpeechRate, {{speech.begin() + static_cast<long>(at),
                                                           speech.begin() + static_cast<long>(std::min(end, at + 4096))}}));
      }
      live.finish();
      std::vector<std::pair<const char*, std::vector<Sentence>>> roads = {{"live", received.sentences()}};
      // A range of one window: the file recogniser decodes it as its last.
      if (stop < 15) roads.emplace_back("file", FileTranscriber::transcribe(file, {{0, stop}}, nullptr));
      EXPECT_TRUE(received.errors().empty());
      // Of the sentence cut, the blocks whole and begun: a half block may or may not be heard.
      const auto whole = static_cast<std::size_t>(std::min(3, halves / 2));
      const auto begun = static_cast<std::size_t>(std::min(3, (halves + 1) / 2));
      for (const auto& [road, said] : roads) {
        SCOPED_TRACE(testing::Message() << road << " road stopped at " << stop << " s");
        ASSERT_GE(said.size(), whole == 0 ? cut : cut + 1);
        ASSERT_LE(said.size(), begun == 0 ? cut : cut + 1);
        for (std::size_t i = 0; i < said.size(); ++i) {
          SCOPED_TRACE(i);
          EXPECT_NEAR(*said[i].start, place(i), 0.1);
          if (i < cut) {
            EXPECT_EQ(said[i].text, textOf(sentences[i]));
          } else {
            EXPECT_TRUE(said[i].text == heard(sentences[i], whole) || said[i].text == heard(sentences[i], begun))
                << said[i].text;
          }
        }
      }
    }
  }
}

TEST_F(JapaneseRecognitionTest, FailingWindowEndsLiveTranscriptionWithOneNotice) {
  auto set = Stand::modelSet();
  set.window->failOnWholeWindow = true;  // every full 15 s window fails
  testsupport::writeParakeetModelSet(modelFolder(), set);
  const auto track = Stand::upsampled(Stand::audio(alternating(16), 12, 27), 3);
  auto live = transcriber();
  prepare(*live);
  live->setAccepting(true);
  for (std::size_t at = 0; at + 4096 <= track.size(); at += 4096) {
    live->feed(*testsupport::floatBuffer(kRate, {{track.begin() + static_cast<long>(at),
                                                  track.begin() + static_cast<long>(at + 4096)}}));
  }
  live->finish();
  const auto errors = received_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("文字起こしが中断しました: ")) << errors[0];
}

TEST_F(JapaneseRecognitionTest, CancelWhileAWindowDecodesStopsEveryUpdate) {
  Stand::write(modelFolder());
  const auto track = Stand::upsampled(Stand::audio(alternating(16), 12, 27), 3);
  auto live = transcriber();
  prepare(*live);
  live->setAccepting(true);
  std::size_t at = 0;
  // Feeds until the first window has been decoded, then cancels amid the next ones.
  for (; at + 4096 <= track.size() && received_.updateCount() == 0; at += 4096) {
    live->feed(*testsupport::floatBuffer(kRate, {{track.begin() + static_cast<long>(at),
                                                  track.begin() + static_cast<long>(at + 4096)}}));
  }
  ASSERT_TRUE(received_.waitForAny());
  for (; at + 4096 <= track.size(); at += 4096) {
    live->feed(*testsupport::floatBuffer(kRate, {{track.begin() + static_cast<long>(at),
                                                  track.begin() + static_cast<long>(at + 4096)}}));
  }
  live->cancel();
  const auto updates = received_.updateCount();
  live.reset();  // joins the results thread
  EXPECT_EQ(received_.updateCount(), updates);
  EXPECT_TRUE(received_.errors().empty());
}

}  // namespace
}  // namespace devadevev
