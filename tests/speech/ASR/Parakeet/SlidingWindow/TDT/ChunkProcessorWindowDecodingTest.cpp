#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TdtHypothesis.h"
#include "speech/Shared/ANEMemoryUtils.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/speech/ASR/Parakeet/AsrManagerFixture.h"

namespace tesselaudio {
namespace {

using Plan = ChunkProcessor::WindowPlan;
using Window = ChunkProcessor::PlannedWindow;
using Task = ChunkProcessor::WindowTask;
using Lists = std::vector<std::vector<DecodedToken>>;

// 161 × 1280 = 206080, matching the 1280-sample frames in the window tasks below. In the tests
// that assert it, 5 × kStride + 100000 samples make six regular windows.
constexpr std::int64_t kStride = 206080;  // 161 frames, with mel context

// What the observer saw on the calling thread, in order.
struct Event {
  char kind;  // 'd' dispatched, 'c' collected
  std::int64_t index;
  std::int64_t worker;
  // Defaulted equality lets whole event sequences be compared with EXPECT_EQ.
  bool operator==(const Event&) const = default;
};

// Keeps only each token's timestamp, which the tests read as the global encoder frame the token
// was spoken in.
std::vector<std::int64_t> framesOf(const std::vector<DecodedToken>& tokens) {
  std::vector<std::int64_t> frames;
  for (const auto& t : tokens) frames.push_back(t.timestamp);
  return frames;
}

class ChunkProcessorWindowDecodingTest : public AsrManagerFixture {
 protected:
  ChunkProcessorWindowDecodingTest()
      : speech_(testsupport::parakeetSpeech(AsrModelVersion(AsrModelVersion::v3).blankId(),
                                            testsupport::parakeetLongformPieces())) {}

  // A recogniser over the stand-ins that speak the long-form pieces.
  std::shared_ptr<AsrManager> recogniser(bool failOnWholeWindow = false) {
    testsupport::ParakeetWindowScript window = script();
    window.tokenIds = speech_.tokenIds;
    window.probabilities = speech_.probabilities;
    window.failOnWholeWindow = failOnWholeWindow;
    // The models stay in models_ so tests can read the preprocessor's prediction count after
    // decoding.
    models_ = load(AsrModelVersion::v3, window, false, speech_.pieces);
    return manager(*models_);
  }

  // `totalSamples` of silence with `words` spoken at global encoder frames.
  void speak(std::int64_t totalSamples, const std::map<std::int64_t, std::string>& words) {
    // One class per block of kBlock samples, rounded up, with 0 meaning silence.
    std::vector<int> classes(static_cast<std::size_t>((totalSamples + kBlock - 1) / kBlock), 0);
    // A word's frame is used directly as its block index, so each block stands for one encoder
    // frame.
    for (const auto& [frame, piece] : words) classes[static_cast<std::size_t>(frame)] = speech_.classOf(piece);
    std::vector<float> samples = testsupport::parakeetSpokenBlocks(classes);
    // Trims the last partial block so the source holds exactly totalSamples.
    samples.resize(static_cast<std::size_t>(totalSamples));
    source_ = std::make_unique<ArrayAudioSampleSource>(std::move(samples));
    // A fresh processor replaces any earlier one, so plans and decodes read the audio of the
    // latest speak() call.
    processor_ = std::make_unique<ChunkProcessor>(*source_);
  }

  // Regular windows with mel context, decoded to the end of the input.
  Plan regularPlan() const {
    // The layout with mel context supplies both the stride at which regular windows start and the
    // window sizes the plan uses.
    const auto layout = processor_->chunkLayout(true, AsrModelVersion::v2);
    return processor_->planWindows(processor_->regularChunkStarts(layout.strideSamples), layout, std::nullopt, false);
  }

  // An observer that records dispatches and collections, and keeps the tasks it was shown.
  ChunkProcessor::WindowDecodingObserver recorder() {
    ChunkProcessor::WindowDecodingObserver observer;
    // Runs once for each window handed to a worker. The copied task lets tests compare every field
    // the processor filled in.
    observer.dispatched = [this](const Task& task) {
      events_.push_back({'d', task.index, task.workerIndex});
      tasks_.push_back(task);
    };
    observer.collected = [this](std::int64_t index, std::int64_t worker) { events_.push_back({'c', index, worker}); };
    return observer;
  }

