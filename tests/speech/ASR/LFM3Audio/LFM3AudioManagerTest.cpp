#include "speech/ASR/LFM3Audio/LFM3AudioManager.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/sys/FileError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioConfig.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioLanguageModel.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTokenizer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Lfm3PackBuilder.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using Ids = std::vector<std::int32_t>;
using Case = LFM3AudioError::Case;

constexpr std::int32_t kPlaceholder = 125031;
constexpr std::int32_t kEndOfChunk = 125014;
constexpr std::int32_t kStop = 124900;

// Samples that make exactly `frames` log-mel frames in a live stream.
std::vector<float> framesOfAudio(int frames) {
  return std::vector<float>(static_cast<size_t>(400 + (frames - 1) * 160), 0.01f);
}

// Records every call and answers feeds from a script; can fail or block a chosen feed.
class RecordingModel : public LFM3AudioLanguageModel {
 public:
  struct Feed {
    bool interleaved = false;
    Ids ids;
    std::size_t audioRows = 0;
    std::set<std::int32_t> suppress;
  };

  // The answer to feed number `index` (from 0).
  std::function<std::int32_t(std::size_t index, const Feed& feed)> script = [](std::size_t, const Feed&) {
    return kStop;
  };
  // Run before feed number `index` is answered; may throw or block.
  std::function<void(std::size_t index)> before;

  void prepare(int rows) override {
    std::lock_guard lock(mutex_);
    events_.push_back("prepare " + std::to_string(rows));
  }
  void reset() override {
    std::lock_guard lock(mutex_);
    events_.push_back("reset");
  }
  LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override {
    Feed feed;
    feed.suppress = want.suppress;
    if (const auto* tokens = std::get_if<LFM3AudioRows::Tokens>(&rows.value)) {
      feed.ids = tokens->ids;
    } else {
      const auto& mixed = std::get<LFM3AudioRows::Interleaved>(rows.value);
      feed.interleaved = true;
      feed.ids = mixed.tokens;
      feed.audioRows = mixed.audio.size() / 2048;
    }
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = feeds_.size();
      feeds_.push_back(feed);
      events_.push_back("feed");
    }
    if (before) before(index);
    return {script(index, feed), {}};
  }

  std::vector<Feed> feeds() const {
    std::lock_guard lock(mutex_);
    return feeds_;
  }
  std::vector<Feed> interleavedFeeds() const {
    std::vector<Feed> all;
    for (const auto& f : feeds())
      if (f.interleaved) all.push_back(f);
    return all;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(const std::string& event) const {
    const auto all = events();
    return static_cast<int>(std::count(all.begin(), all.end(), event));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Feed> feeds_;
  std::vector<std::string> events_;
};

// A gate one thread waits at until another opens it.
class Gate {
 public:
  void waitOpen() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void waitArrived() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// A manager on the stand-in encoder (rows of 2048 zeros), a small tokenizer and the recording model.
class LFM3AudioManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::Lfm3PackBuilder pack(folder_.path());
    const auto bundle = pack.writeEncoder({12, 96, 375}, std::vector<float>(2048, 0.0f));
    const auto tokenizer = pack.writeTokenizer();
    models_.tokenizerURL = tokenizer;
    for (int key : {12, 96, 375}) {
      platform::MLModelConfiguration configuration;
      configuration.functionName = "n" + std::to_string(key);
      models_.encoder[key] = std::make_shared<platform::MLModel>(bundle, configuration);
    }
    model_ = std::make_shared<RecordingModel>();
    manager_ = std::make_unique<LFM3AudioManager>(models_, model_);
    tokenizer_ = std::make_unique<LFM3AudioTokenizer>(tokenizer);
    hello_ = tokenizer_->vocab().at("hello");
    world_ = tokenizer_->vocab().at("\u0120world");
    space_ = tokenizer_->vocab().at("\u0120");
  }

  // Answers the first feed after every reset with `first`, then the ids of `rest` in turn, then kStop.
  void scriptSegments(std::int32_t first, Ids rest = {}) {
    model_->script = [this, first, rest](std::size_t, const RecordingModel::Feed& feed) {
      if (feed.interleaved) {
        position_ = 0;
        return first;
      }
      return position_ < rest.size() ? rest[position_++] : kStop;
    };
  }

  Ids prompt(const std::optional<std::string>& language, std::size_t rows) {
    const auto parts = LFM3AudioConfig::asrPrompt(language);
    Ids ids = tokenizer_->encode(parts.prefix);
    ids.insert(ids.end(), rows, kPlaceholder);
    const auto suffix = tokenizer_->encode(parts.suffix);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    return ids;
  }

  static Ids chunkIds(Ids head, std::size_t rows = 12) {
    head.insert(head.end(), rows, kPlaceholder);
    return head;
  }

  testsupport::TemporaryFolder folder_;
  LFM3AudioModels models_;
  std::shared_ptr<RecordingModel> model_;
  std::unique_ptr<LFM3AudioManager> manager_;
  std::unique_ptr<LFM3AudioTokenizer> tokenizer_;
  std::int32_t hello_ = 0, world_ = 0, space_ = 0;
  std::size_t position_ = 0;
};

