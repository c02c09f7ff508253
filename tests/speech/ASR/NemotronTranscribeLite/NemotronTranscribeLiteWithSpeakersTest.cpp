/*
 * Runs NemotronTranscribeLiteManager::transcribeWithSpeakers with the diarizer passed as a
 * Manager::Diarize callable that receives the audio, the compute units and a stop token.
 * scriptedSeam returns a fixed DiarizerOutput and records the call in a SeamLog shared with the
 * test; blockingSeam waits until its token is stopped. The tests check that the diarizer runs on
 * another thread, that its output labels every word after being cut or repeated to the encoder
 * frame count, and that an error or stop on either side ends the whole call only after the
 * diarizer has finished.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/sys/CancellationError.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Diarizer/Nemotron3/Nemotron3Config.h"
#include "speech/Diarizer/Nemotron3/Nemotron3Error.h"
#include "speech/Shared/ModelNames.h"
#include "tests/support/LoopbackHubTest.h"
#include "tests/support/Nemotron3ModelBuilder.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TranscribeLiteModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Manager = NemotronTranscribeLiteManager;
using platform::MLComputeUnits;
using Clock = std::chrono::steady_clock;

// Columns per diarizer frame; the probabilities hold frames × 8 values.
constexpr int kSpeakerCount = 8;

// A quiet tone, so that every band has some spread for the normalisation.
std::vector<float> tone(std::size_t samples) {
  std::vector<float> audio(samples);
  for (std::size_t i = 0; i < samples; ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  return audio;
}

// `value` for `speaker` in encoder frames [first, end).
struct SpeakersRun {
  int speaker;
  int first;
  int end;
  float value;
};

// A diarizer output of `encoderFrames` × 8 ten-millisecond frames, quiet but for the runs.
Manager::DiarizerOutput scripted(int encoderFrames, const std::vector<SpeakersRun>& runs, double seconds = 0.25) {
  Manager::DiarizerOutput output;
  // Frames count 10 ms steps, eight per encoder frame, so scripted(51, …) gives 408 frames.
  output.frames = encoderFrames * 8;
  output.probabilities.assign(static_cast<std::size_t>(output.frames) * kSpeakerCount, 0.1f);
  for (const SpeakersRun& run : runs) {
    for (int t = run.first * 8; t < run.end * 8; ++t) {
      output.probabilities[static_cast<std::size_t>(t * kSpeakerCount + run.speaker)] = run.value;
    }
  }
  // Reported back as timings.diarizerSeconds, which the tests compare exactly.
  output.seconds = seconds;
  return output;
}

// What a diarizer in place of the Nemotron 3 one saw.
struct SeamLog {
  // Atomics, since the diarizer thread writes them while the test thread may read them.
  std::atomic<bool> called{false};
  std::atomic<bool> sawStop{false};
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> samples{0};
  std::atomic<MLComputeUnits> computeUnits{MLComputeUnits::all};
  // Plain field, read only after transcribeWithSpeakers has returned.
  std::thread::id thread;
  // Fulfilled once blockingSeam starts; a promise takes one value, so each log serves a single
  // blocking call.
  std::promise<void> started;
};

// Hands out `output` after recording the call.
Manager::Diarize scriptedSeam(std::shared_ptr<SeamLog> log, Manager::DiarizerOutput output) {
  // The log and output are captured by value, so the callable stays usable on the diarizer thread
  // after this function returns.
  return [log, output](std::span<const float> audio, MLComputeUnits units, std::stop_token) {
    log->thread = std::this_thread::get_id();
    log->samples = audio.size();
    log->computeUnits = units;
    log->called = true;
    log->ended = true;
    return output;
  };
}

// Waits until its token is stopped, then ends with CancellationError.
Manager::Diarize blockingSeam(std::shared_ptr<SeamLog> log) {
  return [log](std::span<const float>, MLComputeUnits, std::stop_token stop) -> Manager::DiarizerOutput {
    log->called = true;
    log->started.set_value();
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // No one notifies and the predicate stays false, so only a stop request on the token ends this
    // wait.
    stopped.wait(lock, stop, [] { return false; });
    log->sawStop = stop.stop_requested();
    log->ended = true;
    // The token is stopped by now, so this ends the diarizer with CancellationError.
    platform::CancellationError::throwIfRequested(stop);
    return {};
  };
}

class NemotronTranscribeLiteWithSpeakersTest : public testing::Test {
 protected:
  NemotronTranscribeLiteModels models() {
    const fs::path set = folder_.path() / "set";
    // The stand-in encoder ignores the features, so any tables of the right sizes do.
    testsupport::writeTranscribeLiteFolder(set, std::vector<float>(400, 1.0f), std::vector<float>(32896, 0.01f));
    return NemotronTranscribeLiteModels::load(set, MLComputeUnits::cpuOnly);
  }

  testsupport::TemporaryFolder folder_;
  // Declared after folder_, which must be constructed first because models() writes into it during
  // this initialiser.
  Manager recogniser_{models()};
  std::shared_ptr<SeamLog> log_ = std::make_shared<SeamLog>();
};

TEST_F(NemotronTranscribeLiteWithSpeakersTest, LabelsEveryWordOnAThreadOfItsOwn) {
  // 403 ten-millisecond frames: 51 encoder frames, the last one short.
  const auto audio = tone(64480);
  // The plain transcription is the reference: the test models give one word per encoder frame, 51
  // here.
  const auto plain = recogniser_.transcribe(audio);
  ASSERT_EQ(plain.words.size(), 51u);

  // Speaker 2 leads encoder frames 0–24 and speaker 5 frames 25–50.
  const auto output = scripted(51, {{2, 0, 25, 0.9f}, {5, 25, 51, 0.8f}});
  const auto before = Clock::now();
  const auto result =
      recogniser_.transcribeWithSpeakers(audio, MLComputeUnits::cpuAndGPU, scriptedSeam(log_, output));
  const double elapsed = std::chrono::duration<double>(Clock::now() - before).count();

  EXPECT_NE(log_->thread, std::this_thread::get_id());
  EXPECT_EQ(log_->samples, audio.size());
  EXPECT_EQ(log_->computeUnits, MLComputeUnits::cpuAndGPU);

  ASSERT_EQ(result.words.size(), plain.words.size());
  for (std::size_t i = 0; i < result.words.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.words[i].text, plain.words[i].text);
    EXPECT_EQ(result.words[i].start, plain.words[i].start);
    ASSERT_TRUE(result.words[i].speaker);
    // A word's encoder frame is its start over 0.08 s; frames below 25 belong to speaker 2.
    EXPECT_EQ(*result.words[i].speaker, static_cast<int>(result.words[i].start / 0.08) < 25 ? 2 : 5);
  }
  EXPECT_EQ(result.durationSeconds, plain.durationSeconds);
  EXPECT_EQ(result.timings.diarizerSeconds, 0.25);
  // The 1e-9 allows for rounding in the sum of the two stage timings.
  EXPECT_GE(result.timings.totalSeconds + 1e-9, result.timings.encoderSeconds + result.timings.ctcSeconds);
  // The total is measured inside the call, so it cannot exceed the time taken around it.
  EXPECT_LE(result.timings.totalSeconds, elapsed);

  // Turns group consecutive words of one speaker; joined with a space, the two turns' texts give
  // the whole text.
  const auto turns = result.turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].speaker, 2);
  EXPECT_EQ(turns[1].speaker, 5);
  EXPECT_EQ(turns[0].words.size() + turns[1].words.size(), result.words.size());
  EXPECT_EQ(turns[1].start, turns[1].words.front().start);
  EXPECT_EQ(turns[0].text() + " " + turns[1].text(), result.text());
}

TEST_F(NemotronTranscribeLiteWithSpeakersTest, TotalCoversTheWaitForTheDiarizer) {
  const auto audio = tone(16000);
  double seamSeconds = 0;
  const Manager::Diarize busy = [&](std::span<const float>, MLComputeUnits, std::stop_token) {
    // Busy until the clock has visibly moved, so that the wait has a length to cover.
    const auto start = Clock::now();
    // Spins rather than sleeps, so the diarizer is busy for at least 20 ms.
    while (Clock::now() - start < std::chrono::milliseconds(20)) {
    }
    seamSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // 16000 samples are 100 ten-millisecond frames, and (100 + 7) / 8 gives 13 encoder frames;
    // with no runs no speaker is active and every word gets 0.
    return scripted(13, {}, seamSeconds);
  };
  const auto result = recogniser_.transcribeWithSpeakers(audio, MLComputeUnits::cpuOnly, busy);
  EXPECT_EQ(result.timings.diarizerSeconds, seamSeconds);
  EXPECT_GE(result.timings.totalSeconds, seamSeconds);
  for (const auto& word : result.words) EXPECT_EQ(word.speaker, 0);
}

// The recogniser's frame count E = ((n / 160) + 7) / 8 decides where the diarizer's output is cut
// or its last frame repeated. Speaker 1 leads the first 31 frames, with speaker 3 (or 7) below it
// so that neither is dropped; the last words find no one within reach and keep speaker 1, unless a
// frame at or past E reaches them.
TEST_F(NemotronTranscribeLiteWithSpeakersTest, EncoderFrameCountCutsAndRepeatsTheDiarizerOutput) {
  struct Case {
    const char* name;
    std::size_t samples;
    int encoderFrames;
  };
  // E for each: 64000 samples are 400 frames, (400 + 7) / 8 = 50; 64160 give 401 and 51; 65279
  // give 407 whole frames and still 51; 65280 give 408 and 51; 65440 give 409 and 52.
  const Case cases[] = {
      {"wholeEncoderFrames", 64000, 50},
      {"oneTenMsFrameMore", 64160, 51},
      {"oneSampleShortOfTheNextEncoderFrame", 65279, 51},
      {"eightTenMsFramesMore", 65280, 51},
      {"nineTenMsFramesMore", 65440, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audio = tone(c.samples);
    const int e = c.encoderFrames;

    // Speaker 7 takes over right after frame E − 1: it must be cut away.
    const auto longer = scripted(e + 30, {{1, 0, 31, 0.9f}, {7, 0, 31, 0.6f}, {7, e, e + 30, 0.9f}});
    const auto cut = recogniser_.transcribeWithSpeakers(audio, MLComputeUnits::cpuOnly, scriptedSeam(log_, longer));
    ASSERT_EQ(cut.words.size(), static_cast<std::size_t>(e));
    // The last word sits in frame E − 1; with speaker 7's frames from E cut away, it finds no one
    // within reach and keeps speaker 1.
    EXPECT_EQ(cut.words.back().speaker, 1);

    // Speaker 3 speaks in frame E − 1 alone: it must be kept.
    const auto exact = scripted(e, {{1, 0, 31, 0.9f}, {3, 0, 31, 0.6f}, {3, e - 1, e, 0.9f}});
    const auto kept = recogniser_.transcribeWithSpeakers(audio, MLComputeUnits::cpuOnly, scriptedSeam(log_, exact));
    EXPECT_EQ(kept.words.back().speaker, 3);
  }
}

TEST_F(NemotronTranscribeLiteWithSpeakersTest, TranscriptionErrorStopsTheDiarizerFirst) {
  try {
    // 100 samples are less than one 10 ms frame of 160, so the transcription fails with
    // invalidAudioData while the diarizer is still waiting.
    recogniser_.transcribeWithSpeakers(tone(100), MLComputeUnits::cpuOnly, blockingSeam(log_));
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.errorCase(), ASRError::Case::invalidAudioData);
  }
  // The thread may not have begun when the error came; it still ran to its end before the call did.
  EXPECT_TRUE(log_->called);
  // The diarizer saw a stop, so the call stopped it before letting the error out.
  EXPECT_TRUE(log_->sawStop);
  EXPECT_TRUE(log_->ended);
}

TEST_F(NemotronTranscribeLiteWithSpeakersTest, DiarizerErrorFailsTheWholeCall) {
  const Manager::Diarize failing = [](std::span<const float>, MLComputeUnits, std::stop_token) -> Manager::DiarizerOutput {
    // The diarizer fails with its own error type, which must reach the caller with the same code
    // and message.
    throw Nemotron3Error::modelLoadFailed("no model");
  };
  try {
    recogniser_.transcribeWithSpeakers(tone(16000), MLComputeUnits::cpuOnly, failing);
    ADD_FAILURE() << "no error";
  } catch (const Nemotron3Error& e) {
    EXPECT_EQ(e.code(), Nemotron3Error::modelLoadFailed("no model").code());
    EXPECT_EQ(std::string(e.what()), std::string(Nemotron3Error::modelLoadFailed("no model").what()));
  }
  // The transcription itself ran through.
  EXPECT_GE(recogniser_.models().ctcHead->predictionCount(), 1u);
}

TEST_F(NemotronTranscribeLiteWithSpeakersTest, FaultyDiarizerOutputIsRefused) {
  auto output = scripted(13, {});
  // One value short of 104 frames × 8 speakers, which the call must refuse.
  output.probabilities.pop_back();
  try {
    recogniser_.transcribeWithSpeakers(tone(16000), MLComputeUnits::cpuOnly, scriptedSeam(log_, output));
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
  }
}

TEST_F(NemotronTranscribeLiteWithSpeakersTest, CallersStopReachesBoth) {
  {
    SCOPED_TRACE("requested before the call");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(recogniser_.transcribeWithSpeakers(tone(16000), MLComputeUnits::cpuOnly, blockingSeam(log_),
                                                    stop.get_token()),
                 platform::CancellationError);
    // With the stop already requested the encoder never runs, yet the diarizer is still started
    // and ends on seeing the stop.
    EXPECT_EQ(recogniser_.models().encoder->predictionCount(), 0u);
    EXPECT_TRUE(log_->sawStop);
    EXPECT_TRUE(log_->ended);
  }
  {
    SCOPED_TRACE("requested while diarizing");
    auto log = std::make_shared<SeamLog>();
    std::stop_source stop;
    // Waits for the diarizer to start, then stops the caller's token; the jthread is joined when
    // the block ends.
    std::jthread requester([&stop, started = log->started.get_future()]() mutable {
      started.wait();
      stop.request_stop();
    });
    EXPECT_THROW(
        recogniser_.transcribeWithSpeakers(tone(16000), MLComputeUnits::cpuOnly, blockingSeam(log), stop.get_token()),
        platform::CancellationError);
    EXPECT_TRUE(log->sawStop);
    EXPECT_TRUE(log->ended);
  }
}

// The Nemotron 3 stand-in of the offline preset seeded in the models root, as a finished download.
class NemotronTranscribeLiteEndToEndTest : public testsupport::LoopbackHubTest {
 protected:
  void seedDiarizer() {
    const auto config = Nemotron3Config::offline();
    // Files go under the repository folder and the offline preset's hub subdirectory, where the
    // default diarizer finds them.
    const fs::path repository = modelsRoot() / "nemotron-3-diarization";
    const fs::path models = repository / config.hubSubdirectory();
    fs::create_directories(models);
    testsupport::nemotron3FusedModel(fs::path(config.modelFileName).stem().string(), {380, 40, 264})
        .writeBundle(models);
    write(repository / ModelNames::Nemotron3::silenceEmbeddingFile,
          testsupport::nemotron3AssetBytes(std::vector<float>(512, 0.25f)));
    write(repository / ModelNames::Nemotron3::weightsVersionFile,
          std::string(ModelNames::Nemotron3::weightsVersion) + "\n");
  }

  static void write(const fs::path& file, const std::string& bytes) {
    // Writes the bytes as given, in binary mode.
    std::ofstream(file, std::ios::binary) << bytes;
  }
};

TEST_F(NemotronTranscribeLiteEndToEndTest, NemotronThreeStandInsLabelEveryWord) {
  seedDiarizer();
  const fs::path set = scratch_.path() / "lite";
  testsupport::writeTranscribeLiteFolder(set, std::vector<float>(400, 1.0f), std::vector<float>(32896, 0.01f));
  Manager recogniser(NemotronTranscribeLiteModels::load(set, MLComputeUnits::cpuOnly));

  // With no Diarize argument the call uses the default Nemotron 3 diarizer from the models root;
  // 48000 samples are 300 ten-millisecond frames, giving (300 + 7) / 8 = 38 words.
  const auto result = recogniser.transcribeWithSpeakers(tone(48000), MLComputeUnits::cpuOnly);
  ASSERT_EQ(result.words.size(), 38u);
  for (const auto& word : result.words) EXPECT_TRUE(word.speaker);
  EXPECT_TRUE(result.timings.diarizerSeconds);
  EXPECT_GT(*result.timings.diarizerSeconds, 0);
  // Every file was seeded, so nothing was requested from the hub.
  EXPECT_TRUE(requestedFiles().empty());
}

}  // namespace
}  // namespace tesselaudio