  // By default there is no progress handler and decoderLayers is 2. The stop token and the
  // observer are forwarded unchanged.
  Lists decode(const Plan& plan, const ChunkProcessor::WorkerPool& pool,
               const ChunkProcessor::WindowDecodingObserver& observer, std::stop_token stop = {},
               std::int64_t decoderLayers = 2) {
    return processor_->decodePlannedWindows(plan, pool, decoderLayers, std::nullopt, {}, std::move(stop), observer);
  }

  testsupport::ParakeetSpeech speech_;
  std::optional<AsrModels> models_;
  std::unique_ptr<ArrayAudioSampleSource> source_;
  std::unique_ptr<ChunkProcessor> processor_;
  // Both vectors accumulate across decode() calls within a test until they are cleared.
  std::vector<Event> events_;
  std::vector<Task> tasks_;
};

TEST_F(ChunkProcessorWindowDecodingTest, WorkerPoolSizes) {
  const auto loaded = recogniser();
  const auto bare = manager(std::nullopt);
  // No audio is needed here. speak() only creates the processor whose makeWorkerPool is under
  // test.
  speak(0, {});
  struct Case {
    const char* name;
    std::int64_t count;
    bool withModels;
    std::optional<std::size_t> size;
  };
  // A count of zero or less yields no pool. A count of one yields a pool holding just the caller,
  // with or without models. Four yields a pool only when models are loaded.
  const Case cases[] = {
      {"None", 0, true, std::nullopt},         {"Negative", -3, true, std::nullopt},
      {"One", 1, true, 1},                     {"Four", 4, true, 4},
      {"OneWithoutModels", 1, false, 1},       {"FourWithoutModels", 4, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AsrManager& caller = c.withModels ? *loaded : *bare;
    const auto pool = processor_->makeWorkerPool(caller, c.count);
    ASSERT_EQ(pool.has_value(), c.size.has_value());
    if (!pool) continue;
    ASSERT_EQ(pool->size(), *c.size);
    // Slot 0 is the caller itself, not a copy.
    EXPECT_EQ(&(*pool)[0], &caller);
    for (std::size_t i = 1; i < pool->size(); ++i) {
      EXPECT_NE(&(*pool)[i], &caller);
      // Each further worker is a distinct manager that shares the caller's encoder, decoder, joint
      // and preprocessor models.
      EXPECT_EQ((*pool)[i].encoderModel(), caller.encoderModel());
      EXPECT_EQ((*pool)[i].decoderModel(), caller.decoderModel());
      EXPECT_EQ((*pool)[i].jointModel(), caller.jointModel());
      EXPECT_EQ((*pool)[i].preprocessorModel(), caller.preprocessorModel());
    }
  }
  std::vector<std::string> debugLines;
  for (const auto& record : log_.records()) {
    if (record.category == "ChunkProcessor" && record.level == platform::SystemLog::Level::debug) {
      debugLines.push_back(record.message);
    }
  }
  // Only the pool of four logs its size. The pool of one and the refused requests log nothing at
  // debug level.
  EXPECT_EQ(debugLines, std::vector<std::string>{"ChunkProcessor using worker pool of size 4"});
}

TEST_F(ChunkProcessorWindowDecodingTest, PoolOfFourHandsOutSixWindows) {
  const auto caller = recogniser();
  // Each window speaks one word in the part no other window covers.
  const std::vector<std::string> words = {"\u2581Hello", "\u2581world", "\u2581go", "\u2581now", "\u2581the", "\u2581The"};
  std::map<std::int64_t, std::string> spoken;
  // Window i starts at frame 161 × i, so frame 161 × i + 60 lies 60 frames into it; for window 2
  // that is frame 382.
  for (std::int64_t i = 0; i < 6; ++i) spoken[161 * i + 60] = words[static_cast<std::size_t>(i)];
  speak(5 * kStride + 100000, spoken);
  const Plan plan = regularPlan();
  ASSERT_EQ(plan.windows.size(), 6u);

  const auto pool = processor_->makeWorkerPool(*caller, 4);
  const Lists lists = decode(plan, *pool, recorder());

  // Six dispatches and six collections, one of each per window.
  ASSERT_EQ(events_.size(), 12u);
  // The first four windows fill workers 0 to 3 in order before any collection happens.
  const std::vector<Event> firstFour = {{'d', 0, 0}, {'d', 1, 1}, {'d', 2, 2}, {'d', 3, 3}};
  EXPECT_EQ(std::vector<Event>(events_.begin(), events_.begin() + 4), firstFour);
  // Window 4 goes to the worker collected first, window 5 to the one collected next.
  std::vector<std::int64_t> collectedWorkers;
  std::int64_t inFlight = 0;
  for (const Event& e : events_) {
    // Counting dispatches up and collections down shows that no more than four windows are ever in
    // flight and none are left at the end.
    inFlight += e.kind == 'd' ? 1 : -1;
    EXPECT_LE(inFlight, 4);
    if (e.kind == 'c') collectedWorkers.push_back(e.worker);
    if (e.kind == 'd' && e.index >= 4) {
      // Subtracting four from the window index picks the collection that freed its worker. Window
      // 4 therefore lands on the first collected worker and window 5 on the second.
      EXPECT_EQ(e.worker, collectedWorkers[static_cast<std::size_t>(e.index - 4)]);
    }
  }
  EXPECT_EQ(inFlight, 0);

  ASSERT_EQ(lists.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(lists[i].size(), 1u);
    EXPECT_EQ(lists[i][0].token, speech_.idOf(words[i]));
    EXPECT_EQ(lists[i][0].timestamp, 161 * static_cast<std::int64_t>(i) + 60);
    EXPECT_FLOAT_EQ(lists[i][0].confidence, 0.9F);
    EXPECT_EQ(lists[i][0].duration, 1);
  }
}

TEST_F(ChunkProcessorWindowDecodingTest, ResultsLandInTheirSlotsWhateverOrderTheyFinish) {
  const auto caller = recogniser();
  std::map<std::int64_t, std::string> spoken;
  for (std::int64_t i = 0; i < 6; ++i) spoken[161 * i + 60] = i % 2 == 0 ? "\u2581go" : "\u2581now";
  speak(5 * kStride + 100000, spoken);
  const Plan plan = regularPlan();

  // Window 0 starts decoding only after three other windows have been collected.
  std::mutex mutex;
  std::condition_variable changed;
  int collected = 0;
  bool released = false;
  ChunkProcessor::WindowDecodingObserver observer = recorder();
  // Wraps the recorder's handler, captured by value, so events are still recorded while the count
  // kept under the mutex wakes window 0's waiting start.
  observer.collected = [&, record = observer.collected](std::int64_t index, std::int64_t worker) {
    record(index, worker);
    std::scoped_lock lock(mutex);
    ++collected;
    changed.notify_all();
  };
  // Holds back only window 0. released stays false if three collections do not arrive within the
  // limit, which fails the test instead of hanging it.
  observer.started = [&](const Task& task) {
    if (task.index != 0) return;
    std::unique_lock lock(mutex);
    // The limit only guards the test against hanging if decoding goes wrong.
    released = changed.wait_for(lock, std::chrono::seconds(60), [&] { return collected >= 3; });
  };
  const auto pool = processor_->makeWorkerPool(*caller, 4);
  const Lists lists = decode(plan, *pool, observer);

  // Window 0 began decoding only after three other windows were collected, so none of the first
  // three collections can be window 0.
  EXPECT_TRUE(released);
  std::vector<std::int64_t> collectedOrder;
  for (const Event& e : events_) {
    if (e.kind == 'c') collectedOrder.push_back(e.index);
  }
  ASSERT_EQ(collectedOrder.size(), 6u);
  EXPECT_NE(collectedOrder[0], 0);
  EXPECT_NE(collectedOrder[1], 0);
  EXPECT_NE(collectedOrder[2], 0);
  // Although window 0 finishes late, its tokens still sit in lists[0], and each slot holds the
  // word of its own window.
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(lists[i].size(), 1u);
    EXPECT_EQ(lists[i][0].token, speech_.idOf(i % 2 == 0 ? "\u2581go" : "\u2581now"));
    EXPECT_EQ(lists[i][0].timestamp, 161 * static_cast<std::int64_t>(i) + 60);
  }
}

TEST_F(ChunkProcessorWindowDecodingTest, PoolOfOneDecodesOneWindowAfterAnother) {
  const auto caller = recogniser();
  // 500000 samples give three regular windows starting at frames 0, 161 and 322, with one word in
  // each.
  speak(500000, {{100, "\u2581go"}, {250, "\u2581now"}, {380, "\u2581go"}});
  const Plan plan = regularPlan();
  const auto pool = processor_->makeWorkerPool(*caller, 1);
  ASSERT_TRUE(pool);
  const Lists lists = decode(plan, *pool, recorder());
  // With one worker, each window is collected before the next is dispatched, and all of them run
  // on worker 0.
  EXPECT_EQ(events_, (std::vector<Event>{{'d', 0, 0}, {'c', 0, 0}, {'d', 1, 0}, {'c', 1, 0}, {'d', 2, 0}, {'c', 2, 0}}));
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(framesOf(lists[0]), std::vector<std::int64_t>{100});
  EXPECT_EQ(framesOf(lists[1]), std::vector<std::int64_t>{250});
  EXPECT_EQ(framesOf(lists[2]), std::vector<std::int64_t>{380});
}

TEST_F(ChunkProcessorWindowDecodingTest, WindowTasksOfContextWindows) {
  const auto caller = recogniser();
  // Window 0 covers frames 0 to 185, window 1 (from 161) to 346, window 2 (from 322) the rest.
  speak(500000, {{100, "\u2581Hello"}, {250, "\u2581world"}, {380, "\u2581go"}});
  const Plan plan = regularPlan();
  const Lists lists = decode(plan, ChunkProcessor::WorkerPool(*caller), recorder());

  // Window 0 has no context before it: 186 frames of 1280 samples make 238080 samples, padded to
  // the 240000 of a model window.
  Task first;
  first.index = 0;
  first.originalLength = 238080;
  first.paddedLength = 240000;
  first.actualAudioFrames = 186;
  Task second = first;
  second.index = 1;
  // Each later window carries one extra frame (1280 samples) of mel context before its start,
  // which is counted by contextFrameAdjustment of 1.
  second.originalLength = 1280 + 238080;
  second.contextFrameAdjustment = 1;
  second.globalFrameOffset = 160;  // the context frame before the start at 161
  Task third = second;
  third.index = 2;
  // Window 2 starts at frame 322, which is sample 412160. That leaves 500000 − 412160 = 87840
  // samples, plus the context frame.
  third.originalLength = 1280 + 87840;
  third.actualAudioFrames = 69;  // ⌈87,840 ÷ 1,280⌉
  third.globalFrameOffset = 321;
  third.isLastChunk = true;
  EXPECT_EQ(tasks_, (std::vector<Task>{first, second, third}));

  // The global frames of the decoded tokens confirm the offsets: a window with mel context carries
  // its tokens on the frames they were spoken in, not one frame late.
  EXPECT_EQ(framesOf(lists[0]), std::vector<std::int64_t>{100});
  EXPECT_EQ(framesOf(lists[1]), std::vector<std::int64_t>{250});
  EXPECT_EQ(framesOf(lists[2]), std::vector<std::int64_t>{380});
}

TEST_F(ChunkProcessorWindowDecodingTest, WarmUpWindowWithholdsItsPrefix) {
  const auto caller = recogniser();
  speak(500000, {{180, "\u2581Hello"}, {230, "\u2581world"}});
  // Responsible from frame 200, decoded from frame 150.
  const Window window{0, 256000, 64000, 0, 431360, 431360, true};
  const Plan plan{{window}, {{150, 337}}};
  const Lists lists = decode(plan, ChunkProcessor::WorkerPool(*caller), recorder());

  Task expected;
  // Decoding starts at sample 150 × 1280 = 192000, so 239360 samples feed 337 − 150 = 187 frames.
  expected.originalLength = 431360 - 192000;
  expected.paddedLength = 240000;
  expected.actualAudioFrames = 187;
  expected.isLastChunk = true;
  expected.globalFrameOffset = 150;
  // Hello at frame 180 lies before frame 200 and is withheld, while world at 230 is emitted.
  expected.emitTokensAfterGlobalFrame = 200;
  expected.initialTimeIndexOverride = 0;
  EXPECT_EQ(tasks_, std::vector<Task>{expected});
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].token, speech_.idOf("\u2581world"));
  EXPECT_EQ(lists[0][0].timestamp, 230);
}

