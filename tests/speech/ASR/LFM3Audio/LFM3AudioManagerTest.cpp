/*
 * Tests LFM3AudioManager on the fixture's recording model: each test scripts the model's answers,
 * runs offline or live transcription, then checks the returned text and counts against the
 * recorded resets, prepares and feeds. The offline tests cover segmentation of long audio, prompt
 * layout, the stop rules, joining of segment texts, recovery after a failure and call order under
 * concurrent callers. The live tests cover the session lifecycle, chunk contents, the restart
 * every 31 chunks, and failures and cancellation during an append. A second fixture loads a full
 * pack from disk, whose rows chain one token to the next, and runs audio end to end.
 */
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
#include "tests/speech/ASR/LFM3Audio/LFM3AudioManagerFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Lfm3PackBuilder.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

using namespace lfm3test;
using Case = LFM3AudioError::Case;

using LFM3AudioManagerTest = LFM3AudioManagerFixture;

// The coreAI language model is refused in the constructor. When the tokenizer file is also
// missing, a FileError is thrown instead, which shows that the tokenizer is read before the
// backend is checked.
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
    // A fresh model and manager for each case keep the event counts per case.
    model_ = std::make_shared<RecordingModel>();
    manager_ = std::make_unique<LFM3AudioManager>(models_, model_);
    const auto result = manager_->transcribe(std::vector<float>(c.samples, 0.01f));
    EXPECT_EQ(model_->count("reset"), c.segments);
    const auto feeds = model_->interleavedFeeds();
    ASSERT_EQ(static_cast<int>(feeds.size()), c.segments);
    const auto events = model_->events();
    // The default script stops at once, so each segment must appear as exactly one reset followed
    // by its one interleaved feed.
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
  // Both with no language and with a free-form language string.
  for (const std::optional<std::string>& language : {std::optional<std::string>(), std::optional<std::string>("Deutsch, bitte")}) {
    SCOPED_TRACE(language.value_or("none"));
    model_ = std::make_shared<RecordingModel>();
    manager_ = std::make_unique<LFM3AudioManager>(models_, model_);
    manager_->transcribe(std::vector<float>(48000, 0.01f), language);
    const auto feeds = model_->interleavedFeeds();
    ASSERT_EQ(feeds.size(), 1u);
    EXPECT_GT(feeds[0].audioRows, 0u);
    EXPECT_EQ(feeds[0].ids, prompt(language, feeds[0].audioRows));
    // The exact set of ids that every offline prompt feed suppresses.
    EXPECT_EQ(feeds[0].suppress, (std::set<std::int32_t>{125031, 125032, 125015, 125012}));
  }
}