TEST_F(LFM3AudioManagerTest, ACoreAISetIsRefusedAfterTheTokenizerIsRead) {
  auto coreAI = models_;
  coreAI.languageModel = LFM3AudioModels::CoreAILanguageModel{folder_.path() / "bundle"};
  EXPECT_EQ(testsupport::thrownDescription<LFM3AudioError>([&] { LFM3AudioManager manager(coreAI, model_); }),
            "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML");
  coreAI.tokenizerURL = folder_.path() / "missing.json";
  EXPECT_THROW(LFM3AudioManager(coreAI, model_), platform::FileError);
}

TEST_F(LFM3AudioManagerTest, LongAudioIsCutIntoSegmentsEachWithItsOwnResetAndPrompt) {
  const struct {
    std::size_t samples;
    int segments;
  } cases[] = {{640000, 1}, {640001, 2}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    model_ = std::make_shared<RecordingModel>();
    manager_ = std::make_unique<LFM3AudioManager>(models_, model_);
    const auto result = manager_->transcribe(std::vector<float>(c.samples, 0.01f));
    EXPECT_EQ(model_->count("reset"), c.segments);
    const auto feeds = model_->interleavedFeeds();
    ASSERT_EQ(static_cast<int>(feeds.size()), c.segments);
    const auto events = model_->events();
    for (std::size_t i = 0; i < events.size(); i += 2) {
      EXPECT_EQ(events[i], "reset");
      EXPECT_EQ(events[i + 1], "feed");
    }
    EXPECT_EQ(result.audioDuration, static_cast<double>(c.samples) / 16000);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.tokenCount, 0);
  }
}

TEST_F(LFM3AudioManagerTest, PromptSplicesTheAudioRowsBetweenPrefixAndSuffix) {
  for (const std::optional<std::string>& language : {std::optional<std::string>(), std::optional<std::string>("Deutsch, bitte")}) {
    SCOPED_TRACE(language.value_or("none"));
    model_ = std::make_shared<RecordingModel>();
    manager_ = std::make_unique<LFM3AudioManager>(models_, model_);
    manager_->transcribe(std::vector<float>(48000, 0.01f), language);
    const auto feeds = model_->interleavedFeeds();
    ASSERT_EQ(feeds.size(), 1u);
    EXPECT_GT(feeds[0].audioRows, 0u);
    EXPECT_EQ(feeds[0].ids, prompt(language, feeds[0].audioRows));
    EXPECT_EQ(feeds[0].suppress, (std::set<std::int32_t>{125031, 125032, 125015, 125012}));
  }
}

