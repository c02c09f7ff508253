/*
 * Tests that SlidingWindowAsrSession keeps one sliding-window stream and one streaming engine per
 * audio source. Streams share a model set that the first stream loads, while each engine loads the
 * models of its own variant from the loopback hub. The fixture publishes model folders on the hub
 * by staging copies under the repo's remote path and revision. Tests judge behaviour through the
 * messages logged under the session category and through the hub's request count. They cover reuse
 * of existing entries, removal, cleanup, overlapping creation and loading, cancellation of a
 * waiting creation, and failures that store nothing so a later call tries again.
 */
#include "speech/Shared/Download/DownloadError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.h"

#include <algorithm>
#include <barrier>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sys/CancellationError.h"
#include "speech/ASR/Parakeet/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "tests/speech/ASR/Parakeet/ParakeetModelsFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TransducerModelBuilder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using Level = platform::SystemLog::Level;
// The logger's warnings reach the system log as errors.
constexpr Level kWarning = Level::error;

// The category the session logs under; lines() and count() see only records with it.
constexpr const char* kCategory = "SlidingWindowSession";
constexpr const char* kEouVocab = R"({"0": "▁he", "1": "llo"})";
constexpr const char* kUnifiedVocab = R"({"0": "▁he", "1": "llo"})";
constexpr const char* kNemotronVocab = R"({"0": "▁he", "1": "llo"})";

// The shared Parakeet v3 set and the engines' model folders of every family on the loopback hub.
class SlidingWindowAsrSessionTest : public ParakeetModelsFixture {
 protected:
  // Serves the files of `folder` as `repo` (below its sub-folder when it has one).
  void serve(Repo repo, const fs::path& folder) {
    // Each call stages into a new numbered directory, so two repos never share a staging tree.
    // staged_ also numbers fresh() folders, so the first serve gives "repo0" and a later
    // fresh("eou") gives "eou1" with no clash.
    const fs::path staging = scratch_.path() / ("repo" + std::to_string(staged_++));
    // A repo with a sub-path gets its files below that sub-folder, so the staging root mirrors the
    // remote layout.
    const fs::path target = repo.subPath() ? staging / *repo.subPath() : staging;
    // A recursive fs::copy creates the target directory itself but not its missing parents, so
    // those are made first.
    fs::create_directories(target.parent_path());
    fs::copy(folder, target, fs::copy_options::recursive);
    // The staging root is registered, not target, so any sub-folder stays part of what the hub
    // serves.
    hub_.putRepository(repo.remotePath(), repo.revision(), staging);
  }

  fs::path fresh(const std::string& name) { return scratch_.path() / (name + std::to_string(staged_++)); }

  // The encoder's mel frames, pre-cache size and output frames come from the chunk size, so each
  // chunk size serves a folder of matching geometry under its own repo.
  void publishEou(StreamingChunkSize size) {
    testsupport::EouEncoderStandIn encoder;
    encoder.melFrames = size.melFrames();
    encoder.preCacheSize = size.preCacheSize();
    encoder.outputFrames = size.validOutputLen();
    serve(size.repo(), testsupport::writeEouModelFolder(fresh("eou"), encoder, kEouVocab));
  }

  void publishNemotron(NemotronChunkSize size) {
    testsupport::NemotronStandIn standIn;
    standIn.totalMelFrames = 16 + 9;
    standIn.fused = true;
    const fs::path folder = testsupport::writeNemotronModelFolder(fresh("nemotron"), standIn, kNemotronVocab,
                                                                  testsupport::nemotronMetadata(standIn, 16, 160));
    // The repository's catalogue also lists a preprocessor.
    fs::copy(folder / "joint.mlmodelc", folder / "preprocessor.mlmodelc", fs::copy_options::recursive);
    // The Nemotron folder is served under the repo of the requested chunk size.
    serve(size.repo(), folder);
  }