TEST_F(ChunkProcessorWindowDecodingTest, WindowWithoutSamplesIsNotDecoded) {
  const auto caller = recogniser();
  speak(500000, {{10, "\u2581go"}});
  const Plan plan{{Window{0, 0, 0, 0, 0, 0, true}}, {{0, 0}}};
  std::vector<AsrManager::WindowProgress> reported;
  caller->setWindowHandler([&](const AsrManager::WindowProgress& p) { reported.push_back(p); });
  const auto before = models_->preprocessor->predictionCount();
  const Lists lists = decode(plan, ChunkProcessor::WorkerPool(*caller), recorder());
  // The zero-sample window still gets a slot (an empty one) and a task with originalLength 0, yet
  // the preprocessor runs no prediction.
  EXPECT_EQ(lists, Lists{{}});
  EXPECT_EQ(models_->preprocessor->predictionCount(), before);
  ASSERT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(tasks_[0].originalLength, 0);
  // Progress is still reported for it, as the only window, with zero times and empty text.
  EXPECT_EQ(reported, (std::vector<AsrManager::WindowProgress>{{0, 1, 0, 0, ""}}));
  // An empty plan decodes nothing at all.
  EXPECT_EQ(decode(Plan{}, ChunkProcessor::WorkerPool(*caller), recorder()), Lists{});
  EXPECT_EQ(models_->preprocessor->predictionCount(), before);
}