TEST_F(LFM3AudioManagerTest, GenerationStopsAtAStopIdOrAfter1024Ids) {
  const struct {
    const char* name;
    std::int32_t first;
    Ids rest;
    int tokens;
    std::string text;
  } cases[] = {
      {"stop at once", kStop, {}, 0, ""},
      {"end of chunk", hello_, {world_, kEndOfChunk, hello_}, 2, "hello world"},
      {"stop id", hello_, {kStop, world_}, 1, "hello"},
      {"white space only", space_, {space_}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptSegments(c.first, c.rest);
    const auto result = manager_->transcribe(std::vector<float>(16000, 0.01f));
    EXPECT_EQ(result.tokenCount, c.tokens);
    EXPECT_EQ(result.text, c.text);
  }
  model_->script = [&](std::size_t, const RecordingModel::Feed&) { return hello_; };
  const auto endless = manager_->transcribe(std::vector<float>(16000, 0.01f));
  EXPECT_EQ(endless.tokenCount, 1024);
  EXPECT_EQ(model_->feeds().back().ids, Ids{hello_});
  EXPECT_GT(endless.processingTime, 0.0);
  EXPECT_GT(endless.rtfx(), 0.0);
}

TEST_F(LFM3AudioManagerTest, SegmentTextsAreJoinedAndEmptyOnesLeftOut) {
  // Three segments: text, nothing, text.
  model_->script = [&](std::size_t, const RecordingModel::Feed& feed) {
    if (!feed.interleaved) return kStop;
    const auto n = model_->interleavedFeeds().size();
    return n == 2 ? kStop : (n == 1 ? hello_ : world_);
  };
  const auto result = manager_->transcribe(std::vector<float>(1200000, 0.01f));
  EXPECT_EQ(model_->count("reset"), 3);
  EXPECT_EQ(result.text, "hello world");
  EXPECT_EQ(result.tokenCount, 2);
}

TEST_F(LFM3AudioManagerTest, AFailingSegmentReleasesTheManager) {
  model_->before = [&](std::size_t) {
    if (model_->interleavedFeeds().size() == 2) throw LFM3AudioError::processingFailed("segment two");
  };
  EXPECT_EQ(testsupport::thrownDescription<LFM3AudioError>([&] { manager_->transcribe(std::vector<float>(1200000, 0.01f)); }),
            "LFM3-Audio processing failed: segment two");
  EXPECT_EQ(model_->interleavedFeeds().size(), 2u);
  model_->before = nullptr;
  EXPECT_NO_THROW(manager_->transcribe(std::vector<float>(16000, 0.01f)));
}

TEST_F(LFM3AudioManagerTest, ConcurrentTranscriptionsRunInCallOrder) {
  Gate gate;
  model_->before = [&](std::size_t index) {
    if (index == 0) gate.waitOpen();
  };
  std::vector<std::thread> callers;
  callers.emplace_back([&] { manager_->transcribe(std::vector<float>(16000, 0.01f), "A"); });
  gate.waitArrived();
  for (const std::string language : {"B", "C", "D"}) {
    const auto before = manager_->waiting();
    callers.emplace_back([&, language] { manager_->transcribe(std::vector<float>(16000, 0.01f), language); });
    while (manager_->waiting() == before) std::this_thread::yield();
  }
  gate.open();
  for (auto& caller : callers) caller.join();
  const auto feeds = model_->interleavedFeeds();
  ASSERT_EQ(feeds.size(), 4u);
  for (std::size_t i = 0; i < feeds.size(); ++i) {
    const std::string language(1, static_cast<char>('A' + i));
    EXPECT_EQ(feeds[i].ids, prompt(language, feeds[i].audioRows)) << language;
  }
}

TEST_F(LFM3AudioManagerTest, OfflineTranscriptionIsRefusedDuringALiveSession) {
  manager_->startLiveTranscription();
  const auto error = testsupport::thrownError<LFM3AudioError>([&] { manager_->transcribe(std::vector<float>(16000)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorCase(), Case::liveSessionActive);
  EXPECT_EQ(error->description(), "A LFM3-Audio live transcription session is active; finish it first");
  EXPECT_TRUE(model_->feeds().empty());
}

TEST_F(LFM3AudioManagerTest, StartPreparesThirteenRowsAndRefusesASecondSession) {
  EXPECT_EQ(std::string(LFM3AudioManager::kLivePrompt).size(), 84u);
  EXPECT_EQ(manager_->livePrompt(), tokenizer_->encode(LFM3AudioManager::kLivePrompt));
  EXPECT_EQ(manager_->liveTranscript(), "");
  manager_->startLiveTranscription();
  EXPECT_EQ(model_->events(), std::vector<std::string>{"prepare 13"});
  const auto error = testsupport::thrownError<LFM3AudioError>([&] { manager_->startLiveTranscription(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorCase(), Case::liveSessionActive);
}

TEST_F(LFM3AudioManagerTest, AppendAndFinishNeedASession) {
  const std::function<void()> ends[] = {[&] { manager_->finishLiveTranscription(); },
                                        [&] { manager_->cancelLiveTranscription(); }};
  for (const auto& end : ends) {
    manager_->startLiveTranscription();
    end();
    EXPECT_EQ(manager_->liveTranscript(), "");
    for (const std::function<void()>& call : {std::function<void()>([&] { manager_->appendLiveAudio(std::vector<float>(1600)); }),
                                              std::function<void()>([&] { manager_->finishLiveTranscription(); })}) {
      EXPECT_EQ(testsupport::thrownDescription<LFM3AudioError>(call),
                "No LFM3-Audio live transcription session; call startLiveTranscription() first");
    }
  }
}

TEST_F(LFM3AudioManagerTest, ChunksFeedThePromptThenTheEndOfChunkIdAndRestartEvery31) {
  model_->script = [](std::size_t, const RecordingModel::Feed&) { return kEndOfChunk; };
  manager_->startLiveTranscription();
  auto audio = framesOfAudio(96);
  audio.pop_back();
  EXPECT_EQ(manager_->appendLiveAudio(audio), "");
  EXPECT_TRUE(model_->feeds().empty());
  manager_->appendLiveAudio(std::vector<float>(1, 0.01f));
  ASSERT_EQ(model_->feeds().size(), 1u);

  manager_->appendLiveAudio(std::vector<float>(31 * 96 * 160, 0.01f));
  const auto feeds = model_->feeds();
  ASSERT_EQ(feeds.size(), 32u);
  EXPECT_EQ(feeds[0].ids, chunkIds(manager_->livePrompt()));
  for (std::size_t chunk = 1; chunk < 31; ++chunk) EXPECT_EQ(feeds[chunk].ids, chunkIds({kEndOfChunk})) << chunk;
  EXPECT_EQ(feeds[31].ids, chunkIds(manager_->livePrompt()));
  EXPECT_EQ(model_->count("reset"), 2);
  for (const auto& feed : feeds)
    EXPECT_EQ(feed.suppress, (std::set<std::int32_t>{125031, 125032, 125012, 125015, 124900, 125016, 124895}));
}

TEST_F(LFM3AudioManagerTest, AChunkWithoutEndOfChunkKeeps48IdsAndLeavesItPending) {
  model_->script = [&](std::size_t, const RecordingModel::Feed&) { return hello_; };
  manager_->startLiveTranscription();
  const std::string text = manager_->appendLiveAudio(framesOfAudio(96));
  std::string expected;
  for (int i = 0; i < 48; ++i) expected += "hello";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(manager_->liveTranscript(), expected);
  EXPECT_EQ(model_->feeds().size(), 49u);

  // The final chunk has no rows left: it still feeds the pending id, with its own suppress set.
  std::size_t finalFeed = 0;
  model_->script = [&](std::size_t index, const RecordingModel::Feed& feed) {
    if (feed.interleaved) finalFeed = index;
    return feed.interleaved ? world_ : kStop;
  };
  EXPECT_EQ(manager_->finishLiveTranscription(), expected + " world");
  const auto last = model_->feeds().at(finalFeed);
  EXPECT_EQ(last.ids, Ids{kEndOfChunk});
  EXPECT_EQ(last.audioRows, 0u);
  EXPECT_EQ(last.suppress, (std::set<std::int32_t>{125031, 125032}));
}

TEST_F(LFM3AudioManagerTest, FinishingWithoutAudioRunsOneFinalChunkFromThePrompt) {
  manager_->startLiveTranscription();
  model_->script = [&](std::size_t, const RecordingModel::Feed& feed) { return feed.interleaved ? hello_ : 124899; };
  EXPECT_EQ(manager_->finishLiveTranscription(), "hello");
  EXPECT_EQ(model_->count("reset"), 1);
  const auto feeds = model_->interleavedFeeds();
  ASSERT_EQ(feeds.size(), 1u);
  EXPECT_EQ(feeds[0].ids, chunkIds(manager_->livePrompt(), feeds[0].audioRows));
}

TEST_F(LFM3AudioManagerTest, AFailedFinishStillEndsTheSession) {
  manager_->startLiveTranscription();
  model_->before = [](std::size_t) { throw LFM3AudioError::processingFailed("final"); };
  EXPECT_THROW(manager_->finishLiveTranscription(), LFM3AudioError);
  EXPECT_THROW(manager_->appendLiveAudio(std::vector<float>(160)), LFM3AudioError);
  EXPECT_NO_THROW(manager_->startLiveTranscription());
}

TEST_F(LFM3AudioManagerTest, AFailedAppendRestartsTheContextWithThePrompt) {
  model_->script = [&](std::size_t, const RecordingModel::Feed& feed) { return feed.interleaved ? hello_ : kEndOfChunk; };
  manager_->startLiveTranscription();
  EXPECT_EQ(manager_->appendLiveAudio(framesOfAudio(96)), "hello");
  model_->before = [](std::size_t) { throw LFM3AudioError::processingFailed("once"); };
  EXPECT_THROW(manager_->appendLiveAudio(std::vector<float>(96 * 160, 0.01f)), LFM3AudioError);
  EXPECT_EQ(manager_->liveTranscript(), "hello");
  model_->before = nullptr;

  EXPECT_EQ(manager_->appendLiveAudio(std::vector<float>(96 * 160, 0.01f)), "hellohello");
  const auto feeds = model_->interleavedFeeds();
  ASSERT_EQ(feeds.size(), 3u);
  // The restarted chunk is the first call of a fresh encoder stream, like the session's first.
  EXPECT_EQ(feeds[2].ids, chunkIds(manager_->livePrompt(), feeds[2].audioRows));
  EXPECT_EQ(feeds[2].audioRows, feeds[0].audioRows);
  EXPECT_EQ(model_->count("reset"), 2);
}

TEST_F(LFM3AudioManagerTest, AnAppendNeverStoresIntoACancelledOrNewSession) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "cancelled and restarted" : "cancelled");
    model_ = std::make_shared<RecordingModel>();
    manager_ = std::make_unique<LFM3AudioManager>(models_, model_);
    model_->script = [&](std::size_t, const RecordingModel::Feed& feed) { return feed.interleaved ? hello_ : kEndOfChunk; };
    Gate gate;
    model_->before = [&](std::size_t index) {
      if (index == 0) gate.waitOpen();
    };
    manager_->startLiveTranscription();
    std::string appended;
    std::thread append([&] { appended = manager_->appendLiveAudio(framesOfAudio(96)); });
    gate.waitArrived();
    manager_->cancelLiveTranscription();
    if (restart) manager_->startLiveTranscription();
    gate.open();
    append.join();
    EXPECT_EQ(appended, "hello");
    EXPECT_EQ(manager_->liveTranscript(), "");
    if (restart) {
      // The new session starts from nothing: its first chunk feeds the prompt.
      model_->before = nullptr;
      EXPECT_EQ(manager_->appendLiveAudio(framesOfAudio(96)), "hello");
      EXPECT_EQ(model_->interleavedFeeds().back().ids, chunkIds(manager_->livePrompt()));
    } else {
      EXPECT_THROW(manager_->appendLiveAudio(std::vector<float>(160)), LFM3AudioError);
    }
  }
}

// The chain pack with the full 125,015-token table, sparse: the rows of `next` script the model.
class LFM3AudioChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tokenizer_ = std::make_unique<LFM3AudioTokenizer>(pack_.writeTokenizer());
    hello_ = tokenizer_->vocab().at("hello");
    world_ = tokenizer_->vocab().at("\u0120world");
  }

  std::unique_ptr<LFM3AudioManager> manager(const std::map<std::int32_t, std::int32_t>& next, std::int32_t audio) {
    pack_.writeFullVocabularyPack(next, testsupport::Lfm3PackBuilder::rowPointingAt(audio));
    return std::make_unique<LFM3AudioManager>(LFM3AudioModels::load(folder_.path()));
  }

  testsupport::TemporaryFolder folder_;
  testsupport::Lfm3PackBuilder pack_{folder_.path()};
  std::unique_ptr<LFM3AudioTokenizer> tokenizer_;
  std::int32_t hello_ = 0, world_ = 0;
};