TEST_F(LFM3AudioManagerTest, GenerationStopsAtAStopIdOrAfter1024Ids) {
  // In the cases below, kEndOfChunk ends an offline segment like a stop id, and nothing after it
  // is read. A segment of white-space tokens counts its tokens but leaves empty text.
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
  // A model that never stops is cut off at 1024 generated ids. The last feed holds only the
  // previous answer, which shows that each generated id is fed back on its own.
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
  // Throws while the second segment's prompt is being fed. The exception reaches the caller, and a
  // later transcription must still run.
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
  // The first caller blocks inside its first feed. Each later caller is started only after
  // waiting() has gone up for the one before, so the queue order is known to be A, B, C, D. Each
  // feed is then checked against the prompt for its language.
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
  // Released only after all three callers are queued, so their feeds can follow only in queue
  // order.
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
  // Refused before anything reaches the model.
  const auto error = testsupport::thrownError<LFM3AudioError>([&] { manager_->transcribe(std::vector<float>(16000)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorCase(), Case::liveSessionActive);
  EXPECT_EQ(error->description(), "A LFM3-Audio live transcription session is active; finish it first");
  EXPECT_TRUE(model_->feeds().empty());
}

TEST_F(LFM3AudioManagerTest, StartPreparesThirteenRowsAndRefusesASecondSession) {
  // The live prompt text is 84 characters long, and livePrompt() holds its token ids.
  EXPECT_EQ(std::string(LFM3AudioManager::kLivePrompt).size(), 84u);
  EXPECT_EQ(manager_->livePrompt(), tokenizer_->encode(LFM3AudioManager::kLivePrompt));
  EXPECT_EQ(manager_->liveTranscript(), "");
  manager_->startLiveTranscription();
  // Starting a session only prepares 13 rows; the first reset comes with the first chunk.
  EXPECT_EQ(model_->events(), std::vector<std::string>{"prepare 13"});
  const auto error = testsupport::thrownError<LFM3AudioError>([&] { manager_->startLiveTranscription(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorCase(), Case::liveSessionActive);
}

TEST_F(LFM3AudioManagerTest, AppendAndFinishNeedASession) {
  // Both finishing and cancelling end the session: afterwards the transcript is empty, and append
  // and finish each throw the no-session error.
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
  // With every answer kEndOfChunk, each chunk is a single interleaved feed that ends at once.
  model_->script = [](std::size_t, const RecordingModel::Feed&) { return kEndOfChunk; };
  manager_->startLiveTranscription();
  auto audio = framesOfAudio(96);
  audio.pop_back();
  // One sample short of 96 frames runs no chunk and returns an empty transcript; the next sample
  // completes the first chunk.
  EXPECT_EQ(manager_->appendLiveAudio(audio), "");
  EXPECT_TRUE(model_->feeds().empty());
  manager_->appendLiveAudio(std::vector<float>(1, 0.01f));
  ASSERT_EQ(model_->feeds().size(), 1u);

  // 31 * 96 * 160 samples complete 31 more chunks of 96 frames each, for 32 feeds in all, each
  // carrying 12 audio rows.
  manager_->appendLiveAudio(std::vector<float>(31 * 96 * 160, 0.01f));
  const auto feeds = model_->feeds();
  ASSERT_EQ(feeds.size(), 32u);
  // Only the first chunk of a context starts with the live prompt. Chunks 1 to 30 open with the
  // previous chunk's kEndOfChunk, and chunk 31 resets and starts from the prompt again, which
  // gives two resets.
  EXPECT_EQ(feeds[0].ids, chunkIds(manager_->livePrompt()));
  for (std::size_t chunk = 1; chunk < 31; ++chunk) EXPECT_EQ(feeds[chunk].ids, chunkIds({kEndOfChunk})) << chunk;
  EXPECT_EQ(feeds[31].ids, chunkIds(manager_->livePrompt()));
  EXPECT_EQ(model_->count("reset"), 2);
  for (const auto& feed : feeds)
    EXPECT_EQ(feed.suppress, (std::set<std::int32_t>{125031, 125032, 125012, 125015, 124900, 125016, 124895}));
}

TEST_F(LFM3AudioManagerTest, AChunkWithoutEndOfChunkKeeps48IdsAndLeavesItPending) {
  // With every answer hello, a chunk stops after 48 ids without producing kEndOfChunk.
  // appendLiveAudio returns the whole transcript so far, here 48 hellos, recorded over 49 feeds.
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
  // The final chunk appends " world" to the transcript.
  EXPECT_EQ(manager_->finishLiveTranscription(), expected + " world");
  const auto last = model_->feeds().at(finalFeed);
  // With no rows left, the final chunk feeds only the pending kEndOfChunk, with a smaller suppress
  // set.
  EXPECT_EQ(last.ids, Ids{kEndOfChunk});
  EXPECT_EQ(last.audioRows, 0u);
  EXPECT_EQ(last.suppress, (std::set<std::int32_t>{125031, 125032}));
}

TEST_F(LFM3AudioManagerTest, FinishingWithoutAudioRunsOneFinalChunkFromThePrompt) {
  manager_->startLiveTranscription();
  // Finishing without any audio still resets once and runs one final chunk that starts from the
  // live prompt.
  model_->script = [&](std::size_t, const RecordingModel::Feed& feed) { return feed.interleaved ? hello_ : 124899; };
  EXPECT_EQ(manager_->finishLiveTranscription(), "hello");
  EXPECT_EQ(model_->count("reset"), 1);
  const auto feeds = model_->interleavedFeeds();
  ASSERT_EQ(feeds.size(), 1u);
  EXPECT_EQ(feeds[0].ids, chunkIds(manager_->livePrompt(), feeds[0].audioRows));
}

TEST_F(LFM3AudioManagerTest, AFailedFinishStillEndsTheSession) {
  manager_->startLiveTranscription();
  // Every feed throws, so the final chunk fails. The session must still end: a later append is
  // refused and a new start succeeds.
  model_->before = [](std::size_t) { throw LFM3AudioError::processingFailed("final"); };
  EXPECT_THROW(manager_->finishLiveTranscription(), LFM3AudioError);
  EXPECT_THROW(manager_->appendLiveAudio(std::vector<float>(160)), LFM3AudioError);
  EXPECT_NO_THROW(manager_->startLiveTranscription());
}

TEST_F(LFM3AudioManagerTest, AFailedAppendRestartsTheContextWithThePrompt) {
  // The prompt feed answers hello and each token feed answers kEndOfChunk, so every chunk adds one
  // hello.
  model_->script = [&](std::size_t, const RecordingModel::Feed& feed) { return feed.interleaved ? hello_ : kEndOfChunk; };
  manager_->startLiveTranscription();
  EXPECT_EQ(manager_->appendLiveAudio(framesOfAudio(96)), "hello");
  model_->before = [](std::size_t) { throw LFM3AudioError::processingFailed("once"); };
  // A failed append keeps the transcript built so far.
  EXPECT_THROW(manager_->appendLiveAudio(std::vector<float>(96 * 160, 0.01f)), LFM3AudioError);
  EXPECT_EQ(manager_->liveTranscript(), "hello");
  model_->before = nullptr;

  // The next append restarts the context: a second reset and a prompt feed with the same row count
  // as the session's first chunk, appending hello to the kept transcript.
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
    // The append thread blocks in its first feed while the main thread cancels the session and, in
    // the second pass, starts a new one.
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
    // The blocked append still returns its own text, but the transcript of the cancelled or new
    // session stays empty.
    EXPECT_EQ(appended, "hello");
    EXPECT_EQ(manager_->liveTranscript(), "");
    if (restart) {
      // The new session starts from nothing: its first chunk feeds the prompt.
      model_->before = nullptr;
      // The new session's first chunk is a fresh start from the live prompt, with nothing carried
      // over from the cancelled append.
      EXPECT_EQ(manager_->appendLiveAudio(framesOfAudio(96)), "hello");
      EXPECT_EQ(model_->interleavedFeeds().back().ids, chunkIds(manager_->livePrompt()));
    } else {
      // After a cancel without a restart there is no session, so an append throws.
      EXPECT_THROW(manager_->appendLiveAudio(std::vector<float>(160)), LFM3AudioError);
    }
  }
}

// The chain pack with the full 125,015-token table, sparse: the rows of `next` script the model.
class LFM3AudioChainTest : public ::testing::Test {
 protected:
  // Reads the hello and world ids from the pack's full tokenizer.
  void SetUp() override {
    tokenizer_ = std::make_unique<LFM3AudioTokenizer>(pack_.writeTokenizer());
    hello_ = tokenizer_->vocab().at("hello");
    world_ = tokenizer_->vocab().at("\u0120world");
  }

  // Writes a pack in which `next` maps each id to the id the model answers after it, and every
  // audio row points at `audio`, then loads the models from that folder.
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
  // The chain runs from the last suffix id to hello, then world, then kStop, giving "hello world"
  // from 2 tokens for a 2 s AAC file.
  auto recogniser = manager({{suffix.back(), hello_}, {hello_, world_}, {world_, kStop}}, 0);
  const auto file = folder_.path() / "speech.m4a";
  testsupport::writeAac(file, 16000, {testsupport::bursts(16000, 2.0, {0.5})});
  const auto result = recogniser->transcribe(file);
  EXPECT_EQ(result.text, "hello world");
  EXPECT_EQ(result.tokenCount, 2);
  EXPECT_NEAR(result.audioDuration, 2.0, 0.1);
}

TEST_F(LFM3AudioChainTest, EveryLiveChunkAppendsTheTokenItsAudioPointsAt) {
  // Each chunk's audio points at world, and world leads to kEndOfChunk, so every chunk adds "
  // world". The first append gives one chunk and the second two more, and finishing returns the
  // transcript without its leading space.
  auto recogniser = manager({{world_, kEndOfChunk}, {kEndOfChunk, kStop}}, world_);
  recogniser->startLiveTranscription();
  EXPECT_EQ(recogniser->appendLiveAudio(framesOfAudio(96)), " world");
  EXPECT_EQ(recogniser->appendLiveAudio(std::vector<float>(2 * 96 * 160, 0.01f)), " world world world");
  EXPECT_EQ(recogniser->finishLiveTranscription(), "world world world");
}

}  // namespace
}  // namespace tesselaudio