TEST_F(ChunkProcessorWindowDecodingTest, ProgressAndWindowTexts) {
  const auto caller = recogniser();
  // The piece "ing" at frame 101 has no word boundary, so window 0's text reads Helloing.
  speak(500000, {{100, "\u2581Hello"}, {101, "ing"}, {250, "\u2581world"}, {380, "\u2581go"}});
  const Plan plan = regularPlan();
  const std::thread::id caller_thread = std::this_thread::get_id();
  std::vector<AsrManager::WindowProgress> reported;
  caller->setWindowHandler([&](const AsrManager::WindowProgress& p) {
    EXPECT_EQ(std::this_thread::get_id(), caller_thread);
    reported.push_back(p);
  });
  std::vector<double> progress;
  const auto pool = processor_->makeWorkerPool(*caller, 4);
  // Both handlers must run on the calling thread even with a pool of four.
  processor_->decodePlannedWindows(plan, *pool, 2, std::nullopt, [&](double fraction) {
    EXPECT_EQ(std::this_thread::get_id(), caller_thread);
    progress.push_back(fraction);
  }, {});

  // Each fraction is a window's end over the 500000 samples: 238080 ÷ 500000 = 0.47616 and 444160
  // ÷ 500000 = 0.88832. No fraction is reported for the last window.
  EXPECT_EQ(progress, (std::vector<double>{0.47616, 0.88832}));
  ASSERT_EQ(reported.size(), 3u);
  std::map<std::int64_t, std::string> texts;
  for (const auto& p : reported) {
    SCOPED_TRACE(p.index);
    EXPECT_EQ(p.windowCount, 3);
    const auto& frames = plan.frames[static_cast<std::size_t>(p.index)];
    // Window times come from the plan's frames at 0.08 seconds per frame, with the start taken
    // from decodeStart.
    EXPECT_DOUBLE_EQ(p.startSeconds, static_cast<double>(frames.decodeStart) * 0.08);
    EXPECT_DOUBLE_EQ(p.endSeconds, static_cast<double>(frames.end) * 0.08);
    texts[p.index] = p.text;
  }
  EXPECT_EQ(texts, (std::map<std::int64_t, std::string>{{0, "Helloing"}, {1, "world"}, {2, "go"}}));
}

