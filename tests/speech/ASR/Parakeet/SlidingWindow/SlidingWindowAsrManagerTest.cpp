/*
 * Drives SlidingWindowAsrManager through its lifecycle with models and audio built by the shared
 * fixture. Each test loads models, calls startStreaming, feeds buffers through streamAudio, and
 * ends with finish, cancel, reset or cleanup. It then inspects the windows a window observer saw,
 * the returned text, the update stream, log lines and internal counters. Window observers run on
 * the recognition task's thread, so tests that need an ordering synchronise with them through a
 * mutex and condition variable. Some observers wait on the stop token so a test can prove cancel
 * or destruction stopped that thread.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/SlidingWindowFixture.h"

namespace tesselaudio {
namespace {

using Action = SlidingWindowAsrManager::WindowAction;

// The fixture supplies the helpers used below, including loaded(), speech(), window(), at(),
// stream(), logged() and WindowRecorder.
class SlidingWindowAsrManagerTest : public SlidingWindowFixture {};

// A manager fresh from make() has no models, no reader task and no decoder state. Every counter
// and buffer is zero or empty, and its cursor already carries a non-nil job id.
TEST_F(SlidingWindowAsrManagerTest, NewManagerStartsFromItsDefinedState) {
  const auto recogniser = SlidingWindowAsrManager::make();

  EXPECT_EQ(recogniser->logger().category(), "SlidingWindowASR");
  EXPECT_EQ(recogniser->logger().subsystem(), "tessel-inference");
  const auto& target = recogniser->audioConverter().targetFormat();
  EXPECT_EQ(target.commonFormat(), platform::CommonFormat::pcmFormatFloat32);
  EXPECT_EQ(target.sampleRate(), 16000.0);
  EXPECT_EQ(target.channelCount(), 1u);
  EXPECT_FALSE(target.isInterleaved());
  EXPECT_FALSE(recogniser->audioConverter().debug());
  EXPECT_EQ(recogniser->config(), SlidingWindowAsrConfig::default_());
  EXPECT_FALSE(recogniser->hasUpdateContinuation());
  EXPECT_EQ(recogniser->tokenSubscriberID(), std::nullopt);
  const SlidingWindowTokenCursor cursor = recogniser->tokenCursor();
  EXPECT_FALSE(cursor.jobID.isNil());
  EXPECT_EQ(cursor.ordinal, 0);
  EXPECT_EQ(cursor.count, 0);
  EXPECT_EQ(cursor.stable, 0);
  EXPECT_FALSE(cursor.isTerminal);
  EXPECT_EQ(cursor.window, (SampleRange{0, 0}));
  EXPECT_EQ(cursor.center, (SampleRange{0, 0}));
  EXPECT_EQ(recogniser->publishedStableTokenCount(), 0);
  EXPECT_FALSE(recogniser->tokenSubscriptionClosed());
  EXPECT_FALSE(recogniser->hasAcceptedAudio());
  EXPECT_FALSE(recogniser->hasStartedStreaming());
  EXPECT_EQ(recogniser->asrManager(), nullptr);
  EXPECT_FALSE(recogniser->hasRecognizerTask());
  EXPECT_EQ(recogniser->source(), AudioSource::microphone);
  EXPECT_FALSE(recogniser->decoderState().has_value());
  EXPECT_EQ(recogniser->segmentIndex(), 0);
  EXPECT_EQ(recogniser->lastProcessedFrame(), 0);
  EXPECT_TRUE(recogniser->accumulatedTokens().empty());
  EXPECT_TRUE(recogniser->accumulatedTokenTimestamps().empty());
  EXPECT_EQ(recogniser->lastWindowRenderedLastWord(), std::nullopt);
  EXPECT_TRUE(recogniser->sampleBuffer().empty());
  EXPECT_EQ(recogniser->bufferStartIndex(), 0);
  EXPECT_EQ(recogniser->nextWindowCenterStart(), 0);
  EXPECT_EQ(recogniser->volatileTranscript(), "");
  EXPECT_EQ(recogniser->confirmedTranscript(), "");
  EXPECT_EQ(recogniser->startTime(), std::nullopt);
  EXPECT_EQ(recogniser->processedChunks(), 0);
  EXPECT_EQ(recogniser->failedWindowCount(), 0);
  EXPECT_EQ(recogniser->lastWindowError(), std::nullopt);
  // The constructor logs the chunk and context seconds of its config, here the default 11/2/2.
  EXPECT_EQ(logged(), std::vector<std::string>{"Initialized SlidingWindowAsrManager with config: chunk=11.0s left=2.0s right=2.0s"});

  // Each manager gets its own job id.
  EXPECT_NE(SlidingWindowAsrManager::make()->tokenCursor().jobID, cursor.jobID);
}

// The windows of the default schedule for audio of a given length, through both input paths.
TEST_F(SlidingWindowAsrManagerTest, WindowScheduleOfTheDefaultConfiguration) {
  // The default schedule has 11 s chunks with 2 s of context on each side. The first window has no
  // left context, so it spans 0 to 13 s. Audio of 13.0 s therefore just fits one regular window,
  // while 12.9 s does not. Full windows after the first span 15 s and start 11 s apart, for
  // example 9 to 24 and 20 to 35. The last window is terminal and ends at the end of the audio.
  const struct {
    const char* name;
    double seconds;
    std::vector<Observation> windows;
  } cases[] = {
      {"flushOnly", 12.9, {window(0, 11, false), window(0, 12.9, true)}},
      {"oneRegularWindow", 13.0, {window(0, 13, false), window(0, 13, true)}},
      {"regularThenTwoFlushed", 23.5, {window(0, 13, false), window(9, 22, false), window(10.5, 23.5, true)}},
      {"forty", 40.0,
       {window(0, 13, false), window(9, 24, false), window(20, 35, false), window(27, 40, true)}},
  };
  const struct {
    const char* name;
    double rate;
    int channels;
  } inputs[] = {{"mono16k", 16000, 1}, {"stereo48k", 48000, 2}};
  for (const auto& input : inputs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(input.name) + " " + c.name);
      const auto audio = buffers(audioFile(c.seconds, input.rate, input.channels, {}));
      const auto recogniser = loaded();
      WindowRecorder recorder;
      recorder.attach(recogniser);
      recogniser->startStreaming(AudioSource::system);
      stream(*recogniser, audio);
      EXPECT_EQ(recogniser->finish(), "");
      EXPECT_EQ(recorder.windows(), c.windows);
      EXPECT_EQ(recorder.oversized(), 0);
      // The buffer start plus its count equals the total number of 16 kHz samples, so every
      // converted sample reached the buffer. The buffer never holds more than one maximal window,
      // and after finish the next centre starts at the end.
      EXPECT_EQ(recogniser->bufferStartIndex() + recogniser->sampleBufferCount(), at(c.seconds));
      EXPECT_LE(recogniser->sampleBufferCount(), SlidingWindowAsrConfig::kMaxWindowSamples);
      EXPECT_EQ(recogniser->nextWindowCenterStart(), at(c.seconds));
    }
  }
}

// The three timestamps given to speech() come back as three Hello tokens. The 13 s input produces
// a decoded window and a terminal window, and each one publishes an update.
TEST_F(SlidingWindowAsrManagerTest, DecodedWindowsReachTheTranscriptAndTheUpdateStream) {
  const auto recogniser = loaded();
  auto updates = recogniser->transcriptionUpdates();
  recogniser->startStreaming();
  stream(*recogniser, speech(13.0, {5, 6, 100}));

  const std::string text = recogniser->finish();

  EXPECT_EQ(text, "Hello Hello Hello");
  EXPECT_EQ(recogniser->processedChunks(), 2);
  EXPECT_EQ(recogniser->segmentIndex(), 2);
  EXPECT_EQ(recogniser->accumulatedTokens(), (std::vector<int64_t>{kHelloId, kHelloId, kHelloId}));
  EXPECT_EQ(recogniser->accumulatedTokenTimestamps(), (std::vector<int64_t>{5, 6, 100}));
  EXPECT_EQ(recogniser->lastProcessedFrame(), 100);
  const auto first = updates.receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "Hello Hello Hello");
  EXPECT_EQ(first->tokenIds, (std::vector<int64_t>{kHelloId, kHelloId, kHelloId}));
  EXPECT_EQ(first->tokens().size(), 3u);
  EXPECT_NEAR(first->confidence, 0.9f, 1e-6);
  EXPECT_TRUE(first->isConfirmed);  // 13 s received and 0.9 >= 0.85
  EXPECT_EQ(first->ctcDetectedTerms, std::nullopt);
  const auto last = updates.receive();
  ASSERT_TRUE(last.has_value());
  // The terminal window adds no tokens. Its update carries a confidence of 0.1 and is not
  // confirmed.
  EXPECT_TRUE(last->tokenIds.empty());
  EXPECT_EQ(last->confidence, 0.1f);
  EXPECT_FALSE(last->isConfirmed);
  // The confirmed update does not move text into confirmedTranscript; the whole text stays
  // volatile.
  EXPECT_EQ(recogniser->confirmedTranscript(), "");
  EXPECT_EQ(recogniser->volatileTranscript(), "Hello Hello Hello");
  // "Hello Hello Hello" is 17 characters long.
  EXPECT_TRUE(loggedLine("Final transcription: 17 characters"));
}

// Missing models are refused with ASRError. An over-long window is only refused at start, since
// loaded(tooLong) accepts the config, and it raises SlidingWindowAsrError instead.
TEST_F(SlidingWindowAsrManagerTest, StartIsRefusedWithoutModelsOrOverTheLimitChangingNothing) {
  const auto recogniser = SlidingWindowAsrManager::make();
  const auto cursor = recogniser->tokenCursor();
  try {
    recogniser->startStreaming(AudioSource::system);
    ADD_FAILURE() << "started without models";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
  }

  SlidingWindowAsrConfig tooLong;
  tooLong.chunkSeconds = 11.5;
  const auto overLimit = loaded(tooLong);
  try {
    overLimit->startStreaming(AudioSource::system);
    ADD_FAILURE() << "started over the limit";
  } catch (const SlidingWindowAsrError& error) {
    EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
  }
  // Neither refusal leaves a reader task, a decoder state, a source, a start time or a new job id
  // behind.
  for (const auto* manager : {recogniser.get(), overLimit.get()}) {
    EXPECT_FALSE(manager->hasStartedStreaming());
    EXPECT_FALSE(manager->hasRecognizerTask());
    EXPECT_FALSE(manager->decoderState().has_value());
    EXPECT_EQ(manager->source(), AudioSource::microphone);
    EXPECT_EQ(manager->startTime(), std::nullopt);
  }
  EXPECT_EQ(recogniser->tokenCursor(), cursor);
}

// The decoder's hidden state is shaped {layers, 1, 640}, with 2 layers for v3 and 1 for
// tdtCtc110m. Each start issues a new job id.
TEST_F(SlidingWindowAsrManagerTest, StartGivesAFreshDecoderStateOfTheModelsLayerCount) {
  const struct {
    const char* name;
    AsrModelVersion version;
    int64_t layers;
  } cases[] = {{"v3", AsrModelVersion::v3, 2}, {"tdtCtc110m", AsrModelVersion::tdtCtc110m, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recogniser = SlidingWindowAsrManager::make();
    recogniser->loadModels(load(c.version, script(c.version)));
    const auto jobBefore = recogniser->tokenCursor().jobID;
    recogniser->startStreaming(AudioSource::system);
    const auto state = recogniser->decoderState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->hiddenState->shape(), (std::vector<int64_t>{c.layers, 1, 640}));
    EXPECT_EQ(state->lastToken, std::nullopt);
    EXPECT_NE(recogniser->tokenCursor().jobID, jobBefore);
    EXPECT_TRUE(recogniser->hasStartedStreaming());
    EXPECT_TRUE(recogniser->hasRecognizerTask());
    EXPECT_EQ(recogniser->source(), AudioSource::system);
    EXPECT_TRUE(recogniser->startTime().has_value());
    EXPECT_EQ(recogniser->asrManager()->modelVersion(), c.version);
    // Cancelling stops the reader before the next case creates another manager.
    recogniser->cancel();
  }
  const auto lines = logged();
  EXPECT_TRUE(loggedLine("Loading SlidingWindowAsrManager with provided models"));
  EXPECT_TRUE(loggedLine("SlidingWindowAsrManager loaded successfully"));
  EXPECT_TRUE(loggedLine("Starting sliding-window ASR engine for source: system..."));
  EXPECT_TRUE(loggedLine("Sliding-window ASR engine started successfully"));
  EXPECT_TRUE(loggedLine("Recognition task started, waiting for audio..."));
}

// With no audio there is no window to fail, so finish returns an empty text instead of throwing.
TEST_F(SlidingWindowAsrManagerTest, FinishWithoutAudioReturnsAnEmptyText) {
  const auto recogniser = loaded();
  recogniser->startStreaming();
  EXPECT_EQ(recogniser->finish(), "");
  EXPECT_TRUE(recogniser->tokenSubscriptionClosed());
  EXPECT_TRUE(loggedLine("Finishing sliding-window ASR..."));
  EXPECT_TRUE(loggedLine("Recognition task completed"));
  EXPECT_TRUE(loggedLine("Final transcription: 0 characters"));
}

TEST_F(SlidingWindowAsrManagerTest, FinishThrowsTheLastErrorWhenEveryWindowFailed) {
  auto broken = script();
  // Without encoder output every window fails. The 13 s of audio yields two windows, so finish
  // throws the last window's error.
  broken.withoutEncoderOutput = true;
  const auto recogniser = SlidingWindowAsrManager::make();
  recogniser->loadModels(load(AsrModelVersion::v3, broken));
  recogniser->startStreaming();
  stream(*recogniser, speech(13.0, {5}));

  try {
    recogniser->finish();
    ADD_FAILURE() << "finish returned text";
  } catch (const SlidingWindowAsrError& error) {
    EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::modelProcessingFailed);
    EXPECT_TRUE(error.errorDescription().starts_with("Model processing failed: ASR processing failed: "))
        << error.errorDescription();
  }
  EXPECT_EQ(recogniser->failedWindowCount(), 2);
  EXPECT_EQ(recogniser->processedChunks(), 0);
  const auto description = recogniser->lastWindowError()->errorDescription();
  std::vector<std::string> expected;
  // Each failure logs four lines in this order, and failure numbers count from 1.
  for (const int failure : {1, 2}) {
    expected.push_back("Model processing error (window failure #" + std::to_string(failure) + "): " + description);
    expected.push_back("Attempting error recovery for: " + description);
    expected.push_back("Recovering from model processing error - resetting decoder state");
    expected.push_back("Successfully reset decoder state during error recovery");
  }
  expected.push_back("Recognition task completed");
  expected.push_back("All 2 window(s) failed to process; throwing last error instead of returning an empty transcript");
  std::vector<std::string> lines;
  // Only lines from the expected set are kept, so unrelated log lines are ignored while the order
  // of the kept ones is still checked.
  for (const auto& line : logged()) {
    if (std::find(expected.begin(), expected.end(), line) != expected.end()) lines.push_back(line);
  }
  EXPECT_EQ(lines, expected);
}

TEST_F(SlidingWindowAsrManagerTest, FailedWindowsAreCountedAndTheScheduleMovesOn) {
  // The stand-in preprocessor fails on whole 15 s windows only.
  auto picky = script();
  picky.failOnWholeWindow = true;
  const auto recogniser = SlidingWindowAsrManager::make();
  recogniser->loadModels(load(AsrModelVersion::v3, picky));
  WindowRecorder recorder(Action::decode);
  recorder.attach(recogniser);
  recogniser->startStreaming();
  // Of the four windows of 40 s, the middle two span a whole 15 s and fail. The first and last are
  // 13 s and succeed. Because some windows succeed, finish returns the partial text and logs a
  // warning instead of throwing.
  stream(*recogniser, speech(40.0, {5, 400}));

  const std::string text = recogniser->finish();

  EXPECT_EQ(recorder.windows().size(), 4u);
  EXPECT_EQ(recogniser->failedWindowCount(), 2);
  EXPECT_EQ(recogniser->processedChunks(), 2);
  EXPECT_EQ(text, "Hello Hello");
  EXPECT_TRUE(loggedLine("2 window(s) failed during streaming; transcript may be missing segments"));
}

// reset() keeps the loaded ASR manager and a decoder state but clears the transcript, tokens,
// counters and buffer. The next audio is then indexed from sample 0 again.
TEST_F(SlidingWindowAsrManagerTest, ResetKeepsTheModelsAndStartsTheNextAudioAtSampleZero) {
  const auto recogniser = loaded();
  WindowRecorder recorder(Action::decode);
  recorder.attach(recogniser);
  auto updates = recogniser->transcriptionUpdates();
  recogniser->startStreaming();
  stream(*recogniser, speech(13.0, {5}));
  ASSERT_TRUE(updates.receive().has_value());  // the first window is decoded
  const auto asr = recogniser->asrManager();

  recogniser->reset();

  EXPECT_EQ(recogniser->asrManager(), asr);
  EXPECT_EQ(recogniser->volatileTranscript(), "");
  EXPECT_TRUE(recogniser->accumulatedTokens().empty());
  EXPECT_EQ(recogniser->processedChunks(), 0);
  EXPECT_EQ(recogniser->sampleBufferCount(), 0);
  EXPECT_EQ(recogniser->nextWindowCenterStart(), 0);
  EXPECT_TRUE(recogniser->decoderState().has_value());
  EXPECT_TRUE(loggedLine("SlidingWindowAsrManager reset for source: microphone"));

  stream(*recogniser, speech(13.0, {40, 50}));
  EXPECT_EQ(recogniser->finish(), "Hello Hello");
  // The first observation is the 0 to 13 window seen before reset. The second stream repeats 0 to
  // 13 and then its terminal window.
  EXPECT_EQ(recorder.windows(), (std::vector<Observation>{window(0, 13, false), window(0, 13, false), window(0, 13, true)}));
  EXPECT_EQ(recogniser->accumulatedTokenTimestamps(), (std::vector<int64_t>{40, 50}));
}

// The observer blocks inside the first window until reset() has returned. The result of that
// window is then thrown away, so only the second stream's timestamps 40 and 50 survive.
TEST_F(SlidingWindowAsrManagerTest, ResetDuringAWindowDiscardsThatWindow) {
  const auto recogniser = loaded();
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  std::vector<Observation> windows;
  recogniser->setWindowObserver([&](const Observation& window, std::stop_token) {
    std::unique_lock lock(mutex);
    windows.push_back(window);
    if (windows.size() == 1) {
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    return Action::decode;
  });
  recogniser->startStreaming();
  stream(*recogniser, speech(13.0, {5}));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  recogniser->reset();
  {
    std::scoped_lock lock(mutex);
    released = true;
    changed.notify_all();
  }
  stream(*recogniser, speech(13.0, {40, 50}));

  EXPECT_EQ(recogniser->finish(), "Hello Hello");
  EXPECT_EQ(recogniser->accumulatedTokenTimestamps(), (std::vector<int64_t>{40, 50}));
  EXPECT_EQ(windows, (std::vector<Observation>{window(0, 13, false), window(0, 13, false), window(0, 13, true)}));
}

// Cancelling a manager that never started still ends the update stream, so receive() returns
// nullopt instead of blocking.
TEST_F(SlidingWindowAsrManagerTest, CancelBeforeStartFinishesTheUpdateStream) {
  const auto recogniser = SlidingWindowAsrManager::make();
  auto updates = recogniser->transcriptionUpdates();
  recogniser->cancel();
  EXPECT_EQ(updates.receive(), std::nullopt);
  EXPECT_TRUE(loggedLine("SlidingWindowAsrManager cancelled"));
  EXPECT_TRUE(recogniser->tokenSubscriptionClosed());
}

// The observer waits until its stop token is requested, so it returns only because cancel() asked
// the reader to stop. left being true right after cancel() shows that cancel waited for the reader
// to exit.
TEST_F(SlidingWindowAsrManagerTest, CancelDuringASlowWindowReturnsAfterTheReaderStopped) {
  const auto recogniser = loaded();
  std::mutex mutex;
  std::condition_variable_any changed;
  bool entered = false;
  std::atomic<bool> left = false;
  std::atomic<int> windows = 0;
  recogniser->setWindowObserver([&](const Observation&, std::stop_token stop) {
    ++windows;
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // The predicate is never true, so this wait ends only through the stop token.
    changed.wait(lock, stop, [] { return false; });
    left = true;
    return Action::decode;
  });
  auto updates = recogniser->transcriptionUpdates();
  recogniser->startStreaming();
  stream(*recogniser, speech(30.0, {5}));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }

  recogniser->cancel();

  EXPECT_TRUE(left);
  // Although 30 s of audio was queued, the reader stopped inside its first window and saw no
  // other.
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(recogniser->processedChunks(), 0);
  EXPECT_EQ(recogniser->failedWindowCount(), 0);  // a cancellation is no failure
  EXPECT_EQ(updates.receive(), std::nullopt);
  EXPECT_FALSE(loggedLine("Recognition task completed"));
}

// A second startStreaming while the first reader is running stops that reader and starts another.
// The sample buffer and schedule carry on, so the windows match a single uninterrupted 23.5 s run.
TEST_F(SlidingWindowAsrManagerTest, SecondStartStopsTheFirstReaderSoOnlyOneReads) {
  const auto recogniser = loaded();
  WindowRecorder recorder(Action::decode);
  recorder.attach(recogniser);
  recogniser->startStreaming();
  const auto audio = speech(23.5, {5});
  const std::vector<Buffer> firstHalf(audio.begin(), audio.begin() + 130);
  const std::vector<Buffer> secondHalf(audio.begin() + 130, audio.end());
  stream(*recogniser, firstHalf);
  // Waiting for the first window ensures the first reader has actually consumed audio before it is
  // replaced.
  recorder.waitFor(1);

  recogniser->startStreaming(AudioSource::system);
  stream(*recogniser, secondHalf);
  recogniser->finish();

  EXPECT_EQ(recorder.windows(),
            (std::vector<Observation>{window(0, 13, false), window(9, 22, false), window(10.5, 23.5, true)}));
  EXPECT_EQ(recogniser->bufferStartIndex() + recogniser->sampleBufferCount(), at(23.5));
  const auto lines = logged();
  // Both readers log their start, but only the one that runs to finish logs completion.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Recognition task started, waiting for audio..."), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Recognition task completed"), 1);
}

TEST_F(SlidingWindowAsrManagerTest, UnconvertibleBufferIsDroppedAndTheStreamGoesOn) {
  const auto recogniser = loaded();
  WindowRecorder recorder;
  recorder.attach(recogniser);
  recogniser->startStreaming();
  const auto audio = speech(13.0);
  // Three channels of 16-bit integers: neither the direct path nor the converter takes them.
  const auto format = platform::AudioFormat::make(platform::CommonFormat::pcmFormatInt16, 48000, 3, false);
  ASSERT_TRUE(format.has_value());
  std::shared_ptr<platform::PcmBuffer> odd = platform::PcmBuffer::make(*format, 4800);
  // The buffer is given frames, so it is refused for its format rather than for being empty.
  odd->setFrameLength(4800);
  stream(*recogniser, std::vector<Buffer>(audio.begin(), audio.begin() + 50));
  recogniser->streamAudio(odd);
  stream(*recogniser, std::vector<Buffer>(audio.begin() + 50, audio.end()));
  recogniser->finish();

  // Dropping the odd buffer leaves the schedule as if it had never arrived. The recovery logged
  // for it does not reset the decoder.
  EXPECT_EQ(recorder.windows(), (std::vector<Observation>{window(0, 13, false), window(0, 13, true)}));
  EXPECT_TRUE(recogniser->tokenSubscriptionClosed());
  const auto lines = logged();
  const auto error = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("Audio buffer processing error: "); });
  ASSERT_NE(error, lines.end());
  EXPECT_TRUE(error->starts_with("Audio buffer processing error: Audio buffer processing failed: ")) << *error;
  EXPECT_TRUE(loggedLine("Recovering from audio buffer error"));
  EXPECT_FALSE(loggedLine("Successfully reset decoder state during error recovery"));
}

TEST_F(SlidingWindowAsrManagerTest, BuffersAfterFinishAreDropped) {
  const auto recogniser = loaded();
  WindowRecorder recorder;
  recorder.attach(recogniser);
  recogniser->startStreaming();
  stream(*recogniser, speech(12.9));
  recogniser->finish();
  stream(*recogniser, speech(13.0));
  recogniser->streamAudio(nullptr);
  EXPECT_EQ(recogniser->bufferStartIndex() + recogniser->sampleBufferCount(), at(12.9));
  EXPECT_EQ(recorder.windows().size(), 2u);
}

// Each call to transcriptionUpdates() replaces the previous stream. The replaced stream is ended
// empty, and the newest one receives the two window updates.
TEST_F(SlidingWindowAsrManagerTest, OnlyTheUpdateStreamReadLastReceives) {
  const auto recogniser = loaded();
  auto first = recogniser->transcriptionUpdates();
  auto second = recogniser->transcriptionUpdates();
  recogniser->startStreaming();
  stream(*recogniser, speech(13.0, {5}));
  recogniser->finish();

  EXPECT_EQ(first.receive(), std::nullopt);  // replaced, and ended with nothing in it
  ASSERT_TRUE(second.tryReceive().has_value());
  ASSERT_TRUE(second.tryReceive().has_value());
  EXPECT_TRUE(recogniser->hasUpdateContinuation());

  // Closing the current stream detaches it from the manager.
  second.close();
  EXPECT_FALSE(recogniser->hasUpdateContinuation());
}

// Destroying a stream that was already replaced must not detach the current one.
TEST_F(SlidingWindowAsrManagerTest, DroppingAReplacedStreamKeepsTheCurrentOne) {
  const auto recogniser = loaded();
  std::optional<SlidingWindowAsrManager::UpdateStream> first = recogniser->transcriptionUpdates();
  auto second = recogniser->transcriptionUpdates();
  first.reset();
  EXPECT_TRUE(recogniser->hasUpdateContinuation());

  recogniser->startStreaming();
  stream(*recogniser, speech(13.0, {5}));
  recogniser->finish();
  EXPECT_TRUE(second.tryReceive().has_value());
}

// Each recovery begins with the same line, followed by lines specific to its case. Only a model
// processing failure resets the decoder state.
TEST_F(SlidingWindowAsrManagerTest, ErrorRecoveryFollowsTheErrorCase) {
  const auto recogniser = loaded();
  recogniser->startStreaming();
  const auto wrapped = std::make_exception_ptr(std::runtime_error("boom"));
  const struct {
    const char* name;
    SlidingWindowAsrError error;
    std::vector<std::string> lines;
  } cases[] = {
      {"stream", SlidingWindowAsrError::streamAlreadyExists(AudioSource::system),
       {"Stream already exists - cannot recover automatically"}},
      {"buffer", SlidingWindowAsrError::audioBufferProcessingFailed(wrapped), {"Recovering from audio buffer error"}},
      {"conversion", SlidingWindowAsrError::audioConversionFailed(wrapped), {"Recovering from audio conversion error"}},
      {"model", SlidingWindowAsrError::modelProcessingFailed(wrapped),
       {"Recovering from model processing error - resetting decoder state",
        "Successfully reset decoder state during error recovery"}},
      {"configuration", SlidingWindowAsrError::invalidConfiguration("x"),
       {"Configuration error cannot be recovered automatically"}},
      {"models", SlidingWindowAsrError::modelsNotLoaded(), {"Models not loaded - cannot recover automatically"}},
      {"overflow", SlidingWindowAsrError::bufferOverflow(), {"Buffer overflow handled automatically"}},
  };
  // The recognition task logs its start on its own thread, whenever it gets there.
  const auto recoveryLines = [](const testsupport::SystemLogCapture& log) {
    auto lines = log.messages("SlidingWindowASR");
    std::erase(lines, "Recognition task started, waiting for audio...");
    return lines;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SystemLogCapture log;
    const auto stateBefore = recogniser->decoderState()->hiddenState;
    recogniser->attemptErrorRecovery(c.error);
    std::vector<std::string> expected = {"Attempting error recovery for: " + c.error.errorDescription()};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(recoveryLines(log), expected);
    // A new hidden-state object appears exactly in the case that expects two lines, the model
    // processing case.
    EXPECT_EQ(recogniser->decoderState()->hiddenState != stateBefore, c.lines.size() == 2);
  }
  testsupport::SystemLogCapture log;
  // An exception that is not a SlidingWindowAsrError falls through to a decoder reset as well.
  recogniser->attemptErrorRecovery(std::make_exception_ptr(std::runtime_error("other")));
  EXPECT_EQ(recoveryLines(log),
            (std::vector<std::string>{"Attempting error recovery for: other",
                                      "Successfully reset decoder state during error recovery"}));
  recogniser->cancel();
}

// cleanup() cancels the manager and releases its ASR manager, so a later start fails as if no
// models had been loaded.
TEST_F(SlidingWindowAsrManagerTest, CleanupCancelsAndReleasesTheRecogniser) {
  const auto recogniser = loaded();
  recogniser->startStreaming();
  recogniser->cleanup();
  EXPECT_EQ(recogniser->asrManager(), nullptr);
  EXPECT_TRUE(loggedLine("SlidingWindowAsrManager cancelled"));
  EXPECT_TRUE(loggedLine("SlidingWindowAsrManager resources cleaned up"));
  EXPECT_THROW(recogniser->startStreaming(), ASRError);
}

// The observer blocks until a stop is requested. Leaving the scope destroys the manager, and
// stopped being true afterwards shows the destructor stopped the reader and waited for it.
TEST_F(SlidingWindowAsrManagerTest, DestroyingAStartedManagerStopsItsReader) {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool entered = false;
  std::atomic<bool> stopped = false;
  {
    const auto recogniser = loaded();
    recogniser->setWindowObserver([&](const Observation&, std::stop_token stop) {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, stop, [] { return false; });
      stopped = true;
      return Action::skip;
    });
    recogniser->startStreaming();
    stream(*recogniser, speech(13.0));
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace tesselaudio