  // One set serves the offline window and every streaming geometry asked for.
  void publishUnified(const std::vector<UnifiedConfig>& geometries) {
    testsupport::UnifiedEncoderStandIn encoder;
    testsupport::TransducerStandIn transducer;
    transducer.layers = 2;
    transducer.blank = encoder.blank;
    const fs::path folder = fresh("unified");
    // The offline model is written once, and the loop then adds one streaming encoder per
    // geometry, named by its context suffix.
    testsupport::writeUnifiedModelFolder(folder, "parakeet_unified", encoder, transducer, kUnifiedVocab);
    for (const UnifiedConfig& config : geometries) {
      // The same encoder is reused and only melFrames changes per geometry: windowSamples / 160 +
      // 1, so a 16000-sample window gives 101 frames.
      encoder.melFrames = config.windowSamples() / 160 + 1;
      testsupport::writeUnifiedStreamingEncoder(folder, "parakeet_unified", config.contextSuffix(), encoder);
    }
    std::ofstream(folder / "metadata.json") << "{}";
    serve(Repo::parakeetUnified, folder);
  }

  // Session-category messages in logged order, so tests can compare exact sequences.
  std::vector<std::string> lines() const { return messages(kCategory); }

  // Counts records with this category and exactly this message. A level, when given, must also
  // match; without one, any level counts. Each matching record adds 1, since the bool converts to
  // 0 or 1.
  std::size_t count(const std::string& message, std::optional<Level> level = std::nullopt) const {
    std::size_t n = 0;
    for (const auto& record : log_.records()) {
      n += record.category == kCategory && record.message == message && (!level || record.level == *level);
    }
    return n;
  }

  // A fresh default each call, so a test can change its copy without touching others.
  static SlidingWindowAsrConfig config() { return SlidingWindowAsrConfig::default_(); }


  // Only ever grows, so every staging and scratch folder name is unique within a test.
  std::size_t staged_ = 0;
};

// The log sequence is exact: creation, loading, loaded, then the stream. Any extra session message
// would fail the test.
TEST_F(SlidingWindowAsrSessionTest, FirstStreamLoadsTheSharedSetAndStartsIt) {
  publish(AsrModelVersion::v3);
  SlidingWindowAsrSession session;

  const auto stream = session.createStream(AudioSource::microphone, config());

  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->hasStartedStreaming());
  EXPECT_EQ(stream->source(), AudioSource::microphone);
  ASSERT_NE(stream->asrManager(), nullptr);
  EXPECT_EQ(stream->asrManager()->modelVersion(), AsrModelVersion::v3);
  EXPECT_TRUE(session.hasLoadedModels());
  EXPECT_EQ(session.getStream(AudioSource::microphone), stream);
  EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Created new SlidingWindowAsrSession", "Loading ASR models for session...",
                                      "ASR models loaded successfully", "Creating new stream for source: microphone"}));
  // A stream that got no audio finishes with an empty transcript.
  EXPECT_EQ(stream->finish(), "");
}

TEST_F(SlidingWindowAsrSessionTest, ExistingStreamIsReturnedWithoutLoadingOrStarting) {
  publish(AsrModelVersion::v3);
  SlidingWindowAsrSession session;
  const auto first = session.createStream(AudioSource::microphone, config());
  // A snapshot of the request count, so the later comparison proves the second call made no hub
  // requests.
  const auto requests = requestCount();

  auto other = config();
  // The different chunk length is ignored: the existing stream comes back, so a later config never
  // replaces a source's stream.
  other.chunkSeconds = 5;
  const auto second = session.createStream(AudioSource::microphone, other);

  EXPECT_EQ(second, first);
  EXPECT_EQ(count("Stream already exists for source: microphone. Returning existing stream.", kWarning), 1u);
  EXPECT_EQ(count("Loading ASR models for session..."), 1u);
  EXPECT_EQ(count("Creating new stream for source: microphone"), 1u);
  // Only one manager initialisation in the manager's own category shows the second call built no
  // recogniser at all.
  const auto managerLines = log_.messages("SlidingWindowASR");
  EXPECT_EQ(
      std::count_if(managerLines.begin(), managerLines.end(),
                    [](const std::string& line) { return line.starts_with("Initialized SlidingWindowAsrManager"); }),
      1);
  EXPECT_EQ(requestCount(), requests);
  EXPECT_EQ(session.activeStreams().size(), 1u);
}