TEST_F(ChunkProcessorWindowDecodingTest, FailingWindowEndsTheRun) {
  const auto caller = recogniser(true);
  speak(6 * 240000, {{10, "\u2581go"}});
  // Window 2 is a whole model window, which the stand-in rejects.
  Plan plan;
  for (std::int64_t i = 0; i < 6; ++i) {
    const std::int64_t start = i * 240000;
    const std::int64_t end = start + (i == 2 ? 240000 : 200000);
    plan.windows.push_back({i, start, 0, 0, end, end, i == 5});
    plan.frames.push_back({start / kBlock, end / kBlock});
  }
  const auto pool = processor_->makeWorkerPool(*caller, 4);
  // The failure must surface as an ordinary exception, neither as success nor as a cancellation.
  try {
    decode(plan, *pool, recorder());
    FAIL() << "no error";
  } catch (const platform::CancellationError&) {
    FAIL() << "reported as a cancellation";
  } catch (const std::exception&) {
  }
  // The failing window is never reported as collected.
  for (const Event& e : events_) {
    EXPECT_FALSE(e.kind == 'c' && e.index == 2);
  }
}

TEST_F(ChunkProcessorWindowDecodingTest, DecoderStateThatCannotBeMadeFailsTheRun) {
  const auto caller = recogniser();
  speak(500000, {{100, "\u2581go"}});
  const auto pool = processor_->makeWorkerPool(*caller, 2);
  // A decoder layer count this large cannot be given decoder state, and the memory error reaches
  // the caller as thrown.
  EXPECT_THROW(decode(regularPlan(), *pool, recorder(), {}, std::numeric_limits<std::int64_t>::max() / 4),
               ANEMemoryUtils::ANEMemoryError);
}