TEST_F(LFM3AudioChainTest, AnAacFileIsTranscribedAlongTheScriptedChain) {
  const auto suffix = tokenizer_->encode(LFM3AudioConfig::asrPrompt(std::nullopt).suffix);
  auto recogniser = manager({{suffix.back(), hello_}, {hello_, world_}, {world_, kStop}}, 0);
  const auto file = folder_.path() / "speech.m4a";
  testsupport::writeAac(file, 16000, {testsupport::bursts(16000, 2.0, {0.5})});
  const auto result = recogniser->transcribe(file);
  EXPECT_EQ(result.text, "hello world");
  EXPECT_EQ(result.tokenCount, 2);
  EXPECT_NEAR(result.audioDuration, 2.0, 0.1);
}

TEST_F(LFM3AudioChainTest, EveryLiveChunkAppendsTheTokenItsAudioPointsAt) {
  auto recogniser = manager({{world_, kEndOfChunk}, {kEndOfChunk, kStop}}, world_);
  recogniser->startLiveTranscription();
  EXPECT_EQ(recogniser->appendLiveAudio(framesOfAudio(96)), " world");
  EXPECT_EQ(recogniser->appendLiveAudio(std::vector<float>(2 * 96 * 160, 0.01f)), " world world world");
  EXPECT_EQ(recogniser->finishLiveTranscription(), "world world world");
}

}  // namespace
}  // namespace tesselaudio