TEST_F(SlidingWindowAsrSessionTest, SecondSourceSharesTheLoadedSet) {
  publish(AsrModelVersion::v3);
  SlidingWindowAsrSession session;
  const auto microphone = session.createStream(AudioSource::microphone, config());
  const auto requests = requestCount();

  const auto system = session.createStream(AudioSource::system, config());

  EXPECT_NE(system, microphone);
  EXPECT_EQ(system->source(), AudioSource::system);
  EXPECT_EQ(count("Loading ASR models for session..."), 1u);
  EXPECT_EQ(count("Creating new stream for source: system"), 1u);
  EXPECT_EQ(requestCount(), requests);
  const auto active = session.activeStreams();
  EXPECT_EQ(active.size(), 2u);
  EXPECT_EQ(active.at(AudioSource::microphone), microphone);
  EXPECT_EQ(active.at(AudioSource::system), system);

  // Once the set is loaded, an explicit load logs the skip and does not load again.
  session.loadModels();
  EXPECT_EQ(count("Models already loaded, skipping initialization"), 1u);
  EXPECT_EQ(count("Loading ASR models for session..."), 1u);
}

TEST_F(SlidingWindowAsrSessionTest, EngineIsNamedAfterTheVariantAndLoadsItsOwnModels) {
  publishEou(StreamingChunkSize::ms320);
  SlidingWindowAsrSession session;

  // Creating an engine loads that variant's models itself; the shared set stays unloaded, as the
  // checks below show.
  const auto engine = session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::system);

  auto* eou = dynamic_cast<StreamingEouAsrManager*>(engine.get());
  ASSERT_NE(eou, nullptr);
  EXPECT_TRUE(eou->isLoaded());
  EXPECT_EQ(eou->chunkSize(), StreamingChunkSize::ms320);
  EXPECT_EQ(engine->displayName(), "Parakeet EOU 120M (630ms)");
  EXPECT_EQ(count("Creating Parakeet EOU 120M (320ms) engine for source: system", Level::info), 1u);
  EXPECT_EQ(session.getEngine(AudioSource::system), engine);
  EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
  // Engines never touch the shared set.
  EXPECT_FALSE(session.hasLoadedModels());
  EXPECT_EQ(count("Loading ASR models for session..."), 0u);
  const auto requests = requestCount();

  // A different variant for the same source still returns the existing engine. The Nemotron engine
  // is neither logged nor fetched.
  const auto again = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system);

  EXPECT_EQ(again, engine);
  EXPECT_EQ(count("Engine already exists for source: system. Returning existing engine.", kWarning), 1u);
  EXPECT_EQ(count("Creating Nemotron 0.6B (560ms) engine for source: system"), 0u);
  EXPECT_EQ(requestCount(), requests);
}