TEST_F(ChunkProcessorWindowDecodingTest, StopEndsTheRunAsACancellation) {
  const auto caller = recogniser();
  std::map<std::int64_t, std::string> spoken;
  for (std::int64_t i = 0; i < 6; ++i) spoken[161 * i + 60] = "\u2581go";
  speak(5 * kStride + 100000, spoken);
  const Plan plan = regularPlan();
  const auto pool = processor_->makeWorkerPool(*caller, 2);

  // Requested while window 1 is handed out: no further window starts.
  std::stop_source source;
  ChunkProcessor::WindowDecodingObserver observer = recorder();
  // Wraps the recording handler so that the stop is requested during the dispatch of window 1.
  observer.dispatched = [&, record = observer.dispatched](const Task& task) {
    record(task);
    if (task.index == 1) source.request_stop();
  };
  EXPECT_THROW(decode(plan, *pool, observer, source.get_token()), platform::CancellationError);
  // Windows 0 and 1 were dispatched, and no later window was.
  EXPECT_EQ(tasks_.size(), 2u);

  // Requested before: nothing is handed out.
  tasks_.clear();
  // The token is already stopped, so this run throws before dispatching anything.
  EXPECT_THROW(decode(plan, *pool, recorder(), source.get_token()), platform::CancellationError);
  EXPECT_TRUE(tasks_.empty());
}

TEST(ChunkProcessorDecodedTokensTest, PairsTheHypothesisUp) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids, timestamps;
    std::vector<float> confidences;
    std::vector<std::int64_t> durations;
    std::int64_t encoderLength;
    std::vector<DecodedToken> expected;
    bool misaligned;
  };
  // Durations are used only when their count matches the ids; otherwise every duration is 0. No
  // ids, or an encoder length of 0, yields no tokens before alignment is ever checked, as the
  // mismatched timestamps of NoIds and NoEncoderFrames show. Only timestamps or confidences out of
  // step with the ids throw.
  const Case cases[] = {
      {"Aligned", {5, 6}, {10, 12}, {0.5F, 0.6F}, {1, 2}, 100, {{5, 10, 0.5F, 1}, {6, 12, 0.6F, 2}}, false},
      {"DurationsOfAnotherCount", {5, 6}, {10, 12}, {0.5F, 0.6F}, {1}, 100, {{5, 10, 0.5F, 0}, {6, 12, 0.6F, 0}}, false},
      {"NoIds", {}, {10}, {0.5F}, {}, 100, {}, false},
      {"NoEncoderFrames", {5}, {10, 11}, {0.5F}, {}, 0, {}, false},
      {"TimestampsMissing", {5, 6}, {10}, {0.5F, 0.6F}, {}, 100, {}, true},
      {"ConfidencesMissing", {5, 6}, {10, 12}, {0.5F}, {}, 100, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdtHypothesis hypothesis;
    hypothesis.ySequence = c.ids;
    hypothesis.timestamps = c.timestamps;
    hypothesis.tokenConfidences = c.confidences;
    hypothesis.tokenDurations = c.durations;
    if (!c.misaligned) {
      EXPECT_EQ(ChunkProcessor::decodedTokens(hypothesis, c.encoderLength), c.expected);
      continue;
    }
    try {
      ChunkProcessor::decodedTokens(hypothesis, c.encoderLength);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      // Misalignment is reported as a processingFailed ASRError with a fixed description.
      EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
      EXPECT_EQ(error.description(), "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
    }
  }
}

}  // namespace
}  // namespace tesselaudio