TEST_F(SlidingWindowAsrSessionTest, EveryFamilyLoadsThroughTheHub) {
  publishEou(StreamingChunkSize::ms160);
  publishNemotron(NemotronChunkSize::ms560);
  // One hub serves all four families, and the unified set carries the streaming geometry of the
  // 640 ms variant besides its offline model.
  publishUnified({*unifiedConfig(StreamingModelVariant::parakeetUnified640ms)});
  struct Case {
    StreamingModelVariant variant;
    std::function<bool(StreamingAsrManager&)> isEngine;
  };
  const std::vector<Case> cases = {
      {StreamingModelVariant::parakeetEou160ms,
       [](StreamingAsrManager& e) { return dynamic_cast<StreamingEouAsrManager*>(&e) != nullptr; }},
      {StreamingModelVariant::nemotron560ms,
       [](StreamingAsrManager& e) { return dynamic_cast<StreamingNemotronAsrManager*>(&e) != nullptr; }},
      {StreamingModelVariant::parakeetUnified640ms,
       [](StreamingAsrManager& e) { return dynamic_cast<StreamingUnifiedAsrManager*>(&e) != nullptr; }},
      {StreamingModelVariant::parakeetUnifiedOffline15s,
       [](StreamingAsrManager& e) { return dynamic_cast<UnifiedAsrManager*>(&e) != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.variant)));
    // Each case uses its own session, so no case gets an engine left over from an earlier one.
    SlidingWindowAsrSession session;
    const auto engine = session.createEngine(c.variant, AudioSource::microphone);
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(c.isEngine(*engine));
    EXPECT_EQ(count("Creating " + std::string(displayName(c.variant)) + " engine for source: microphone"), 1u);
    // A loaded engine decodes; one without models would refuse.
    EXPECT_NO_THROW(engine->finish({}));
  }
}

TEST_F(SlidingWindowAsrSessionTest, RemovingLogsOnlyWhatWasThere) {
  publishHelloWindowSet();
  publishEou(StreamingChunkSize::ms160);
  SlidingWindowAsrSession session;
  // Removing a source that holds nothing logs nothing, as the single-line check shows.
  session.removeStream(AudioSource::microphone);
  session.removeEngine(AudioSource::microphone);
  EXPECT_EQ(lines(), std::vector<std::string>{"Created new SlidingWindowAsrSession"});

  auto stream = session.createStream(AudioSource::microphone, config());
  auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
  session.removeStream(AudioSource::microphone);
  session.removeEngine(AudioSource::microphone);
  // The repeated removals find nothing left, which is why each removal message is counted once.
  session.removeStream(AudioSource::microphone);
  session.removeEngine(AudioSource::microphone);

  EXPECT_EQ(count("Removed stream for source: microphone", Level::info), 1u);
  EXPECT_EQ(count("Removed engine for source: microphone", Level::info), 1u);
  EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
  EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
  EXPECT_TRUE(session.activeStreams().empty());

  // The holders keep working recognisers; dropping them stops them cleanly.
  for (const auto& buffer : helloSpeech()) stream->streamAudio(buffer);
  EXPECT_EQ(stream->finish(), "Hello Hello");
  EXPECT_TRUE(dynamic_cast<StreamingEouAsrManager&>(*engine).isLoaded());
  EXPECT_NO_THROW(engine->finish({}));
  // Resetting the last holders ends the recognisers outside any session.
  stream.reset();
  engine.reset();

  // A removed source can be created afresh.
  const auto next = session.createStream(AudioSource::microphone, config());
  EXPECT_EQ(count("Creating new stream for source: microphone"), 2u);
  EXPECT_EQ(count("Loading ASR models for session..."), 1u);
}

TEST_F(SlidingWindowAsrSessionTest, CleanupOfAnEmptySessionLogsOnlyItsFrame) {
  SlidingWindowAsrSession session;
  session.cleanup();
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Created new SlidingWindowAsrSession", "Cleaning up SlidingWindowAsrSession...",
                                      "SlidingWindowAsrSession cleanup complete"}));
}

// Cleanup cancels every stream (microphone, then system), resets every engine, and forgets the
// shared set, while the caller's handles live on.
TEST_F(SlidingWindowAsrSessionTest, CleanupStopsStreamsResetsEnginesAndForgetsTheModels) {
  publish(AsrModelVersion::v3);
  publishEou(StreamingChunkSize::ms160);
  SlidingWindowAsrSession session;
  const auto microphone = session.createStream(AudioSource::microphone, config());
  const auto system = session.createStream(AudioSource::system, config());
  auto microphoneUpdates = microphone->transcriptionUpdates();
  const auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
  // Only the messages logged after this point are compared, so the slice holds cleanup's lines
  // alone.
  const std::size_t before = lines().size();

  session.cleanup();

  const auto all = lines();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"Cleaning up SlidingWindowAsrSession...",
                                      "Cancelled stream for source: microphone", "Cancelled stream for source: system",
                                      "Reset engine for source: system", "SlidingWindowAsrSession cleanup complete"}));
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
  EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
  EXPECT_FALSE(session.hasLoadedModels());
  // A cancelled stream has ended its updates; the engine keeps its models for its holder.
  EXPECT_EQ(microphoneUpdates.receive(), std::nullopt);
  EXPECT_TRUE(dynamic_cast<StreamingEouAsrManager&>(*engine).isLoaded());

  // Cleanup forgot the set, so the next stream loads it again and both loading messages reach a
  // count of two.
  const auto again = session.createStream(AudioSource::microphone, config());
  EXPECT_NE(again, microphone);
  EXPECT_EQ(count("Loading ASR models for session..."), 2u);
  EXPECT_EQ(count("ASR models loaded successfully"), 2u);
}

TEST_F(SlidingWindowAsrSessionTest, OverlappingCreationsShareOneRecogniser) {
  publish(AsrModelVersion::v3);
  publishEou(StreamingChunkSize::ms160);
  SlidingWindowAsrSession session;
  std::shared_ptr<SlidingWindowAsrManager> streams[2];
  std::shared_ptr<StreamingAsrManager> engines[2];
  {
    // The count of 4 matches the two stream threads plus the two engine threads. All four start
    // together; with a larger count none would start.
    std::barrier start(4);
    // Each jthread joins when the vector is destroyed at the closing brace, so both arrays are
    // filled before the assertions read them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        streams[i] = session.createStream(AudioSource::microphone, config());
      });
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        engines[i] = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
      });
    }
  }
  ASSERT_NE(streams[0], nullptr);
  EXPECT_EQ(streams[0], streams[1]);
  ASSERT_NE(engines[0], nullptr);
  EXPECT_EQ(engines[0], engines[1]);
  EXPECT_EQ(count("Loading ASR models for session..."), 1u);
  EXPECT_EQ(count("Creating new stream for source: microphone"), 1u);
  EXPECT_EQ(count("Creating Parakeet EOU 120M (160ms) engine for source: system"), 1u);
  // Exactly one of each racing pair creates its entry, and the other reports the existing one.
  EXPECT_EQ(count("Stream already exists for source: microphone. Returning existing stream."), 1u);
  EXPECT_EQ(count("Engine already exists for source: system. Returning existing engine."), 1u);
}

TEST_F(SlidingWindowAsrSessionTest, AStoppedWaitForAnotherCreationIsCancelled) {
  publish(AsrModelVersion::v3);
  SlidingWindowAsrSession session;
  std::latch firstInside(1);
  std::latch release(1);
  // The observer runs inside the first creation after the models load. It signals the main thread,
  // then holds that creation until release opens.
  session.setModelsLoadedObserver([&] {
    firstInside.count_down();
    release.wait();
  });
  std::shared_ptr<SlidingWindowAsrManager> first;
  std::jthread creator([&] { first = session.createStream(AudioSource::microphone, config()); });
  // The main thread waits until the first creation is held, so the second one can only wait on it.
  firstInside.wait();

  std::stop_source stop;
  std::jthread waiter([&] {
    EXPECT_THROW(session.createStream(AudioSource::microphone, config(), stop.get_token()), platform::CancellationError);
  });
  // The test expects the cancellation whether the stop lands before or during the waiter's wait.
  stop.request_stop();
  waiter.join();
  // The held creation is let go only after the cancelled waiter has returned, and it then
  // completes and stores its stream.
  release.count_down();
  creator.join();

  ASSERT_NE(first, nullptr);
  EXPECT_EQ(session.getStream(AudioSource::microphone), first);
  EXPECT_EQ(count("Creating new stream for source: microphone"), 1u);
}

TEST_F(SlidingWindowAsrSessionTest, OverlappingLoadsLoadTheSetOnce) {
  publish(AsrModelVersion::v3);
  SlidingWindowAsrSession session;
  {
    // Both threads call loadModels at once; one loads, and the other logs the skip.
    std::barrier start(2);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        session.loadModels();
      });
    }
  }
  EXPECT_TRUE(session.hasLoadedModels());
  EXPECT_EQ(count("Loading ASR models for session..."), 1u);
  EXPECT_EQ(count("ASR models loaded successfully"), 1u);
  EXPECT_EQ(count("Models already loaded, skipping initialization"), 1u);
}

TEST_F(SlidingWindowAsrSessionTest, FailingHubIsThrownAndALaterCallTriesAgain) {
  SlidingWindowAsrSession session;

  // Nothing is published yet, so the hub has no repos and both calls throw.
  EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, config()));
  EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system));

  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
  EXPECT_FALSE(session.hasLoadedModels());
  EXPECT_EQ(count("ASR models loaded successfully"), 0u);
  EXPECT_EQ(count("Creating new stream for source: microphone"), 0u);

  publish(AsrModelVersion::v3);
  publishEou(StreamingChunkSize::ms160);
  EXPECT_NE(session.createStream(AudioSource::microphone, config()), nullptr);
  EXPECT_NE(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system), nullptr);
  // Two because the failed attempt had already logged the start of loading before it threw.
  EXPECT_EQ(count("Loading ASR models for session..."), 2u);
}

TEST_F(SlidingWindowAsrSessionTest, ModelFoldersThatCannotLoadStoreNothingAndKeepTheCache) {
  // Cached bundles without a network are missing, in sets that were not downloaded here: nothing
  // is fetched into them.
  const fs::path parakeet = cache(AsrModelVersion::v3);
  // The decoder bundle of the cached v3 set loses its model file, so the set cannot load.
  fs::remove(parakeet / std::string(AsrModelVersion(AsrModelVersion::v3).decoderFile()) / "model.onnx");
  testsupport::EouEncoderStandIn encoder;
  // The EOU folder is written straight into the local cache layout under the models root, with its
  // encoder file then removed.
  const fs::path eou = modelsRoot() / "parakeet-eou-streaming" / Repo(Repo::parakeetEou160).folderName();
  testsupport::writeEouModelFolder(eou, encoder, kEouVocab);
  fs::remove(eou / "streaming_encoder.mlmodelc/model.onnx");
  SlidingWindowAsrSession session;

  EXPECT_THROW(session.createStream(AudioSource::microphone, config()), DownloadError);
  EXPECT_THROW(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system),
               DownloadError);

  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
  EXPECT_FALSE(session.hasLoadedModels());
  // The remaining files still exist, so a failed load leaves the cached folders in place.
  EXPECT_TRUE(
      fs::exists(parakeet / std::string(AsrModelVersion(AsrModelVersion::v3).decoderFile()) / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(eou / "streaming_encoder.mlmodelc/coremldata.bin"));
  // Zero requests: neither failure reached the hub.
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(SlidingWindowAsrSessionTest, ModelsGoneBeforeTheStreamIsMadeAreReported) {
  publish(AsrModelVersion::v3);
  SlidingWindowAsrSession session;
  // Cleanup runs right after the models load, so they are gone before the stream can be built.
  session.setModelsLoadedObserver([&] { session.cleanup(); });

  try {
    session.createStream(AudioSource::microphone, config());
    ADD_FAILURE() << "no error";
  } catch (const SlidingWindowAsrError& error) {
    EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::modelsNotLoaded);
    EXPECT_EQ(error.errorDescription(), "ASR models have not been loaded");
  }
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(count("Creating new stream for source: microphone"), 0u);

  // An empty function clears the observer; the next creation loads the set again and succeeds.
  session.setModelsLoadedObserver({});
  EXPECT_NE(session.createStream(AudioSource::microphone, config()), nullptr);
}

}  // namespace
}  // namespace tesselaudio
